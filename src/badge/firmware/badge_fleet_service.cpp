#include "badge/firmware/badge_fleet_service.h"

#include "core/outlived_threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <utility>

#include "badge/firmware/undelivered_keeper.h"
#include "cloud/mqtt/lost_delivery_watch.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/json_values.h"
#include "core/logging.h"
#include "core/outlived_threads.h"
#include "core/pytext.h"

namespace talvenor::badge {

namespace {

namespace logging = core::logging;
namespace py = core::pytext;
using badge_fw_push_service::ListenerId;

logging::Logger& log() {
  static logging::Logger& l = logging::get_logger(FLEET_SERVICE_LOGGER);
  return l;
}

std::string error_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

const FleetJson* find(const FleetJson& obj, std::string_view key) {
  return obj.is_object() ? core::json::member(obj, key) : nullptr;
}

// str(value): a text as it stands, anything else as Python prints it.
std::string text_of(const FleetJson& value) {
  if (value.is_string()) return value.get<std::string>();
  return py::str(py::PyValue(value));
}

std::string type_name(const FleetJson& v) { return std::string(core::json::python_type_name(v)); }

core::Clock::Duration dur(double seconds) {
  return std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(seconds));
}
std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}
double seconds_between(core::Clock::MonoTime a, core::Clock::MonoTime b) {
  return std::chrono::duration<double>(b - a).count();
}

// The hardware versions discovery takes when a push names none.
const std::set<std::int64_t>& any_hw() {
  static const std::set<std::int64_t> all = [] {
    std::set<std::int64_t> s;
    for (std::int64_t i = 0; i < ANY_HW_END; ++i) s.insert(s.end(), i);
    return s;
  }();
  return all;
}

std::int64_t truncate_to_int(double d) {
  if (!std::isfinite(d)) throw FleetValueError("cannot convert float " + py::repr_float(d) + " to integer");
  const double t = std::trunc(d);
  // 2**63 is exactly representable; anything at or beyond it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
    throw FleetValueError("integer out of range: " + py::repr_float(d));
  return static_cast<std::int64_t>(t);
}

class TransportAdapter final : public FleetTransport {
 public:
  explicit TransportAdapter(std::shared_ptr<BridgeServiceTransport> t) : t_(std::move(t)) {}
  bool available() override { return t_->available(); }
  std::vector<HeardBadge> snapshot() override { return t_->snapshot(); }
  void acquire_lease() override { t_->acquire_lease(); }
  void release() override { t_->release(); }
  void connect_exclusive(const std::string& mac, double timeout) override { t_->connect_exclusive(mac, timeout); }
  TargetBadge find_target_badge(const std::set<std::int64_t>& target_hws,
                                const std::optional<std::string>& expect_mac) override {
    return t_->find_target_badge(target_hws, 9.0, expect_mac);
  }
  void _disconnect_all(double settle_sec) override { t_->_disconnect_all(settle_sec); }

 private:
  std::shared_ptr<BridgeServiceTransport> t_;
};

class PushPeerAdapter final : public FwPushPeer {
 public:
  explicit PushPeerAdapter(std::shared_ptr<badge_fw_push_service::BadgeFwPushService> s) : s_(std::move(s)) {}
  ListenerId add_listener(badge_fw_push_service::Listener cb) override { return s_->add_listener(std::move(cb)); }
  void remove_listener(ListenerId id) override { s_->remove_listener(id); }
  void handle_push(const FleetJson& payload) override { s_->handle_push(payload); }
  void handle_cancel(const FleetJson& payload) override { s_->handle_cancel(payload); }
  void set_bridge_rescue(badge_fw_push_service::BridgeRescue fn) override { s_->set_bridge_rescue(std::move(fn)); }

 private:
  std::shared_ptr<badge_fw_push_service::BadgeFwPushService> s_;
};

// What the outcome listener hands the worker: written before `done` is set.
struct Outcome {
  std::mutex mu;  // guards ok, detail
  std::optional<bool> ok;
  std::optional<std::string> detail;
  core::WaitEvent done{core::WaitEvent::Reset::manual};
};

}  // namespace

// ---------------------------------------------------------------- conversions

bool fleet_truthy(const FleetJson* value) noexcept {
  return value != nullptr && !core::json::is_empty_value(*value);
}

double fleet_float(const FleetJson& v) {
  double d = 0.0;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const auto parsed = py::parse_float(v.get_ref<const std::string&>());
    if (!parsed) throw FleetValueError("could not convert string to float: " + py::repr_str(v.get<std::string>()));
    d = *parsed;
  } else {
    throw FleetValueError("float() argument must be a string or a real number, not '" + type_name(v) + "'");
  }
  if (!std::isfinite(d)) throw FleetValueError("not a finite number: " + py::repr_float(d));
  return d;
}

