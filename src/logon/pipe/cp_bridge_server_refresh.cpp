// The refresh pass: the logon side's clock. Once per interval it refreshes
// the roster from the observations and pushes a changed hint list, re-sends
// the hints when the telemetry trace level moved, records the trace-level
// and roster-snapshot events, runs the PIV identity probe and ticks the
// presence lock (cp_bridge_server_presence.cpp). Every step catches its own failure; the next pass retries.
#include <chrono>

#include "core/json.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_internal.h"
#include "logon/pipe/cp_bridge_server_log.h"
#include "logon/telemetry/cp_event_trace.h"

namespace talvenor::logon {

namespace {

using namespace cp_bridge_detail;
using cp_bridge_log::logger;

bool is_integer(const Json& v) { return v.is_number_integer(); }

bool at_trace_level(const Json& level) {
  if (!is_integer(level)) return false;
  if (level.is_number_unsigned()) return true;
  return level.get<std::int64_t>() >= cp_event_trace::TRACE_LEVEL;
}

}  // namespace

void CpBridgeServer::_refresh_once() {
  Json observations = Json::array();
  try {
    Json got = _observe ? _observe() : Json(nullptr);
    if (core::json::truthy(got)) observations = std::move(got);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: observation source failed");
  }

  bool changed = false;
  try {
    if (roster_->refresh(observations)) {
      changed = true;
      const Json payload = roster_->wire_payload();
      const Json& hints = member_or_null(payload, "hints");
      logger().debug("cp_pipe: roster changed \u2014 %d hint(s)", hints.is_array() ? hints.size() : 0);
      // Each session notes the level it was given; the push below reaches those it missed.
      _broadcast(MSG_HINTS_CHANGED, payload);
    }
  } catch (...) {
    logger().exception("cp_pipe: roster refresh failed");
  }

  try {
    _push_trace_level();
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: trace level push failed");
  }
  try {
    _debug_tick(changed);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: debug tick failed");
  }
}

void CpBridgeServer::_push_trace_level() {
  const Json level = cp_event_trace::level();
  if (level == _cp_level_sent) return;
  const Json payload = roster_->wire_payload();
  bool owed = false;
  for (const auto& sess : sessions()) {
    if (!sess->handshaken() || sess->dead()) continue;
    // Given already (a roster push, a hints reply).
    if (sess->cp_level_sent() == level) continue;
    // A hints frame still waits to be written: once written it carries the
    // level, or, when the write failed, the next pass pushes again.
    owed = true;
    if (sess->hints_queued()) continue;
    Json copy = payload;
    // Each session keeps the bridge block it was last shown.
    if (auto bridge = sess->last_bridge()) {
      copy["bridge"] = *bridge;
    } else if (copy.is_object()) {
      copy.erase("bridge");
    }
    sess->send_greeted(MSG_HINTS_CHANGED, copy);
  }
  // The level counts as given once every live session has taken a frame with
  // it; until then each pass looks again. A session that closed needs nothing.
  if (owed) {
    logger().debug("cp_pipe: telemetry level %s not pushed to every CP - trying again", level);
    return;
  }
  logger().info("cp_pipe: telemetry level %s -> %s pushed to the CP", _cp_level_sent, level);
  _cp_level_sent = level;
}

void CpBridgeServer::_debug_tick(bool changed) {
  const Json state = cp_event_trace::state();
  const Json level = member_or_null(state, "level");
  const Json previous = _last_trace_level;
  _last_trace_level = level;
  if (level != previous) {
    Json data = Json::object();
    data["level"] = level;
    data["armed"] = core::json::truthy(member_or_null(state, "armed"));
    data["seconds_remaining"] = member_or_null(state, "seconds_remaining");
    _emit("trace_level_changed", 2, nullptr, nullptr, data);
    if (at_trace_level(level)) _snap_pending = true;
  }
  if (!at_trace_level(level)) {
    _snap_pending = false;
    return;
  }
  if (changed) _snap_pending = true;
  const double now = mono();
  const std::optional<double> since = _snap_at ? std::optional<double>(now - *_snap_at) : std::nullopt;
  const bool due = !since || (_snap_pending && *since >= SNAPSHOT_MIN_INTERVAL_SEC) || *since >= SNAPSHOT_HEARTBEAT_SEC;
  if (!due) return;
  Json snapshot = _roster_snapshot();
  _snap_at = now;
  _snap_pending = false;
  _emit("roster_snapshot", cp_event_trace::TRACE_LEVEL, nullptr, nullptr, snapshot);
}

void CpBridgeServer::_probe_piv_identity() {
  if (!hooks_.probe_piv_identity) return;
  try {
    hooks_.probe_piv_identity();
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: PIV identity probe failed");
  }
}

}  // namespace talvenor::logon
