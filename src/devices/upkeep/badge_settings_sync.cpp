/*
 * Keeps the last settings report of a badge, by serial, and decides when a new read may go out. A
 * refresh passes the time and firmware gates, copies the installed hooks, tries a badge link
 * session, then falls back to the plain tunnel read. The status that comes back decides whether a
 * fresh JSON report replaces the stored one or the old one is returned. hooks_mu_ guards the
 * channel and carrier callback, lock_ guards the entries, and neither is held while the badge is
 * read. The free functions at the end forward to one shared instance.
 */
#include "devices/upkeep/badge_settings_sync.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <variant>

#include "core/logging.h"
#include "core/pytext.h"

namespace talvenor::devices {

namespace {

using Json = nlohmann::ordered_json;

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(BADGE_SETTINGS_SYNC_LOGGER);
  return logger;
}

// `now` truncated toward zero; refuses what no int64 holds.
std::int64_t read_at(double now) {
  const double t = std::trunc(now);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // upper bound is strict because 2^63 exists as a double but not as an int64.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0))
    throw std::out_of_range("read_at out of range: " + core::pytext::repr_float(now));
  return static_cast<std::int64_t>(t);
}

Json settings_json(const SettingsValues& values) {
  Json out = Json::object();
  for (const auto& item : values) {
    const std::string& name = item.first;  // a plain name: clang 14 captures no bindings
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::array<std::int64_t, 2>>) {
            out[name] = Json::array({v[0], v[1]});
          } else {
            out[name] = v;
          }
        },
        item.second);
  }
  return out;
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
Json ids_json(const std::vector<int>& ids) {
  Json out = Json::array();
  for (int id : ids) out.push_back(id);
  return out;
}

// Four hex digits at least, zero-padded: 27904 gives 0x6d00.
core::pytext::PyValue sw_text(const std::optional<std::int64_t>& sw) {
  if (!sw) return {};
  return core::pytext::format("0x%04x", *sw);
}

std::optional<std::int64_t> wide(const std::optional<int>& sw) {
  if (!sw) return std::nullopt;
  return *sw;
}

}  // namespace

Json build_settings_report(const BadgeSettingsRead& result, double now) {
  if (!result.values) throw std::invalid_argument("settings report needs a values document");
  const DecodedSettings& v = *result.values;
  const DecodedSettings* p = result.policy ? &*result.policy : nullptr;

  // The set merges both documents' ids, dropping duplicates and sorting: {7, 3} and {3, 9} give 3,
  // 7, 9.
  std::set<int> unknown(v.unknown_ids.begin(), v.unknown_ids.end());
  if (p) unknown.insert(p->unknown_ids.begin(), p->unknown_ids.end());

  Json report = Json::object();
  report["version"] = v.version;
  // Covers the values and, when there is one, the policy; refresh_via_tunnel compares it with the
  // stored hash to log whether anything changed.
  report["hash"] = settings_fingerprint(v, p);
  report["settings"] = settings_json(v.values);
  report["absent"] = ids_json(v.absent);
  // Null means no policy was read, which stays distinct from a policy that holds no values ({}).
  report["policy"] = p ? settings_json(p->values) : Json(nullptr);
  report["policy_absent"] = p ? ids_json(p->absent) : Json(nullptr);
  report["complete"] = v.complete && (!p || p->complete);
  Json unknown_ids = Json::array();
  for (int id : unknown) unknown_ids.push_back(id);
  report["unknown_ids"] = std::move(unknown_ids);
  report["device_unix_ts"] = v.device_unix_ts ? Json(*v.device_unix_ts) : Json(nullptr);
  // A braced list of pairs that start with a string becomes a JSON object, not an array of arrays.
  report["tz"] = v.tz ? Json{{"offset_now", v.tz->offset_now},
                             {"next_dst_change", v.tz->next_dst_change},
                             {"offset_after", v.tz->offset_after}}
                      : Json(nullptr);
  report["unsupported"] = false;
  report["source"] = "tunnel";
  report["read_at"] = read_at(now);
  return report;
}

// Carries no "hash" key, so code that compares reports has to look the key up before using it.
Json unsupported_settings_report(std::optional<std::int64_t> sw, double now) {
  Json report = Json::object();
  report["unsupported"] = true;
  report["sw"] = sw ? Json(core::pytext::format("0x%04x", *sw)) : Json(nullptr);
  report["source"] = "tunnel";
  report["read_at"] = read_at(now);
  return report;
}

