// The fleet state of one run: latest observation per badge and what the run
// did to each.
#include <algorithm>
#include <chrono>

#include "badge/firmware/badge_fleet_updater.h"

namespace talvenor::badge {

namespace {

int local_minute_of_day(std::time_t t) {
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return local.tm_hour * 60 + local.tm_min;
}

}  // namespace

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

FleetState::FleetState(NowFn now_fn, WallFn wall_fn)
    : _now(now_fn ? std::move(now_fn) : NowFn(monotonic_seconds)), wall_fn_(std::move(wall_fn)) {}

void FleetState::observe(const std::string& mac, std::optional<std::int64_t> hw, std::optional<std::string> fw,
                         int rssi, const std::string& name, std::optional<int> rtc_min) {
  std::lock_guard lock(mutex_);
  const double t = _now();
  Obs* o = devices.find(mac);
  if (o == nullptr) {
    devices.insert_or_assign(mac, Obs{hw, std::move(fw), rssi, t, 1, name, rtc_min});
    return;
  }
  if (hw) o->hw = hw;
  if (fw) o->fw = std::move(fw);
  o->rssi = rssi;
  o->last_seen = t;
  o->count += 1;
  if (rtc_min) o->rtc_min = rtc_min;
  if (!name.empty()) o->name = name;
}

std::int64_t FleetState::seen_within(double secs) const {
  std::lock_guard lock(mutex_);
  return seen_within_nolock(secs);
}

std::int64_t FleetState::seen_within_nolock(double secs) const {
  const double t = _now();
  std::int64_t n = 0;
  for (const auto& [mac, o] : devices) {
    if (t - o.last_seen <= secs) ++n;
  }
  return n;
}

std::map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> FleetState::version_distribution() const {
  std::lock_guard lock(mutex_);
  return version_distribution_nolock();
}

std::map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> FleetState::version_distribution_nolock()
    const {
  std::map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> out;
  for (const auto& [mac, o] : devices) {
    if (!o.hw) continue;
    const std::string key = o.fw && !o.fw->empty() ? *o.fw : "?";
    auto& inner = out[*o.hw];
    auto it = std::find_if(inner.begin(), inner.end(), [&](const auto& p) { return p.first == key; });
    if (it == inner.end()) inner.emplace_back(key, 1);
    else ++it->second;
  }
  return out;
}

void FleetState::mark_updated(const std::string& mac, const std::string& serial, std::optional<std::int64_t> hw,
                              std::optional<std::string> from_fw, std::optional<std::string> to_fw) {
  std::lock_guard lock(mutex_);
  updated.insert_or_assign(mac, UpdateRecord{serial, hw, std::move(from_fw), to_fw, _now()});
  failures.erase(mac);
  if (Obs* o = devices.find(mac)) o->fw = std::move(to_fw);
}

void FleetState::mark_failed(const std::string& mac, const std::string& reason, bool soft) {
  std::lock_guard lock(mutex_);
  FailureRecord& rec = failures[mac];
  if (soft) rec.soft_count += 1;
  else rec.count += 1;
  rec.last_ts = _now();
  rec.reason = reason;
  rec.soft = soft;
}

void FleetState::mark_time_set(const std::string& mac) {
  std::lock_guard lock(mutex_);
  time_set.insert_or_assign(mac, _now());
  set_attempts[mac] += 1;
  failures.erase(mac);
  if (Obs* o = devices.find(mac)) o->rtc_min = local_minute_of_day(wall());
}

std::size_t FleetState::updated_count() const {
  std::lock_guard lock(mutex_);
  return updated.size();
}

std::size_t FleetState::time_set_count() const {
  std::lock_guard lock(mutex_);
  return time_set.size();
}

std::int64_t FleetState::clocks_wrong(int threshold) const {
  std::lock_guard lock(mutex_);
  std::int64_t n = 0;
  for (const auto& [mac, o] : devices) n += obs_needs_time(o, threshold, wall()) ? 1 : 0;
  return n;
}

std::int64_t FleetState::clocks_unset() const {
  std::lock_guard lock(mutex_);
  std::int64_t n = 0;
  for (const auto& [mac, o] : devices) n += o.rtc_min && *o.rtc_min == 0 ? 1 : 0;
  return n;
}

std::int64_t FleetState::clocks_ok(int threshold) const {
  std::lock_guard lock(mutex_);
  return clocks_ok_nolock(threshold);
}

std::int64_t FleetState::clocks_ok_nolock(int threshold) const {
  std::int64_t n = 0;
  for (const auto& [mac, o] : devices) n += o.rtc_min && !obs_needs_time(o, threshold, wall()) ? 1 : 0;
  return n;
}

std::int64_t FleetState::clocks_unconfirmed(int threshold) const {
  std::lock_guard lock(mutex_);
  return clocks_unconfirmed_nolock(threshold);
}

std::int64_t FleetState::clocks_unconfirmed_nolock(int threshold) const {
  std::int64_t n = 0;
  for (const auto& [mac, o] : devices) {
    const std::int64_t* attempts = set_attempts.find(mac);
    if ((attempts == nullptr ? 0 : *attempts) >= MAX_SET_ATTEMPTS && obs_needs_time(o, threshold, wall())) ++n;
  }
  return n;
}

}  // namespace talvenor::badge
