// The control pipe's command table and state snapshot: handle_request picks
// the handler by `cmd`, answers "ping" and "get_state" itself and turns an
// unknown command or a failing handler into a refusal.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "local/control_pipe.h"
#include "local/control_pipe_internal.h"
#include "logon/pipe/cp_local_knobs.h"
#include "settings/bridge_device_keys.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"

namespace talvenor::local::control_pipe {

namespace pt = talvenor::core::pytext;

namespace {

// Turns one decoded request into one reply object. Read-only commands are answered from layers
// fetched by small accessors, which prefer a hook in opt_.settings over the real settings module;
// commands that change something are handed to other methods together with the caller's name. A
// settings document in a snapshot is shaped, then planned from, then masked, and that order
// matters because masking removes values the plan may read. What a handler throws becomes an
// ok:false reply in handle_request, so the session can go on to its next message.
core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger(LOGGER_NAME);
  return log;
}

// out[key] = value: in its place when `out` holds the key, else appended
// without the look-up and copy operator[] makes. The reference stays valid
// while nothing more is added beyond the reserved room.
Json& put_member(Json& out, const char* key, Json&& value) {
  // The members are a vector of pairs in insertion order, so the search is linear and a key's
  // place in the reply is where it was first added. get_ref throws when `out` is not an object.
  auto& members = out.get_ref<Json::object_t&>();
  for (auto& [k, v] : members) {
    if (k == key) {
      v = std::move(value);
      return v;
    }
  }
  // Appending beyond the capacity moves the vector and leaves references returned earlier
  // dangling. with_snapshot holds one across later calls, so it reserves first.
  return members.emplace_back(key, std::move(value)).second;
}

}  // namespace

// The text is Python's repr, not JSON: the command nope is shown as 'nope', in single quotes.
std::string printed(const Json& value) { return pt::repr(pt::PyValue(value)); }

namespace {

// _as_the_bridge_stores on the document itself; the refusals go to
// `complaints` when given.
void shape_as_the_bridge_stores(Json& document, std::vector<std::string>* complaints) {
  // Anything without a bridge_settings object is left alone, including the null that stands for an
  // empty layer.
  if (!document.is_object()) return;
  const auto it = document.find("bridge_settings");
  if (it == document.end() || !it->is_object()) return;
  Json& settings = *it;
  // Normalised once, before the loop edits anything, so that the keys are judged by the settings
  // as they came in.
  const auto normal = settings::bridge_device_keys::normalize_device_settings(settings);
  for (const std::string_view key_view : settings::bridge_device_keys::DEVICE_KEYS) {
    const std::string key(key_view);
    // An accepted value replaces the held one or is added when the key is missing. A held value
    // that was not accepted is erased, but a held null stays. Keys outside DEVICE_KEYS are not
    // touched.
    if (const auto accepted = normal.values.find(key); accepted != normal.values.end()) {
      settings[key] = *accepted;  // in its place when already there
    } else if (const auto held = settings.find(key); held != settings.end() && !held->is_null()) {
      settings.erase(held);
    }
  }
  // In a snapshot only the qdm layer collects refusals; the effective document is shaped with
  // nullptr and its refusals are dropped.
  if (complaints) {
    for (const auto& refusal : normal.refusals) complaints->push_back("bridge_settings." + refusal);
  }
}

// _redact on the document itself.
void redact_in_place(Json& document) {
  if (!document.is_object()) return;
  const auto ms = document.find("machine_settings");
  if (ms == document.end() || !ms->is_object()) return;
  const auto mq = ms->find("mqtt");
  if (mq == ms->end() || !mq->is_object()) return;
  Json& old = *mq;
  // The section is rebuilt: the other members are moved over in their order and the marks follow
  // at the end. Skipped members are not moved, so `old` still holds them for the check after the
  // loop. {"host": "h", "password": "p", "jwt_token": "abc"} becomes {"host": "h", "jwt_token":
  // "(configured)"}.
  Json masked = Json::object();
  for (auto& [key, value] : old.items()) {
    // A password disappears without a trace, while the other two come back below as a mark when
    // they are set.
    if (key == "jwt_token" || key == "ca_cert_pem" || key == "password") continue;
    masked[key] = std::move(value);
  }
  for (const char* secret : {"jwt_token", "ca_cert_pem"}) {
    if (const auto v = old.find(secret); v != old.end() && core::json::truthy(*v)) masked[secret] = "(configured)";
  }
  old = std::move(masked);
}

}  // namespace

// Copies first, for a caller that must keep its document; with_snapshot owns its documents and
// shapes them directly.
std::pair<Json, std::vector<std::string>> _as_the_bridge_stores(const Json& payload) {
  std::vector<std::string> complaints;
  Json shown = payload;
  shape_as_the_bridge_stores(shown, &complaints);
  return {std::move(shown), std::move(complaints)};
}

