// The roster pass and what it hands out: intake, source look-ups, evaluation,
// order and cap, tile texts, change detection, expiry, payload, resolution and
// the debug snapshot.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/telemetry/cp_event_trace.h"
#include "logon/pipe/cp_hint_roster.h"

namespace talvenor::logon::cp_hint_roster {
namespace {

using core::logging::ScopedCapture;
using std::chrono::duration;
using std::chrono::milliseconds;

// Drives whole roster passes on a fake clock and checks what comes out: tiles, verdicts, change
// reasons, payload and snapshot. Most tests build a Fixture, edit its public source fields, move
// its clock and run another pass; the roster's sources read those fields at call time, so an edit
// counts from the next look-up. Tests of a single step call the underscore methods directly and
// pass their own times. Time limits are probed on both sides of their edge, so a changed
// comparison operator shows up.
constexpr const char* A = "AA:BB:CC:DD:EE:01";
constexpr const char* B = "AA:BB:CC:DD:EE:02";
constexpr const char* C = "AA:BB:CC:DD:EE:03";
constexpr const char* D = "AA:BB:CC:DD:EE:04";

// A roster over a fake clock, counting random bytes and settable sources.
struct Fixture {
  core::FakeClock clock;
  Json names = Json::object();      // address -> name record
  Json connected = Json::object();  // address -> slot
  Json usb = Json::object();
  Json excluded = Json::array();
  Json refused = Json::object();
  std::set<std::string> not_ready;
  std::uint8_t counter = 0;
  std::unique_ptr<HintRoster> roster;

  explicit Fixture(Json cfg = Json::object()) {
    HintRoster::Options o;
    Json base = {{"enabled", true}};
    // The test's settings are laid over the base, so a key given by the test wins, even "enabled".
    base.update(cfg);
    o.config = std::make_shared<const RosterConfig>(RosterConfig::from_dict(base));
    o.clock = &clock;
    // Bytes count up from 1 across calls, which makes the ids repeatable from run to run.
    o.random = [this](std::span<std::uint8_t> out) {
      for (auto& b : out) b = ++counter;
    };
    o.sources.name_lookup = [this](const std::string& mac) -> Json {
      // An unknown address answers null. Indexing without the test would insert a null entry into
      // the record.
      return names.contains(mac) ? names[mac] : Json(nullptr);
    };
    o.sources.connected_macs = [this] { return connected; };
    o.sources.usb_badges = [this] { return usb; };
    o.sources.exclude_macs = [this] { return excluded; };
    o.sources.refused = [this](const std::string& mac) -> Json {
      return refused.contains(mac) ? refused[mac] : Json(nullptr);
    };
    o.sources.not_ready = [this](const std::string& mac) -> Json { return not_ready.count(mac) != 0; };
    roster = std::make_unique<HintRoster>(std::move(o));
  }

