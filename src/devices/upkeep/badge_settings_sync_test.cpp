// Badge settings report and its refresh and cache, over scripted tunnel operations
// and a fake clock.
#include "devices/upkeep/badge_settings_sync.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/protocol/fido_hid.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/vendor_command_fixtures.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;
using core::logging::DEBUG;
using core::logging::INFO;
using testing::hex_bytes;
using testing::LogLine;
using Json = nlohmann::ordered_json;

constexpr double NOW = 1700000000.9;
constexpr auto none = std::nullopt;

// Clock 258, ble_enabled, u2f_os 3, hint (-300, 0x6608B590, 120), then `tail`.
DecodedSettings values_doc(const std::string& tail = "", const std::string& clock = "00 00 00 01 02") {
  return decode_settings_body(hex_bytes("01 00 " + clock + " 08 01 04 03 14 FE D4 00 66 08 B5 90 00 78" + tail),
                              SETTINGS_P1_VALUES);
}
DecodedSettings policy_doc(const std::string& tail = "") {
  return decode_settings_body(hex_bytes("01 08 01" + tail), SETTINGS_P1_POLICY);
}
BadgeSettingsRead ok_read(std::optional<DecodedSettings> policy = policy_doc(), DecodedSettings values = values_doc()) {
  return {"ok", std::move(values), std::move(policy), 0x9000, none};
}

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& item : j.items()) out.push_back(item.key());
  return out;
}

EnvReader env_of(const std::map<std::string, std::string>* vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars->find(name);
    if (it == vars->end()) return none;
    return it->second;
  };
}

// ---------------------------------------------------------------- report

TEST(BadgeSettingsReport, FullReportInOrder) {
  const BadgeSettingsRead r = ok_read();
  const Json report = badge_settings_sync::build_report(r, NOW);
  EXPECT_EQ(keys(report), (std::vector<std::string>{"version", "hash", "settings", "absent", "policy", "policy_absent",
                                                     "complete", "unknown_ids", "device_unix_ts", "tz", "unsupported",
                                                     "source", "read_at"}));
  EXPECT_EQ(report["version"], 1);
  EXPECT_EQ(report["hash"], settings_fingerprint(*r.values, *r.policy));
  EXPECT_EQ(report["settings"].dump(), R"({"ble_enabled":true,"u2f_os":3})");
  EXPECT_EQ(report["absent"], Json(r.values->absent));
  EXPECT_EQ(report["policy"].dump(), R"({"ble_enabled":2})");
  EXPECT_EQ(report["policy_absent"], Json(r.policy->absent));
  EXPECT_EQ(report["complete"], true);
  EXPECT_EQ(report["unknown_ids"], Json::array());
  EXPECT_EQ(report["device_unix_ts"], 258);
  EXPECT_EQ(report["tz"].dump(), R"({"offset_now":-300,"next_dst_change":1711846800,"offset_after":120})");
  EXPECT_EQ(report["unsupported"], false);
  EXPECT_EQ(report["source"], "tunnel");
  EXPECT_EQ(report["read_at"], 1700000000);
}

TEST(BadgeSettingsReport, PolicyAbsenceCompletenessAndUnknownIds) {
  struct Case {
    const char* what;
    BadgeSettingsRead read;
    bool complete;
    std::vector<int> unknown;
  };
  const Case cases[] = {
      {"no policy", ok_read(none), true, {}},
      {"values incomplete", ok_read(policy_doc(), values_doc(" 17")), false, {23}},
      {"policy incomplete", ok_read(policy_doc(" 16")), false, {22}},
      {"unknown in both, listed once, ascending", ok_read(policy_doc(" 16"), values_doc(" 17")), false, {22, 23}},
      {"same unknown in both", ok_read(policy_doc(" 16"), values_doc(" 16")), false, {22}},
      {"unknown in values alone without policy", ok_read(none, values_doc(" 17")), false, {23}},
  };
  for (const Case& c : cases) {
    const Json report = build_settings_report(c.read, NOW);
    EXPECT_EQ(report["complete"], c.complete) << c.what;
    EXPECT_EQ(report["unknown_ids"], Json(c.unknown)) << c.what;
    if (!c.read.policy) {
      EXPECT_TRUE(report["policy"].is_null()) << c.what;
      EXPECT_TRUE(report["policy_absent"].is_null()) << c.what;
      EXPECT_EQ(report["hash"], settings_fingerprint(*c.read.values)) << c.what;
    }
  }
  const Json bare = build_settings_report(ok_read(none, decode_settings_body(hex_bytes("01 08 01"))), NOW);
  EXPECT_TRUE(bare["tz"].is_null());
  EXPECT_TRUE(bare["device_unix_ts"].is_null());
  EXPECT_THROW(build_settings_report({"ok", none, none, none, none}, NOW), std::invalid_argument);
}

