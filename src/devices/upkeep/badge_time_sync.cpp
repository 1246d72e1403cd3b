#include "devices/upkeep/badge_time_sync.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/ctap1.h"

namespace talvenor::devices {

namespace {

constexpr std::int64_t US_PER_S = 1'000'000;
// Seconds whose scan horizon still fits in microseconds of an int64.
constexpr std::int64_t MAX_SCAN_SECOND = 9'000'000'000'000;

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(BADGE_TIME_SYNC_LOGGER);
  return logger;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Half of a positive microsecond span, rounded half to even like timedelta / 2.
std::int64_t half_even(std::int64_t span) {
  std::int64_t q = span / 2;
  if (span % 2 != 0 && q % 2 != 0) ++q;
  return q;
}

// "0x%04x" of a status word, or None.
core::pytext::PyValue sw_text(const std::optional<int>& sw) {
  if (!sw) return {};
  return core::pytext::format("0x%04x", *sw);
}

core::pytext::PyValue opt_text(const std::optional<std::string>& text) {
  if (!text) return {};
  return *text;
}

}  // namespace

std::int64_t host_offset_minutes_at(std::int64_t utc_second) {
  const time_t t = static_cast<time_t>(utc_second);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr)
    throw std::runtime_error("local time conversion failed for " + std::to_string(utc_second));
  return floor_div(local.tm_gmtoff, 60);
}

