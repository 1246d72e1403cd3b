#include "logon/sessions/logonui_recycler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "logon/sessions/monitor_webauthn.h"
#include "platform/event_log_fake.h"

namespace talvenor::logon::logonui_recycler {
namespace {

using core::FakeClock;

Json proc(std::int64_t pid, double private_mb, std::optional<std::int64_t> gdi = std::nullopt, int session = 1) {
  Json p = {{"pid", pid}, {"session", session}, {"uptime_s", 500}, {"private_mb", private_mb}, {"ws_mb", 10.0}};
  if (gdi) {
    p["gdi_objects"] = *gdi;
    p["gdi_bitmaps"] = *gdi / 2;
  }
  return p;
}

// A recycler over scripted collaborators on a fake clock.
struct Rig {
  FakeClock clock;
  Json sample = {{"procs", Json::array({proc(700, 1500.0)})}};
  Json console = {{"session_id", 1}, {"state", "locked"}};
  Json cfg = load_config(Json::object());
  bool fido = false;
  bool fido_throws = false;
  bool latch = false;
  std::optional<double> quiet = 3600.0;
  bool terminate_ok = true;
  std::vector<std::int64_t> terminated;
  std::vector<Json> events;
  int snapshots = 0;
  int console_calls = 0;
  std::function<void()> before_second_console;  // runs on the acting check's second console look
  std::function<void()> before_second_look;  // runs on the third snapshot: the acting check's second look
  bool with_pipeline = true;
  bool add_event_throws = false;
  // Set: the view's sign-in monitor link, instead of the scripted one.
  std::optional<std::function<bool()>> fido_link_override;

  std::unique_ptr<LogonUiRecycler> make() {
    View v;
    if (with_pipeline) {
      v.is_fido_in_progress = [this] {
        if (fido_throws) throw std::runtime_error("monitor gone");
        return fido;
      };
      if (fido_link_override) v.is_fido_in_progress = *fido_link_override;
      v.logon_screen_quiet_for = [this] { return quiet; };
      v.add_event = [this](const Json& e, const std::string& type, const Json& before, const Json& after) {
        if (add_event_throws) throw std::runtime_error("pipeline stopped");
        EXPECT_EQ(type, "service");
        EXPECT_EQ(before, Json::object());
        EXPECT_EQ(after, Json::object());
        events.push_back(e);
      };
    }
    Collaborators c;
    c.snapshot = [this] {
      if (++snapshots == 3 && before_second_look) before_second_look();
      return sample;
    };
    c.console = [this]() -> std::optional<Json> {
      if (++console_calls == 3 && before_second_console) before_second_console();
      if (console.is_null()) return std::nullopt;
      return console;
    };
    c.terminate = [this](std::int64_t pid) {
      terminated.push_back(pid);
      return terminate_ok;
    };
    c.config = [this] { return cfg; };
    c.bridge_exclusive_active = [this] { return latch; };
    c.clock = &clock;
    return std::make_unique<LogonUiRecycler>(std::move(v), std::move(c));
  }
};

TEST(LogonUiRecyclerConfig, ReadsBoundsAndKeepsDefaultsForBadValues) {
  EXPECT_EQ(load_config(Json::object()), DEFAULTS());
  EXPECT_EQ(load_config(Json{{"logonui_recycle", "on"}}), DEFAULTS());

  core::logging::ScopedCapture cap("talvenor_durer.logonui_recycler");
  const Json cfg = load_config(Json{{"logonui_recycle",
                                     {{"enabled", 0},
                                      {"quiet_sec", 600.9},
                                      {"max_per_day", 100},
                                      {"max_private_mb", 200},
                                      {"max_gdi_objects", true},
                                      {"min_interval_sec", "300"}}}});
  EXPECT_EQ(cfg["enabled"], true);
  EXPECT_EQ(cfg["quiet_sec"], 600);
  EXPECT_TRUE(cfg["quiet_sec"].is_number_integer());
  EXPECT_EQ(cfg["max_per_day"], 4);
  EXPECT_EQ(cfg["max_private_mb"], 200);
  EXPECT_EQ(cfg["max_gdi_objects"], 6000);
  EXPECT_EQ(cfg["min_interval_sec"], 3600);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"logonui_recycle.max_per_day=100 outside 1..48; keeping 4"});

