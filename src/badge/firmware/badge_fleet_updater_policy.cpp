// Which badge to update next, and which badge's clock to set next.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "badge/firmware/badge_fleet_updater.h"
#include "core/logging.h"
#include "devices/upkeep/badge_time_sync.h"
#include "devices/protocol/extensions.h"

namespace talvenor::badge {

namespace {

int rssi_of(const Obs& o) { return o.rssi.value_or(NO_RSSI); }

int minute_of_day(const std::tm& t) { return t.tm_hour * 60 + t.tm_min; }

// The version rules of one selection: the minimum's key read once, and each
// distinct firmware text judged once (a fleet runs few versions).
class VersionRules {
 public:
  explicit VersionRules(const UpdatePolicy& policy) {
    if (policy.min_current_version && !policy.min_current_version->empty()) {
      min_ = *policy.min_current_version;
      has_min_ = true;
    }
  }
  // True when the firmware passes the minimum-version and development rules.
  bool passes(const std::optional<std::string>& fw) {
    if (!fw) return true;
    for (const auto& [text, ok] : seen_) {
      if (text == *fw) return ok;
    }
    const bool ok = !_below_min_current(*fw, has_min_ ? std::optional<std::string_view>(min_) : std::nullopt) &&
                    !is_dev_version(*fw);
    if (seen_.size() < 32) seen_.emplace_back(*fw, ok);
    return ok;
  }

 private:
  std::string min_;
  bool has_min_ = false;
  std::vector<std::pair<std::string, bool>> seen_;
};

bool eligible_with(const std::string& mac, const Obs& o, const UpdatePolicy& policy, const FailuresMap& failures,
                   double now, VersionRules& rules) {
  if (!o.hw) return false;
  const auto target = policy.targets.find(*o.hw);
  if (target == policy.targets.end()) return false;
  if (o.fw && *o.fw == target->second.version) return false;
  if (!rules.passes(o.fw)) return false;
  if (rssi_of(o) < policy.min_rssi) return false;
  return !_fail_blocks(mac, policy, failures, now);
}

// The PC's minute of day in local time and in UTC, read once.
struct ClockRef {
  int local_min = 0;
  int utc_min = 0;
  bool ok = false;
};

ClockRef clock_ref(std::time_t t) {
  std::tm local{};
  std::tm utc{};
  if (::localtime_r(&t, &local) == nullptr || ::gmtime_r(&t, &utc) == nullptr) return {};
  return {minute_of_day(local), minute_of_day(utc), true};
}

bool needs_time(const Obs& o, int threshold, const ClockRef& ref) {
  if (!o.rtc_min || !ref.ok) return false;
  return std::min(_drift_to(*o.rtc_min, ref.local_min), _drift_to(*o.rtc_min, ref.utc_min)) >= threshold;
}

bool time_candidate(const std::string& m, const Obs& o, const UpdatePolicy& policy, const FailuresMap& failures,
                    const TimeSetMap& recently_set, const AttemptsMap& attempts, double now, const ClockRef& ref,
                    VersionRules& rules) {
  return needs_time(o, policy.rtc_drift_min, ref) && rssi_of(o) >= policy.min_rssi &&
         _not_in_cooldown(m, policy, failures, now) && _time_set_ready(m, recently_set, attempts, now) &&
         !eligible_with(m, o, policy, failures, now, rules);
}

// Stable strongest-first order over pointers into the map; the first as a pick.
std::optional<Candidate> strongest_of(std::vector<std::pair<const std::string*, const Obs*>>& kept) {
  if (kept.empty()) return std::nullopt;
  const auto best = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return -rssi_of(*a.second) < -rssi_of(*b.second);
  });
  return Candidate{*best->first, best->second};
}

}  // namespace

std::set<std::int64_t> UpdatePolicy::hw_set() const {
  std::set<std::int64_t> out;
  for (const auto& [hw, target] : targets) out.insert(hw);
  return out;
}

bool _fail_blocks(const std::string& mac, const UpdatePolicy& policy, const FailuresMap& failures, double now) {
  const FailureRecord* rec = failures.find(mac);
  if (rec == nullptr) return false;
  if (rec->count >= policy.max_retries) return true;
  const double cooldown = rec->soft ? policy.soft_fail_cooldown_sec : policy.fail_cooldown_sec;
  return now - rec->last_ts < cooldown;
}

bool _not_in_cooldown(const std::string& mac, const UpdatePolicy& policy, const FailuresMap& failures, double now) {
  return !_fail_blocks(mac, policy, failures, now);
}

bool _below_min_current(std::optional<std::string_view> fw, std::optional<std::string_view> min_current) {
  if (!fw || fw->empty() || !min_current || min_current->empty()) return false;
  const VersionKey a = version_key(fw);
  const VersionKey b = version_key(min_current);
  if (a.empty() || b.empty()) return false;
  if (a.front() != b.front()) return false;
  return a < b;
}

bool is_eligible(const std::string& mac, const Obs& o, const UpdatePolicy& policy, const FailuresMap& failures,
                 double now) {
  VersionRules rules(policy);
  return eligible_with(mac, o, policy, failures, now, rules);
}

