/*
 * Traces a HID path back to the USB serial of the maker's composite device. The path is first
 * turned into an instance id, by text alone for the Windows form or through the device tree for a
 * path starting with '/'. The id's ancestors are then fetched and the first one that passes as a
 * composite device id gives the serial. A path of the wrong shape, a foreign device and a failed
 * walk all end as none.
 */
#include "logon/presence/walkaway_lock.h"

#include <array>

#include "core/pytext.h"
#include "devices/bridge_ids.h"

namespace talvenor::logon::walkaway_lock {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::same_id(text.substr(0, prefix.size()), prefix);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A HID-layer path (/dev/hidrawN) rather than Windows-form text.
bool is_hid_layer_path(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '/'; }

platform::DeviceTree& system_tree() {
  return platform::process_device_tree();
}

}  // namespace

// For example `\\?\hid#vid_1915&pid_520b&mi_00#7&1&0&0000#{g}` gives
// `HID\VID_1915&PID_520B&MI_00\7&1&0&0000`.
std::optional<std::string> windows_path_to_instance_id(std::string_view path) {
  std::string_view rest = core::pytext::strip(path);
  for (const std::string_view prefix : {std::string_view("\\\\?\\"), std::string_view("\\\\.\\")}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  // At most four parts are of interest; a fifth means the shape is wrong.
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  for (;;) {
    const auto hash = rest.find('#');
    // Tested before the store, so a fifth part ends the parse instead of being written past the
    // array.
    if (count == parts.size()) return std::nullopt;
    parts[count++] = rest.substr(0, hash);
    if (hash == std::string_view::npos) break;
    rest.remove_prefix(hash + 1);
  }
  // The loop stores at least one part, so count - 1 cannot wrap. `hid#x#{g}` drops to two parts
  // here and is refused below.
  if (parts[count - 1].substr(0, 1) == "{") --count;
  if (count != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (parts[i].empty()) return std::nullopt;
  }
  std::string joined;
  joined.reserve(parts[0].size() + parts[1].size() + parts[2].size() + 2);
  joined.append(parts[0]).append("\\").append(parts[1]).append("\\").append(parts[2]);
  return core::pytext::upper(joined);
}

std::optional<std::string> hid_path_to_instance_id(std::optional<std::string_view> path,
                                                   platform::DeviceTree& tree) {
  // A missing path becomes empty text, which takes the Windows rule and yields none.
  const std::string_view trimmed = core::pytext::strip(path.value_or(std::string_view{}));
  if (is_hid_layer_path(trimmed)) {
    auto id = tree.path_to_instance_id(trimmed);
    // An empty id from the tree counts as none, so callers never receive an empty string.
    if (!id || id->empty()) return std::nullopt;
    return id;
  }
  return windows_path_to_instance_id(trimmed);
}

std::optional<std::string> hid_path_to_instance_id(std::optional<std::string_view> path) {
  return hid_path_to_instance_id(path, system_tree());
}

std::vector<std::string> _cm_ancestors(platform::DeviceTree& tree, std::string_view instance_id,
                                       std::size_t depth) {
  return tree.ancestors(instance_id, depth);
}

std::vector<std::string> _cm_ancestors(std::string_view instance_id, std::size_t depth) {
  return _cm_ancestors(system_tree(), instance_id, depth);
}

std::optional<std::string> composite_serial(std::string_view instance_id) {
  if (!starts_with_nocase(instance_id, devices::BRIDGE_PREFIX)) return std::nullopt;
  const std::string_view serial = instance_id.substr(devices::BRIDGE_PREFIX.size());
  // The length must match exactly: `a1b2c3d4e5f6` gives `A1B2C3D4E5F6`, while 11 or 13 characters
  // give none.
  if (serial.size() != SERIAL_DIGITS) return std::nullopt;
  std::string out(serial);
  for (char& c : out) {
    if (!is_hex(c)) return std::nullopt;
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> usb_serial_for_device_path(std::optional<std::string_view> path,
                                                      platform::DeviceTree& tree,
                                                      const Ancestors& ancestors) {
  const std::string_view text = path.value_or(std::string_view{});
  // Stripped just as hid_path_to_instance_id does, so both agree on which form the path has.
  const bool hid_layer = is_hid_layer_path(core::pytext::strip(text));
  // A Windows-form path names its device in its own text: no marker, no tree walk.
  if (!hid_layer && core::pytext::lower(text).find(TALVENOR_HID) == std::string::npos) {
    return std::nullopt;
  }
  const auto instance_id = hid_path_to_instance_id(path, tree);
  if (!instance_id || instance_id->empty()) return std::nullopt;
  // A HID-layer path shows its maker only once resolved. The id is lowered because the marker is
  // lower-case text.
  if (hid_layer && core::pytext::lower(*instance_id).find(TALVENOR_HID) == std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> up;
  try {
    // An empty callable leaves the list empty, which ends as none.
    if (ancestors) up = ancestors(*instance_id);
  } catch (...) {
    // Called inside the handler because the log line takes its trace from the current exception.
    detail::log_walk_failed(*instance_id);
    return std::nullopt;
  }
  // The list runs nearest first, so the closest composite device wins; ids of another shape, such
  // as interfaces, are passed over.
  for (const auto& id : up) {
    if (auto serial = composite_serial(id)) return serial;
  }
  return std::nullopt;
}

std::optional<std::string> usb_serial_for_device_path(std::optional<std::string_view> path) {
  return usb_serial_for_device_path(path, system_tree(),
                                    [](std::string_view id) { return _cm_ancestors(id); });
}

}  // namespace talvenor::logon::walkaway_lock
