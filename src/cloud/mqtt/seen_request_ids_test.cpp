// A command's id is refused while it is remembered, forgotten after its hour
// or when newer ones push it out, and ids going through a full store keep
// no block of their own.
#include "cloud/mqtt/seen_request_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/fixtures/heap_block.h"

namespace talvenor::cloud::mqtt {
namespace {

// The console's ids are uuids: past the short-string size.
std::string id_of(int i) { return "5f0c2a9e-1b7d-4c3e-9a61-" + std::to_string(100000000000 + i); }

TEST(SeenRequestIds, RefusesARepeatUntilItsTimeIsUpOrNewerIdsPushItOut) {
  SeenRequestIds seen(3, 3600);
  EXPECT_TRUE(seen.remember(id_of(1), 0));
  EXPECT_FALSE(seen.remember(id_of(1), 10));
  EXPECT_TRUE(seen.remember(id_of(2), 20));
  EXPECT_FALSE(seen.remember(id_of(1), 3600));  // an hour to the second: still remembered
  EXPECT_TRUE(seen.remember(id_of(1), 3600.5));  // past it: forgotten, and remembered again
  EXPECT_EQ(seen.size(), 2u);                    // 2 and the new 1

  EXPECT_TRUE(seen.remember(id_of(3), 3601));
  EXPECT_TRUE(seen.remember(id_of(4), 3602));  // full: the oldest (2) goes
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.remember(id_of(2), 3603));
  EXPECT_FALSE(seen.remember(id_of(4), 3604));
  EXPECT_FALSE(seen.remember(id_of(2), 3605));
  EXPECT_TRUE(seen.remember("", 3606));  // any text is an id here; the caller skips empty ones
  EXPECT_FALSE(seen.remember("", 3607));
}

TEST(SeenRequestIds, IdsGoingRoundAFullStoreKeepNoBlockOfTheirOwn) {
  SeenRequestIds seen(64, 3600);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(seen.remember(id_of(i), i));  // the first lap
  const std::optional<std::size_t> kept = testing::blocks_kept_from([&] {
    for (int i = 64; i < 4 * 64; ++i) ASSERT_TRUE(seen.remember(id_of(i), i));
  });
  if (kept) {
    EXPECT_EQ(*kept, 0u);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_FALSE(seen.remember(id_of(4 * 64 - 1), 1000));
  EXPECT_TRUE(seen.remember(id_of(0), 1001));
}

}  // namespace
}  // namespace talvenor::cloud::mqtt
