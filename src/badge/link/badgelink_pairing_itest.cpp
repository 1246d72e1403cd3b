// Local pairing end to end: the software badge behind a badge tunnel, the PC
// side through the pairing flow, the ticket file and the ticket session after.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/peers/soft_badge.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/event_log_fake.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

using namespace std::chrono_literals;
namespace logging = core::logging;
namespace bt = badgelink_transport;
namespace sb = badgelink::soft_badge;
using badgelink::durer_pairing::PairingEnded;

const Bytes MAC{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};

// The badge and its links. Polls numbered from 1 across every path; the
// owner types the code at poll `type_at` and chooses `days`.
struct World {
  // Shared by the badge, the tunnels and the PC side in these tests, so one sleep moves time for
  // all of them.
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<badgelink::InMemoryKeyStore> store = std::make_shared<badgelink::InMemoryKeyStore>();
  std::unique_ptr<sb::SoftBadge> badge;
  std::optional<std::string> code;
  std::int64_t allows = -1;
  int polls = 0;
  int type_at = 1;
  std::int64_t days = 30;
  // Numbers of polls that throw. A failing poll uses up its number, so type_at has to count the
  // failures too.
  std::set<int> failing_polls;
  bool gone = false;
  std::vector<std::string> closed;
  std::function<void()> on_poll;  // runs on the pairing's thread before each poll

  World() {
    // The badge's clock reads the World's fake clock through this, so a World must stay where it
    // was built.
    badge = std::make_unique<sb::SoftBadge>(
        store, MAC, sb::SoftBadgeOptions{.clock = [this] { return static_cast<std::int64_t>(bt::mono_s(clock)); }});
  }
};

// One link to the badge. Protocol frames go straight to the badge and never fail here, while other
// operations are treated as polls, which can be counted, held up, dropped or used to type the
// code. The state lives in the World, so a replacement path carries on where the first one
// stopped.
class SoftPath final : public bt::TunnelPath {
 public:
  SoftPath(World& w, std::string name) : w_(w), name_(std::move(name)) {}
  bt::SubAnswer sub_call(int op, const Bytes& payload, double) override {
    if (op == bt::TUNNEL_OP_BADGELINK) return {bt::ST_OK, w_.badge->on_ble_frame(payload).value_or(Bytes{})};
    if (w_.on_poll) w_.on_poll();
    const int n = ++w_.polls;
    if (w_.gone || w_.failing_polls.count(n)) throw bt::BadgeTransportError("the link dropped");
    // Matches one poll number only: if the code has not been shown by then, it is never typed.
    // With it, the owner's choice is made in the same poll, before the result is asked for below.
    if (n == w_.type_at && w_.code) {
      EXPECT_TRUE(w_.badge->pair_enter_code(*w_.code));
      w_.badge->pair_choose(w_.days);
    }
    return {bt::ST_OK, w_.badge->pairing_result().value_or(Bytes{})};
  }
  void close() override { w_.closed.push_back(name_); }
  std::string label() const override { return name_; }

 private:
  World& w_;
  std::string name_;
};

// Adds the PC side to the World: settings, sealing, sources and a supply of fresh paths. The World
// base is built first, so the clock and sleeper exist when the sources take their addresses.
struct Scene : World {
  talvenor::testing::TempDir dir{"pairing-e2e"};
  Json section = Json{{"time_url", "off"}};
  badgelink_durer::Anchor anchor;
  int fresh_paths = 0;
  bool offer_fresh = true;
  std::vector<double> reconnects;
  std::optional<ScopedSources> scope;
  platform::event_log::ScopedReportRecorder audit;

  Scene() {
    set_root(dir.path() / "badgelink_pairing");
    Sources s;
    s.effective_settings = [this] { return Json{{std::string(SECTION), section}}; };
    s.getenv = [](const std::string&) { return std::optional<std::string>(); };
    s.anchor = &anchor;
    s.clock = &clock;
    s.sleeper = &sleeper;
    s.protect = [](std::string_view p) { return "blob:" + std::string(p); };
    s.unprotect = [](std::string_view b) { return std::string(b.substr(5)); };
    s.transport_for = [this](const Bytes& mac) -> std::unique_ptr<bt::BadgeTunnel> {
      EXPECT_EQ(mac, MAC);
      if (!offer_fresh) return nullptr;
      // Counts only the paths handed out, not the searches that found nothing.
      ++fresh_paths;
      return std::make_unique<bt::BadgeTunnel>(std::make_unique<SoftPath>(*this, "fresh"), options());
    };
    s.reconnect = [this](const Bytes&, double left) { reconnects.push_back(left); };
    s.hostname = [] { return std::optional<std::string>("desk-7"); };
    scope.emplace(std::move(s));
  }
  ~Scene() { set_root(std::nullopt); }
  bt::TunnelOptions options() { return bt::TunnelOptions{.sleeper = &sleeper, .clock = &clock}; }
  // Joins the two ends: the code the PC would display is stored where SoftPath picks it up as the
  // owner's typing. It must be passed to pair(), or no code is ever entered.
  OnCode on_code() {
    return [this](const std::string& c, std::int64_t a) {
      code = c;
      allows = a;
    };
  }
};