  double now() const { return duration<double>(clock.now().time_since_epoch()).count(); }
  // Field order is address, hardware version, firmware version, signal, advertised name,
  // last-heard wall time. The age is taken off the clock at the time of the call, so an
  // observation built before an advance is older by that much when the pass runs.
  Json ob(const std::string& mac, int rssi, double age = 0.5, const std::string& name = "") const {
    return Json::array({mac, 1, "1.0", rssi, name, now() - age});
  }
  bool pass(const Json& observations) { return roster->refresh(observations); }
  void advance(double seconds) { clock.advance(duration<double>(seconds)); }
  std::vector<std::string> macs() const {
    std::vector<std::string> out;
    for (const Hint& h : roster->hints()) out.push_back(h.mac);
    return out;
  }
  // Returns a copy, which later passes cannot change. An absent tile throws and fails the test
  // instead of yielding an empty hint.
  const Hint tile(const std::string& mac) const {
    for (const Hint& h : roster->hints()) {
      if (h.mac == mac) return h;
    }
    throw std::runtime_error("no tile " + mac);
  }
  Json candidate(const std::string& mac) const {
    // Held in a local because the loop takes references into it. Looping over a member of the
    // temporary would leave them dangling.
    const Json snapshot = roster->debug_snapshot();
    for (const Json& c : snapshot["candidates"]) {
      if (c["mac"] == mac) return c;
    }
    return nullptr;
  }
  // An address that is no candidate gives null here, and value() on null throws, so a test cannot
  // mistake absence for an empty verdict.
  std::string verdict(const std::string& mac) const { return candidate(mac).value("verdict", ""); }
  // Throws in the same way while no change has been recorded, because last_change is then null.
  std::string last_reason() const { return roster->debug_snapshot()["last_change"].value("reason", ""); }
};

// ---- Observation intake -------------------------------------------------------------

TEST(RosterIntake, ParsesObservationsLeniently) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json raw;
    std::optional<ParsedObs> want;
  };
  // Fields left off the end take defaults: version 0, empty texts, signal -127, last heard 0. The
  // number rules are Python's int(): 7.9 is cut to 7 but the text "7.9" fails. An empty text
  // stands for 0 as hardware version or time, yet spoils the entry as a signal, where null is the
  // accepted blank. Non-finite times and integers beyond int64 reject the whole entry.
  const std::vector<Case> cases = {
      {{"aa:bb:cc:dd:ee:01", 3, "1.4.2", -58, "Badge", 95.5},
       ParsedObs{"AA:BB:CC:DD:EE:01", 3, "1.4.2", -58, "Badge", 95.5}},
      {{"aa-bb-cc-dd-ee-01"}, ParsedObs{"AA-BB-CC-DD-EE-01", 0, "", -127, "", 0.0}},
      {{"a", ""}, ParsedObs{"A", 0, "", -127, "", 0.0}},
      {{"a", "7"}, ParsedObs{"A", 7, "", -127, "", 0.0}},
      {{"a", 7.9}, ParsedObs{"A", 7, "", -127, "", 0.0}},
      {{"a", "7.9"}, std::nullopt},
      {{"a", 0, nullptr, nullptr}, ParsedObs{"A", 0, "", -127, "", 0.0}},
      {{"a", 0, "", ""}, std::nullopt},
      {{"a", 0, "", "-61"}, ParsedObs{"A", 0, "", -61, "", 0.0}},
      {{"a", 0, "", -60.7}, ParsedObs{"A", 0, "", -60, "", 0.0}},
      {{"a", 0, "", -60, "", 0}, ParsedObs{"A", 0, "", -60, "", 0.0}},
      {{"a", 0, "", -60, "", ""}, ParsedObs{"A", 0, "", -60, "", 0.0}},
      {{"a", 0, "", -60, "", "12.5"}, ParsedObs{"A", 0, "", -60, "", 12.5}},
      {{"a", 0, "", -60, "", "abc"}, std::nullopt},
      {{"a", 0, "", -60, "", "nan"}, std::nullopt},
      {{"a", 0, "", -60, "", inf}, std::nullopt},
      {{"a", Json::array()}, std::nullopt},  // not empty text: int([]) fails
      {{"a", 0, "", 18446744073709551615ull}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HintRoster::_parse_obs(c.raw), c.want) << c.raw.dump();

  // An entry with a blank address is dropped without a word. An empty array or a value that is no
  // array is logged, with the value in Python's repr form.
  ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(HintRoster::_parse_obs(Json::array({nullptr, 1})), std::nullopt);
  EXPECT_EQ(HintRoster::_parse_obs(Json::array({""})), std::nullopt);
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_EQ(HintRoster::_parse_obs(Json::array()), std::nullopt);
  EXPECT_EQ(HintRoster::_parse_obs("AA:BB"), std::nullopt);
  ASSERT_EQ(cap.messages().size(), 2u);
  EXPECT_EQ(cap.messages()[0], "cp_hints: ignoring malformed observation []");
  EXPECT_EQ(cap.messages()[1], "cp_hints: ignoring malformed observation 'AA:BB'");
}

TEST(RosterIntake, SignalPeakWindow) {
  Fixture f;
  HintRoster& r = *f.roster;
  auto p = [](double last_seen, int rssi) { return ParsedObs{"M", 0, "", rssi, "", last_seen}; };
  // Exactly ten seconds old is still inside the window; the next reading, at 10.1 s, is not.
  r._note_rssi(p(90.0, -70), 100.0);
  r._note_rssi(p(89.9, -40), 100.0);  // 10.1 s old: not recorded
  r._note_rssi(p(0.0, -127), 100.0);  // no reading
  EXPECT_EQ(r._rssi_peak("M", 100.0), -70);
  // A last-heard time of 0 carries no stamp, so the reading is filed under the current time,
  // 100.0.
  r._note_rssi(p(0.0, -75), 100.0);   // filed under now
  EXPECT_EQ(r._tracking().rssi_hist.at("M").count(100.0), 1u);
  r._note_rssi(p(95.0, -65), 100.0);
  r._note_rssi(p(95.0, -80), 100.0);  // same stamp: the stronger stays
  EXPECT_EQ(r._tracking().rssi_hist.at("M").at(95.0), -65);
  EXPECT_EQ(r._rssi_peak("M", 100.0), -65);

  r._note_rssi(p(91.0, -70), 101.0);
  r._note_rssi(p(95.5, -50), 101.0);
  EXPECT_EQ(r._rssi_peak("M", 102.0), -50);
  // At 106.0 the window starts at 96.0. The readings of 95.0 and 95.5 have left it, so the weaker
  // one of 100.0 is the peak.
  EXPECT_EQ(r._rssi_peak("M", 106.0), -75);
  // Nothing remains after 101.0, and -127 stands for no reading.
  EXPECT_EQ(r._rssi_peak("M", 111.0), -127);
  EXPECT_EQ(r._rssi_peak("never", 100.0), -127);
}

TEST(RosterIntake, HintIdsAreStablePerAddressUntilReset) {
  HintRoster r;  // real random source
  const std::string id = r._id_for("M");
  EXPECT_EQ(r._id_for("M"), id);
  // "h-" and 32 hex digits, that is 16 random bytes.
  ASSERT_EQ(id.size(), 34u);
  EXPECT_EQ(id.substr(0, 2), "h-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  // The reset forgets which address had which id, so the same address draws a new one.
  r._reset_tracking();
  EXPECT_NE(r._id_for("M"), id);
}

TEST(RosterIntake, GuardedLookupsNormaliseAndSwallowFailures) {
  HintRoster::Options o;
  // Two spellings of one address: after normalising to upper case and colons they collide, which
  // puts the duplicate rule to the test.
  o.sources.connected_macs = [] { return Json{{"aa-bb-cc-dd-ee-01", "primary"}, {"AA:BB:CC:DD:EE:01", "secondary"}}; };
  o.sources.usb_badges = [] { return Json{{"aa:bb:cc:dd:ee:01", nullptr}}; };
  o.sources.exclude_macs = [] { return Json::array({"aa-bb-cc-dd-ee-09"}); };
  // Covers the forms of an answer: true maps to a stock reason, a text is the reason itself, an
  // empty text means not refused, and an exception counts as not refused.
  o.sources.refused = [](const std::string& mac) -> Json {
    if (mac == "T") return true;
    if (mac == "R") return "retired";
    if (mac == "E") return "";
    throw std::runtime_error("link down");
  };
  HintRoster r(std::move(o));
  const auto connected = r._connected_lookup();
  ASSERT_EQ(connected.size(), 1u);  // the later duplicate wins, at the first place
  EXPECT_EQ(connected[0].first, A);
  EXPECT_EQ(connected[0].second, "secondary");
  EXPECT_EQ(r._usb_lookup(), (std::vector<std::pair<std::string, std::string>>{{A, ""}}));
  EXPECT_EQ(r._excluded_macs(), std::set<std::string>{"AA:BB:CC:DD:EE:09"});
  EXPECT_EQ(r._refused_here("T"), "not_badgelink");
  EXPECT_EQ(r._refused_here("R"), "retired");
  EXPECT_EQ(r._refused_here("E"), std::nullopt);
  ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(r._refused_here("X"), std::nullopt);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "cp_hints: refusal check failed");
  // The failure is logged at debug level, with the exception's text attached.
  EXPECT_EQ(cap.records()[0].level, core::logging::DEBUG);
  EXPECT_NE(cap.records()[0].exc_text.find("link down"), std::string::npos);
}

TEST(RosterIntake, UnusableSourceAnswersGiveNeutralValues) {
  HintRoster::Options o;
  o.sources.connected_macs = [] { return Json::array({"x"}); };
  o.sources.usb_badges = [] { return Json(5); };
  o.sources.exclude_macs = []() -> Json { throw std::logic_error("boom"); };
  // Throws an int, which a handler for std::exception alone would let through.
  o.sources.container_lookup = [](const std::string&) -> Json { throw 7; };
  o.sources.name_lookup = [](const std::string&) -> Json { throw std::runtime_error("cache"); };
  o.sources.not_ready = [](const std::string&) -> Json { throw std::runtime_error("x"); };
  HintRoster r(std::move(o));
  ScopedCapture cap(LOGGER_NAME);
  EXPECT_TRUE(r._connected_lookup().empty());
  EXPECT_TRUE(r._usb_lookup().empty());
  EXPECT_TRUE(r._excluded_macs().empty());
  EXPECT_EQ(r._piv_container_for("M"), "");
  EXPECT_EQ(r._resolve_name("M"), nullptr);
  EXPECT_FALSE(r._held("M"));
  const std::vector<std::string> want = {"cp_hints: connected-state lookup failed",
                                         "cp_hints: USB badge lookup failed",
                                         "cp_hints: exclusion source failed; local devices may appear as hints",
                                         "cp_hints: container lookup failed for M",
                                         "cp_hints: name lookup failed for M",
                                         "cp_hints: readiness check failed"};
  EXPECT_EQ(cap.messages(), want);
  // Of these failures the exclusion source is checked for a warning: without its list the
  // machine's own devices can turn up as tiles.
  EXPECT_EQ(cap.records()[2].level, core::logging::WARNING);

  // Sources that were not supplied give the same neutral values, but without log lines, since
  // nothing failed.
  HintRoster absent;
  cap.clear();
  EXPECT_EQ(absent._refused_here("M"), std::nullopt);
  EXPECT_FALSE(absent._held("M"));
  EXPECT_TRUE(absent._connected_lookup().empty());
  EXPECT_TRUE(absent._usb_lookup().empty());
  EXPECT_TRUE(absent._excluded_macs().empty());
  EXPECT_EQ(absent._piv_container_for("M"), "");
  EXPECT_EQ(absent._resolve_name("M"), nullptr);
  EXPECT_EQ(absent._bridge_status_snapshot(), std::nullopt);
  EXPECT_TRUE(cap.messages().empty());
}

// ---- Refresh frame -----------------------------------------------------------------------

TEST(RosterRefresh, DeduplicatesByStrongestThenNewest) {
  Fixture f;
  // For A the stronger reading wins although it is a second older. For B the signals are equal, so
  // the newer one, aged 1.0 s, is kept.
  f.pass(Json::array({f.ob(A, -60, 1.0), f.ob(A, -55, 2.0), f.ob(B, -60, 2.0), f.ob(B, -60, 1.0)}));
  EXPECT_EQ(f.tile(A).rssi, -55);
  EXPECT_EQ(f.candidate(B)["age_s"], 1.0);
  EXPECT_EQ(f.roster->_tracking().rssi_hist.at(A).size(), 2u);  // both readings noted
}

TEST(RosterRefresh, UsbBadgeListedAsExcludedIsShownAndItsReversedKeyDropped) {
  Fixture f;
  // A is excluded and attached by USB at once, and the USB entry wins. The connected source names
  // the same badge with its six bytes reversed; that key must go, or one badge would be listed
  // twice.
  f.excluded = Json::array({A});
  f.usb = {{A, "Talvenor Reader 0"}};
  f.connected = {{"01:EE:DD:CC:BB:AA", "primary"}};
  f.pass(Json::array());
  ASSERT_EQ(f.macs(), std::vector<std::string>{A});
  const Hint h = f.tile(A);
  EXPECT_EQ(h.transport, "usb");
  EXPECT_EQ(h.reader, "Talvenor Reader 0");
  // No observation was passed in, so there is no signal to take a peak from.
  EXPECT_EQ(h.rssi_peak, RSSI_UNKNOWN);
  EXPECT_TRUE(f.candidate("01:EE:DD:CC:BB:AA").is_null());
}

TEST(RosterRefresh, DisconnectGraceHoldsUntilItsEnd) {
  Fixture f;
  f.connected = {{A, "primary"}};
  f.pass(Json::array());
  ASSERT_EQ(f.macs(), std::vector<std::string>{A});
  f.connected = Json::object();
  // This pass, one second on, is the first that no longer finds the badge connected, and the grace
  // counts from here. The badge is still held 9.9 s later and gone at 10.0 s, so the end itself is
  // outside.
  f.advance(1);
  f.pass(Json::array());
  EXPECT_EQ(f.macs(), std::vector<std::string>{A});
  EXPECT_EQ(f.candidate(A)["detail"], "on screen (disconnect grace, no advertisement used)");
  f.advance(9.9);
  f.pass(Json::array());
  EXPECT_EQ(f.macs(), std::vector<std::string>{A});
  f.advance(0.1);  // exactly the grace since it left
  f.pass(Json::array());
  EXPECT_TRUE(f.macs().empty());
}

TEST(RosterRefresh, NegativeHysteresisCountsAsZero) {
  // Taken as it stands, -3 would lift the keep floor to -67, above the gate. Counted as zero it
  // leaves the floor at -70, and with no dwell a reading of -71 drops the tile at once.
  Fixture f(Json{{"rssi_hysteresis_db", -3}, {"membership_dwell_sec", 0}});
  f.pass(Json::array({f.ob(A, -70)}));
  EXPECT_EQ(f.roster->debug_snapshot()["gate"]["keep_floor"], -70);
  f.pass(Json::array({f.ob(A, -71)}));
  EXPECT_TRUE(f.macs().empty());
}

TEST(RosterRefresh, DisabledPassEmptiesOnceAndResetsTracking) {
  Fixture f;
  f.pass(Json::array({f.ob(A, -50), f.ob(B, -50), f.ob(C, -50)}));
  const std::int64_t g = f.roster->generation();
  // Switching off clears the tracking immediately but leaves the published tiles alone. The next
  // pass empties them with one step of the generation, and a further disabled pass finds nothing
  // to change.
  f.roster->set_config(RosterConfig{});
  EXPECT_EQ(f.roster->hints().size(), 3u);  // until the next pass
  EXPECT_TRUE(f.roster->_tracking().id_by_mac.empty());
  EXPECT_TRUE(f.pass(Json::array({f.ob(A, -50)})));
  EXPECT_EQ(f.last_reason(), "disabled: count 3 -> 0");
  EXPECT_TRUE(f.macs().empty());
  EXPECT_EQ(f.roster->generation(), g + 1);
  EXPECT_FALSE(f.pass(Json::array()));
  EXPECT_EQ(f.roster->generation(), g + 1);
  EXPECT_TRUE(f.roster->debug_snapshot()["candidates"].empty());
}

TEST(RosterRefresh, SilentDriftPublishesWithoutCountingAChange) {
  Fixture f;
  ASSERT_TRUE(f.pass(Json::array({f.ob(A, -50)})));
  const std::int64_t g = f.roster->generation();
  const std::string reason = f.last_reason();
  Json changed_fw = f.ob(A, -50);
  changed_fw[2] = "2.0";
  // A firmware change is published, so the generation steps, but it does not count as a change:
  // refresh returns false and the last reason stays as it was.
  EXPECT_FALSE(f.pass(Json::array({changed_fw})));
  EXPECT_EQ(f.tile(A).fw_version, "2.0");
  EXPECT_EQ(f.roster->generation(), g + 1);
  EXPECT_EQ(f.last_reason(), reason);
  // Only the signal moved: nothing is published.
  EXPECT_FALSE(f.pass(Json::array({[&] { Json o = changed_fw; o[3] = -40; return o; }()})));
  EXPECT_EQ(f.roster->generation(), g + 1);
  EXPECT_EQ(f.tile(A).rssi, -50);
}

// Between passes one thing is altered at a time, so each recorded reason can be traced to that
// alteration.
TEST(RosterRefresh, ChangeReasons) {
  Fixture f;
  f.names[A] = {{"display", "Alice"}};
  f.pass(Json::array({f.ob(A, -50), f.ob(B, -50)}));
  EXPECT_EQ(f.last_reason(), "count 0 -> 2");
  f.names[A] = {{"display", "Al'ice"}};
  EXPECT_TRUE(f.pass(Json::array({f.ob(A, -50), f.ob(B, -50)})));
  // The new title contains an apostrophe, so Python's repr form switches to double quotes for it.
  EXPECT_EQ(f.last_reason(), R"(title 'Alice' -> "Al'ice")");
  f.names[A]["subtitle"] = "Ops";
  f.pass(Json::array({f.ob(A, -50), f.ob(B, -50)}));
  EXPECT_EQ(f.last_reason(), "subtitle");
  f.names[A]["sid"] = "S-1-5";
  f.pass(Json::array({f.ob(A, -50), f.ob(B, -50)}));
  EXPECT_EQ(f.last_reason(), "sid");
  // C takes the place of B. The count is still two, so the reason is the membership and not a
  // count.
  f.pass(Json::array({f.ob(A, -50), f.ob(C, -50)}));
  EXPECT_EQ(f.last_reason(), "membership");
  // Moving to the secondary slot gives C's tile another action.
  f.connected = {{C, "secondary"}};
  f.pass(Json::array({f.ob(A, -50), f.ob(C, -50)}));
  EXPECT_EQ(f.last_reason(), "action");
}

TEST(RosterRefresh, OrderCountsOnlyWhenSortingBySignal) {
  // A swap of signals alone must not shuffle tiles under the user's hand; a change of members does
  // trigger the sort, here to -40, -50, -60.
  Fixture f(Json{{"sort_by_signal", true}});
  f.pass(Json::array({f.ob(A, -50), f.ob(B, -60)}));
  EXPECT_EQ(f.macs(), (std::vector<std::string>{A, B}));
  // Same members, swapped signals: the order stays.
  EXPECT_FALSE(f.pass(Json::array({f.ob(A, -60), f.ob(B, -50)})));
  EXPECT_EQ(f.macs(), (std::vector<std::string>{A, B}));
  // A badge joins: everything is sorted by signal.
  f.pass(Json::array({f.ob(A, -60), f.ob(B, -50), f.ob(C, -40)}));
  EXPECT_EQ(f.macs(), (std::vector<std::string>{C, B, A}));
}

// ---- Expiry and resolution --------------------------------------------------------------

TEST(RosterResolution, WindowsOfTheThreeLookups) {
  // Without a dwell the empty pass below takes the tile off at once, which fixes the moment of
  // departure for the time limits that follow.
  Fixture f(Json{{"membership_dwell_sec", 0}});
  f.pass(Json::array({f.ob(A, -50)}));
  const std::string id = f.tile(A).hint_id;
  EXPECT_EQ(f.roster->mac_of_visible(id), A);
  // A failed state does not stop the look-up for connecting.
  EXPECT_TRUE(f.roster->set_state(id, STATE_FAILED));
  EXPECT_EQ(f.roster->resolve_for_connect(id), A);  // any state
  f.pass(Json::array());
  ASSERT_TRUE(f.macs().empty());
  // mac_of_visible and set_state serve tiles on screen, so both refuse the id once its tile has
  // gone.
  EXPECT_EQ(f.roster->mac_of_visible(id), std::nullopt);
  EXPECT_FALSE(f.roster->set_state(id, STATE_READY));
  f.advance(15.0);
  // Connecting is still accepted exactly 15 s after departure, but not half a second later. The
  // plain resolve goes on until the id's lifetime ends.
  EXPECT_EQ(f.roster->resolve_for_connect(id), A);
  EXPECT_EQ(f.roster->resolve_for_connect(id, -5.0), std::nullopt);
  f.advance(0.5);
  EXPECT_EQ(f.roster->resolve_for_connect(id), std::nullopt);
  EXPECT_EQ(f.roster->resolve(id), A);
  // 15 + 0.5 + 104.5 makes 120 s since the departure, and that last instant still counts. One
  // millisecond more and the id is unknown.
  f.advance(104.5);  // exactly the lifetime
  EXPECT_EQ(f.roster->resolve(id), A);
  f.advance(0.001);
  EXPECT_EQ(f.roster->resolve(id), std::nullopt);
  EXPECT_EQ(f.roster->resolve(id), std::nullopt);
  EXPECT_EQ(f.roster->resolve(""), std::nullopt);
  EXPECT_EQ(f.roster->resolve_for_connect(""), std::nullopt);
  EXPECT_EQ(f.roster->mac_of_visible(""), std::nullopt);
  EXPECT_FALSE(f.roster->set_state("", "x"));
}

TEST(RosterResolution, ZeroGraceAcceptsOnlyAnExactDeparture) {
  Fixture f(Json{{"membership_dwell_sec", 0}});
  f.pass(Json::array({f.ob(A, -50)}));
  const std::string id = f.tile(A).hint_id;
  f.pass(Json::array());
  // A negative grace counts as zero. The clock has not moved since the tile left, so the age of 0
  // is just within it; a millisecond later it is not.
  EXPECT_EQ(f.roster->resolve_for_connect(id, -5.0), A);
  f.advance(0.001);
  EXPECT_EQ(f.roster->resolve_for_connect(id, -5.0), std::nullopt);
}

TEST(RosterResolution, SetStateStepsTheGenerationOnlyOnAChange) {
  Fixture f;
  f.pass(Json::array({f.ob(A, -50)}));
  const std::string id = f.tile(A).hint_id;
  const std::int64_t g = f.roster->generation();
  // The tile already has this state, so the call reports no change and leaves the generation
  // alone.
  EXPECT_FALSE(f.roster->set_state(id, STATE_ADVERTISING));
  // State texts are not held to a fixed list: an unknown one is stored and reaches the wire
  // unchanged.
  EXPECT_TRUE(f.roster->set_state(id, "odd-state"));
  EXPECT_FALSE(f.roster->set_state(id, "odd-state"));
  EXPECT_EQ(f.roster->generation(), g + 1);
  EXPECT_EQ(f.roster->wire_payload()["hints"][0]["state"], "odd-state");
}

TEST(RosterExpiry, DepartedIdLivesForTheLifetimeThenGoes) {
  // Diagnostics are on so that a shown signal figure exists, whose removal is checked along with
  // the id.
  Fixture f(Json{{"membership_dwell_sec", 0}, {"show_diagnostics", true}});
  f.pass(Json::array({f.ob(A, -50)}));
  const std::string id = f.tile(A).hint_id;
  f.pass(Json::array());
  auto t = f.roster->_tracking();
  EXPECT_EQ(t.recent.count(id), 1u);  // not aged out by the pass that retired it
  EXPECT_EQ(t.id_by_mac.count(A), 1u);
  EXPECT_EQ(t.shown_rssi.count(A), 1u);
  // The on-screen time ends with the tile, while the id, the address entry and the signal figure
  // outlive it.
  EXPECT_EQ(t.shown_since.count(A), 0u);
  // Back within the lifetime: the same id.
  f.advance(60);
  f.pass(Json::array({f.ob(A, -50)}));
  EXPECT_EQ(f.tile(A).hint_id, id);
  f.pass(Json::array());
  // The lifetime restarts with the second departure. By now 180 s have passed since the first one,
  // and the id is still known because just 120 s have passed since the latest.
  f.advance(120.0);
  f.pass(Json::array());
  EXPECT_EQ(f.roster->_tracking().recent.count(id), 1u);
  f.advance(0.5);
  f.pass(Json::array());
  t = f.roster->_tracking();
  // Id, address entry and signal figure go together, so the badge gets a new id when it returns.
  EXPECT_EQ(t.recent.count(id), 0u);
  EXPECT_EQ(t.id_by_mac.count(A), 0u);
  EXPECT_EQ(t.shown_rssi.count(A), 0u);
  f.pass(Json::array({f.ob(A, -50)}));
  EXPECT_NE(f.tile(A).hint_id, id);
}

// ---- Evaluation, order and cap --------------------------------------------------------

TEST(RosterEvaluation, HysteresisDwellAndConnection) {
  Fixture f(Json{{"membership_dwell_sec", 10}});
  // The gate of -70 is inclusive for a newcomer: -71 fails and -70 passes.
  f.pass(Json::array({f.ob(A, -71)}));
  EXPECT_EQ(f.verdict(A), "below_rssi");
  EXPECT_EQ(f.candidate(A)["detail"], "-71 dBm is below the -70 dBm gate");
  f.pass(Json::array({f.ob(A, -70)}));
  EXPECT_EQ(f.verdict(A), "shown");
  f.advance(4);
  f.pass(Json::array({f.ob(A, -90)}));  // weak but dwelling
  EXPECT_EQ(f.candidate(A)["detail"], "on screen (dwell)");
  f.advance(6);  // 10 s on screen: the dwell is over
  // A tile already on screen is held to the keep floor, 6 dB under the gate. -76 equals the floor
  // and stays; -77 falls.
  f.pass(Json::array({f.ob(A, -76)}));
  EXPECT_EQ(f.verdict(A), "shown");
  f.pass(Json::array({f.ob(A, -77)}));
  EXPECT_EQ(f.verdict(A), "below_rssi");
  EXPECT_EQ(f.candidate(A)["detail"], "-77 dBm is below the -76 dBm keep floor");
  f.connected = {{B, "secondary"}};
  // A live connection overrides both the signal gate and the age limit: this observation has no
  // signal reading and is 500 s old.
  f.pass(Json::array({f.ob(B, -127, 500)}));  // connected: weak and stale pass
  EXPECT_EQ(f.verdict(B), "shown");
  EXPECT_EQ(f.candidate(B)["detail"], "on screen (connected, secondary)");
}

TEST(RosterEvaluation, StaleAndNeverStale) {
  Fixture f;
  // 10.5 s exceeds the limit of 10. A last-heard time of 0 means the time is unknown: such a
  // reading does not go stale and its age is null.
  f.pass(Json::array({f.ob(A, -50, 10.5), Json::array({B, 0, "", -50, "", 0})}));
  EXPECT_EQ(f.verdict(A), "stale");
  EXPECT_EQ(f.candidate(A)["detail"], "not heard for 10.5 s (limit 10 s)");
  EXPECT_EQ(f.verdict(B), "shown");
  EXPECT_TRUE(f.candidate(B)["age_s"].is_null());
}

TEST(RosterEvaluation, ArrivalDebounceRestartsAfterAMissedPass) {
  Fixture f(Json{{"arrival_debounce_sec", 3}});
  // Passes at 0, 1 and 2 s leave the badge waiting. The one at 3 s shows it, so the wait ends as
  // soon as the set time is reached.
  for (int s = 0; s < 3; ++s) {
    f.pass(Json::array({f.ob(A, -50)}));
    EXPECT_EQ(f.verdict(A), "arrival_pending") << s;
    EXPECT_EQ(f.candidate(A)["detail"], "in range " + std::to_string(s) + ".0 s of 3 s");
    f.advance(1);
  }
  f.pass(Json::array({f.ob(A, -50)}));
  EXPECT_EQ(f.verdict(A), "shown");

  f.pass(Json::array({f.ob(B, -50)}));
  f.advance(1);
  // At -90 the badge fails the gate. Had the wait continued, the next pass would report 2.0 s
  // instead of 0.0.
  f.pass(Json::array({f.ob(B, -90)}));  // filtered out: the wait starts again
  f.advance(1);
  f.pass(Json::array({f.ob(B, -50)}));
  EXPECT_EQ(f.candidate(B)["detail"], "in range 0.0 s of 3 s");
}

TEST(RosterEvaluation, NameGates) {
  struct Case {
    Json cfg;
    const char* extra;
    const char* detail;
  };
  // Both settings hide a badge without a name and give the same verdict, so the detail text is
  // what tells them apart. When both apply, the one about generic tiles is reported.
  const std::vector<Case> cases = {
      {{{"named_only", true}}, "named_only", "no QDM name and named-only is on"},
      {{{"show_unknown_as_generic", false}}, "generic_off", "no QDM name and generic tiles are off"},
      {{{"named_only", true}, {"show_unknown_as_generic", false}}, "generic_off",
       "no QDM name and generic tiles are off"},
  };
  for (const Case& c : cases) {
    Fixture f(c.cfg);
    f.names[B] = {{"display", "Bob"}};
    f.pass(Json::array({f.ob(A, -50), f.ob(B, -50)}));
    EXPECT_EQ(f.verdict(A), "unnamed_hidden");
    EXPECT_EQ(f.candidate(A)["detail"], c.detail);
    EXPECT_EQ(f.verdict(B), "shown");
  }
}

TEST(RosterEvaluation, ConnectedBadgesWithoutObservations) {
  Fixture f;
  // Two badges cannot both hold one slot. With no earlier tile to decide between A and B, neither
  // is shown. USB ranks before primary, so D precedes C although it is listed later.
  f.connected = {{A, "secondary"}, {B, "secondary"}, {C, "primary"}, {D, "usb"}};
  f.pass(Json::array());
  // A and B share a slot and never had a tile; C and D are alone on theirs.
  EXPECT_EQ(f.macs(), (std::vector<std::string>{D, C}));
  EXPECT_EQ(f.tile(C).rssi, RSSI_UNKNOWN);
  EXPECT_EQ(f.candidate(D)["detail"], "on screen (connected, usb, no advertisement used)");
}

TEST(RosterOrder, CapKeepsOnScreenBadgesAndNewOnesWait) {
  Fixture f(Json{{"max_tiles", 3}, {"rssi_min", -90}});
  f.pass(Json::array({f.ob(A, -80), f.ob(B, -75)}));
  // Two badges hold tiles and the cap is three, so one place is free. C at -50 beats D at -55 for
  // it, and both stand behind B and A although those are weaker.
  f.pass(Json::array({f.ob(A, -80), f.ob(B, -75), f.ob(C, -50), f.ob(D, -55)}));
  EXPECT_EQ(f.macs(), (std::vector<std::string>{B, A, C}));  // B, A in their first order
  EXPECT_EQ(f.verdict(D), "over_cap");
  EXPECT_EQ(f.candidate(D)["detail"], "tile limit 3 reached; on-screen badges keep their slots");
}

TEST(RosterOrder, ConnectedRanksAndZeroCap) {
  {
    Fixture f(Json{{"max_tiles", 2}});
    f.connected = {{A, "secondary"}, {B, "primary"}, {C, "usb"}};
    // The connection ranks before the signal: USB, then primary, then secondary. With two places
    // the strongest badge, A at -40, is the one left out.
    f.pass(Json::array({f.ob(A, -40), f.ob(B, -60), f.ob(C, -70)}));
    EXPECT_EQ(f.macs(), (std::vector<std::string>{C, B}));
  }
  {
    Fixture f;
    RosterConfig cfg;
    cfg.enabled = true;
    cfg.max_tiles = -1;  // only a directly built record holds a negative cap
    f.roster->set_config(cfg);
    f.connected = {{A, "usb"}};
    f.pass(Json::array({f.ob(A, -40)}));
    // For the cap and the detail text a negative limit counts as 0, which even an attached USB
    // badge does not get past. The snapshot's gate still reports the raw -1.
    EXPECT_TRUE(f.macs().empty());
    EXPECT_EQ(f.candidate(A)["detail"], "tile limit 0 reached");
    EXPECT_EQ(f.roster->debug_snapshot()["gate"]["max_tiles"], -1);
  }
  {
    Fixture f;
    f.pass(Json::array({f.ob(A, -50), f.ob(B, -60)}));
    f.usb = {{C, ""}};
    // A USB badge goes to the top, above tiles already on screen. D is new and lands at the end
    // despite the strongest signal.
    f.pass(Json::array({f.ob(A, -50), f.ob(B, -60), f.ob(D, -30)}));
    EXPECT_EQ(f.macs(), (std::vector<std::string>{C, A, B, D}));
  }
}

// ---- Tile texts ---------------------------------------------------------------------------

TEST(RosterTiles, TextsStatesAndActions) {
  Fixture f;
  // Four badges cover four situations in one pass: A on USB, B on the primary slot but refused, C
  // on the secondary slot, and D merely advertising.
  f.names[A] = {{"display", "Alice Smith"}, {"sid", "S-1-5-21"}};
  f.usb = {{A, "Reader"}};
  f.connected = {{B, "primary"}, {C, "secondary"}};
  f.refused[B] = "not_badgelink";
  f.pass(Json::array({f.ob(D, -50, 0.5, "AABBCCDDEE04")}));
  const Hint a = f.tile(A);
  EXPECT_EQ(a.subtitle, "Connected by USB");
  EXPECT_EQ(a.display, "Alice Smith");
  EXPECT_EQ(a.sid, "S-1-5-21");
  EXPECT_TRUE(a.known);
  EXPECT_EQ(a.action, "fido");
  EXPECT_EQ(a.action_label, "Login with Badge");
  const Hint b = f.tile(B);
  EXPECT_EQ(b.state, STATE_FAILED);
  EXPECT_EQ(b.action_label, "This Badge needs a firmware update to sign in here");
  // A refused badge gets a label that explains why and no action, so there is nothing to select.
  EXPECT_EQ(b.action, "");
  const Hint c = f.tile(C);
  EXPECT_EQ(c.action_label, "Move this Badge to the active slot");
  EXPECT_EQ(c.action, "connect");
  const Hint d = f.tile(D);
  EXPECT_FALSE(d.known);
  EXPECT_EQ(d.subtitle, "Not registered");  // the advertised name only repeats the address
  EXPECT_EQ(d.state, STATE_ADVERTISING);
  EXPECT_EQ(d.action_label, "Connect this Badge");
}

TEST(RosterTiles, PrimarySlotStates) {
  // With the FIDO action off, a ready badge on the primary slot offers "disconnect" instead.
  Fixture f(Json{{"offer_fido_action", false}});
  f.connected = {{A, "primary"}};
  // A primary-slot badge that is not ready reads as connecting until the readiness source lets it
  // go.
  f.not_ready.insert(A);
  f.pass(Json::array());
  EXPECT_EQ(f.tile(A).state, STATE_CONNECTING);
  EXPECT_EQ(f.tile(A).action_label, "Connecting\xE2\x80\xA6");
  f.not_ready.clear();
  f.pass(Json::array());
  EXPECT_EQ(f.tile(A).state, STATE_CONNECTED);
  EXPECT_EQ(f.tile(A).action, "disconnect");
  // rfind with position 0 tests for a prefix; what follows the separator is left unchecked.
  EXPECT_EQ(f.tile(A).subtitle.rfind("Now choose Security key to sign in  \xE2\x80\xA2  ", 0), 0u);
  // A refusal takes precedence over the connected state and replaces the label.
  f.refused[A] = "retired";
  f.pass(Json::array());
  EXPECT_EQ(f.tile(A).action_label, "Your organisation has retired this Badge");
}

TEST(RosterTiles, CredentialNamesAndSignInLabel) {
  // Two rosters with the same badge. In f, names from a credential are switched off, so the badge
  // counts as unknown. In g, selecting a tile does not connect, so the sign-in label gives way to
  // the connect label although automatic FIDO is on.
  Fixture f(Json{{"name_from_credential", false}, {"auto_fido_after_connect", true}}),
      g(Json{{"auto_fido_after_connect", true}, {"auto_connect_on_select", false}});
  for (Fixture* x : {&f, &g}) x->names[A] = {{"display", "Card Holder"}, {"from_credential", "piv"}};
  f.pass(Json::array({f.ob(A, -50)}));
  g.pass(Json::array({g.ob(A, -50)}));
  EXPECT_FALSE(f.tile(A).known);
  EXPECT_EQ(f.tile(A).action_label, "Login with Badge");
  EXPECT_TRUE(g.tile(A).known);
  EXPECT_EQ(g.tile(A).action_label, "Connect this Badge");
}

TEST(RosterTiles, DiagnosticSignalFigureMovesByDeltaOnTheInterval) {
  // The figure is shown in steps of 2 dB, and with no dwell no tile is held for that reason.
  Fixture f(Json{{"show_diagnostics", true}, {"rssi_display_step", 2}, {"membership_dwell_sec", 0}});
  f.names[A] = {{"display", "Alice"}};
  Json o = Json::array({A, 0, "", -64, "", f.now()});
  f.pass(Json::array({o}));
  EXPECT_EQ(f.tile(A).display, "Alice  -64");
  EXPECT_EQ(f.tile(A).subtitle, A);  // no versions: the address alone
  f.advance(2);
  // One dB away from the shown -64 is too little to move the figure.
  o[3] = -65;
  o[5] = f.now();
  f.pass(Json::array({o}));
  EXPECT_EQ(f.tile(A).display, "Alice  -64");
  f.advance(2);
  // Three dB away is enough. -61 lies halfway between two steps and appears as -60, and since the
  // figure is part of the title, the change is recorded as a title change.
  o[3] = -61;
  o[5] = f.now();
  f.pass(Json::array({o}));
  EXPECT_EQ(f.tile(A).display, "Alice  -60");
  EXPECT_EQ(f.last_reason(), "title 'Alice  -64' -> 'Alice  -60'");

  // A USB badge without an observation: its reading is -127, which must not appear in the title as
  // if it were measured.
  Fixture u(Json{{"show_diagnostics", true}});
  u.connected = {{B, "usb"}};
  u.pass(Json::array());
  EXPECT_EQ(u.tile(B).display.find("  -"), std::string::npos);  // the unknown reading is not shown
  EXPECT_EQ(u.tile(B).subtitle, std::string("Connected by USB  \xE2\x80\xA2  ") + B);
}

// ---- Payload -------------------------------------------------------------------------------

TEST(RosterPayload, ShapeAndBridgeMember) {
  // The event trace's level is shared by the whole process, so it is reset before the test and
  // again at the end; otherwise the result would depend on which tests ran earlier.
  cp_event_trace::reset_for_testing();
  HintRoster plain;
  Json p = plain.wire_payload();
  EXPECT_EQ(p["generation"], 0);
  EXPECT_EQ(p["hints"], Json::array());
  EXPECT_EQ(p["policy"]["auto_fido_after_connect"], false);
  EXPECT_EQ(p["policy"]["cp_event_level"], 2);
  EXPECT_EQ(p["policy"].size(), 3u);
  // With no bridge source the member is left out entirely, unlike a source that answers null,
  // which yields a count of 0.
  EXPECT_FALSE(p.contains("bridge"));

  struct Case {
    Json answer;
    Json want;  // null: no bridge member
  };
  // Counts convert by the lenient integer rules and are raised to at least 0: -2 gives 0, 2.7
  // gives 2, "3" gives 3. A text that is no number, or an answer that is an array, drops the
  // member and logs a failure, while the rest of the payload still goes out.
  const std::vector<Case> cases = {
      {nullptr, {{"count", 0}, {"scanning", false}}},
      {Json::object(), {{"count", 0}, {"scanning", false}}},
      {{{"count", -2}, {"scanning", 1}}, {{"count", 0}, {"scanning", true}}},
      {{{"count", 2.7}}, {{"count", 2}, {"scanning", false}}},
      {{{"count", "3"}}, {{"count", 3}, {"scanning", false}}},
      {{{"count", "three"}}, nullptr},
      {Json::array({1}), nullptr},
  };
  for (const Case& c : cases) {
    HintRoster::Options o;
    o.sources.bridge_status = [&] { return c.answer; };
    HintRoster r(std::move(o));
    ScopedCapture cap(LOGGER_NAME);
    const Json payload = r.wire_payload();
    if (c.want.is_null()) {
      EXPECT_FALSE(payload.contains("bridge")) << c.answer.dump();
      EXPECT_TRUE(cap.contains("cp_hints: bridge status lookup failed"));
    } else {
      EXPECT_EQ(payload["bridge"], c.want) << c.answer.dump();
      EXPECT_EQ(payload["bridge"].begin().key(), "count");
    }
  }
  // Arming the trace raises the level the payload carries from 2 to 3, and a roster built earlier
  // picks it up because the level is read for each payload.
  cp_event_trace::arm(60, 3);
  EXPECT_EQ(plain.wire_payload()["policy"]["cp_event_level"], 3);
  cp_event_trace::reset_for_testing();
}

// ---- Debug snapshot ------------------------------------------------------------------------

TEST(RosterSnapshot, BeforeAnyRefresh) {
  HintRoster r;
  const Json s = r.debug_snapshot();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The member order is part of the check. The snapshot has its full shape before the first pass,
  // with null where nothing has happened yet.
  EXPECT_EQ(keys, (std::vector<std::string>{"generation", "at_ms", "enabled", "gate", "last_change", "tiles",
                                            "candidates", "candidates_total", "bridge"}));
  EXPECT_TRUE(s["at_ms"].is_null());
  EXPECT_EQ(s["enabled"], false);
  EXPECT_TRUE(s["last_change"].is_null());
  EXPECT_EQ(s["candidates_total"], 0);
  EXPECT_EQ(s["gate"]["freshness_sec"], 10.0);
}

TEST(RosterSnapshot, ListsTheFortyStrongestInOrder) {
  // The cap and the gate are opened wide, so no badge is turned away by either.
  Fixture f(Json{{"max_tiles", 50}, {"rssi_min", -200}});
  Json obs = Json::array();
  for (int i = 0; i < 45; ++i) {
    // Seventeen characters and the terminator fill the buffer exactly.
    char mac[18];
    std::snprintf(mac, sizeof mac, "AA:BB:CC:DD:%02X:%02X", i % 3, i);
    // Integer division makes pairs of equal signals: badges 0 and 1 both read -40. The first two
    // entries of the list show that such a tie leaves 00:00 ahead of 01:01.
    obs.push_back(f.ob(mac, -40 - i / 2, 1.0));
  }
  // The 46th badge has no signal reading. The total counts it, while the list stops at 40.
  obs.push_back(Json::array({"AA:BB:CC:DD:EE:FF", 0, "", -127, "", f.now()}));
  f.pass(obs);
  const Json s = f.roster->debug_snapshot();
  EXPECT_EQ(s["candidates_total"], 46);
  ASSERT_EQ(s["candidates"].size(), 40u);
  EXPECT_EQ(s["candidates"][0]["rssi"], -40);
  EXPECT_EQ(s["candidates"][0]["mac"], "AA:BB:CC:DD:00:00");
  EXPECT_EQ(s["candidates"][1]["mac"], "AA:BB:CC:DD:01:01");
  const Json& tile = s["tiles"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : tile.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"position", "hint_id", "mac", "display", "subtitle", "state", "rssi",
                                            "known", "action", "action_label", "hw_version", "fw_version",
                                            "avatar_seed", "shown_for_s", "connected_slot", "dwelling",
                                            "graced"}));
  EXPECT_EQ(tile["shown_for_s"], 0.0);
  EXPECT_EQ(tile["dwelling"], false);  // not on screen when the pass began
}

