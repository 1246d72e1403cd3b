// Console commands that inspect the logon-screen side: the logon event trace
// (arm, disarm), one provider state report laying the server's debug state
// beside the settings, the plan they give and the registry values it
// targets, and a call-record dump request to every logon-screen session.
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/pytext.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"
#include "logon/telemetry/cp_event_telemetry.h"
#include "logon/telemetry/cp_event_trace.h"
#include "logon/pipe/cp_server_supervisor.h"
#include "machine/console_session.h"
#include "platform/registry.h"
#include "settings/local_overrides.h"
#include "settings/settings_cache.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
namespace trace = logon::cp_event_trace;
using logon::cp_settings_apply::RegistryWrite;

namespace {

Json data_extra(Json data) {
  Json extra = Json::object();
  extra["data"] = std::move(data);
  return extra;
}

const Json* top(const Json& payload, const char* name) {
  return payload.is_object() ? pd::member(payload, name) : nullptr;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The registry's data as the report shows it: integers, texts, lists of
// texts; binary data as its printed bytes.
Json registry_data(const platform::RegistryValue& v) {
  switch (v.type) {
    case platform::REG_DWORD:
    case platform::REG_DWORD_BIG_ENDIAN:
      return v.as_dword();
    case platform::REG_QWORD:
      return v.as_qword();
    case platform::REG_SZ:
    case platform::REG_EXPAND_SZ:
    case platform::REG_LINK:
      return v.as_string();
    case platform::REG_MULTI_SZ: {
      Json out = Json::array();
      for (const std::string& s : v.as_multi_sz()) out.push_back(s);
      return out;
    }
    default:
      return core::pytext::repr_bytes(v.as_binary());
  }
}

}  // namespace

void EventProcessor::_cmd_cp_trace(const Json& payload, const Json& request_id) {
  try {
    Json state;
    if (pd::truthy(top(payload, "off"))) {
      state = trace::disarm();
    } else {
      const Json* seconds = top(payload, "seconds");
      const Json* extend = top(payload, "extend");
      state = trace::arm(seconds ? *seconds : Json(trace::DEFAULT_SECONDS), trace::TRACE_LEVEL,
                         extend != nullptr && extend->is_boolean() && extend->get<bool>());
    }
    _publish_ack(request_id, "cp_trace", "ok", data_extra(std::move(state)));
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "cp_trace command failed");
    _publish_ack(request_id, "cp_trace", "error", error_extra(text));
  }
}

Json EventProcessor::_cp_registry_write_dict(const RegistryWrite& write) {
  Json out = Json::object();
  out["key"] = write.key;
  out["name"] = write.name;
  out["kind"] = write.kind;
  out["value"] = write.value;
  return out;
}

std::optional<Json> EventProcessor::_cp_registry_actual(const std::vector<RegistryWrite>& planned) {
  std::shared_ptr<platform::Registry> hive;
  try {
    hive = platform::default_registry();
  } catch (...) {
    return std::nullopt;  // no usable registry here at all
  }
  if (!hive) return std::nullopt;
  try {
    std::vector<RegistryWrite> canonical;
    try {
      canonical = logon::cp_settings_apply::build_plan(Json::object(), std::nullopt).registry_writes;
    } catch (...) {
      // Without the default plan only the planned values are read.
    }
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<std::pair<std::string, std::string>> targets;
    for (const std::vector<RegistryWrite>* list : {&planned, static_cast<const std::vector<RegistryWrite>*>(&canonical)}) {
      for (const RegistryWrite& w : *list) {
        if (w.key.empty() || w.name.empty()) continue;
        if (!seen.insert({lower(w.key), lower(w.name)}).second) continue;
        targets.emplace_back(w.key, w.name);
      }
    }
    if (targets.empty()) return std::nullopt;
    Json out = Json::object();
    std::set<std::string> names_used;
    for (const auto& [key, name] : targets) {
      std::string label = name;
      if (names_used.count(name) != 0) {
        const auto slash = key.rfind('\\');
        label = (slash == std::string::npos ? key : key.substr(slash + 1)) + "\\" + name;
      }
      names_used.insert(name);
      Json value;
      try {
        if (const std::optional<platform::RegistryValue> v = hive->find_value(platform::RootKey::HKEY_LOCAL_MACHINE, key, name))
          value = registry_data(*v);
      } catch (const platform::RegistryError&) {
        // A missing or unreadable key or value reads as null.
      }
      out[label] = std::move(value);
    }
    return out;
  } catch (...) {
    pd::log().log_exception(core::logging::DEBUG, "cp_state: registry read failed");
    return std::nullopt;
  }
}