TEST(BadgeSettingsReport, ClockMovesButTheHashStays) {
  const Json a = build_settings_report(ok_read(policy_doc(), values_doc("", "00 00 00 01 02")), NOW);
  const Json b = build_settings_report(ok_read(policy_doc(), values_doc("", "00 00 00 09 99")), NOW + 60);
  EXPECT_EQ(a["hash"], b["hash"]);
  EXPECT_NE(a["device_unix_ts"], b["device_unix_ts"]);
  EXPECT_NE(a["read_at"], b["read_at"]);
}

TEST(BadgeSettingsReport, UnsupportedReport) {
  struct Case {
    std::optional<std::int64_t> sw;
    Json text;
  };
  const Case cases[] = {{0x6D00, "0x6d00"},
                        {1, "0x0001"},
                        {0x123456789ABLL, "0x123456789ab"},
                        {std::numeric_limits<std::int64_t>::max(), "0x7fffffffffffffff"},
                        {none, nullptr}};
  for (const Case& c : cases) {
    const Json r = badge_settings_sync::_unsupported_report(c.sw, NOW);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"unsupported", "sw", "source", "read_at"}));
    EXPECT_EQ(r["unsupported"], true);
    EXPECT_EQ(r["sw"], c.text);
    EXPECT_EQ(r["source"], "tunnel");
    EXPECT_EQ(r["read_at"], 1700000000);
  }
  EXPECT_EQ(unsupported_settings_report(none, -2.7)["read_at"], -2);
  for (double bad : {std::nan(""), 1e30, -1e30})
    EXPECT_THROW(unsupported_settings_report(none, bad), std::out_of_range) << bad;
}

// ---------------------------------------------------------------- refresh and cache

// Tunnel operations answering settings reads from queues.
struct ScriptedReads : BadgeTunnelOps {
  bool exclusive = false;
  std::deque<BadgeSettingsRead> tunnel_answers;
  std::deque<std::optional<BadgeSettingsRead>> session_answers;
  bool tunnel_throws = false;
  int tunnel_reads = 0;
  int session_reads = 0;
  std::mutex mu;  // guards the counts and queues: refreshes of two badges read at once

  bool bridge_exclusive_active() override { return exclusive; }
  BadgeTimePush push_badge_time(const BridgeHidDevice&, std::string_view, const TunnelTimePush&) override {
    return {"error", none, none, "unused"};
  }
  std::optional<BadgeTimePush> push_badge_time_over(const Carrier&, std::optional<std::int64_t>,
                                                    const std::optional<TzHint>&) override {
    return none;
  }
  BadgeSettingsRead read_badge_settings(const BridgeHidDevice&, std::string_view mac, bool include_policy,
                                        double timeout) override {
    std::lock_guard lock(mu);
    ++tunnel_reads;
    EXPECT_EQ(mac, "MAC");
    EXPECT_TRUE(include_policy);
    EXPECT_EQ(timeout, READ_TIMEOUT_SEC);
    if (tunnel_throws) throw std::runtime_error("bridge gone");
    BadgeSettingsRead r = ok_read();
    if (!tunnel_answers.empty()) {
      r = tunnel_answers.front();
      tunnel_answers.pop_front();
    }
    return r;
  }
  std::optional<BadgeSettingsRead> read_badge_settings_over(const Carrier& carrier, bool) override {
    carrier("x");
    std::lock_guard lock(mu);
    ++session_reads;
    std::optional<BadgeSettingsRead> r = ok_read();
    if (!session_answers.empty()) {
      r = session_answers.front();
      session_answers.pop_front();
    }
    return r;
  }
};