BadgeSettingsSync::BadgeSettingsSync(BadgeSettingsSyncOptions options)
    : clock_(options.clock ? *options.clock : core::system_clock()), env_(std::move(options.env)) {}

void BadgeSettingsSync::set_tunnel(std::shared_ptr<BadgeTunnelOps> tunnel) {
  std::lock_guard lock(hooks_mu_);
  tunnel_ = std::move(tunnel);
}

void BadgeSettingsSync::set_carrier_for(CarrierFor carrier_for) {
  std::lock_guard lock(hooks_mu_);
  carrier_for_ = std::move(carrier_for);
}

bool BadgeSettingsSync::enabled() const { return badge_sync_switch_on(env_, BADGE_SETTINGS_READ_ENV); }

// Intervals are measured on the monotonic clock, so a change of wall time neither opens nor
// extends a gate.
double BadgeSettingsSync::mono_seconds() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

// Passes on an answer that settles the matter, "ok" or "unsupported". Any other status, a missing
// carrier or an exception gives nullopt, which sends the caller on to the plain tunnel read.
std::optional<BadgeSettingsRead> BadgeSettingsSync::read_via_badgelink(BadgeTunnelOps& channel,
                                                                       const CarrierFor& carrier_for,
                                                                       const BridgeHidDevice& hid_device,
                                                                       std::string_view mac) {
  try {
    if (!carrier_for) return std::nullopt;  // no badge link sessions in this build
    const std::optional<Carrier> carrier = carrier_for(hid_device, mac, READ_TIMEOUT_SEC);
    if (!carrier) return std::nullopt;
    std::optional<BadgeSettingsRead> result = channel.read_badge_settings_over(*carrier, true);
    if (result && (result->status == "ok" || result->status == "unsupported")) return result;
    return std::nullopt;
  } catch (...) {
    // Caught here because a throw would otherwise land in the caller's handler, which returns the
    // old report without trying the tunnel.
    log().log_exception(core::logging::DEBUG, "badge_settings_read_badgelink_failed");
    return std::nullopt;
  }
}