TEST(RosterSnapshot, DetailTexts) {
  const RosterConfig cfg;
  // Being on screen selects the keep floor of -76 instead of the gate of -70, as a pass would. The
  // weakest argument matters to the over-cap texts.
  auto detail = [&](Eval ev, std::int64_t rssi, bool on_screen, std::optional<std::int64_t> weakest = {},
                    std::optional<double> age = {}) {
    return HintRoster::_debug_detail(ev, rssi, age, on_screen ? -76 : -70, std::nullopt, on_screen, cfg, 5,
                                     weakest);
  };
  EXPECT_EQ(detail(Eval{{}, "below_rssi"}, -127, false), "no signal reading (gate -70 dBm)");
  EXPECT_EQ(detail(Eval{{}, "below_rssi"}, -127, true), "no signal reading (keep floor -76 dBm)");
  EXPECT_EQ(detail(Eval{{}, "stale"}, -50, false), "not heard recently (limit 10 s)");
  // The age is rounded to one decimal, 12.44 to 12.4, while the limit drops a needless ".0".
  EXPECT_EQ(detail(Eval{{}, "stale"}, -50, false, {}, 12.44), "not heard for 12.4 s (limit 10 s)");
  EXPECT_EQ(detail(Eval{{}, "over_cap"}, -50, true, -60), "tile limit 5 reached");
  EXPECT_EQ(detail(Eval{{}, "over_cap"}, -60, false, -60), "tile limit 5 reached");
  // The addition about kept slots appears for a badge that is off screen and strictly stronger
  // than the weakest value given. The two calls above miss it for one condition each: the first
  // badge is on screen, the second merely equals -60.
  EXPECT_EQ(detail(Eval{{}, "over_cap"}, -59, false, -60), "tile limit 5 reached; on-screen badges keep their slots");
  EXPECT_EQ(detail(Eval{{}, "excluded_local"}, 0, false), "this machine's own bridge / USB badge");
  // A verdict without a text of its own is returned as it stands.
  EXPECT_EQ(detail(Eval{{}, "something"}, 0, false), "something");
  ScopedCapture cap(LOGGER_NAME);
  // The waiting text needs a number of seconds. "soon" is none, so the failure is logged and the
  // bare verdict comes back in place of an exception.
  EXPECT_EQ(detail(Eval{{}, "arrival_pending", "soon"}, 0, false), "arrival_pending");
  EXPECT_TRUE(cap.contains("cp_hints: debug detail failed"));
}

