// The fleet update library's version order, policies and fleet state.
#include "badge/firmware/badge_fleet_updater.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "badge/firmware/badge_fw_push_service.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/protocol/ctap2_client.h"
#include "devices/protocol/fido_hid.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_recover.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/hid_fake.h"
#include "platform/std_streams.h"
#include "tests/fixtures/ctaphid_authenticator.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::badge {
namespace {

// 2026-01-01 10:00:00 UTC.
constexpr std::time_t TEN_UTC = 1767261600;
// 2026-01-01 00:01:00 UTC.
constexpr std::time_t ONE_PAST_MIDNIGHT_UTC = 1767225660;

// A process time zone for one test (POSIX forms that need no tzdata).
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
  ~ScopedTz() { ::tzset(); }

 private:
  testing::ScopedEnv env_;
};

TEST(VersionKey, ReadsIntegerPiecesUpToTheFirstOther) {
  const struct {
    std::optional<std::string> text;
    VersionKey key;
    bool dev;
  } cases[] = {
      {"2.0.206", {2, 0, 206}, false},  {"2.0.206+7", {2, 0, 206, 7}, false},
      {"2.0.206+g1f3", {2, 0, 206}, false}, {"2.0.206-rc1", {2, 0}, true},
      {"beta.2", {}, false},            {"2..5", {2}, false},
      {"", {}, false},                  {std::nullopt, {}, false},
      {"2.1.0", {2, 1, 0}, true},       {"3.0", {3, 0}, true},
      {"2.0.206+0", {2, 0, 206, 0}, true}, {" 2 .-1", {2, -1}, false},
      {"2.0.", {2, 0}, true},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.text) v = *c.text;
    EXPECT_EQ(version_key(v), c.key) << c.text.value_or("<none>");
    EXPECT_EQ(is_dev_version(v), c.dev) << c.text.value_or("<none>");
  }
  EXPECT_LT(version_key("2.0.206-rc1"), version_key("2.0.0"));
  EXPECT_LT(version_key("2.0.206"), version_key("2.0.206+7"));
  EXPECT_LT(version_key(""), version_key("0"));
}

Obs obs(std::optional<std::int64_t> hw, std::optional<std::string> fw, std::optional<int> rssi,
        std::optional<int> rtc = std::nullopt) {
  return Obs{hw, std::move(fw), rssi, 0.0, 1, "", rtc};
}

UpdatePolicy policy_3_5() {
  UpdatePolicy p;
  p.targets = {{3, {"2.0.210", "/pkg/3.zip"}}, {5, {"2.0.210", "/pkg/5.zip"}}};
  return p;
}

TEST(UpdatePolicy, EligibilityRulesInOrder) {
  const UpdatePolicy p = policy_3_5();
  EXPECT_EQ(p.hw_set(), (std::set<std::int64_t>{3, 5}));
  const FailuresMap none;
  const struct {
    Obs o;
    bool eligible;
    const char* why;
  } cases[] = {
      {obs(3, "2.0.209", -60), true, "plain candidate"},
      {obs(4, "2.0.209", -20), false, "no target for revision"},
      {obs(std::nullopt, "2.0.209", -20), false, "no revision"},
      {obs(3, "2.0.210", -20), false, "already on target"},
      {obs(3, "2.0.205", -20), false, "below the minimum"},
      {obs(3, "2.0", -20), false, "prefix of the minimum"},
      {obs(3, "2.0.206", -20), true, "at the minimum"},
      {obs(3, "1.9.9", -20), true, "other major line"},
      {obs(3, "3.0.1", -20), true, "other major line above"},
      {obs(3, "2.1.0", -20), false, "development build"},
      {obs(3, std::nullopt, -20), true, "unknown firmware"},
      {obs(3, "2.0.209", -74), true, "exactly at the floor"},
      {obs(3, "2.0.209", -75), false, "below the floor"},
      {obs(3, "2.0.209", std::nullopt), false, "no signal"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_eligible("m", c.o, p, none, 1000.0), c.eligible) << c.why;

  UpdatePolicy off = p;
  off.min_current_version = "";
  EXPECT_TRUE(is_eligible("m", obs(3, "2.0.205", -20), off, none, 0.0));
  off.min_current_version.reset();
  EXPECT_TRUE(is_eligible("m", obs(3, "2.0.205", -20), off, none, 0.0));
}

TEST(UpdatePolicy, FailureHoldsAndRetryLimit) {
  const UpdatePolicy p = policy_3_5();
  FailuresMap f;
  f["hard"] = FailureRecord{1, 0, 100.0, "x", false};
  f["soft"] = FailureRecord{0, 5, 100.0, "x", true};
  f["spent"] = FailureRecord{2, 0, 0.0, "x", false};
  EXPECT_TRUE(_fail_blocks("hard", p, f, 279.9));
  EXPECT_FALSE(_fail_blocks("hard", p, f, 280.0));
  EXPECT_TRUE(_fail_blocks("soft", p, f, 129.9));
  EXPECT_FALSE(_fail_blocks("soft", p, f, 130.0));
  EXPECT_TRUE(_fail_blocks("spent", p, f, 1e9));
  EXPECT_FALSE(_fail_blocks("unknown", p, f, 0.0));
  EXPECT_TRUE(_not_in_cooldown("soft", p, f, 130.0));
  EXPECT_FALSE(is_eligible("hard", obs(3, "2.0.209", -20), p, f, 200.0));
}

TEST(UpdatePolicy, SelectsStrongestThenFirstRecordedAndHonoursSkip) {
  const UpdatePolicy p = policy_3_5();
  DevicesMap d;
  EXPECT_FALSE(select_candidate(d, p, {}, 0.0));
  d["a"] = obs(3, "2.0.209", -60);
  d["b"] = obs(5, "2.0.209", -50);
  d["c"] = obs(3, "2.0.209", -50);
  d["weak"] = obs(3, "2.0.209", -90);
  auto best = select_candidate(d, p, {}, 0.0);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, "b");
  EXPECT_EQ(best->second, d.find("b"));
  std::vector<std::string> asked;
  best = select_candidate(d, p, {}, 0.0, [&](const std::string& m) {
    asked.push_back(m);
    return m == "b";
  });
  ASSERT_TRUE(best);
  EXPECT_EQ(best->first, "c");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c"}));  // never for the ineligible badge
  EXPECT_FALSE(select_candidate(d, p, {}, 0.0, [](const std::string&) { return true; }));
}

TEST(ClockPolicy, DriftAgainstLocalAndUtc) {
  EXPECT_EQ(_drift_to(1439, 1), 2);
  EXPECT_EQ(_drift_to(0, 720), 720);
  // A badge's minute out of range: no overflow, and never a drift that asks for a time push.
  EXPECT_EQ(_drift_to(INT_MIN, 571), 1440 - 2147483648LL - 571);
  EXPECT_EQ(_drift_to(INT_MAX, 0), 1440 - 2147483647LL);
  EXPECT_EQ(_drift_to(5000, 0), 1440 - 5000);
  EXPECT_FALSE(obs_needs_time(Obs{.rtc_min = INT_MIN}, 5, TEN_UTC));
  EXPECT_EQ(rtc_drift_minutes(std::nullopt, TEN_UTC), std::nullopt);
  {
    ScopedTz tz("CET-2");  // local 12:00, UTC 10:00
    EXPECT_EQ(rtc_drift_minutes(0, TEN_UTC), 600);
    EXPECT_EQ(rtc_drift_minutes(600, TEN_UTC), 0);  // shows UTC: right
    EXPECT_EQ(rtc_drift_minutes(720, TEN_UTC), 0);  // shows local time: right
    EXPECT_EQ(rtc_drift_minutes(660, TEN_UTC), 60);
  }
  {
    ScopedTz tz("UTC0");  // 00:01 both ways
    EXPECT_EQ(rtc_drift_minutes(1439, ONE_PAST_MIDNIGHT_UTC), 2);
    EXPECT_TRUE(obs_needs_time(obs(1, "x", 0, 1439), 2, ONE_PAST_MIDNIGHT_UTC));
    EXPECT_FALSE(obs_needs_time(obs(1, "x", 0, 0), 2, ONE_PAST_MIDNIGHT_UTC));
    EXPECT_FALSE(obs_needs_time(obs(1, "x", 0, std::nullopt), 0, ONE_PAST_MIDNIGHT_UTC));
  }
  {
    ScopedTz tz("EST5");  // local 19:01 the day before, UTC 00:01
    EXPECT_EQ(rtc_drift_minutes(1141, ONE_PAST_MIDNIGHT_UTC), 0);
    EXPECT_EQ(rtc_drift_minutes(1439, ONE_PAST_MIDNIGHT_UTC), 2);
    EXPECT_EQ(rtc_drift_minutes(600, ONE_PAST_MIDNIGHT_UTC), 541);
  }
}

