// The road of one logon on the simulated machine: the test executable as a
// process of its own, a version 2 bridge with software badges in its slots,
// the console stub enabling the logon screen's provider and giving the PC its
// organisation's badge link credential, python3 speaking the logon pipe as the
// logon screen does (tests/fixtures/logon_screen.py), the control socket moving
// badges, and the logind peer seeing the session locked. Every ERROR line the
// road did not cause fails it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/simulated/simulated_badge_fake.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/simulated_agent_test.h"

namespace {

using namespace talvenor::testing::simulated_agent;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using talvenor::testing::ConsoleStub;
using Route = ConsoleStub::Route;

constexpr int MSG_CONNECT_PROGRESS = 0x8110;
constexpr int MSG_CONNECT_RESULT = 0x8111;
constexpr int MSG_HINTS_CHANGED = 0x8102;

// ERROR lines of this road's environment, not of the road: it runs no release
// channel, no password-manager broker and no pcscd.
const std::vector<std::string> kNoPeerErrors = {
    "releases.talvenor.invalid", "Failed to load update database", "pwm.talvenor.invalid",
    "listing smart-card readers failed: 0x8010001D", "Failed to get smartcard readers"};

// A bridge presents its radio address as its USB serial and device identifier.
constexpr const char* kBridge = "D0C0FFEE0B01";

class SimulatedLogonRoad : public SimulatedAgentTest {
 protected:
  // The console enrols the machine at once; every settings answer switches the
  // logon screen's provider on, and the token answers carry the badge link
  // block of `block`.
  void script_console(const ConsoleStub::BadgeLink& block) {
    const Json settings = {{"credential_provider", {{"credprov_enabled", true}}}};
    enrol_at_once_with(settings, "logon", "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJsb2dvbiJ9.c2ln");
    console_->set_badge_link(block);
  }

  fs::path pipe() const { return dir_ / "pipes" / "TalvenorDurerCP"; }

  // The logon screen's side of one tile, run to its end: each line it printed.
  // With `state`, the tile is taken once it shows that state.
  std::vector<Json> logon_screen(const std::string& marker, const std::string& mode, const std::string& state = "") {
    const std::string cmd = "python3 '" + std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/logon_screen.py' '" +
                            pipe().string() + "' '" + marker + "' " + mode + " 30" +
                            (state.empty() ? "" : " " + state);
    std::vector<Json> lines;
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return lines;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, out)) {
      const Json line = Json::parse(buf, nullptr, false);
      lines.push_back(line.is_discarded() ? Json{{"unreadable", std::string(buf)}} : line);
    }
    ::pclose(out);
    return lines;
  }

  static Json first_with(const std::vector<Json>& lines, const std::string& key) {
    for (const Json& l : lines)
      if (l.is_object() && l.contains(key)) return l;
    return Json();
  }
  static std::vector<Json> frames(const std::vector<Json>& lines, int type) {
    std::vector<Json> out;
    for (const Json& l : lines)
      if (l.is_object() && l.value("frame", 0) == type) out.push_back(l["payload"]);
    return out;
  }

  // The tile's state in the hint list the connect worker broadcast with its
  // result (a later refresh derives the state from the slot again).
  static std::string state_after_result(const std::vector<Json>& lines, const std::string& hint_id) {
    bool after = false;
    for (const Json& l : lines) {
      if (l.value("frame", 0) == MSG_CONNECT_RESULT) after = true;
      if (!after || l.value("frame", 0) != MSG_HINTS_CHANGED) continue;
      for (const Json& h : l["payload"]["hints"])
        if (h.value("hint_id", "") == hint_id) return h.value("state", "");
      return "";
    }
    return "";
  }

  // The badge's state as the simulated machine lists it.
  Json badge(const std::string& serial) {
    const Json list = control({{"cmd", "list"}});
    for (const Json& d : list["devices"])
      for (const Json& s : d["slots"])
        if (s["serial"] == serial) return s;
    return Json();
  }

  std::vector<Json> console_events(const std::string& needle) const {
    std::vector<Json> out;
    for (const auto& e : console_->events_received())
      if (e.dump().find(needle) != std::string::npos) out.push_back(e);
    return out;
  }

  std::size_t log_count(const std::string& text) const {
    const std::string log = service_log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  void stop_agent() {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(30s), 0);
  }
};

