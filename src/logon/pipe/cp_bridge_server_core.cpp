// The server object, its agent frames (budget, sequence, ring, live sink),
// the connect-service emitters, the relayed-frame keeping and the logon-screen
// quiet signal.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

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

constexpr double NO_MARK = std::numeric_limits<double>::quiet_NaN();

// Python's int() of an error code; nullopt where Python raises.
std::optional<std::int64_t> int_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return core::pytext::parse_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

// Python's numeric equality of a state value with a table key.
std::optional<std::int64_t> state_key(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= 100 ? std::optional<std::int64_t>(v.get<std::uint64_t>())
                                                                   : std::nullopt;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e9) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// True when _jsonable would return the value unchanged: no non-finite real,
// nothing nested past its depth bound, only JSON types.
bool already_jsonable(const Json& value, int depth = 0) {
  if (depth > JSONABLE_MAX_DEPTH) return false;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::string:
      return true;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!already_jsonable(it.value(), depth + 1)) return false;
      }
      return true;
    case Json::value_t::array:
      for (const auto& item : value) {
        if (!already_jsonable(item, depth + 1)) return false;
      }
      return true;
    default:
      return false;
  }
}

bool has_sid_key(const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (_is_sid_key(it.key()) || has_sid_key(it.value())) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (has_sid_key(item)) return true;
    }
  }
  return false;
}

}  // namespace

// A JSON-safe copy of an object's data: _jsonable, without its member-by-member
// rebuild when the data is safe already (the usual case).
Json cp_bridge_detail::safe_data_copy(const Json& data) {
  if (!data.is_object()) return Json::object();
  return already_jsonable(data) ? data : _jsonable(data);
}

// What _ring_copy makes of a frame whose data is JSON-safe, copying the data
// once: when it holds no SID key and fits the ring, the copy is the data itself.
Json cp_bridge_detail::ring_entry(const Json& frame) {
  const Json* data = core::json::member(frame, "data");
  if (!data || !data->is_object() || has_sid_key(*data) || compact_json_size(*data) > RECENT_DATA_MAX_BYTES) {
    return _ring_copy(frame);
  }
  Json head = Json::object();  // the envelope, with an empty "data" in its place
  for (auto it = frame.begin(); it != frame.end(); ++it) head[it.key()] = it.key() == "data" ? Json::object() : it.value();
  Json out = _ring_copy(head);
  out["data"] = *data;
  return out;
}

bool _same(const Json& a, const Json& b) {
  if (a == b) return true;
  return a.is_number_float() && b.is_number_float() && std::isnan(a.get<double>()) && std::isnan(b.get<double>());
}

CpBridgeServer::CpBridgeServer(Options o)
    : _observe(std::move(o.observe)),
      _executor(std::move(o.executor)),
      roster_(o.roster ? std::move(o.roster) : std::make_shared<cp_hint_roster::HintRoster>()),
      pipe_name_(std::move(o.pipe_name)),
      _sddl(std::move(o.sddl)),
      durer_version_(std::move(o.durer_version)),
      _refresh_interval(o.refresh_interval),
      _name_warmer(std::move(o.name_warmer)),
      clock_(o.clock ? *o.clock : core::system_clock()),
      write_timeout_(o.session_write_timeout),
      start_thread_(o.start_thread ? std::move(o.start_thread) : default_thread_starter()),
      has_session_(std::move(o.has_session)),
      stop_signal_(clock_),
      identity_workers_("CpBadgeIdentity", IDENTITY_WORKERS_MAX, IDENTITY_QUEUE_MAX, start_thread_),
      disconnect_workers_("CpBridgeDisconnect", REQUEST_WORKERS_MAX, REQUEST_QUEUE_MAX, start_thread_),
      refresh_workers_("CpCardRefresh", REQUEST_WORKERS_MAX, REQUEST_QUEUE_MAX, start_thread_),
      _ev_tokens_at(0.0),
      _durer_tokens_at(0.0),
      _started_mono(std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count()),
      _activity_mono(NO_MARK),
      _input_mono(NO_MARK),
      _incidents(std::move(o.incident_dir), o.incident_options),
      sleeper_(o.sleeper ? *o.sleeper : core::system_sleeper()),
      upn_for_sid_(std::move(o.upn_for_sid)),
      certificate_present_(std::move(o.certificate_present)) {
  _ev_tokens_at = _started_mono;
  _durer_tokens_at = _started_mono;
  _cp_level_sent = cp_event_trace::level();
  _last_trace_level = _cp_level_sent;
}

double CpBridgeServer::mono() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

std::int64_t CpBridgeServer::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch()).count();
}

void CpBridgeServer::set_hooks(CpServerHooks hooks) { hooks_ = std::move(hooks); }

void CpBridgeServer::set_usb_watcher(std::optional<CpCompanion> watcher) { _usb_watcher = std::move(watcher); }