std::optional<Json> EventProcessor::_cp_mqtt_state() {
  const EventMqttClientPtr client = mqtt();
  if (!client) return std::nullopt;
  Json granted;
  try {
    if (const std::optional<bool> g = client->cp_publish_granted()) granted = *g;
  } catch (...) {
    // An unknown grant stays null.
  }
  Json out = Json::object();
  bool connected = false;
  try {
    connected = client->connected();
  } catch (...) {
  }
  out["connected"] = connected;
  out["cp_publish_granted"] = std::move(granted);
  return out;
}

void EventProcessor::_cmd_cp_state(const Json& request_id) {
  try {
    const std::shared_ptr<SettingsCpSupervisor> supervisor = settings_._cp_server_supervisor.get();
    const bool server_running = supervisor && supervisor->server_running();
    Json debug_state = server_running ? supervisor->debug_state() : Json();

    const std::optional<settings::settings_merge::SettingsDocument> effective_doc =
        settings::settings_cache::get_effective_settings();
    const Json effective = effective_doc ? effective_doc->to_json() : Json::object();
    Json qdm_settings;
    if (const auto qdm = settings::settings_cache::get_qdm_settings()) {
      if (const Json* cp = qdm->find("credential_provider"); cp && cp->is_object()) qdm_settings = *cp;
    }

    std::vector<RegistryWrite> planned;
    Json plan_summary;
    try {
      auto [cp, legacy] = logon::cp_server_supervisor::_extract_groups(
          effective.is_object() ? std::optional<Json>(effective) : std::optional<Json>(Json::object()));
      const logon::cp_settings_apply::CpSettingsPlan plan = logon::cp_settings_apply::build_plan(cp, legacy);
      planned = plan.registry_writes;
      Json writes = Json::array();
      for (const RegistryWrite& w : planned) writes.push_back(_cp_registry_write_dict(w));
      plan_summary = Json::object();
      plan_summary["enabled"] = plan.enabled();
      plan_summary["roster_updates"] = plan.roster_updates.is_object() ? plan.roster_updates : Json::object();
      plan_summary["registry_writes"] = std::move(writes);
    } catch (...) {
      pd::log().log_exception(core::logging::DEBUG, "cp_state: plan unavailable");
      plan_summary = nullptr;
    }

    Json report = Json::object();
    report["server_running"] = server_running;
    report["state"] = std::move(debug_state);
    report["qdm_settings"] = std::move(qdm_settings);
    report["local_overrides"] = settings::local_overrides::state();
    report["plan"] = std::move(plan_summary);
    const std::optional<Json> actual = _cp_registry_actual(planned);
    report["registry_actual"] = actual ? *actual : Json();
    report["trace"] = trace::state();
    const std::optional<Json> mqtt_state = _cp_mqtt_state();
    report["mqtt"] = mqtt_state ? *mqtt_state : Json();
    if (deps_.console_state) {
      const std::optional<Json> console = deps_.console_state();
      report["console"] = console ? *console : Json();
    } else {
      const std::optional<machine::ConsoleState> console = machine::console_state();
      report["console"] = console ? Json(console->to_json()) : Json();
    }
    _publish_ack(request_id, "cp_state", "ok", data_extra(logon::_jsonable(report)));
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "cp_state command failed");
    _publish_ack(request_id, "cp_state", "error", error_extra(text));
  }
}

void EventProcessor::_cmd_cp_dump(const Json& payload, const Json& request_id) {
  try {
    const std::shared_ptr<SettingsCpSupervisor> supervisor = settings_._cp_server_supervisor.get();
    if (!supervisor || !supervisor->server_running()) {
      _publish_ack(request_id, "cp_dump", "error", error_extra("logon-screen service not running"));
      return;
    }
    const Json dump_id = logon::cp_dump_request_id(request_id);
    if (!dump_id.is_string()) {
      _publish_ack(request_id, "cp_dump", "error",
                   error_extra("cp_dump needs a request_id of letters, digits and _.:- (the reply is matched by it)"));
      return;
    }
    const Json* reason = top(payload, "reason");
    const Json why = reason && reason->is_string() && !reason->get_ref<const std::string&>().empty() ? *reason
                                                                                                    : Json("console");
    const std::optional<int> asked = supervisor->request_cp_dump(dump_id, why);
    if (!asked) {
      _publish_ack(request_id, "cp_dump", "error", error_extra("logon-screen service not running"));
      return;
    }
    pd::log().info("cp_dump: asked %d logon-screen session(s) for their call record (request_id=%s)",
                   static_cast<long long>(*asked), dump_id.get<std::string>());
    Json data = Json::object();
    data["sessions_asked"] = *asked;
    data["request_id"] = dump_id;
    _publish_ack(request_id, "cp_dump", "ok", data_extra(std::move(data)));
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "cp_dump command failed");
    _publish_ack(request_id, "cp_dump", "error", error_extra(text));
  }
}

}  // namespace talvenor::events
