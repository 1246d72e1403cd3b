// A planted fault that scripts/tsan.sh runs before the suites: an object holding an
// std::atomic<std::shared_ptr> is freed while another thread loads from it. The run fails unless
// ThreadSanitizer reports it, so tests/tsan.supp cannot quietly hide lifetime faults under the
// atomic's own frames (its one entry there is for libstdc++'s benign race inside load).
#include <atomic>
#include <memory>
#include <thread>

namespace {
struct Holder {
  // Keeps the atomic clear of the allocator's own words at the start of a freed block.
  char pad[64] = {};
  std::atomic<std::shared_ptr<const int>> snapshot{std::make_shared<const int>(7)};
};
}  // namespace

int main() {
  auto* holder = new Holder;
  // A second owner keeps the snapshot itself alive: only the holder's storage is freed.
  const std::shared_ptr<const int> keep = holder->snapshot.load();
  // Relaxed on purpose: the reader starts after the free but with no order the checker sees.
  std::atomic<bool> freed{false};
  std::thread reader([&] {
    while (!freed.load(std::memory_order_relaxed)) std::this_thread::yield();
    const std::shared_ptr<const int> late = holder->snapshot.load();
    (void)late;
  });
  delete holder;
  freed.store(true, std::memory_order_relaxed);
  reader.join();
  return *keep == 7 ? 0 : 1;
}
