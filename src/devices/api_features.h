#pragma once

// API feature bits: single-bit masks a device reports in its feature word (a badge
// under device-information key 14, a bridge in its "api_features" entry). The vendor
// command set and the bridge debug channel share this one definition; the debug
// channel uses the first six.

#include <cstdint>

namespace talvenor::devices {

inline constexpr std::uint32_t API_FEATURE_CRASH_REPORT = 0x01;     // crash records can be read and cleared
inline constexpr std::uint32_t API_FEATURE_FW_PUSH = 0x02;          // accepts firmware pushes
inline constexpr std::uint32_t API_FEATURE_BIG_CBOR = 0x04;         // speaks the big CBOR framing
inline constexpr std::uint32_t API_FEATURE_BIG_CBOR_ECHO = 0x08;    // answers the big CBOR echo
inline constexpr std::uint32_t API_FEATURE_ADV_RING = 0x10;         // keeps the advertisement ring
inline constexpr std::uint32_t API_FEATURE_BRIDGE_SETTINGS = 0x20;  // keeps the bridge settings record
inline constexpr std::uint32_t API_FEATURE_BATTERY_INFO = 0x40;     // reports battery information
inline constexpr std::uint32_t API_FEATURE_MGMT_HID_V2 = 0x200;     // a bridge that speaks the management protocol v2

// A feature is present when its bit is set in the word; bits are independent.
constexpr bool has_api_feature(std::uint64_t word, std::uint32_t feature) noexcept {
  return (word & feature) != 0;
}

}  // namespace talvenor::devices
