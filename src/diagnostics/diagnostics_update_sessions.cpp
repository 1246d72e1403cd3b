// Agent-update, recent-event, session and sign-in monitor sections.
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/json.h"
#include "core/version.h"
#include "diagnostics/diagnostics.h"
#include "platform/sessions.h"
#include "settings/settings_cache.h"

namespace talvenor::diagnostics {

namespace mu = logon::monitor_users;

namespace {

constexpr std::string_view WEBAUTHN_NOT_ATTACHED = "WebAuthNMonitor not attached to event_processor";

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

std::string hex_id(std::uint64_t id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

bool accepted_type(const std::optional<std::uint32_t>& type) {
  if (!type) return false;
  for (const std::uint32_t t : mu::_USER_LOGON_TYPES)
    if (t == *type) return true;
  return false;
}

Json short_events() { return Json{{"events", Json::array()}, {"count", 0}}; }

}  // namespace

Json _collect_durer_update(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        Json out = Json::object();
        out["current_version"] = std::string(core::APP_VERSION);
        const std::optional<Json> policy =
            in.env.durer_update_policy ? in.env.durer_update_policy() : settings::get_effective_durer_update_policy();
        if (policy && policy->is_object() && !policy->empty()) out["policy"] = *policy;
        if (in.hub && in.hub->last_check_state) {
          const LastCheckStateView& view = in.hub->last_check_state;
          out["last_check"] = _safe([&view] { return view(); }, Json::object());
        }
        return out;
      },
      Json::object());
}

Json _collect_recent_events(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        if (!in.hub || !in.hub->recent_events) return short_events();
        // The copy is taken under the hub's lock; the counting runs on it.
        Json snapshot = in.hub->recent_events();
        if (snapshot.is_null()) return short_events();
        if (!snapshot.is_array()) throw std::runtime_error("recent events are not a list");
        Json counts = Json::object();
        Json latest = Json::object();
        for (const Json& entry : snapshot) {
          if (!entry.is_object()) throw std::runtime_error("recent event is not a mapping");
          const Json* type_value = core::json::member(entry, "event_type");
          std::string type = "unknown";
          if (type_value != nullptr && core::json::truthy(*type_value)) {
            type = type_value->is_string() ? type_value->get<std::string>() : type_value->dump();
          }
          counts[type] = (counts.contains(type) ? counts[type].get<std::int64_t>() : 0) + 1;
          const Json* ts = core::json::member(entry, "ts");
          if (ts == nullptr || !core::json::truthy(*ts)) continue;
          if (!ts->is_number() && !ts->is_boolean()) throw std::runtime_error("event ts is not a number");
          const double t = ts->is_boolean() ? (ts->get<bool>() ? 1.0 : 0.0) : ts->get<double>();
          const double previous = latest.contains(type) ? latest[type].get<double>() : 0.0;
          if (t > previous) latest[type] = ts->is_boolean() ? Json(1) : *ts;
        }
        const core::Clock& clock = in.clock != nullptr ? *in.clock : core::system_clock();
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
        Json ages = Json::object();
        for (const auto& [type, ts] : latest.items()) {
          if (ts.is_number_float()) {
            ages[type] = static_cast<double>(now) - ts.get<double>();
          } else {
            ages[type] = now - ts.get<std::int64_t>();
          }
        }
        Json out = Json::object();
        out["count"] = snapshot.size();
        out["counts_by_type"] = std::move(counts);
        out["age_s_by_type"] = std::move(ages);
        out["events"] = std::move(snapshot);
        return out;
      },
      short_events());
}