TEST(RosterSnapshot, MillisecondsAreCutNotRounded) {
  Fixture f;
  // The fraction .1239 s is 123.9 ms: cutting gives 123 where rounding would give 124.
  f.clock.set_time(1700000000.1239);
  f.pass(Json::array({f.ob(A, -50)}));
  const Json s = f.roster->debug_snapshot();
  EXPECT_EQ(s["at_ms"], 1700000000123);
  EXPECT_EQ(s["last_change"]["at_ms"], 1700000000123);
}


TEST(RosterConfigChange, OnlySwitchingOffResetsTracking) {
  Fixture f;
  f.pass(Json::array({f.ob(A, -50)}));
  // Kept as a copy, so it can be compared after the configuration has changed.
  const auto before = f.roster->_tracking();
  ASSERT_EQ(before.id_by_mac.size(), 1u);
  const std::int64_t g = f.roster->generation();
  RosterConfig other = *f.roster->config();
  other.rssi_min = -60;
  f.roster->set_config(other);  // enabled to enabled
  EXPECT_EQ(f.roster->_tracking().id_by_mac, before.id_by_mac);
  EXPECT_EQ(f.roster->_tracking().shown_since, before.shown_since);
  RosterConfig off = other;
  off.enabled = false;
  f.roster->set_config(off);
  EXPECT_TRUE(f.roster->_tracking().id_by_mac.empty());
  EXPECT_TRUE(f.roster->_tracking().shown_since.empty());
  EXPECT_EQ(f.roster->hints().size(), 1u);
  // Switching off publishes nothing by itself; the tile and the generation wait for the next pass.
  EXPECT_EQ(f.roster->generation(), g);
  // Creates an entry while the roster is off, so that switching on has something it could wrongly
  // clear.
  f.roster->_id_for(B);
  f.roster->set_config(other);  // disabled to enabled resets nothing
  EXPECT_EQ(f.roster->_tracking().id_by_mac.size(), 1u);
}

