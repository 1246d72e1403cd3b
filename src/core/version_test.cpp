/*
 * Checks that the version text is built from the build number, which must be non-empty and all
 * digits.
 */
#include "core/version.h"

#include <gtest/gtest.h>

#include <string>

TEST(Version, IsOneZeroFollowedByTheBuildNumberDigits) {
  using talvenor::core::APP_VERSION;
  using talvenor::core::BUILD_NUMBER;
  EXPECT_EQ(APP_VERSION, "1.0." + std::string(BUILD_NUMBER));
  ASSERT_FALSE(BUILD_NUMBER.empty());
  EXPECT_EQ(BUILD_NUMBER.find_first_not_of("0123456789"), std::string::npos);
}