TEST(ClockPolicy, CandidatesReadinessAndCount) {
  ScopedTz tz("CET-2");
  UpdatePolicy p = policy_3_5();
  DevicesMap d;
  d["near"] = obs(9, "2.0.1", -70, 0);
  d["strong"] = obs(9, "2.0.1", -40, 0);
  d["right"] = obs(9, "2.0.1", -30, 600);
  d["noclock"] = obs(9, "2.0.1", -30);
  d["weak"] = obs(9, "2.0.1", -75, 0);
  d["nosignal"] = obs(9, "2.0.1", std::nullopt, 0);
  d["update"] = obs(3, "2.0.209", -20, 0);  // due for firmware: left to the update
  FailuresMap f;
  f["held"] = FailureRecord{1, 0, 0.0, "x", false};
  d["held"] = obs(9, "2.0.1", -10, 0);
  TimeSetMap times;
  AttemptsMap attempts;
  times["recent"] = 1000.0 - 119.0;
  d["recent"] = obs(9, "2.0.1", -5, 0);
  times["due"] = 1000.0 - 120.0;
  d["due"] = obs(9, "2.0.1", -45, 0);
  attempts["spent"] = 3;
  d["spent"] = obs(9, "2.0.1", -1, 0);

  const double now = 100.0;  // "held" is in its hard cool-down
  auto c = select_time_candidate(d, p, f, now, &times, &attempts, nullptr, TEN_UTC);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "strong");
  // 1000 s: the hold is over, "recent" is still waiting, "due" is ready.
  c = select_time_candidate(d, p, f, 1000.0, &times, &attempts, nullptr, TEN_UTC);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "held");
  EXPECT_EQ(time_candidates_count(d, p, f, 1000.0, &times, &attempts, TEN_UTC), 4);  // near strong held due
  c = select_time_candidate(d, p, f, 1000.0, &times, &attempts,
                            [](const std::string& m) { return m == "held" || m == "strong"; }, TEN_UTC);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "due");
  // Without the maps, "recent" and "spent" take part too.
  EXPECT_EQ(time_candidates_count(d, p, f, 1000.0, nullptr, nullptr, TEN_UTC), 6);
  EXPECT_FALSE(select_time_candidate({}, p, f, 0.0, nullptr, nullptr, nullptr, TEN_UTC));
}

TEST(FleetState, ObserveKeepsKnownValuesAndFollowsSignal) {
  double t = 10.0;
  FleetState s([&] { return t; });
  s.observe("M", std::nullopt, std::nullopt, -60, "");
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(*s.devices.find("M"), (Obs{std::nullopt, std::nullopt, -60, 10.0, 1, "", std::nullopt}));
  t = 11.0;
  s.observe("M", 3, "2.0.1", -50, "Ann", 600);
  t = 12.0;
  s.observe("M", std::nullopt, std::nullopt, -40, "", std::nullopt);
  EXPECT_EQ(*s.devices.find("M"), (Obs{3, "2.0.1", -40, 12.0, 3, "Ann", 600}));
  s.observe("M", 4, "", -30, "Bob", 0);
  s.observe("M", std::nullopt, std::nullopt, -20, "");
  EXPECT_EQ(*s.devices.find("M"), (Obs{4, "", -20, 12.0, 5, "Bob", 0}));
  s.observe("N", 2, std::nullopt, -1, "");
  EXPECT_EQ(s.devices.begin()->first, "M");
}

TEST(FleetState, SeenWithinAndVersionDistribution) {
  double t = 0.0;
  FleetState s([&] { return t; });
  EXPECT_EQ(s.seen_within(10), 0);
  EXPECT_TRUE(s.version_distribution().empty());
  s.observe("old", 2, "1.0.1", -1, "");
  t = 0.5;
  s.observe("edge", 2, "", -1, "");
  s.observe("nohw", std::nullopt, "1.0.1", -1, "");
  s.observe("b", 3, "1.0.1", -1, "");
  s.observe("c", 2, "1.0.1", -1, "");
  s.observe("d", 2, std::nullopt, -1, "");
  t = 10.5;
  EXPECT_EQ(s.seen_within(10), 5);  // "old" lies 10.5 s back
  const auto dist = s.version_distribution();
  using Inner = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(dist.size(), 2u);
  EXPECT_EQ(dist.at(2), (Inner{{"1.0.1", 2}, {"?", 2}}));
  EXPECT_EQ(dist.at(3), (Inner{{"1.0.1", 1}}));
  s.mark_updated("c", "SER", 2, "1.0.1", "1.0.2");
  EXPECT_EQ(s.devices.find("c")->fw, "1.0.2");
  EXPECT_EQ(s.version_distribution().at(2), (Inner{{"1.0.1", 1}, {"?", 2}, {"1.0.2", 1}}));
}

TEST(FleetState, FailureBookingAndSuccessReset) {
  double t = 1.0;
  FleetState s([&] { return t; });
  s.mark_failed("M", "weak", true);
  s.mark_failed("X", "other");
  s.mark_failed("M", "weak", true);
  t = 2.0;
  s.mark_failed("M", "hard", false);
  const FailureRecord* r = s.failures.find("M");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->count, 1);
  EXPECT_EQ(r->soft_count, 2);
  EXPECT_FALSE(r->soft);
  EXPECT_EQ(r->reason, "hard");
  EXPECT_EQ(r->last_ts, 2.0);
  EXPECT_EQ(s.failures.begin()->first, "M");  // kept its place
  s.mark_updated("M", "S1", 3, "a", "b");  // not observed: booked all the same
  EXPECT_FALSE(s.failures.contains("M"));
  EXPECT_TRUE(s.devices.empty());
  s.mark_failed("M", "again", true);
  EXPECT_EQ(s.failures.find("M")->soft_count, 1);
  EXPECT_EQ(s.failures.find("M")->count, 0);
  EXPECT_EQ(s.failures.begin()->first, "X");  // re-entered at the end
  s.mark_updated("M", "S2", 3, "b", "c");
  EXPECT_EQ(s.updated_count(), 1u);
  EXPECT_EQ(s.updated.find("M")->serial, "S2");
}

TEST(FleetState, ClockSettingsAndClockCounts) {
  ScopedTz tz("CET-2");  // local 12:00, UTC 10:00
  double t = 5.0;
  FleetState s([&] { return t; }, [] { return TEN_UTC; });
  EXPECT_EQ(s.clocks_wrong(2) + s.clocks_unset() + s.clocks_ok(2) + s.clocks_unconfirmed(2), 0);
  s.observe("zero", 1, "x", -1, "", 0);
  s.observe("utc", 1, "x", -1, "", 601);
  s.observe("off", 1, "x", -1, "", 900);
  s.observe("none", 1, "x", -1, "");
  EXPECT_EQ(s.clocks_unset(), 1);
  EXPECT_EQ(s.clocks_wrong(2), 2);
  EXPECT_EQ(s.clocks_ok(2), 1);
  EXPECT_EQ(s.clocks_unconfirmed(2), 0);
  s.mark_failed("off", "x");
  for (int i = 0; i < 3; ++i) s.mark_time_set("zero");
  EXPECT_EQ(*s.set_attempts.find("zero"), 3);
  EXPECT_EQ(s.devices.find("zero")->rtc_min, 720);  // local minute of day
  EXPECT_EQ(s.clocks_ok(2), 2);
  s.observe("zero", std::nullopt, std::nullopt, -1, "", 0);
  EXPECT_EQ(s.clocks_unconfirmed(2), 1);
  s.mark_time_set("off");
  EXPECT_FALSE(s.failures.contains("off"));
  EXPECT_EQ(*s.time_set.find("off"), 5.0);
  EXPECT_EQ(s.time_set_count(), 2u);
  s.mark_time_set("ghost");
  EXPECT_FALSE(s.devices.contains("ghost"));
}

