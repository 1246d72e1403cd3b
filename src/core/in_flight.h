// Shares a call among its concurrent askers: whoever asks for a key while a
// call for that key is under way waits for that call's result (or its
// exception) instead of making one of its own. Nothing is kept: once the call
// has returned, the next asker makes a new one, so no one is handed a result
// that was complete before it asked.
//
// Threads: any. The call runs on the first asker's thread, outside the lock.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace talvenor::core {

template <class T>
class InFlight {
 public:
  template <class Call>
  T run(const std::string& key, Call&& call) {
    std::unique_lock lock(mu_);
    if (const auto it = flights_.find(key); it != flights_.end()) {
      std::shared_future<T> shared = it->second;
      ++waiting_;
      lock.unlock();
      struct Leave {
        InFlight& self;
        ~Leave() {
          std::lock_guard guard(self.mu_);
          --self.waiting_;
        }
      } leave{*this};
      return shared.get();
    }
    std::promise<T> promise;
    flights_.emplace(key, promise.get_future().share());
    lock.unlock();
    try {
      T result = std::forward<Call>(call)();
      finish(key);
      promise.set_value(result);
      return result;
    } catch (...) {
      finish(key);
      promise.set_exception(std::current_exception());
      throw;
    }
  }

  // Askers now waiting on another's call.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  // Taken out before the result is handed over: an asker arriving from now on
  // makes a call of its own.
  void finish(const std::string& key) {
    std::lock_guard lock(mu_);
    flights_.erase(key);
  }

  mutable std::mutex mu_;  // guards flights_ and waiting_
  std::map<std::string, std::shared_future<T>> flights_;
  std::size_t waiting_ = 0;
};

}  // namespace talvenor::core
