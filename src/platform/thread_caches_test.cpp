// The setting that turns glibc's per-thread caches off joins what the
// environment already sets, and never overrides a cache size named there.
#include "platform/thread_caches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvenor::platform {
namespace {

TEST(ThreadCaches, TheSettingJoinsTheTunablesAlreadySetUnlessTheyNameTheCacheSize) {
  struct Case {
    const char* current;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "glibc.malloc.tcache_count=0"},
      {"", "glibc.malloc.tcache_count=0"},
      {"glibc.malloc.arena_max=1", "glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0"},
      // A name that only begins like it is another tunable.
      {"glibc.malloc.tcache_count_x=3", "glibc.malloc.tcache_count_x=3:glibc.malloc.tcache_count=0"},
      {"glibc.malloc.tcache_count=0", std::nullopt},
      {"glibc.malloc.tcache_count=7", std::nullopt},  // the operator's own choice stands
      {"glibc.malloc.arena_max=1:glibc.malloc.tcache_count=3", std::nullopt},
      {"glibc.malloc.tcache_count", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current != nullptr ? c.current : "(unset)");
    EXPECT_EQ(tunables_without_thread_caches(c.current), c.expected);
  }
}

}  // namespace
}  // namespace talvenor::platform
