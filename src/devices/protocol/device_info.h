#pragma once

// The device-information record: what a badge or bridge reports about itself
// in answer to the vendor command GET_TALVENOR_INFO (0xC9 with the body 0).
//
//   devices::Ctap2 ctap(device);
//   devices::DeviceInfo info = devices::get_talvenor_info(ctap);
//   if (info.supports_fw_push()) ...
//
// A value the device did not report (key missing or null) is absent, never 0,
// false or empty text. The readers convert as the device firmware's reference
// host does: text fields take any scalar's text form, integer fields take
// numbers, booleans and integer texts, flags are true only for a value equal
// to 1. A value an integer field cannot take fails the whole decode with
// DeviceInfoError; so does an answer that is no map.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/cbor.h"
#include "devices/protocol/ctap2_client.h"

namespace talvenor::devices {

// An answer that cannot be decoded into a record: not a map, or a value an
// integer field cannot take (text that is no integer, NaN, an array, an
// integer beyond signed 64 bits).
class DeviceInfoError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Per-transport sign-out state: "NONE", "LOGOUT_DESIRED" or "UNKNOWN(<byte>)".
struct MicrosoftLogoutState {
  std::string usb = "NONE";
  std::string ble = "NONE";
  std::string nfc = "NONE";

  // The name of one state byte.
  static std::string state_name(std::uint8_t state);
  // Bytes 0, 1, 2 name usb, ble, nfc; fewer than three bytes give all "NONE";
  // later bytes are ignored.
  static MicrosoftLogoutState from_bytes(std::string_view data);

  // MicrosoftLogoutState(usb='NONE', ble='NONE', nfc='NONE')
  std::string repr() const;
  bool operator==(const MicrosoftLogoutState&) const = default;
};

struct DeviceInfo {
  std::optional<std::string> device_id;             // key 1
  std::optional<std::string> fw_version;            // key 2
  std::optional<std::string> hw_version;            // key 3
  std::optional<std::int64_t> hw_version_int;       // key 4
  std::optional<bool> pin_set;                      // key 5
  std::optional<std::int64_t> fingerprint_templates;  // key 6
  std::optional<std::int64_t> battery_voltage_mv;   // key 7
  std::optional<std::int64_t> battery_level;        // key 8
  std::optional<std::int64_t> battery_level_full;   // key 9
  std::optional<bool> battery_charging;             // key 16
  std::optional<std::int64_t> bl_version;           // key 10
  std::optional<MicrosoftLogoutState> microsoft_logout;  // key 11
  std::optional<bool> crash_available;              // key 12
  std::optional<std::int64_t> api_version;          // key 13
  std::optional<std::int64_t> api_features;         // key 14
  std::optional<std::string> bl_pk_prefix;          // key 15, bytes (a public-key prefix)
  core::cbor::Map raw;                              // the whole answer map, unconverted

  // The device reports the firmware-push feature bit.
  bool supports_fw_push() const noexcept;

  // Every field but raw, in order: DeviceInfo(device_id='X', fw_version=None, ...).
  std::string repr() const;
};

// The record from the decoded answer map; DeviceInfoError when `cbor_map` is
// no map or an integer field cannot take its value.
DeviceInfo decode_talvenor_info(const core::cbor::Value& cbor_map);

// Asks the device (C9 00, no cancel event, no keep-alive) and decodes the
// answer; a bare success status gives the empty record. The client's errors
// (CtapError, transport faults, cbor::DecodeError) pass through.
DeviceInfo get_talvenor_info(Ctap2& ctap);

}  // namespace talvenor::devices
