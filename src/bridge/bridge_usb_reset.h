// USB-level recovery of bridges: finds each bridge's composite node, calls a
// bridge wedged when that node has no interfaces left, restarts devices,
// re-enumerates a failed node's parent, and reports the bridges' USB state and
// every USB node with a problem code. Stateless; progress lines go to an
// optional callback of the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/device_tree.h"

namespace talvenor::bridge {

using UsbResetLog = std::function<void(const std::string&)>;

// Child counting stops once the count exceeds this (largest count: 33).
inline constexpr int CHILD_COUNT_LIMIT = 32;
inline constexpr std::size_t PROBLEM_SCAN_DEFAULT = 128;
inline constexpr std::size_t RESTART_DETAIL_MAX = 200;

// One target of a reset; `ok` is null for a dry run.
struct UsbResetEntry {
  std::string instance_id;
  std::string method;  // "dry_run", "restart-device", "restart-device+parent-reenum"
  std::optional<bool> ok;
  std::string detail;
  bool operator==(const UsbResetEntry&) const = default;
};

struct UsbResetReport {
  bool force = false;
  bool include_descriptor_failed = false;
  bool dry_run = false;
  std::vector<std::string> present, wedged, descriptor_failed, targeted, restarted;
  std::vector<UsbResetEntry> results;
  nlohmann::ordered_json to_json() const;
};

struct BridgeUsbRow {
  std::string instance_id;
  int child_count = 0;
  bool wedged = false;
};

struct BridgeUsbReport {
  bool available = false;
  std::string reason;  // set when not available
  std::vector<BridgeUsbRow> present;
  std::vector<std::string> wedged;
  nlohmann::ordered_json to_json() const;
};

struct UsbProblemRow {
  std::string instance_id;
  int problem = 0;
  std::string problem_name;
  bool is_talvenor_bridge = false;
  bool is_interface = false;
  nlohmann::ordered_json to_json() const;
};

struct ResetBridgesOptions {
  bool force = false;
  bool include_descriptor_failed = false;
  // Non-empty: exactly these targets, duplicates and order kept.
  std::optional<std::vector<std::string>> instance_ids;
  bool dry_run = false;
};

// Label of a problem code ("CM_PROB_<n>" for one not in the table).
std::string problem_label(int code);

// Present bridge composite nodes, in listing order, as listed.
std::vector<std::string> present_bridge_instance_ids(platform::DeviceTree& tree);
// -1 when the node is not present, else its child count (at most 33).
int child_count(platform::DeviceTree& tree, std::string_view instance_id);
std::vector<std::string> find_wedged_bridges(platform::DeviceTree& tree);

// One restart: the tree's outcome with its detail cut to RESTART_DETAIL_MAX.
platform::RestartOutcome restart_device(platform::DeviceTree& tree, std::string_view instance_id);
// restart_device plus one log line; returns ok.
bool usb_restart_device(platform::DeviceTree& tree, std::string_view instance_id,
                        const UsbResetLog& log = {});
// Re-enumerates the parent of a present node: (ok, "parent CM_Reenumerate CR=<n>").
platform::RestartOutcome reenumerate_parent(platform::DeviceTree& tree,
                                            std::string_view instance_id,
                                            const UsbResetLog& log = {});

// Restarts every wedged bridge (no parent re-enumeration); returns the wedged ids.
std::vector<std::string> reset_wedged_bridges(platform::DeviceTree& tree, bool dry_run = false,
                                              const UsbResetLog& log = {});

// Never throws for a failed listing: that gives the unavailable form.
BridgeUsbReport bridge_usb_report(platform::DeviceTree& tree);
std::vector<UsbProblemRow> usb_problem_devices(platform::DeviceTree& tree,
                                               std::size_t max_devices = PROBLEM_SCAN_DEFAULT);
std::vector<std::string> descriptor_failed_bridge_candidates(platform::DeviceTree& tree);

UsbResetReport reset_bridges(platform::DeviceTree& tree, const ResetBridgesOptions& options = {},
                             const UsbResetLog& log = {});

}  // namespace talvenor::bridge