  cap.clear();
  const Json edge = load_config(Json{{"logonui_recycle",
                                      {{"enabled", false}, {"max_private_mb", 16384}, {"quiet_sec", 59.5}}}});
  EXPECT_EQ(edge["enabled"], false);
  EXPECT_EQ(edge["max_private_mb"], 16384);
  EXPECT_EQ(edge["quiet_sec"], 600);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"logonui_recycle.quiet_sec=59.5 outside 60..86400; keeping 600"});
}

TEST(LogonUiRecyclerConfig, OverLimitReasons) {
  const Json cfg = DEFAULTS();
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {proc(1, 1024.4), "private 1024 MB >= 1024 MB"},
      {proc(1, 1024.0, 7000), "private 1024 MB >= 1024 MB"},  // memory is reported first
      {proc(1, 300.0, 6000), "GDI objects 6000 >= 6000"},
      {proc(1, 1023.9, 5999), std::nullopt},
      {Json{{"pid", 1}, {"private_mb", nullptr}, {"gdi_objects", "9999"}}, std::nullopt},
      {Json{{"pid", 1}, {"private_mb", true}}, std::nullopt},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(_over(p, cfg), want) << p.dump();
}

TEST(LogonUiRecycler, DecisionsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string second;  // word of the second check (the first only confirms)
  };
  const Case cases[] = {
      {"recycled", [](Rig&) {}, "recycled"},
      {"fido in progress", [](Rig& r) { r.fido = true; }, "fido_in_progress"},
      {"fido unknown", [](Rig& r) { r.fido_throws = true; }, "fido_state_unknown"},
      {"bridge latch", [](Rig& r) { r.latch = true; }, "bridge_exclusive"},
      {"no quiet time", [](Rig& r) { r.quiet.reset(); }, "no_activity_signal"},
      {"nan quiet time", [](Rig& r) { r.quiet = std::nan(""); }, "no_activity_signal"},
      {"no pipeline", [](Rig& r) { r.with_pipeline = false; }, "no_activity_signal"},
      {"screen in use", [](Rig& r) { r.quiet = 599.0; }, "screen_in_use"},
      {"quiet exactly enough", [](Rig& r) { r.quiet = 600.0; }, "recycled"},
      {"terminate failed", [](Rig& r) { r.terminate_ok = false; }, "terminate_failed"},
      {"console unlocked before acting",
       [](Rig& r) { r.before_second_console = [&r] { r.console["state"] = "unlocked"; }; }, "changed_before_acting"},
      {"other pid before acting",
       [](Rig& r) { r.before_second_look = [&r] { r.sample["procs"] = Json::array({proc(701, 2000.0)}); }; },
       "changed_before_acting"},
      {"sign-in started before acting", [](Rig& r) { r.before_second_look = [&r] { r.fido = true; }; },
       "changed_before_acting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    auto rec = r.make();
    EXPECT_EQ(rec->tick(), "confirming");
    EXPECT_EQ(rec->tick(), c.second);
    EXPECT_EQ(rec->last_decision(), c.second);
    const bool ended = c.second == "recycled" || c.second == "terminate_failed";
    EXPECT_EQ(r.terminated.size(), ended ? 1u : 0u);
    EXPECT_EQ(r.events.size(), c.second == "recycled" && r.with_pipeline ? 1u : 0u);
  }
}