std::int64_t fleet_int(const FleetJson& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw FleetValueError("integer out of range: " + std::to_string(u));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return truncate_to_int(v.get<double>());
  if (v.is_string()) {
    const auto parsed = py::parse_int(v.get_ref<const std::string&>(), 10);
    if (!parsed)
      throw FleetValueError("invalid literal for int() with base 10: " + py::repr_str(v.get<std::string>()));
    return *parsed;
  }
  throw FleetValueError("int() argument must be a string, a bytes-like object or a real number, not '" +
                        type_name(v) + "'");
}

// ---------------------------------------------------------------- configuration

SweepConfig SweepConfig::from_dict(const FleetJson& d) {
  SweepConfig c;
  if (core::json::is_empty_value(d)) return c;
  if (!d.is_object())
    throw FleetValueError("sweep configuration must be an object, not '" + type_name(d) + "'");
  if (const FleetJson* v = find(d, "accept_pushes")) {
    c.accept_pushes = fleet_truthy(v);
  } else if (const FleetJson* e = find(d, "enabled")) {
    c.accept_pushes = fleet_truthy(e);
  }
  if (const FleetJson* v = find(d, "reporting_enabled")) c.reporting_enabled = fleet_truthy(v);
  if (const FleetJson* v = find(d, "report_interval_sec")) c.report_interval_sec = fleet_float(*v);
  if (const FleetJson* v = find(d, "require_locked")) c.require_locked = fleet_truthy(v);
  if (const FleetJson* v = find(d, "quiescent_sec")) c.quiescent_sec = fleet_float(*v);
  if (const FleetJson* v = find(d, "min_rssi")) c.min_rssi = fleet_int(*v);
  if (const FleetJson* v = find(d, "connect_timeout")) c.connect_timeout = fleet_float(*v);
  return c;
}

FleetJson SweepConfig::to_dict() const {
  FleetJson j = FleetJson::object();
  j["accept_pushes"] = accept_pushes;
  j["reporting_enabled"] = reporting_enabled;
  j["report_interval_sec"] = report_interval_sec;
  j["require_locked"] = require_locked;
  j["quiescent_sec"] = quiescent_sec;
  j["min_rssi"] = min_rssi;
  j["connect_timeout"] = connect_timeout;
  return j;
}

// ---------------------------------------------------------------- adapters

std::shared_ptr<FleetTransport> fleet_transport_over(std::shared_ptr<BridgeServiceTransport> transport) {
  return std::make_shared<TransportAdapter>(std::move(transport));
}

std::shared_ptr<FwPushPeer> push_peer_of(std::shared_ptr<badge_fw_push_service::BadgeFwPushService> service) {
  if (!service) return nullptr;
  return std::make_shared<PushPeerAdapter>(std::move(service));
}

// ---------------------------------------------------------------- service

struct FleetUpdaterService::Worker {
  core::NamedThread thread;
};

std::shared_ptr<FleetUpdaterService> FleetUpdaterService::create(FleetHost host) {
  std::shared_ptr<FleetUpdaterService> inner(new FleetUpdaterService(std::move(host)));
  FleetUpdaterService* const raw = inner.get();
  // A second count for the owners: its end closes the service, while the
  // workers' shares of `inner` keep it until they end.
  return std::shared_ptr<FleetUpdaterService>(raw, [inner = std::move(inner)](FleetUpdaterService* s) mutable {
    s->close();
    inner.reset();
  });
}

FleetUpdaterService::FleetUpdaterService(FleetHost host)
    : host_(std::move(host)),
      clock_(host_.clock ? *host_.clock : core::system_clock()),
      _cfg(std::make_shared<const SweepConfig>()) {}

void FleetUpdaterService::close() noexcept {
  closing_.set();
  std::optional<std::string> running;
  {
    std::lock_guard lock(state_mu_);
    running = current_push_;
  }
  if (running) {
    try {
      if (auto peer = push_peer()) peer->handle_cancel(FleetJson{{"command_id", *running}});
    } catch (...) {
      log().log_exception(logging::DEBUG, "fleet: cancel on close failed");
    }
  }
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  // A worker's outcome wait ends within WORKER_JOIN_BOUND_SEC of closing_;
  // a call it is inside (a bridge connect) only ends on its own.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::clamp(host_.close_wait_sec, 0.0, 86400.0)));
  for (auto& w : workers) {
    if (w->thread.is_current()) {
      core::keep_outlived(std::move(w->thread));
      continue;
    }
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    if (w->thread.join_for(left)) continue;
    const pid_t tid = w->thread.tid();
    log().warning("fleet: worker %s (tid %d) still inside a call as the service closes; left to end on its own",
                  core::thread_name(tid).value_or(w->thread.name()), static_cast<std::int64_t>(tid));
    core::keep_outlived(std::move(w->thread));
  }
}

FleetUpdaterService::~FleetUpdaterService() {
  // Runs once the owners and every worker have let go: what is left has
  // ended, or is the worker this runs on, which cannot join itself.
  closing_.set();
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers)
    if (w->thread.is_current()) core::keep_outlived(std::move(w->thread));
}

