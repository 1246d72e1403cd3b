// The logind session layer against a real D-Bus daemon of the test's own,
// on which the test serves a small logind (org.freedesktop.login1).
#include "platform/sessions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "platform/session_changes.h"
#include "tests/fixtures/logind_peer.h"

namespace talvenor::platform::sessions {
namespace {

using talvenor::testing::LogindPeer;

class LogindSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    logind_ = std::make_unique<LogindPeer>();
  }
  std::unique_ptr<LogindPeer> logind_;
};

TEST_F(LogindSessionsTest, ActiveSessionOfSeat0IsTheConsoleSession) {
  logind_->add_session("3", "alice", "user", "active", true, 1609459200000000ULL);
  logind_->add_session("c1", "gdm", "greeter", "online", false, 0);
  logind_->set_active("3");
  logind_->serve();

  SessionApi& api = system_sessions();
  EXPECT_EQ(api.active_console_session_id(), 3u);

  SessionQuery q = api.query_session(3);
  ASSERT_TRUE(q.ok()) << q.error;
  EXPECT_EQ(q.info.session_id, 3u);
  EXPECT_EQ(q.info.user_name, "alice");
  EXPECT_EQ(q.info.session_flags, SESSION_FLAGS_LOCKED);
  EXPECT_EQ(q.info.session_state, CONNECT_ACTIVE);
  EXPECT_EQ(q.info.logon_time, 132539328000000000LL);

  SessionQuery greeter = api.query_session(0x80000001u);
  ASSERT_TRUE(greeter.ok()) << greeter.error;
  EXPECT_EQ(greeter.info.user_name, "");
  EXPECT_EQ(greeter.info.session_state, CONNECT_CONNECTED);

  SessionQuery missing = api.query_session(42);
  EXPECT_FALSE(missing.ok());
  EXPECT_GT(missing.error, 0);
}

TEST_F(LogindSessionsTest, NoActiveSessionOrNoSeatMeansNoConsoleSession) {
  logind_->set_active("");
  logind_->serve();
  EXPECT_EQ(system_sessions().active_console_session_id(), NO_CONSOLE_SESSION);
  logind_->set_has_seat(false);
  EXPECT_EQ(system_sessions().active_console_session_id(), NO_CONSOLE_SESSION);
}

TEST_F(LogindSessionsTest, MissingLogindIsAnUnreachableService) {
  // The bus runs, but nobody serves logind on it.
  EXPECT_THROW(system_sessions().active_console_session_id(), SessionApiError);
  EXPECT_FALSE(system_sessions().query_session(1).ok());
  EXPECT_NE(system_sessions().lock_session(1), 0);
}

TEST_F(LogindSessionsTest, ALogindThatNeverAnswersHoldsACallerOnlyForTheCallDeadline) {
  logind_->add_session("3", "alice", "user", "active", false, 0);
  logind_->set_active("3");
  logind_->serve();
  logind_->set_answer_delay(LogindPeer::NEVER);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(system_sessions().active_console_session_id(), SessionApiError);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::microseconds(LOGIND_CALL_TIMEOUT_USEC) - std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::microseconds(LOGIND_CALL_TIMEOUT_USEC) + std::chrono::seconds(3))
      << "sd-bus's own 25 s rather than the layer's deadline";
}

TEST_F(LogindSessionsTest, ABusWithoutLogindIsNoSubscriptionUntilLogindAnswers) {
  // The bus runs, but nobody serves logind on it: its signals would never come.
  try {
    session_changes::subscribe();
    FAIL() << "subscribed without logind";
  } catch (const session_changes::SessionChangesError& e) {
    EXPECT_NE(std::string(e.what()).find("logind does not answer on the system bus: "), std::string::npos)
        << e.what();
  }
  logind_->serve();
  EXPECT_NE(session_changes::subscribe(), nullptr);
}

TEST_F(LogindSessionsTest, LockSessionAsksLogindAndTheLockShowsInTheLockState) {
  logind_->add_session("3", "alice", "user", "active", false, 1609459200000000ULL);
  logind_->set_active("3");
  logind_->serve();
  SessionApi& api = system_sessions();
  EXPECT_EQ(api.query_session(3).info.session_flags, SESSION_FLAGS_UNLOCKED);
  EXPECT_EQ(api.lock_session(3), 0);
  EXPECT_EQ(api.query_session(3).info.session_flags, SESSION_FLAGS_LOCKED);
  EXPECT_GT(api.lock_session(9), 0);  // no such session
  logind_->on_lock(LogindPeer::OnLock::Refuse);
  EXPECT_EQ(api.lock_session(3), EACCES);
  EXPECT_EQ(logind_->lock_calls(), 3);
}

}  // namespace
}  // namespace talvenor::platform::sessions