TEST(LogonUiRecycler, EarlyWordsClearTheStrikes) {
  Rig r;
  auto rec = r.make();
  r.cfg["enabled"] = false;
  EXPECT_EQ(rec->tick(), "disabled");
  r.cfg["enabled"] = true;
  EXPECT_EQ(rec->tick(), "confirming");
  r.console["state"] = "unlocked";
  EXPECT_EQ(rec->tick(), "console_unlocked");
  r.console["state"] = "signed_out";
  EXPECT_EQ(rec->tick(), "confirming");  // counting starts again
  r.console = nullptr;
  EXPECT_EQ(rec->tick(), "console_unlocked");
  r.console = {{"session_id", 1}, {"state", "locked"}};
  r.sample["procs"] = Json::array({proc(700, 100.0), proc(9, 5000.0, std::nullopt, 2)});  // other session
  EXPECT_EQ(rec->tick(), "under_threshold");
  r.sample["procs"] = Json::array({proc(700, 1500.0)});
  EXPECT_EQ(rec->tick(), "confirming");
  r.sample["procs"] = Json::array({proc(701, 1500.0)});
  EXPECT_EQ(rec->tick(), "confirming");  // another candidate starts at one
  EXPECT_EQ(rec->tick(), "recycled");
  EXPECT_EQ(r.terminated, std::vector<std::int64_t>{701});
}

TEST(LogonUiRecycler, HindranceKeepsCountingSoTheFirstClearCheckActs) {
  Rig r;
  auto rec = r.make();
  r.quiet = 10.0;
  EXPECT_EQ(rec->tick(), "confirming");
  EXPECT_EQ(rec->tick(), "screen_in_use");
  EXPECT_EQ(rec->tick(), "screen_in_use");
  r.quiet = 900.0;
  EXPECT_EQ(rec->tick(), "recycled");
}

TEST(LogonUiRecycler, RateLimitsOnTheMonotonicClock) {
  Rig r;
  r.cfg["max_per_day"] = 2;
  r.cfg["min_interval_sec"] = 300;
  auto rec = r.make();
  auto recycle_now = [&] {
    rec->tick();
    return rec->tick();
  };
  EXPECT_EQ(rec->tick(), "confirming");
  EXPECT_EQ(rec->tick(), "recycled");
  r.clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(recycle_now(), "rate_limited");
  r.clock.advance(std::chrono::seconds(1));  // exactly the interval passes
  EXPECT_EQ(rec->tick(), "recycled");
  r.clock.advance(std::chrono::seconds(3600));
  EXPECT_EQ(recycle_now(), "daily_cap");
  // A wall clock set forward a day changes nothing: the window is monotonic.
  r.clock.set_time(r.clock.time() + 2 * 86400);
  EXPECT_EQ(rec->tick(), "daily_cap");
  // The first recycle is exactly 86400 s old: it still counts.
  r.clock.advance(std::chrono::seconds(86400 - 3600 - 300));
  EXPECT_EQ(rec->tick(), "daily_cap");
  r.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(rec->tick(), "recycled");
  EXPECT_EQ(r.events.back()["service_info"]["logonui"]["recycled"]["recycles_24h"], 2);
}

