#include "core/outlived_threads.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace talvenor::core {

namespace {

struct Kept {
  std::mutex mu;  // guards threads
  std::vector<NamedThread> threads;
};

// Joins (under the lock) only threads whose bodies have ended: they take no
// lock of ours any more.
void reap(std::vector<NamedThread>& threads) {
  std::erase_if(threads, [](NamedThread& t) { return !t.is_alive() && t.join_for(std::chrono::steady_clock::duration::zero()); });
}

void reap_at_exit();

// Never destroyed: a thread still running at exit is not waited for.
Kept& kept() {
  static auto* k = [] {
    // An exit joins those that have ended since the last call, so none is left ended and unjoined.
    std::atexit(reap_at_exit);
    return new Kept;
  }();
  return *k;
}

void reap_at_exit() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  reap(k.threads);
}

}  // namespace

void keep_outlived(NamedThread thread) {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  reap(k.threads);
  if (thread.joinable()) k.threads.push_back(std::move(thread));
}

std::size_t outlived_running() {
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  reap(k.threads);
  return k.threads.size();
}

}  // namespace talvenor::core
