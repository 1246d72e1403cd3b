#include "cloud/mqtt/seen_request_ids.h"

#include <algorithm>

namespace talvenor::cloud::mqtt {

SeenRequestIds::SeenRequestIds(std::size_t capacity, double ttl_sec)
    : cells_(std::max<std::size_t>(capacity, 1)), ttl_sec_(ttl_sec) {}

bool SeenRequestIds::remember(std::string_view id, double now) {
  while (count_ > 0 && (count_ >= cells_.size() || now - cells_[first_].at > ttl_sec_)) {
    first_ = (first_ + 1) % cells_.size();
    --count_;
  }
  // A few hundred short ids at most, and commands are rare: a scan costs less than an index.
  for (std::size_t i = 0; i < count_; ++i) {
    if (cells_[(first_ + i) % cells_.size()].id == id) return false;
  }
  Cell& cell = cells_[(first_ + count_) % cells_.size()];
  cell.id.assign(id);
  cell.at = now;
  ++count_;
  return true;
}

}  // namespace talvenor::cloud::mqtt