TEST(LogonUiRecycler, ReportsTheRecycleAsAServiceEvent) {
  Rig r;
  r.clock.set_time(1'700'000'000.9);
  r.quiet = 1234.7;
  auto rec = r.make();
  core::logging::ScopedCapture cap("talvenor_durer.logonui_recycler");
  rec->tick();
  EXPECT_EQ(rec->tick(), "recycled");
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].dump(),
            R"({"change":"LOGONUI_RECYCLED","timestamp":1700000000,"service_info":{"logonui":{"recycled":{)"
            R"("pid":700,"session":1,"private_mb":1500.0,"gdi_objects":null,"gdi_bitmaps":null,"uptime_s":500,)"
            R"("reason":"private 1500 MB >= 1024 MB","quiet_s":1234,"console":"locked","max_private_mb":1024,)"
            R"("max_gdi_objects":6000,"recycles_24h":1}},"logonui_private_mb":1500.0},)"
            R"("message":"LogonUI.exe ended by the agent: private 1500 MB >= 1024 MB"})");
  EXPECT_TRUE(cap.contains("logonui_recycle: pid 700 over threshold (private 1500 MB >= 1024 MB); confirming"));
  EXPECT_TRUE(cap.contains(
      "logonui_recycle: ending LogonUI pid 700 (private 1500 MB >= 1024 MB; screen quiet 1235 s, console locked)"));

  // A failing pipeline loses the event, not the recycle.
  Rig f;
  f.add_event_throws = true;
  f.cfg["min_interval_sec"] = 300;
  auto failing = f.make();
  cap.clear();
  failing->tick();
  EXPECT_EQ(failing->tick(), "recycled");
  EXPECT_TRUE(cap.contains("logonui_recycle: event not emitted"));
  f.clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(failing->tick(), "confirming");
  EXPECT_EQ(failing->tick(), "rate_limited");  // the lost event's recycle still counts
}

TEST(LogonUiRecycler, ThreadChecksOncePerMinuteAndStops) {
  Rig r;
  auto rec = r.make();
  rec->start();
  rec->start();  // one thread
  ASSERT_TRUE(r.clock.wait_for_waiters(1));
  EXPECT_FALSE(rec->last_decision());  // no check at start
  r.clock.advance(std::chrono::seconds(60));
  for (int i = 0; i < 5000 && !rec->last_decision(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rec->last_decision(), "confirming");
  rec->stop();
  rec.reset();  // joins
}

// Without a sign-in monitor the busy test skips its step and the recycler
// acts; a monitor that has gone since gives no answer.
TEST(LogonUiRecycler, SignInMonitorLink) {
  {
    Rig r;
    r.fido_link_override = fido_link({});
    EXPECT_FALSE(*r.fido_link_override);  // no monitor: no link
    auto rec = r.make();
    EXPECT_EQ(rec->tick(), "confirming");
    EXPECT_EQ(rec->tick(), "recycled");
  }
  namespace mw = monitor_webauthn;
  FakeClock clock;
  mw::Collaborators mc;
  mc.clock = &clock;
  mc.event_log = std::make_shared<platform::event_log::FakeEventLog>();
  mc.classify = [](const std::string&) { return Json::object(); };
  auto monitor = std::make_shared<mw::WebAuthNMonitor>(mw::EventHandler{}, mc);
  Rig r;
  r.fido_link_override = fido_link(monitor);
  auto rec = r.make();
  EXPECT_EQ(rec->tick(), "confirming");
  EXPECT_EQ(rec->tick(), "recycled");  // the monitor answers: no sign-in
  r.sample["procs"] = Json::array({proc(702, 1500.0)});
  monitor.reset();
  EXPECT_EQ(rec->tick(), "confirming");
  EXPECT_EQ(rec->tick(), "fido_state_unknown");
}

// A check stuck in a collaborator does not hold the destructor past its
// bound; the check ends later on state the thread holds itself.
TEST(LogonUiRecycler, DestructorWaitsForAStuckCheckOnlyWithinItsBound) {
  static FakeClock clock;  // outlives the thread left to end on its own
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  std::weak_ptr<Gate> held = gate;
  Collaborators c;
  c.clock = &clock;
  c.join_timeout = std::chrono::milliseconds(100);
  c.snapshot = [] { return Json::object(); };
  c.console = [] { return std::optional<Json>(Json{{"session_id", 1}, {"state", "locked"}}); };
  c.config = [gate] {
    std::unique_lock lock(gate->mu);
    gate->inside = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->release; });
    return load_config(Json::object());
  };
  auto rec = std::make_unique<LogonUiRecycler>(View{}, std::move(c));
  rec->start();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(60));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->inside; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  rec.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  {
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  gate.reset();
  // The thread ends by itself and lets go of what it held.
  for (int i = 0; i < 2500 && !held.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace talvenor::logon::logonui_recycler
