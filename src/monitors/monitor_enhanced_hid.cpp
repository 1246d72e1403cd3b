// HID interface paths in their Windows form, and the USB-to-HID correlation.
#include <exception>

#include "core/pytext.h"
#include "monitors/monitor_enhanced.h"

namespace talvenor::monitors::monitor_enhanced {

// Builds the interface path from the node's instance id: `HID\VID_1915&PID_520B&MI_00\AA&1&0000`
// becomes `\\?\hid#vid_1915&pid_520b&mi_00#aa&1&0000#` followed by the GUID. Nodes without an
// instance id are skipped and the listing's order is kept.
std::vector<std::string> get_hid_device_paths_only(platform::hid::HidBackend& hid, platform::DeviceTree& tree) {
  std::vector<std::string> paths;
  try {
    for (const auto& node : hid.enumerate()) {
      const auto instance = tree.path_to_instance_id(node.path);
      if (!instance) continue;
      std::string path = "\\\\?\\";
      for (char c : core::pytext::lower(*instance)) path += c == '\\' ? '#' : c;
      path += '#';
      path += HID_INTERFACE_GUID;
      // The path is in lower case by now, so an upper-cased copy is searched and the lower-case
      // form is stored.
      if (core::pytext::upper(path).find(MAKER_VID_KEY) != std::string::npos) paths.push_back(std::move(path));
    }
  } catch (const std::exception& e) {
    module_logger().debug("Error enumerating HID devices: %s", e.what());
  }
  return paths;
}

std::optional<std::string> correlate_usb_to_hid_paths(const std::optional<std::string>& usb_device_id,
                                                      platform::hid::HidBackend& hid, platform::DeviceTree& tree) {
  // An empty id would be found in any path, so it has to return before the search.
  if (!usb_device_id || usb_device_id->empty()) return std::nullopt;
  // Lists the nodes anew on each call; the first match in listing order wins.
  const auto hid_paths = get_hid_device_paths_only(hid, tree);
  const std::string id = core::pytext::upper(*usb_device_id);
  for (const auto& p : hid_paths) {
    if (core::pytext::upper(p).find(id) != std::string::npos) return p;
  }
  return std::nullopt;
}

}  // namespace talvenor::monitors::monitor_enhanced
