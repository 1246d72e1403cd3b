#include "bridge/bridge_usb_reset.h"

#include <algorithm>
#include <exception>

#include "bridge/bridge_hid_topology.h"
#include "devices/bridge_ids.h"

namespace talvenor::bridge {
namespace {

using platform::DeviceTree;
using platform::RestartOutcome;

void emit(const UsbResetLog& log, const std::string& line) {
  if (log) log(line);
}

std::string tail(std::string_view id, std::size_t n) {
  return std::string(id.size() > n ? id.substr(id.size() - n) : id);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string problem_label(int code) {
  switch (code) {
    case 9: return "INVALID_DATA";
    case 10: return "FAILED_START (Code 10)";
    case 14: return "NEED_RESTART";
    case 19: return "REGISTRY";
    case 21: return "REMOVED (pending)";
    case 22: return "DISABLED";
    case 24: return "DEVICE_NOT_THERE (Code 24)";
    case 28: return "FAILED_INSTALL / no driver (Code 28)";
    case 43: return "FAILED_POST_START \u2014 device reported failure (Code 43)";
    case 45: return "PHANTOM (not currently present)";
    case 49: return "REGISTRY_TOO_LARGE";
    default: return "CM_PROB_" + std::to_string(code);
  }
}

std::vector<std::string> present_bridge_instance_ids(DeviceTree& tree) {
  std::vector<std::string> out;
  for (auto& id : tree.present_ids()) {
    if (upper_id(id).starts_with(devices::BRIDGE_PREFIX)) out.push_back(std::move(id));
  }
  return out;
}

int child_count(DeviceTree& tree, std::string_view instance_id) {
  if (!tree.locate(instance_id)) return -1;
  const auto n = tree.children(instance_id).size();
  return static_cast<int>(std::min<std::size_t>(n, CHILD_COUNT_LIMIT + 1));
}

std::vector<std::string> find_wedged_bridges(DeviceTree& tree) {
  std::vector<std::string> out;
  for (auto& id : present_bridge_instance_ids(tree)) {
    if (child_count(tree, id) == 0) out.push_back(std::move(id));
  }
  return out;
}

RestartOutcome restart_device(DeviceTree& tree, std::string_view instance_id) {
  RestartOutcome outcome = tree.restart(instance_id);
  if (outcome.detail.size() > RESTART_DETAIL_MAX) outcome.detail.resize(RESTART_DETAIL_MAX);
  return outcome;
}

bool usb_restart_device(DeviceTree& tree, std::string_view instance_id, const UsbResetLog& log) {
  const auto outcome = restart_device(tree, instance_id);
  emit(log, "usb_restart_device " + tail(instance_id, 24) + ": " +
                (outcome.ok ? "ok" : "FAILED") + " (" + outcome.detail + ")");
  return outcome.ok;
}

RestartOutcome reenumerate_parent(DeviceTree& tree, std::string_view instance_id,
                                  const UsbResetLog& log) {
  // Only present nodes exist here: a node that dropped off the bus has no parent to reach.
  if (!tree.locate(instance_id)) return {false, "locate devnode failed"};
  const auto parent = tree.parent(instance_id);
  if (!parent) return {false, "CM_Get_Parent failed"};
  const int cr = tree.reenumerate(*parent);
  const bool ok = cr == platform::CR_SUCCESS;
  emit(log, "reenumerate_parent " + tail(instance_id, 20) + ": " +
                (ok ? std::string("ok") : "CR=" + std::to_string(cr)));
  return {ok, "parent CM_Reenumerate CR=" + std::to_string(cr)};
}

std::vector<std::string> reset_wedged_bridges(DeviceTree& tree, bool dry_run,
                                              const UsbResetLog& log) {
  auto wedged = find_wedged_bridges(tree);
  if (wedged.empty()) return wedged;
  emit(log, "USB-reset: " + std::to_string(wedged.size()) + " wedged bridge(s) detected" +
                (dry_run ? " (dry-run)" : ""));
  for (const auto& id : wedged) {
    if (dry_run) {
      emit(log, "  would restart " + id);
    } else {
      usb_restart_device(tree, id, log);
    }
  }
  return wedged;
}

BridgeUsbReport bridge_usb_report(DeviceTree& tree) {
  BridgeUsbReport report;
  std::vector<std::string> ids;
  try {
    ids = present_bridge_instance_ids(tree);
  } catch (const std::exception& e) {
    report.reason = std::string("listing failed: ") + e.what();
    return report;
  }
  report.available = true;
  for (auto& id : ids) {
    const int children = child_count(tree, id);
    if (children == 0) report.wedged.push_back(id);
    report.present.push_back({std::move(id), children, children == 0});
  }
  return report;
}

std::vector<UsbProblemRow> usb_problem_devices(DeviceTree& tree, std::size_t max_devices) {
  std::vector<UsbProblemRow> rows;
  std::size_t examined = 0;
  for (const auto& node : tree.nodes()) {
    // The USB enumerator's nodes: devices and interfaces.
    if (node.kind == platform::DeviceNodeKind::hid || node.instance_id.empty()) continue;
    if (examined++ == max_devices) break;
    if (node.problem == 0) continue;
    const std::string u = upper_id(node.instance_id);
    rows.push_back({node.instance_id, node.problem, problem_label(node.problem),
                    u.find(devices::BRIDGE_VIDPID) != std::string::npos,
                    u.find("&MI_") != std::string::npos});
  }
  return rows;
}

std::vector<std::string> descriptor_failed_bridge_candidates(DeviceTree& tree) {
  std::vector<std::string> out;
  for (auto& row : usb_problem_devices(tree)) {
    if ((row.problem != 43 && row.problem != 10) || row.is_interface) continue;
    const std::string u = upper_id(row.instance_id);
    if (u.starts_with("USB\\VID_0000") || u.find("DESCRIPTOR_FAILURE") != std::string::npos) {
      out.push_back(std::move(row.instance_id));
    }
  }
  return out;
}

UsbResetReport reset_bridges(DeviceTree& tree, const ResetBridgesOptions& options,
                             const UsbResetLog& log) {
  UsbResetReport r;
  r.force = options.force;
  r.include_descriptor_failed = options.include_descriptor_failed;
  r.dry_run = options.dry_run;
  r.present = present_bridge_instance_ids(tree);
  for (const auto& id : r.present) {
    if (child_count(tree, id) == 0) r.wedged.push_back(id);
  }
  r.descriptor_failed = descriptor_failed_bridge_candidates(tree);

  std::vector<std::string> targets;
  std::string mode;
  if (options.instance_ids && !options.instance_ids->empty()) {
    targets = *options.instance_ids;
    mode = "explicit instance_ids";
  } else {
    targets = options.force ? r.present : r.wedged;
    mode = options.force ? "all present, force" : "wedged only";
    if (options.include_descriptor_failed) {
      for (const auto& id : r.descriptor_failed) {
        if (!contains(targets, id)) targets.push_back(id);
      }
      mode += " + descriptor-failed";
    }
  }

  if (!targets.empty() && !options.dry_run) {
    emit(log, "USB-reset: " + std::to_string(targets.size()) + " target(s) (" + mode + ")");
  }
  for (const auto& id : targets) {
    r.targeted.push_back(id);
    if (options.dry_run) {
      r.results.push_back({id, "dry_run", std::nullopt, ""});
      emit(log, "  would restart " + id);
      continue;
    }
    auto outcome = restart_device(tree, id);
    std::string method = "restart-device";
    if (!outcome.ok && contains(r.descriptor_failed, id)) {
      const auto parent = reenumerate_parent(tree, id, log);
      method = "restart-device+parent-reenum";
      outcome = {parent.ok, "restart[" + outcome.detail + "] | " + parent.detail};
    }
    emit(log, "  " + tail(id, 24) + ": method=" + method + " ok=" + (outcome.ok ? "True" : "False") +
                  " (" + outcome.detail + ")");
    r.results.push_back({id, method, outcome.ok, outcome.detail});
    if (outcome.ok) r.restarted.push_back(id);
  }
  return r;
}

nlohmann::ordered_json UsbResetReport::to_json() const {
  nlohmann::ordered_json j;
  j["available"] = true;
  j["force"] = force;
  j["include_descriptor_failed"] = include_descriptor_failed;
  j["dry_run"] = dry_run;
  j["present"] = present;
  j["wedged"] = wedged;
  j["descriptor_failed"] = descriptor_failed;
  j["targeted"] = targeted;
  j["restarted"] = restarted;
  auto entries = nlohmann::ordered_json::array();
  for (const auto& e : results) {
    nlohmann::ordered_json row;
    row["instance_id"] = e.instance_id;
    row["method"] = e.method;
    row["ok"] = e.ok ? nlohmann::ordered_json(*e.ok) : nlohmann::ordered_json(nullptr);
    row["detail"] = e.detail;
    entries.push_back(std::move(row));
  }
  j["results"] = std::move(entries);
  return j;
}

nlohmann::ordered_json BridgeUsbReport::to_json() const {
  nlohmann::ordered_json j;
  j["available"] = available;
  if (!available) {
    j["reason"] = reason;
    j["present"] = nlohmann::ordered_json::array();
    j["wedged"] = nlohmann::ordered_json::array();
    return j;
  }
  j["present_count"] = present.size();
  auto rows = nlohmann::ordered_json::array();
  for (const auto& row : present) {
    nlohmann::ordered_json o;
    o["instance_id"] = row.instance_id;
    o["child_count"] = row.child_count;
    o["wedged"] = row.wedged;
    rows.push_back(std::move(o));
  }
  j["present"] = std::move(rows);
  j["wedged"] = wedged;
  return j;
}

nlohmann::ordered_json UsbProblemRow::to_json() const {
  nlohmann::ordered_json j;
  j["instance_id"] = instance_id;
  j["problem"] = problem;
  j["problem_name"] = problem_name;
  j["is_talvenor_bridge"] = is_talvenor_bridge;
  j["is_interface"] = is_interface;
  return j;
}

}  // namespace talvenor::bridge
