#include "core/threads.h"

#include "core/stacktrace.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <typeinfo>

#include <cstdlib>

namespace talvenor::core {
namespace {

// The registry outlives every thread: it is never destroyed, so daemon
// threads that end during process exit still find it.
struct Registry {
  std::mutex mu;  // guards names
  std::map<pid_t, std::string> names;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->names.emplace(static_cast<pid_t>(::getpid()), std::string(MAIN_THREAD_NAME));
    return reg;
  }();
  return *r;
}

pid_t main_tid() noexcept { return static_cast<pid_t>(::getpid()); }

thread_local std::string t_name;  // full name of the calling thread, "" when unregistered

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

pid_t current_tid() noexcept {
  thread_local pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  return tid;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= OS_THREAD_NAME_MAX) return std::string(name);
  std::size_t cut = OS_THREAD_NAME_MAX;
  // Do not end inside a UTF-8 sequence: back off over continuation bytes,
  // then drop the lead byte whose sequence would be cut.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_os_thread_name(std::string_view name) noexcept {
  try {
    std::string n = os_thread_name(name);
    ::pthread_setname_np(::pthread_self(), n.c_str());
  } catch (...) {
    // A name is a diagnostic nicety; failing to set it changes nothing.
  }
}

void register_current_thread(std::string_view name) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.names[current_tid()] = std::string(name);
  }
  t_name = std::string(name);
  set_os_thread_name(name);
}

void unregister_current_thread() noexcept {
  Registry& r = registry();
  pid_t tid = current_tid();
  t_name.clear();
  std::lock_guard lock(r.mu);
  if (tid == main_tid()) {
    r.names[tid] = std::string(MAIN_THREAD_NAME);  // always counted, under its default name
  } else {
    r.names.erase(tid);
  }
}

std::size_t live_thread_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.names.size();
}

std::optional<std::string> thread_name(pid_t tid) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.names.find(tid);
  if (it == r.names.end()) return std::nullopt;
  return it->second;
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  if (current_tid() == main_tid()) return std::string(MAIN_THREAD_NAME);
  return {};
}

std::vector<ThreadInfo> registered_threads() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<ThreadInfo> out;
  out.reserve(r.names.size());
  for (const auto& [tid, name] : r.names) out.push_back({tid, name});
  return out;
}

namespace detail {

void run_registered(const std::string& name, const std::function<void()>& body) noexcept {
  try {
    register_current_thread(name);
  } catch (...) {
    // Out of memory while registering: run unregistered rather than not at all.
  }
  try {
    body();
  } catch (const std::exception& e) {
    try {
      write_stderr("Exception in thread " + name + ":\n" + demangle(typeid(e).name()) + ": " +
                   e.what() + "\n");
    } catch (...) {
    }
  } catch (...) {
    write_stderr("Exception in thread ");
    write_stderr(name);
    write_stderr(":\nunknown exception\n");
  }
  unregister_current_thread();
}

}  // namespace detail

NamedThread::NamedThread(NamedThread&& other) noexcept : name_(std::move(other.name_)) {
  {
    std::lock_guard lock(other.done_mu_);
    done_ = std::move(other.done_);
  }
  thread_ = std::move(other.thread_);
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    name_ = std::move(other.name_);
    std::shared_ptr<Done> incoming;
    {
      std::lock_guard lock(other.done_mu_);
      incoming = std::move(other.done_);
    }
    {
      std::lock_guard lock(done_mu_);
      done_.swap(incoming);
    }
    thread_ = std::move(other.thread_);
  }
  return *this;
}

std::shared_ptr<NamedThread::Done> NamedThread::current_done() const {
  std::lock_guard lock(done_mu_);
  return done_;
}

bool NamedThread::join_for(std::chrono::steady_clock::duration timeout) {
  if (!thread_.joinable()) return true;
  if (done_ && !done_->wait_for(timeout)) return false;
  thread_.join();
  return true;
}

void NamedThread::Done::set() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool NamedThread::Done::is_set() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool NamedThread::Done::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  // The condition variable adds the timeout to the clock's now, which would
  // overflow for duration::max(): so long a wait is a wait without end.
  if (timeout >= std::chrono::hours(24 * 365)) {
    cv_.wait(lock, [&] { return done_; });
    return true;
  }
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

void NamedThread::Done::set_tid(pid_t t) {
  std::lock_guard lock(mu_);
  tid_ = t;
}

pid_t NamedThread::Done::tid() const {
  std::lock_guard lock(mu_);
  return tid_;
}

}  // namespace talvenor::core
