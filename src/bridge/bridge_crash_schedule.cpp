/*
 * Decides when a bridge's crash record may be tried again and carries out the attempt to read,
 * upload and clear it. The driver checks that the serial is due, runs the attempt and feeds the
 * three-way result back into the retry map. A failed attempt can leave its reason in a side map
 * under the same serial, and recording the outcome takes it out again for the log. One mutex
 * guards both maps and the installed harvester, and it is released before bridge, harvester or log
 * calls run.
 */
#include "bridge/bridge_crash_schedule.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/logging.h"
#include "devices/protocol/crash.h"
#include "settings/qdm_gate.h"

namespace talvenor::bridge {

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.bridge_service");
  return logger;
}

}  // namespace

BridgeCrashSchedule::BridgeCrashSchedule() : BridgeCrashSchedule(Options{}) {}

// An empty gate is replaced here, so allowed_ can be called later without a check.
BridgeCrashSchedule::BridgeCrashSchedule(Options options)
    : clock_(options.clock ? *options.clock : core::system_clock()),
      allowed_(options.allowed ? std::move(options.allowed) : std::function<bool()>([] { return settings::allowed(); })) {}

void BridgeCrashSchedule::set_harvester(std::optional<BridgeCrashHarvester> harvester) {
  // Built before the lock is taken, so the locked part is only a pointer move. An attempt already
  // running holds its own reference and finishes with the old hooks.
  auto shared = harvester ? std::make_shared<const BridgeCrashHarvester>(std::move(*harvester)) : nullptr;
  std::lock_guard lock(mu_);
  harvester_ = std::move(shared);
}

double BridgeCrashSchedule::monotonic_seconds() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

bool BridgeCrashSchedule::_crash_harvest_due(const std::string& serial, std::optional<double> now) const {
  const double t = now ? *now : monotonic_seconds();
  std::lock_guard lock(mu_);
  const auto it = _crash_retry.find(serial);
  // A serial without an entry is due at once. The bound is inclusive: a failure at 100 s sets
  // next_due to 110, and 110 itself passes.
  return it == _crash_retry.end() || t >= it->second.next_due;
}

void BridgeCrashSchedule::_crash_harvest_outcome(const std::string& serial, HarvestOutcome ok,
                                                 std::optional<double> now) {
  if (!ok) return;
  if (*ok) {
    std::lock_guard lock(mu_);
    _crash_retry.erase(serial);
    // Dropped with the entry, so a later run of failures cannot log a stale reason.
    failure_cause_.erase(serial);
    return;
  }
  const double t = now ? *now : monotonic_seconds();
  bool first = false;
  std::string cause;
  {
    std::lock_guard lock(mu_);
    // Taken out on repeat failures too, although only the first of a run logs it.
    if (const auto c = failure_cause_.find(serial); c != failure_cause_.end()) {
      cause = std::move(c->second);
      failure_cause_.erase(c);
    }
    const auto it = _crash_retry.find(serial);
    first = it == _crash_retry.end();
    // Repeated failures give 10, 20, 40 and so on to 2560; the next doubling, 5120, is capped at
    // 3600.
    const double delay = first ? _CRASH_RETRY_MIN_SEC : std::min(it->second.delay * 2.0, _CRASH_RETRY_MAX_SEC);
    // The wait counts from the recorded outcome, not from the previous due time.
    _crash_retry[serial] = RetryEntry{t + delay, delay};
  }
  if (first) {
    log().warning("Bridge %s reports a crash record that could not be read; retrying with backoff up to %.0f s",
                  serial, _CRASH_RETRY_MAX_SEC);
    // The line above is the schedule's own; this one says what happened.
    if (!cause.empty()) log().info("Bridge %s crash harvest: %s", serial, cause);
  }
}

void BridgeCrashSchedule::note_failure(const std::string& serial, std::string cause) {
  std::lock_guard lock(mu_);
  failure_cause_[serial] = std::move(cause);
}

void BridgeCrashSchedule::_harvest_bridge_crash_when_due(const CrashRecordChannel& connection,
                                                         const std::string& serial, std::string_view where) {
  if (!_crash_harvest_due(serial)) return;
  log().info("%s: crash available on %s, harvesting...", where, serial);
  // If the gate throws, no outcome is recorded and the entry stays as it was.
  _crash_harvest_outcome(serial, _try_harvest_bridge_crash(connection, serial));
}

HarvestOutcome BridgeCrashSchedule::_try_harvest_bridge_crash(const CrashRecordChannel& connection,
                                                              const std::string& device_serial) {
  // Stands outside the try block so that gate errors reach the caller, and before the read so that
  // a closed gate leaves the bridge untouched.
  if (!allowed_()) return std::nullopt;
  std::shared_ptr<const BridgeCrashHarvester> harvester;
  {
    std::lock_guard lock(mu_);
    harvester = harvester_;
  }
  if (!harvester) return std::nullopt;  // nothing can report it yet: leave the record on the bridge
  {
    std::lock_guard lock(mu_);
    // A direct call may have left a reason that no outcome consumed.
    failure_cause_.erase(device_serial);
  }
  // True only while the upload call runs, which lets the handler tell an upload error from any
  // other.
  bool uploading = false;
  try {
    const std::optional<std::string> crash_data = connection.crash_read();
    if (!crash_data) {
      note_failure(device_serial, "the record was already cleared (the read found none)");
      return false;
    }
    const std::string crash_hash = devices::crash_hash(*crash_data, device_serial);
    if (harvester->is_already_reported(crash_hash)) {
      log().debug("Bridge crash already reported (hash=%s), clearing", crash_hash.substr(0, 16));
      connection.crash_clear();
      // Counts as handled, so the driver drops the serial's retry entry.
      return true;
    }
    const std::string url = devices::build_crash_url(*crash_data);
    log().info("New crash from bridge %s: %s", device_serial, url);
    uploading = true;
    const bool submitted = harvester->submit_crash_url(url);
    // Reset before the clear, so that an error there is not logged as a failed upload with the
    // record still on the bridge.
    uploading = false;
    // A refused upload is not retried: the record is cleared and remembered either way.
    connection.crash_clear();
    harvester->mark_reported(crash_hash, url, device_serial);
    if (!submitted) {
      log().warning("Bridge crash report for %s was not accepted; the record was cleared and will not be sent again",
                    device_serial);
      note_failure(device_serial, "the upload failed; the record was read and cleared");
      return false;
    }
    harvester->notify_crash_reported(device_serial, url);
    log().info("Bridge crash report harvested for %s", device_serial);
    return true;
  } catch (const std::exception& e) {
    log().log_exception(core::logging::DEBUG, "Failed to harvest crash from bridge %s", device_serial);
    // Other exceptions leave no reason, so the schedule then logs just its general warning.
    if (uploading)
      note_failure(device_serial, std::string("the upload failed (") + e.what() + "); the record stays on the bridge");
    return false;
  }
}

std::optional<BridgeCrashSchedule::RetryEntry> BridgeCrashSchedule::retry_entry(const std::string& serial) const {
  std::lock_guard lock(mu_);
  const auto it = _crash_retry.find(serial);
  if (it == _crash_retry.end()) return std::nullopt;
  return it->second;
}

BridgeCrashSchedule& bridge_crash_schedule() {
  // Built on the first call; the language makes that initialization thread-safe.
  static BridgeCrashSchedule schedule;
  return schedule;
}

}  // namespace talvenor::bridge