struct Cache {
  core::FakeClock clock;
  std::map<std::string, std::string> env;
  std::shared_ptr<ScriptedReads> ops = std::make_shared<ScriptedReads>();
  BadgeSettingsSync sync{{.clock = &clock, .env = env_of(&env)}};
  platform::hid::VirtualHidBus bus;
  testing::CtaphidAuthenticator key{bus};
  std::unique_ptr<fido_hid::CtapHidDevice> dev = fido_hid::open_device(bus, key.path());

  Cache() {
    clock.set_time(NOW);
    sync.set_tunnel(ops);
  }
  BadgeSettingsReport refresh(const std::string& serial = "B1", std::string_view fw = "1.0", RefreshOptions o = {}) {
    return sync.refresh_via_tunnel(*dev, "MAC", serial, fw, o);
  }
  void with_session() {
    sync.set_carrier_for([](const BridgeHidDevice&, std::string_view, double timeout) -> std::optional<Carrier> {
      EXPECT_EQ(timeout, READ_TIMEOUT_SEC);
      return Carrier([](const std::string&) { return std::optional<std::string>(std::string("\x90\x00", 2)); });
    });
  }
};

const BadgeSettingsRead UNREACHABLE{"unreachable", none, none, none, none};
const BadgeSettingsRead LOCKED{"locked", none, none, 0x6982, none};
const BadgeSettingsRead UNSUPPORTED{"unsupported", none, none, 0x6D00, none};

TEST(BadgeSettingsCache, SwitchAndEmptySerial) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{none, true}, {"", true}, {"NO", true}, {"False", true}, {"off", true},
                        {"0", false}, {" no ", false}, {"false", false}};
  Cache c;
  ASSERT_TRUE(c.refresh());
  for (const Case& k : cases) {
    c.env.clear();
    if (k.value) c.env[BADGE_SETTINGS_READ_ENV] = *k.value;
    EXPECT_EQ(c.sync.enabled(), k.on) << k.value.value_or("<unset>");
    EXPECT_EQ(c.sync.cached_report("B1") != nullptr, k.on) << k.value.value_or("<unset>");
  }
  c.env[BADGE_SETTINGS_READ_ENV] = "0";
  EXPECT_EQ(c.refresh("B1", "1.0", {.force = true}), nullptr);
  c.sync.forget("B1");  // still clears the answer time while off
  c.env.clear();
  c.clock.advance(300s);
  EXPECT_EQ(c.ops->tunnel_reads, 1);
  EXPECT_NE(c.refresh(), nullptr);
  EXPECT_EQ(c.ops->tunnel_reads, 2);
  EXPECT_EQ(c.refresh(""), nullptr);
  EXPECT_EQ(c.sync.cached_report(""), nullptr);
  EXPECT_EQ(c.ops->tunnel_reads, 2);
}

