// Badge settings report and its refresh and cache: the report of one reading of a
// bridge-reached badge's settings documents (or the short report of firmware that
// cannot give them), and the per-serial cache that decides when a badge is read again.
//
//   auto report = devices::badge_settings_sync::refresh_via_tunnel(*bridge, mac, serial, fw);
//   if (report) record.badge_settings = report;            // shared, read-only
//
// One process-wide BadgeSettingsSync holds the cache; the plain functions reach it.
// Pacing is on the monotonic clock: `now` pins only the report's "read_at". The cache
// lock is held for map reads and writes only, never across reads, building or logging.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "devices/protocol/badge_tunnel.h"

namespace talvenor::devices {

inline constexpr std::string_view BADGE_SETTINGS_SYNC_LOGGER = "durer_v2.core.badge_settings_sync";
inline constexpr const char* BADGE_SETTINGS_READ_ENV = "TALVENOR_BADGE_SETTINGS_READ";
inline constexpr double REREAD_INTERVAL_SEC = 21600.0;
inline constexpr double RETRY_INTERVAL_SEC = 300.0;
inline constexpr double READ_TIMEOUT_SEC = 8.0;

// A stored report: never changed after it is built.
using BadgeSettingsReport = std::shared_ptr<const nlohmann::ordered_json>;

// The thirteen-key report of an "ok" read at `now` (Unix seconds); std::invalid_argument
// without a values document, std::out_of_range for a `now` outside the integers.
nlohmann::ordered_json build_settings_report(const BadgeSettingsRead& result, double now);
// The four-key report of firmware that cannot report its settings.
nlohmann::ordered_json unsupported_settings_report(std::optional<std::int64_t> sw, double now);

struct BadgeSettingsSyncOptions {
  const core::Clock* clock = nullptr;  // wall `now` and monotonic pacing; null: system
  EnvReader env;                       // empty: the process environment
};

struct RefreshOptions {
  std::optional<double> now;  // Unix seconds stamped as "read_at"; absent: the clock's
  bool force = false;         // skip the three gates
};

class BadgeSettingsSync {
 public:
  explicit BadgeSettingsSync(BadgeSettingsSyncOptions options = {});
  BadgeSettingsSync(const BadgeSettingsSync&) = delete;
  BadgeSettingsSync& operator=(const BadgeSettingsSync&) = delete;

  void set_tunnel(std::shared_ptr<BadgeTunnelOps> tunnel);  // null: channel unavailable
  void set_carrier_for(CarrierFor carrier_for);             // empty: no live sessions

  // TALVENOR_BADGE_SETTINGS_READ, read at every call.
  bool enabled() const;
  // The new report when a read produced one, else the stored one (or null). Null when
  // switched off or for an empty serial. Read failures are logged, never thrown.
  BadgeSettingsReport refresh_via_tunnel(const BridgeHidDevice& hid_device, std::string_view mac,
                                         const std::string& serial, std::string_view fw_version = {},
                                         const RefreshOptions& options = {});
  BadgeSettingsReport cached_report(const std::string& serial) const;
  // Clears the time of the serial's last answer; the rest stays.
  void forget(const std::string& serial);

 private:
  std::optional<BadgeSettingsRead> read_via_badgelink(BadgeTunnelOps& channel, const CarrierFor& carrier_for,
                                                      const BridgeHidDevice& hid_device, std::string_view mac);
  double mono_seconds() const;

  const core::Clock& clock_;
  const EnvReader env_;

  mutable std::mutex hooks_mu_;  // guards tunnel_ and carrier_for_
  std::shared_ptr<BadgeTunnelOps> tunnel_;
  CarrierFor carrier_for_;

  // The four per-serial tables, kept side by side so that a gated refresh is one
  // look-up.
  struct Entry {
    BadgeSettingsReport report;
    std::optional<double> last_answer;   // monotonic seconds
    std::optional<double> last_attempt;  // monotonic seconds
    std::optional<std::string> unsupported_fw;
  };
  mutable std::mutex lock_;  // guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

// The process-wide instance and its operations under the module's names.
namespace badge_settings_sync {
BadgeSettingsSync& instance();
bool _enabled();
nlohmann::ordered_json build_report(const BadgeSettingsRead& result, double now);
nlohmann::ordered_json _unsupported_report(std::optional<std::int64_t> sw, double now);
BadgeSettingsReport refresh_via_tunnel(const BridgeHidDevice& hid_device, std::string_view mac,
                                       const std::string& serial, std::string_view fw_version = {},
                                       const RefreshOptions& options = {});
BadgeSettingsReport cached_report(const std::string& serial);
void forget(const std::string& serial);
}  // namespace badge_settings_sync

}  // namespace talvenor::devices
