#include "core/version.h"

#include <gtest/gtest.h>

TEST(Version, IsOneZeroFollowedByTheBuildNumber) {
  EXPECT_EQ(talvenor::core::APP_VERSION.substr(0, 4), "1.0.");
  EXPECT_GT(talvenor::core::APP_VERSION.size(), 4u);
}