TEST(RosterConfigChange, DetachedUsbSourceDropsUsbBadgesFromTheNextPass) {
  Fixture f;
  f.usb = {{A, "Reader"}};
  f.pass(Json::array());
  ASSERT_EQ(f.macs(), std::vector<std::string>{A});
  const std::int64_t g = f.roster->generation();
  // Replacing the source does not publish either. The loss of the USB badge is noticed when the
  // next pass asks for attached badges.
  f.roster->set_usb_source(nullptr);
  EXPECT_EQ(f.roster->generation(), g);
  f.pass(Json::array());
  // No longer attached: the tile stays only through its disconnect grace.
  EXPECT_EQ(f.tile(A).transport, "");
  EXPECT_EQ(f.candidate(A)["detail"], "on screen (disconnect grace, no advertisement used)");
}

TEST(RosterSnapshot, ErrorDocumentNamesTheFailure) {
  Fixture f;
  const Json e = f.roster->_debug_snapshot_error("std::bad_alloc");
  // The error document has just three members in this order, so a reader can tell it from a
  // snapshot by "error".
  EXPECT_EQ(e.dump(), R"({"generation":0,"enabled":true,"error":"std::bad_alloc"})");
}


// A USB badge whose address reads the same reversed keeps its USB entry.
TEST(RosterMends, PalindromicUsbAddressStaysConnected) {
  Fixture f;
  // A pass drops the byte-reversed form of a USB address from the connected badges. Here that form
  // is the address itself, and dropping it would remove the badge's own entry.
  const std::string pal = "AB:CD:EF:EF:CD:AB";
  f.usb = {{pal, "Reader"}};
  f.pass(Json::array());
  ASSERT_EQ(f.macs(), std::vector<std::string>{pal});
  EXPECT_EQ(f.tile(pal).transport, "usb");
}

