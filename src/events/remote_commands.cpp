// Console commands on the live MQTT connection: the queue the network thread
// fills, the "mqtt-commands" thread that empties it in arrival order, the
// dispatcher that picks a handler by name, the acknowledgement every command
// gets on the machine's diagnostics topic, and pushed settings documents.
//
// Commands whose handlers come with other parts of the agent are not in the
// table yet; until then their names are answered "Unknown command".
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
using core::logging::DEBUG;
using core::logging::INFO;

namespace {

// One row of the command table: the handler takes the request_id alone, or
// the payload and the request_id.
struct CommandRow {
  std::string_view name;
  void (EventProcessor::*by_request_id)(const Json&);
  void (EventProcessor::*with_payload)(const Json&, const Json&);
};

constexpr CommandRow kCommands[] = {
    {"diagnostics", &EventProcessor::_cmd_diagnostics, nullptr},
    {"refresh_settings", &EventProcessor::_cmd_refresh_settings, nullptr},
    {"rescan_bridges", &EventProcessor::_cmd_rescan_bridges, nullptr},
    {"set_log_level", nullptr, &EventProcessor::_cmd_set_log_level},
    {"check_firmware", &EventProcessor::_cmd_check_firmware, nullptr},
    {"restart", &EventProcessor::_cmd_restart, nullptr},
    {"force_connect", nullptr, &EventProcessor::_cmd_force_connect},
    {"disconnect_slot", nullptr, &EventProcessor::_cmd_disconnect_slot},
    {"invalidate_bridge_path", nullptr, &EventProcessor::_cmd_invalidate_bridge_path},
    {"drop_bridge_entry", nullptr, &EventProcessor::_cmd_drop_bridge_entry},
    {"registry_state", &EventProcessor::_cmd_registry_state, nullptr},
    {"reset_advertisement_monitor", nullptr, &EventProcessor::_cmd_reset_advertisement_monitor},
    {"adv_other_window", nullptr, &EventProcessor::_cmd_adv_other_window},
    {"cp_trace", nullptr, &EventProcessor::_cmd_cp_trace},
    {"cp_state", &EventProcessor::_cmd_cp_state, nullptr},
    {"cp_dump", nullptr, &EventProcessor::_cmd_cp_dump},
    {"reenumerate_bridges", &EventProcessor::_cmd_reenumerate_bridges, nullptr},
    {"usb_reset_bridges", nullptr, &EventProcessor::_cmd_usb_reset_bridges},
    {"disable_usb_selective_suspend", &EventProcessor::_cmd_disable_usb_selective_suspend, nullptr},
    {"badge_enroll_relay", nullptr, &EventProcessor::_cmd_badge_enroll_relay},
    {"badgelink_commands", nullptr, &EventProcessor::_cmd_badgelink_commands},
    {"badgelink_drop_credential", &EventProcessor::_cmd_badgelink_drop_credential, nullptr},
    {"collect_logs", nullptr, &EventProcessor::_cmd_collect_logs},
    {"push_badge_fw", nullptr, &EventProcessor::_cmd_push_badge_fw},
    {"cancel_badge_fw_push", nullptr, &EventProcessor::_cmd_cancel_badge_fw_push},
    {"apply_badge_fw", nullptr, &EventProcessor::_cmd_apply_badge_fw},
    {"fleet_sweep_config", nullptr, &EventProcessor::_cmd_fleet_sweep_config},
    {"push_advertised_badge", nullptr, &EventProcessor::_cmd_push_advertised_badge},
    {"fleet_sweep_status", &EventProcessor::_cmd_fleet_sweep_status, nullptr},
};

}  // namespace

// ---------------------------------------------------------------- the queue

void EventProcessor::_enqueue_mqtt_command(const Json& payload) { enqueue_mqtt_message(false, payload); }

void EventProcessor::_enqueue_mqtt_settings(const Json& payload) { enqueue_mqtt_message(true, payload); }

bool EventProcessor::enqueue_mqtt_message(bool settings, const Json& payload) {
  try {
    CommandQueue::Item item{settings, payload};
    std::size_t waiting = 0;
    {
      std::lock_guard lock(commands_->mu);
      if (commands_->stopping) return false;
      waiting = commands_->items.size();
      if (waiting < MQTT_COMMAND_QUEUE_MAX) {
        commands_->items.push_back(std::move(item));
        if (!commands_->thread.joinable())
          commands_->thread = core::NamedThread("mqtt-commands", [this] { run_command_queue(); });
      }
    }
    if (waiting < MQTT_COMMAND_QUEUE_MAX) {
      commands_->cv.notify_one();
      return true;
    }
    if (settings) {
      pd::log().warning("MQTT settings push dropped: %d messages already waiting", waiting);
    } else {
      const Json* command = payload.is_object() ? pd::member(payload, "command") : nullptr;
      const Json* request_id = payload.is_object() ? pd::member(payload, "request_id") : nullptr;
      pd::log().warning("MQTT command dropped: %d messages already waiting: %s request_id=%s", waiting,
                        command ? *command : Json(), request_id ? *request_id : Json());
    }
  } catch (const std::exception& e) {
    // Never reaches the network thread: the message is lost, and said so.
    pd::log().error("MQTT message not queued: %s", std::string(e.what()));
  }
  return false;
}

