/*
 * Runs both lock forms against a fake session service and compares what they return, log and
 * request. Each test sets the fake's console id and answer first, opens a log capture, makes the
 * call, and then reads the captured events and the fake's list of disconnect requests. The last
 * test leaves the fake aside and asks the system's own session layer.
 */
#include "monitors/lock_workstation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "platform/sessions_fake.h"

namespace talvenor::monitors {
namespace {

using platform::sessions::DisconnectResult;
using platform::sessions::FakeSessionApi;
using platform::sessions::NO_CONSOLE_SESSION;
using platform::sessions::SessionApiError;
using Fields = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// The parts of a log record the tests compare.
struct Event {
  int level;
  std::string event;
  Fields fields;
};

std::vector<Event> events(const core::logging::ScopedCapture& cap) {
  std::vector<Event> out;
  for (const auto& r : cap.records()) out.push_back({r.level, r.event, r.fields});
  return out;
}

TEST(LockWorkstation, DurerV2FormReportsEachOutcome) {
  struct Case {
    std::uint32_t console;
    DisconnectResult answer;
    bool unreachable;
    bool result;
    int level;
    std::string event;
    Fields fields;
  };
  // Covers an accepted request, a refusal without and with a console session, and an unreachable
  // service. The disconnect answer in the last row is never used, since the call fails before it.
  const std::vector<Case> cases = {
      {3, {true, 0}, false, true, core::logging::INFO, "workstation_locked", {{"session_id", 3}}},
      // No console session: the no-session value goes on as -1.
      {NO_CONSOLE_SESSION, {false, 50}, false, false, core::logging::WARNING, "workstation_lock_failed",
       {{"session_id", -1}}},
      {7, {false, 50}, false, false, core::logging::WARNING, "workstation_lock_failed", {{"session_id", 7}}},
      {7, {true, 0}, true, false, core::logging::ERROR, "workstation_lock_error",
       {{"error", "fake session service unreachable"}}},
  };
  for (const Case& c : cases) {
    FakeSessionApi api;
    api.set_console_session(c.console);
    api.set_unreachable(c.unreachable);
    api.set_disconnect_result(c.answer);
    core::logging::ScopedCapture cap(durer_v2_lock_workstation::LOGGER_NAME);
    EXPECT_EQ(durer_v2_lock_workstation::lock_workstation(api), c.result) << c.event;
    const std::vector<Event> got = events(cap);
    // ASSERT, because got[0] below must not be read from an empty list.
    ASSERT_EQ(got.size(), 1u) << c.event;
    EXPECT_EQ(got[0].level, c.level);
    EXPECT_EQ(got[0].event, c.event);
    Fields want = c.fields;
    // The logger's bound field follows the event's own, and Fields is a vector, so the order
    // counts in the comparison.
    want.emplace_back("module", "lock_workstation");
    EXPECT_EQ(got[0].fields, want);
    // Looking up the console id comes first, so when that throws, no disconnect may have been
    // requested.
    if (c.unreachable) {
      EXPECT_TRUE(api.disconnect_requests().empty());
    } else {
      // The id goes out unchanged as an unsigned number, even NO_CONSOLE_SESSION; only the logged
      // copy is signed. The false means the call does not wait.
      EXPECT_EQ(api.disconnect_requests(), (std::vector<std::pair<std::uint32_t, bool>>{{c.console, false}}));
    }
  }
}

// Here the id lookup works and the disconnect itself throws. The error event still carries no
// session_id, because the id is local to the try block.
TEST(LockWorkstation, DurerV2FormCatchesAMissingEntryPoint) {
  FakeSessionApi api;
  api.set_console_session(4);
  api.set_disconnect_result({}, true);
  core::logging::ScopedCapture cap(durer_v2_lock_workstation::LOGGER_NAME);
  EXPECT_FALSE(durer_v2_lock_workstation::lock_workstation(api));
  const std::vector<Event> got = events(cap);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "workstation_lock_error");
  EXPECT_EQ(got[0].fields, (Fields{{"error", "library or entry point not available"}, {"module", "lock_workstation"}}));
}

TEST(LockWorkstation, QuietFormIgnoresTheAnswerAndRaisesUnavailability) {
  core::logging::ScopedCapture cap("");
  // Accepted and refused must look alike to the caller, with one request made in each case.
  for (const DisconnectResult answer : {DisconnectResult{true, 0}, DisconnectResult{false, 50}}) {
    FakeSessionApi api;
    api.set_console_session(9);
    api.set_disconnect_result(answer);
    EXPECT_NO_THROW(lock_workstation::lock_workstation(api));
    EXPECT_EQ(api.disconnect_requests(), (std::vector<std::pair<std::uint32_t, bool>>{{9, false}}));
  }
  FakeSessionApi gone;
  gone.set_unreachable(true);
  EXPECT_THROW(lock_workstation::lock_workstation(gone), SessionApiError);
  FakeSessionApi missing;
  missing.set_disconnect_result({}, true);
  EXPECT_THROW(lock_workstation::lock_workstation(missing), SessionApiError);
  // Covers all the calls above: the quiet form logs neither a refusal nor the errors it lets
  // through.
  EXPECT_TRUE(cap.records().empty());
}

// Ties the refusals set up by hand in the fake to what the real layer answers on Linux.
TEST(LockWorkstation, LinuxRefusesTheDisconnect) {
  // The logind layer's own answer, whatever the session.
  const DisconnectResult r = platform::sessions::system_sessions().disconnect_session(1, false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.last_error, platform::sessions::DISCONNECT_NOT_SUPPORTED);
}

}  // namespace
}  // namespace talvenor::monitors