TEST_F(SimulatedLogonRoad, ABadgeSignInThroughTheBridgeLocksTheSessionOnceTheBadgeLeaves) {
  script_console({.mode = "observe"});
  write_scenario(std::string(R"({"bridges": [{"serial": ")") + kBridge + R"(", "generation": 2, "firmware": "1.4.20",
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "firmware": "2.0.1",
                  "owner": "org"}]}]})");
  start();
  ASSERT_TRUE(control({{"cmd", "list"}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe()); }, 30s)) << service_log();

  // The logon screen lists the badge with the bridge present and scanning, picks
  // it and reports the sign-in.
  const std::vector<Json> screen = logon_screen("@BG0001", "sign_in");
  const Json hint = first_with(screen, "hint");
  ASSERT_TRUE(hint.is_object()) << Json(screen).dump() << service_log();
  EXPECT_EQ(hint["hint"].value("fw_version", ""), "2.0.1") << hint.dump();
  EXPECT_EQ(hint["bridge"], (Json{{"count", 1}, {"scanning", true}})) << hint.dump();
  const std::vector<Json> results = frames(screen, MSG_CONNECT_RESULT);
  ASSERT_EQ(results.size(), 1u) << Json(screen).dump();
  EXPECT_EQ(results[0].value("ok", false), true) << results[0].dump() << service_log();
  EXPECT_FALSE(frames(screen, MSG_CONNECT_PROGRESS).empty()) << Json(screen).dump();
  // Progress comes before the result, never after it.
  bool after_result = false;
  for (const Json& l : screen) {
    if (l.value("frame", 0) == MSG_CONNECT_RESULT) after_result = true;
    EXPECT_FALSE(after_result && l.value("frame", 0) == MSG_CONNECT_PROGRESS) << Json(screen).dump();
  }
  ASSERT_TRUE(first_with(screen, "reported").is_object()) << Json(screen).dump();

  // The secure live session: the relay key went to the bridge's relay.
  EXPECT_GE(log_count("relay key handed off"), 1u) << service_log();
  EXPECT_EQ(log_count("badgelink: C0:FF:EE:00:00:01 - relay key"), 1u) << service_log();
  EXPECT_EQ(badge("BG0001")["relay"].value("state", ""), "ready") << badge("BG0001").dump();

  // The provider's sign-in records reach the pipeline and the console.
  auto cp_event = [&](const std::string& kind) {
    for (const auto& e : console_->events_received())
      if (e.value("event_type", "") == "cp" && e.dump().find("\"" + kind + "\"") != std::string::npos) return e;
    return Json();
  };
  EXPECT_TRUE(eventually([&] { return cp_event("logon_result").is_object(); }, 20s))
      << "console got: " << Json(console_->events_received()).dump();
  EXPECT_TRUE(cp_event("ceremony_started").is_object()) << Json(console_->events_received()).dump();
  // The sign-in is the badge's: its hint resolved to its address.
  EXPECT_NE(cp_event("logon_result").dump().find("C0:FF:EE:00:00:01"), std::string::npos)
      << cp_event("logon_result").dump();

  // The presence lock watches the badge in the unlocked session; the badge
  // leaves and the session is locked on the next ticks (once a second).
  ASSERT_TRUE(eventually([&] { return log_count("presence_lock: watching C0:FF:EE:00:00:01") > 0; }, 10s))
      << service_log();
  EXPECT_EQ(logind_->lock_calls(), 0);
  const auto left = Clock::now();
  ASSERT_TRUE(control({{"cmd", "badge_out_of_range"}, {"bridge", kBridge}, {"badge", "BG0001"}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return logind_->lock_calls() > 0; }, 10s)) << service_log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left);
  EXPECT_LT(took, 5s) << "the presence lock ticks once a second";
  EXPECT_EQ(logind_->lock_calls(), 1);

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  stop_agent();
}

