// The presence probes: bridge table and USB device walk down to MAC texts.
#include "logon/pipe/cp_presence_probes.h"

#include <memory>
#include <mutex>

#include "core/pytext.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/presence/cp_usb_badges.h"

namespace talvenor::logon::cp_presence_probes {

namespace {

using cp_bridge_log::logger;

// Windows reads an instance id into a 512-character buffer, terminator included.
constexpr std::size_t INSTANCE_ID_BUFFER_CHARS = 512;

std::vector<Json> bridge_entries(const BridgeServiceView* bs) {
  if (!bs || !bs->connected_bridges) return {};
  return bs->connected_bridges();
}

// The MAC of one connected-bridges entry; none for a missing or empty id.
std::optional<std::string> entry_mac(const Json& entry) {
  if (entry.is_null()) return std::nullopt;
  if (!entry.is_object()) throw std::invalid_argument("bridge entry is not a mapping");
  const auto info_it = entry.find("info");
  if (info_it == entry.end() || info_it->is_null()) return std::nullopt;
  if (!info_it->is_object()) throw std::invalid_argument("bridge info is not a mapping");
  const auto id_it = info_it->find("device_id");
  if (id_it == info_it->end() || id_it->is_null()) return std::nullopt;
  if (!id_it->is_string()) throw std::invalid_argument("bridge device_id is not text");
  return _serial_to_mac(id_it->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> _serial_to_mac(std::optional<std::string_view> serial) {
  return cp_usb_badges::serial_to_mac(serial);
}

platform::DeviceTree& _setupapi() {
  static std::mutex mu;
  static std::unique_ptr<platform::DeviceTree> tree;
  std::lock_guard lock(mu);
  if (!tree) tree = platform::process_device_tree_handle();
  return *tree;
}

std::set<std::string> present_usb_serials(platform::DeviceTree& tree, std::span<const std::string_view> vids) {
  std::set<std::string> out;
  std::vector<std::string> markers;
  for (const auto v : vids) markers.push_back("VID_" + core::pytext::upper(v));
  if (!tree.listable()) return out;
  for (const auto& node : tree.nodes()) {
    if (node.kind != platform::DeviceNodeKind::usb_device) continue;
    if (node.instance_id.size() + 1 > INSTANCE_ID_BUFFER_CHARS) continue;
    const std::string id = core::pytext::upper(node.instance_id);
    bool wanted = false;
    for (const auto& m : markers) wanted = wanted || id.find(m) != std::string::npos;
    if (!wanted) continue;
    std::size_t parts = 1;
    for (char c : id) parts += c == '\\';
    if (parts < 3) continue;
    const std::string last = id.substr(id.rfind('\\') + 1);
    if (last.find('&') != std::string::npos) continue;
    out.insert(last);
  }
  return out;
}

std::set<std::string> present_usb_serials(std::span<const std::string_view> vids) {
  return present_usb_serials(_setupapi(), vids);
}

std::set<std::string> local_talvenor_macs(const BridgeServiceView* bridge_service, platform::DeviceTree* tree) {
  std::set<std::string> macs;
  try {
    for (const auto& entry : bridge_entries(bridge_service)) {
      if (auto mac = entry_mac(entry)) macs.insert(*mac);
    }
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: bridge device_id enumeration failed");
  }
  try {
    for (const auto& serial : present_usb_serials(tree ? *tree : _setupapi(), TALVENOR_USB_VIDS)) {
      if (auto mac = _serial_to_mac(serial)) macs.insert(*mac);
    }
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: USB serial enumeration failed");
  }
  return macs;
}

Json bridge_presence(const BridgeServiceView* bridge_service, const std::optional<std::set<std::string>>& present_macs) {
  try {
    std::int64_t live = 0;
    const bool monitors =
        bridge_service && bridge_service->advertisement_monitors && bridge_service->advertisement_monitors();
    for (const auto& entry : bridge_entries(bridge_service)) {
      const auto mac = entry_mac(entry);
      if (mac && present_macs && present_macs->contains(*mac)) ++live;
    }
    return Json{{"count", live}, {"scanning", monitors && live > 0}};
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: bridge presence check failed");
    return Json{{"count", 0}, {"scanning", false}};
  }
}

}  // namespace talvenor::logon::cp_presence_probes
