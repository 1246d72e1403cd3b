// One roster through a table of passes: hysteresis, dwell, arrival debounce,
// disconnect grace, the tile cap, a USB badge, hint-id lifetimes, wall-clock
// steps and switching off. Time is a fake clock whose wall and monotonic
// readings the table sets apart, as a system time change does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/clock_fake.h"
#include "logon/pipe/cp_hint_roster.h"

namespace talvenor::logon::cp_hint_roster {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;

constexpr const char* A = "AA:00:00:00:00:0A";
constexpr const char* B = "AA:00:00:00:00:0B";
constexpr const char* C = "AA:00:00:00:00:0C";
constexpr const char* D = "AA:00:00:00:00:0D";
constexpr const char* E = "AA:00:00:00:00:0E";
constexpr const char* U = "10:20:30:40:50:60";
constexpr const char* U_REVERSED = "60:50:40:30:20:10";

struct World {
  core::FakeClock clock;
  core::Clock::WallTime wall0 = clock.now();
  core::Clock::MonoTime mono0 = clock.monotonic();
  Json connected = Json::object();
  Json usb = Json::object();
  Json excluded = Json::array();
  std::map<std::string, std::string> ids;  // address -> hint id first seen
  std::unique_ptr<HintRoster> roster;

  World() {
    HintRoster::Options o;
    o.config = std::make_shared<const RosterConfig>(RosterConfig::from_dict(
        Json{{"enabled", true}, {"rssi_min", -70}, {"rssi_hysteresis_db", 6}, {"membership_dwell_sec", 10},
             {"arrival_debounce_sec", 3}, {"disconnect_grace_sec", 10}, {"max_tiles", 3}}));
    o.clock = &clock;
    o.sources.connected_macs = [this] { return connected; };
    o.sources.usb_badges = [this] { return usb; };
    o.sources.exclude_macs = [this] { return excluded; };
    roster = std::make_unique<HintRoster>(std::move(o));
  }

  // Monotonic `at` seconds after the start; the wall clock `shift` seconds off.
  void set_time(double at, double shift) {
    clock.set_monotonic(mono0 + duration_cast<core::Clock::Duration>(duration<double>(at)));
    clock.set_now(wall0 + duration_cast<core::Clock::Duration>(duration<double>(at + shift)));
  }
  double wall() const { return duration<double>(clock.now().time_since_epoch()).count(); }