std::shared_ptr<FwPushPeer> FleetUpdaterService::push_peer() const {
  return host_.push_service ? host_.push_service() : nullptr;
}

void FleetUpdaterService::set_status(std::string text) {
  std::lock_guard lock(state_mu_);
  status_ = std::move(text);
}

std::string FleetUpdaterService::status() const {
  std::lock_guard lock(state_mu_);
  return status_;
}

FleetJson FleetUpdaterService::last_result() const {
  std::lock_guard lock(state_mu_);
  return last_result_;
}

std::size_t FleetUpdaterService::worker_count() const {
  std::lock_guard lock(workers_mu_);
  return workers_.size();
}

void FleetUpdaterService::reap_finished_workers() {
  std::vector<std::shared_ptr<Worker>> done;
  {
    std::lock_guard lock(workers_mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!(*it)->thread.is_alive()) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins threads whose bodies have ended
}

// ---------------------------------------------------------------- configuration

void FleetUpdaterService::attach_config_store(std::shared_ptr<FleetConfigStore> store) {
  _store.store(store);
  std::optional<FleetJson> loaded;
  try {
    loaded = store ? store->load() : std::nullopt;
  } catch (...) {
    log().log_exception(logging::DEBUG, "fleet: saved config not readable");
    return;
  }
  if (!loaded || !loaded->is_object()) return;
  auto cfg = std::make_shared<const SweepConfig>(SweepConfig::from_dict(*loaded));
  {
    std::lock_guard lock(_cfg_lock);
    _cfg.store(cfg);
  }
  log().info("fleet config restored: accept=%s reporting=%s", cfg->accept_pushes, cfg->reporting_enabled);
}

FleetJson FleetUpdaterService::set_config(const FleetJson& d) {
  auto cfg = std::make_shared<const SweepConfig>(SweepConfig::from_dict(d));
  {
    std::lock_guard lock(_cfg_lock);
    _cfg.store(cfg);
  }
  if (auto store = _store.load()) {
    try {
      store->save(cfg->to_dict());
    } catch (...) {
      log().log_exception(logging::DEBUG, "fleet: config not saved");
    }
  }
  log().info("fleet config: accept=%s reporting=%s require_locked=%s quiescent=%ss min_rssi=%s", cfg->accept_pushes,
             cfg->reporting_enabled, cfg->require_locked, py::repr_float(cfg->quiescent_sec), cfg->min_rssi);
  return snapshot_status();
}

// ---------------------------------------------------------------- intake

FleetJson FleetUpdaterService::handle_advertised_push(const FleetJson& payload) {
  if (!payload.is_object())
    throw FleetValueError("push payload must be an object, not '" + type_name(payload) + "'");
  reap_finished_workers();
  const std::shared_ptr<const SweepConfig> cfg = _cfg.load();
  const FleetJson* given_id = find(payload, "command_id");
  const FleetJson command_id = fleet_truthy(given_id) ? *given_id : FleetJson(core::uuid4());
  const FleetJson* mac_p = find(payload, "mac");
  const FleetJson mac = mac_p ? *mac_p : FleetJson(nullptr);
  if (!fleet_truthy(mac_p) || !fleet_truthy(find(payload, "fw_url")))
    return _reject(command_id, mac, "missing mac or fw_url");
  const auto [allowed, reason] = _guard(*cfg, payload);
  if (!allowed) return _reject(command_id, mac, reason);
  if (_busy.test_and_set()) return _reject(command_id, mac, "another push in progress");
  // Written before the worker starts, so the worker's own texts come after it.
  std::string previous_status;
  {
    std::lock_guard lock(state_mu_);
    previous_status = std::exchange(status_, "accepted push " + text_of(mac));
  }
  try {
    if (!command_id.is_string())
      throw FleetValueError("can only concatenate str (not \"" + type_name(command_id) + "\") to str");
    const std::string cid = command_id.get<std::string>();
    auto worker = std::make_shared<Worker>();
    // The worker holds the service: it may outlive the owners' handle.
    worker->thread = core::NamedThread("adv-push-" + cid.substr(0, 8), [self = shared_from_this(), cid, payload, cfg] {
      self->_execute(cid, payload, *cfg);
    });
    std::lock_guard lock(workers_mu_);
    workers_.push_back(std::move(worker));
  } catch (...) {
    // No worker exists to give the gate back.
    set_status(std::move(previous_status));
    _busy.clear();
    throw;
  }
  FleetJson out = FleetJson::object();
  out["command_id"] = command_id;
  out["mac"] = mac;
  out["accepted"] = true;
  return out;
}

FleetJson FleetUpdaterService::snapshot_status() const {
  const std::shared_ptr<const SweepConfig> cfg = _cfg.load();
  FleetJson out = FleetJson::object();
  {
    std::lock_guard lock(state_mu_);
    out["status"] = status_;
    out["accept_pushes"] = cfg->accept_pushes;
    out["reporting_enabled"] = cfg->reporting_enabled;
    out["busy"] = _busy.test();
    out["last_result"] = last_result_;
  }
  return out;
}

// ---------------------------------------------------------------- loop

void FleetUpdaterService::stop() { _stop.set(); }

void FleetUpdaterService::run() {
  log().info("FleetUpdaterService started (command-driven; reporting off by default)");
  std::optional<core::Clock::MonoTime> last_report;  // none: the first cycle is due
  while (!_stop.is_set()) {
    try {
      _ensure_transport();
      _maybe_debug_push();
      const std::shared_ptr<const SweepConfig> cfg = _cfg.load();
      const core::Clock::MonoTime now = clock_.monotonic();
      if (!last_report || seconds_between(*last_report, now) >= cfg->report_interval_sec) {
        last_report = now;
        if (_reporting_wanted(*cfg)) _report_advertised();
      }
    } catch (...) {
      log().log_exception(logging::ERROR, "FleetUpdaterService loop error");
    }
    _stop.wait_for(ms(FLEET_LOOP_WAIT_SEC), clock_);
  }
  log().info("FleetUpdaterService stopped");
}

// ---------------------------------------------------------------- events

void FleetUpdaterService::_emit(const std::string& event_type, const FleetJson& event) {
  // The console would never learn how a push went from a broker outage or a
  // link that died unseen: the event waits for the next upload instead.
  FleetJson record = FleetJson::object();
  record["event_type"] = event_type;
  record["event"] = event;
  record["timestamp"] = static_cast<std::int64_t>(std::floor(clock_.time()));
  {
    cloud::mqtt::LostDeliveryWatch watch(keep_when_lost(host_.keep_undelivered, record, event_type, log(), "fleet"));
    if (_emit_raw(event_type, event)) return;
  }
  static constexpr const char* why = "no connected MQTT session took it";
  if (keep_for_upload(host_.keep_undelivered, record, event_type, why, log(), "fleet")) return;
  log().info("fleet: dropping %s (%s)", event_type, why);
}

bool FleetUpdaterService::_emit_raw(const std::string& event_type, const FleetJson& event) {
  try {
    return host_.publish_event && host_.publish_event(event_type, event);
  } catch (...) {
    log().log_exception(logging::DEBUG, "fleet emit %s failed", event_type);
  }
  return false;
}

// ---------------------------------------------------------------- guards

bool FleetUpdaterService::_is_locked() const {
  try {
    if (!host_.is_workstation_locked) return false;
    const std::optional<bool> locked = host_.is_workstation_locked();
    return locked.has_value() && *locked;
  } catch (...) {
    return false;  // an unreadable lock state counts as unlocked
  }
}

namespace {
bool lock_rule(const FleetJson& payload, const SweepConfig& cfg) {
  const FleetJson* v = find(payload, "require_locked");
  if (v && !v->is_null()) return fleet_truthy(v);
  return cfg.require_locked;
}
}  // namespace

std::pair<bool, std::string> FleetUpdaterService::_guard(const SweepConfig& cfg, const FleetJson& payload) const {
  if (!cfg.accept_pushes) return {false, "advertised pushes disabled on this machine"};
  const std::shared_ptr<FleetTransport> transport = _transport.load();
  if (!transport || !transport->available()) return {false, "no bridge connected"};
  const bool push_active =
      host_.is_push_active ? host_.is_push_active() : badge_fw_push_service::is_push_active();
  if (push_active) return {false, "a firmware push is already active"};
  const bool require_locked = lock_rule(payload, cfg);
  const FleetJson* q = find(payload, "quiescent_sec");
  const double window = fleet_truthy(q) ? fleet_float(*q) : cfg.quiescent_sec;
  if (auto monitor = host_.fido_activity ? host_.fido_activity() : nullptr) {
    try {
      if (monitor->is_fido_in_progress()) return {false, "WebAuthN in progress"};
      const std::optional<double> since = monitor->seconds_since_last_fido_end();
      if (since && *since < window) return {false, py::format("recent auth %.0fs < %.0fs", *since, window)};
    } catch (...) {
      // The monitor's failure is no objection.
    }
  }
  if (require_locked && !_is_locked()) return {false, "user present (workstation unlocked)"};
  return {true, "ok"};
}

bool FleetUpdaterService::_user_returned(const FleetJson& payload, const SweepConfig& cfg) const {
  if (auto monitor = host_.fido_activity ? host_.fido_activity() : nullptr) {
    try {
      if (monitor->is_fido_in_progress()) return true;
    } catch (...) {
      // The monitor's failure is no objection.
    }
  }
  return lock_rule(payload, cfg) && !_is_locked();
}

void FleetUpdaterService::_maybe_debug_push() {
  const char* mac_env = std::getenv("TALVENOR_DEBUG_PUSH_MAC");
  if (!mac_env || !*mac_env || _debug_push_fired) return;
  const std::string mac = mac_env;
  const core::Clock::MonoTime now = clock_.monotonic();
  if (!_debug_push_t0) _debug_push_t0 = now;
  if (seconds_between(*_debug_push_t0, now) < DEBUG_PUSH_DELAY_SEC) return;
  const std::shared_ptr<FleetTransport> transport = _transport.load();
  if (!transport || !transport->available()) return;
  const char* url = std::getenv("TALVENOR_DEBUG_PUSH_URL");
  if (!url || !*url) return;
  const char* hw = std::getenv("TALVENOR_DEBUG_PUSH_HW");
  const char* ver = std::getenv("TALVENOR_DEBUG_PUSH_VER");
  std::string bare;
  for (char c : mac)
    if (c != ':') bare.push_back(c);
  FleetJson payload = FleetJson::object();
  payload["command_id"] = "debug-" + bare;
  payload["mac"] = mac;
  payload["hw_version"] = fleet_int(FleetJson(hw ? hw : "403"));
  payload["fw_url"] = url;
  payload["target_version"] = ver ? ver : "?";
  payload["require_locked"] = false;
  payload["quiescent_sec"] = 0;
  log().info("DEBUG baked-in push -> mac=%s ver=%s", mac, payload["target_version"]);
  try {
    const FleetJson result = handle_advertised_push(payload);
    const FleetJson* accepted = find(result, "accepted");
    if (accepted && accepted->is_boolean() && accepted->get<bool>()) {
      _debug_push_fired = true;
    } else {
      const FleetJson* reason = find(result, "reason");
      log().info("DEBUG baked-in push not accepted (%s); will retry",
                 result.is_object() ? (reason ? *reason : FleetJson(nullptr)) : result);
    }
  } catch (...) {
    log().log_exception(logging::ERROR, "DEBUG baked-in push failed to start");
  }
}

// ---------------------------------------------------------------- push execution

FleetJson FleetUpdaterService::_reject(const FleetJson& command_id, const FleetJson& mac, const std::string& reason) {
  log().info("advertised push rejected mac=%s: %s", mac, reason);
  FleetJson event = FleetJson::object();
  event["command_id"] = command_id;
  event["mac"] = mac;
  event["reason"] = reason;
  _emit("advertised_push_rejected", event);
  FleetJson out = FleetJson::object();
  out["command_id"] = command_id;
  out["mac"] = mac;
  out["accepted"] = false;
  out["reason"] = reason;
  return out;
}

void FleetUpdaterService::_finish(const FleetJson& command_id, const FleetJson& mac, bool success,
                                  const std::string& detail, const FleetJson& serial, const FleetJson& from_fw) {
  FleetJson result = FleetJson::object();
  result["command_id"] = command_id;
  result["mac"] = mac;
  result["success"] = success;
  result["detail"] = detail;
  {
    std::lock_guard lock(state_mu_);
    last_result_ = result;
  }
  log().info("advertised push %s mac=%s: %s", success ? "OK" : "FAIL", mac, detail);
  FleetJson event = FleetJson::object();
  event["command_id"] = command_id;
  event["mac"] = mac;
  event["success"] = success;
  event["error"] = success ? FleetJson(nullptr) : FleetJson(detail);
  event["serial"] = serial;
  event["from_version"] = from_fw;
  _emit("advertised_push_finished", event);
}

void FleetUpdaterService::_execute(const std::string& command_id, const FleetJson& payload, const SweepConfig& cfg) {
  const FleetJson cid(command_id);
  const FleetJson* mac_p = find(payload, "mac");
  const FleetJson mac = mac_p ? *mac_p : FleetJson(nullptr);
  const std::string mac_text = text_of(mac);
  bool started = false;
  bool finished = false;
  try {
    const FleetJson* hw_p = find(payload, "hw_version");
    std::optional<std::int64_t> wanted_hw;
    if (hw_p && !hw_p->is_null()) wanted_hw = fleet_int(*hw_p);
    FleetJson started_event = FleetJson::object();
    started_event["command_id"] = cid;
    started_event["mac"] = mac;
    _emit("advertised_push_started", started_event);
    started = true;
    set_status("connecting " + mac_text);
    const std::shared_ptr<FleetTransport> transport = _transport.load();
    const FleetJson* ct = find(payload, "connect_timeout");
    const double connect_timeout =
        std::min(fleet_truthy(ct) ? fleet_float(*ct) : cfg.connect_timeout, MAX_CONNECT_TIMEOUT_SEC);
    try {
      if (!transport) throw BridgeError("no bridge transport");
      transport->acquire_lease();
      bool connected = true;
      try {
        transport->connect_exclusive(mac_text, connect_timeout);
      } catch (...) {
        connected = false;
        finished = true;
        _finish(cid, mac, false, "connect: " + error_text());
      }
      if (connected && closing_.is_set()) {
        // Connected after the owners let go: nothing is pushed any more.
        connected = false;
        finished = true;
        _finish(cid, mac, false, "service closing");
      }
      if (connected) {
        const std::set<std::int64_t> wanted = wanted_hw ? std::set<std::int64_t>{*wanted_hw} : std::set<std::int64_t>{};
        TargetBadge found = transport->find_target_badge(wanted_hw ? wanted : any_hw(), mac_text);
        if (!found.device) {
          finished = true;
          _finish(cid, mac, false, "not reachable over CTAP (weak link / handle)");
        } else {
          if (found.device != tunnel_sentinel()) {
            try {
              found.device->close();
            } catch (...) {
              // The push service finds the badge again by its serial.
            }
          }
          const FleetJson badge_hw = found.hw_version ? FleetJson(*found.hw_version) : FleetJson(nullptr);
          const FleetJson badge_fw = found.fw_version ? FleetJson(*found.fw_version) : FleetJson(nullptr);
          if (wanted_hw && !(found.hw_version && *found.hw_version == *wanted_hw)) {
            finished = true;
            _finish(cid, mac, false, "connected hw " + text_of(badge_hw) + " != requested " + text_of(*hw_p));
          } else {
            const FleetJson* tv = find(payload, "target_version");
            set_status("pushing " + mac_text + " " + text_of(badge_fw) + "->" + text_of(tv ? *tv : FleetJson(nullptr)));
            const std::string serial = found.serial.value_or("");
            const FleetJson* url = find(payload, "fw_url");
            const auto [ok, detail] = _run_push(serial, url ? *url : FleetJson(nullptr), payload, cfg);
            finished = true;
            _finish(cid, mac, ok, detail, found.serial ? FleetJson(*found.serial) : FleetJson(nullptr), badge_fw);
          }
        }
      }
    } catch (...) {
      if (!finished) {
        log().log_exception(logging::ERROR, "advertised push failed");
        finished = true;
        _finish(cid, mac, false, "error: " + error_text());
      }
    }
    if (transport) {
      try {
        transport->release();
      } catch (...) {
        // A lease that cannot be given back expires by itself.
      }
    }
  } catch (...) {
    // A payload value that cannot be read: reported once, after the start.
    const std::string message = error_text();
    if (!started) {
      FleetJson started_event = FleetJson::object();
      started_event["command_id"] = cid;
      started_event["mac"] = mac;
      _emit("advertised_push_started", started_event);
    }
    if (!finished) _finish(cid, mac, false, "error: " + message);
  }
  _busy.clear();
  set_status("idle");
}

std::pair<bool, std::string> FleetUpdaterService::_run_push(const std::string& serial, const FleetJson& url,
                                                            const FleetJson& payload, const SweepConfig& cfg) {
  const std::shared_ptr<FwPushPeer> peer = push_peer();
  if (!peer) return {false, "push service unavailable"};
  const std::string push_cmd = core::uuid4();
  auto outcome = std::make_shared<Outcome>();
  const ListenerId listener = peer->add_listener(
      [push_cmd, outcome](const std::string& event_type, const std::shared_ptr<const FleetJson>& body) {
        if (!body || !body->is_object()) return;
        const FleetJson* id = find(*body, "command_id");
        if (!id || !id->is_string() || id->get_ref<const std::string&>() != push_cmd) return;
        const FleetJson* success = find(*body, "success");
        const FleetJson* error = find(*body, "error");
        std::optional<std::pair<bool, std::string>> result;
        if (event_type == badge_fw_push_service::_EVT_APPLY_FINISHED) {
          const bool ok = fleet_truthy(success);
          result = {ok, fleet_truthy(error) ? text_of(*error) : (ok ? "applied" : "apply failed")};
        } else if (event_type == badge_fw_push_service::_EVT_PUSH_FINISHED && !fleet_truthy(success)) {
          result = {false, fleet_truthy(error) ? text_of(*error) : "push failed"};
        } else if (event_type == badge_fw_push_service::_EVT_PUSH_CANCELLED) {
          const FleetJson* reason = find(*body, "reason");
          result = {false, "cancelled (" + text_of(reason ? *reason : FleetJson(nullptr)) + ")"};
        }
        if (!result) return;
        {
          std::lock_guard lock(outcome->mu);
          outcome->ok = result->first;
          outcome->detail = result->second;
        }
        outcome->done.set();
      });
  struct Unlisten {
    FwPushPeer& peer;
    ListenerId id;
    ~Unlisten() {
      try {
        peer.remove_listener(id);
      } catch (...) {
        // The push service is going away with its listeners.
      }
    }
  } unlisten{*peer, listener};
  {
    std::lock_guard lock(state_mu_);
    current_push_ = push_cmd;
  }
  struct ClearCurrent {
    FleetUpdaterService& svc;
    ~ClearCurrent() {
      std::lock_guard lock(svc.state_mu_);
      svc.current_push_.reset();
    }
  } clear_current{*this};

  FleetJson cmd = FleetJson::object();
  cmd["command_id"] = push_cmd;
  const FleetJson* qdm = find(payload, "command_id");
  cmd["qdm_command_id"] = qdm ? *qdm : FleetJson(nullptr);
  cmd["badge_serial"] = serial;
  cmd["fw_url"] = url;
  cmd["push_init_type"] = "force_now";
  cmd["apply_init_type"] = "force_now";
  cmd["bridge_lease_held"] = true;
  peer->handle_push(cmd);

  const FleetJson cancel{{"command_id", push_cmd}};
  const core::Clock::MonoTime deadline = clock_.monotonic() + dur(OUTCOME_WAIT_SEC);
  std::optional<core::Clock::MonoTime> closing_since;
  bool cancel_sent = false;
  while (!outcome->done.wait_for(ms(OUTCOME_POLL_SEC), clock_)) {
    const core::Clock::MonoTime now = clock_.monotonic();
    if (now > deadline) {
      peer->handle_cancel(cancel);
      return {false, "timeout"};
    }
    if (!cancel_sent && _user_returned(payload, cfg)) {
      peer->handle_cancel(cancel);
      cancel_sent = true;
    }
    if (closing_.is_set()) {
      // The service is going: its destructor cancelled the push; wait a bounded time for the outcome.
      if (!closing_since) closing_since = now;
      if (seconds_between(*closing_since, now) >= WORKER_JOIN_BOUND_SEC - OUTCOME_POLL_SEC) return {false, "timeout"};
    }
  }
  std::lock_guard lock(outcome->mu);
  return {outcome->ok.value_or(false), outcome->detail.value_or("")};
}

// ---------------------------------------------------------------- report

bool FleetUpdaterService::_reporting_wanted(const SweepConfig& cfg) const {
  if (cfg.reporting_enabled) return true;
  try {
    const std::optional<FleetJson> doc = host_.qdm_settings ? host_.qdm_settings() : std::nullopt;
    if (!doc || !doc->is_object()) return false;
    const FleetJson* section = find(*doc, "credential_provider");
    if (!section || !section->is_object()) return false;
    if (!host_.as_bool) throw std::runtime_error("credential-provider settings reader unavailable");
    return host_.as_bool(find(*section, "credprov_enabled"), false);
  } catch (...) {
    log().log_exception(logging::DEBUG, "fleet: CP roster check failed");
    return false;
  }
}

namespace {

FleetJson heard_record(const HeardBadge& b) {
  FleetJson e = FleetJson::object();
  e["mac"] = b.mac;
  e["hw_version"] = b.hw_version ? FleetJson(*b.hw_version) : FleetJson(nullptr);
  e["fw_version"] = b.fw_version ? FleetJson(*b.fw_version) : FleetJson(nullptr);
  e["rssi"] = b.rssi;
  e["last_seen"] = truncate_to_int(b.last_seen);
  e["name"] = b.name;
  return e;
}

// A text member rewritten in place, its buffer kept.
void set_text(FleetJson& slot, const std::string& text) {
  if (slot.is_string()) {
    slot.get_ref<std::string&>() = text;
  } else {
    slot = text;
  }
}

// `e`, built by heard_record from `was`, made what heard_record(now) gives.
void update_heard_record(FleetJson& e, const HeardBadge& was, const HeardBadge& now) {
  auto& members = e.get_ref<FleetJson::object_t&>();
  // heard_record's key order: mac, hw_version, fw_version, rssi, last_seen, name.
  const auto member = [&members](std::size_t i) -> FleetJson& { return (members.begin() + i)->second; };
  if (was.mac != now.mac) set_text(member(0), now.mac);
  if (was.hw_version != now.hw_version) member(1) = now.hw_version ? FleetJson(*now.hw_version) : FleetJson(nullptr);
  if (was.fw_version != now.fw_version) {
    if (now.fw_version) {
      set_text(member(2), *now.fw_version);
    } else {
      member(2) = nullptr;
    }
  }
  if (was.rssi != now.rssi) member(3) = now.rssi;
  // NaN never equals itself, so an unconvertible time is always converted (and refused).
  if (!(was.last_seen == now.last_seen)) member(4) = truncate_to_int(now.last_seen);
  if (was.name != now.name) set_text(member(5), now.name);
}

}  // namespace

void FleetUpdaterService::_report_advertised() {
  const std::shared_ptr<FleetTransport> transport = _transport.load();
  if (!transport || !transport->available()) return;
  std::vector<HeardBadge> heard = transport->snapshot();
  if (heard.empty()) return;
  const std::size_t n = heard.size();
  const auto machine_id = [this] { return host_.machine_id ? host_.machine_id() : FleetJson(nullptr); };

  if (report_busy_.exchange(true, std::memory_order_acquire)) {
    // Another report holds the kept one (a publish that reports again): a report of its own.
    FleetJson entries = FleetJson::array();
    for (const HeardBadge& b : heard) entries.push_back(heard_record(b));
    FleetJson body = FleetJson::object();
    body["machine_id"] = machine_id();
    body["advertised_badges"] = std::move(entries);
    _emit_raw("advertised_badges", body);
    log().debug("fleet: reported %d advertised badges", static_cast<std::int64_t>(n));
    return;
  }
  struct Free {
    std::atomic<bool>& busy;
    ~Free() { busy.store(false, std::memory_order_release); }
  } free_report{report_busy_};

  try {
    if (!report_body_.is_object()) {
      report_heard_.clear();
      report_body_ = FleetJson::object();
      report_body_["machine_id"] = nullptr;
      report_body_["advertised_badges"] = FleetJson::array();
    }
    auto& entries = report_body_["advertised_badges"].get_ref<FleetJson::array_t&>();
    if (entries.size() > n) entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(n), entries.end());
    const std::size_t kept = entries.size();
    for (std::size_t i = 0; i < kept; ++i) update_heard_record(entries[i], report_heard_[i], heard[i]);
    entries.reserve(n);
    for (std::size_t i = kept; i < n; ++i) entries.push_back(heard_record(heard[i]));
    report_body_["machine_id"] = machine_id();
  } catch (...) {
    // Half rewritten: the next report starts afresh.
    report_heard_.clear();
    report_body_ = FleetJson();
    throw;
  }
  report_heard_ = std::move(heard);
  _emit_raw("advertised_badges", report_body_);
  log().debug("fleet: reported %d advertised badges", static_cast<std::int64_t>(n));
}