BadgeSettingsReport BadgeSettingsSync::refresh_via_tunnel(const BridgeHidDevice& hid_device, std::string_view mac,
                                                          const std::string& serial, std::string_view fw_version,
                                                          const RefreshOptions& options) {
  if (!enabled() || serial.empty()) return nullptr;
  const double mono = mono_seconds();

  BadgeSettingsReport report;
  {
    std::lock_guard lock(lock_);
    if (auto it = entries_.find(serial); it != entries_.end()) {
      const Entry& e = it->second;
      report = e.report;
      // Force skips these three gates, but not the enabled switch or the exclusive-bridge check
      // further down.
      if (!options.force) {
        // An unsupported answer holds for as long as the firmware string stays the same; a
        // different version is asked again.
        if (e.unsupported_fw && *e.unsupported_fw == fw_version) return report;
        if (e.last_answer && report && mono - *e.last_answer < REREAD_INTERVAL_SEC) return report;
        if (e.last_attempt && mono - *e.last_attempt < RETRY_INTERVAL_SEC) return report;
      }
    }
  }
  // Wall time goes into the report's read_at and takes no part in the gates.
  const double now = options.now ? *options.now : clock_.time();
  const std::string fw(fw_version);

  std::shared_ptr<BadgeTunnelOps> channel;
  CarrierFor carrier_for;
  {
    // Copies are taken so that a hook replaced during a slow read neither blocks nor pulls the
    // channel away from this call.
    std::lock_guard lock(hooks_mu_);
    channel = tunnel_;
    carrier_for = carrier_for_;
  }
  if (!channel) {
    // Thrown and caught on the spot so that log_exception has a current exception to record.
    try {
      throw std::runtime_error("bridge management channel not installed");
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "badge_settings_read_unavailable serial=%s", serial);
    }
    return report;
  }
  // Returns before the attempt is recorded, so a busy bridge costs no retry wait.
  if (channel->bridge_exclusive_active()) return report;

  std::optional<double> previous;
  {
    // Recorded before the read, so an unforced call arriving meanwhile meets the retry gate. The
    // earlier value is kept for the unreachable case.
    std::lock_guard lock(lock_);
    Entry& e = entries_[serial];
    previous = e.last_attempt;
    e.last_attempt = mono;
  }

  BadgeSettingsRead result;
  try {
    std::optional<BadgeSettingsRead> session = read_via_badgelink(*channel, carrier_for, hid_device, mac);
    result = session ? std::move(*session) : channel->read_badge_settings(hid_device, mac, true, READ_TIMEOUT_SEC);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "badge_settings_read_failed serial=%s", serial);
    return report;
  }

  // Takes the attempt back: with an earlier attempt at 100 and this one at 500, the entry returns
  // to 100 and the next call is not delayed by this one. A locked badge, an error or an exception
  // leaves 500 in place.
  if (result.status == "unreachable") {
    std::lock_guard lock(lock_);
    entries_[serial].last_attempt = previous;
    return report;
  }
  if (result.status == "locked") {
    log().debug("badge_settings_locked serial=%s (needs a badgelink session)", serial);
    return report;
  }
  if (result.status == "unsupported") {
    auto fresh = std::make_shared<const Json>(unsupported_settings_report(wide(result.sw), now));
    {
      std::lock_guard lock(lock_);
      Entry& e = entries_[serial];
      e.report = fresh;
      e.last_answer = mono;
      e.unsupported_fw = fw;
    }
    log().info("badge_settings_unsupported serial=%s fw=%s", serial, fw);
    return fresh;
  }
  if (result.status == "ok") {
    // Built before the lock is taken, so a throw leaves the stored report as it was.
    auto fresh = std::make_shared<const Json>(build_settings_report(result, now));
    const std::string& hash = fresh->at("hash").get_ref<const std::string&>();
    // The default iterator is a placeholder; with no old report, the test below stops at !report
    // and never compares it. An old unsupported report has no hash and counts as changed.
    const auto old_hash = report ? report->find("hash") : Json::const_iterator();
    const bool changed = !report || old_hash == report->end() || *old_hash != hash;
    {
      std::lock_guard lock(lock_);
      Entry& e = entries_[serial];
      e.report = fresh;
      e.last_answer = mono;
      // Lifts the firmware gate that an earlier unsupported answer may have set.
      e.unsupported_fw.reset();
    }
    log().info("badge_settings_read serial=%s hash=%s changed=%s complete=%s", serial, hash.substr(0, 12), changed,
               fresh->at("complete").get<bool>());
    return fresh;
  }
  // "error" and anything else: the attempt stays counted.
  log().info("badge_settings_read_error serial=%s sw=%s error=%s", serial, sw_text(wide(result.sw)),
             result.error ? core::pytext::PyValue(*result.error) : core::pytext::PyValue());
  return report;
}

// With the switch off this gives nullptr, though the entries stay stored and show again once it is
// on.
BadgeSettingsReport BadgeSettingsSync::cached_report(const std::string& serial) const {
  if (!enabled() || serial.empty()) return nullptr;
  std::lock_guard lock(lock_);
  auto it = entries_.find(serial);
  return it == entries_.end() ? nullptr : it->second.report;
}

// Reopens the reread gate alone. The report stays available, and the retry and
// unsupported-firmware gates still apply; an unknown serial is ignored.
void BadgeSettingsSync::forget(const std::string& serial) {
  std::lock_guard lock(lock_);
  if (auto it = entries_.find(serial); it != entries_.end()) it->second.last_answer.reset();
}

namespace badge_settings_sync {

// Built on first use. Until a tunnel is set on this instance, a refresh through it can return
// nothing newer than the stored report.
BadgeSettingsSync& instance() {
  static BadgeSettingsSync sync;
  return sync;
}

bool _enabled() { return instance().enabled(); }

Json build_report(const BadgeSettingsRead& result, double now) { return build_settings_report(result, now); }

Json _unsupported_report(std::optional<std::int64_t> sw, double now) { return unsupported_settings_report(sw, now); }

BadgeSettingsReport refresh_via_tunnel(const BridgeHidDevice& hid_device, std::string_view mac,
                                       const std::string& serial, std::string_view fw_version,
                                       const RefreshOptions& options) {
  return instance().refresh_via_tunnel(hid_device, mac, serial, fw_version, options);
}

BadgeSettingsReport cached_report(const std::string& serial) { return instance().cached_report(serial); }

void forget(const std::string& serial) { instance().forget(serial); }

}  // namespace badge_settings_sync

}  // namespace talvenor::devices
