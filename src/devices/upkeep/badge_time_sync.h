// Badge time push: the time-zone hint, the store-time APDU carried in a U2F
// authentication request over FIDO HID, and the rate-limited push to a badge on USB
// or behind a bridge (live badge link session first, else the bridge tunnel).
//
//   devices::badge_time_sync::sync_badge_time(*ctap_device, serial);           // USB badge
//   devices::badge_time_sync::sync_badge_time_via_tunnel(*bridge, mac, serial,
//                                                        {.fw_version = fw});  // via bridge
//
// One process-wide BadgeTimeSync holds the three per-serial tables; the plain
// functions reach it. Pacing is on the monotonic clock: `now_utc` pins only the
// second pushed and logged. No thread of its own; the callers' threads block for the
// gate wait and the device exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "devices/protocol/badge_tunnel.h"
#include "devices/protocol/extensions.h"

namespace talvenor::devices {

class CtapDevice;

inline constexpr std::string_view BADGE_TIME_SYNC_LOGGER = "durer_v2.core.badge_time_sync";
inline constexpr const char* BADGE_TIME_SYNC_ENV = "TALVENOR_BADGE_TIME_SYNC";
inline constexpr std::string_view BADGE_TIME_SYNC_GATE_PHASE = "badge_time_sync";

inline constexpr std::uint8_t U2F_INS_AUTHENTICATE = 0x02;
inline constexpr std::uint8_t U2F_AUTH_SIGN_NO_USER = 0x08;
inline constexpr std::uint16_t SW_CONDITIONS_NOT_SATISFIED = 0x6985;
inline constexpr std::uint16_t SW_WRONG_DATA = 0x6A80;
inline constexpr std::uint16_t SW_INS_INVALID = 0x6D00;
inline constexpr double MIN_RESYNC_INTERVAL_SEC = 3600.0;
inline constexpr double MIN_RETRY_INTERVAL_SEC = 300.0;
inline constexpr double TUNNEL_TIMEOUT_SEC = 8.0;
inline constexpr int EXTENSION_APDU_ATTEMPTS = 4;
inline constexpr double EXTENSION_APDU_DELAY_SEC = 0.35;
inline constexpr std::chrono::hours DST_SCAN_STEP{6};
inline constexpr std::chrono::hours DST_SCAN_HORIZON{400 * 24};
// Longest extension APDU a U2F key handle carries.
inline constexpr std::size_t MAX_CARRIED_EXTENSION_APDU = 255;

// The host zone's UTC offset in whole minutes (rounded down) at a POSIX second.
using OffsetMinutesAt = std::function<std::int64_t(std::int64_t utc_second)>;
// Waits on the FIDO activity gate under a phase name; empty: no wait.
using WaitGate = std::function<void(std::string_view phase)>;

// localtime_r's tm_gmtoff at `utc_second`, divided by 60 rounding down;
// std::runtime_error when the instant cannot be converted.
std::int64_t host_offset_minutes_at(std::int64_t utc_second);
// The hint at `now_utc` over an offset function: the offset now, the first second
// within 400 days at which it differs (0: none) and the offset after it.
// std::out_of_range for a second too far out to scan in microseconds.
TzHint scan_tz_hint(const OffsetMinutesAt& offset_minutes_at, std::int64_t now_utc);
// The U2F authentication body that carries `inner_apdu` as its key handle: 64 zero
// bytes, the length, the APDU. std::invalid_argument over 255 bytes.
std::string u2f_carriage_body(std::string_view inner_apdu);

struct BadgeTimeSyncOptions {
  const core::Clock* clock = nullptr;  // wall second and monotonic pacing; null: system
  core::Sleeper* sleeper = nullptr;    // pauses after refused exchanges; null: system
  EnvReader env;                       // empty: the process environment
  OffsetMinutesAt offset_minutes_at;   // empty: the host zone (tzset once per hint)
};

struct SyncTimeOptions {
  std::optional<std::int64_t> now_utc;  // the second to push; absent: the clock's
  bool force = false;                   // skip the rate limits
};

struct TunnelSyncOptions {
  std::string fw_version;
  std::optional<std::int64_t> now_utc;
  bool force = false;  // skip the firmware memory and the rate limits
};

class BadgeTimeSync {
 public:
  explicit BadgeTimeSync(BadgeTimeSyncOptions options = {});
  BadgeTimeSync(const BadgeTimeSync&) = delete;
  BadgeTimeSync& operator=(const BadgeTimeSync&) = delete;