TzHint scan_tz_hint(const OffsetMinutesAt& offset_minutes_at, std::int64_t now_utc) {
  if (now_utc > MAX_SCAN_SECOND || now_utc < -MAX_SCAN_SECOND)
    throw std::out_of_range("now_utc out of range: " + std::to_string(now_utc));
  const auto offset_at = [&](std::int64_t us) { return offset_minutes_at(floor_div(us, US_PER_S)); };
  const std::int64_t now_us = now_utc * US_PER_S;
  const std::int64_t offset_now = offset_minutes_at(now_utc);
  const std::int64_t step = std::chrono::duration_cast<std::chrono::microseconds>(DST_SCAN_STEP).count();
  const std::int64_t horizon =
      now_us + std::chrono::duration_cast<std::chrono::microseconds>(DST_SCAN_HORIZON).count();

  std::int64_t probe = now_us;
  std::int64_t lo = probe;
  std::optional<std::int64_t> found;
  while (probe < horizon) {
    lo = probe;
    probe += step;
    const std::int64_t offset = offset_at(probe);
    if (offset != offset_now) {
      found = offset;
      break;
    }
  }
  if (!found) return TzHint{.offset_now = offset_now, .next_dst_change = 0, .offset_after = offset_now};

  std::int64_t hi = probe;
  while (hi - lo > US_PER_S) {
    const std::int64_t mid = lo + half_even(hi - lo);
    if (offset_at(mid) == offset_now) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return TzHint{.offset_now = offset_now, .next_dst_change = floor_div(hi, US_PER_S), .offset_after = *found};
}

std::string u2f_carriage_body(std::string_view inner_apdu) {
  if (inner_apdu.size() > MAX_CARRIED_EXTENSION_APDU)
    throw std::invalid_argument("extension APDU too long to carry: " + std::to_string(inner_apdu.size()) +
                                " bytes");
  std::string body(64, '\0');
  body.push_back(static_cast<char>(inner_apdu.size()));
  body.append(inner_apdu);
  return body;
}

BadgeTimeSync::BadgeTimeSync(BadgeTimeSyncOptions options)
    : clock_(options.clock ? *options.clock : core::system_clock()),
      sleeper_(options.sleeper ? *options.sleeper : core::system_sleeper()),
      env_(std::move(options.env)),
      offset_minutes_at_(std::move(options.offset_minutes_at)) {}

void BadgeTimeSync::set_tunnel(std::shared_ptr<BadgeTunnelOps> tunnel) {
  std::lock_guard lock(hooks_mu_);
  tunnel_ = std::move(tunnel);
}

void BadgeTimeSync::set_carrier_for(CarrierFor carrier_for) {
  std::lock_guard lock(hooks_mu_);
  carrier_for_ = std::move(carrier_for);
}

void BadgeTimeSync::set_wait_gate(WaitGate gate) {
  std::lock_guard lock(hooks_mu_);
  gate_ = std::move(gate);
}

bool BadgeTimeSync::enabled() const { return badge_sync_switch_on(env_, BADGE_TIME_SYNC_ENV); }

std::int64_t BadgeTimeSync::wall_second() const {
  const double t = std::trunc(clock_.time());
  return static_cast<std::int64_t>(t);
}

double BadgeTimeSync::mono_seconds() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

TzHint BadgeTimeSync::compute_tz_hint(std::optional<std::int64_t> now_utc) const {
  const std::int64_t t0 = now_utc ? *now_utc : wall_second();
  if (offset_minutes_at_) return scan_tz_hint(offset_minutes_at_, t0);
  tzset();  // pick up a changed TZ or /etc/localtime once per hint
  return scan_tz_hint(host_offset_minutes_at, t0);
}

std::string BadgeTimeSync::send_extension_apdu(CtapDevice& ctap_device, std::string_view inner_apdu, int attempts,
                                               double delay) {
  const std::string body = u2f_carriage_body(inner_apdu);
  Ctap1 ctap1(ctap_device);
  const int exchanges = std::max(1, attempts);
  std::optional<ApduError> last;
  for (int i = 0; i < exchanges; ++i) {
    try {
      return ctap1.send_apdu(0x00, U2F_INS_AUTHENTICATE, U2F_AUTH_SIGN_NO_USER, 0x00, body);
    } catch (const ApduError& e) {
      if (e.sw() != SW_CONDITIONS_NOT_SATISFIED) throw;
      last = e;
    }
    if (delay > 0) sleeper_.sleep_for(std::chrono::duration<double>(delay));
  }
  throw *last;
}

void BadgeTimeSync::wait_gate() {
  WaitGate gate;
  {
    std::lock_guard lock(hooks_mu_);
    gate = gate_;
  }
  if (!gate) return;
  try {
    gate(BADGE_TIME_SYNC_GATE_PHASE);
  } catch (...) {
    // A gate that fails lets the push go ahead.
  }
}

bool BadgeTimeSync::sync_badge_time(CtapDevice& ctap_device, const std::string& serial,
                                    const SyncTimeOptions& options) {
  if (!enabled()) return false;
  const std::int64_t now = options.now_utc ? *options.now_utc : wall_second();
  const double mono = mono_seconds();
  if (!options.force && !serial.empty()) {
    std::lock_guard lock(tables_mu_);
    if (auto it = last_sync_.find(serial); it != last_sync_.end() && mono - it->second < MIN_RESYNC_INTERVAL_SEC)
      return false;
    if (auto it = last_attempt_.find(serial);
        it != last_attempt_.end() && mono - it->second < MIN_RETRY_INTERVAL_SEC)
      return false;
  }
  if (!serial.empty()) {
    std::lock_guard lock(tables_mu_);
    last_attempt_[serial] = mono;
  }
  try {
    const TzHint tz = compute_tz_hint(now);
    wait_gate();
    try {
      send_extension_apdu(ctap_device, build_store_time_apdu(now, tz));
      log().info("badge_time_synced serial=%s utc=%d offset_now=%d next_dst_change=%d offset_after=%d", serial, now,
                 tz.offset_now, tz.next_dst_change, tz.offset_after);
    } catch (const ApduError& e) {
      if (e.sw() != SW_WRONG_DATA) throw;
      send_extension_apdu(ctap_device, build_store_time_apdu(now, std::nullopt));
      log().info("badge_time_synced serial=%s utc=%d (utc-only; fw without tz)", serial, now);
    }
    if (!serial.empty()) {
      std::lock_guard lock(tables_mu_);
      last_sync_[serial] = mono;
    }
    return true;
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "badge_time_sync_failed serial=%s", serial);
    return false;
  }
}