// Badges heard once do not stay in the signal history for the roster's life.
TEST(RosterMends, SignalHistoryForgetsBadgesNoLongerHeard) {
  Fixture f;
  // -90 is under the gate, but readings are noted before a badge is judged, so both have a history
  // without having a tile.
  f.pass(Json::array({f.ob(A, -90), f.ob(B, -90)}));
  EXPECT_EQ(f.roster->_tracking().rssi_hist.size(), 2u);
  // Eleven seconds put the first readings outside the ten-second window. A is heard again and
  // keeps an entry; B is not and loses it.
  f.advance(11);
  f.pass(Json::array({f.ob(A, -90)}));
  const auto t = f.roster->_tracking();
  EXPECT_EQ(t.rssi_hist.size(), 1u);
  EXPECT_EQ(t.rssi_hist.count(A), 1u);
}

// A wall clock set back leaves readings stamped after the new "now"; they go
// at once instead of lifting the peak until the clock catches up.
TEST(RosterMends, WallClockSetBackDropsReadingsFromTheFuture) {
  Fixture f;
  HintRoster& r = *f.roster;
  auto p = [](double last_seen, int rssi) { return ParsedObs{"M", 0, "", rssi, "", last_seen}; };
  for (int i = 0; i < 3; ++i) r._note_rssi(p(10000.0 + i, -40 - i), 10000.0 + i);
  // The earlier readings are stamped 10000 to 10002, far ahead of 6403. If they stayed, the peak
  // would remain -40 for about an hour.
  r._note_rssi(p(0.0, -80), 6403.0);  // an hour back
  EXPECT_EQ(r._rssi_peak("M", 6403.0), -80);
  EXPECT_EQ(r._tracking().rssi_hist.at("M").size(), 1u);
  // Without a step back a reading stamped ahead of now is still kept.
  r._note_rssi(p(6405.0, -60), 6404.0);
  EXPECT_EQ(r._rssi_peak("M", 6404.0), -60);
  // The expiry pass drops them as well, for badges no longer heard.
  r._note_rssi(p(0.0, -70), 6500.0);
  // The time given, 3000, lies before the stamp of 6500, so the last reading counts as one from
  // the future and the badge's history goes with it.
  r._expire(0.0, 3000.0);
  EXPECT_EQ(r._tracking().rssi_hist.count("M"), 0u);

  // Through passes: a strong reading from before the step back is not the peak after it.
  Fixture g;
  g.pass(Json::array({g.ob(A, -40)}));
  ASSERT_EQ(g.tile(A).rssi_peak, -40);
  // Steps the wall clock back between two passes, as a time correction on a running machine would.
  g.clock.set_now(g.clock.now() - std::chrono::hours(1));
  g.pass(Json::array({g.ob(A, -80)}));
  const auto readings = g.roster->_tracking().rssi_hist.at(A);
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings.begin()->second, -80);
  EXPECT_EQ(g.roster->_rssi_peak(A, g.now()), -80);
}

