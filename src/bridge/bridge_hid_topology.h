// Maps a bridge's HID interface paths to one key per physical bridge: the
// instance id of the USB composite device that owns the interface, found by
// walking the device tree upwards. Stateless; every call reads the tree afresh.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/device_tree.h"

namespace talvenor::bridge {

// Nodes examined by a walk, the starting node included.
inline constexpr std::size_t TOPOLOGY_WALK_DEPTH = 8;
// An id that does not fit this buffer (terminator included) cannot be read.
inline constexpr std::size_t DEVICE_ID_BUFFER = 512;

// An instance id upper-cased byte by byte (ids are compared this way; only
// ASCII letters change).
std::string upper_id(std::string_view id);

// The device instance id (upper case) of a HID path. A path the device tree
// knows (a hidraw node) gives its HID node's id; any other path is read as a
// Windows interface path: "\\?\" dropped, "#" turned into "\", a trailing
// "{class guid}" piece dropped. Bytes are taken one character per byte.
std::string path_to_instance_id(platform::DeviceTree& tree, std::string_view path);

// The Windows interface path conversion alone.
std::string interface_path_to_instance_id(std::string_view path);

// First "VID_xxxx&PID_xxxx" (hex digits, case-sensitive) in `text`, upper-cased.
std::optional<std::string> find_vidpid(std::string_view text);

// Walks from the present node `instance_id` up through at most
// TOPOLOGY_WALK_DEPTH nodes and returns the first upper-cased id that begins
// "USB\", holds no "&MI_" and, when `vidpid` is given, contains it. None when
// the node is absent, the walk ends at the top, or the id holds non-ASCII bytes.
std::optional<std::string> walk_to_composite(platform::DeviceTree& tree,
                                             std::string_view instance_id,
                                             std::optional<std::string_view> vidpid);

// The bridge key of a HID path, or none.
std::optional<std::string> bridge_key_for_path(platform::DeviceTree& tree, std::string_view path);

}  // namespace talvenor::bridge
