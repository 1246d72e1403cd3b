#include "service/badgelink_wiring.h"

#include <gtest/gtest.h>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/protocol/pairing.h"
#include "cloud/enrollment/enrollment.h"
#include "logon/pipe/bridge_connect_executor.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service::badgelink_wiring {
namespace {

namespace durer = badge::badgelink_durer;

TEST(BadgelinkWiring, EnrollmentAndLogonReachTheConsoleClient) {
  install();
  const auto hooks = logon::badgelink_hooks();
  ASSERT_TRUE(hooks->plugin_installed);
  ASSERT_TRUE(hooks->mode);
  EXPECT_FALSE(hooks->plugin_installed());
  EXPECT_EQ(hooks->mode(), "off");
  EXPECT_TRUE(hooks->pairing_enabled);
  // The live sessions' members, each reaching the process's table.
  ASSERT_TRUE(hooks->logon_handoff && hooks->refused && hooks->arrival_pending && hooks->forget);
  EXPECT_EQ(hooks->refused("not a badge"), std::nullopt);
  EXPECT_FALSE(hooks->arrival_pending("AA:BB:CC:01:02:03"));
  // No bridge-service transport and no plug-in: the sealed-link rule, which is off.
  EXPECT_EQ(hooks->logon_handoff(nullptr, "AA:BB:CC:01:02:03", 0.0, true, {}, {}), std::nullopt);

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

TEST(BadgelinkWiring, LogonAndTheControlPipeSeeLocalPairing) {
  namespace pairing = badge::badgelink_pairing;
  talvenor::testing::TempDir dir("wiring-pairing");
  pairing::set_root(dir.path() / "badgelink_pairing");
  pairing::Sources s;
  s.effective_settings = [] { return pairing::Json::object(); };
  s.getenv = [](const std::string&) { return std::optional<std::string>(); };
  s.protect = [](std::string_view p) { return "blob:" + std::string(p); };
  s.unprotect = [](std::string_view b) { return std::string(b.substr(5)); };
  pairing::ScopedSources scope(std::move(s));

  install();
  const auto hooks = logon::badgelink_hooks();
  ASSERT_TRUE(hooks->pairing_in_settings);
  const std::string mac = "AA:BB:CC:01:02:03";
  EXPECT_FALSE(hooks->pairing_in_settings(mac));
  const pairing::StopFlag mine = pairing::_enter(std::string("aa-bb-cc-01-02-03"), "console");
  EXPECT_TRUE(hooks->pairing_in_settings(mac));
  pairing::_leave(std::string(mac), mine);
  EXPECT_FALSE(hooks->pairing_in_settings(mac));
  EXPECT_THROW(hooks->pairing_in_settings("not a mac"), std::invalid_argument);

  EXPECT_EQ(pairings(), nlohmann::ordered_json::array());
  badgelink::pairing::Ticket ticket;
  ticket.badge_kid = pairing::Bytes(8, 1);
  ticket.durer_kid = pairing::Bytes(8, 2);
  ticket.not_before = 1;
  ticket.not_after = 4102444800;  // 2100-01-01
  ASSERT_TRUE(pairing::remember(std::string(mac), ticket.encode(), {9}));
  const nlohmann::ordered_json listed = pairings();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], pairing::pairings().at(0));
  EXPECT_EQ(listed[0]["badge"], mac);
  pairing::set_root(std::nullopt);
  shutdown();
}

TEST(BadgelinkWiring, LogonForgetDropsTheProcessLiveSession) {
  namespace sessions = badge::badgelink_sessions;
  install();
  const auto hooks = logon::badgelink_hooks();
  ASSERT_TRUE(hooks->forget);
  const std::string mac = "AA:BB:CC:01:02:04";
  auto result = std::make_shared<badgelink::durer_pairing::PairingResult>();
  auto live = std::make_shared<sessions::LiveSession>(sessions::AgentSession(result), nullptr, sessions::Bytes{},
                                                      std::nullopt, std::nullopt, sessions::Bytes{}, 0.0,
                                                      std::nullopt, true);
  sessions::instance()._put(mac, live);
  EXPECT_EQ(sessions::get(mac), live);
  hooks->forget(mac, "released");
  EXPECT_EQ(sessions::get(mac), nullptr);
  hooks->forget("not a mac", "");  // a bad address changes nothing
  shutdown();
}

}  // namespace
}  // namespace talvenor::service::badgelink_wiring
