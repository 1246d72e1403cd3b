// The raw logon-session section over the logind peer: sessions of several
// types and users, one listing read for both the terminal and the logon
// sessions.
#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "platform/sessions.h"
#include "tests/fixtures/logind_peer.h"

namespace talvenor::diagnostics {
namespace {

using talvenor::testing::LogindPeer;

TEST(DiagnosticsSessionsLogind, BlocksAndPicksPerSession) {
  if (!LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
  LogindPeer logind;
  logind.add_session("2", "root", "user", "active", false, 1609459200000000ULL);
  logind.describe("2", 0, "x11", "gdm-password", false);
  logind.add_session("5", "ann", "user", "online", false, 0);
  logind.describe("5", 1000, "tty", "sshd", true);
  logind.add_session("c1", "gdm", "greeter", "online", false, 0);
  logind.describe("c1", 120, "wayland", "gdm-launch-environment", false);
  logind.add_session("7", "nobody", "user", "closing", false, 0);
  logind.describe("7", 4242, "tty", "login", false);
  logind.serve();

  DiagnosticsInputs in;
  in.env.session_sources.computer_name = [] { return std::string("PC1"); };
  in.env.session_sources.user_name = [](std::uint32_t uid) -> std::optional<std::string> {
    if (uid == 0) return "root";
    if (uid == 1000) return "ann";
    return std::nullopt;
  };
  const Json out = _collect_lsa_sessions_raw(in);
  ASSERT_FALSE(out.contains("error")) << out;
  const platform::sessions::SessionListing listing = platform::sessions::system_sessions().list_sessions();
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(out["total_lsa_sessions"], logon::monitor_users::logon_sessions_from(listing, in.env.session_sources).size());
  EXPECT_EQ(out["wts_count"], logon::monitor_users::wts_sessions_from(listing).size());

  const Json& local = out["by_session"]["2"];
  EXPECT_EQ(local["wts"]["is_active"], true);
  ASSERT_EQ(local["logon_sessions"].size(), 1u);
  EXPECT_EQ(local["logon_sessions"][0]["LogonType"], 2);
  EXPECT_EQ(local["logon_sessions"][0]["LogonId"], "0x2");
  EXPECT_EQ(local["logon_sessions"][0]["LogonTime"],
            std::to_string(platform::sessions::filetime_from_unix_usec(1609459200000000ULL)));
  EXPECT_EQ(local["picked_username"], "root");
  EXPECT_EQ(local["picked_sid"], "S-1-22-1-0");

  const Json& remote = out["by_session"]["5"];
  EXPECT_EQ(remote["wts"]["is_active"], false);
  EXPECT_EQ(remote["logon_sessions"][0]["LogonType"], 10);
  EXPECT_EQ(remote["logon_sessions"][0]["filter"]["score"], Json({true, true, 2}));
  EXPECT_EQ(remote["picked_username"], "ann");
  EXPECT_TRUE(remote["logon_sessions"][0]["LogonTime"].is_null());
  // Every logon session sits under its own terminal session.
  for (const auto& [id, block] : out["by_session"].items()) {
    for (const Json& e : block["logon_sessions"]) EXPECT_EQ(std::to_string(e["Session"].get<std::uint64_t>()), id);
  }
}

}  // namespace
}  // namespace talvenor::diagnostics
