// Console commands that act on the service itself: the diagnostics report,
// a settings refresh, a temporary log level, an agent update check and the
// internal restart.
//
// The log level: one revert at a time, cancellable, remembering the level
// before the first command not yet reverted; a later command with a
// duration replaces the pending revert, one without cancels it. The
// duration is checked before any level changes.
//
// The restart: acknowledged first; its worker pauses a second, stops the
// bridge service and the installer monitor when they can be stopped,
// replaces the MQTT client (the new one built before the old one is closed,
// so a failed build leaves the old one working) and ends the pipeline's run
// loop for the supervisor to start again.
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "core/logging.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
namespace logging = core::logging;

namespace {

Json message(std::string text) {
  Json extra = Json::object();
  extra["message"] = std::move(text);
  return extra;
}

std::optional<int> accepted_level(const std::string& name) {
  if (name == "DEBUG") return logging::DEBUG;
  if (name == "INFO") return logging::INFO;
  if (name == "WARNING") return logging::WARNING;
  if (name == "ERROR") return logging::ERROR;
  return std::nullopt;
}

// The agent's own loggers follow a level command.
bool agent_logger(const std::string& name) {
  return name.find("talvenor_durer") != std::string::npos || name.rfind("durer_v2", 0) == 0;
}

}  // namespace

// ---------------------------------------------------------------- diagnostics

void EventProcessor::_cmd_diagnostics(const Json& request_id) {
  if (!deps_.collect_diagnostics) {
    _publish_ack(request_id, "diagnostics", "error", message("module not available"));
    return;
  }
  // A failure here reaches the dispatcher's guard.
  const Json report = deps_.collect_diagnostics(*this, bridge_service_.load(), mqtt(), request_id);
  if (const EventMqttClientPtr client = mqtt()) client->publish_diagnostics(report);
}

// ---------------------------------------------------------------- settings refresh

void EventProcessor::_cmd_refresh_settings(const Json& request_id) {
  try {
    if (_refresh_mqtt_jwt_once()) {
      pd::log().info("Settings refreshed via MQTT command (agent-mqtt-token path)");
      _publish_ack(request_id, "refresh_settings", "ok");
    } else {
      _publish_ack(request_id, "refresh_settings", "error", message("Backend refresh failed (see agent log)"));
    }
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("refresh_settings failed: %s", text);
    _publish_ack(request_id, "refresh_settings", "error", message(text));
  }
}

// ---------------------------------------------------------------- log level

void EventProcessor::apply_log_level(int level) {
  logging::root_logger().set_level(level);
  for (const std::string& name : logging::logger_names())
    if (agent_logger(name)) logging::get_logger(name).set_level(level);
}

