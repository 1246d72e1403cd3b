// Harvesting a bridge's crash record: a retry schedule per bridge serial that
// backs off after failed attempts, the driver that consults it, and the single
// attempt (read the record, report it once, clear it, tell the listeners).
//
//   BridgeCrashSchedule& crashes = bridge_crash_schedule();
//   crashes._harvest_bridge_crash_when_due(CrashRecordChannel::of(conn), serial, "bridge poll");
//
// An attempt ends true (handled), false (failed: retried after 10 s, doubling
// up to 3600 s) or null (not made: cloud sync off or no harvester installed;
// the schedule is unchanged). Intervals run on the monotonic clock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace talvenor::bridge {

inline constexpr double _CRASH_RETRY_MIN_SEC = 10.0;   // delay after the first failed attempt
inline constexpr double _CRASH_RETRY_MAX_SEC = 3600.0;  // cap of the doubling delay

// true handled, false failed (back off), nullopt not attempted.
using HarvestOutcome = std::optional<bool>;

// The crash-record operations of a bridge's debug connection.
struct CrashRecordChannel {
  std::function<std::optional<std::string>()> crash_read;
  std::function<void()> crash_clear;

  // Borrows `connection` (anything with crash_read() and crash_clear(), such as a
  // DebugConnection); it must outlive the channel.
  template <class Connection>
  static CrashRecordChannel of(Connection& connection) {
    return {[&connection] { return connection.crash_read(); }, [&connection] { connection.crash_clear(); }};
  }
};

// What an attempt needs of the crash harvester: its store of reported crash
// hashes, the upload, and the crash listeners. Each may throw; the attempt
// then fails.
struct BridgeCrashHarvester {
  std::function<bool(const std::string& crash_hash)> is_already_reported;
  // True when the endpoint accepted the report.
  std::function<bool(const std::string& url)> submit_crash_url;
  std::function<void(const std::string& crash_hash, const std::string& url, const std::string& device_serial)>
      mark_reported;
  std::function<void(const std::string& device_serial, const std::string& crash_url)> notify_crash_reported;
};

class BridgeCrashSchedule {
 public:
  struct Options {
    core::Clock* clock = nullptr;    // the system clock when null; must outlive the schedule
    std::function<bool()> allowed;   // the cloud-sync gate; settings::allowed when empty
  };

  // One retry entry: when the serial is next due and the delay that led there.
  struct RetryEntry {
    double next_due = 0.0;  // monotonic seconds
    double delay = 0.0;     // seconds
  };

  BridgeCrashSchedule();
  explicit BridgeCrashSchedule(Options options);

  // Installs the harvester; without one every attempt returns nullopt before
  // reading anything.
  void set_harvester(std::optional<BridgeCrashHarvester> harvester);

  // May `serial` be harvested at `now` (monotonic seconds, the clock's when null)?
  bool _crash_harvest_due(const std::string& serial, std::optional<double> now = std::nullopt) const;
  // Records an attempt's outcome: success forgets the serial, failure backs off.
  void _crash_harvest_outcome(const std::string& serial, HarvestOutcome ok, std::optional<double> now = std::nullopt);
  // Attempts a harvest when due and records its outcome. Errors of the cloud-sync
  // gate pass to the caller.
  void _harvest_bridge_crash_when_due(const CrashRecordChannel& connection, const std::string& serial,
                                      std::string_view where);
  // One attempt. Errors of the cloud-sync gate pass to the caller; every other
  // error is logged and gives false.
  HarvestOutcome _try_harvest_bridge_crash(const CrashRecordChannel& connection, const std::string& device_serial);

  // The serial's entry, nullopt when it has none.
  std::optional<RetryEntry> retry_entry(const std::string& serial) const;
  // The clock's monotonic time in seconds.
  double monotonic_seconds() const;

 private:
  core::Clock& clock_;
  std::function<bool()> allowed_;

  // What made the serial's last attempt fail, when it was no read error.
  void note_failure(const std::string& serial, std::string cause);

  mutable std::mutex mu_;  // guards _crash_retry, failure_cause_ and harvester_, one access at a time
  std::map<std::string, RetryEntry> _crash_retry;
  std::map<std::string, std::string> failure_cause_;
  std::shared_ptr<const BridgeCrashHarvester> harvester_;
};

// The process-wide schedule (system clock, the cloud-sync gate, no harvester
// until one is installed).
BridgeCrashSchedule& bridge_crash_schedule();

}  // namespace talvenor::bridge