void CpBridgeServer::set_event_sink(std::function<void(Json)> sink, std::function<void(double)> durable_stop) {
  std::lock_guard lock(sinks_lock_);
  event_sink_ = {std::move(sink), std::move(durable_stop)};
}

void CpBridgeServer::set_event_sink(const std::shared_ptr<CpEventSink>& sink) {
  if (!sink) {
    set_event_sink(std::function<void(Json)>{});
    return;
  }
  set_event_sink([sink](Json frame) { (*sink)(std::move(frame)); },
                 [sink](double timeout) { sink->durable().stop(timeout); });
}

void CpBridgeServer::set_live_sink(std::function<void(Json)> sink, std::function<void(double)> flush) {
  std::lock_guard lock(sinks_lock_);
  live_sink_ = {std::move(sink), std::move(flush)};
}

void CpBridgeServer::set_live_sink(const std::shared_ptr<CpLivePublisher>& sink) {
  if (!sink) {
    set_live_sink(std::function<void(Json)>{});
    return;
  }
  set_live_sink([sink](Json frame) { (*sink)(std::move(frame)); }, [sink](double timeout) { sink->flush(timeout); });
}

// ---- agent frames ---------------------------------------------------------------------

bool CpBridgeServer::_durer_frame_allowed() {
  const double now = mono();
  std::lock_guard lock(_durer_lock);
  const double elapsed = std::max(0.0, now - _durer_tokens_at);
  _durer_tokens_at = now;
  _durer_tokens = std::min(DURER_FRAME_BURST, _durer_tokens + elapsed * DURER_FRAME_RATE);
  if (_durer_tokens < 1.0) {
    ++_durer_dropped;
    if (_durer_dropped % 100 == 1) logger().warning("cp_pipe: agent live-frame rate limit, %d dropped", _durer_dropped);
    return false;
  }
  _durer_tokens -= 1.0;
  return true;
}

void CpBridgeServer::_emit(std::string_view kind, int tier, const Json& hint_id, const Json& session,
                           const Json& data) {
  try {
    if (tier > cp_event_trace::level()) return;
    if (!_durer_frame_allowed()) return;
    const std::int64_t now_ms = wall_ms();
    Json frame = Json::object();
    frame["kind"] = kind;
    frame["tier"] = tier;
    frame["source"] = "durer";
    frame["seq"] = 0;
    frame["ts_ms"] = now_ms;
    frame["durer_ts_ms"] = now_ms;
    if (non_empty_text(session)) frame["session"] = session;
    if (non_empty_text(hint_id)) frame["hint_id"] = hint_id;
    frame["data"] = safe_data_copy(data);
    {
      std::lock_guard lock(_frames_lock);
      frame["seq"] = ++_durer_seq;
      if (tier <= 2 && _cloud_sync_on()) {
        _recent_frames.push(ring_entry(frame));
      }
    }
    std::function<void(Json)> sink;
    {
      std::lock_guard lock(sinks_lock_);
      sink = live_sink_.call;
    }
    if (sink) sink(std::move(frame));
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: live frame %s not published", kind);
  }
}

void CpBridgeServer::_emit_connect_requested(const Session* session, const Json& hint_id, const std::string& outcome,
                                             const Json& reason, double budget) {
  try {
    const Json tag = session ? Json(session->tag) : Json(nullptr);
    const double ms = budget * 1000.0;
    if (!std::isfinite(ms) || std::fabs(ms) > 9.0e18) throw std::overflow_error("budget has no whole milliseconds");
    Json data = Json::object();
    data["session"] = tag;
    data["outcome"] = outcome;
    data["reason"] = reason;
    data["budget_ms"] = static_cast<std::int64_t>(std::nearbyint(ms));  // halves to even
    _emit("connect_requested", 2, _clip(hint_id), tag, data);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: connect_requested not emitted");
  }
}

void CpBridgeServer::_emit_connect_progress(const Json& hint_id, const Json& state) {
  try {
    std::string_view name = "unknown";
    if (const auto key = state_key(state)) {
      if (const auto found = connect_state_name(*key)) name = *found;
    }
    Json data = Json::object();
    data["state"] = state;
    data["state_name"] = name;
    _emit("connect_progress", 2, _clip(hint_id), nullptr, data);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: connect_progress not emitted");
  }
}

void CpBridgeServer::_emit_outcome(const std::string& kind, const Json& hint_id, const Json& ok, const Json& error_code,
                                   const Json& message, double started) {
  try {
    const std::int64_t code = int_of(error_code).value_or(ERR_INTERNAL);
    const auto name = error_name(code);
    Json data = Json::object();
    data["ok"] = core::json::truthy(ok);
    data["error_code"] = code;
    data["error_name"] = name ? *name : std::string_view("unknown");
    data["message"] = _redact_macs(message);
    const double elapsed_ms = (mono() - started) * 1000.0;
    data["duration_ms"] = elapsed_ms > 0.0 ? static_cast<std::int64_t>(elapsed_ms) : 0;
    _emit(kind, 2, _clip(hint_id), nullptr, data);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: %s not emitted", kind);
  }
}

