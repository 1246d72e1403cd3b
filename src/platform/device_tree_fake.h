// Test double of the USB device tree: nodes, hidraw paths and switch results
// set by the test; every reenumerate and restart call is recorded.
#pragma once

#include "platform/device_tree.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace talvenor::platform {

class FakeDeviceTree final : public DeviceTree {
 public:
  // Adds a node; `parent_id` "" for a top node. The reference is valid until the next add.
  DeviceNode& add(DeviceNodeKind kind, std::string instance_id, std::string parent_id = {},
                  int problem = 0);
  // Removes a node and everything below it (an unplug).
  void remove(std::string_view instance_id);
  // path_to_instance_id(path) answers `instance_id`.
  void map_path(std::string path, std::string instance_id);
  // reenumerate answers `code` for the id (any case); default CR_SUCCESS for present nodes.
  void set_reenumerate_result(std::string instance_id, int code);
  void set_restart_outcome(std::string instance_id, RestartOutcome outcome);
  void set_listable(bool on);
  bool listable() override;

  std::vector<DeviceNode> nodes() override;
  int reenumerate(std::string_view instance_id) override;
  RestartOutcome restart(std::string_view instance_id) override;
  std::optional<std::string> path_to_instance_id(std::string_view hid_path) override;

  std::vector<std::string> reenumerated() const;
  std::vector<std::string> restarted() const;

 private:
  mutable std::mutex mu_;
  std::vector<DeviceNode> nodes_;
  std::map<std::string, std::string> paths_;
  std::vector<std::pair<std::string, int>> reenum_results_;
  std::vector<std::pair<std::string, RestartOutcome>> restart_outcomes_;
  std::vector<std::string> reenumerated_, restarted_;
  bool listable_ = true;
};

}  // namespace talvenor::platform