namespace {

// The entry with its score worked out once by the caller (none: not accepted).
Json entry_with(const mu::LogonSession& si, const std::optional<std::tuple<bool, bool, int>>& score) {
  const std::string sid = mu::_sid_to_string(si.Sid);
  const bool accepted = score.has_value();
  Json e = Json::object();
  e["Session"] = si.Session;
  e["UserName"] = opt(si.UserName);
  e["LogonDomain"] = opt(si.LogonDomain);
  e["Upn"] = opt(si.Upn);
  e["DnsDomainName"] = opt(si.DnsDomainName);
  e["Sid"] = sid;
  e["LogonId"] = si.LogonId ? Json(hex_id(*si.LogonId)) : Json();
  e["LogonType"] = opt(si.LogonType);
  e["AuthenticationPackage"] = opt(si.AuthenticationPackage);
  e["LogonServer"] = opt(si.LogonServer);
  // The reader holds the logon time as a FILETIME count; 0 is unknown.
  e["LogonTime"] = si.LogonTime && *si.LogonTime != 0 ? Json(std::to_string(*si.LogonTime)) : Json();
  e["UserFlags"] = opt(si.UserFlags);
  Json filter = Json::object();
  filter["logon_type_accepted"] = accepted;
  filter["is_user_sid"] = mu::_is_user_sid(sid);
  if (accepted) {
    const auto [user_sid, has_name, rank] = *score;
    filter["score"] = Json::array({user_sid, has_name, rank});
  } else {
    filter["score"] = nullptr;
  }
  e["filter"] = std::move(filter);
  return e;
}

std::optional<std::tuple<bool, bool, int>> score_of(const mu::LogonSession& si) {
  if (!accepted_type(si.LogonType)) return std::nullopt;
  return mu::_score_logon_session(si);
}

}  // namespace

Json _entry(const mu::LogonSession& si) { return entry_with(si, score_of(si)); }

Json lsa_sessions_section(const std::vector<mu::WtsSession>& wts, const std::vector<mu::LogonSession>& logons) {
  Json by_session = Json::object();
  for (const mu::WtsSession& w : wts) {
    Json entry = Json::object();
    entry["session_id"] = w.SessionId;
    entry["state"] = w.State;
    entry["is_active"] = w.State == mu::WTS_ACTIVE;
    entry["winstation_name"] = "";  // logind sessions carry no window-station name
    Json entries = Json::array();
    const mu::LogonSession* picked = nullptr;
    std::tuple<bool, bool, int> best{};
    for (const mu::LogonSession& si : logons) {
      if (si.Session != w.SessionId) continue;
      const std::optional<std::tuple<bool, bool, int>> score = score_of(si);
      entries.push_back(entry_with(si, score));
      // The first of equal scores stays.
      if (score && (picked == nullptr || *score > best)) {
        picked = &si;
        best = *score;
      }
    }
    Json block = Json::object();
    block["wts"] = std::move(entry);
    block["logon_sessions"] = std::move(entries);
    block["picked_username"] = picked != nullptr ? opt(picked->UserName) : Json();
    block["picked_sid"] = picked != nullptr ? Json(mu::_sid_to_string(picked->Sid)) : Json();
    by_session[std::to_string(w.SessionId)] = std::move(block);
  }
  Json types = Json::array();
  for (const std::uint32_t t : mu::_USER_LOGON_TYPES) types.push_back(t);
  Json prefixes = Json::array();
  for (const std::string_view p : mu::_SERVICE_SID_PREFIXES) prefixes.push_back(std::string(p));
  Json out = Json::object();
  out["wts_count"] = wts.size();
  out["total_lsa_sessions"] = logons.size();
  out["user_logon_types"] = std::move(types);
  out["service_sid_prefixes"] = std::move(prefixes);
  out["by_session"] = std::move(by_session);
  return out;
}

Json _collect_lsa_sessions_raw(const DiagnosticsInputs& in) {
  return _safe(
      [&in] {
        const mu::Sources& sources = in.env.session_sources;
        platform::sessions::SessionApi& api =
            sources.api != nullptr ? *sources.api : platform::sessions::system_sessions();
        // One listing serves both the logon sessions and the terminal sessions.
        const platform::sessions::SessionListing listing = api.list_sessions();
        if (!listing.ok()) {
          throw platform::sessions::SessionApiError("cannot list the logon sessions: " +
                                                    std::string(std::strerror(listing.error)));
        }
        return lsa_sessions_section(mu::wts_sessions_from(listing), mu::logon_sessions_from(listing, sources));
      },
      Json{{"error", "collector failed"}});
}

Json _collect_webauthn(const std::optional<HubView>& hub) {
  return _safe(
      [&hub] {
        const Json not_attached{{"error", WEBAUTHN_NOT_ATTACHED}};
        if (!hub || !hub->webauthn_diagnostics) return not_attached;
        std::optional<Json> diagnostics = hub->webauthn_diagnostics();
        return diagnostics ? std::move(*diagnostics) : not_attached;
      },
      Json{{"error", "collector failed"}});
}

}  // namespace talvenor::diagnostics
