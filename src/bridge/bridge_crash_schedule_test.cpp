/*
 * Runs the schedule against a fake clock, a fake bridge and a fake harvester, and checks what
 * attempts do to the record, the retry entries and the log. Most tests build a fixture, poll
 * through the driver as a caller would, then compare the fakes' counters and the captured
 * messages. Others call the due check, the outcome recorder or the single attempt directly, to pin
 * down one step. Time moves only when a test advances the clock, so due times can be compared
 * exactly.
 */
#include "bridge/bridge_crash_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/protocol/crash.h"
#include "settings/qdm_gate.h"

namespace talvenor::bridge {
namespace {

using core::logging::DEBUG;
using core::logging::INFO;
using core::logging::WARNING;

constexpr const char* SERIAL = "SN1";
// The explicit length makes this a two-byte string without relying on a terminator.
const std::string RECORD("\x01\x02", 2);
// sha256(b"SN1" + b"\x01\x02")
constexpr const char* RECORD_HASH = "79815a409a45bff4e9323240348a45f66e2ad2110ffe01cd3aafd6039fddaf3b";

// A bridge's crash record: read returns it (or nothing, or throws), clear removes it.
struct FakeBridge {
  std::optional<std::string> record = RECORD;
  bool read_throws = false;
  int reads = 0;
  int clears = 0;

  std::optional<std::string> crash_read() {
    // Counted before the throw, so a failed read still shows up in the count.
    ++reads;
    if (read_throws) throw std::runtime_error("HID communication timeout after 8 seconds");
    // Returns a copy; the record stays until it is cleared, as the tests of failed uploads need.
    return record;
  }
  void crash_clear() {
    ++clears;
    record.reset();
  }
};

// The harvester's store and upload, recording every call.
struct FakeHarvester {
  std::vector<std::string> known;
  bool accept = true;
  bool submit_throws = false;
  std::vector<std::string> submitted;
  std::vector<std::vector<std::string>> marked;
  std::vector<std::vector<std::string>> notified;

  BridgeCrashHarvester hooks() {
    BridgeCrashHarvester h;
    // The hooks capture this object, so it must stay in place and outlive the schedule that holds
    // them. The list is searched on each call, so a hash marked during one poll is known in the
    // next.
    h.is_already_reported = [this](const std::string& hash) {
      return std::find(known.begin(), known.end(), hash) != known.end();
    };
    h.submit_crash_url = [this](const std::string& url) {
      // Thrown before the URL is stored, so submitted lists only uploads that returned an answer.
      if (submit_throws) throw settings::CloudSyncDisabled("Cloud sync is disabled");
      submitted.push_back(url);
      return accept;
    };
    h.mark_reported = [this](const std::string& hash, const std::string& url, const std::string& serial) {
      marked.push_back({hash, url, serial});
      known.push_back(hash);
    };
    h.notify_crash_reported = [this](const std::string& serial, const std::string& url) {
      notified.push_back({serial, url});
    };
    return h;
  }
};

struct Fixture {
  core::FakeClock clock;
  bool sync_on = true;
  FakeHarvester harvester;
  FakeBridge bridge;
  // Declared after the clock and the fakes it refers to, so it is destroyed before them. The gate
  // reads sync_on on each call, which lets a test switch it after construction.
  BridgeCrashSchedule schedule{{&clock, [this] { return sync_on; }}};
  core::logging::ScopedCapture cap{"talvenor_durer.bridge_service"};