Json _redact(const Json& payload) {
  Json document = payload;
  redact_in_place(document);
  return document;
}

// A cache without a document gives JSON null, which shaping and masking both pass through.
Json ControlPipeServer::qdm_settings() {
  if (opt_.settings.qdm) return opt_.settings.qdm();
  const auto doc = settings::settings_cache::get_qdm_settings();
  return doc ? doc->to_json() : Json(nullptr);
}

Json ControlPipeServer::effective_settings() {
  if (opt_.settings.effective) return opt_.settings.effective();
  return settings::settings_cache::get_effective_settings_json();
}

// Like the other readers here it catches nothing: a throw passes through with_snapshot and fails
// the whole request, where _pairings falls back to an empty list.
Json ControlPipeServer::overrides_state() {
  return opt_.settings.overrides_state ? opt_.settings.overrides_state() : settings::local_overrides::state();
}

Json ControlPipeServer::registry_state() {
  return opt_.settings.registry_state ? opt_.settings.registry_state() : settings::registry_settings::state();
}

Json ControlPipeServer::knobs_read() {
  return opt_.settings.knobs_read ? opt_.settings.knobs_read() : logon::cp_local_knobs::read_all();
}

// A missing hook and a throwing one both give an empty array, so the member keeps its type and the
// rest of the snapshot is still sent.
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

Json ControlPipeServer::_state() { return with_snapshot(Json::object()); }

// `reply` must already be an object. Its members stay ahead of the snapshot's, which is how "ok"
// comes first in a get_state answer.
Json ControlPipeServer::with_snapshot(Json reply) {
  // Each layer is fetched once and shaped, planned and masked in place: the
  // plan reads the unmasked effective document before it is masked.
  Json qdm = qdm_settings();
  std::vector<std::string> qdm_complaints;
  shape_as_the_bridge_stores(qdm, &qdm_complaints);
  // An optional because cp_plan_of takes a reference to one.
  std::optional<Json> effective(effective_settings());
  shape_as_the_bridge_stores(*effective, nullptr);
  Json durer = Json::object();
  {
    auto& members = durer.get_ref<Json::object_t&>();
    members.reserve(4);
    members.emplace_back("version", opt_.durer_version);
    members.emplace_back("boot_id", BOOT_ID());
    members.emplace_back("started_at", _started_at);
    members.emplace_back("now", clock_.time());
  }
  // Room for the 13 members put below. effective_slot points into this vector while later members
  // are appended, so a member added before that slot is filled must be counted here, or the slot
  // may dangle.
  reply.get_ref<Json::object_t&>().reserve(reply.size() + 13);
  put_member(reply, "durer", std::move(durer));
  redact_in_place(qdm);
  put_member(reply, "qdm", std::move(qdm));
  put_member(reply, "qdm_complaints", Json(std::move(qdm_complaints)));
  Json& effective_slot = put_member(reply, "effective", nullptr);  // filled once the plan has read it
  put_member(reply, "overrides", overrides_state());
  put_member(reply, "pairings", _pairings());
  put_member(reply, "registry", registry_state());
  put_member(reply, "cp_plan", internal::cp_plan_of(effective));
  redact_in_place(*effective);
  // Filling the slot late keeps "effective" ahead of "overrides" in the reply although it is
  // finished after "cp_plan".
  effective_slot = std::move(*effective);
  put_member(reply, "local_knobs", _local_knobs());
  put_member(reply, "bridges", _bridges());
  put_member(reply, "system", _system_now());
  put_member(reply, "topology", _topology_now());
  put_member(reply, "jobs", _jobs_state());
  return reply;
}

Json ControlPipeServer::handle_request(const Json& request, const std::string& caller) {
  if (!request.is_object()) return Json{{"ok", false}, {"error", "a request must be an object"}};
  const auto found = request.find("cmd");
  // Taken before the try, so that the catch blocks can still print it. A missing cmd becomes null
  // and ends, like any cmd that is not a string, at the unknown-command refusal.
  const Json cmd = found == request.end() ? Json(nullptr) : *found;
  try {
    if (cmd.is_string()) {
      const std::string& name = cmd.get_ref<const std::string&>();
      if (name == "ping") return Json{{"ok", true}, {"boot_id", BOOT_ID()}, {"caller", caller}};
      if (name == "get_state") return with_snapshot(Json{{"ok", true}});
      if (name == "set_overrides") return _set_overrides(request, caller);
      // Clearing is setting an empty document. The request is replaced, so other members the
      // client sent do not reach the handler.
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
    // Without this branch an exception not derived from std::exception would reach _serve_client,
    // whose catch ends the connection.
    logger().exception("control pipe: %r failed", pt::PyValue(cmd));
    return Json{{"ok", false}, {"error", "unknown error"}};
  }
}

}  // namespace talvenor::local::control_pipe