TEST(PairingEndToEnd, RememberedBadgeThenItsTicketSession) {
  Scene s;
  // The first poll finds nothing and the second one enters the code, so the result arrives only
  // after a wait.
  s.type_at = 2;
  bt::BadgeTunnel tunnel(std::make_unique<SoftPath>(s, "first"), s.options());
  const auto link = pairing_tunnel(tunnel);
  logging::ScopedCapture cap(LOGGER_NAME);
  const auto r = pair(*link, std::string("aa:bb:cc:01:02:03"), s.on_code(), {.origin = "console"});

  ASSERT_TRUE(s.code);
  EXPECT_EQ(s.code->size(), 6u);
  EXPECT_EQ(s.allows, badgelink::pairing::ALLOW_REMEMBER);
  EXPECT_EQ(r.days, 30);
  ASSERT_TRUE(r.ticket && r.k_ticket);
  EXPECT_EQ(s.badge->paired_recent.at(0).name, "desk-7");
  const std::string until = "2024-01-31";  // the fake PC's 2024-01-01 and 30 days
  EXPECT_TRUE(cap.contains("badgelink pairing: AA:BB:CC:01:02:03 remembers this PC until " + until));
  ASSERT_EQ(s.audit.reports().size(), 1u);
  EXPECT_EQ(s.audit.reports()[0].text, std::string(AUDIT_PREFIX) + "badge AA:BB:CC:01:02:03 paired with this PC "
                                                                   "(console), remembered until " + until);
  EXPECT_EQ(s.audit.reports()[0].type, platform::event_log::ReportType::Information);
  // A badge without a clock of its own took the PC's time: nothing to confirm.
  EXPECT_EQ(r.time_proposal, badgelink::time_authority::PROPOSE_NOT_NEEDED);
  EXPECT_FALSE(cap.contains("asks its owner to confirm this PC's date"));
  EXPECT_FALSE(pairing_in_settings(MAC));

  // The kept ticket opens a ticket session with the badge.
  const auto plugin = plugin_for(MAC);
  ASSERT_NE(plugin, nullptr);
  // plugin_for has only the address to go by, so a match with the result's ticket shows that the
  // ticket survived being sealed, stored and opened again.
  EXPECT_EQ(plugin->ticket(), *r.ticket);
  const auto sess = plugin->open_session([&](const Bytes& frame) { return s.badge->on_ble_frame(frame); });
  ASSERT_TRUE(sess->session_id);
  // Both ends must name the same session; a session set up on the PC alone would not be enough.
  EXPECT_EQ(s.badge->session_id(), sess->session_id);
}

TEST(PairingEndToEnd, ABadgeWhoseClockDisagreesAsksItsOwner) {
  Scene s;
  // The badge's own clock runs a year ahead of this PC's, and no signed time is to be had.
  s.badge->_local_clock_forward(static_cast<sb::Seconds>(s.clock.time()) + 365 * 86400, std::nullopt);
  bt::BadgeTunnel tunnel(std::make_unique<SoftPath>(s, "first"), s.options());
  const auto link = pairing_tunnel(tunnel);
  logging::ScopedCapture cap(LOGGER_NAME);
  const auto r = pair(*link, MAC, s.on_code());
  EXPECT_EQ(r.time_proposal, badgelink::time_authority::PROPOSE_ASKING);
  EXPECT_TRUE(cap.contains("badgelink pairing: AA:BB:CC:01:02:03 asks its owner to confirm this PC's date (no signed "
                           "time to be had)"));
}

