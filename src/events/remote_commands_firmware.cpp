// Console commands that hand badge firmware work to the two firmware services:
// console-commanded pushes (push, cancel, apply) and the fleet sweep
// (configuration, advertised push, status). Each handler makes one service
// call, which returns at once, and sends one acknowledgement; progress and
// outcomes reach the console later as the services' own events.
#include <functional>
#include <memory>
#include <string>

#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fw_push_service.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

constexpr const char* kPushUnavailable = "Badge FW push service not available";
constexpr const char* kFleetUnavailable = "Fleet updater service not available";

// The command object's `command_id` as the acknowledgement carries it.
Json command_id_of(const Json& payload) {
  if (payload.is_object()) {
    const auto it = payload.find("command_id");
    if (it != payload.end()) return *it;
  }
  return nullptr;
}

// The service's answer as extra acknowledgement members, taken over without
// a copy. The acknowledgement's own `status` stays "ok": the snapshot's
// activity word is not carried.
Json members_of(Json answer) {
  if (!answer.is_object()) return Json::object();
  answer.erase("status");
  return answer;
}

}  // namespace

void EventProcessor::push_service_command(const char* command, const Json& payload, const Json& request_id,
                                          void (badge::badge_fw_push_service::BadgeFwPushService::*call)(const Json&)) {
  const std::shared_ptr<badge::badge_fw_push_service::BadgeFwPushService> service = badge_fw_push_service();
  if (!service) {
    _publish_ack(request_id, command, "error", error_extra(kPushUnavailable));
    return;
  }
  try {
    ((*service).*call)(payload);
    Json extra = Json::object();
    extra["command_id"] = command_id_of(payload);
    _publish_ack(request_id, command, "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("%s failed: %s", command, text);
    _publish_ack(request_id, command, "error", error_extra(text));
  }
}

void EventProcessor::fleet_service_command(const char* command, const Json& request_id,
                                           const std::function<Json(badge::FleetUpdaterService&)>& call) {
  const std::shared_ptr<badge::FleetUpdaterService> service = fleet_updater_service();
  if (!service) {
    _publish_ack(request_id, command, "error", error_extra(kFleetUnavailable));
    return;
  }
  try {
    _publish_ack(request_id, command, "ok", members_of(call(*service)));
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().exception("%s failed", command);
    _publish_ack(request_id, command, "error", error_extra(text));
  }
}

void EventProcessor::_cmd_push_badge_fw(const Json& payload, const Json& request_id) {
  push_service_command("push_badge_fw", payload, request_id,
                       &badge::badge_fw_push_service::BadgeFwPushService::handle_push);
}

void EventProcessor::_cmd_cancel_badge_fw_push(const Json& payload, const Json& request_id) {
  push_service_command("cancel_badge_fw_push", payload, request_id,
                       &badge::badge_fw_push_service::BadgeFwPushService::handle_cancel);
}

void EventProcessor::_cmd_apply_badge_fw(const Json& payload, const Json& request_id) {
  push_service_command("apply_badge_fw", payload, request_id,
                       &badge::badge_fw_push_service::BadgeFwPushService::handle_apply_now);
}

void EventProcessor::_cmd_fleet_sweep_config(const Json& payload, const Json& request_id) {
  pd::log().info("fleet_sweep_config received: %r", payload);
  fleet_service_command("fleet_sweep_config", request_id,
                        [&payload](badge::FleetUpdaterService& s) { return s.set_config(payload); });
}

void EventProcessor::_cmd_push_advertised_badge(const Json& payload, const Json& request_id) {
  pd::log().info("push_advertised_badge received: %r", payload);
  fleet_service_command("push_advertised_badge", request_id,
                        [&payload](badge::FleetUpdaterService& s) { return s.handle_advertised_push(payload); });
}

void EventProcessor::_cmd_fleet_sweep_status(const Json& request_id) {
  fleet_service_command("fleet_sweep_status", request_id,
                        [](badge::FleetUpdaterService& s) { return s.snapshot_status(); });
}

}  // namespace talvenor::events
