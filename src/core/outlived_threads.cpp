#include "core/outlived_threads.h"

#include <mutex>
#include <vector>

namespace talvenor::core {

namespace {

struct Kept {
  std::mutex mu;  // guards threads
  std::vector<NamedThread> threads;
};

// Never destroyed: a thread still running at exit is not waited for.
Kept& kept() {
  static auto* k = new Kept;
  return *k;
}

// Joins (under the lock) only threads whose bodies have ended: they take no
// lock of ours any more.
void reap(std::vector<NamedThread>& threads) {
  std::erase_if(threads, [](NamedThread& t) { return !t.is_alive() && t.join_for(std::chrono::steady_clock::duration::zero()); });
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