TEST(PairingEndToEnd, TwoFailedPollsMoveThePairingOntoAFreshPath) {
  Scene s;
  // Poll 1 is quiet, 2 and 3 fail in a row and bring in the fresh path, poll 4 is quiet there, and
  // poll 5 types the code.
  s.failing_polls = {2, 3};
  s.type_at = 5;
  bt::BadgeTunnel tunnel(std::make_unique<SoftPath>(s, "first"), s.options());
  const auto link = pairing_tunnel(tunnel);
  const auto r = pair(*link, MAC, s.on_code());
  EXPECT_TRUE(r.ticket);
  EXPECT_EQ(s.fresh_paths, 1);
  // The link swaps the path inside the caller's own tunnel, so the label changes on the same
  // object. The old path is closed by the swap, while the fresh one is still open here.
  EXPECT_EQ(tunnel.label(), "fresh");
  EXPECT_EQ(s.closed, std::vector<std::string>{"first"});
  // A fresh path was found at once, so nobody had to ask for the badge back.
  EXPECT_TRUE(s.reconnects.empty());
  EXPECT_TRUE(_load().contains("030201ccbbaa"));
}

TEST(PairingEndToEnd, ABadgeGoneTenSecondsEndsThePairing) {
  Scene s;
  // Only polls are affected. The hello and reveal still get through, so the pairing reaches its
  // waiting stage before the link is missed.
  s.gone = true;
  s.offer_fresh = false;
  bt::BadgeTunnel tunnel(std::make_unique<SoftPath>(s, "first"), s.options());
  const auto link = pairing_tunnel(tunnel);
  const double start = bt::mono_s(s.clock);
  try {
    pair(*link, MAC, s.on_code());
    ADD_FAILURE() << "the pairing went on";
  } catch (const PairingEnded& e) {
    EXPECT_EQ(e.reason(), badgelink::pairing::ENDED_LINK_LOST);
  }
  EXPECT_EQ(s.reconnects, std::vector<double>{LINK_GONE_SEC});
  // Gone at the second failing poll (0.5 s in), ended 10 s after that.
  EXPECT_DOUBLE_EQ(bt::mono_s(s.clock) - start, 10.5);
  EXPECT_TRUE(s.audit.reports().empty());
  EXPECT_FALSE(pairing_in_settings(MAC));
}

TEST(PairingEndToEnd, SessionModeKeepsNoTicket) {
  Scene s;
  s.section["mode"] = "session";
  bt::BadgeTunnel tunnel(std::make_unique<SoftPath>(s, "first"), s.options());
  const auto link = pairing_tunnel(tunnel);
  logging::ScopedCapture cap(LOGGER_NAME);
  const auto r = pair(*link, MAC, s.on_code());
  EXPECT_TRUE(r.ticket);  // the badge still offered one
  EXPECT_TRUE(cap.contains("would remember this PC, but this PC is set to pair for this session only"));
  // Nothing at all was stored, although the badge did its part and the result carries a ticket.
  EXPECT_EQ(_load(), Json::object());
  ASSERT_EQ(s.audit.reports().size(), 1u);
  EXPECT_EQ(s.audit.reports()[0].text,
            std::string(AUDIT_PREFIX) + "badge AA:BB:CC:01:02:03 paired with this PC (logon) for this session only");
  // The hand-off plug-in still carries this session's ticket.
  EXPECT_EQ(handoff_plugin(r)->ticket(), *r.ticket);
}

TEST(PairingEndToEnd, TheSettingsWindowTakesOverTheLogonScreensPairing) {
  Scene s;
  s.type_at = 1000;  // nobody types during the sign-in screen's pairing
  std::atomic<bool> polling{false};
  std::atomic<bool> entered{false};
  // Runs on the sign-in thread. It reports that the first poll has begun and then holds that poll
  // until the console has entered; later polls pass at once because entered stays true. The wait
  // is limited to 10,000 steps, so a failing test does not hang for good.
  s.on_poll = [&] {
    polling = true;
    for (int i = 0; i < 10000 && !entered; ++i) std::this_thread::sleep_for(1ms);
  };
  bt::BadgeTunnel logon_tunnel(std::make_unique<SoftPath>(s, "logon"), s.options());
  const auto logon_link = pairing_tunnel(logon_tunnel);
  // Written on the sign-in thread and read only after join(), so it needs no lock.
  std::string logon_error;
  std::thread logon([&] {
    try {
      pair(*logon_link, MAC, s.on_code());
    } catch (const std::exception& e) {
      logon_error = e.what();
    }
  });
  // The console must not enter before the sign-in pairing is registered, or that pairing would be
  // refused as busy instead of being cancelled.
  for (int i = 0; i < 10000 && !polling; ++i) std::this_thread::sleep_for(1ms);
  StopFlag console;
  // An exception leaving this point would destroy a thread that is still joinable and end the
  // process. Catching it also lets entered be set, which releases the waiting poll.
  try {
    console = _enter(MAC, "console");
  } catch (const PairingBusy& e) {
    ADD_FAILURE() << e.what();
  }
  entered = true;
  logon.join();
  EXPECT_EQ(logon_error, "the pairing was cancelled on the PC");
  EXPECT_TRUE(pairing_in_settings(MAC));  // the sign-in screen's leave kept the console's entry
  _leave(MAC, console);
  EXPECT_FALSE(pairing_in_settings(MAC));
}

