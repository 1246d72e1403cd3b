/*
 * Answers the DeviceTree calls from lists in memory that a test fills beforehand. For the two
 * switch calls a result set by the test comes first; without one, the answer depends on whether
 * the id is among the stored nodes. One mutex guards the whole state, and since every method holds
 * it for its full body and it is not recursive, no method here may call another.
 */
#include "platform/device_tree_fake.h"

#include <algorithm>

namespace talvenor::platform {

DeviceNode& FakeDeviceTree::add(DeviceNodeKind kind, std::string instance_id,
                                std::string parent_id, int problem) {
  std::lock_guard lock(mu_);
  DeviceNode n;
  n.kind = kind;
  n.instance_id = std::move(instance_id);
  n.parent_id = std::move(parent_id);
  n.problem = problem;
  nodes_.push_back(std::move(n));
  // The lock ends with this return, so the caller sets further fields through the reference
  // without it; finish that before other threads use the tree.
  return nodes_.back();
}

void FakeDeviceTree::remove(std::string_view instance_id) {
  std::lock_guard lock(mu_);
  std::vector<std::string> gone{std::string(instance_id)};
  // `gone` grows while it is walked: a device first brings in its interfaces, then their HID
  // nodes. Walk it by index, since push_back may move its storage.
  for (std::size_t i = 0; i < gone.size(); ++i) {
    for (const auto& n : nodes_) {
      if (same_id(n.parent_id, gone[i])) gone.push_back(n.instance_id);
    }
  }
  // Erasing shifts the later nodes, so references handed out by add do not survive a removal
  // either.
  std::erase_if(nodes_, [&](const DeviceNode& n) {
    return std::any_of(gone.begin(), gone.end(),
                       [&](const std::string& g) { return same_id(g, n.instance_id); });
  });
}

void FakeDeviceTree::map_path(std::string path, std::string instance_id) {
  std::lock_guard lock(mu_);
  paths_[std::move(path)] = std::move(instance_id);
}

void FakeDeviceTree::set_reenumerate_result(std::string instance_id, int code) {
  std::lock_guard lock(mu_);
  reenum_results_.emplace_back(std::move(instance_id), code);
}

void FakeDeviceTree::set_restart_outcome(std::string instance_id, RestartOutcome outcome) {
  std::lock_guard lock(mu_);
  restart_outcomes_.emplace_back(std::move(instance_id), std::move(outcome));
}

void FakeDeviceTree::set_listable(bool on) {
  std::lock_guard lock(mu_);
  listable_ = on;
}

bool FakeDeviceTree::listable() {
  std::lock_guard lock(mu_);
  return listable_;
}

std::vector<DeviceNode> FakeDeviceTree::nodes() {
  std::lock_guard lock(mu_);
  return nodes_;
}

int FakeDeviceTree::reenumerate(std::string_view instance_id) {
  std::lock_guard lock(mu_);
  reenumerated_.emplace_back(instance_id);
  // Searched from the newest entry back, so a later result for the same id replaces an earlier
  // one. A set code is returned even when no such node is present.
  for (auto it = reenum_results_.rbegin(); it != reenum_results_.rend(); ++it) {
    if (same_id(it->first, instance_id)) return it->second;
  }
  const bool present = std::any_of(nodes_.begin(), nodes_.end(), [&](const DeviceNode& n) {
    return same_id(n.instance_id, instance_id);
  });
  return present ? CR_SUCCESS : CR_NO_SUCH_DEVNODE;
}

RestartOutcome FakeDeviceTree::restart(std::string_view instance_id) {
  std::lock_guard lock(mu_);
  // Recorded before the outcome is chosen, so failed restarts are listed too.
  restarted_.emplace_back(instance_id);
  for (auto it = restart_outcomes_.rbegin(); it != restart_outcomes_.rend(); ++it) {
    if (same_id(it->first, instance_id)) return it->second;
  }
  const bool present = std::any_of(nodes_.begin(), nodes_.end(), [&](const DeviceNode& n) {
    return same_id(n.instance_id, instance_id);
  });
  if (present) return {true, "restarted"};
  return {false, "launch failed: No such device"};
}

std::optional<std::string> FakeDeviceTree::path_to_instance_id(std::string_view hid_path) {
  std::lock_guard lock(mu_);
  // Paths match exactly, case included, unlike ids. A mapping is not tied to its node and stays
  // after remove.
  const auto it = paths_.find(std::string(hid_path));
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeDeviceTree::reenumerated() const {
  std::lock_guard lock(mu_);
  return reenumerated_;
}

std::vector<std::string> FakeDeviceTree::restarted() const {
  std::lock_guard lock(mu_);
  return restarted_;
}

}  // namespace talvenor::platform
