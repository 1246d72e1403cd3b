// The workstation lock against a logind on a private bus.
#include "monitors/lock_workstation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "tests/fixtures/logind_peer.h"

namespace talvenor::monitors {
namespace {

using talvenor::testing::LogindPeer;

// Each test gets its own fixture object and so its own peer. A skip in SetUp also keeps the test
// body from running, so logind_ is set whenever a body uses it.
class LockWorkstationLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    logind_ = std::make_unique<LogindPeer>();
  }
  // The one event of a durer_v2 lock, with its result.
  std::pair<bool, core::logging::Record> lock_once() {
    core::logging::ScopedCapture cap(durer_v2_lock_workstation::LOGGER_NAME);
    const bool ok = durer_v2_lock_workstation::lock_workstation();
    const auto records = cap.records();
    EXPECT_EQ(records.size(), 1u);
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // an empty list has to yield a blank record instead of calling front().
    return {ok, records.empty() ? core::logging::Record{} : records.front()};
  }
  std::unique_ptr<LogindPeer> logind_;
};

TEST_F(LockWorkstationLogind, TheConsoleSessionIsAskedAndLinuxRefuses) {
  struct Case {
    std::string active;
    int session_id;
  };
  logind_->add_session("3", "alice", "user", "active", false, 0);
  logind_->serve();
  // With no active session the id is the no-session value, logged as -1; with session "3" it is 3.
  // The refusal is the same for both.
  for (const Case& c : {Case{"", -1}, Case{"3", 3}}) {
    logind_->set_active(c.active);
    const auto [ok, r] = lock_once();
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.event, "workstation_lock_failed");
    EXPECT_EQ(r.level, core::logging::WARNING);
    EXPECT_EQ(r.fields, (decltype(r.fields){{"session_id", c.session_id}, {"module", "lock_workstation"}}));
    // The same refusal is dropped by the quiet form, which returns normally.
    EXPECT_NO_THROW(lock_workstation::lock_workstation());
  }
}

TEST_F(LockWorkstationLogind, LogindGoneIsAnErrorEventOrARaisedError) {
  // The bus runs, but nobody serves logind on it.
  const auto [ok, r] = lock_once();
  EXPECT_FALSE(ok);
  EXPECT_EQ(r.event, "workstation_lock_error");
  EXPECT_EQ(r.level, core::logging::ERROR);
  // Stops the test before the indexes below could run past the end. The error text is only
  // required to be non-empty, not to have a fixed wording.
  ASSERT_EQ(r.fields.size(), 2u);
  EXPECT_EQ(r.fields[0].first, "error");
  EXPECT_FALSE(r.fields[0].second.get<std::string>().empty());
  EXPECT_THROW(lock_workstation::lock_workstation(), platform::sessions::SessionApiError);
}

}  // namespace
}  // namespace talvenor::monitors