// ---------------------------------------------------------------- rescue

void FleetUpdaterService::_ensure_transport() {
  if (!_transport.load()) {
    std::shared_ptr<bridge::BridgeService> bs = host_.bridge_service ? host_.bridge_service() : nullptr;
    if (bs) {
      std::shared_ptr<FleetTransport> t = host_.make_transport
                                              ? host_.make_transport(bs)
                                              : fleet_transport_over(BridgeServiceTransport::create(bs));
      _transport.store(std::move(t));
    }
  }
  if (!_transport.load()) return;
  if (_rescue_wired.load()) return;
  const std::shared_ptr<FwPushPeer> peer = push_peer();
  if (!peer) return;
  std::weak_ptr<FleetUpdaterService> weak = weak_from_this();
  peer->set_bridge_rescue([weak](const std::string& serial, double seconds) -> RescueRelease {
    if (auto svc = weak.lock()) return svc->bridge_rescue_for_push(serial, seconds);
    return {};
  });
  _rescue_wired.store(true);
  log().info("bridge force-connect rescue wired into badge_fw_push_service");
}

RescueRelease FleetUpdaterService::make_release(std::string serial, std::shared_ptr<FleetTransport> transport) {
  auto released = std::make_shared<std::atomic_flag>();
  std::weak_ptr<FleetUpdaterService> weak = weak_from_this();
  return [released, weak, serial = std::move(serial), transport = std::move(transport)] {
    if (released->test_and_set()) return;
    try {
      transport->_disconnect_all(RESCUE_SETTLE_SEC);
      log().info("bridge rescue: disconnected %s to trigger staged-firmware apply", serial);
    } catch (...) {
      log().log_exception(logging::DEBUG, "bridge rescue post-push disconnect failed");
    }
    try {
      transport->release();
    } catch (...) {
      log().log_exception(logging::DEBUG, "bridge rescue release failed");
    }
    if (auto svc = weak.lock()) svc->_busy.clear();
  };
}

