// An in-memory update marker store for tests, installed for its lifetime.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>

#include "update/update_marker.h"

namespace talvenor::update::update_marker {

class MemoryStore final : public Store {
 public:
  std::optional<Values> read() override {
    std::lock_guard lock(mu_);
    if (fail_reads) throw std::runtime_error("read failed");
    return values_;
  }
  void write(const Values& values) override {
    std::lock_guard lock(mu_);
    if (fail_writes) throw std::runtime_error("write failed");
    if (!values_) values_.emplace();
    for (const auto& [name, value] : values) {
      bool replaced = false;
      for (auto& [n, v] : *values_) {
        if (n == name) {
          v = value;
          replaced = true;
        }
      }
      if (!replaced) values_->emplace_back(name, value);
    }
  }
  std::optional<Values> values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  void set(std::optional<Values> values) {
    std::lock_guard lock(mu_);
    values_ = std::move(values);
  }
  bool fail_reads = false;
  bool fail_writes = false;

 private:
  mutable std::mutex mu_;
  std::optional<Values> values_;  // none: no key
};

// Puts a MemoryStore in the module's place; the previous store comes back.
class ScopedMemoryStore {
 public:
  ScopedMemoryStore() : store_(std::make_shared<MemoryStore>()), previous_(set_store(store_)) {}
  ~ScopedMemoryStore() { set_store(previous_); }
  ScopedMemoryStore(const ScopedMemoryStore&) = delete;
  ScopedMemoryStore& operator=(const ScopedMemoryStore&) = delete;
  MemoryStore& operator*() { return *store_; }
  MemoryStore* operator->() { return store_.get(); }

 private:
  std::shared_ptr<MemoryStore> store_;
  std::shared_ptr<Store> previous_;
};

}  // namespace talvenor::update::update_marker
