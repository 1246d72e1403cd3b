// Re-enumerates the present USB device nodes of the bridges (the composite
// device and each interface function), so a bridge whose HID interfaces went
// stale is rebuilt without unplugging it.
#pragma once

#include <cstdint>
#include <string>

#include "devices/bridge_ids.h"
#include "platform/device_tree.h"

namespace talvenor::bridge {

// "VID_%04X" / "PID_%04X".
std::string usb_id_tag(std::string_view kind, std::uint16_t value);

// Re-enumerates every present USB node (HID nodes are not USB-enumerated)
// whose first hardware id, upper-cased, holds both tags; returns how many
// succeeded. Parents are not touched. Errors of the tree reach the caller.
int reenumerate_talvenor_bridges(platform::DeviceTree& tree,
                                 std::uint16_t vid = devices::TALVENOR_VID,
                                 std::uint16_t pid = devices::TALVENOR_BRIDGE_PID);

}  // namespace talvenor::bridge
