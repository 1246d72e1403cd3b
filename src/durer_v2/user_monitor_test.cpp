#include "durer_v2/user_monitor.h"

#include <deque>
#include <stdexcept>

#include <gtest/gtest.h>

#include "devices/manager/events.h"
#include "durer_v2/host/device_services_fake.h"

namespace talvenor::durer_v2 {
namespace {

using Json = nlohmann::ordered_json;

// Scripted answers, one per poll; the last one repeats. "throw" raises.
struct Answers {
  std::mutex mu;
  std::deque<Json> lock;
  std::deque<Json> sessions;
  Json last_lock = nullptr;
  Json last_sessions = Json::object();

  devices::DeviceProtocol protocol() {
    devices::DeviceProtocol p;
    p.monitor_users_get_lock_state = [this]() -> std::optional<bool> {
      std::lock_guard l(mu);
      if (!lock.empty()) last_lock = take(lock);
      if (last_lock == "throw") throw std::runtime_error("query failed");
      if (last_lock.is_null()) return std::nullopt;
      return last_lock.get<bool>();
    };
    p.monitor_users_get_sessions = [this] {
      std::lock_guard l(mu);
      if (!sessions.empty()) last_sessions = take(sessions);
      if (last_sessions == "throw") throw std::runtime_error("query failed");
      return last_sessions;
    };
    return p;
  }
  static Json take(std::deque<Json>& q) {
    Json j = q.front();
    q.pop_front();
    return j;
  }
};

Json rec(Json user, bool active) { return Json{{"UserName", std::move(user)}, {"IsActive", active}}; }

class UserMonitorTest : public ::testing::Test {
 protected:
  UserMonitorTest() : protocol(answers.protocol()) {}

  std::unique_ptr<UserMonitorService> make() {
    UserMonitorService::Options o;
    o.protocol = &protocol;
    o.clock = &clock;
    return std::make_unique<UserMonitorService>(o);
  }
  // The events logged so far as "event:user:id".
  std::vector<std::string> emitted() const {
    std::vector<std::string> out;
    for (auto& r : events_named(cap, "user_session_event"))
      out.push_back(field(r, "event").get<std::string>() + ":" + field(r, "username").get<std::string>() + ":" +
                    std::to_string(field(r, "session_id").get<std::int64_t>()));
    return out;
  }