TEST(BadgeSettingsCache, AnswerHoldsSixHoursAndForgetFiveMinutes) {
  Cache c;
  core::logging::ScopedCapture cap(BADGE_SETTINGS_SYNC_LOGGER);
  const BadgeSettingsReport first = c.refresh();
  ASSERT_NE(first, nullptr);
  const std::string hash = (*first)["hash"];
  EXPECT_EQ(testing::log_lines(cap),
            (std::vector<LogLine>{{INFO, "badge_settings_read serial=B1 hash=" + hash.substr(0, 12) +
                                             " changed=True complete=True"}}));
  EXPECT_EQ(c.sync.cached_report("B1"), first);
  c.clock.advance(21599s);
  EXPECT_EQ(c.refresh(), first);
  EXPECT_EQ(c.ops->tunnel_reads, 1);
  c.clock.advance(1s);
  cap.clear();
  const BadgeSettingsReport second = c.refresh("B1", "1.0", {.now = NOW + 21600});
  EXPECT_EQ(c.ops->tunnel_reads, 2);
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)["read_at"], 1700021600);
  EXPECT_EQ(cap.messages().back().substr(cap.messages().back().find("changed=")), "changed=False complete=True");
  // forget: the five-minute gate decides.
  c.sync.forget("B1");
  c.clock.advance(299s);
  EXPECT_EQ(c.refresh(), second);
  EXPECT_EQ(c.ops->tunnel_reads, 2);
  c.clock.advance(1s);
  c.refresh();
  EXPECT_EQ(c.ops->tunnel_reads, 3);
}

TEST(BadgeSettingsCache, FailedAttemptsCountUnreachableDoesNot) {
  struct Case {
    const char* what;
    BadgeSettingsRead answer;
    bool throws;
    std::vector<LogLine> lines;
  };
  const Case cases[] = {
      {"locked", LOCKED, false, {{DEBUG, "badge_settings_locked serial=B1 (needs a badgelink session)"}}},
      {"error", {"error", none, none, 0x6A86, "LOAD_SETTINGS P1=0: SW=0x6a86"}, false,
       {{INFO, "badge_settings_read_error serial=B1 sw=0x6a86 error=LOAD_SETTINGS P1=0: SW=0x6a86"}}},
      {"error without sw", {"error", none, none, none, none}, false,
       {{INFO, "badge_settings_read_error serial=B1 sw=None error=None"}}},
      {"read throws", {}, true, {{DEBUG, "badge_settings_read_failed serial=B1", true}}},
  };
  for (const Case& k : cases) {
    Cache c;
    const BadgeSettingsReport stored = c.refresh();
    c.sync.forget("B1");
    c.clock.advance(300s);
    c.ops->tunnel_answers = {k.answer};
    c.ops->tunnel_throws = k.throws;
    core::logging::ScopedCapture cap(BADGE_SETTINGS_SYNC_LOGGER);
    EXPECT_EQ(c.refresh(), stored) << k.what;
    EXPECT_EQ(testing::log_lines(cap), k.lines) << k.what;
    c.ops->tunnel_throws = false;
    c.clock.advance(299s);
    EXPECT_EQ(c.refresh(), stored) << k.what;
    EXPECT_EQ(c.ops->tunnel_reads, 2) << k.what;
  }
  Cache c;
  c.ops->tunnel_answers = {UNREACHABLE, UNREACHABLE};
  core::logging::ScopedCapture cap(BADGE_SETTINGS_SYNC_LOGGER);
  EXPECT_EQ(c.refresh(), nullptr);
  EXPECT_EQ(c.refresh(), nullptr);
  EXPECT_EQ(c.ops->tunnel_reads, 2);
  EXPECT_EQ(cap.records().size(), 0u);
  EXPECT_NE(c.refresh(), nullptr);
  EXPECT_EQ(c.ops->tunnel_reads, 3);
}

