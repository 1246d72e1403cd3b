// The intake of the provider's telemetry records: checks, budget, the provider
// frame, page state, the summary log line, call records and the event sink;
// telemetry counters and run-time roster reconfiguration.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/json.h"
#include "core/pytext.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_internal.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/telemetry/cp_event_trace.h"

namespace talvenor::logon {

namespace {

using namespace cp_bridge_detail;

using cp_bridge_log::logger;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// A text member cut to `limit` characters (an empty text stays empty); null otherwise.
Json clipped_text(const Json& v, std::size_t limit) {
  if (!v.is_string()) return nullptr;
  if (v.get_ref<const std::string&>().empty()) return "";
  return _clip(v, limit);
}

}  // namespace

Json CpBridgeServer::provider_frame(const Json& obj, const Json& session_tag,
                                    std::optional<std::int64_t> arrival_ms) const {
  Json frame = Json::object();
  frame["kind"] = _clip(member_or_null(obj, "kind"), 64);
  frame["tier"] = _tier_of(_envelope_num(member_or_null(obj, "tier")));
  frame["seq"] = _envelope_num(member_or_null(obj, "seq"));
  frame["ts_ms"] = _envelope_num(member_or_null(obj, "ts_ms"));
  frame["durer_ts_ms"] = arrival_ms ? *arrival_ms : wall_ms();
  frame["corr"] = clipped_text(member_or_null(obj, "corr"), 128);
  frame["hint_id"] = clipped_text(member_or_null(obj, "hint_id"), 128);
  const Json& data = member_or_null(obj, "data");
  frame["data"] = safe_data_copy(data);
  frame["session"] = session_tag;
  frame["source"] = "cp";
  return frame;
}

bool CpBridgeServer::_event_allowed() {
  const double now = mono();
  std::lock_guard lock(_ev_lock);
  const double elapsed = now - _ev_tokens_at;
  _ev_tokens_at = now;
  _ev_tokens = std::min(CP_EVENT_BURST, _ev_tokens + elapsed * CP_EVENT_RATE);
  if (_ev_tokens < 1.0) {
    ++_ev_dropped;
    if (_ev_dropped % 100 == 1) logger().warning("cp_pipe: telemetry rate limit, %d dropped", _ev_dropped);
    return false;
  }
  _ev_tokens -= 1.0;
  return true;
}

void CpBridgeServer::on_cp_event(const SessionPtr& session, const Json& obj) {
  if (!obj.is_object()) return;
  const Json& kind_value = member_or_null(obj, "kind");
  if (!kind_value.is_string() || kind_value.get_ref<const std::string&>().empty()) return;
  const std::string kind = kind_value.get<std::string>();

  if (kind == "logon_result") _arm_presence_lock(obj);  // before the budget: a dropped result still arms
  try {
    _note_activity(obj);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: activity not noted for %s", kind);
  }

  // Each check below is guarded so that telemetry never ends the session
  // carrying the provider's sign-in traffic; a failing check counts as false.
  bool requested = false;
  if (kind == "logonui_calls") {
    try {
      requested = _dump_reply_allowed(obj);
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: dump reply check failed for %s", kind);
    }
  }
  if (!requested) {
    bool allowed = false;
    try {
      allowed = _event_allowed();
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: telemetry rate limit failed for %s", kind);
    }
    if (!allowed) return;
  }

  Json frame = provider_frame(obj, session ? Json(session->tag) : Json(nullptr));
  try {
    _remember_relayed(frame);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: could not keep a telemetry frame");
  }

  if (one_of(CEREMONY_KINDS, kind) && hooks_.note_ceremony) {
    try {
      const Json& data = data_object(frame);
      const Json& hint = member_or_null(frame, "hint_id");
      hooks_.note_ceremony(member_or_null(frame, "corr"), kind, member_or_null(data, "subject_sid"),
                           member_or_null(data, "ok"), hint, resolve_mac(hint));
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: sign-in attribution not noted for %s", kind);
    }
  }
  if (one_of(SMARTCARD_KINDS, kind) && hooks_.note_cp_event) {
    try {
      hooks_.note_cp_event(kind, member_or_null(frame, "corr"), member_or_null(frame, "data"),
                           resolve_mac(member_or_null(frame, "hint_id")));
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: smart-card sign-in not noted for %s", kind);
    }
  }

  try {
    log_cp_event(frame);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: could not summarise a telemetry frame");
  }

  if (kind == "logonui_calls") {
    try {
      if (!is_text(member_or_null(data_object(frame), "trigger"), "request")) _incidents.submit(frame);
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: call record not queued for disk");
    }
  }

  std::function<void(Json)> sink;
  {
    std::lock_guard lock(sinks_lock_);
    sink = event_sink_.call;
  }
  if (!sink) return;
  try {
    sink(std::move(frame));
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: telemetry sink failed");
  }
}

void CpBridgeServer::log_cp_event(const Json& frame) {
  const int level = _cp_event_log_level(frame);
  auto log = logger();
  if (!log.enabled_for(level)) return;
  log.log(level, "cp_event: %s", _summarize_cp_event(frame));
}

int CpBridgeServer::_cp_event_log_level(const Json& frame) {
  const Json& kind = member_or_null(frame, "kind");
  const Json& data = data_object(frame);
  if (is_text(kind, "rebuild")) {
    const Json& outcome = member_or_null(data, "outcome");
    if (is_text(outcome, "fired") || is_text(outcome, "deferred")) return cp_bridge_log::DEBUG;
    if (is_text(outcome, "suppressed") || is_text(outcome, "dropped") || is_text(outcome, "held")) {
      return cp_bridge_log::INFO;
    }
  } else if (is_text(kind, "screen_tiles")) {
    return _screen_log_changed(frame) ? cp_bridge_log::INFO : cp_bridge_log::DEBUG;
  } else if (is_text(kind, "logonui_calls")) {
    return cp_bridge_log::INFO;
  }
  const Json& tier = member_or_null(frame, "tier");
  const bool trace_tier = tier.is_number() && !tier.is_boolean() && tier.get<double>() == cp_event_trace::TRACE_LEVEL;
  return trace_tier ? cp_bridge_log::DEBUG : cp_bridge_log::INFO;
}

bool CpBridgeServer::_screen_log_changed(const Json& frame) {
  const Json& data = data_object(frame);
  std::pair<Json, Json> key{member_or_null(data, "count"), member_or_null(data, "hidden_reason")};
  const Json& tag = member_or_null(frame, "session");
  std::optional<std::pair<Json, Json>> previous;
  {
    std::lock_guard lock(_state_lock);
    const auto it = std::find_if(_screen_log_prev.begin(), _screen_log_prev.end(),
                                 [&](const auto& entry) { return entry.first == tag; });
    if (it != _screen_log_prev.end()) {
      previous = it->second;
      _screen_log_prev.erase(it);
    }
    _screen_log_prev.emplace_back(tag, key);
    while (_screen_log_prev.size() > CP_SCREEN_LOG_SESSIONS_MAX) _screen_log_prev.erase(_screen_log_prev.begin());
  }
  return !previous || !(previous->first == key.first) || !(previous->second == key.second);
}

void CpBridgeServer::_remember_page_state(const Json& frame) {
  const Json& kind_value = member_or_null(frame, "kind");
  if (!kind_value.is_string()) return;
  const std::string& kind = kind_value.get_ref<const std::string&>();
  if (!one_of(_PAGE_STATE_KINDS, kind)) return;
  const Json& data = data_object(frame);
  const Json& at_ms = member_or_null(frame, "durer_ts_ms");

  if (kind == "provider_loaded") {
    const Json& knobs = member_or_null(data, "knobs");
    if (!knobs.is_object()) return;
    Json entry = Json::object();
    entry["knobs"] = _knob_table(knobs);
    entry["at_ms"] = at_ms;
    std::lock_guard lock(_state_lock);
    _cp_settings = std::move(entry);
    return;
  }
  if (kind == "settings_changed") {
    const Json& changed = member_or_null(data, "changed");
    if (!changed.is_object()) return;
    std::lock_guard lock(_state_lock);
    const Json* current = _cp_settings.is_object() ? core::json::member(_cp_settings, "knobs") : nullptr;
    Json table = current && current->is_object() ? *current : Json::object();
    _merge_knob_changes(table, changed);
    Json entry = Json::object();
    entry["knobs"] = std::move(table);
    entry["at_ms"] = at_ms;
    _cp_settings = std::move(entry);
    return;
  }

  Json entry = Json::object();
  entry["data"] = _bounded_body(data);
  entry["at_ms"] = at_ms;
  if (kind == "screen_tiles") {
    entry["session"] = member_or_null(frame, "session");
    entry["session_closed"] = false;
    std::lock_guard lock(_state_lock);
    _screen = std::move(entry);
  } else if (kind == "rebuild") {
    std::lock_guard lock(_state_lock);
    _rebuild = std::move(entry);
  } else {
    std::lock_guard lock(_state_lock);
    _cp_health[kind] = std::move(entry);
  }
}

Json CpBridgeServer::_roster_snapshot() const { return roster_->debug_snapshot(); }

Json CpBridgeServer::telemetry_stats() {
  std::uint64_t dropped;
  {
    std::lock_guard lock(_ev_lock);
    dropped = _ev_dropped;
  }
  std::uint64_t durer_dropped_now;
  {
    std::lock_guard lock(_durer_lock);
    durer_dropped_now = _durer_dropped;
  }
  bool has_sink;
  {
    std::lock_guard lock(sinks_lock_);
    has_sink = static_cast<bool>(event_sink_.call);
  }
  Json out = Json::object();
  out["dropped"] = dropped;
  out["durer_dropped"] = durer_dropped_now;
  out["sink"] = has_sink;
  const Json trace = cp_event_trace::state();
  for (const auto& [key, value] : trace.items()) out[key] = value;
  out["attribution"] = hooks_.attribution_state ? hooks_.attribution_state() : Json(nullptr);
  return out;
}

void CpBridgeServer::reconfigure(const Json& updates) {
  if (!updates.is_object() || updates.empty()) return;
  std::shared_ptr<const cp_hint_roster::RosterConfig> before;
  std::shared_ptr<const cp_hint_roster::RosterConfig> after;
  {
    std::lock_guard lock(_reconfig_lock);
    before = roster_->config();
    after = std::make_shared<const cp_hint_roster::RosterConfig>(before->merged(updates));
    roster_->set_config(after);
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : updates.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
  logger().info("cp_pipe: reconfigured (%s)", joined);

  if (before->name_from_credential != after->name_from_credential) {
    const bool on = after->name_from_credential;
    if (hooks_.set_use_credential) {
      try {
        hooks_.set_use_credential(on);
      } catch (...) {
        logger().exception("cp_pipe: could not apply the credential-name setting to the cache");
      }
    }
    try {
      if (!hooks_.set_name_from_credential) throw std::runtime_error("the sign-in monitor is not available");
      hooks_.set_name_from_credential(on);
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG,
                             "cp_pipe: could not apply the credential-name setting to the WebAuthN monitor");
    }
  }

  try {
    _broadcast(MSG_HINTS_CHANGED, roster_->wire_payload());
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: reconfigure broadcast failed");
  }

  try {
    const auto old_fields = before->field_table();
    const auto new_fields = after->field_table();
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < old_fields.size() && i < new_fields.size(); ++i) {
      if (!_same(old_fields[i].second, new_fields[i].second)) changed.emplace_back(old_fields[i].first);
    }
    std::sort(changed.begin(), changed.end());
    Json data = Json::object();
    data["changed_keys"] = changed;
    data["generation"] = roster_->generation();
    _emit("config_applied", 2, nullptr, nullptr, data);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: config_applied not emitted");
  }
}

}  // namespace talvenor::logon
