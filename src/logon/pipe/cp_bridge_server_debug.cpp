// The server's debug snapshot for the console: eighteen sections, each
// computed and made JSON-safe on its own, so one failing section costs only
// itself. Below the armed trace level badge identities stay hidden.
#include <functional>
#include <utility>

#include "core/json.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_internal.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/telemetry/cp_event_trace.h"

namespace talvenor::logon {

namespace {

using namespace cp_bridge_detail;
using cp_bridge_log::logger;

// The stored record's data entries, then `extra` keys from the record itself.
Json data_then(const Json& record, std::initializer_list<std::string_view> extra) {
  // The extra keys are written last, so a data entry with the same name, such as "at_ms", is
  // overwritten by the record's own value. Data that is not an object adds nothing, and a missing
  // extra key appears as null.
  Json out = Json::object();
  const Json& data = member_or_null(record, "data");
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) out[it.key()] = it.value();
  }
  for (const auto key : extra) out[std::string(key)] = member_or_null(record, key);
  return out;
}

}  // namespace

bool CpBridgeServer::running() const {
  bool threads;
  {
    // The lock covers only the look at the thread list and is released before the two flags are
    // read. The answer can be out of date as soon as it is returned.
    std::lock_guard lock(threads_lock_);
    threads = !_threads.empty();
  }
  // A server whose accept thread has ended serves no provider, threads or not.
  return threads && !stopping_.load() && accept_alive_.load();
}

Json CpBridgeServer::debug_state() {
  // The table only stores the producers; none runs until the loop below, and its order is the
  // order of the keys in the result. No lock spans the sections, so two of them can show slightly
  // different moments.
  const std::pair<const char*, std::function<Json()>> sections[] = {
      {"durer_version", [this] { return Json(durer_version_); }},
      {"pipe", [this] { return Json(pipe_name_); }},
      {"running", [this] { return Json(running()); }},
      {"sessions", [this] { return _debug_sessions(); }},
      {"connect_in_progress",
       [this] {
         // The hint is copied while the lock is held, since another thread may set or clear it.
         std::lock_guard lock(marks_lock_);
         return _connect_hint ? Json(*_connect_hint) : Json(nullptr);
       }},
      {"trace", [] { return cp_event_trace::state(); }},
      {"telemetry", [this] { return telemetry_stats(); }},
      {"config", [this] { return roster_->config()->to_dict(); }},
      {"config_defaults", [] { return cp_hint_roster::RosterConfig{}.to_dict(); }},
      {"policy", [this] { return roster_->wire_payload().at("policy"); }},
      {"roster", [this] { return _debug_roster(); }},
      {"provider_loaded", [this] { return provider_loaded(); }},
      {"screen", [this] { return _debug_screen(); }},
      {"rebuild", [this] { return _debug_rebuild(); }},
      {"cp_settings", [this] { return _debug_cp_settings(); }},
      {"cp_health", [this] { return _debug_cp_health(); }},
      {"presence_lock", [this] { return _debug_presence_lock(); }},
      {"recent", [this] { return Json(_debug_recent()); }},
  };
  Json out = Json::object();
  for (const auto& [name, produce] : sections) {
    // The try block covers both the producer and the conversion. After a failure the key stays in
    // place with null, so a reader always finds the same set of sections.
    try {
      out[name] = _jsonable(produce());
    } catch (...) {
      logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: debug_state section %s failed", name);
      out[name] = nullptr;
    }
  }
  return out;
}

Json CpBridgeServer::_debug_sessions() const {
  Json rows = Json::array();
  for (const auto& s : sessions()) {
    Json row = Json::object();
    row["session"] = s->tag;
    row["client"] = s->client();
    row["protocol"] = s->protocol();
    row["handshaken"] = s->handshaken();
    row["opened_at_ms"] = s->opened_at_ms();
    row["frames_in"] = s->frames_in();
    row["events_in"] = s->events_in();
    const auto last = s->last_frame_at_ms();
    // A session that has not yet received a frame has no time to show, which is given as null
    // rather than 0.
    row["last_frame_at_ms"] = last ? Json(*last) : Json(nullptr);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json CpBridgeServer::_debug_roster() const {
  Json snapshot = _roster_snapshot();
  // The level is read on each call, so names are hidden again as soon as a trace runs out.
  if (cp_event_trace::level() < cp_event_trace::TRACE_LEVEL) snapshot = _redact_roster_identity(snapshot);
  return snapshot;
}

Json CpBridgeServer::_debug_screen() const {
  // A local copy, so that the data, the time and the closed mark all come from one reading of the
  // record. Null means that no screen has been reported yet.
  const Json record = screen();
  if (record.is_null()) return nullptr;
  Json out = data_then(record, {"at_ms", "session"});
  // Goes through truthy so that the page gets a plain boolean, false when the record lacks the
  // key.
  out["session_closed"] = core::json::truthy(member_or_null(record, "session_closed"));
  return out;
}

Json CpBridgeServer::_debug_rebuild() const {
  const Json record = rebuild();
  if (record.is_null()) return nullptr;
  return data_then(record, {"at_ms"});
}

Json CpBridgeServer::_debug_cp_settings() const {
  const Json record = cp_settings();
  if (record.is_null()) return nullptr;
  // Only the knob table and its time are passed on; other members of the stored record are left
  // out.
  Json out = Json::object();
  out["knobs"] = member_or_null(record, "knobs");
  out["at_ms"] = member_or_null(record, "at_ms");
  return out;
}

Json CpBridgeServer::_debug_cp_health() const {
  const Json health = cp_health();
  Json out = Json::object();
  for (const auto kind : CP_HEALTH_KINDS) {
    // A kind without a report is skipped, not set to null, so an empty object means that no health
    // report has come in. The pointer refers into the local copy and is used only while that copy
    // lives.
    const Json* report = core::json::member(health, kind);
    if (report) out[std::string(kind)] = data_then(*report, {"at_ms"});
  }
  return out;
}

}  // namespace talvenor::logon
