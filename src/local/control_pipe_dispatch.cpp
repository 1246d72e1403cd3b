// The control pipe's command table and state snapshot: handle_request picks
// the handler by `cmd`, answers "ping" and "get_state" itself and turns an
// unknown command or a failing handler into a refusal.
#include <exception>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "local/control_pipe.h"
#include "logon/cp_local_knobs.h"
#include "settings/bridge_device_keys.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"

namespace talvenor::local::control_pipe {

namespace pt = talvenor::core::pytext;

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger(LOGGER_NAME);
  return log;
}

// Moves every member of `more` to the end of `out`, in order.
void append_members(Json& out, Json&& more) {
  for (auto& [key, value] : more.items()) out[key] = std::move(value);
}

}  // namespace

std::string printed(const Json& value) { return pt::repr(pt::PyValue(value)); }

std::pair<Json, std::vector<std::string>> _as_the_bridge_stores(const Json& payload) {
  std::vector<std::string> complaints;
  if (!payload.is_object()) return {payload, complaints};
  const auto it = payload.find("bridge_settings");
  if (it == payload.end() || !it->is_object()) return {payload, complaints};
  Json copy = *it;
  const auto normal = settings::bridge_device_keys::normalize_device_settings(copy);
  for (const std::string_view key_view : settings::bridge_device_keys::DEVICE_KEYS) {
    const std::string key(key_view);
    if (const auto accepted = normal.values.find(key); accepted != normal.values.end()) {
      copy[key] = *accepted;  // in its place when already there
    } else if (const auto held = copy.find(key); held != copy.end() && !held->is_null()) {
      copy.erase(held);
    }
  }
  Json shown = payload;
  shown["bridge_settings"] = std::move(copy);
  for (const auto& refusal : normal.refusals) complaints.push_back("bridge_settings." + refusal);
  return {std::move(shown), std::move(complaints)};
}

Json _redact(const Json& payload) {
  if (!payload.is_object()) return payload;
  Json document = payload;
  const auto ms = document.find("machine_settings");
  if (ms == document.end() || !ms->is_object()) return document;
  Json machine = *ms;
  const auto mq = machine.find("mqtt");
  if (mq == machine.end() || !mq->is_object()) {
    document["machine_settings"] = std::move(machine);
    return document;
  }
  const Json& old = *mq;
  Json masked = Json::object();
  for (const auto& [key, value] : old.items()) {
    if (key == "jwt_token" || key == "ca_cert_pem" || key == "password") continue;
    masked[key] = value;
  }
  for (const char* secret : {"jwt_token", "ca_cert_pem"}) {
    if (const auto v = old.find(secret); v != old.end() && core::json::truthy(*v)) masked[secret] = "(configured)";
  }
  machine["mqtt"] = std::move(masked);
  document["machine_settings"] = std::move(machine);
  return document;
}

Json ControlPipeServer::qdm_settings() {
  if (opt_.settings.qdm) return opt_.settings.qdm();
  const auto doc = settings::settings_cache::get_qdm_settings();
  return doc ? doc->to_json() : Json(nullptr);
}

Json ControlPipeServer::effective_settings() {
  if (opt_.settings.effective) return opt_.settings.effective();
  return settings::settings_cache::get_effective_settings_json();
}

Json ControlPipeServer::overrides_state() {
  return opt_.settings.overrides_state ? opt_.settings.overrides_state() : settings::local_overrides::state();
}

Json ControlPipeServer::registry_state() {
  return opt_.settings.registry_state ? opt_.settings.registry_state() : settings::registry_settings::state();
}

Json ControlPipeServer::knobs_read() {
  return opt_.settings.knobs_read ? opt_.settings.knobs_read() : logon::cp_local_knobs::read_all();
}

Json ControlPipeServer::_pairings() {
  if (!opt_.pairings) {
    // The pairing listing is not part of this build yet.
    logger().debug("control pipe: pairings unavailable");
    return Json::array();
  }
  try {
    return opt_.pairings();
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "control pipe: pairings unavailable");
    return Json::array();
  }
}

Json ControlPipeServer::_state() {
  auto [qdm_shown, qdm_complaints] = _as_the_bridge_stores(qdm_settings());
  Json effective = _as_the_bridge_stores(effective_settings()).first;
  Json out = Json::object();
  out["durer"] = Json{{"version", opt_.durer_version},
                      {"boot_id", BOOT_ID()},
                      {"started_at", _started_at},
                      {"now", clock_.time()}};
  out["qdm"] = _redact(qdm_shown);
  out["qdm_complaints"] = qdm_complaints;
  out["effective"] = _redact(effective);
  out["overrides"] = overrides_state();
  out["pairings"] = _pairings();
  out["registry"] = registry_state();
  out["cp_plan"] = _cp_plan(effective);
  out["local_knobs"] = _local_knobs();
  out["bridges"] = _bridges();
  out["system"] = _system_now();
  out["topology"] = _topology_now();
  out["jobs"] = _jobs_state();
  return out;
}

Json ControlPipeServer::with_snapshot(Json reply) {
  append_members(reply, _state());
  return reply;
}

Json ControlPipeServer::handle_request(const Json& request, const std::string& caller) {
  if (!request.is_object()) return Json{{"ok", false}, {"error", "a request must be an object"}};
  const auto found = request.find("cmd");
  const Json cmd = found == request.end() ? Json(nullptr) : *found;
  try {
    if (cmd.is_string()) {
      const std::string& name = cmd.get_ref<const std::string&>();
      if (name == "ping") return Json{{"ok", true}, {"boot_id", BOOT_ID()}, {"caller", caller}};
      if (name == "get_state") return with_snapshot(Json{{"ok", true}});
      if (name == "set_overrides") return _set_overrides(request, caller);
      if (name == "clear_overrides") return _set_overrides(Json{{"overrides", Json::object()}}, caller);
      if (name == "set_local_knobs") return _set_local_knobs(request, caller);
      if (name == "set_machine_settings") return _set_machine_settings(request, caller);
      if (name == "clear_machine_settings") return _set_machine_settings(Json{{"settings", Json::object()}}, caller);
      if (name == "get_topology") return Json{{"ok", true}, {"topology", _topology_now()}, {"jobs", _jobs_state()}};
      // Without the catalog's listings the command is offered only through
      // an injected lister.
      if (name == "list_releases" && opt_.release_lister) return _list_releases(request);
      if (name == "start_job") return _start_job(request, caller);
      if (name == "job_status") return _job_status(request);
      if (name == "enrollment_status" || name == "enrollment_check_now" || name == "enrollment_fast") {
        return _enrollment_command(name, request, caller);
      }
    }
    return Json{{"ok", false}, {"error", "unknown command " + printed(cmd)}};
  } catch (const std::exception& e) {
    logger().exception("control pipe: %r failed", pt::PyValue(cmd));
    return Json{{"ok", false}, {"error", e.what()}};
  } catch (...) {
    logger().exception("control pipe: %r failed", pt::PyValue(cmd));
    return Json{{"ok", false}, {"error", "unknown error"}};
  }
}

}  // namespace talvenor::local::control_pipe