// Answers each CTAPHID message with the next scripted APDU reply.
class ReplyingDevice : public devices::CtapDevice {
 public:
  std::deque<std::string> replies;
  std::vector<std::string> sent;
  std::string call(std::uint8_t, std::string_view data, const devices::CancelEvent*, const devices::OnKeepalive&,
                   const devices::CallLimits&) override {
    sent.emplace_back(data);
    if (replies.empty()) throw std::runtime_error("device gone");
    std::string r = replies.front();
    replies.pop_front();
    return r;
  }
  void close() override {}
  const devices::fido_hid::HidDescriptor& descriptor() const override { return desc_; }
  std::optional<std::uint8_t> capability_flags() const noexcept override { return 0; }

 private:
  devices::fido_hid::HidDescriptor desc_{"replying", 0, 0, 64, 64, {}, {}};
};

TEST(SetBadgeTime, FallsBackToTheTimestampAloneAndReportsFailure) {
  {
    ReplyingDevice dev;
    dev.replies = {std::string("\x6A\x80", 2), std::string("\x90\x00", 2)};
    EXPECT_TRUE(set_badge_time(dev));
    ASSERT_EQ(dev.sent.size(), 2u);
    EXPECT_GT(dev.sent[0].size(), dev.sent[1].size());  // the second lacks the time-zone item
  }
  {
    core::logging::ScopedCapture cap(std::string(FLEET_UPDATER_LOGGER), core::logging::DEBUG);
    ReplyingDevice dev;
    dev.replies = {std::string("\x6A\x80", 2)};
    EXPECT_FALSE(set_badge_time(dev));
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].message, "set_badge_time failed");
    EXPECT_EQ(cap.records()[0].level, core::logging::DEBUG);
    EXPECT_FALSE(cap.records()[0].exc_text.empty());
  }
}

// ---- badge lookup on the virtual HID bus

testing::CtaphidAuthenticator::Options ctap_options(std::string serial) {
  testing::CtaphidAuthenticator::Options o;
  o.vid = 0x1915;
  o.pid = 0x520F;
  o.product_name = std::string("Talvenor Bridge");
  o.serial_number = std::move(serial);
  return o;
}

// getInfo and 0xC9 answered as canonical CBOR; no answer map: a CTAP error.
testing::CtaphidAuthenticator::Script vendor_script(std::optional<core::cbor::Value> info) {
  return [info](const testing::CtaphidRequest& r) -> std::vector<testing::CtaphidAction> {
    if (r.cmd == 0x10 && !r.payload.empty()) {
      const auto cmd = static_cast<std::uint8_t>(r.payload[0]);
      if (cmd == 0x04) {
        core::cbor::Map m;
        m.emplace_back(core::cbor::Value(1), core::cbor::Value(core::cbor::Array{core::cbor::Value::text("FIDO_2_0")}));
        return {testing::CtaphidAction::answer(std::string(1, '\0') + core::cbor::encode_canonical(core::cbor::Value(m)))};
      }
      if (cmd == 0xC9 && info) {
        return {testing::CtaphidAction::answer(std::string(1, '\0') + core::cbor::encode_canonical(*info))};
      }
      return {testing::CtaphidAction::answer(std::string(1, '\x01'))};
    }
    return {testing::CtaphidAction::answer(std::string(1, '\x01'), 0x3F)};
  };
}

core::cbor::Value vendor_info(core::cbor::Value id, core::cbor::Value hw, std::string fw = "2.0.209") {
  core::cbor::Map m;
  m.emplace_back(core::cbor::Value(1), std::move(id));
  m.emplace_back(core::cbor::Value(2), core::cbor::Value::bytes(fw));
  m.emplace_back(core::cbor::Value(3), core::cbor::Value::bytes("B2"));
  m.emplace_back(core::cbor::Value(4), std::move(hw));
  return core::cbor::Value(m);
}

class VirtualFido : public ::testing::Test {
 protected:
  testing::CtaphidAuthenticator& add(const std::string& serial, std::optional<core::cbor::Value> info) {
    auto& a = *auths_.emplace_back(std::make_unique<testing::CtaphidAuthenticator>(bus, ctap_options(serial)));
    a.set_script(vendor_script(std::move(info)));
    return a;
  }
  LookupOptions options() {
    LookupOptions o;
    o.backend = &bus;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.bridge_key = [this](const std::string& path) -> std::optional<std::string> {
      auto it = keys.find(path);
      if (it == keys.end()) throw std::runtime_error("no device node");
      return it->second;
    };
    return o;
  }
  static std::size_t c9_queries(const testing::CtaphidAuthenticator& a) {
    std::size_t n = 0;
    for (const auto& r : a.requests()) n += r.cmd == 0x10 && !r.payload.empty() && r.payload[0] == '\xC9';
    return n;
  }

  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::map<std::string, std::optional<std::string>> keys;
  std::vector<std::unique_ptr<testing::CtaphidAuthenticator>> auths_;
};

TEST_F(VirtualFido, FindsTheFirstWantedBadgeAndSkipsForeignAnswers) {
  auto& foreign_error = add("KEY-1", std::nullopt);
  auto& foreign_int = add("KEY-2", vendor_info(core::cbor::Value(7), core::cbor::Value(3)));
  auto& text_hw = add("KEY-3", vendor_info(core::cbor::Value::bytes("T-1"), core::cbor::Value::text("3")));
  auto& text_id = add("KEY-4", vendor_info(core::cbor::Value::text("T-2"), core::cbor::Value(3)));
  auto& other_rev = add("BR-5", vendor_info(core::cbor::Value::bytes("B-5"), core::cbor::Value(5)));
  auto& first = add("BR-6", vendor_info(core::cbor::Value::bytes("B-6"), core::cbor::Value(3), "2.0.206"));
  auto& second = add("BR-7", vendor_info(core::cbor::Value::bytes("B-7"), core::cbor::Value(3)));

  const FoundBadge found = find_connected_badge({3, 4}, 9.0, options());
  ASSERT_TRUE(found.device);
  EXPECT_EQ(found.serial, "B-6");
  EXPECT_EQ(found.hw_version, 3);
  EXPECT_EQ(found.fw_version, "2.0.206");
  ASSERT_TRUE(ctap_of(found.device));
  EXPECT_EQ(first.device()->open_connections(), 1u);
  for (auto* a : {&foreign_error, &foreign_int, &text_hw, &text_id, &other_rev, &second})
    EXPECT_EQ(a->device()->open_connections(), 0u) << a->path();
  EXPECT_EQ(c9_queries(second), 0u);  // later devices of the pass are not asked
  _close_quiet(found.device.get());
  EXPECT_EQ(first.device()->open_connections(), 0u);
  _close_quiet(nullptr);
}

TEST_F(VirtualFido, NoMatchWaitsOutTheTimeoutAndNoTimeoutMakesNoPass) {
  auto& badge = add("BR-6", vendor_info(core::cbor::Value::bytes("B-6"), core::cbor::Value(3)));
  const auto t0 = clock.monotonic();
  EXPECT_FALSE(find_connected_badge({}, 3.0, options()).device);
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::seconds(3));  // three passes, 1 s apart
  EXPECT_EQ(c9_queries(badge), 3u);
  const FoundBadge none = find_connected_badge({3}, 0.0, options());
  EXPECT_FALSE(none.device);
  EXPECT_FALSE(none.serial || none.hw_version || none.fw_version);
  EXPECT_EQ(c9_queries(badge), 3u);
  EXPECT_FALSE(find_connected_badge_on_path(badge.path(), {3}, -1.0, options()).device);
}