TEST(BadgeSettingsCache, UnsupportedFirmwareMark) {
  Cache c;
  c.ops->tunnel_answers = {UNSUPPORTED};
  core::logging::ScopedCapture cap(BADGE_SETTINGS_SYNC_LOGGER);
  const BadgeSettingsReport r = c.refresh("B1", "1.0");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->dump(), R"({"unsupported":true,"sw":"0x6d00","source":"tunnel","read_at":1700000000})");
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"badge_settings_unsupported serial=B1 fw=1.0"});
  c.clock.advance(100h);
  EXPECT_EQ(c.refresh("B1", "1.0"), r);
  EXPECT_EQ(c.ops->tunnel_reads, 1);
  // Another firmware text: the answer gates apply (forget, then the retry interval).
  c.sync.forget("B1");
  EXPECT_NE(c.refresh("B1", "1.1"), r);
  EXPECT_EQ(c.ops->tunnel_reads, 2);
  EXPECT_EQ((*c.sync.cached_report("B1"))["unsupported"], false);
  // The "ok" answer removed the mark: 1.0 is read again once the gates allow.
  c.sync.forget("B1");
  c.clock.advance(300s);
  c.refresh("B1", "1.0");
  EXPECT_EQ(c.ops->tunnel_reads, 3);
  // An absent firmware text is the empty one.
  c.ops->tunnel_answers = {UNSUPPORTED};
  c.refresh("B2", {});
  c.clock.advance(1000h);
  c.refresh("B2", "");
  EXPECT_EQ(c.ops->tunnel_reads, 4);
}

TEST(BadgeSettingsCache, ForceSkipsGatesButNotTheLatch) {
  Cache c;
  c.ops->tunnel_answers = {UNSUPPORTED};
  c.refresh();
  c.refresh("B1", "1.0", {.force = true});
  EXPECT_EQ(c.ops->tunnel_reads, 2);
  c.refresh("B1", "1.0", {.force = true});
  EXPECT_EQ(c.ops->tunnel_reads, 3);
  c.ops->exclusive = true;
  const BadgeSettingsReport stored = c.sync.cached_report("B1");
  EXPECT_EQ(c.refresh("B1", "1.0", {.force = true}), stored);
  EXPECT_EQ(c.ops->tunnel_reads, 3);
  // Nothing was recorded while the latch was set.
  c.ops->exclusive = false;
  c.sync.set_tunnel(nullptr);
  core::logging::ScopedCapture cap(BADGE_SETTINGS_SYNC_LOGGER);
  EXPECT_EQ(c.refresh("B3"), nullptr);
  EXPECT_EQ(testing::log_lines(cap),
            (std::vector<LogLine>{{DEBUG, "badge_settings_read_unavailable serial=B3", true}}));
}

TEST(BadgeSettingsCache, BadgeLinkSessionFirstThenTheTunnel) {
  struct Case {
    const char* what;
    std::optional<BadgeSettingsRead> session;
    int tunnel_reads;
  };
  const Case cases[] = {
      {"session ok", ok_read(), 0},
      {"session unsupported", UNSUPPORTED, 0},
      {"session locked: the tunnel decides", LOCKED, 1},
      {"session cannot carry", none, 1},
  };
  for (const Case& k : cases) {
    Cache c;
    c.with_session();
    c.ops->session_answers = {k.session};
    EXPECT_NE(c.refresh(), nullptr) << k.what;
    EXPECT_EQ(c.ops->session_reads, 1) << k.what;
    EXPECT_EQ(c.ops->tunnel_reads, k.tunnel_reads) << k.what;
  }
  Cache c;
  c.sync.set_carrier_for([](const BridgeHidDevice&, std::string_view, double) -> std::optional<Carrier> {
    throw std::runtime_error("agent gone");
  });
  core::logging::ScopedCapture cap(BADGE_SETTINGS_SYNC_LOGGER);
  EXPECT_NE(c.refresh(), nullptr);
  EXPECT_EQ(testing::log_lines(cap)[0], (LogLine{DEBUG, "badge_settings_read_badgelink_failed", true}));
  EXPECT_EQ(c.ops->tunnel_reads, 1);
}

TEST(BadgeSettingsCache, ReportsAreSharedAndTwoThreadsStayConsistent) {
  Cache c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string serial = "S" + std::to_string(i % 7);
        c.sync.refresh_via_tunnel(*c.dev, "MAC", serial, "1.0", {.force = (i + t) % 3 == 0});
        if (i % 5 == 0) c.sync.forget(serial);
        c.sync.cached_report(serial);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 7; ++i) EXPECT_NE(c.sync.cached_report("S" + std::to_string(i)), nullptr);
}

}  // namespace
}  // namespace talvenor::devices
