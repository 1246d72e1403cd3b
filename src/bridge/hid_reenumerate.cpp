#include "bridge/hid_reenumerate.h"

#include <cstdio>

#include "bridge/bridge_hid_topology.h"
#include "core/logging.h"

namespace talvenor::bridge {
namespace {

core::logging::Logger& logger() {
  static core::logging::Logger& l = core::logging::get_logger("talvenor_durer.hid_reenumerate");
  return l;
}

}  // namespace

std::string usb_id_tag(std::string_view kind, std::uint16_t value) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(value));
  return std::string(kind) + "_" + digits;
}

int reenumerate_talvenor_bridges(platform::DeviceTree& tree, std::uint16_t vid, std::uint16_t pid) {
  const std::string vid_tag = usb_id_tag("VID", vid);
  const std::string pid_tag = usb_id_tag("PID", pid);
  int count = 0;
  for (const auto& node : tree.nodes()) {
    if (node.kind == platform::DeviceNodeKind::hid) continue;
    // A node without a hardware id is skipped silently.
    if (node.hardware_ids.empty()) continue;
    const std::string hwid = upper_id(node.hardware_ids.front());
    if (hwid.find(vid_tag) == std::string::npos || hwid.find(pid_tag) == std::string::npos) {
      continue;
    }
    const int cr = tree.reenumerate(node.instance_id);
    if (cr == platform::CR_SUCCESS) {
      ++count;
      logger().info("hid_reenumerate: CM_Reenumerate_DevNode OK for %s", hwid);
    } else {
      logger().warning("hid_reenumerate: CM_Reenumerate_DevNode failed (CR=%d) for %s", cr, hwid);
    }
  }
  return count;
}

}  // namespace talvenor::bridge