TEST_F(VirtualFido, LooksBehindOneBridgeByKeyAndListsBridgeKeys) {
  auto& a = add("BR-A", vendor_info(core::cbor::Value::bytes("B-A"), core::cbor::Value(3)));
  auto& b = add("BR-B", vendor_info(core::cbor::Value::bytes("B-B"), core::cbor::Value(3)));
  keys[a.path()] = "USB\\VID_1915&PID_520F\\A";
  keys[b.path()] = "USB\\VID_1915&PID_520F\\B";
  EXPECT_EQ(_ctap_path_for_key("USB\\VID_1915&PID_520F\\B", options()), b.path());
  FoundBadge found = find_connected_badge_on_key("USB\\VID_1915&PID_520F\\B", {3}, 9.0, options());
  ASSERT_TRUE(found.device);
  EXPECT_EQ(found.serial, "B-B");
  _close_quiet(found.device.get());
  EXPECT_EQ(find_connected_badge({3}, 9.0, options()).serial, "B-A");
  // A key with no FIDO interface: nothing, at once.
  const auto t0 = clock.monotonic();
  EXPECT_FALSE(find_connected_badge_on_key("USB\\VID_1915&PID_520F\\C", {3}, 9.0, options()).device);
  EXPECT_EQ(clock.monotonic(), t0);

  EXPECT_TRUE(enumerate_bridge_keys(options()).empty());
  devices::HidDebugFake one(bus), two(bus);
  keys[one.path()] = "KEY-ONE";
  EXPECT_EQ(enumerate_bridge_keys(options()), (std::vector<std::optional<std::string>>{"KEY-ONE", std::nullopt}));
  EXPECT_EQ(one.device()->open_connections() + two.device()->open_connections(), 0u);
}

// ---- stand-alone bridge

struct Adv {
  std::string mac;
  std::optional<std::int64_t> hw;
  std::optional<std::string> fw;
  int rssi;
  std::string name;
  std::optional<int> rtc_min;
  bool operator==(const Adv&) const = default;
};

// Collects advertisements (they arrive on the channel's worker thread).
struct AdvSink {
  std::mutex mu;
  std::vector<Adv> seen;
  AdvCallback callback() {
    return [this](const std::string& mac, std::optional<std::int64_t> hw, std::optional<std::string> fw, int rssi,
                  const std::string& name, std::optional<int> rtc) {
      std::lock_guard lock(mu);
      seen.push_back({mac, hw, std::move(fw), rssi, name, rtc});
    };
  }
  std::vector<Adv> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The badge's binary local name: version 2.0.210, revision 3, the clock given.
std::string xq_name(int hour, int minute) {
  std::string d = "XQ_";
  d += std::string{2, 0, 0, static_cast<char>(210)};
  d += std::string{0, 3, 0};
  const int power = (hour & 0x1F) << 5 | (minute & 0x3F) << 10;
  d.push_back(static_cast<char>(power & 0xFF));
  d.push_back(static_cast<char>(power >> 8));
  d += std::string(2, '\0');
  return d;
}
std::string ad(std::uint8_t type, std::string_view data) {
  return std::string{static_cast<char>(data.size() + 1), static_cast<char>(type)} + std::string(data);
}
// A stream packet after its instruction byte: kind, address, type, -, rssi, 4 bytes, plen, payload.
std::string stream_body(std::string_view payload, std::uint8_t rssi = 0xC8, std::uint8_t addr_type = 1,
                        std::uint8_t kind = 1, std::optional<std::size_t> plen = std::nullopt) {
  std::string p{static_cast<char>(kind), 1, 2, 3, 4, 5, 6, static_cast<char>(addr_type), 0,
                static_cast<char>(rssi), 0, 0, 0, 0, static_cast<char>(plen.value_or(payload.size()))};
  return p + std::string(payload);
}

TEST(AdvPacket, AcceptsBadgeAdvertisementsAndDropsTheRest) {
  const std::string named = ad(0x08, xq_name(13, 5)) + ad(0x09, "Ann");
  const std::string bare = ad(0x09, xq_name(24, 60));
  const struct {
    std::string pkt;
    std::optional<Adv> want;
    const char* why;
  } cases[] = {
      {"\x75" + stream_body(named), Adv{"06:05:04:03:02:01", 3, "2.0.210", -56, "Ann", 785}, "badge"},
      {"\x75" + stream_body(bare, 0x80), Adv{"06:05:04:03:02:01", 3, "2.0.210", -128, "XQ_060504030201", 0},
       "hour 24, minute 60"},
      {"\x75" + stream_body(named, 0xFF, 3), Adv{"06:05:04:03:02:01", 3, "2.0.210", -1, "Ann", 785}, "addr_type 3"},
      {"\x75" + stream_body(named) + std::string(40, '\0'), Adv{"06:05:04:03:02:01", 3, "2.0.210", -56, "Ann", 785},
       "padding after the payload"},
      {"\x75" + stream_body(named, 0x00), std::nullopt, "rssi 0"},
      {"\x75" + stream_body(named, 0x7F), std::nullopt, "rssi 127"},
      {"\x75" + stream_body(named, 0xC8, 4), std::nullopt, "addr_type 4"},
      {"\x75" + stream_body(named, 0xC8, 1, 2), std::nullopt, "kind 2"},
      {"\x75" + stream_body(named, 0xC8, 1, 1, 0), std::nullopt, "plen 0"},
      {"\x75" + stream_body(ad(0x09, "Other maker")), std::nullopt, "no badge payload"},
      {"\x76" + stream_body(named), std::nullopt, "other instruction"},
      {("\x75" + stream_body(named)).substr(0, 15), std::nullopt, "short packet"},
      {"", std::nullopt, "empty"},
  };
  for (const auto& c : cases) {
    AdvSink sink;
    handle_adv_packet(c.pkt, sink.callback());
    const auto seen = sink.get();
    if (c.want) {
      ASSERT_EQ(seen.size(), 1u) << c.why;
      EXPECT_EQ(seen[0], *c.want) << c.why;
    } else {
      EXPECT_TRUE(seen.empty()) << c.why;
    }
  }
  // plen past the end: the payload is cut at the packet's end, nothing read beyond.
  const std::string cut = "\x75" + stream_body(bare, 0xC8, 1, 1, 200);
  AdvSink sink;
  handle_adv_packet(cut, sink.callback());
  EXPECT_EQ(sink.get().size(), 1u);
  EXPECT_EQ(mac_text(std::string{1, 2, 3, 4, 5, 6}), "06:05:04:03:02:01");
}

// A 30-byte slot record: connected, addr_type 1, the address as written, rssi, handle.
std::string slot_record(std::string_view mac_le, std::uint16_t handle) {
  std::string s = std::string("\x01\x01", 2) + std::string(mac_le) + "\xCE";
  s.push_back(static_cast<char>(handle & 0xFF));
  s.push_back(static_cast<char>(handle >> 8));
  s.resize(devices::CONN_SLOT_SIZE, '\0');
  return s;
}

class VirtualBridges : public ::testing::Test {
 protected:
  StandaloneBridgeDeps deps() {
    StandaloneBridgeDeps d;
    d.backend = &bus;
    d.mgmt = &mgmt;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.bridge_key = [this](const std::string& path) -> std::optional<std::string> {
      auto it = keys.find(path);
      if (it == keys.end()) throw std::runtime_error("no device node");
      return it->second;
    };
    return d;
  }
  static std::vector<std::uint8_t> instructions(const devices::HidDebugFake& f) {
    std::vector<std::uint8_t> out;
    for (const auto& r : f.requests()) out.push_back(static_cast<std::uint8_t>(r[0]));
    return out;
  }
  static std::size_t count_of(const devices::HidDebugFake& f, std::uint8_t ins) {
    const auto all = instructions(f);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), ins));
  }

  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  bridge::MgmtChannel mgmt{{.backend = &bus}};
  std::map<std::string, std::optional<std::string>> keys;
};

TEST_F(VirtualBridges, ScanStreamsOnlyWhileEnabledAndAlwaysDisables) {
  devices::HidDebugFake fake(bus);
  fake.queue_stream(stream_body(ad(0x08, xq_name(13, 5)) + ad(0x09, "Ann")));
  fake.queue_stream(stream_body(ad(0x09, "Other maker")));
  StandaloneBridge b(std::nullopt, deps());
  AdvSink sink;
  b.scan(1.0, sink.callback());
  EXPECT_EQ(sink.get(), (std::vector<Adv>{{"06:05:04:03:02:01", 3, "2.0.210", -56, "Ann", 785}}));
  const auto ins = instructions(fake);
  ASSERT_GE(ins.size(), 3u);
  EXPECT_EQ(ins.front(), _ADV_STREAM_ENABLE);
  EXPECT_EQ(ins.back(), _ADV_STREAM_DISABLE);
  EXPECT_EQ(count_of(fake, devices::INS::BRIDGE_CONN_INFO), ins.size() - 2);  // polls every 0.12 s
  EXPECT_GE(ins.size() - 2, 8u);
  EXPECT_FALSE(fake.stream_on());
  EXPECT_EQ(fake.device()->open_connections(), 0u);

  // Duration 0: enable and disable, no poll; a queued packet waits for the stream.
  fake.clear_requests();
  fake.queue_stream(stream_body(ad(0x09, xq_name(1, 1))));
  b.scan(0.0, sink.callback());
  EXPECT_EQ(instructions(fake), (std::vector<std::uint8_t>{_ADV_STREAM_ENABLE, _ADV_STREAM_DISABLE}));
}