// In the console's enforce mode: a badge of a retired owner and a badge the
// organisation never claimed, each in the bridge's primary slot in turn. The
// retired badge's tile is held from its arrival and its refusal reaches the
// console; the unclaimed badge sets up no secure relay, so its connect fails
// rather than falling back to the legacy relay.
TEST_F(SimulatedLogonRoad, InEnforceModeARetiredBadgesTileIsHeldAndNeitherItNorAnUnclaimedBadgeConnects) {
  using talvenor::service::simulated::badge_owner_kid;
  script_console({.mode = "enforce", .retired_owners = {badge_owner_kid("BG0005")}});
  write_scenario(std::string(R"({"bridges": [{"serial": ")") + kBridge + R"(", "generation": 2, "firmware": "1.4.20",
      "badges": [{"serial": "BG0005", "mac": "C0:FF:EE:00:00:05", "name": "Retired", "owner": "org",
                  "retired": true}]}]})");
  start();
  ASSERT_TRUE(control({{"cmd", "list"}}).value("ok", false));
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe()); }, 30s)) << service_log();

  struct Case {
    std::string serial;
    Json in_range;         // brought in range first; null: in the scenario
    std::string arrival;   // what its arrival logs
    bool held_on_arrival;  // its tile is failed before anyone picks it
    std::string refusal;   // what the connect logs
  };
  const std::vector<Case> cases = {
      {"BG0005", nullptr, "the organisation retired this badge; its logon tile is held", true,
       "C0:FF:EE:00:00:05 - the organisation retired this badge; failing the connect"},
      {"BG0006", Json{{"serial", "BG0006"}, {"mac", "C0:FF:EE:00:00:06"}, {"name", "Stranger"}},
       "arrived - no secure relay", false, "C0:FF:EE:00:00:06 - no secure relay"},
  };
  std::string previous;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    if (!c.in_range.is_null()) {
      ASSERT_TRUE(control({{"cmd", "badge_out_of_range"}, {"bridge", kBridge}, {"badge", previous}}).value("ok", false));
      const Json back = control({{"cmd", "badge_in_range"}, {"bridge", kBridge}, {"badge", c.in_range}});
      ASSERT_TRUE(back.value("ok", false)) << back.dump();
    }
    previous = c.serial;
    ASSERT_TRUE(eventually([&] { return log_count(c.arrival) > 0; }, 20s)) << service_log();
    // The roster shows a refusal from its next pass on (once a second).
    const std::vector<Json> screen = logon_screen("@" + c.serial, "connect", c.held_on_arrival ? "failed" : "");
    const Json hint = first_with(screen, "hint");
    ASSERT_TRUE(hint.is_object()) << Json(screen).dump() << service_log();
    if (c.held_on_arrival) {
      EXPECT_EQ(hint["hint"].value("action", "?"), "") << hint.dump();
    } else {
      EXPECT_NE(hint["hint"].value("state", ""), "failed") << hint.dump();
    }
    const std::vector<Json> results = frames(screen, MSG_CONNECT_RESULT);
    ASSERT_EQ(results.size(), 1u) << Json(screen).dump();
    EXPECT_EQ(results[0].value("ok", true), false) << results[0].dump();
    // A held tile stays failed through the roster's passes; the other's failed
    // state lasts only until the next pass derives it from the slot again.
    if (c.held_on_arrival) {
      EXPECT_EQ(state_after_result(screen, hint["hint"].value("hint_id", "")), "failed") << Json(screen).dump();
    }
    EXPECT_EQ(log_count(c.refusal), 1u) << service_log();
  }
  EXPECT_TRUE(eventually([&] { return !console_events("retired_badge_refused").empty(); }, 20s))
      << "console got: " << Json(console_->events_received()).dump();
  for (const Json& e : console_events("retired_badge_refused"))
    EXPECT_NE(e.dump().find("050000EEFFC0"), std::string::npos) << e.dump();
  EXPECT_EQ(log_count("C0:FF:EE:00:00:06 - relay key"), 0u) << service_log();

  EXPECT_THAT(unexpected_errors(kNoPeerErrors), ::testing::IsEmpty());
  stop_agent();
}

}  // namespace