std::optional<BadgeTimePush> BadgeTimeSync::push_via_badgelink(BadgeTunnelOps& channel, const CarrierFor& carrier_for,
                                                               const BridgeHidDevice& hid_device, std::string_view mac,
                                                               std::optional<std::int64_t> unix_ts,
                                                               const std::optional<TzHint>& tz) {
  std::optional<BadgeTimePush> result;
  try {
    if (!carrier_for) return std::nullopt;  // no badge link sessions in this build
    const std::optional<Carrier> carrier = carrier_for(hid_device, mac, TUNNEL_TIMEOUT_SEC);
    if (!carrier) return std::nullopt;
    result = channel.push_badge_time_over(*carrier, unix_ts, tz);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "badge_time_sync_badgelink_failed");
    return std::nullopt;
  }
  if (!result || result->status != "ok") return std::nullopt;
  log().debug("badge_time_sync: pushed over the badgelink session");
  return result;
}

bool BadgeTimeSync::sync_badge_time_via_tunnel(const BridgeHidDevice& hid_device, std::string_view mac,
                                               const std::string& serial, const TunnelSyncOptions& options) {
  if (!enabled()) return false;
  const std::int64_t now = options.now_utc ? *options.now_utc : wall_second();
  const double mono = mono_seconds();
  const std::string& fw = options.fw_version;
  if (!options.force && !serial.empty()) {
    std::lock_guard lock(tables_mu_);
    if (auto it = unsupported_fw_.find(serial); it != unsupported_fw_.end() && it->second == fw) return false;
    if (auto it = last_sync_.find(serial); it != last_sync_.end() && mono - it->second < MIN_RESYNC_INTERVAL_SEC)
      return false;
    if (auto it = last_attempt_.find(serial);
        it != last_attempt_.end() && mono - it->second < MIN_RETRY_INTERVAL_SEC)
      return false;
  }

  std::shared_ptr<BadgeTunnelOps> channel;
  CarrierFor carrier_for;
  {
    std::lock_guard lock(hooks_mu_);
    channel = tunnel_;
    carrier_for = carrier_for_;
  }
  bool exclusive = false;
  try {
    if (!channel) throw std::runtime_error("bridge management channel not installed");
    exclusive = channel->bridge_exclusive_active();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "badge_time_sync_tunnel_unavailable serial=%s", serial);
    return false;
  }
  if (exclusive) return false;

  std::optional<double> previous;
  if (!serial.empty()) {
    std::lock_guard lock(tables_mu_);
    if (auto it = last_attempt_.find(serial); it != last_attempt_.end()) previous = it->second;
    last_attempt_[serial] = mono;
  }
  const std::optional<std::int64_t> pinned = options.now_utc ? std::optional<std::int64_t>(now) : std::nullopt;

  BadgeTimePush result;
  std::optional<TzHint> tz;
  try {
    tz = compute_tz_hint(now);
    std::optional<BadgeTimePush> session = push_via_badgelink(*channel, carrier_for, hid_device, mac, pinned, tz);
    result = session ? std::move(*session)
                     : channel->push_badge_time(hid_device, mac, {.unix_ts = pinned, .tz = tz, .timeout = TUNNEL_TIMEOUT_SEC});
    if (result.status == "unreachable") {
      if (!serial.empty()) {
        std::lock_guard lock(tables_mu_);
        if (previous) {
          last_attempt_[serial] = *previous;
        } else {
          last_attempt_.erase(serial);
        }
      }
      return false;
    }
    if (result.status == "rejected" && result.sw == SW_WRONG_DATA) {
      tz.reset();
      result = channel->push_badge_time(hid_device, mac,
                                        {.unix_ts = pinned, .tz = std::nullopt, .timeout = TUNNEL_TIMEOUT_SEC});
    }
  } catch (const std::exception& e) {
    log().info("badge_time_sync_tunnel_failed serial=%s error=%s", serial, e.what());
    log().log_exception(core::logging::DEBUG, "badge_time_sync_tunnel_failed serial=%s", serial);
    return false;
  } catch (...) {
    log().info("badge_time_sync_tunnel_failed serial=%s error=%s", serial, "unknown error");
    log().log_exception(core::logging::DEBUG, "badge_time_sync_tunnel_failed serial=%s", serial);
    return false;
  }

  if (result.status == "ok") {
    const std::int64_t sent = result.unix_ts.value_or(now);
    if (tz) {
      log().info("badge_time_synced_tunnel serial=%s utc=%d offset_now=%d next_dst_change=%d offset_after=%d", serial,
                 sent, tz->offset_now, tz->next_dst_change, tz->offset_after);
    } else {
      log().info("badge_time_synced_tunnel serial=%s utc=%d (utc-only; fw without tz)", serial, sent);
    }
    if (!serial.empty()) {
      std::lock_guard lock(tables_mu_);
      last_sync_[serial] = mono;
    }
    return true;
  }
  if (result.status == "rejected" && result.sw == SW_INS_INVALID) {
    if (!serial.empty()) {
      std::lock_guard lock(tables_mu_);
      unsupported_fw_[serial] = fw;
    }
    log().info(
        "badge_time_sync_tunnel_unsupported serial=%s fw=%s (SW 0x6d00: FIDO_ONLY build; not asked again until the "
        "firmware changes)",
        serial, fw);
    return false;
  }
  log().info("badge_time_sync_tunnel_failed serial=%s status=%s sw=%s error=%s", serial, result.status,
             sw_text(result.sw), opt_text(result.error));
  return false;
}