// A hint is stamped by the roster's clock; a hint made elsewhere reads no clock.
TEST(RosterMends, HintsCarryTheRostersClock) {
  Fixture f;
  // A quarter of a second is exact in binary, so the stamp can be compared for equality.
  f.clock.set_time(1000.25);
  f.pass(Json::array({f.ob(A, -40)}));
  EXPECT_EQ(f.tile(A).issued_at, 1000.25);
  EXPECT_EQ(Hint{}.issued_at, 0.0);
}

// Extreme settings and readings saturate instead of overflowing.
TEST(RosterMends, ExtremeIntegersDoNotOverflow) {
  // The keep floor is the gate minus the hysteresis, here the lowest int64 minus the highest. It
  // must stop at the lowest value; wrapping round would give a floor of 1 and hide the badge.
  Fixture f(Json{{"rssi_min", std::numeric_limits<std::int64_t>::min()},
                 {"rssi_hysteresis_db", std::numeric_limits<std::int64_t>::max()},
                 {"show_diagnostics", true},
                 {"rssi_display_delta_db", 1},
                 {"membership_dwell_sec", 0}});
  f.pass(Json::array({Json::array({A, 0, "", std::numeric_limits<std::int64_t>::max(), "", f.now()})}));
  f.advance(3);
  // Going from the highest reading to nearly the lowest also overflows a plain difference, the one
  // that decides whether the shown figure moves. Three seconds have passed so that the figure is
  // due for an update.
  f.pass(Json::array({Json::array({A, 0, "", std::numeric_limits<std::int64_t>::min() + 1, "", f.now()})}));
  const Json s = f.roster->debug_snapshot();
  EXPECT_EQ(s["gate"]["keep_floor"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(f.macs(), std::vector<std::string>{A});
}


// Source answers may hold bytes that are not UTF-8: a pass still completes.
TEST(RosterMends, InvalidUtf8FromSourcesDoesNotFailAPass) {
  Fixture f;
  const std::string bad = "slot\xFF\xFE";
  // A and B share the unreadable slot name and are left out for sharing a slot, so the bad bytes
  // pass through that comparison too.
  f.connected = {{A, bad}, {B, bad}, {C, "primary"}};
  f.names[C] = {{"display", "Name\xC3"}};
  EXPECT_NO_THROW(f.pass(Json::array({Json::array({"AA:BB:CC:DD:EE:0\xFF", 0, "\xFF", -50, "\xFE", f.now()})})));
  EXPECT_EQ(f.macs().size(), 2u);  // C alone on its slot, and the observed badge
  EXPECT_NO_THROW(f.roster->debug_snapshot());
}

}  // namespace
}  // namespace talvenor::logon::cp_hint_roster
