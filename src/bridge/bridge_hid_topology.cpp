/*
 * Turns a HID path into the id of the USB device that owns it, so that all interfaces of one
 * bridge give the same key. The path first becomes an instance id, from the device tree if it
 * knows the path, else by rewriting the text. The vendor and product pair found in that id then
 * narrows an upward walk through the tree. Ids are upper-cased before they are compared, and a
 * failed step gives an empty result, not an error.
 */
#include "bridge/bridge_hid_topology.h"

#include <algorithm>
#include <vector>

namespace talvenor::bridge {
namespace {

constexpr std::string_view PATH_PREFIX = "\\\\?\\";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_ascii(std::string_view s) {
  // The cast matters where char is signed: byte 0xE9 would be negative there and pass as below
  // 0x80.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string upper_id(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string interface_path_to_instance_id(std::string_view path) {
  if (path.starts_with(PATH_PREFIX)) path.remove_prefix(PATH_PREFIX.size());
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto hash = path.find('#', start);
    // At least one piece is pushed even for an empty path, so pieces.back() below is valid.
    pieces.push_back(path.substr(start, hash == std::string_view::npos ? hash : hash - start));
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  // Only the last piece can be the class guid; a braced piece further in stays part of the id.
  if (pieces.back().starts_with('{')) pieces.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined += '\\';
    joined += pieces[i];
  }
  return upper_id(joined);
}

std::string path_to_instance_id(platform::DeviceTree& tree, std::string_view path) {
  if (auto id = tree.path_to_instance_id(path)) return upper_id(*id);
  return interface_path_to_instance_id(path);
}

std::optional<std::string> find_vidpid(std::string_view text) {
  // "VID_" 4 hex "&PID_" 4 hex: 17 characters.
  constexpr std::size_t LEN = 17;
  // Adding on the left avoids the wrap-around that size() - LEN would give for texts under 17
  // characters.
  for (std::size_t i = 0; i + LEN <= text.size(); ++i) {
    const auto s = text.substr(i, LEN);
    if (!s.starts_with("VID_") || s.substr(8, 5) != "&PID_") continue;
    // Offsets within the window: hex digits at 4 to 7, "&PID_" at 8 to 12, hex digits at 13 to 16.
    const bool hex = std::all_of(s.begin() + 4, s.begin() + 8, is_hex) &&
                     std::all_of(s.begin() + 13, s.end(), is_hex);
    if (hex) return upper_id(s);
  }
  return std::nullopt;
}

std::optional<std::string> walk_to_composite(platform::DeviceTree& tree,
                                             std::string_view instance_id,
                                             std::optional<std::string_view> vidpid) {
  // Ids are ASCII; one that is not names no device.
  if (!all_ascii(instance_id)) return std::nullopt;
  const auto start = tree.locate(instance_id);
  if (!start) return std::nullopt;
  std::vector<std::string> chain{start->instance_id};
  // The start node uses one of the 8 places, leaving 7 ancestors.
  for (auto& up : tree.ancestors(start->instance_id, TOPOLOGY_WALK_DEPTH - 1)) {
    chain.push_back(std::move(up));
  }
  for (const auto& id : chain) {
    // An unreadable id (empty, too long) is passed over.
    if (id.empty() || id.size() >= DEVICE_ID_BUFFER) continue;
    const std::string u = upper_id(id);
    if (u.starts_with("USB\\") && u.find("&MI_") == std::string::npos &&
        (!vidpid || u.find(*vidpid) != std::string::npos)) {
      return u;
    }
  }
  return std::nullopt;
}

std::optional<std::string> bridge_key_for_path(platform::DeviceTree& tree, std::string_view path) {
  const std::string instance_id = path_to_instance_id(tree, path);
  const auto vidpid = find_vidpid(instance_id);
  // The view points into the local vidpid, which outlives the call. Without a pair, the first USB
  // id lacking "&MI_" wins, even a hub's.
  return walk_to_composite(tree, instance_id,
                           vidpid ? std::optional<std::string_view>(*vidpid) : std::nullopt);
}

}  // namespace talvenor::bridge
