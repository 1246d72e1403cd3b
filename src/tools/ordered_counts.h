#pragma once

// A count per key that iterates in the order in which each key was first counted,
// as the tools' per-address tables print them.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvenor::tools {

template <class Key = std::string>
class OrderedCounts {
 public:
  void add(const Key& key, long long by = 1) {
    auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh) items_.emplace_back(key, 0);
    items_[it->second].second += by;
  }
  long long get(const Key& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? 0 : items_[it->second].second;
  }
  bool contains(const Key& key) const { return index_.count(key) != 0; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  long long sum() const {
    long long total = 0;
    for (const auto& item : items_) total += item.second;
    return total;
  }
  // (key, count) in first-counted order.
  const std::vector<std::pair<Key, long long>>& items() const noexcept { return items_; }

 private:
  std::vector<std::pair<Key, long long>> items_;
  std::unordered_map<Key, std::size_t> index_;
};

}  // namespace talvenor::tools