// ---- relayed provider frames and activity ------------------------------------------------

void CpBridgeServer::_remember_relayed(const Json& event) {
  const Json& kind = member_or_null(event, "kind");
  if (is_text(kind, "provider_loaded")) {
    Json holder = Json::object();
    holder["data"] = member_or_null(event, "data");
    Json record = Json::object();
    record["data"] = _ring_copy(holder)["data"];
    record["durer_ts_ms"] = member_or_null(event, "durer_ts_ms");
    record["session"] = member_or_null(event, "session");
    std::lock_guard lock(marks_lock_);
    _provider_loaded = std::move(record);
  }
  try {
    _remember_page_state(event);
  } catch (...) {
    logger().log_exception(cp_bridge_log::DEBUG, "cp_pipe: page state not kept for %s", core::pytext::PyValue(kind));
  }
  if (is_text(kind, "logonui_calls")) return;  // call records never enter the ring
  const Json tier = _tier_of(member_or_null(event, "tier"));
  if (tier.is_null() || tier.get<std::int64_t>() > 2) return;
  if (!_cloud_sync_on()) return;
  Json copy = ring_entry(event);
  std::lock_guard lock(_frames_lock);
  _recent_frames.push(copy);
}

void CpBridgeServer::_note_activity(const Json& event) {
  const Json& kind = member_or_null(event, "kind");
  if (!kind.is_string()) return;
  const std::string& k = kind.get_ref<const std::string&>();
  const double now = mono();
  if (std::find(_ACTIVITY_KINDS.begin(), _ACTIVITY_KINDS.end(), k) != _ACTIVITY_KINDS.end()) {
    _activity_mono.store(now);
    return;
  }
  if (k != "rebuild") return;
  const Json& data = member_or_null(event, "data");
  if (!data.is_object()) return;
  const Json& idle = member_or_null(data, "idle_ms");
  if (!idle.is_number() || idle.is_boolean()) return;
  const double idle_ms = idle.get<double>();
  if (!std::isfinite(idle_ms) || idle_ms < 0.0) return;
  const double seen = now - idle_ms / 1000.0;
  double current = _input_mono.load();
  // The input mark never moves backwards, also when two sessions report at once.
  while ((std::isnan(current) || seen > current) && !_input_mono.compare_exchange_weak(current, seen)) {
  }
}

void CpBridgeServer::note_connect_activity() { _activity_mono.store(mono()); }

void CpBridgeServer::set_connect_hint(std::optional<std::string> hint_id) {
  std::lock_guard lock(marks_lock_);
  _connect_hint = std::move(hint_id);
}

double CpBridgeServer::logon_screen_quiet_for() const {
  {
    std::lock_guard lock(marks_lock_);
    if (_connect_hint) return 0.0;
  }
  double latest = _started_mono;
  for (const double mark : {_activity_mono.load(), _input_mono.load()}) {
    if (!std::isnan(mark)) latest = std::max(latest, mark);
  }
  return std::max(0.0, mono() - latest);
}

Json CpBridgeServer::resolve_mac(const Json& hint_id) {
  if (!non_empty_text(hint_id)) return nullptr;
  try {
    if (auto mac = roster_->resolve(hint_id.get_ref<const std::string&>())) return *mac;
  } catch (...) {
    // A failing resolution leaves the address unknown.
  }
  return nullptr;
}

// ---- views -----------------------------------------------------------------------------

std::vector<Json> CpBridgeServer::_debug_recent() const {
  std::lock_guard lock(_frames_lock);
  return _recent_frames.values();
}

std::int64_t CpBridgeServer::durer_seq() const {
  std::lock_guard lock(_frames_lock);
  return _durer_seq;
}

std::uint64_t CpBridgeServer::durer_dropped() const {
  std::lock_guard lock(_durer_lock);
  return _durer_dropped;
}

std::uint64_t CpBridgeServer::ev_dropped() const {
  std::lock_guard lock(_ev_lock);
  return _ev_dropped;
}

Json CpBridgeServer::provider_loaded() const {
  std::lock_guard lock(marks_lock_);
  return _provider_loaded;
}

Json CpBridgeServer::screen() const {
  std::lock_guard lock(_state_lock);
  return _screen;
}

Json CpBridgeServer::rebuild() const {
  std::lock_guard lock(_state_lock);
  return _rebuild;
}

Json CpBridgeServer::cp_settings() const {
  std::lock_guard lock(_state_lock);
  return _cp_settings;
}

Json CpBridgeServer::cp_health() const {
  std::lock_guard lock(_state_lock);
  return _cp_health;
}

}  // namespace talvenor::logon