TEST_F(VirtualBridges, ChoosesTheBridgeByKeyOrTheFirstAndClosesTheOthers) {
  {
    StandaloneBridge none(std::nullopt, deps());
    try {
      none.scan(1.0, nullptr);
      ADD_FAILURE();
    } catch (const BridgeError& e) {
      EXPECT_STREQ(e.what(), "no bridge debug-HID device found (is one plugged in?)");
    }
  }
  devices::HidDebugFake first(bus), second(bus);
  keys[first.path()] = "KEY-1";
  keys[second.path()] = "KEY-2";
  StandaloneBridge any(std::nullopt, deps());
  EXPECT_TRUE(any.conn_info());
  EXPECT_EQ(instructions(first), (std::vector<std::uint8_t>{devices::INS::BRIDGE_CONN_INFO}));
  EXPECT_TRUE(second.requests().empty());
  StandaloneBridge keyed("KEY-2", deps());
  keyed.conn_info();
  EXPECT_EQ(instructions(second), (std::vector<std::uint8_t>{devices::INS::BRIDGE_CONN_INFO}));
  EXPECT_EQ(first.device()->open_connections() + second.device()->open_connections(), 0u);
  StandaloneBridge gone("KEY-3", deps());
  try {
    gone.conn_info();
    ADD_FAILURE();
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "bridge KEY-3 not present");
  }
  EXPECT_EQ(first.device()->open_connections() + second.device()->open_connections(), 0u);
}

TEST_F(VirtualBridges, DisconnectAllDropsConnectedSlotsAndWaitsForTheBridge) {
  devices::HidDebugFake fake(bus);
  StandaloneBridge b(std::nullopt, deps());
  // Nothing connected: no management request, no wait.
  auto t0 = clock.monotonic();
  b.disconnect_all();
  EXPECT_EQ(clock.monotonic(), t0);

  const std::string mac_le{1, 2, 3, 4, 5, 6};
  fake.set_slot(2, slot_record(mac_le, 0));
  fake.v2_bridge()->attach_badge(std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = mac_le}), 2);
  t0 = clock.monotonic();
  b.disconnect_all();
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::seconds(1));  // free at the first poll
  EXPECT_EQ(b.conn_info()->total_connected, 0);

  // A slot the management channel cannot drop: no wait either.
  fake.set_slot(1, slot_record(mac_le, 0));
  t0 = clock.monotonic();
  b.disconnect_all(12.0);
  EXPECT_EQ(clock.monotonic(), t0);
  EXPECT_EQ(fake.device()->open_connections(), 0u);
}

TEST_F(VirtualBridges, ConnectExclusiveVerifiesTheHandle) {
  devices::HidDebugFake fake(bus);
  StandaloneBridge b(std::nullopt, deps());
  fake.attach_on_force_connect(1);
  fake.set_attach_conn_handle(0);
  b.connect_exclusive("06:05:04:03:02:0a");  // lower case against the bridge's upper case
  ASSERT_TRUE(fake.force_connect());
  EXPECT_EQ(fake.force_connect()->mac_le, (std::string{0x0A, 2, 3, 4, 5, 6}));
  EXPECT_EQ(fake.force_connect()->timeout_ms, 60000);
  EXPECT_EQ(fake.force_connect()->addr_type, 1);

  devices::HidDebugFake other(bus);
  fake.set_slot(1, "");
  fake.set_slot(2, slot_record(std::string{1, 2, 3, 4, 5, 6}, 1));  // secondary, handle 1
  fake.attach_on_force_connect(std::nullopt);
  try {
    b.connect_exclusive("06:05:04:03:02:01");
    ADD_FAILURE();
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "06:05:04:03:02:01 connected on conn_handle 1 (need 0); freeing and retrying");
  }
  fake.set_slot(2, "");
  const auto t0 = clock.monotonic();
  try {
    b.connect_exclusive("06:05:04:03:02:01", 5.0);
    ADD_FAILURE();
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "timed out connecting 06:05:04:03:02:01");
  }
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::seconds(6));  // polls at 2, 4 and 6 s
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(VirtualBridges, CrashRebootHandsItsConnectionOrNone) {
  std::vector<bool> had_conn;
  StandaloneBridgeDeps d = deps();
  d.crash_reboot_bridge = [&](const bridge::RebootOptions& o) {
    had_conn.push_back(o.conn != nullptr);
    EXPECT_FALSE(o.safety_gate);
    if (o.log) o.log("rebooting");
    return o.conn != nullptr;
  };
  std::vector<std::string> lines;
  {
    StandaloneBridge b(std::nullopt, d);
    EXPECT_FALSE(b.crash_reboot());
    devices::HidDebugFake fake(bus);
    EXPECT_TRUE(b.crash_reboot([&](const std::string& l) { lines.push_back(l); }));
  }
  EXPECT_EQ(had_conn, (std::vector<bool>{false, true}));
  EXPECT_EQ(lines, (std::vector<std::string>{"rebooting"}));
}

// ---- fleet updater over a scripted bridge

// A bridge whose scans deliver scripted advertisements, one list per pass.
class ScriptedBridge : public FleetBridge {
 public:
  struct AdvCall {
    std::string mac;
    std::optional<std::int64_t> hw;
    std::optional<std::string> fw;
    int rssi;
    std::optional<int> rtc;
  };
  std::deque<std::vector<AdvCall>> scans;  // an empty deque: silent scans
  std::vector<std::string> calls;
  std::vector<double> connect_timeouts;
  std::function<void(const std::string&)> connect_error;  // throws to fail connect_exclusive
  std::deque<FoundBadge> found;                           // answers of find_target_badge; none: nothing
  std::optional<bool> reboot;                             // none: no crash_reboot
  bool reboot_throws = false;
  std::function<void()> during_scan;
  core::FakeClock* clock = nullptr;

  void scan(double duration, const AdvCallback& on_adv) override {
    calls.push_back("scan");
    if (during_scan) during_scan();
    if (!scans.empty()) {
      for (const auto& a : scans.front()) on_adv(a.mac, a.hw, a.fw, a.rssi, "", a.rtc);
      scans.pop_front();
    }
    if (clock) clock->advance(std::chrono::duration<double>(duration));
  }
  void disconnect_all(double) override { calls.push_back("disconnect_all"); }
  void connect_exclusive(const std::string& mac, double timeout) override {
    calls.push_back("connect " + mac);
    connect_timeouts.push_back(timeout);
    if (connect_error) connect_error(mac);
  }
  FoundBadge find_target_badge(const std::set<std::int64_t>&, double) override {
    calls.push_back("find");
    if (found.empty()) return {};
    FoundBadge f = found.front();
    found.pop_front();
    return f;
  }
  bool has_crash_reboot() const override { return reboot.has_value(); }
  bool crash_reboot(const LogFn&) override {
    calls.push_back("reboot");
    if (reboot_throws) throw std::runtime_error("usb gone");
    return *reboot;
  }
};

class CountingCoordinator : public Coordinator {
 public:
  std::set<std::string> refused;
  int refuse_first = 0;
  std::vector<std::string> events;
  bool skip(const std::string& mac) override { return refused.contains(mac); }
  bool try_claim(const std::string& mac) override {
    events.push_back("claim " + mac);
    if (refuse_first < 0 || refuse_first-- > 0) {
      refused.insert(mac);
      return false;
    }
    return true;
  }
  void mark_done(const std::string& mac) override { events.push_back("done " + mac); }
  void release(const std::string& mac) override { events.push_back("release " + mac); }
};

