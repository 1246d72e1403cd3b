// The device manager's vocabulary: the device record, its kind and the ten event
// records that travel over the event bus.
//
//   auto dev = std::make_shared<const TalvenorDevice>(TalvenorDevice{.serial = "B100",
//                                                                    .device_type = DeviceType::BRIDGE});
//   auto ev = std::make_shared<const DeviceConnected>(dev, Reasons{"NEW_CONNECTION"});
//
// Records are plain values, shared read-only as shared_ptr<const T>; a pass that needs
// a changed record builds a new one with `amended`. An event's `timestamp` is read from
// the wall clock given at construction (the system clock by default). Equality
// compares every field, the timestamp included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace talvenor::devices {

using JsonMap = nlohmann::ordered_json;  // an object; copied with its record
using Reasons = std::vector<std::string>;

enum class DeviceType { BADGE = 1, BRIDGE = 2, BADGE_VIA_BRIDGE = 3, UNKNOWN = 4 };

// The member's name: "BADGE", "BRIDGE", "BADGE_VIA_BRIDGE" or "UNKNOWN".
std::string_view to_string(DeviceType type) noexcept;

struct TalvenorDevice {
  std::string serial;
  DeviceType device_type = DeviceType::UNKNOWN;
  std::string fw_version;
  std::string hw_version;
  std::int64_t hw_version_int = 0;
  std::optional<std::int64_t> battery_voltage_mv;
  std::optional<std::int64_t> battery_level;
  std::optional<bool> battery_level_full;
  std::optional<bool> battery_charging;
  bool pin_set = false;
  std::int64_t fingerprint_templates = 0;
  bool crash_available = false;
  std::int64_t bl_version = 0;
  std::string bl_pk_prefix;
  // A bridge's feature word (device-information key 14), when it states one.
  std::optional<std::int64_t> api_features;
  std::string device_path;
  std::string ctap_device_path;
  std::string ccid_device_path;
  std::string container_id;
  std::string reader_name;
  std::optional<std::string> bridge_serial;
  std::optional<std::int64_t> fw_update_state;
  std::optional<JsonMap> badge_settings;
  JsonMap extra = JsonMap::object();

  // A copy with `change` applied to it; this record stays as it is.
  template <class F>
  TalvenorDevice amended(F&& change) const {
    TalvenorDevice copy = *this;
    std::forward<F>(change)(copy);
    return copy;
  }

  bool operator==(const TalvenorDevice&) const = default;
};

using DevicePtr = std::shared_ptr<const TalvenorDevice>;

// Pointee equality of two held records (both null counts as equal).
bool same_device(const DevicePtr& a, const DevicePtr& b) noexcept;

struct DeviceConnected {
  static constexpr std::string_view NAME = "DeviceConnected";  // the record's class name
  DevicePtr device;
  double timestamp = 0.0;
  Reasons change_reasons;

  explicit DeviceConnected(DevicePtr device, Reasons change_reasons = {},
                           const core::Clock& clock = core::system_clock())
      : device(std::move(device)), timestamp(clock.time()), change_reasons(std::move(change_reasons)) {}
  bool operator==(const DeviceConnected& o) const {
    return same_device(device, o.device) && timestamp == o.timestamp && change_reasons == o.change_reasons;
  }
};

struct DeviceDisconnected {
  static constexpr std::string_view NAME = "DeviceDisconnected";  // the record's class name
  std::string serial;
  DeviceType device_type;
  double timestamp = 0.0;

  DeviceDisconnected(std::string serial, DeviceType device_type, const core::Clock& clock = core::system_clock())
      : serial(std::move(serial)), device_type(device_type), timestamp(clock.time()) {}
  bool operator==(const DeviceDisconnected&) const = default;
};

struct DeviceInfoUpdated {
  static constexpr std::string_view NAME = "DeviceInfoUpdated";  // the record's class name
  DevicePtr device;
  double timestamp = 0.0;
  Reasons change_reasons;

  explicit DeviceInfoUpdated(DevicePtr device, Reasons change_reasons = {},
                             const core::Clock& clock = core::system_clock())
      : device(std::move(device)), timestamp(clock.time()), change_reasons(std::move(change_reasons)) {}
  bool operator==(const DeviceInfoUpdated& o) const {
    return same_device(device, o.device) && timestamp == o.timestamp && change_reasons == o.change_reasons;
  }
};

