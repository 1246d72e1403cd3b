// The seam between the badge time and settings sync (devices) and the bridge
// management channel and badge link sessions above it: the records of a tunnelled
// time push and settings read, the carrier of one extension APDU, and the two
// operation sets the sync modules are given.
//
//   std::shared_ptr<devices::BadgeTunnelOps> ops = bridge::make_badge_tunnel_ops();
//   if (!ops->bridge_exclusive_active()) ops->push_badge_time(*bridge, mac, {.tz = hint});
//
// The production operations live in bridge/badge_tunnel_ops; tests give their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devices/protocol/extensions.h"

namespace talvenor::devices {

namespace fido_hid {
class CtapHidDeviceBase;
}

// The HID device of the bridge through which a badge is reached.
using BridgeHidDevice = fido_hid::CtapHidDeviceBase;

// Outcome of a badge time push: "ok", "unreachable", "busy", "rejected" or "error".
struct BadgeTimePush {
  std::string status;
  std::optional<std::int64_t> unix_ts;
  std::optional<int> sw;
  std::optional<std::string> error;
  friend bool operator==(const BadgeTimePush&, const BadgeTimePush&) = default;
};

// Outcome of a badge settings read: "ok", "unreachable", "unsupported", "locked" or "error".
struct BadgeSettingsRead {
  std::string status;
  std::optional<DecodedSettings> values;
  std::optional<DecodedSettings> policy;
  std::optional<int> sw;
  std::optional<std::string> error;
  friend bool operator==(const BadgeSettingsRead&, const BadgeSettingsRead&) = default;
};

// Carries one extension APDU to a badge another way (a badge-link session); returns the
// raw response (data, SW1, SW2) or nothing when it cannot carry it.
using Carrier = std::function<std::optional<std::string>(const std::string& apdu)>;

struct TunnelTimePush {
  std::optional<std::int64_t> unix_ts;  // absent: the carrier's clock at each attempt
  std::optional<TzHint> tz;
  double timeout = 8.0;
};

// The bridge management channel's operations the sync modules use. Each may throw
// the channel's errors; results are the records above.
class BadgeTunnelOps {
 public:
  virtual ~BadgeTunnelOps() = default;
  // An operation holds the bridges to itself (a firmware push).
  virtual bool bridge_exclusive_active() = 0;
  virtual BadgeTimePush push_badge_time(const BridgeHidDevice& hid_device, std::string_view mac,
                                        const TunnelTimePush& push) = 0;
  // Absent when the carrier cannot carry the APDU.
  virtual std::optional<BadgeTimePush> push_badge_time_over(const Carrier& carrier,
                                                            std::optional<std::int64_t> unix_ts,
                                                            const std::optional<TzHint>& tz) = 0;
  virtual BadgeSettingsRead read_badge_settings(const BridgeHidDevice& hid_device, std::string_view mac,
                                                bool include_policy, double timeout) = 0;
  virtual std::optional<BadgeSettingsRead> read_badge_settings_over(const Carrier& carrier,
                                                                    bool include_policy) = 0;
};

// A carrier over badge `mac`'s live badge link session through the bridge of
// `hid_device`, each exchange bounded by `timeout`; absent when there is none. An empty
// function means the same for every badge.
using CarrierFor = std::function<std::optional<Carrier>(const BridgeHidDevice& hid_device,
                                                        std::string_view mac, double timeout)>;

// ---------------------------------------------------------------- feature switches

// Reads one environment variable; absent when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// The process environment (getenv).
std::optional<std::string> process_env(const char* name);
// A badge sync switch: on unless the variable, stripped, is exactly "0", "false" or
// "no" (case-sensitive); unset counts as "1". An empty reader reads the process
// environment.
bool badge_sync_switch_on(const EnvReader& env, const char* name);

}  // namespace talvenor::devices