class Updater : public ::testing::Test {
 protected:
  Updater() : tz_("UTC0") {
    bridge->clock = &clock;
    policy.targets = {{3, {"2.0.210", "/pkg/hw3.zip"}}};
  }
  std::unique_ptr<FleetUpdater> make(FleetUpdaterOptions o = {}) {
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.wall = [] { return TEN_UTC; };
    o.on_render = [this](const std::string& panel) { panels.push_back(panel); };
    o.log = [this](const std::string& line) { logs.push_back(line); };
    o.push_and_apply = [this](const std::shared_ptr<devices::CtapDevice>&, const std::string& zip,
                              devices::FidoInProgressFn, devices::ProgressCallback progress) -> std::optional<std::string> {
      pushed.push_back(zip);
      devices::PushProgress p;
      p.phase = "write";
      p.bytes_sent = 1;
      p.total_bytes = 2;
      progress(p);
      if (push_error) throw std::runtime_error(*push_error);
      return std::nullopt;
    };
    o.set_badge_time = [this](devices::CtapDevice&) { return time_ok; };
    return std::make_unique<FleetUpdater>(bridge, policy, std::move(o));
  }
  // An open CTAP device of a scripted authenticator, as a lookup returns it.
  FoundBadge badge(const std::string& serial, std::int64_t hw, std::string fw) {
    auto& a = *auths_.emplace_back(std::make_unique<testing::CtaphidAuthenticator>(bus, ctap_options(serial)));
    std::shared_ptr<devices::fido_hid_diag::CtapHidDevice> d = devices::fido_hid_diag::open_device(bus, a.path());
    return FoundBadge{std::make_shared<badge_fw_push_service::CtapBadgeDevice>(d, &bus), serial, hw, std::move(fw)};
  }
  std::size_t open_badges() const {
    std::size_t n = 0;
    for (const auto& a : auths_) n += a->device()->open_connections();
    return n;
  }

  ScopedTz tz_;
  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
  UpdatePolicy policy;
  std::vector<std::string> panels;
  std::vector<std::string> logs;
  std::vector<std::string> pushed;
  std::optional<std::string> push_error;
  bool time_ok = true;
  std::vector<std::unique_ptr<testing::CtaphidAuthenticator>> auths_;
};

TEST_F(Updater, ClaimsRetryThroughTheCoordinatorAndFinish) {
  auto u = make();
  u->state.observe("A", 3, "2.0.209", -40, "");
  u->state.observe("B", 3, "2.0.209", -50, "");
  ASSERT_TRUE(u->_pick_and_claim());
  EXPECT_EQ(u->_pick_and_claim()->first, "A");
  EXPECT_EQ(u->_pick()->first, "A");
  EXPECT_TRUE(u->_eligible("B", *u->state.devices.find("B")));
  u->_finish_claim("A", true);  // no coordinator: nothing happens

  auto coord = std::make_shared<CountingCoordinator>();
  FleetUpdaterOptions o;
  o.coordinator = coord;
  auto c = make(o);
  c->state.observe("A", 3, "2.0.209", -40, "");
  c->state.observe("B", 3, "2.0.209", -50, "");
  coord->refuse_first = 1;
  EXPECT_EQ(c->_pick_and_claim()->first, "B");
  EXPECT_EQ(coord->events, (std::vector<std::string>{"claim A", "claim B"}));
  c->_finish_claim("B", true);
  c->_finish_claim("A", false);
  EXPECT_EQ(coord->events.back(), "release A");
  EXPECT_EQ(coord->events[2], "done B");

  auto refuse_all = std::make_shared<CountingCoordinator>();
  refuse_all->refuse_first = -1;
  FleetUpdaterOptions r;
  r.coordinator = refuse_all;
  auto n = make(r);
  n->state.observe("A", 3, "2.0.209", -40, "");
  // The coordinator's skip hides a refused badge: one claim, then nothing left.
  EXPECT_FALSE(n->_pick_and_claim());
  EXPECT_EQ(refuse_all->events.size(), 1u);
}

// A coordinator that refuses without hiding: eight selections, then none.
TEST_F(Updater, EightRefusedClaimsGiveNone) {
  struct Stubborn : Coordinator {
    int claims = 0;
    bool skip(const std::string&) override { return false; }
    bool try_claim(const std::string&) override { return ++claims, false; }
    void mark_done(const std::string&) override {}
    void release(const std::string&) override {}
  };
  auto coord = std::make_shared<Stubborn>();
  FleetUpdaterOptions o;
  o.coordinator = coord;
  auto u = make(o);
  u->state.observe("A", 9, "2.0.1", -40, "", 0);
  u->state.observe("B", 3, "2.0.209", -40, "");
  EXPECT_FALSE(u->_pick_and_claim());
  EXPECT_EQ(coord->claims, 8);
  EXPECT_FALSE(u->_pick_time_and_claim());
  EXPECT_EQ(coord->claims, 16);
}

TEST_F(Updater, ConnectAndReachAttemptsAndReasons) {
  auto u = make();
  bridge->connect_error = [](const std::string&) { throw BridgeError("timed out connecting A"); };
  EXPECT_FALSE(u->_connect_and_reach("A", {3}).device);
  EXPECT_EQ(bridge->calls, (std::vector<std::string>{"connect A"}));
  EXPECT_EQ(u->last_connect_reason(), "connect: timed out connecting A");

  bridge->connect_error = nullptr;
  bridge->calls.clear();
  bridge->connect_timeouts.clear();
  panels.clear();
  EXPECT_FALSE(u->_connect_and_reach("A", {3}).device);
  EXPECT_EQ(bridge->connect_timeouts, (std::vector<double>{40.0, 12.0, 12.0}));
  EXPECT_EQ(u->last_connect_reason(), "ctap not routed after connect (link unstable)");
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_NE(panels[0].find("status: re-connecting A — link not routed (try 2/3)"), std::string::npos);
  EXPECT_NE(panels[1].find("status: re-connecting A — link not routed (try 3/3)"), std::string::npos);

  bridge->found = {FoundBadge{}, badge("S1", 3, "2.0.209")};
  const FoundBadge f = u->_connect_and_reach("A", {3});
  ASSERT_TRUE(f.device);
  EXPECT_EQ(f.serial, "S1");
  EXPECT_EQ(u->last_connect_reason(), "");
  FleetUpdater::_safe_close(f.device);
}

TEST_F(Updater, UpdateOneOutcomes) {
  auto u = make();
  const Obs seen{3, "2.0.209", -60, 0.0, 1, "", std::nullopt};
  u->state.observe("A", 3, "2.0.209", -60, "");

  // Not reached: a soft failure with the connect reason.
  EXPECT_FALSE(u->_update_one("A", seen));
  EXPECT_TRUE(u->state.failures.find("A")->soft);
  EXPECT_EQ(logs.back(), "FAIL A: ctap not routed after connect (link unstable)");

  // Already on the target: booked as updated, closed, no push.
  bridge->found = {badge("S1", 3, "2.0.210")};
  EXPECT_TRUE(u->_update_one("A", seen));
  EXPECT_EQ(logs.back(), "SKIP A: already on 2.0.210");
  EXPECT_EQ(u->state.updated.find("A")->from, "2.0.210");
  EXPECT_TRUE(pushed.empty());
  EXPECT_EQ(open_badges(), 0u);

  // Reported revision without a target.
  bridge->found = {badge("S2", 7, "2.0.209")};
  EXPECT_FALSE(u->_update_one("B", seen));
  EXPECT_EQ(u->state.failures.find("B")->reason, "hw 7 not in policy");
  EXPECT_EQ(logs.back(), "FAIL B: connected badge hw 7 not in target set");

  // A push error: hard failure, closed, not raised.
  push_error = "IDLE not reachable";
  bridge->found = {badge("S3", 3, "2.0.209")};
  EXPECT_FALSE(u->_update_one("C", seen));
  EXPECT_EQ(u->state.failures.find("C")->reason, "push: IDLE not reachable");
  EXPECT_FALSE(u->state.failures.find("C")->soft);
  EXPECT_EQ(open_badges(), 0u);

  // Pushed and applied.
  push_error.reset();
  bridge->found = {badge("S4", 3, "2.0.209")};
  EXPECT_TRUE(u->_update_one("D", seen));
  EXPECT_EQ(pushed.back(), "/pkg/hw3.zip");
  EXPECT_EQ(logs.back(), "UPDATED D serial=S4 hw=3 2.0.209 → 2.0.210");
  EXPECT_EQ(u->status(), "applied D → 2.0.210 (rebooting)");
  EXPECT_EQ(u->state.updated.find("D")->to, "2.0.210");
  EXPECT_EQ(open_badges(), 0u);
}