struct CrashDetected {
  static constexpr std::string_view NAME = "CrashDetected";  // the record's class name
  std::string device_id;
  std::string crash_url;
  double timestamp = 0.0;

  CrashDetected(std::string device_id, std::string crash_url, const core::Clock& clock = core::system_clock())
      : device_id(std::move(device_id)), crash_url(std::move(crash_url)), timestamp(clock.time()) {}
  bool operator==(const CrashDetected&) const = default;
};

struct FirmwareUpdateAvailable {
  static constexpr std::string_view NAME = "FirmwareUpdateAvailable";  // the record's class name
  DevicePtr device;
  std::string current_version;
  std::string available_version;
  double timestamp = 0.0;

  FirmwareUpdateAvailable(DevicePtr device, std::string current_version, std::string available_version,
                          const core::Clock& clock = core::system_clock())
      : device(std::move(device)),
        current_version(std::move(current_version)),
        available_version(std::move(available_version)),
        timestamp(clock.time()) {}
  bool operator==(const FirmwareUpdateAvailable& o) const {
    return same_device(device, o.device) && current_version == o.current_version &&
           available_version == o.available_version && timestamp == o.timestamp;
  }
};

struct FirmwareUpdateProgress {
  static constexpr std::string_view NAME = "FirmwareUpdateProgress";  // the record's class name
  std::string device_id;
  std::string phase;
  double percent = 0.0;
  double speed_kbps = 0.0;
  double timestamp = 0.0;

  FirmwareUpdateProgress(std::string device_id, std::string phase, double percent, double speed_kbps,
                         const core::Clock& clock = core::system_clock())
      : device_id(std::move(device_id)),
        phase(std::move(phase)),
        percent(percent),
        speed_kbps(speed_kbps),
        timestamp(clock.time()) {}
  bool operator==(const FirmwareUpdateProgress&) const = default;
};

struct BridgeSettingsApplied {
  static constexpr std::string_view NAME = "BridgeSettingsApplied";  // the record's class name
  std::string bridge_serial;
  JsonMap settings;
  double timestamp = 0.0;

  BridgeSettingsApplied(std::string bridge_serial, JsonMap settings, const core::Clock& clock = core::system_clock())
      : bridge_serial(std::move(bridge_serial)), settings(std::move(settings)), timestamp(clock.time()) {}
  bool operator==(const BridgeSettingsApplied&) const = default;
};

struct UserSessionChanged {
  static constexpr std::string_view NAME = "UserSessionChanged";  // the record's class name
  std::string event;
  std::string username;
  std::int64_t session_id = 0;
  double timestamp = 0.0;

  UserSessionChanged(std::string event, std::string username, std::int64_t session_id,
                     const core::Clock& clock = core::system_clock())
      : event(std::move(event)), username(std::move(username)), session_id(session_id), timestamp(clock.time()) {}
  bool operator==(const UserSessionChanged&) const = default;
};

struct DurerHeartbeat {
  static constexpr std::string_view NAME = "DurerHeartbeat";  // the record's class name
  double uptime = 0.0;
  std::int64_t device_count = 0;
  std::int64_t bridge_count = 0;
  double timestamp = 0.0;

  DurerHeartbeat(double uptime, std::int64_t device_count, std::int64_t bridge_count,
                 const core::Clock& clock = core::system_clock())
      : uptime(uptime), device_count(device_count), bridge_count(bridge_count), timestamp(clock.time()) {}
  bool operator==(const DurerHeartbeat&) const = default;
};

struct BleAdvertisementReceived {
  static constexpr std::string_view NAME = "BleAdvertisementReceived";  // the record's class name
  std::string bridge_serial;
  std::optional<std::string> badge_serial;  // required argument, may be absent
  std::int64_t rssi = 0;
  JsonMap ad_structures;
  double timestamp = 0.0;

  BleAdvertisementReceived(std::string bridge_serial, std::optional<std::string> badge_serial, std::int64_t rssi,
                           JsonMap ad_structures, const core::Clock& clock = core::system_clock())
      : bridge_serial(std::move(bridge_serial)),
        badge_serial(std::move(badge_serial)),
        rssi(rssi),
        ad_structures(std::move(ad_structures)),
        timestamp(clock.time()) {}
  bool operator==(const BleAdvertisementReceived&) const = default;
};

}  // namespace talvenor::devices
