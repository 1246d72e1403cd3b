// Reader, user and settings sections: the pipeline's monitor-state records
// and the effective settings with the session overrides.
#include <stdexcept>

#include "core/json.h"
#include "core/pytext.h"
#include "diagnostics/diagnostics.h"
#include "settings/local_overrides.h"
#include "settings/settings_cache.h"

namespace talvenor::diagnostics {

namespace {

Json member_or_null(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// The monitor's state inside the pipeline state: its record's `state`
// member, or the record itself when it has none; empty when not a mapping.
Json monitor_state(const std::optional<HubView>& hub, const char* record_key) {
  if (!hub || !hub->state_entry) throw std::runtime_error("the hub holds no state");
  Json record = hub->state_entry(record_key);
  if (!record.is_object()) return Json::object();
  const auto inner = record.find("state");
  return inner != record.end() ? std::move(*inner) : record;
}

// The first of two members that is present and truthy, trimmed; the empty
// text when neither is.
std::string pick(const Json& record, const char* first, const char* second) {
  const Json* chosen = nullptr;
  for (const char* key : {first, second}) {
    const auto it = record.find(key);
    if (it != record.end() && core::json::truthy(*it)) {
      chosen = &*it;
      break;
    }
  }
  if (chosen == nullptr) return {};
  if (!chosen->is_string()) throw std::invalid_argument(std::string("session member ") + first + " is not text");
  return std::string(core::pytext::strip(chosen->get_ref<const std::string&>()));
}

const char* const COPIED_SETTINGS[] = {"bridge_settings", "fw_policy", "durer_update_policy", "credential_provider"};

}  // namespace

Json _collect_readers(const std::optional<HubView>& hub) {
  return _safe(
      [&hub] {
        Json connected = Json::array();
        if (hub) {
          const Json readers = monitor_state(hub, "reader_state");
          if (readers.is_object()) {
            for (const auto& [name, record] : readers.items()) {
              Json device = Json::object();
              if (record.is_object()) {
                const auto it = record.find("cofferon_info");
                if (it != record.end()) {
                  if (!it->is_object()) throw std::runtime_error("cofferon_info is not a mapping");
                  device = *it;
                }
              }
              Json entry = Json::object();
              entry["reader_name"] = name;
              entry["device_id"] = member_or_null(device, "device_id");
              entry["fw_version"] = member_or_null(device, "fw_version");
              entry["interface"] = member_or_null(device, "interface_type");
              entry["battery_level"] = member_or_null(device, "battery_level");
              connected.push_back(std::move(entry));
            }
          }
        }
        const std::size_t count = connected.size();
        Json out = Json::object();
        out["connected"] = std::move(connected);
        out["count"] = count;
        return out;
      },
      Json{{"connected", Json::array()}, {"count", 0}});
}

std::optional<std::string> session_display_name(const Json& record) {
  const std::string user = pick(record, "UserName", "username");
  const std::string domain = pick(record, "LogonDomain", "logon_domain");
  const std::string principal = pick(record, "Upn", "upn");
  if (!domain.empty() && !user.empty()) return domain + "\\" + user;
  if (!principal.empty()) return principal;
  if (!user.empty()) return user;
  return std::nullopt;
}

Json _collect_users(const std::optional<HubView>& hub) {
  return _safe(
      [&hub] {
        Json names = Json::array();
        if (hub) {
          const Json users = monitor_state(hub, "users_state");
          static const Json no_sessions = Json::object();
          const Json* sessions = &no_sessions;
          if (users.is_object()) {
            const auto it = users.find("sessions");
            if (it != users.end() && it->is_object()) sessions = &*it;
          }
          for (const auto& [id, record] : sessions->items()) {
            if (!record.is_object()) continue;
            if (std::optional<std::string> name = session_display_name(record)) names.push_back(std::move(*name));
          }
        }
        const std::size_t count = names.size();
        Json out = Json::object();
        out["logged_in"] = std::move(names);
        out["sessions"] = count;
        return out;
      },
      Json{{"logged_in", Json::array()}, {"sessions", 0}});
}

Json _collect_settings(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        Json doc = in.env.effective_settings ? in.env.effective_settings() : settings::get_effective_settings_json();
        if (!core::json::truthy(doc)) doc = Json::object();
        if (!doc.is_object()) throw std::runtime_error("the effective settings are not a mapping");
        Json out = Json::object();
        out["local_overrides"] =
            in.env.local_overrides_state ? in.env.local_overrides_state() : settings::local_overrides::state();
        for (const char* key : COPIED_SETTINGS) {
          const auto it = doc.find(key);
          if (it != doc.end()) out[key] = std::move(*it);  // the document is our own copy
        }
        const auto ms = doc.find("machine_settings");
        if (ms != doc.end() && core::json::truthy(*ms)) {
          if (!ms->is_object()) throw std::runtime_error("machine_settings is not a mapping");
          Json masked = Json::object();
          // Only the broker block (with its credential) is masked, by exact name.
          for (auto& [key, value] : ms->items()) masked[key] = key == "mqtt" ? Json("configured") : std::move(value);
          out["machine_settings"] = std::move(masked);
        }
        return out;
      },
      Json::object());
}

}  // namespace talvenor::diagnostics
