// Registry of the agent's named threads.
//
// Linux keeps at most 15 bytes of a thread's name; the agent's own names are
// longer ("BridgeDeviceRegistryMonitor"), so the full names live here, keyed
// by kernel thread id. The registry answers how many agent threads are alive
// (the logging watchdog), and which name a kernel thread id has (the hang log
// lists /proc/self/task). The main thread is always counted, as "MainThread",
// whether or not it registers itself.
//
// A thread registers itself (ThreadRegistration, register_current_thread) or
// is started already registered (start_thread, start_jthread, NamedThread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvenor::core {

inline constexpr std::string_view MAIN_THREAD_NAME = "MainThread";
// Longest thread name the Linux kernel keeps, in bytes.
inline constexpr std::size_t OS_THREAD_NAME_MAX = 15;

// Kernel thread id of the calling thread (cached per thread).
pid_t current_tid() noexcept;

// The longest prefix of `name` that fits the kernel's 15 bytes without
// cutting a UTF-8 sequence in two.
std::string os_thread_name(std::string_view name);
// Sets the calling thread's kernel name to os_thread_name(name). Best effort.
void set_os_thread_name(std::string_view name) noexcept;

// Registers the calling thread under its full `name` (a second call renames
// it) and sets its kernel name. Registering the main thread renames it.
void register_current_thread(std::string_view name);
// Removes the calling thread from the registry (no-op when not registered;
// the main thread stays counted).
void unregister_current_thread() noexcept;

// Live agent threads: every registered thread plus the main thread.
std::size_t live_thread_count();

// Full name of a live registered thread by kernel id; std::nullopt if unknown.
std::optional<std::string> thread_name(pid_t tid);
// Full name of the calling thread, or "" when it is not registered.
std::string current_thread_name();

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
};
// Snapshot of the registry (main thread included), ordered by tid.
std::vector<ThreadInfo> registered_threads();

// Registers the constructing thread for the lifetime of the object.
class ThreadRegistration {
 public:
  explicit ThreadRegistration(std::string_view name) { register_current_thread(name); }
  ~ThreadRegistration() { unregister_current_thread(); }
  ThreadRegistration(const ThreadRegistration&) = delete;
  ThreadRegistration& operator=(const ThreadRegistration&) = delete;
};

namespace detail {
// Runs `body` registered under `name`. An exception escaping the body ends
// the thread, not the process: "Exception in thread NAME:" and the error text
// are written to standard error (fd 2), as an unhandled error of a thread is
// reported elsewhere in the agent's design.
void run_registered(const std::string& name, const std::function<void()>& body) noexcept;
}  // namespace detail

// std::thread running f(args...) registered under `name`.
template <class F, class... Args>
std::thread start_thread(std::string name, F&& f, Args&&... args) {
  return std::thread(
      [name = std::move(name),
       body = std::bind_front(std::forward<F>(f), std::forward<Args>(args)...)]() mutable {
        detail::run_registered(name, [&] { std::invoke(body); });
      });
}

// std::jthread running f(args...) registered under `name`; like std::jthread,
// f gets the thread's std::stop_token first when it accepts one.
template <class F, class... Args>
std::jthread start_jthread(std::string name, F&& f, Args&&... args) {
  if constexpr (std::is_invocable_v<std::decay_t<F>, std::stop_token, std::decay_t<Args>...>) {
    return std::jthread([name = std::move(name), fn = std::forward<F>(f),
                         bound = std::make_tuple(std::forward<Args>(args)...)](
                            std::stop_token st) mutable {
      detail::run_registered(name, [&] {
        std::apply([&](auto&... a) { std::invoke(std::move(fn), st, std::move(a)...); }, bound);
      });
    });
  } else {
    return std::jthread(
        [name = std::move(name),
         body = std::bind_front(std::forward<F>(f), std::forward<Args>(args)...)]() mutable {
          detail::run_registered(name, [&] { std::invoke(body); });
        });
  }
}

// An owned, registered thread with a bounded join.
//
// std::thread cannot be joined with a time limit; NamedThread records when
// its body has ended, so `join_for` waits at most the given time and joins
// only a thread that has finished (a hung thread is left running and stays
// joinable). The destructor requests a stop and joins (it blocks on a hung
// thread: call join_for/detach first where that matters).
class NamedThread {
 public:
  NamedThread() = default;
  // Starts f() or f(std::stop_token) under `name`.
  template <class F>
    requires std::invocable<F&> || std::invocable<F&, std::stop_token>
  NamedThread(std::string name, F&& f) : name_(std::move(name)), done_(std::make_shared<Done>()) {
    auto done = done_;
    thread_ = std::jthread([name = name_, done, body = std::forward<F>(f)](std::stop_token st) mutable {
      done->set_tid(current_tid());
      detail::run_registered(name, [&] {
        if constexpr (std::is_invocable_v<F&, std::stop_token>) {
          body(st);
        } else {
          body();
        }
      });
      done->set();
    });
  }
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  ~NamedThread() = default;  // std::jthread: request_stop() + join()

  const std::string& name() const { return name_; }
  // Started and its body has not ended yet. Safe while another thread moves
  // a thread into or out of this one (a supervisor's check during a restart).
  bool is_alive() const {
    const auto done = current_done();
    return done && !done->is_set();
  }
  bool joinable() const { return thread_.joinable(); }
  bool request_stop() { return thread_.request_stop(); }
  std::stop_token get_stop_token() const { return thread_.get_stop_token(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits up to `timeout` (real time) for the body to end; joins and returns
  // true when it did (or nothing was running), false when still running.
  bool join_for(std::chrono::steady_clock::duration timeout);
  // Called on this thread itself (its owner must not join it from there).
  bool is_current() const { return thread_.get_id() == std::this_thread::get_id(); }
  // Lets the thread run on unowned (a daemon thread living until process end).
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }
  // 0 when nothing runs here; safe like is_alive().
  pid_t tid() const {
    const auto done = current_done();
    return done ? done->tid() : 0;
  }

 private:
  class Done {
   public:
    void set();
    bool is_set() const;
    bool wait_for(std::chrono::steady_clock::duration timeout);
    void set_tid(pid_t t);
    pid_t tid() const;

   private:
    mutable std::mutex mu_;  // guards done_, tid_; pairs with cv_
    std::condition_variable cv_;
    bool done_ = false;
    pid_t tid_ = 0;
  };
  std::shared_ptr<Done> current_done() const;

  std::string name_;
  mutable std::mutex done_mu_;  // guards the done_ pointer (not what it points to)
  std::shared_ptr<Done> done_;
  std::jthread thread_;
};

}  // namespace talvenor::core