void EventProcessor::_cmd_set_log_level(const Json& payload, const Json& request_id) {
  try {
    const Json* level_member = payload.is_object() ? pd::member(payload, "level") : nullptr;
    const std::string level = level_member && level_member->is_string()
                                  ? core::pytext::upper(level_member->get_ref<const std::string&>())
                                  : std::string();
    const std::optional<int> numeric = accepted_level(level);
    if (!numeric) {
      _publish_ack(request_id, "set_log_level", "error",
                   message("Invalid level. Must be one of ['DEBUG', 'INFO', 'WARNING', 'ERROR']"));
      return;
    }

    // The duration is checked before anything changes: a bad one leaves the
    // level as it was.
    const Json* duration_member = payload.is_object() ? pd::member(payload, "duration_minutes") : nullptr;
    const Json duration = duration_member ? *duration_member : Json(30);
    std::optional<double> revert_sec;
    Json reverts_at = nullptr;
    if (!duration.is_null()) {
      if (!duration.is_number())
        throw std::invalid_argument("duration_minutes must be a number, not " +
                                    std::string(core::json::python_type_name(duration)));
      const double minutes = duration.get<double>();
      if (!std::isfinite(minutes)) throw std::invalid_argument("duration_minutes is not finite");
      if (minutes > 0) {
        const double seconds = minutes * 60.0;
        if (!(seconds <= LOG_LEVEL_REVERT_MAX_SEC))
          throw std::invalid_argument("duration_minutes too large: " + pd::py_str(duration));
        revert_sec = seconds;
        // An integer duration gives an integer time, a fractional one a float.
        if (duration.is_number_float()) {
          reverts_at = static_cast<double>(now_seconds()) + seconds;
        } else {
          reverts_at = now_seconds() + static_cast<std::int64_t>(seconds);
        }
      }
    }

    {
      std::lock_guard lock(log_level_mu_);
      LogLevelRevert& pending = *log_level_revert_;
      std::shared_ptr<core::StopSignal> timer;
      std::uint64_t generation = pending.generation;
      if (revert_sec) {
        timer = std::make_shared<core::StopSignal>(*clock_);
        generation = pending.generation + 1;
        const double wait_sec = *revert_sec;
        const bool started = start_owned_thread("LogLevelRevert", [this, timer, generation, wait_sec] {
          if (timer->wait_for(std::chrono::duration<double>(wait_sec))) return;  // replaced or shut down
          std::lock_guard revert_lock(log_level_mu_);
          LogLevelRevert& current = *log_level_revert_;
          if (current.generation != generation || !current.level_before) return;
          const int level_back = *current.level_before;
          current.level_before.reset();
          current.timer.reset();
          apply_log_level(level_back);
          pd::log().info("Log level reverted to %s", logging::level_name(level_back));
        });
        if (!started) throw std::runtime_error("the pipeline is shutting down");
      }
      if (pending.timer) {
        pending.timer->request_stop();  // the level before it stays remembered
      } else {
        pending.level_before = logging::root_logger().level();
      }
      pending.timer = timer;
      pending.generation = generation;
      if (!revert_sec) pending.level_before.reset();  // the new level stays
      apply_log_level(*numeric);
    }
    pd::log().info("Log level set to %s via MQTT (duration=%sm)", level, duration);
    Json extra = Json::object();
    extra["level"] = level;
    extra["reverts_at"] = reverts_at;
    _publish_ack(request_id, "set_log_level", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("set_log_level failed: %s", text);
    _publish_ack(request_id, "set_log_level", "error", message(text));
  }
}

void EventProcessor::_revert() {
  std::lock_guard lock(log_level_mu_);
  LogLevelRevert& pending = *log_level_revert_;
  if (!pending.level_before) return;
  const int level = *pending.level_before;
  if (pending.timer) pending.timer->request_stop();
  pending.timer.reset();
  pending.level_before.reset();
  ++pending.generation;
  apply_log_level(level);
  pd::log().info("Log level reverted to %s", logging::level_name(level));
}

bool EventProcessor::log_level_revert_pending() const {
  std::lock_guard lock(log_level_mu_);
  return log_level_revert_->timer != nullptr;
}

// ---------------------------------------------------------------- update check

void EventProcessor::_cmd_check_firmware(const Json& request_id) {
  // A check that may download for minutes must not silence the command channel.
  const auto monitor = std::dynamic_pointer_cast<UpdateCheckingComponent>(settings_._msi_monitor.get());
  if (!monitor || !monitor->slow_check()) {
    _check_firmware_and_ack(request_id);
    return;
  }
  switch (check_firmware_runs_.submit([this, request_id] { _check_firmware_and_ack(request_id); })) {
    case CommandRuns::Submitted::started:
    case CommandRuns::Submitted::queued:
      return;
    case CommandRuns::Submitted::refused: {
      const std::string text = check_firmware_runs_.refusal();
      pd::log().warning("check_firmware refused: %s (request_id=%s)", text, request_id);
      _publish_ack(request_id, "check_firmware", "error", message(text));
      return;
    }
    case CommandRuns::Submitted::stopping:
      pd::log().error("check_firmware failed: %s", "the pipeline is shutting down");
      _publish_ack(request_id, "check_firmware", "error", message("the pipeline is shutting down"));
      return;
  }
}

void EventProcessor::_check_firmware_and_ack(const Json& request_id) {
  try {
    Json results = Json::object();
    if (const auto monitor = std::dynamic_pointer_cast<UpdateCheckingComponent>(settings_._msi_monitor.get())) {
      try {
        monitor->check_new_version();
        results["durer_update_checked"] = true;
      } catch (...) {
        results["durer_update_error"] = current_error_text();
      }
    }
    if (const std::shared_ptr<PipelineBridgeService> bridge = bridge_service_.load()) {
      const auto view = std::dynamic_pointer_cast<ConnectedBridgesView>(bridge);
      results["bridges_count"] = view ? view->connected_bridges_count() : 0;
    }
    pd::log().info("Firmware check triggered via MQTT: %s", results);
    _publish_ack(request_id, "check_firmware", "ok", results);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("check_firmware failed: %s", text);
    _publish_ack(request_id, "check_firmware", "error", message(text));
  }
}

// ---------------------------------------------------------------- restart

void EventProcessor::_cmd_restart(const Json& request_id) {
  try {
    pd::log().warning("Durer internal restart requested via MQTT command");
    _publish_ack(request_id, "restart", "ok", message("Restarting internal services"));
    const bool started = start_owned_thread("durer-restart", [this] {
      if (commands_stop_->wait_for(std::chrono::duration<double>(RESTART_DELAY_SEC))) return;  // shutting down
      _do_restart();
    });
    if (!started) throw std::runtime_error("the pipeline is shutting down");
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("restart failed: %s", text);
    _publish_ack(request_id, "restart", "error", message(text));
  }
}

void EventProcessor::_do_restart() {
  const std::pair<const char*, std::shared_ptr<StoppableComponent>> components[] = {
      {"_bridge_service", std::dynamic_pointer_cast<StoppableComponent>(bridge_service_.load())},
      {"_msi_monitor", std::dynamic_pointer_cast<StoppableComponent>(settings_._msi_monitor.get())},
  };
  for (const auto& [name, component] : components) {
    if (!component) continue;
    pd::log().info("Restart: stopping %s", name);
    try {
      component->stop();
    } catch (...) {
      pd::log().error("Restart: error stopping %s: %s", name, current_error_text());
    }
  }
  if (mqtt()) {
    pd::log().info("Restart: closing MQTT client");
    try {
      replace_mqtt_client(/*silent_close=*/false);
      pd::log().info("Restart: MQTT client re-created");
    } catch (...) {
      // The old client was not closed: commands keep arriving on it.
      pd::log().error("Restart: failed to re-create MQTT: %s", current_error_text());
    }
  }
  pd::log().info("Restart: setting exit_flag to stop EventProcessor run loop");
  exit_flag_.store(true);
  pd::log().warning("Durer internal restart complete \u2014 threads will be restarted by main loop");
}

}  // namespace talvenor::events
