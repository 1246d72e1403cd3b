#pragma once

// USB identity of the maker's bridges (a composite badge/bridge device on
// Nordic's vendor id), in the forms the agent meets it: the numeric ids from
// HID attributes, the upper-case Windows-form device instance ids, and the
// lower-cased HID device path text.

#include <cstdint>
#include <string_view>

namespace talvenor::devices {

inline constexpr std::uint16_t TALVENOR_VID = 0x1915;
inline constexpr std::uint16_t TALVENOR_BRIDGE_PID = 0x520B;

// Vendor/product pair as it appears inside an upper-case instance id.
inline constexpr std::string_view BRIDGE_VIDPID = "VID_1915&PID_520B";

// Start of the instance id of a bridge's USB composite node: the pair is followed
// directly by the backslash before the serial, so the bridge's interface nodes
// (whose ids continue with "&MI_") do not match.
inline constexpr std::string_view BRIDGE_PREFIX = "USB\\VID_1915&PID_520B\\";

// A HID device path is a bridge's when its lower-cased text holds both of these.
inline constexpr std::string_view BRIDGE_PATH_VID = "vid_1915";
inline constexpr std::string_view BRIDGE_PATH_PID = "pid_520b";

}  // namespace talvenor::devices