std::size_t EventProcessor::mqtt_commands_waiting() const {
  std::lock_guard lock(commands_->mu);
  return commands_->items.size();
}

void EventProcessor::run_command_queue() {
  for (;;) {
    CommandQueue::Item item;
    {
      std::unique_lock lock(commands_->mu);
      commands_->cv.wait(lock, [&] { return commands_->stopping || !commands_->items.empty(); });
      if (commands_->stopping) {
        if (!commands_->items.empty())
          pd::log().info("%d queued MQTT messages not run: the pipeline is stopping", commands_->items.size());
        commands_->items.clear();
        return;
      }
      item = std::move(commands_->items.front());
      commands_->items.pop_front();
    }
    if (item.settings) {
      _handle_mqtt_settings(item.payload);
    } else {
      _handle_mqtt_command(item.payload);
    }
  }
}

void EventProcessor::stop_command_threads() {
  {
    std::lock_guard lock(commands_->mu);
    commands_->stopping = true;
  }
  commands_->cv.notify_all();
  commands_stop_->request_stop();
  std::lock_guard lock(log_level_mu_);
  if (log_level_revert_->timer) log_level_revert_->timer->request_stop();
}

// After stop_command_threads nothing else touches the thread object.
bool EventProcessor::join_command_thread_until(std::chrono::steady_clock::time_point deadline) {
  return commands_->thread.join_for(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
}

void EventProcessor::join_command_thread() { commands_->thread.join(); }

// ---------------------------------------------------------------- dispatch

void EventProcessor::_handle_mqtt_command(const Json& payload) {
  Json command = "";
  Json request_id = nullptr;
  try {
    if (!payload.is_object())
      throw std::runtime_error("'" + std::string(core::json::python_type_name(payload)) +
                               "' object has no attribute 'get'");
    command = pd::get(payload, "command", "");
    request_id = pd::get(payload, "request_id");
    const bool quiet = command.is_string() && command.get_ref<const std::string&>() == "cp_state";
    pd::log().log(quiet ? DEBUG : INFO, "Handling MQTT command: %s (request_id=%s)", command, request_id);
    if (command.is_string()) {
      const std::string& name = command.get_ref<const std::string&>();
      for (const CommandRow& row : kCommands) {
        if (row.name != name) continue;
        if (row.with_payload) {
          (this->*row.with_payload)(payload, request_id);
        } else {
          (this->*row.by_request_id)(request_id);
        }
        return;
      }
    }
    pd::log().warning("Unknown MQTT command: %s", command);
    Json extra = Json::object();
    extra["message"] = "Unknown command: " + pd::py_str(command);
    _publish_ack(request_id, command, "error", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("Error handling MQTT command: %s", text);
    Json extra = Json::object();
    extra["message"] = text;
    _publish_ack(request_id, command, "error", extra);
  }
}

void EventProcessor::_publish_ack(const Json& request_id, const Json& command, std::string_view status,
                                  const Json& extra) {
  try {
    const EventMqttClientPtr client = mqtt();
    if (!client) return;
    Json ack = Json::object();
    ack["request_id"] = request_id;
    ack["command"] = command;
    ack["status"] = std::string(status);
    ack["timestamp"] = now_seconds();
    if (extra.is_object())
      for (auto it = extra.begin(); it != extra.end(); ++it) ack[it.key()] = it.value();
    client->publish_diagnostics(ack);
  } catch (...) {
    // An acknowledgement that cannot go out now is dropped: no retry, no queue.
  }
}

// ---------------------------------------------------------------- settings push

void EventProcessor::_handle_mqtt_settings(const Json& payload) {
  try {
    const Json* inner = payload.is_object() ? pd::member(payload, "settings") : nullptr;
    _apply_effective_settings(inner && inner->is_object() ? *inner : payload, "mqtt");
  } catch (...) {
    pd::log().error("_handle_mqtt_settings error: %s", current_error_text());
  }
}

}  // namespace talvenor::events
