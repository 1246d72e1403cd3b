// The settings window's topology provider: its connected-badge cache.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/clock_fake.h"
#include "service/monitor_all.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The cache's connected-badge read, marked so a refresh shows: the read without a
// bridge service is an empty map, the mark a badge in a slot.
bool refreshed(const std::shared_ptr<Components>& components, TopologyCache& cache, const core::Clock& clock) {
  {
    std::lock_guard lock(cache.mu);
    cache.conn = Json{{"AA:BB:CC:DD:EE:FF", "primary"}};
  }
  (void)_topology(components, cache, clock);
  std::lock_guard lock(cache.mu);
  return cache.conn == Json::object();
}

TEST(TopologyConnectedBadges, RefreshedEveryThreeSecondsOfTheMonotonicClockWhateverTheWallClockDoes) {
  auto components = std::make_shared<Components>();
  TopologyCache cache;
  core::FakeClock clock;
  EXPECT_TRUE(refreshed(components, cache, clock));  // the first call reads
  struct Step {
    const char* what;
    std::chrono::duration<double> wall_jump;
    std::chrono::duration<double> mono;
    bool refresh;
  };
  const Step steps[] = {
      {"1 s later", 0s, 1s, false},
      {"wall set back 8 h, 2.5 s later", -8h, 2.5s, true},
      {"2 s after that", 0s, 2s, false},
      {"wall set 8 h ahead, 0.5 s later", 8h, 0.5s, false},
      {"1.1 s later", 0s, 1.1s, true},
  };
  for (const Step& s : steps) {
    clock.set_time(clock.time() + s.wall_jump.count());
    clock.set_monotonic(clock.monotonic() + std::chrono::duration_cast<core::Clock::Duration>(s.mono));
    EXPECT_EQ(refreshed(components, cache, clock), s.refresh) << s.what;
  }
}

}  // namespace
}  // namespace talvenor::service
