// The fleet update library's version order, policies and fleet state.
#include "badge/badge_fleet_updater.h"

#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/ctap2_client.h"
#include "devices/fido_hid.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_recover.h"
#include "devices/hid_debug_fake.h"
#include "devices/mgmt_hid_virtual.h"
#include "devices/read_ble_adv.h"
#include "platform/hid_fake.h"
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

}  // namespace
}  // namespace talvenor::badge
