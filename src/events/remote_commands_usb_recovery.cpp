// Console commands on the bridges' presence on the USB bus and on the PC's
// USB power setting: re-enumerate the bridges' device nodes, reset bridges
// at USB level, switch USB selective suspend off. Each runs to its end on
// the command thread and answers "ok" whenever the work completed, also
// when nothing could be done; only a failure inside the handler is "error".
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge_usb_reset.h"
#include "bridge/hid_reenumerate.h"
#include "machine/usb_power.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"
#include "platform/device_tree.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

constexpr const char* kEmDash = "\u2014";

std::unique_ptr<platform::DeviceTree> open_tree(const Dependencies& deps) {
  if (deps.device_tree) {
    std::unique_ptr<platform::DeviceTree> tree = deps.device_tree();
    if (!tree) throw std::runtime_error("no USB device tree");
    return tree;
  }
  return platform::process_device_tree_handle();
}

// One device instance identifier of an explicit target list.
std::string instance_id_text(const Json& value) {
  if (!value.is_string()) throw std::invalid_argument("instance ids must be texts, got " + pd::py_repr(value));
  return value.get<std::string>();
}

std::string usb_reset_message(const bridge::UsbResetReport& r, bool include_df) {
  const std::string em = kEmDash;
  bool reboot = false;
  std::string failure;
  bool failure_found = false;
  for (const bridge::UsbResetEntry& e : r.results) {
    if (e.detail.find("reboot-required") != std::string::npos) reboot = true;
    if (!failure_found && e.ok.has_value() && !*e.ok && !e.detail.empty()) {
      failure = e.detail;
      failure_found = true;
    }
  }
  if (!r.restarted.empty() && reboot)
    return "USB-reset issued on " + std::to_string(r.restarted.size()) + " device(s) but a REBOOT is required to complete " +
           em + " the bridge will not re-enumerate until the PC reboots";
  if (!r.restarted.empty())
    return "USB-reset issued on " + std::to_string(r.restarted.size()) + " device(s) " + em + " watch /advertisements";
  if (!r.targeted.empty()) {
    std::string m = std::to_string(r.targeted.size()) + " target(s), all recovery attempts failed";
    if (!failure.empty()) m += ": " + failure;
    return m;
  }
  if (r.present.empty() && r.descriptor_failed.empty())
    return "No Talvenor bridge on the USB bus (no composite, no descriptor-failed node) " + em +
           " dongle is off-bus; needs a physical replug / reboot";
  if (!r.descriptor_failed.empty() && !include_df)
    return std::to_string(r.descriptor_failed.size()) + " descriptor-failed (VID_0000/Code-43) bridge node(s) present " +
           em + " pass include_descriptor_failed=true to reset them";
  return std::to_string(r.present.size()) + " present, none wedged " + em +
         " nothing to reset (pass force=true to restart present bridges)";
}

}  // namespace

void EventProcessor::_cmd_reenumerate_bridges(const Json& request_id) {
  try {
    std::unique_ptr<platform::DeviceTree> tree = open_tree(deps_);
    const int count = bridge::reenumerate_talvenor_bridges(*tree);
    pd::log().info("reenumerate_bridges: re-enumerated %d bridge devnode(s) via MQTT command", count);
    Json extra = Json::object();
    extra["count"] = count;
    extra["message"] = count != 0 ? "Re-enumerated " + std::to_string(count) + " bridge devnode(s)"
                                  : std::string("No present Talvenor bridge devnode found");
    _publish_ack(request_id, "reenumerate_bridges", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("reenumerate_bridges failed: %s", text);
    _publish_ack(request_id, "reenumerate_bridges", "error", error_extra(text));
  }
}

void EventProcessor::_cmd_usb_reset_bridges(const Json& payload, const Json& request_id) {
  try {
    const Json empty = Json::object();
    const Json& p = payload.is_object() ? payload : empty;
    bridge::ResetBridgesOptions options;
    options.force = pd::truthy(pd::member(p, "force"));
    options.include_descriptor_failed = pd::truthy(pd::member(p, "include_descriptor_failed"));
    const Json* ids = pd::member(p, "instance_ids");
    const Json* one = pd::member(p, "instance_id");
    if (pd::truthy(ids)) {
      if (!ids->is_array()) throw std::invalid_argument("instance_ids must be a list, got " + pd::py_repr(*ids));
      std::vector<std::string> list;
      for (const Json& v : *ids) list.push_back(instance_id_text(v));
      options.instance_ids = std::move(list);
    } else if (pd::truthy(one)) {
      options.instance_ids = std::vector<std::string>{instance_id_text(*one)};
    }
    std::unique_ptr<platform::DeviceTree> tree = open_tree(deps_);
    const bridge::UsbResetReport r = bridge::reset_bridges(
        *tree, options, [](const std::string& line) { pd::log().warning("USB-RESET: %s", line); });
    pd::log().info(
        "usb_reset_bridges: present=%d wedged=%d desc_failed=%d targeted=%d restarted=%d force=%s incl_df=%s "
        "explicit=%s",
        r.present.size(), r.wedged.size(), r.descriptor_failed.size(), r.targeted.size(), r.restarted.size(),
        options.force, options.include_descriptor_failed, options.instance_ids.has_value());
    const Json full = r.to_json();
    Json extra = Json::object();
    extra["force"] = options.force;
    extra["include_descriptor_failed"] = options.include_descriptor_failed;
    for (const char* key : {"present", "wedged", "descriptor_failed", "targeted", "restarted", "results"})
      extra[key] = full.contains(key) && full[key].is_array() ? full[key] : Json::array();
    extra["message"] = usb_reset_message(r, options.include_descriptor_failed);
    _publish_ack(request_id, "usb_reset_bridges", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("usb_reset_bridges failed: %s", text);
    _publish_ack(request_id, "usb_reset_bridges", "error", error_extra(text));
  }
}

void EventProcessor::_cmd_disable_usb_selective_suspend(const Json& request_id) {
  try {
    const Json report = machine::usb_power::disable_usb_selective_suspend(
        [](const std::string& line) { pd::log().warning("USB-POWER: %s", line); });
    const Json applied = pd::get(report, "applied", false);
    Json after = pd::get(report, "after");
    if (!pd::truthy(after)) after = Json::object();
    const Json before = pd::get(report, "before");
    pd::log().info("disable_usb_selective_suspend: applied=%s before=%s after=%s", applied, before, after);
    std::string msg;
    if (pd::truthy(applied)) {
      msg = "USB selective suspend disabled (AC+DC) on the active power scheme";
    } else {
      const auto reading = [&](const char* key) {
        const Json* v = after.is_object() ? pd::member(after, key) : nullptr;
        return v ? pd::py_str(*v) : std::string("None");
      };
      msg = "Attempted to disable USB selective suspend but read-back is ac=" + reading("ac") + " dc=" +
            reading("dc") + " (expected 0/0) " + kEmDash + " may be enforced by group policy";
    }
    Json extra = Json::object();
    extra["applied"] = applied;
    extra["before"] = before;
    extra["after"] = after;
    extra["steps"] = pd::get(report, "steps");
    extra["message"] = msg;
    _publish_ack(request_id, "disable_usb_selective_suspend", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("disable_usb_selective_suspend failed: %s", text);
    _publish_ack(request_id, "disable_usb_selective_suspend", "error", error_extra(text));
  }
}

}  // namespace talvenor::events