TEST_F(Updater, SetTimeOneOutcomesAndProgressText) {
  auto u = make();
  const Obs seen{9, "2.0.1", -61, 0.0, 1, "", 0};
  u->state.observe("A", 9, "2.0.1", -61, "", 0);
  EXPECT_FALSE(u->_set_time_one("A", seen));
  EXPECT_EQ(u->state.failures.find("A")->reason, "ctap not routed after connect (link unstable) (set-time)");
  EXPECT_EQ(u->status(), "re-connecting A — link not routed (try 3/3)");

  bridge->found = {badge("S1", 9, "2.0.1")};
  EXPECT_TRUE(u->_set_time_one("A", seen));
  EXPECT_EQ(logs.back(), "TIME SET A serial=S1 hw=9 fw=2.0.1");
  EXPECT_EQ(u->status(), "time set on A");
  EXPECT_EQ(*u->state.set_attempts.find("A"), 1);
  EXPECT_FALSE(u->state.failures.contains("A"));

  time_ok = false;
  bridge->found = {badge("S1", 9, "2.0.1")};
  EXPECT_FALSE(u->_set_time_one("A", seen));
  EXPECT_EQ(logs.back(), "FAIL A: set-time push failed");
  EXPECT_FALSE(u->state.failures.find("A")->soft);
  EXPECT_EQ(open_badges(), 0u);

  devices::PushProgress p;
  p.phase = "write";
  p.bytes_sent = 5;
  p.total_bytes = 8;  // 62.5 %: half-even rounding gives 62
  u->_on_progress(p);
  EXPECT_EQ(u->status(), "pushing write 62%");
  u->_on_progress(devices::PushProgress{});
  EXPECT_EQ(u->status(), "pushing  0%");
}

TEST_F(Updater, PanelLinesCountsAndThrottle) {
  UpdatePolicy none;
  FleetUpdaterOptions quiet;
  quiet.set_time = false;
  policy = none;
  auto u = make(quiet);
  EXPECT_EQ(u->render_panel(),
            "══ Badge Fleet Updater — update-service ══\n"
            "seen: 0 unique | last 10s: 0 | updated: 0 | failed: 0\n"
            "version distribution per hw:\n"
            "status: starting");
  auto clocks = make();
  EXPECT_EQ(clocks->render_panel(),
            "══ Badge Fleet Updater — update-service ══\n"
            "mode: clocks only (drift ≥2m, min_rssi -74)\n"
            "seen: 0 unique | last 10s: 0 | updated: 0 | failed: 0\n"
            "clocks: 0 ok | 0 wrong (0 @00:00, 0 drifted ≥2m) | set this session: 0 | waiting: 0\n"
            "version distribution per hw:\n"
            "status: starting");

  policy.targets = {{3, {"2.0.210", "/pkg/hw3.zip"}}, {5, {"2.0.99", "/pkg/hw5.zip"}}};
  FleetUpdaterOptions mon;
  mon.mode = "monitor";
  mon.set_time = false;
  mon.stop_after = 5;
  auto m = make(mon);
  m->state.observe("Z0", 3, "2.0.210", -40, "", 0);    // 00:00: wrong and unset
  m->state.observe("Z1", 3, "2.0.209", -40, "", 601);  // ok
  m->state.observe("Z2", 3, "2.0.209+7", -40, "", 900);  // drifted
  m->state.observe("Z3", 5, std::nullopt, -40, "");
  for (int i = 0; i < 7; ++i) m->state.mark_updated("U" + std::to_string(i), "S", 3, "2.0.1", "2.0.210");
  for (int i = 0; i < 6; ++i) m->state.mark_failed("F" + std::to_string(i), "reason " + std::to_string(i), i == 5);
  m->set_status("scanning");
  EXPECT_EQ(m->render_panel(),
            "══ Badge Fleet Updater — monitor ══\n"
            "target: hw3→2.0.210, hw5→2.0.99  (min_rssi -74)\n"
            "seen: 4 unique | last 10s: 4 | updated: 7/5 | failed: 6\n"
            "clocks: 1 ok | 2 wrong (1 @00:00, 1 drifted ≥2m) | set this session: 0 | waiting: 1\n"
            "version distribution per hw:\n"
            "  hw 3: 2.0.210×1 ✓  2.0.209+7×1  2.0.209×1\n"
            "  hw 5: ?×1\n"
            "updated this session:\n"
            "  U2  2.0.1→2.0.210 (hw3)\n  U3  2.0.1→2.0.210 (hw3)\n  U4  2.0.1→2.0.210 (hw3)\n"
            "  U5  2.0.1→2.0.210 (hw3)\n  U6  2.0.1→2.0.210 (hw3)\n"
            "recent failures:\n"
            "  F2  ×1  reason 2\n  F3  ×1  reason 3\n  F4  ×1  reason 4\n  F5  ×0  reason 5\n"
            "status: scanning");

  panels.clear();
  m->_render();
  clock.advance(std::chrono::milliseconds(500));
  m->_render();
  EXPECT_EQ(panels.size(), 1u);
  m->_render(true);
  EXPECT_EQ(panels.size(), 2u);
  clock.advance(std::chrono::milliseconds(1000));
  m->_render();
  EXPECT_EQ(panels.size(), 3u);

  FleetUpdaterOptions bad;
  bad.on_render = [](const std::string&) { throw std::runtime_error("tty gone"); };
  FleetUpdater thrower(bridge, policy, bad);
  EXPECT_NO_THROW(thrower._render(true));
}

TEST(PanelPieces, LabelsCellsOrderAndMidnightCount) {
  EXPECT_EQ(target_label(403, {"2.0.206", "x.zip"}), "hw403→2.0.206");
  const TargetVersion tv{"2.0.10", ""};
  std::vector<DistributionPair> pairs = {{"2.0.9", 3}, {"2.0.10", 5}, {"?", 1}};
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return distribution_order_key(a) > distribution_order_key(b);
  });
  const auto mark = target_mark(&tv);
  std::string cells;
  for (const auto& p : pairs) cells += (cells.empty() ? "" : "  ") + version_cell(p, mark);
  EXPECT_EQ(cells, "2.0.10×5 ✓  2.0.9×3  ?×1");
  EXPECT_EQ(target_mark(nullptr)("2.0.10"), "");
  EXPECT_EQ(target_mark(&tv)("2.0.10+0"), "");  // exact text, not the key
  const Obs a{1, "x", -1, 0, 1, "", 0}, b{1, "x", -1, 0, 1, "", 0}, c{1, "x", -1, 0, 1, "", 17};
  EXPECT_EQ(midnight_clock_count({&a, &b, &c}), 2);
}

TEST(ConsoleRepaint, ClearsHomesAndWritesOneLineInOneWrite) {
  auto mem = std::make_shared<platform::MemoryTextStream>();
  const auto old = platform::std_stream(platform::StdStreamName::Stdout);
  platform::set_std_stream(platform::StdStreamName::Stdout, mem);
  _console_repaint("");
  _console_repaint("══ a\nb");
  platform::set_std_stream(platform::StdStreamName::Stdout, old);
  EXPECT_EQ(mem->contents(), "\x1b[2J\x1b[H\n\x1b[2J\x1b[H══ a\nb\n");
}

TEST_F(Updater, SweepUpdatesUntilStopAfterAndCleansUp) {
  FleetUpdaterOptions o;
  o.stop_after = 1;
  o.set_time = false;
  auto u = make(o);
  bridge->scans = {{{"A", 3, "2.0.209", -40, std::nullopt}}};
  bridge->found = {badge("S1", 3, "2.0.209")};
  u->run();
  EXPECT_EQ(bridge->calls, (std::vector<std::string>{"scan", "connect A", "find", "disconnect_all"}));
  EXPECT_EQ(u->status(), "cleaning up (disconnect)");
  EXPECT_NE(panels.back().find("status: cleaning up (disconnect)"), std::string::npos);
  bool reached = false;
  for (const auto& p : panels) reached = reached || p.find("status: reached stop-after=1") != std::string::npos;
  EXPECT_TRUE(reached);

  // A stopped updater only cleans up.
  bridge->calls.clear();
  u->stop();
  u->run();
  EXPECT_EQ(bridge->calls, (std::vector<std::string>{"disconnect_all"}));
}

