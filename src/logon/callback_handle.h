// How callbacks handed to an object that can outlive their owner (a presence
// lock's tick, attempt and reader-watcher threads) reach that owner. A call
// passes while the handle is open; close() shuts it and waits for the calls
// under way, so that none runs in a stopped or freed owner.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace talvenor::logon {

// The open flag and the threads inside a call, for any owner type.
class CallGate {
 public:
  // False once closed; else the caller counts as inside until leave().
  bool enter() {
    std::lock_guard lk(mu_);
    if (!open_) return false;
    inside_.push_back(std::this_thread::get_id());
    return true;
  }
  void leave() {
    {
      std::lock_guard lk(mu_);
      inside_.erase(std::find(inside_.begin(), inside_.end(), std::this_thread::get_id()));
    }
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  // Lets no call through from now on and waits until `deadline` for those
  // under way (a call on this thread is not waited for); true when none is left.
  bool close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    open_ = false;
    return cv_.wait_until(lk, deadline, [&] { return others_inside() == 0; });
  }

 private:
  std::size_t others_inside() const {  // mu_ held
    const auto me = std::this_thread::get_id();
    return static_cast<std::size_t>(std::count_if(inside_.begin(), inside_.end(), [&](auto id) { return id != me; }));
  }

  std::mutex mu_;  // open_, inside_; pairs with cv_
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<std::thread::id> inside_;
};

template <class Host>
class CallbackHandle {
 public:
  explicit CallbackHandle(Host& host) : host_(&host) {}
  // fn(host) while open; otherwise nothing, and R's empty value.
  template <class F>
  auto call(F&& fn) -> decltype(fn(std::declval<Host&>())) {
    using R = decltype(fn(std::declval<Host&>()));
    if (!gate_.enter()) return R();
    struct Leave {
      CallGate& g;
      ~Leave() { g.leave(); }
    } leave{gate_};
    return fn(*host_);
  }
  void open() { gate_.open(); }
  bool close(std::chrono::steady_clock::time_point deadline) { return gate_.close(deadline); }

 private:
  Host* const host_;
  CallGate gate_;
};

}  // namespace talvenor::logon