  core::logging::ScopedCapture cap{USER_MONITOR_LOGGER};
  core::FakeClock clock;
  Answers answers;
  devices::DeviceProtocol protocol;
};

TEST_F(UserMonitorTest, LogonsThenLockNamingTheActiveSessionThenUnlockAndLogoff) {
  const Json two = {{"1", rec("alice", false)}, {"2", rec("bob", true)}};
  answers.lock = {false, true, nullptr, false, false};
  answers.sessions = {two, two, two, two, Json{{"1", rec("alice", false)}}};
  auto m = make();
  for (int i = 0; i < 5; ++i) m->_poll();
  EXPECT_EQ(emitted(),
            (std::vector<std::string>{"logon:alice:1", "logon:bob:2", "lock:bob:2", "unlock:bob:2", "logoff:bob:2"}));
  for (auto& r : events_named(cap, "user_session_event")) EXPECT_EQ(r.level, core::logging::INFO);
}

TEST_F(UserMonitorTest, LockChoiceFallsBackToAnInactiveNamedSessionThenToNobody) {
  struct Case {
    Json sessions;
    std::string expected;
  };
  const Case cases[] = {
      {Json{{"3", rec("", true)}, {"4", rec("carol", false)}}, "lock:carol:4"},
      {Json{{"3", rec(nullptr, true)}, {"5", Json("not a record")}}, "lock::0"},
      {Json::object(), "lock::0"},
  };
  for (const auto& c : cases) {
    cap.clear();
    answers.lock = {false, true};
    answers.sessions = {c.sessions};
    auto m = make();
    m->_poll();
    m->_poll();
    auto got = emitted();
    ASSERT_FALSE(got.empty()) << c.sessions.dump();
    EXPECT_EQ(got.back(), c.expected) << c.sessions.dump();
  }
}

TEST_F(UserMonitorTest, SessionMapsOfEveryShape) {
  struct Case {
    Json first;
    Json second;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // No "UserName" key: "unknown" both ways.
      {Json{{"7", Json{{"IsActive", true}}}}, Json::object(), {"logon:unknown:7", "logoff:unknown:7"}},
      // Empty, null or not-text names: no event either way.
      {Json{{"1", rec("", true)}, {"2", rec(nullptr, true)}, {"3", rec(42, true)}, {"4", rec(Json::array(), true)}},
       Json::object(),
       {}},
      // Keys that are not session numbers and records that are not maps are skipped.
      {Json{{"abc", rec("x", true)}, {"-1", rec("y", true)}, {"8", Json(5)}, {"9", rec("dan", true)}},
       Json::object(),
       {"logon:dan:9", "logoff:dan:9"}},
      // A changed record under the same id reports nothing.
      {Json{{"1", rec("eve", true)}}, Json{{"1", rec("mallory", false)}}, {"logon:eve:1"}},
      // New before vanished within one poll.
      {Json{{"1", rec("eve", true)}},
       Json{{"2", rec("frank", true)}},
       {"logon:eve:1", "logon:frank:2", "logoff:eve:1"}},
      // An answer that is not a map leaves the known list.
      {Json{{"1", rec("eve", true)}}, Json::array({1, 2}), {"logon:eve:1"}},
      {Json{{"1", rec("eve", true)}}, Json("throw"), {"logon:eve:1"}},
  };
  for (const auto& c : cases) {
    cap.clear();
    answers.lock = {nullptr};
    answers.sessions = {c.first, c.second};
    auto m = make();
    m->_poll();
    m->_poll();
    EXPECT_EQ(emitted(), c.expected) << c.first.dump() << " then " << c.second.dump();
  }
}

TEST_F(UserMonitorTest, LockAnswersNullOrFailingChangeNothing) {
  struct Case {
    std::vector<Json> answers;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{true, nullptr, true}, {}},
      {{true, nullptr, false}, {"unlock::0"}},
      {{true, "throw", false}, {"unlock::0"}},
      {{nullptr, "throw", true, true}, {}},
      {{false, true, true, false}, {"lock::0", "unlock::0"}},
  };
  for (const auto& c : cases) {
    cap.clear();
    answers.lock = std::deque<Json>(c.answers.begin(), c.answers.end());
    answers.sessions = {Json::object()};
    auto m = make();
    for (std::size_t i = 0; i < c.answers.size(); ++i) m->_poll();
    EXPECT_EQ(emitted(), c.expected);
    EXPECT_TRUE(events_named(cap, "user_monitor_poll_error").empty());
  }
}

TEST_F(UserMonitorTest, FacadeWithoutSessionQueriesDoesNothingSilently) {
  devices::DeviceProtocol empty;
  UserMonitorService::Options o;
  o.protocol = &empty;
  UserMonitorService m(o);
  m._poll();
  EXPECT_TRUE(event_names(cap).empty());
}

TEST_F(UserMonitorTest, ThreadPollsOnTheFakeClockPublishesAndStopsWithinItsWait) {
  DeviceHostFake host;
  BusCollector<devices::UserSessionChanged> seen(*host.bus);
  answers.lock = {false};
  answers.sessions = {Json{{"1", rec("alice", true)}}, Json{{"1", rec("alice", true)}},
                      Json{{"1", rec("alice", true)}, {"2", rec("bob", false)}}};
  auto m = make();
  EXPECT_EQ(m->is_healthy(), false);
  m->start(host.context());
  EXPECT_EQ(m->is_healthy(), true);
  ASSERT_TRUE(seen.wait_for(1));  // the first poll runs at once
  // Later answers repeat the last one, so extra polls change nothing.
  for (int i = 0; i < 500 && seen.get().size() < 2; ++i) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::seconds(2));
    seen.wait_for(2, std::chrono::milliseconds(5));
  }
  ASSERT_EQ(seen.get().size(), 2u);
  EXPECT_EQ(seen.get()[0].event, "logon");
  EXPECT_EQ(seen.get()[1].username, "bob");
  EXPECT_EQ(seen.get()[1].session_id, 2);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  m->stop();  // ends the wait at once: the fake clock is never advanced again
  EXPECT_EQ(m->is_healthy(), false);
  EXPECT_EQ(events_named(cap, "user_monitor_stopped").size(), 1u);
  // A restart with nothing changed reports nothing.
  m->start(host.context());
  ASSERT_TRUE(clock.wait_for_waiters(1));
  m->stop();
  host.bus->shutdown(true);
  EXPECT_EQ(seen.get().size(), 2u);
}

TEST_F(UserMonitorTest, StopBeforeStartStillLogs) {
  auto m = make();
  m->stop();
  EXPECT_EQ(events_named(cap, "user_monitor_stopped").size(), 1u);
  EXPECT_EQ(m->is_healthy(), false);
}

TEST_F(UserMonitorTest, StartStopRacesLeaveOneThreadAndNoneAfterStop) {
  DeviceHostFake host;
  answers.lock = {false};
  auto m = make();
  for (int i = 0; i < 50; ++i) {
    m->start(host.context());
    m->stop();
  }
  EXPECT_EQ(m->is_healthy(), false);
}

}  // namespace
}  // namespace talvenor::durer_v2
