// The demonstration harness's badge table, observations and scripted executor.
#include "logon/pipe/cp_pipe_demo.h"

#include <gtest/gtest.h>

namespace talvenor::logon::cp_pipe_demo {
namespace {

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
  EXPECT_EQ(cfg.max_tiles, cp_hint_roster::RosterConfig{}.max_tiles);
}

TEST(CpPipeDemo, TheExecutorEndsEveryConnectAsScripted) {
  struct Run {
    ConnectResult result;
    std::vector<std::pair<int, std::string>> progress;
    std::vector<double> sleeps;
  };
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

  r = run("busy", 10.0, false);
  EXPECT_EQ(r.result.error_code, ERR_BRIDGE_BUSY);
  EXPECT_FALSE(r.result.message.empty());
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(r.sleeps.empty());

  r = run("timeout", 0.0, false);
  EXPECT_EQ(r.result.error_code, ERR_CONNECT_TIMEOUT);
  EXPECT_EQ(r.result.message, "Badge did not answer \u2014 hold it closer");
  EXPECT_EQ(r.sleeps, (std::vector<double>{1.0, 2.0})) << "a zero budget counts as 2 s";
  r = run("timeout", 0.5, false);
  EXPECT_EQ(r.sleeps, (std::vector<double>{1.0, 0.5}));
  EXPECT_EQ(r.progress.size(), 1u);

  r = run("ok", std::nullopt, true);
  EXPECT_EQ(r.result.error_code, ERR_CANCELLED);
  EXPECT_EQ(r.result.message, "Cancelled");
}

// Only a successful connect marks its badge connected; a disconnect unmarks it.
TEST(CpPipeDemo, ConnectedBadgesFollowConnectsAndDisconnects) {
  auto connected = std::make_shared<ConnectedBadges>();
  const auto sleep = [](double) {};
  DemoExecutor ok("ok", sleep, connected);
  DemoExecutor timeout("timeout", sleep, connected);
  DemoExecutor busy("busy", sleep, connected);
  EXPECT_FALSE(timeout.connect("AA:BB:CC:DD:EE:01", 1.0, {}, {}).ok);
  EXPECT_FALSE(busy.connect("AA:BB:CC:DD:EE:01", 1.0, {}, {}).ok);
  EXPECT_FALSE(ok.connect("AA:BB:CC:DD:EE:01", 1.0, {}, [] { return true; }).ok);
  EXPECT_EQ(connected->slots(), Json::object());
  EXPECT_TRUE(ok.connect("AA:BB:CC:DD:EE:02", 1.0, {}, {}).ok);
  EXPECT_TRUE(ok.connect("AA:BB:CC:DD:EE:01", 1.0, {}, {}).ok);
  EXPECT_EQ(connected->slots().dump(), R"({"AA:BB:CC:DD:EE:01":"primary","AA:BB:CC:DD:EE:02":"primary"})");
  const ConnectResult released = ok.disconnect("AA:BB:CC:DD:EE:02");
  EXPECT_TRUE(released.ok);
  EXPECT_EQ(released.error_code, ERR_SUCCESS);
  EXPECT_EQ(connected->slots().dump(), R"({"AA:BB:CC:DD:EE:01":"primary"})");
  EXPECT_FALSE(connected->remove("AA:BB:CC:DD:EE:02"));
  // Without a list the plain harness has no disconnect (the server answers 110).
  EXPECT_THROW(DemoExecutor("ok", sleep).disconnect("AA:BB:CC:DD:EE:01"), ExecutorLacks);
}

TEST(CpPipeDemo, OnlyCallRecordsMakeADumpLine) {
  const Json record = {{"kind", "logonui_calls"},
                       {"data", {{"request_id", "r-7"}, {"trigger", "request"}, {"calls", Json::array({1, 2, 3})}}}};
  EXPECT_EQ(dump_record_line(record), "logonui_calls record for request r-7 (3 call(s))");
  EXPECT_EQ(dump_record_line(Json{{"kind", "logonui_calls"}, {"data", {{"request_id", 5}}}}),
            "logonui_calls record for request 5 (0 call(s))");
  EXPECT_EQ(dump_record_line(Json{{"kind", "logonui_calls"}}), "logonui_calls record for request null (0 call(s))");
  EXPECT_EQ(dump_record_line(Json{{"kind", "rebuild"}, {"data", Json::object()}}), std::nullopt);
  EXPECT_EQ(dump_record_line(Json{{"kind", 3}}), std::nullopt);
  EXPECT_EQ(dump_record_line(Json::array()), std::nullopt);
}

}  // namespace
}  // namespace talvenor::logon::cp_pipe_demo
