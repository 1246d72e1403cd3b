#include "service/badgelink_wiring.h"

#include <gtest/gtest.h>

#include "badge/badgelink_durer.h"
#include "cloud/enrollment.h"
#include "logon/bridge_connect_executor.h"

namespace talvenor::service::badgelink_wiring {
namespace {

namespace durer = badge::badgelink_durer;

TEST(BadgelinkWiring, EnrollmentAndLogonReachTheConsoleClient) {
  const logon::BadgeLinkHooks before = *logon::badgelink_hooks();
  install();
  const auto hooks = logon::badgelink_hooks();
  ASSERT_TRUE(hooks->plugin_installed);
  ASSERT_TRUE(hooks->mode);
  EXPECT_FALSE(hooks->plugin_installed());
  EXPECT_EQ(hooks->mode(), "off");
  EXPECT_TRUE(hooks->pairing_enabled);
  // Members other wiring filled stay as they were.
  EXPECT_EQ(static_cast<bool>(hooks->logon_handoff), static_cast<bool>(before.logon_handoff));

  const auto apply = cloud::enrollment::apply_token_response();
  ASSERT_TRUE(apply);
  apply(cloud::Json{{"api_token", "t"}}, nullptr);
  EXPECT_TRUE(durer::qdm_answered());
  EXPECT_EQ(durer::current(), nullptr);
  ASSERT_TRUE(cloud::enrollment::note_enrollment_store());
  cloud::enrollment::note_enrollment_store()(nullptr);
  EXPECT_FALSE(durer::expects_qdm());
  const auto push = fw_push_hooks();
  ASSERT_TRUE(push.current);
  EXPECT_EQ(push.current(), nullptr);  // badge link off
  EXPECT_TRUE(push.firmware_authorization_from_qdm);
  shutdown();
}

}  // namespace
}  // namespace talvenor::service::badgelink_wiring