RescueRelease FleetUpdaterService::bridge_rescue_for_push(const std::string& badge_serial, double timeout_sec) {
  const std::string serial = py::upper(py::strip(badge_serial));
  if (serial.size() != 12) return {};
  for (char c : serial)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
  const std::shared_ptr<FleetTransport> transport = _transport.load();
  if (!transport || !transport->available()) return {};
  if (_busy.test_and_set()) {
    log().info("bridge rescue for %s skipped: transport busy", serial);
    return {};
  }
  std::string mac;
  try {
    for (std::size_t i = 0; i < serial.size(); i += 2) {
      if (i) mac.push_back(':');
      mac.append(serial, i, 2);
    }
    transport->acquire_lease();
  } catch (...) {
    // A partial acquire is undone before the error goes on.
    try {
      transport->release();
    } catch (...) {
      // The lease expires by itself.
    }
    _busy.clear();
    throw;
  }
  try {
    if (!std::isfinite(timeout_sec)) throw FleetValueError("not a finite number: " + py::repr_float(timeout_sec));
    const double t = std::max(10.0, std::min(timeout_sec, MAX_CONNECT_TIMEOUT_SEC));
    transport->connect_exclusive(mac, t);
  } catch (...) {
    log().info("bridge rescue for %s: connect failed: %s", serial, error_text());
    try {
      transport->release();
    } catch (...) {
      // The lease expires by itself.
    }
    _busy.clear();
    return {};
  }
  RescueRelease handle = make_release(serial, transport);
  log().info("bridge rescue: %s force-connected for attached push", serial);
  return handle;
}

}  // namespace talvenor::badge