  // Hooks installed by the composition root; each may be replaced at any time.
  void set_tunnel(std::shared_ptr<BadgeTunnelOps> tunnel);  // null: channel unavailable
  void set_carrier_for(CarrierFor carrier_for);             // empty: no live sessions
  void set_wait_gate(WaitGate gate);                        // empty: no wait

  // TALVENOR_BADGE_TIME_SYNC, read at every call.
  bool enabled() const;
  // The hint at `now_utc`, or at the clock's current second.
  TzHint compute_tz_hint(std::optional<std::int64_t> now_utc = std::nullopt) const;
  // The response data of the exchange the badge accepted. Up to max(1, attempts)
  // exchanges while the badge answers 0x6985, each refusal followed by `delay`;
  // then the last ApduError. Other status words raise ApduError at once; transport
  // errors pass unchanged.
  std::string send_extension_apdu(CtapDevice& ctap_device, std::string_view inner_apdu,
                                  int attempts = EXTENSION_APDU_ATTEMPTS,
                                  double delay = EXTENSION_APDU_DELAY_SEC);
  // Push over FIDO HID; true when the badge took the time. Never throws for a failed push.
  bool sync_badge_time(CtapDevice& ctap_device, const std::string& serial,
                       const SyncTimeOptions& options = {});
  // Push to a badge behind a bridge; true when the badge took the time.
  bool sync_badge_time_via_tunnel(const BridgeHidDevice& hid_device, std::string_view mac,
                                  const std::string& serial, const TunnelSyncOptions& options = {});

  // The tables, for tests and diagnostics: monotonic seconds, firmware text.
  std::optional<double> last_sync(const std::string& serial) const;
  std::optional<double> last_attempt(const std::string& serial) const;
  std::optional<std::string> unsupported_fw(const std::string& serial) const;

 private:
  std::int64_t wall_second() const;
  double mono_seconds() const;
  void wait_gate();
  std::optional<BadgeTimePush> push_via_badgelink(BadgeTunnelOps& channel, const CarrierFor& carrier_for,
                                                  const BridgeHidDevice& hid_device, std::string_view mac,
                                                  std::optional<std::int64_t> unix_ts,
                                                  const std::optional<TzHint>& tz);

  const core::Clock& clock_;
  core::Sleeper& sleeper_;
  const EnvReader env_;
  const OffsetMinutesAt offset_minutes_at_;

  mutable std::mutex hooks_mu_;  // guards the three hooks
  std::shared_ptr<BadgeTunnelOps> tunnel_;
  CarrierFor carrier_for_;
  WaitGate gate_;

  mutable std::mutex tables_mu_;  // guards the three tables, for single reads and writes
  std::map<std::string, double> last_sync_;
  std::map<std::string, double> last_attempt_;
  std::map<std::string, std::string> unsupported_fw_;
};

// The process-wide instance and its operations under the module's names.
namespace badge_time_sync {
BadgeTimeSync& instance();
bool _enabled();
std::int64_t _offset_minutes_at(std::int64_t utc_second);
TzHint compute_tz_hint(std::optional<std::int64_t> now_utc = std::nullopt);
std::string _send_extension_apdu(CtapDevice& ctap_device, std::string_view inner_apdu,
                                 int attempts = EXTENSION_APDU_ATTEMPTS,
                                 double delay = EXTENSION_APDU_DELAY_SEC);
bool sync_badge_time(CtapDevice& ctap_device, const std::string& serial, const SyncTimeOptions& options = {});
bool sync_badge_time_via_tunnel(const BridgeHidDevice& hid_device, std::string_view mac,
                                const std::string& serial, const TunnelSyncOptions& options = {});
}  // namespace badge_time_sync

}  // namespace talvenor::devices