TEST_F(Updater, SilentBridgeRebootsWithCooldownAndBudget) {
  FleetUpdaterOptions o;
  o.set_time = false;
  auto u = make(o);
  bridge->reboot = false;
  int passes = 0;
  bridge->during_scan = [&] {
    if (++passes > 40) u->stop();
  };
  u->run();
  std::vector<std::string> reboots;
  for (const auto& c : bridge->calls) {
    if (c == "reboot") reboots.push_back(c);
  }
  // Scans of 8 s plus 2 s pauses: 25 s between attempts, five at most.
  EXPECT_EQ(reboots.size(), 5u);
  EXPECT_EQ(u->reboot_attempts(), 5);
  bool exhausted = false;
  for (const auto& p : panels)
    exhausted = exhausted || p.find("auto-reboot exhausted — REPLUG the bridge to recover") != std::string::npos;
  EXPECT_TRUE(exhausted);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "bridge software-reboot did not recover the device"), 5);
  EXPECT_EQ(bridge->calls[0], "scan");
  EXPECT_EQ(bridge->calls[3], "reboot");  // in the pass of the third empty scan
}

TEST_F(Updater, RebootErrorsNoRebootAndMonitorMode) {
  {
    auto u = make();
    bridge->reboot = true;
    bridge->reboot_throws = true;
    EXPECT_FALSE(u->_try_bridge_reboot());
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].rfind("bridge crash-reboot raised: ", 0), 0u);
    EXPECT_NE(logs[0].find("usb gone"), std::string::npos);
    EXPECT_EQ(logs[1], "bridge software-reboot did not recover the device");
    EXPECT_FALSE(u->_try_bridge_reboot());  // cool-down
  }
  bridge->reboot.reset();
  bridge->calls.clear();
  FleetUpdaterOptions mon;
  mon.mode = "monitor";
  auto m = make(mon);
  int passes = 0;
  bridge->scans = {{{"A", 3, "2.0.209", -40, 0}}};
  bridge->during_scan = [&] {
    if (++passes > 5) m->stop();
  };
  const auto t0 = clock.monotonic();
  m->run();
  EXPECT_EQ(std::count(bridge->calls.begin(), bridge->calls.end(), "scan"), 6);
  EXPECT_EQ(std::count(bridge->calls.begin(), bridge->calls.end(), "connect A"), 0);
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::seconds(48));  // scans only, no pause
  EXPECT_NE(panels[panels.size() - 2].find("auto-reboot on cooldown — retrying shortly"), std::string::npos);
}

TEST_F(Updater, ClockClaimsAreReleasedAndFailuresBackOff) {
  auto coord = std::make_shared<CountingCoordinator>();
  FleetUpdaterOptions o;
  o.coordinator = coord;
  o.stop_after_set = 1;
  policy.targets.clear();
  auto u = make(o);
  bridge->scans = {{{"C", 9, "2.0.1", -40, 0}}};
  bridge->found = {badge("S1", 9, "2.0.1")};
  u->run();
  EXPECT_EQ(coord->events, (std::vector<std::string>{"claim C", "release C"}));
  EXPECT_EQ(u->state.time_set_count(), 1u);

  // Firmware failures: from the fourth in a row each pauses 10 s.
  policy.targets = {{3, {"2.0.210", "/pkg/hw3.zip"}}};
  FleetUpdaterOptions f;
  f.set_time = false;
  auto w = make(f);
  std::vector<ScriptedBridge::AdvCall> heard;
  for (char c = 'A'; c <= 'F'; ++c) heard.push_back({std::string(1, c), 3, "2.0.209", -40, std::nullopt});
  int passes = 0;
  bridge->scans.assign(6, heard);
  bridge->during_scan = [&] {
    if (++passes > 6) w->stop();
  };
  panels.clear();
  const auto t0 = clock.monotonic();
  w->run();
  std::vector<std::string> backoffs;
  for (const auto& p : panels) {
    const auto at = p.find("status: ⚠ ");
    if (at != std::string::npos && p.find("consecutive failures", at) != std::string::npos) backoffs.push_back(p.substr(at));
  }
  // The 4th to 7th failure (the pass whose scan saw the stop still works: A is free again).
  ASSERT_EQ(backoffs.size(), 4u);
  EXPECT_EQ(backoffs[0].rfind("status: ⚠ 4 consecutive failures — bridge may need a replug", 0), 0u);
  // Soft holds of 30 s: A, B, C and D fail, then the freed ones come round again.
  EXPECT_EQ(w->state.failures.size(), 4u);
  EXPECT_GE(w->state.failures.find("A")->soft_count, 2);
  EXPECT_EQ(clock.monotonic() - t0, std::chrono::seconds(7 * 8 + 4 * 10));  // seven scans, four back-offs
}

TEST_F(Updater, InterruptLogsCleansUpAndReturns) {
  auto u = make();
  bridge->during_scan = [&] { u->interrupt(); };
  EXPECT_NO_THROW(u->run());
  EXPECT_EQ(logs.back(), "\ninterrupted by user");
  EXPECT_EQ(bridge->calls, (std::vector<std::string>{"scan", "disconnect_all"}));
  // An error out of a badge operation still cleans up, then reaches the caller.
  auto e = make();
  bridge->calls.clear();
  bridge->scans = {{{"A", 3, "2.0.209", -40, std::nullopt}}};
  bridge->during_scan = nullptr;
  bridge->connect_error = nullptr;
  FleetUpdaterOptions o;
  o.log = [](const std::string&) { throw std::logic_error("log sink broken"); };
  o.set_time = false;
  o.clock = &clock;
  o.sleeper = &sleeper;
  o.on_render = [](const std::string&) {};
  FleetUpdater failing(bridge, policy, o);
  EXPECT_THROW(failing.run(), std::logic_error);
  EXPECT_EQ(bridge->calls.back(), "disconnect_all");
}

// Observations on one thread while another reads the panel and selections.
TEST(FleetStateStress, ObserveWhileThePanelAndSelectionsRead) {
  UpdatePolicy p;
  p.targets = {{3, {"2.0.210", "/pkg.zip"}}};
  FleetUpdaterOptions o;
  o.on_render = [](const std::string&) {};
  o.wall = [] { return TEN_UTC; };
  struct Quiet : FleetBridge {
    void scan(double, const AdvCallback&) override {}
    void disconnect_all(double) override {}
    void connect_exclusive(const std::string&, double) override {}
    FoundBadge find_target_badge(const std::set<std::int64_t>&, double) override { return {}; }
  };
  FleetUpdater u(std::make_shared<Quiet>(), p, o);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) u._on_adv("M" + std::to_string(i % 500), 3, "2.0.209", -40 - i % 30, "", i % 1440);
    done = true;
  });
  std::size_t reads = 0;
  while (!done) {
    EXPECT_NE(u.render_panel().find("status: starting"), std::string::npos);
    u._pick();
    u._pick_time_and_claim();
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(u.state.devices.size(), 500u);
  EXPECT_EQ(u.scan_hits(), 3000);
}

// stop() and interrupt() from another thread while the sweep runs on real time.
TEST(FleetUpdaterStress, StopOrInterruptFromAnotherThreadEndsTheSweep) {
  struct Quick : FleetBridge {
    std::atomic<int> scans{0};
    std::atomic<int> disconnects{0};
    void scan(double, const AdvCallback& on_adv) override {
      ++scans;
      on_adv("A", 3, "2.0.209", -40, "", std::nullopt);
    }
    void disconnect_all(double) override { ++disconnects; }
    void connect_exclusive(const std::string&, double) override { throw BridgeError("no link"); }
    FoundBadge find_target_badge(const std::set<std::int64_t>&, double) override { return {}; }
  };
  for (int round = 0; round < 20; ++round) {
    auto bridge = std::make_shared<Quick>();
    UpdatePolicy p;
    p.targets = {{3, {"2.0.210", "/pkg.zip"}}};
    FleetUpdaterOptions o;
    o.on_render = [](const std::string&) {};
    o.log = [](const std::string&) {};
    o.scan_secs = 0.0;
    FleetUpdater u(bridge, p, o);
    std::thread t([&] { u.run(); });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    if (round % 2) u.interrupt();
    else u.stop();
    t.join();
    EXPECT_EQ(bridge->disconnects.load(), 1) << round;
  }
}

}  // namespace
}  // namespace talvenor::badge
