// Walk-away lock device identity: from the HID path of the device that served
// a security-key sign-in to the USB serial number of the maker's composite
// device above it, plus the module's defaults (settings source, state file).
//
// A HID path is either the Windows form
//   \\?\hid#vid_1915&pid_520b&mi_00#7&2b1e5c3c&0&0000#{4d1e55b2-...}
// turned into an instance id by text alone, or a HID-layer path
// (/dev/hidrawN) that the device tree maps to its HID node's id. The node's
// ancestors are then walked (interface, composite device, one above) and the
// first composite device id of the maker's product gives the serial.
//
// Everything here is stateless and safe to call from several threads.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/device_tree.h"

namespace talvenor::logon::walkaway_lock {

// Lower-case text that marks a HID path of the maker's device (1915:520B).
inline constexpr std::string_view TALVENOR_HID = "vid_1915&pid_520b";
// The most parent nodes the ancestor walk returns.
inline constexpr std::size_t PARENT_DEPTH = 3;
// The walk-away lock's state file, beside the presence lock's.
inline constexpr std::string_view STORE_FILE = "presence_lock_windows_fido.json";
// Length of a composite device's serial (hex digits).
inline constexpr std::size_t SERIAL_DIGITS = 12;

// Instance id to its ancestors, nearest first.
using Ancestors = std::function<std::vector<std::string>(std::string_view instance_id)>;

// The instance id of a HID path, or none for a path of another shape. A path
// starting with '/' is a HID-layer path and is resolved by `tree` (the system
// tree when none is given); any other text follows the Windows form.
std::optional<std::string> hid_path_to_instance_id(std::optional<std::string_view> path);
std::optional<std::string> hid_path_to_instance_id(std::optional<std::string_view> path,
                                                   platform::DeviceTree& tree);

// The Windows-form rule alone: optional "\\?\" or "\\.\" prefix, three
// '#'-separated non-empty parts, an optional trailing "{...}" part; joined
// with '\' and upper-cased.
std::optional<std::string> windows_path_to_instance_id(std::string_view path);

// Ancestors of a present node, nearest first, at most `depth`; empty when
// the id is not present.
std::vector<std::string> _cm_ancestors(std::string_view instance_id, std::size_t depth = PARENT_DEPTH);
std::vector<std::string> _cm_ancestors(platform::DeviceTree& tree, std::string_view instance_id,
                                       std::size_t depth = PARENT_DEPTH);

// The serial of the maker's composite device id "USB\VID_1915&PID_520B\<12 hex>"
// (any case), upper-cased; none for any other id.
std::optional<std::string> composite_serial(std::string_view instance_id);

// The 12-digit upper-case serial of the maker's device behind a HID path, or
// none. A Windows-form path without the maker's marker never reaches the
// tree; a HID-layer path is resolved first and its id tested for the marker.
// A failing `ancestors` is logged at debug level and gives none.
std::optional<std::string> usb_serial_for_device_path(std::optional<std::string_view> path);
std::optional<std::string> usb_serial_for_device_path(std::optional<std::string_view> path,
                                                      platform::DeviceTree& tree,
                                                      const Ancestors& ancestors);

// The credential-provider section of the effective settings (a private copy), or none.
std::optional<nlohmann::ordered_json> _effective_cp_settings();

// The presence lock's state-file folder with STORE_FILE; the environment is
// read on every call and nothing is created.
std::filesystem::path default_store_path();

namespace detail {
// Debug line for a failed ancestor walk, with the current exception's trace.
void log_walk_failed(std::string_view instance_id);
}  // namespace detail

}  // namespace talvenor::logon::walkaway_lock