// The pairing section read through the settings cache with the machine's
// registry document laid over the console's.
TEST(PairingSettingsCache, TheRegistryDocumentThroughTheRealCache) {
  namespace cache = settings::settings_cache;
  namespace reg = settings::registry_settings;
  // These stores belong to the process, not to the test, so they are cleared before and after. The
  // inner block ends first, taking the temporary registry and the sources with it.
  cache::reset_for_tests();
  reg::reset_for_tests();
  settings::local_overrides::reset_for_tests();
  {
    platform::TempRegistry hive(true);
    // Odd values are warned once per process and value: this run's own words.
    const std::string tag = std::to_string(::getpid()) + "-" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    Json doc = Json::object();
    doc[std::string(SECTION)] = Json{{"mode", "sometimes-" + tag},
                                     {"logon_screen", "maybe-" + tag},
                                     {"max_days", "many-" + tag},
                                     {"time_url", " OFF "}};
    hive->create_key(platform::HKLM, reg::LOCAL_KEY)
        .set_value(reg::VALUE_NAME, platform::RegistryValue::sz(doc.dump()));
    reg::refresh();
    cache::set_effective_settings(settings::Json{{std::string(SECTION), settings::Json{{"require_sealed", true}}}});

    std::optional<std::string> env;
    badgelink_durer::Anchor anchor;
    // The getenv source reads env through a reference, so the assignments further down take effect
    // without a new scope.
    Sources s;  // no effective_settings: the process's cache
    s.getenv = [&env](const std::string& name) {
      return name == LOCAL_PAIRING_ENV ? env : std::optional<std::string>();
    };
    s.anchor = &anchor;
    ScopedSources scope(std::move(s));

    logging::ScopedCapture cap(LOGGER_NAME);
    const Json got = settings();
    // Unusable values fall back one by one: mode to "remember", logon_screen to true and max_days
    // to 0. The time_url " OFF " is accepted despite its blanks and capitals and becomes an empty
    // string, so it adds no fourth warning.
    EXPECT_EQ(got["mode"], "remember");
    EXPECT_EQ(got["logon_screen"], true);
    EXPECT_EQ(got["max_days"], 0);
    EXPECT_EQ(got["time_url"], "");
    const std::vector<std::string> warned = cap.handler().messages_at(logging::WARNING);
    EXPECT_EQ(warned.size(), 3u);
    for (const char* key : {"mode", "logon_screen", "max_days"}) {
      const std::string head = "badgelink pairing: badgelink_pairing." + std::string(key) + " = '";
      // rfind with position 0 tests whether the text starts with head. Looking for the tag as well
      // makes sure that the warning quotes this run's value.
      EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                              [&](const std::string& w) { return w.rfind(head, 0) == 0 && w.find(tag) != w.npos; }),
                1)
          << key;
    }
    cap.clear();
    (void)settings();
    EXPECT_TRUE(cap.handler().messages_at(logging::WARNING).empty());  // once each
    EXPECT_FALSE(time_source());                                        // " OFF " switches signed time off

    // Still on with max_days at 0, so that value alone does not switch pairing off.
    EXPECT_TRUE(enabled());
    env = "0";
    // The environment switch is read at each call and wins over the settings; "0" also closes the
    // sign-in screen's pairing.
    EXPECT_FALSE(enabled());
    EXPECT_FALSE(logon_pairing_allowed());
    env = "1";
    EXPECT_TRUE(enabled());
  }
  cache::reset_for_tests();
  reg::reset_for_tests();
  settings::local_overrides::reset_for_tests();
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
