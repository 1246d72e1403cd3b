// The demonstration harness's badge table, observations and scripted executor.
#include "logon/cp_pipe_demo.h"

#include <gtest/gtest.h>

namespace talvenor::logon::cp_pipe_demo {
namespace {

// Element i holds badge i + 1: six[4] is badge 5, and 5 % 5 = 0 selects the first name. Badge 6
// gets the same name as badge 1, so only the address tells them apart.
TEST(CpPipeDemo, BadgeTableNamesBadgesByTheirNumberModuloFive) {
  EXPECT_TRUE(badge_table(0).empty());
  EXPECT_TRUE(badge_table(-3).empty());
  const auto six = badge_table(6);
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(six[0].mac, "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(six[0].name.dump(), R"({"display":"Spare badge","subtitle":"TALVENOR\\spare","sid":""})");
  EXPECT_EQ(six[1].name["display"], "Reception badge");
  EXPECT_EQ(six[4].name["display"], "Orvik's badge");
  EXPECT_EQ(six[4].name["subtitle"], "TALVENOR\\orvik");
  EXPECT_EQ(six[5].mac, "AA:BB:CC:DD:EE:06");
  EXPECT_EQ(six[5].name["display"], "Spare badge");
  // The number is padded to two hex digits but not cut to two, so badge 256 ends in 100 and is no
  // longer a well-formed address.
  const auto many = badge_table(256);
  EXPECT_EQ(many[254].mac, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(many[255].mac, "AA:BB:CC:DD:EE:100");
}

TEST(CpPipeDemo, ObservationsShareOneTimeAndStepTheSignalDown) {
  const Json obs = observations(badge_table(2), 1700000000.5);
  EXPECT_EQ(obs.dump(),
            R"([["AA:BB:CC:DD:EE:01",403,"2.0.201",-40,"",1700000000.5],["AA:BB:CC:DD:EE:02",403,"2.0.201",-41,"",1700000000.5]])");
  const auto cfg = roster_config();
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.rssi_min, -90);
  EXPECT_EQ(cfg.freshness_sec, 60.0);
  // roster_config() leaves max_tiles alone, so it must follow whatever the default is.
  EXPECT_EQ(cfg.max_tiles, cp_hint_roster::RosterConfig{}.max_tiles);
}

TEST(CpPipeDemo, TheExecutorEndsEveryConnectAsScripted) {
  struct Run {
    ConnectResult result;
    std::vector<std::pair<int, std::string>> progress;
    std::vector<double> sleeps;
  };
  // The sleep function only records the seconds asked for, so the runs take no real time and the
  // exact waits can be compared.
  const auto run = [](const std::string& outcome, std::optional<double> budget, bool cancel) {
    Run r;
    DemoExecutor ex(outcome, [&](double s) { r.sleeps.push_back(s); });
    EXPECT_TRUE(ex.available());
    r.result = ex.connect(
        "AA:BB:CC:DD:EE:01", budget, [&](int state, const std::string& m) { r.progress.emplace_back(state, m); },
        [cancel] { return cancel; });
    return r;
  };
  Run r = run("ok", std::nullopt, false);
  EXPECT_TRUE(r.result.ok);
  EXPECT_EQ(r.result.error_code, ERR_SUCCESS);
  EXPECT_EQ(r.result.message, "Badge ready");
  EXPECT_EQ(r.progress, (std::vector<std::pair<int, std::string>>{
                            {CONNECT_CONNECTING, "Connecting to the badge\u2026"},
                            {CONNECT_CONNECTED, "Badge connected, reading certificate\u2026"}}));
  EXPECT_EQ(r.sleeps, (std::vector<double>{1.0, 0.5}));

  // Busy is decided before the budget, the progress calls and the sleeps. The message comes from
  // the localized texts and depends on the machine's language, so it is only checked for being
  // non-empty.
  r = run("busy", 10.0, false);
  EXPECT_EQ(r.result.error_code, ERR_BRIDGE_BUSY);
  EXPECT_FALSE(r.result.message.empty());
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(r.sleeps.empty());

  r = run("timeout", 0.0, false);
  EXPECT_EQ(r.result.error_code, ERR_CONNECT_TIMEOUT);
  EXPECT_EQ(r.result.message, "Badge did not answer \u2014 hold it closer");
  EXPECT_EQ(r.sleeps, (std::vector<double>{1.0, 2.0})) << "a zero budget counts as 2 s";
  // A budget below the 2 s cap is used as it is. The single progress entry is the connecting one,
  // as the timeout returns before the connected report.
  r = run("timeout", 0.5, false);
  EXPECT_EQ(r.sleeps, (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(r.progress.size(), 1u);

  // The cancel callback answers true from the start, but it is first asked after the one-second
  // sleep.
  r = run("ok", std::nullopt, true);
  EXPECT_EQ(r.result.error_code, ERR_CANCELLED);
  EXPECT_EQ(r.result.message, "Cancelled");
}

}  // namespace
}  // namespace talvenor::logon::cp_pipe_demo
