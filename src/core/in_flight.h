// Shares a call among its concurrent askers: whoever asks for a key while a
// call for that key is under way waits for that call's result (or its
// exception) instead of making one of its own. Nothing is kept: once the call
// has returned, the next asker makes a new one, so no one is handed a result
// that was complete before it asked.
//
// An asker that waits on another's call may give up: a stop requested on the
// token it passes ends its wait at once with InFlightCancelled, whatever the
// call it waited on still does (the call itself is its maker's to cancel).
//
// Threads: any. The call runs on the first asker's thread, outside the lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>

namespace talvenor::core {

// An asker's stop ended its wait on another's call.
class InFlightCancelled : public std::runtime_error {
 public:
  InFlightCancelled() : std::runtime_error("the wait for a call under way was cancelled") {}
};

template <class T>
class InFlight {
 public:
  template <class Call>
  T run(const std::string& key, Call&& call, std::stop_token cancel = {}) {
    std::unique_lock lock(mu_);
    if (const auto it = flights_.find(key); it != flights_.end()) {
      const std::shared_ptr<Flight> flight = it->second;
      ++waiting_;
      struct Leave {
        std::size_t& waiting;
        ~Leave() { --waiting; }  // under mu_: the wait below returns holding it
      } leave{waiting_};
      if (!done_.wait(lock, cancel, [&] { return flight->done; })) throw InFlightCancelled();
      if (flight->error) std::rethrow_exception(flight->error);
      return *flight->value;
    }
    const auto flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    lock.unlock();
    try {
      T result = std::forward<Call>(call)();
      finish(key, *flight, result, nullptr);
      return result;
    } catch (...) {
      finish(key, *flight, std::nullopt, std::current_exception());
      throw;
    }
  }

  // Askers now waiting on another's call.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  struct Flight {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };

  // Taken out before the result is handed over: an asker arriving from now on
  // makes a call of its own.
  void finish(const std::string& key, Flight& flight, std::optional<T> value, std::exception_ptr error) {
    {
      std::lock_guard lock(mu_);
      flights_.erase(key);
      flight.value = std::move(value);
      flight.error = std::move(error);
      flight.done = true;
    }
    done_.notify_all();
  }

  mutable std::mutex mu_;  // guards flights_, waiting_ and every Flight
  std::condition_variable_any done_;  // a flight finished
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t waiting_ = 0;
};

}  // namespace talvenor::core
