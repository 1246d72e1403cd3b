// The bridge info record: what a bridge's CBOR self-description says about its
// serial, firmware, crash record and API level; the firmware version test for
// advertisement monitoring; and the test for a HID error meaning the handle
// is gone.
//
//   core::cbor::Value info = bridge::decode_bridge_info_cbor(reply);
//   if (const core::cbor::Value* id = info.find("device_id")) ...
//
// The record is a CBOR map with text keys ("device_id", "fw_version",
// "crash_available", "api_version", "api_features"), each present only when
// the bridge supplied it; an empty map means nothing usable was decoded.
// Readers apply their own defaults (0, 0 and false for the last three).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/bridge_settings.h"
#include "core/cbor.h"
#include "devices/protocol/commands.h"
#include "platform/hid.h"

namespace talvenor::bridge {

// A firmware version: integers compared element by element, a proper prefix
// being the smaller (std::vector's ordering).
using FwVersion = std::vector<std::int64_t>;

// Lowest bridge firmware that gets an advertisement monitor.
inline const FwVersion MIN_ADV_MONITORING_VERSION = {1, 4, 15};
// Windows' "the handle is invalid"; the HID layer maps EBADF to it.
inline constexpr int ERROR_INVALID_HANDLE = platform::WINERROR_INVALID_HANDLE;
// A version token that is not a decimal integer: newer than any real number.
inline constexpr std::int64_t FW_VERSION_NON_NUMERIC = 1000000000;

// Replies are decoded from at most this many bytes and this nesting; the
// record's items sit at depth 1, so deeper input is never needed.
inline constexpr std::size_t BRIDGE_INFO_MAX_BYTES = 64 * 1024;
inline constexpr std::size_t BRIDGE_INFO_MAX_DEPTH = 16;

// The entry of a device-information map under `key`, keys compared as
// numbers compare (true == 1, 14.0 == 14), the last match winning as in a map
// built from the wire; nullptr when missing.
const core::cbor::Value* info_entry(const core::cbor::Map& map, devices::commands::TalvenorInfoKey key);
// A decoded item's truth value: null, undefined, false, zero (a zero bignum
// too) and empty strings or containers are false, everything else true.
bool cbor_truthy(const core::cbor::Value& v);

// The record from the first CBOR item of `raw_cbor` (later bytes ignored).
// Never throws: null input, undecodable bytes, a first item that is no map or
// a byte-string serial or version that is not UTF-8 give an empty map and one
// DEBUG line "Failed to decode bridge info CBOR" with the error.
core::cbor::Value decode_bridge_info_cbor(std::optional<std::string_view> raw_cbor);

// The dotted version as integers: blank-padded, signed decimal tokens give
// their value, every other token (empty ones included) FW_VERSION_NON_NUMERIC;
// null or empty text gives (0, 0, 0). A decimal token beyond 64 bits saturates.
FwVersion _parse_fw_version(std::optional<std::string_view> version_str);

// True when `info` (a map describing the bridge) has a "fw_version" text at or
// above MIN_ADV_MONITORING_VERSION. Null or empty info, and an absent or false
// "fw_version", give false. Throws std::invalid_argument when "fw_version" is
// set but no text, or `info` is set but no map.
bool _bridge_supports_adv_monitoring(const core::cbor::Value& info);

// True when a HID operation's error means the handle is no longer valid: an
// OsError whose Windows number is ERROR_INVALID_HANDLE, or any error whose
// lower-cased message contains "handle is invalid".
bool _is_invalid_handle_error(const std::exception& exc);

// The settings of the bridge behind `connection` (get_bridge_settings),
// logged; none when the read reported an error (logged, the error text not
// passed on) or raised (logged, the trace on the standard error stream).
std::optional<BridgeSettings> read_bridge_settings(const BridgeConnectionPtr& connection,
                                                   const BridgeSettingsIo& io = {});

namespace detail {
// The decoder's DEBUG line with the exception being handled; in a unit of its
// own (bridge_info_log.cpp) so the fuzz target, built by a compiler that cannot
// build the logging facility, can stand in for it.
void log_bridge_info_decode_failure();
}  // namespace detail

}  // namespace talvenor::bridge