std::optional<Candidate> select_candidate(const DevicesMap& devices, const UpdatePolicy& policy,
                                          const FailuresMap& failures, double now, const SkipFn& skip) {
  VersionRules rules(policy);
  std::vector<std::pair<const std::string*, const Obs*>> kept;
  for (const auto& [mac, o] : devices) {
    if (!eligible_with(mac, o, policy, failures, now, rules)) continue;
    if (skip && skip(mac)) continue;
    kept.emplace_back(&mac, &o);
  }
  return strongest_of(kept);
}

int _drift_to(int rtc_min, int ref_min) {
  // Widened: the badge reports any 32-bit minute, and the difference must not overflow.
  const std::int64_t d = std::llabs(std::int64_t{rtc_min} - ref_min);
  return static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(d, 1440 - d), INT_MIN));
}

std::optional<int> rtc_drift_minutes(std::optional<int> rtc_min, std::optional<std::time_t> wall) {
  if (!rtc_min) return std::nullopt;
  const std::time_t t = wall ? *wall : std::time(nullptr);
  std::tm local{};
  std::tm utc{};
  if (::localtime_r(&t, &local) == nullptr || ::gmtime_r(&t, &utc) == nullptr) return std::nullopt;
  return std::min(_drift_to(*rtc_min, minute_of_day(local)), _drift_to(*rtc_min, minute_of_day(utc)));
}

bool obs_needs_time(const Obs& o, int threshold, std::optional<std::time_t> wall) {
  const auto drift = rtc_drift_minutes(o.rtc_min, wall);
  return drift && *drift >= threshold;
}

bool _time_set_ready(const std::string& mac, const TimeSetMap& recently_set, const AttemptsMap& attempts, double now) {
  if (const double* t = recently_set.find(mac); t != nullptr && now - *t < SET_RECHECK_SEC) return false;
  const std::int64_t* n = attempts.find(mac);
  return (n == nullptr ? 0 : *n) < MAX_SET_ATTEMPTS;
}

bool _time_candidate_pred(const std::string& m, const Obs& o, const UpdatePolicy& policy, const FailuresMap& failures,
                          const TimeSetMap& recently_set, const AttemptsMap& attempts, double now,
                          std::optional<std::time_t> wall) {
  return obs_needs_time(o, policy.rtc_drift_min, wall) && rssi_of(o) >= policy.min_rssi &&
         _not_in_cooldown(m, policy, failures, now) && _time_set_ready(m, recently_set, attempts, now) &&
         !is_eligible(m, o, policy, failures, now);
}

namespace {
const TimeSetMap EMPTY_TIMES;
const AttemptsMap EMPTY_ATTEMPTS;
}  // namespace

std::optional<Candidate> select_time_candidate(const DevicesMap& devices, const UpdatePolicy& policy,
                                               const FailuresMap& failures, double now,
                                               const TimeSetMap* recently_set, const AttemptsMap* attempts,
                                               const SkipFn& skip, std::optional<std::time_t> wall) {
  const TimeSetMap& times = recently_set ? *recently_set : EMPTY_TIMES;
  const AttemptsMap& counts = attempts ? *attempts : EMPTY_ATTEMPTS;
  // One reading of the PC's clock for the whole walk.
  const ClockRef ref = clock_ref(wall ? *wall : std::time(nullptr));
  VersionRules rules(policy);
  std::vector<std::pair<const std::string*, const Obs*>> kept;
  for (const auto& [mac, o] : devices) {
    if (!time_candidate(mac, o, policy, failures, times, counts, now, ref, rules)) continue;
    if (skip && skip(mac)) continue;
    kept.emplace_back(&mac, &o);
  }
  return strongest_of(kept);
}

std::int64_t time_candidates_count(const DevicesMap& devices, const UpdatePolicy& policy, const FailuresMap& failures,
                                   double now, const TimeSetMap* recently_set, const AttemptsMap* attempts,
                                   std::optional<std::time_t> wall) {
  const TimeSetMap& times = recently_set ? *recently_set : EMPTY_TIMES;
  const AttemptsMap& counts = attempts ? *attempts : EMPTY_ATTEMPTS;
  const ClockRef ref = clock_ref(wall ? *wall : std::time(nullptr));
  VersionRules rules(policy);
  std::int64_t n = 0;
  for (const auto& [mac, o] : devices) {
    if (time_candidate(mac, o, policy, failures, times, counts, now, ref, rules)) ++n;
  }
  return n;
}

bool set_badge_time(devices::CtapDevice& device) {
  try {
    const auto unix_ts = static_cast<std::int64_t>(std::time(nullptr));
    const devices::TzHint hint = devices::badge_time_sync::compute_tz_hint(unix_ts);
    try {
      devices::badge_time_sync::_send_extension_apdu(device, devices::build_store_time_apdu(unix_ts, hint));
    } catch (const std::exception&) {
      // Firmware without the time-zone item: the timestamp alone.
      devices::badge_time_sync::_send_extension_apdu(device, devices::build_store_time_apdu(unix_ts));
    }
    return true;
  } catch (...) {
    core::logging::get_logger(FLEET_UPDATER_LOGGER).log_exception(core::logging::DEBUG, "set_badge_time failed");
    return false;
  }
}

}  // namespace talvenor::badge