  Fixture() { schedule.set_harvester(harvester.hooks()); }
  double now() const { return schedule.monotonic_seconds(); }
  void poll() { schedule._harvest_bridge_crash_when_due(CrashRecordChannel::of(bridge), SERIAL, "bridge poll"); }
  std::vector<std::string> warnings() { return cap.handler().messages_at(WARNING); }
};

// The lines at INFO and above after the schedule's first-failure line, which must be there.
std::vector<std::string> lines_after_retrying(Fixture& f) {
  std::vector<std::string> lines;
  // DEBUG records are left out, so the exception trace of a failed attempt does not appear among
  // the lines compared.
  for (const auto& r : f.cap.records())
    if (r.level >= INFO) lines.push_back(r.message);
  const auto at = std::find(lines.begin(), lines.end(),
                            "Bridge SN1 reports a crash record that could not be read; retrying with backoff up to 3600 s");
  // EXPECT_NE records the failure but carries on, so the return below must handle a missing line
  // itself instead of stepping past the end.
  EXPECT_NE(at, lines.end());
  return at == lines.end() ? lines : std::vector<std::string>(at + 1, lines.end());
}

TEST(BridgeCrashSchedule, FailuresBackOffByDoublingUpToAnHour) {
  Fixture f;
  // One fixed time is passed to every call below, so each expected due time is simply t plus the
  // delay.
  const double t = f.now();
  EXPECT_TRUE(f.schedule._crash_harvest_due("never-seen", t));
  f.schedule._crash_harvest_outcome(SERIAL, false, t);
  // The first failure sets the due time to t + 10: 9.9 s is still too early and 10.0 s is just
  // enough. Another serial is not held back by it.
  EXPECT_FALSE(f.schedule._crash_harvest_due(SERIAL, t + 9.9));
  EXPECT_TRUE(f.schedule._crash_harvest_due(SERIAL, t + 10.0));
  EXPECT_TRUE(f.schedule._crash_harvest_due("other", t));

  // Starts at 20 because the failure above already used the 10 s step. After 2560 the doubling
  // would give 5120, so the cap of 3600 applies and then holds.
  const double expected[] = {20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600, 3600};
  for (double delay : expected) {
    f.schedule._crash_harvest_outcome(SERIAL, false, t);
    ASSERT_TRUE(f.schedule.retry_entry(SERIAL));
    EXPECT_EQ(f.schedule.retry_entry(SERIAL)->delay, delay);
    EXPECT_EQ(f.schedule.retry_entry(SERIAL)->next_due, t + delay);
  }
  // Only the first failure of the run warns.
  EXPECT_EQ(f.warnings(),
            std::vector<std::string>{
                "Bridge SN1 reports a crash record that could not be read; retrying with backoff up to 3600 s"});

  // Not attempted: nothing changes.
  f.schedule._crash_harvest_outcome(SERIAL, std::nullopt, t + 5000);
  EXPECT_EQ(f.schedule.retry_entry(SERIAL)->delay, 3600);

  // A success forgets the serial; the next failure starts over and warns again.
  f.schedule._crash_harvest_outcome(SERIAL, true, t);
  EXPECT_FALSE(f.schedule.retry_entry(SERIAL));
  EXPECT_TRUE(f.schedule._crash_harvest_due(SERIAL, t));
  f.schedule._crash_harvest_outcome(SERIAL, false, t);
  // Back to the minimum rather than the cap, which shows that success removed the entry and did
  // not merely make it due.
  EXPECT_EQ(f.schedule.retry_entry(SERIAL)->delay, 10);
  EXPECT_EQ(f.warnings().size(), 2u);
}

TEST(BridgeCrashSchedule, DefaultTimeIsTheMonotonicClock) {
  Fixture f;
  f.schedule._crash_harvest_outcome(SERIAL, false);
  // Leaves the monotonic clock 0.1 s short of the 10 s delay.
  f.clock.advance(std::chrono::milliseconds(9900));
  EXPECT_FALSE(f.schedule._crash_harvest_due(SERIAL));
  f.clock.set_now(f.clock.now() + std::chrono::hours(1));  // a wall-clock jump does not count
  EXPECT_FALSE(f.schedule._crash_harvest_due(SERIAL));
  // Brings the monotonic total to exactly 10 s, the first moment that counts as due.
  f.clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(f.schedule._crash_harvest_due(SERIAL));
}

TEST(BridgeCrashSchedule, NewRecordIsReportedClearedAndAnnounced) {
  Fixture f;
  f.poll();
  // AQI is the unpadded base64 form of the record's bytes 01 and 02.
  const std::string url = devices::CRASH_REPORT_URL_PREFIX + "AQI";
  EXPECT_EQ(f.harvester.submitted, std::vector<std::string>{url});
  EXPECT_EQ(f.bridge.clears, 1);
  EXPECT_EQ(f.harvester.marked, (std::vector<std::vector<std::string>>{{RECORD_HASH, url, SERIAL}}));
  EXPECT_EQ(f.harvester.notified, (std::vector<std::vector<std::string>>{{SERIAL, url}}));
  EXPECT_FALSE(f.schedule.retry_entry(SERIAL));
  // The whole INFO list is compared, so an extra or reordered message fails the test as well.
  EXPECT_EQ(f.cap.handler().messages_at(INFO),
            (std::vector<std::string>{"bridge poll: crash available on SN1, harvesting...",
                                      "New crash from bridge SN1: " + url, "Bridge crash report harvested for SN1"}));
}

TEST(BridgeCrashSchedule, KnownRecordIsOnlyCleared) {
  Fixture f;
  f.harvester.known = {RECORD_HASH};
  // Calls the attempt directly to see its own result: a known record counts as handled even though
  // nothing is uploaded.
  EXPECT_EQ(f.schedule._try_harvest_bridge_crash(CrashRecordChannel::of(f.bridge), SERIAL), true);
  EXPECT_EQ(f.bridge.clears, 1);
  EXPECT_TRUE(f.harvester.submitted.empty());
  EXPECT_TRUE(f.harvester.marked.empty());
  EXPECT_TRUE(f.harvester.notified.empty());
  // The message carries only the first 16 characters of the hash.
  EXPECT_EQ(f.cap.handler().messages_at(DEBUG),
            std::vector<std::string>{"Bridge crash already reported (hash=79815a409a45bff4), clearing"});
}

TEST(BridgeCrashSchedule, RefusedUploadIsClearedRememberedAndReportedAsAFailure) {
  Fixture f;
  f.harvester.accept = false;
  f.poll();
  const std::string url = devices::CRASH_REPORT_URL_PREFIX + "AQI";
  EXPECT_EQ(f.bridge.clears, 1);
  EXPECT_EQ(f.harvester.marked, (std::vector<std::vector<std::string>>{{RECORD_HASH, url, SERIAL}}));
  EXPECT_TRUE(f.harvester.notified.empty());
  EXPECT_FALSE(f.cap.contains("harvested"));
  // Must stop the test when it fails, because the next check indexes the first element.
  ASSERT_FALSE(f.warnings().empty());
  // The attempt's warning comes first; the schedule adds its retry warning only once the attempt
  // has returned false.
  EXPECT_EQ(f.warnings()[0],
            "Bridge crash report for SN1 was not accepted; the record was cleared and will not be sent again");
  ASSERT_TRUE(f.schedule.retry_entry(SERIAL));
  EXPECT_EQ(f.schedule.retry_entry(SERIAL)->delay, _CRASH_RETRY_MIN_SEC);
  EXPECT_EQ(lines_after_retrying(f),
            std::vector<std::string>{"Bridge SN1 crash harvest: the upload failed; the record was read and cleared"});
  // The same record never goes up twice.
  f.bridge.record = RECORD;
  // The refused upload started a 10 s delay, so without this step the next poll would return
  // before reading.
  f.clock.advance(std::chrono::seconds(10));
  f.poll();
  // The refused upload had marked the hash, so the second poll takes the already-reported path: it
  // clears again, uploads nothing and, being a success, removes the retry entry.
  EXPECT_EQ(f.harvester.submitted.size(), 1u);
  EXPECT_EQ(f.bridge.clears, 2);
  EXPECT_FALSE(f.schedule.retry_entry(SERIAL));
}

// The three ways to fail here all leave the record uncleared and unmarked and start the same 10 s
// delay. They differ in whether an exception is traced and whether a cause follows the warning.
TEST(BridgeCrashSchedule, FailedAttemptsBackOff) {
  const struct {
    const char* what;
    bool read_throws;
    bool empty_record;
    bool submit_throws;
    int clears;
    bool traced;
    const char* cause;  // the line after the schedule's first-failure line; null: none
  } cases[] = {
      {"record reads as nothing", false, true, false, 0, false,
       "Bridge SN1 crash harvest: the record was already cleared (the read found none)"},
      {"read raises", true, false, false, 0, true, nullptr},
      {"sync switched off before the upload", false, false, true, 0, true,
       "Bridge SN1 crash harvest: the upload failed (Cloud sync is disabled); the record stays on the bridge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so that no retry entry, counter or captured line carries over.
    Fixture f;
    f.bridge.read_throws = c.read_throws;
    if (c.empty_record) f.bridge.record.reset();
    f.harvester.submit_throws = c.submit_throws;
    f.poll();
    EXPECT_EQ(f.bridge.reads, 1);
    EXPECT_EQ(f.bridge.clears, c.clears);
    EXPECT_TRUE(f.harvester.marked.empty());
    ASSERT_TRUE(f.schedule.retry_entry(SERIAL));
    EXPECT_EQ(f.schedule.retry_entry(SERIAL)->delay, _CRASH_RETRY_MIN_SEC);
    bool traced = false;
    for (const auto& r : f.cap.records()) {
      // The trace must hold the exception text too. The empty read returns false without throwing,
      // so it leaves no such record.
      traced |= r.level == DEBUG && r.message == "Failed to harvest crash from bridge SN1" && !r.exc_text.empty();
    }
    EXPECT_EQ(traced, c.traced);
    // A read error notes no cause, so nothing may follow the schedule's warning in that case.
    EXPECT_EQ(lines_after_retrying(f), c.cause ? std::vector<std::string>{c.cause} : std::vector<std::string>{});
    // Not due again before the delay: the driver neither reads nor logs.
    f.cap.clear();
    // The clock has not moved since the failure, so the serial is still inside its 10 s delay.
    f.poll();
    EXPECT_EQ(f.bridge.reads, 1);
    EXPECT_EQ(f.cap.records().size(), 0u);
  }
}

TEST(BridgeCrashSchedule, NotAttemptedLeavesBridgeAndScheduleAlone) {
  const struct {
    const char* what;
    bool sync_on;
    bool harvester;
  } cases[] = {{"cloud sync off", false, true}, {"no harvester", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.sync_on = c.sync_on;
    if (!c.harvester) f.schedule.set_harvester(std::nullopt);
    const double t = f.now();
    // Gives a second serial an existing entry, to check that polling leaves it unchanged as well.
    f.schedule._crash_harvest_outcome("backing-off", false, t);
    // This serial has no entry and is due, so the driver does start an attempt, which ends as not
    // attempted.
    f.poll();
    // Still inside its delay, so the driver returns before the gate or the harvester is consulted.
    f.schedule._harvest_bridge_crash_when_due(CrashRecordChannel::of(f.bridge), "backing-off", "bridge poll");
    EXPECT_EQ(f.schedule._try_harvest_bridge_crash(CrashRecordChannel::of(f.bridge), SERIAL), std::nullopt);
    EXPECT_EQ(f.bridge.reads, 0);
    EXPECT_EQ(f.bridge.clears, 0);
    EXPECT_FALSE(f.schedule.retry_entry(SERIAL));
    // Having made no attempt must not cost the serial a delay: it can be harvested as soon as sync
    // is on and a harvester is installed.
    EXPECT_TRUE(f.schedule._crash_harvest_due(SERIAL));
    EXPECT_EQ(f.schedule.retry_entry("backing-off")->next_due, t + 10);
  }
}

TEST(BridgeCrashSchedule, GateErrorsReachTheCaller) {
  core::FakeClock clock;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit a function returning bool.
  BridgeCrashSchedule schedule({&clock, []() -> bool { throw std::runtime_error("gate broken"); }});
  FakeBridge bridge;
  EXPECT_THROW(schedule._harvest_bridge_crash_when_due(CrashRecordChannel::of(bridge), SERIAL, "bridge poll"),
               std::runtime_error);
  // The gate runs before the read, and its exception leaves the driver before an outcome is
  // recorded, so neither the bridge nor the schedule changes.
  EXPECT_EQ(bridge.reads, 0);
  EXPECT_FALSE(schedule.retry_entry(SERIAL));
}

}  // namespace
}  // namespace talvenor::bridge