  std::string id(const std::string& mac) const { return ids.at(mac); }
  std::string verdict(const std::string& mac) const {
    const Json s = roster->debug_snapshot();
    for (const Json& c : s["candidates"]) {
      if (c["mac"] == mac) return c["verdict"].get<std::string>() + ": " + c["detail"].get<std::string>();
    }
    return "";
  }
};

struct Step {
  double at;     // monotonic seconds since the start
  double shift;  // wall clock minus the true time, seconds
  std::vector<std::pair<const char*, int>> heard;  // observations stamped now
  std::function<void(World&)> before;              // source changes
  std::vector<const char*> tiles;                  // expected tile order; {"-"} skips the pass
  std::function<void(World&)> check;
};

TEST(RosterScenario, TableOfPasses) {
  World w;
  const std::vector<Step> steps = {
      // Arrival debounce: A waits 3 s before its tile appears.
      {0, 0, {{A, -60}}, nullptr, {},
       [](World& w) { EXPECT_EQ(w.verdict(A), "arrival_pending: in range 0.0 s of 3 s"); }},
      {1, 0, {{A, -60}}, nullptr, {}, nullptr},
      {3, 0, {{A, -60}}, nullptr, {A}, nullptr},
      // Hysteresis: on screen A keeps its tile at -71 (keep floor -76); new B at -71 is refused.
      {4, 0, {{A, -71}, {B, -71}}, nullptr, {A},
       [](World& w) { EXPECT_EQ(w.verdict(B), "below_rssi: -71 dBm is below the -70 dBm gate"); }},
      {5, 0, {{A, -76}, {B, -65}}, nullptr, {A}, nullptr},
      // -77 is under the keep floor, but A is inside its 10 s dwell.
      {8, 0, {{A, -77}, {B, -65}}, nullptr, {A, B},
       [](World& w) { EXPECT_EQ(w.verdict(A), "shown: on screen (dwell)"); }},
      // A wall clock set back an hour changes nothing: the dwell still ends 10 s after A appeared.
      {12, -3600, {{A, -77}, {B, -65}}, nullptr, {A, B}, nullptr},
      {13, -3600, {{A, -77}, {B, -65}}, nullptr, {B},
       [](World& w) { EXPECT_EQ(w.verdict(A), "below_rssi: -77 dBm is below the -76 dBm keep floor"); }},
      // A's departed id: 15 s for a connect, 120 s for other requests, whatever the wall clock does.
      {28, -3600, {}, nullptr, {"-"},
       [](World& w) {
         EXPECT_EQ(w.roster->resolve_for_connect(w.id(A)), A);
         EXPECT_EQ(w.roster->mac_of_visible(w.id(A)), std::nullopt);
       }},
      {28.5, +3600, {}, nullptr, {"-"},
       [](World& w) {
         EXPECT_EQ(w.roster->resolve_for_connect(w.id(A)), std::nullopt);
         EXPECT_EQ(w.roster->resolve(w.id(A)), A);
       }},
      // Three strong newcomers against a cap of 3: B keeps its slot, C and D fill the cap.
      {29, 0, {{B, -65}, {C, -40}, {D, -45}, {E, -50}}, nullptr, {B}, nullptr},
      {32, 0, {{B, -65}, {C, -40}, {D, -45}, {E, -50}}, nullptr, {B, C, D},
       [](World& w) { EXPECT_EQ(w.verdict(E), "over_cap: tile limit 3 reached; on-screen badges keep their slots"); }},
      // Wall clock forward an hour, stamps following it: no tile and no id changes.
      {33, +3600, {{B, -65}, {C, -40}, {D, -45}, {E, -50}}, nullptr, {B, C, D},
       [](World& w) {
         for (const Hint& h : w.roster->hints()) EXPECT_EQ(h.hint_id, w.id(h.mac));
       }},
      {34, -3600, {{B, -65}, {C, -40}, {D, -45}, {E, -50}}, nullptr, {B, C, D}, nullptr},
      // C connects on the primary slot and goes quiet: its grace keeps the tile for 10 s.
      {40, 0, {{B, -65}, {C, -40}, {D, -45}}, [](World& w) { w.connected = {{C, "primary"}}; }, {B, C, D}, nullptr},
      {41, 0, {{B, -65}, {D, -45}}, [](World& w) { w.connected = Json::object(); }, {B, C, D},
       [](World& w) { EXPECT_EQ(w.verdict(C), "shown: on screen (disconnect grace, no advertisement used)"); }},
      {50.9, +3600, {{B, -65}, {D, -45}}, nullptr, {B, C, D}, nullptr},
      {51, -3600, {{B, -65}, {D, -45}}, nullptr, {B, D}, nullptr},
      // A USB badge listed as this machine's own is shown; its reversed key on the primary slot is not a badge.
      {52, 0, {{B, -65}, {D, -45}},
       [](World& w) {
         w.excluded = Json::array({U, "AA-00-00-00-00-0E"});
         w.usb = {{U, "Talvenor Badge Reader"}};
         w.connected = {{U_REVERSED, "primary"}};
       },
       {U, B, D},
       [](World& w) {
         const Hint u = w.roster->hints().front();
         EXPECT_EQ(u.transport, TRANSPORT_USB);
         EXPECT_EQ(u.reader, "Talvenor Badge Reader");
         EXPECT_EQ(w.verdict(U_REVERSED), "");
       }},
      // A's id ages out exactly 120 s after it left (at 13 s).
      {133, 0, {}, nullptr, {"-"}, [](World& w) { EXPECT_EQ(w.roster->resolve(w.id(A)), A); }},
      {133.5, 0, {}, nullptr, {"-"}, [](World& w) { EXPECT_EQ(w.roster->resolve(w.id(A)), std::nullopt); }},
      // Switched off: the next pass empties the list.
      {134, 0, {{B, -65}, {D, -45}},
       [](World& w) {
         RosterConfig off = *w.roster->config();
         off.enabled = false;
         w.roster->set_config(off);
       },
       {},
       [](World& w) {
         EXPECT_EQ(w.roster->debug_snapshot()["last_change"]["reason"], "disabled: count 3 -> 0");
       }},
  };

  std::int64_t last_generation = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at));
    w.set_time(s.at, s.shift);
    if (s.before) s.before(w);
    const bool skip = s.tiles.size() == 1 && std::string(s.tiles[0]) == "-";
    if (!skip) {
      Json obs = Json::array();
      for (const auto& [mac, rssi] : s.heard) obs.push_back(Json::array({mac, 2, "3.1", rssi, "", w.wall()}));
      w.roster->refresh(obs);
      std::vector<std::string> got;
      for (const Hint& h : w.roster->hints()) {
        got.push_back(h.mac);
        auto [it, added] = w.ids.try_emplace(h.mac, h.hint_id);
        EXPECT_EQ(it->second, h.hint_id) << h.mac << " changed its id";
      }
      EXPECT_EQ(got, std::vector<std::string>(s.tiles.begin(), s.tiles.end()));
    }
    if (s.check) s.check(w);
    EXPECT_GE(w.roster->generation(), last_generation);
    last_generation = w.roster->generation();
  }
}

// Without the monotonic measure a clock set back would freeze the displayed
// signal figure: here it still moves once the interval has passed.
TEST(RosterScenario, SignalFigureIntervalIgnoresWallSteps) {
  World w;
  w.roster->set_config(RosterConfig::from_dict(Json{{"enabled", true}, {"show_diagnostics", true}}));
  auto pass = [&](int rssi) {
    w.roster->refresh(Json::array({Json::array({A, 0, "", rssi, "", w.wall()})}));
    return w.roster->hints().at(0).display;
  };
  w.set_time(0, 0);
  EXPECT_NE(pass(-60).find("  -60"), std::string::npos);
  w.set_time(2, -3600);
  EXPECT_NE(pass(-50).find("  -50"), std::string::npos);
  w.set_time(3, +3600);  // the interval (2 s) has not passed: the figure stays
  EXPECT_NE(pass(-40).find("  -50"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::logon::cp_hint_roster
