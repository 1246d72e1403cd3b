#include "logon/sessions/monitor_users_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/session_changes_fake.h"
#include "platform/sessions_fake.h"

namespace talvenor::logon::monitor_users_async {
namespace {

namespace ps = platform::sessions;
namespace sc = platform::session_changes;
namespace lg = core::logging;
using namespace std::chrono_literals;

ps::LogindSessionRecord user_session(std::string id, std::string state = "active") {
  ps::LogindSessionRecord r;
  r.id = std::move(id);
  r.uid = 1000;
  r.session_class = "user";
  r.state = std::move(state);
  return r;
}

machine::ConsoleState console(std::uint32_t id, std::optional<std::string> state) {
  machine::ConsoleState c;
  c.session_id = id;
  c.state = std::move(state);
  return c;
}

Json event(std::uint32_t session, const std::string& change) {
  return Json{{"session", session}, {"change", change}, {"wts_code", 0}};
}

TEST(UserMonitorTest, ChangeCodesNameTheirMembers) {
  lg::ScopedCapture cap("talvenor_durer.monitor_users_async");
  const std::pair<int, const char*> cases[] = {
      {1, "WTS_CONSOLE_CONNECT"}, {2, "WTS_CONSOLE_DISCONNECT"}, {5, "WTS_SESSION_LOGON"},
      {6, "WTS_SESSION_LOGOFF"},  {7, "WTS_SESSION_LOCK"},       {8, "WTS_SESSION_UNLOCK"},
      {11, "WTS_SESSION_TERMINATE"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(SessionState::from_value(code), name);
  EXPECT_EQ(cap.handler().size(), 0u);
  EXPECT_EQ(SessionState::from_value(12), "WTS_Unknown");
  EXPECT_EQ(SessionState::from_value(0), "WTS_Unknown");
  EXPECT_EQ(cap.handler().messages_at(lg::WARNING),
            (std::vector<std::string>{"Unknown WTS session state: wParam=0xC (12)",
                                      "Unknown WTS session state: wParam=0x0 (0)"}));
}

TEST(UserMonitorTest, UserStateTakesConsoleStateUnlessTheConsoleItselfLocks) {
  const Json sessions = {{"3", {{"UserName", "ann"}}}};
  struct Case {
    const char* name;
    Json event;
    std::optional<machine::ConsoleState> console;
    Json want_extra;  // the keys after "sessions"
  } cases[] = {
      {"snapshot, unlocked console", nullptr, console(3, "unlocked"),
       {{"workstation_locked", false}, {"console_state", "unlocked"}}},
      {"no console session", event(3, "WTS_SESSION_LOCK"), std::nullopt, Json::object()},
      {"console state unknown", nullptr, console(3, std::nullopt), Json::object()},
      {"lock of the console wins over its query", event(3, "WTS_SESSION_LOCK"), console(3, "unlocked"),
       {{"workstation_locked", true}, {"console_state", "locked"}}},
      {"unlock of the console", event(3, "WTS_SESSION_UNLOCK"), console(3, "locked"),
       {{"workstation_locked", false}, {"console_state", "unlocked"}}},
      {"lock of another session: the query", event(4, "WTS_SESSION_LOCK"), console(3, "unlocked"),
       {{"workstation_locked", false}, {"console_state", "unlocked"}}},
      {"logon of the console: the query", event(3, "WTS_SESSION_LOGON"), console(3, "signed_out"),
       {{"workstation_locked", true}, {"console_state", "signed_out"}}},
  };
  for (const auto& c : cases) {
    Json want = {{"sessions", sessions}};
    for (auto& [k, v] : c.want_extra.items()) want[k] = v;
    EXPECT_EQ(user_state(sessions, c.event, c.console).dump(), want.dump()) << c.name;
  }
}

struct Rig {
  ps::FakeSessionApi api;
  sc::FakeSessionChanges changes;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::mutex mu;  // guards reports and lines
  std::vector<std::pair<Json, Json>> reports;
  std::vector<std::string> lines;

  Rig() {
    api.put_listed(user_session("2"));
    ps::SessionInfo info;
    info.session_id = 2;
    info.user_name = "ann";
    info.session_flags = ps::SESSION_FLAGS_UNLOCKED;
    info.session_state = ps::CONNECT_ACTIVE;
    api.set_session(info);
    api.set_console_session(2);
  }

  UserMonitor::Deps deps() {
    UserMonitor::Deps d;
    d.sources.api = &api;
    d.sources.user_name = [](std::uint32_t) { return std::optional<std::string>("ann"); };
    d.sources.computer_name = [] { return std::string("PC1"); };
    d.subscribe = changes.subscriber();
    d.sleeper = &sleeper;
    d.print = [this](const std::string& line) {
      std::lock_guard lk(mu);
      lines.push_back(line);
    };
    return d;
  }
  UserMonitor::EventHandler handler() {
    return [this](const Json& state, const Json& ev) {
      std::lock_guard lk(mu);
      reports.emplace_back(state, ev);
    };
  }
  std::size_t report_count() {
    std::lock_guard lk(mu);
    return reports.size();
  }
  bool wait_reports(std::size_t n) {
    for (int i = 0; i < 1000 && report_count() < n; ++i) std::this_thread::sleep_for(10ms);
    return report_count() >= n;
  }
};

TEST(UserMonitorTest, NewSessionIsAwaitedUpToTenRetries) {
  struct Case {
    const char* name;
    std::uint32_t session;
    int shows_up_on_call;  // 0: never
    int want_calls;
  } cases[] = {
      {"already listed", 2, 1, 1},
      {"session 0 makes no retries", 0, 0, 1},
      {"listed on the third call", 7, 3, 3},
      {"never listed", 7, 0, 11},
  };
  for (const auto& c : cases) {
    Rig rig;
    UserMonitor::Deps deps = rig.deps();
    // The session comes to the listing after the (n-1)th retry line.
    deps.print = [&rig, c](const std::string& line) {
      std::lock_guard lk(rig.mu);
      rig.lines.push_back(line);
      if (static_cast<int>(rig.lines.size()) == c.shows_up_on_call - 1) rig.api.put_listed(user_session("7"));
    };
    UserMonitor mon(rig.handler(), deps);
    mon.handle_event(Json{{"session", c.session}, {"change", "WTS_SESSION_LOGON"}, {"wts_code", 5}});
    EXPECT_EQ(rig.api.list_calls(), c.want_calls) << c.name;
    EXPECT_EQ(rig.lines.size(), static_cast<std::size_t>(c.want_calls - 1)) << c.name;
    EXPECT_EQ(rig.sleeper.sleeps().size(), static_cast<std::size_t>(c.want_calls - 1)) << c.name;
    for (const auto& d : rig.sleeper.sleeps()) EXPECT_EQ(d, std::chrono::milliseconds(100));
    if (!rig.lines.empty()) { EXPECT_EQ(rig.lines[0], "ListSessions retry for 7") << c.name; }
    ASSERT_EQ(rig.reports.size(), 1u) << c.name;
    EXPECT_EQ(rig.reports[0].first["sessions"].contains("7"), c.shows_up_on_call > 1) << c.name;
  }
}

TEST(UserMonitorTest, WithoutHandlerTheSessionsAreStillRead) {
  Rig rig;
  UserMonitor mon({}, rig.deps());
  mon.handle_event(Json{{"session", 9}, {"change", "WTS_SESSION_LOGON"}, {"wts_code", 5}});
  EXPECT_EQ(rig.api.list_calls(), 11);
  EXPECT_EQ(rig.api.console_calls(), 0);
}

TEST(UserMonitorTest, RunReportsSnapshotAndEveryChangeUntilStopped) {
  Rig rig;
  rig.api.put_listed(user_session("3"));
  auto mon = std::make_shared<UserMonitor>(rig.handler(), rig.deps());
  lg::ScopedCapture cap("talvenor_durer.monitor_users_async");
  std::thread t([&] { mon->run(); });
  ASSERT_TRUE(rig.wait_reports(1));
  rig.changes.push({sc::SESSION_LOCK, 2});
  rig.changes.push({sc::SESSION_LOCK, 3});
  rig.changes.push({12, 3});
  ASSERT_TRUE(rig.wait_reports(4));
  const auto stopped_at = std::chrono::steady_clock::now();
  mon->stop();
  t.join();
  // The loop looks at its stop flag every 100 ms; the bound leaves room for a loaded host.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
  EXPECT_EQ(rig.changes.open_sources(), 0);

  std::lock_guard lk(rig.mu);
  EXPECT_TRUE(rig.reports[0].second.is_null());
  EXPECT_EQ(rig.reports[0].first["console_state"], "unlocked");
  EXPECT_EQ(rig.reports[1].second.dump(), R"({"session":2,"change":"WTS_SESSION_LOCK","wts_code":7})");
  EXPECT_EQ(rig.reports[1].first["console_state"], "locked");
  EXPECT_EQ(rig.reports[2].first["console_state"], "unlocked");  // another session locked
  EXPECT_EQ(rig.reports[3].second["change"], "WTS_Unknown");
  EXPECT_EQ(rig.reports[3].second["wts_code"], 12);
  EXPECT_TRUE(cap.contains("Event=WTS_SESSION_LOCK Session=3 wParam=0x7"));
  EXPECT_TRUE(cap.contains("Event=WTS_Unknown Session=3 wParam=0xC"));
  const auto msgs = cap.messages();
  EXPECT_EQ(msgs.back(), "Exited gracefully.");
}

TEST(UserMonitorTest, StopBeforeRunWinsOverThatRun) {
  Rig rig;
  UserMonitor mon(rig.handler(), rig.deps());
  mon.stop();
  mon.run();  // returns at once instead of running unstopped
  EXPECT_EQ(rig.changes.subscriptions(), 0);
  EXPECT_EQ(rig.report_count(), 0u);
}

TEST(UserMonitorTest, FailingReportIsLoggedAndTheLoopGoesOn) {
  Rig rig;
  std::atomic<int> calls{0};
  auto mon = std::make_shared<UserMonitor>(
      [&](const Json& state, const Json& ev) {
        if (++calls == 2) throw std::runtime_error("handler broke");
        std::lock_guard lk(rig.mu);
        rig.reports.emplace_back(state, ev);
      },
      rig.deps());
  lg::ScopedCapture cap("talvenor_durer.monitor_users_async");
  std::thread t([&] { mon->run(); });
  ASSERT_TRUE(rig.wait_reports(1));
  rig.changes.push({sc::SESSION_LOCK, 2});
  rig.changes.push({sc::SESSION_UNLOCK, 2});
  ASSERT_TRUE(rig.wait_reports(2));
  mon->stop();
  t.join();
  EXPECT_EQ(cap.handler().messages_at(lg::ERROR),
            std::vector<std::string>{"session change WTS_SESSION_LOCK of session 2 not reported"});
  std::lock_guard lk(rig.mu);
  EXPECT_EQ(rig.reports[1].second["change"], "WTS_SESSION_UNLOCK");
}

TEST(UserMonitorTest, LostConnectionOrFailedSnapshotEndsRunAndReleasesTheSubscription) {
  {
    Rig rig;
    UserMonitor mon(rig.handler(), rig.deps());
    rig.changes.lose_connection();
    EXPECT_THROW(mon.run(), sc::SessionChangesError);
    EXPECT_EQ(rig.changes.open_sources(), 0);
    EXPECT_EQ(rig.report_count(), 1u);  // the snapshot went out first
  }
  {
    Rig rig;
    rig.api.fail_listing(EIO);
    UserMonitor mon(rig.handler(), rig.deps());
    EXPECT_THROW(mon.run(), ps::SessionApiError);
    EXPECT_EQ(rig.changes.open_sources(), 0);
  }
}

// Subscription tries, counted whether they succeed or not.
struct CountedSubscriber {
  std::function<std::unique_ptr<sc::SessionChangeSource>()> inner;
  std::shared_ptr<std::atomic<int>> tries = std::make_shared<std::atomic<int>>(0);
  std::function<std::unique_ptr<sc::SessionChangeSource>()> subscriber() {
    return [inner = inner, tries = tries] {
      ++*tries;
      return inner();
    };
  }
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(UserMonitorTest, WithoutTheBusTheMonitorWaitsWithItsBackOffAndRunsOnceTheBusComes) {
  Rig rig;
  rig.changes.refuse_subscriptions(true);
  CountedSubscriber counted{rig.changes.subscriber()};
  UserMonitor::Deps deps = rig.deps();
  deps.subscribe = counted.subscriber();
  deps.clock = &rig.clock;
  UserMonitor mon(rig.handler(), deps);
  lg::ScopedCapture cap("talvenor_durer.monitor_users_async");
  std::thread t([&] { mon.run(); });
  // The first try failed: 1 s to the next, then 2 s.
  ASSERT_TRUE(eventually([&] { return *counted.tries == 1; }));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  rig.clock.advance(999ms);
  rig.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return *counted.tries == 2; }));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  rig.clock.advance(1999ms);
  EXPECT_EQ(*counted.tries, 2);
  EXPECT_EQ(rig.report_count(), 0u);
  // The bus comes: the next try subscribes and the monitor runs as usual.
  rig.changes.refuse_subscriptions(false);
  rig.clock.advance(1ms);
  ASSERT_TRUE(rig.wait_reports(1));
  EXPECT_TRUE(rig.reports[0].second.is_null());  // the start snapshot
  rig.changes.push({sc::SESSION_LOCK, 2});
  ASSERT_TRUE(rig.wait_reports(2));
  mon.stop();
  t.join();
  EXPECT_EQ(*counted.tries, 3);
  EXPECT_EQ(rig.changes.open_sources(), 0);
  EXPECT_EQ(cap.handler().messages_at(lg::WARNING),
            std::vector<std::string>{"Session changes unavailable (cannot reach the system bus: fake); waiting for "
                                     "logind on the system bus"});
  EXPECT_TRUE(cap.contains("Session changes available after 2 failed attempts"));
}

TEST(UserMonitorTest, StopCutsTheWaitForTheBusShort) {
  Rig rig;
  rig.changes.refuse_subscriptions(true);
  CountedSubscriber counted{rig.changes.subscriber()};
  UserMonitor::Deps deps = rig.deps();
  deps.subscribe = counted.subscriber();
  deps.clock = &rig.clock;  // its time never moves: only the stop ends the wait
  UserMonitor mon(rig.handler(), deps);
  auto run = std::async(std::launch::async, [&] { mon.run(); });
  ASSERT_TRUE(eventually([&] { return *counted.tries == 1; }));
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));
  mon.stop();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  run.get();  // a stop is no failure
  EXPECT_EQ(*counted.tries, 1);
  EXPECT_EQ(rig.changes.subscriptions(), 0);
  EXPECT_EQ(rig.report_count(), 0u);
}

TEST(UserMonitorTest, StopCutsTheWaitForANewSessionShort) {
  Rig rig;
  UserMonitor::Deps deps = rig.deps();
  deps.sleeper = nullptr;     // the retry pause waits on the monitor's stop signal
  deps.clock = &rig.clock;    // whose time never moves here
  UserMonitor mon(rig.handler(), deps);
  auto report = std::async(std::launch::async, [&] {
    mon.handle_event(Json{{"session", 7}, {"change", "WTS_SESSION_LOGON"}, {"wts_code", 5}});
  });
  ASSERT_TRUE(rig.clock.wait_for_waiters(1));  // in the first retry pause
  mon.stop();
  ASSERT_EQ(report.wait_for(5s), std::future_status::ready);
  report.get();
  EXPECT_EQ(rig.api.list_calls(), 1);  // no retry after the stop
  ASSERT_EQ(rig.report_count(), 1u);   // the change is still reported, without session 7
  EXPECT_FALSE(rig.reports[0].first["sessions"].contains("7"));
}

}  // namespace
}  // namespace talvenor::logon::monitor_users_async