std::optional<double> BadgeTimeSync::last_sync(const std::string& serial) const {
  std::lock_guard lock(tables_mu_);
  auto it = last_sync_.find(serial);
  return it == last_sync_.end() ? std::nullopt : std::optional<double>(it->second);
}

std::optional<double> BadgeTimeSync::last_attempt(const std::string& serial) const {
  std::lock_guard lock(tables_mu_);
  auto it = last_attempt_.find(serial);
  return it == last_attempt_.end() ? std::nullopt : std::optional<double>(it->second);
}

std::optional<std::string> BadgeTimeSync::unsupported_fw(const std::string& serial) const {
  std::lock_guard lock(tables_mu_);
  auto it = unsupported_fw_.find(serial);
  return it == unsupported_fw_.end() ? std::nullopt : std::optional<std::string>(it->second);
}

namespace badge_time_sync {

BadgeTimeSync& instance() {
  static BadgeTimeSync sync;
  return sync;
}

bool _enabled() { return instance().enabled(); }

std::int64_t _offset_minutes_at(std::int64_t utc_second) { return host_offset_minutes_at(utc_second); }

TzHint compute_tz_hint(std::optional<std::int64_t> now_utc) { return instance().compute_tz_hint(now_utc); }

std::string _send_extension_apdu(CtapDevice& ctap_device, std::string_view inner_apdu, int attempts, double delay) {
  return instance().send_extension_apdu(ctap_device, inner_apdu, attempts, delay);
}

bool sync_badge_time(CtapDevice& ctap_device, const std::string& serial, const SyncTimeOptions& options) {
  return instance().sync_badge_time(ctap_device, serial, options);
}

bool sync_badge_time_via_tunnel(const BridgeHidDevice& hid_device, std::string_view mac, const std::string& serial,
                                const TunnelSyncOptions& options) {
  return instance().sync_badge_time_via_tunnel(hid_device, mac, serial, options);
}

}  // namespace badge_time_sync

}  // namespace talvenor::devices
