// The hub: construction, the crash listener, owned threads, and event intake.
#include "events/event_processor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <utility>

#include <sqlite3.h>

#include "core/outlived_threads.h"
#include "core/bytes.h"
#include "core/json.h"
#include "events/canonical_event.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"
#include "events/models.h"
#include "settings/qdm_http.h"
#include "core/json_values.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
using core::logging::DEBUG;
using core::logging::ERROR;
using core::logging::WARNING;

// ---------------------------------------------------------------- helpers

namespace pipeline_detail {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(EVENT_PROCESSOR_LOGGER);
  return logger;
}

const Json* member(const Json& object, std::string_view key) { return core::json::member(object, key); }

Json get(const Json& object, std::string_view key, Json fallback) {
  const Json* m = member(object, key);
  return m ? *m : std::move(fallback);
}

bool truthy(const Json& value) { return !core::json::is_empty_value(value); }

std::string py_str(const Json& value) { return core::pytext::str(core::pytext::PyValue(value)); }
std::string py_repr(const Json& value) { return core::pytext::repr(core::pytext::PyValue(value)); }

std::string head(std::string_view text, std::size_t n) { return std::string(cut_code_points(text, n)); }

std::string session_key(const Json& session) {
  if (session.is_string()) return session.get<std::string>();
  return py_str(session);
}

core::http::Response post_push(EventProcessor& hub, const std::string& url, Json body, double timeout_sec,
                               std::size_t* body_bytes) {
  hub._inject_auth_proofs(body);
  if (body_bytes) *body_bytes = core::pytext::dumps(body).size();
  core::http::RequestOptions options;
  options.json = std::move(body);
  options.headers = hub._auth_headers();
  options.timeout = core::http::Seconds(timeout_sec);
  options.upload = core::http::UploadAnswer::json;  // a login page is no delivery
  options.upload_shape = settings::qdm_http::is_push_answer;  // nor a gateway's own JSON
  return hub.console_post(url, std::move(options));
}

}  // namespace pipeline_detail

// ---------------------------------------------------------------- owned threads

// The short-lived threads the hub starts ("WalkAwayEvent", the MQTT client's
// "mqtt-cred-refresh", "MqttClientClose"): each is reaped when it has ended;
// at shutdown no new one starts and all are joined.
class EventProcessor::OwnedThreads {
 public:
  bool start(const std::string& name, std::function<void()> body) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    reap_locked();
    threads_.emplace_back(name, std::move(body));
    return true;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    reap_locked();
    return threads_.size();
  }
  // No thread starts from now on.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Joins what ends by `deadline`; true when nothing is left running.
  bool join_until(std::chrono::steady_clock::time_point deadline) {
    std::vector<core::NamedThread> threads = take();
    std::vector<core::NamedThread> left;
    for (core::NamedThread& t : threads) {
      const auto rest = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
      if (!t.join_for(rest)) left.push_back(std::move(t));
    }
    const bool all = left.empty();
    give_back(std::move(left));
    return all;
  }
  // Waits for every thread, however long it takes.
  void join_all() {
    for (core::NamedThread& t : take()) t.join();
  }
  // Takes out the threads of one of `names`.
  std::vector<core::NamedThread> take_named(std::initializer_list<std::string_view> names) {
    std::lock_guard lock(mu_);
    std::vector<core::NamedThread> out;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(names.begin(), names.end(), it->name()) != names.end()) {
        out.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const core::NamedThread& t : threads_) out.push_back(t.name());
    return out;
  }

 private:
  std::vector<core::NamedThread> take() {
    std::lock_guard lock(mu_);
    std::vector<core::NamedThread> threads;
    threads.swap(threads_);
    return threads;
  }
  void give_back(std::vector<core::NamedThread> threads) {
    std::lock_guard lock(mu_);
    for (core::NamedThread& t : threads) threads_.push_back(std::move(t));
  }
  void reap_locked() {
    std::erase_if(threads_, [](core::NamedThread& t) { return !t.is_alive() && t.join_for(std::chrono::seconds(0)); });
  }
  std::mutex mu_;  // guards threads_ and closed_
  std::vector<core::NamedThread> threads_;
  bool closed_ = false;
};

namespace {

// Depth of MQTT client callbacks (command, settings, credential refusal) the
// calling thread is inside: a client replaced from there must not wait for
// the old client's close, which may need this very thread to return.
thread_local int mqtt_callback_depth = 0;

struct InMqttCallback {
  InMqttCallback() { ++mqtt_callback_depth; }
  ~InMqttCallback() { --mqtt_callback_depth; }
  InMqttCallback(const InMqttCallback&) = delete;
  InMqttCallback& operator=(const InMqttCallback&) = delete;
};

template <class F>
auto as_mqtt_callback(F fn) {
  return [fn = std::move(fn)](auto&&... args) {
    InMqttCallback mark;
    fn(std::forward<decltype(args)>(args)...);
  };
}

std::chrono::steady_clock::duration real_seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(seconds, 0.0)));
}

}  // namespace

// ---------------------------------------------------------------- construction

std::optional<std::string_view> EventProcessor::WALKAWAY_CHANGES(std::string_view outcome) {
  if (outcome == "locked") return "WALKAWAY_LOCKED";
  if (outcome == "would_lock") return "WALKAWAY_WOULD_LOCK";
  if (outcome == "lock_failed") return "WALKAWAY_LOCK_FAILED";
  return std::nullopt;
}

namespace {
EventProcessorSettings::Options settings_options(const Dependencies& deps) {
  EventProcessorSettings::Options o = deps.settings_options;
  if (!o.clock) o.clock = deps.clock;
  if (!o.allowed) o.allowed = deps.allowed;
  if (!o.write_stdout) o.write_stdout = deps.write_stdout;
  return o;
}
}  // namespace

EventProcessor::EventProcessor(Dependencies deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? deps_.clock : &core::system_clock()),
      alive_(std::make_shared<Alive>()),
      settings_(settings_options(deps_)),
      owned_threads_(std::make_unique<OwnedThreads>()),
      commands_(std::make_unique<CommandQueue>()),
      log_level_revert_(std::make_unique<LogLevelRevert>()) {
  if (!deps_.get_machine_info) throw std::invalid_argument("EventProcessor needs get_machine_info");
  if (deps_.sleeper) {
    sleeper_ = deps_.sleeper;
  } else {
    own_sleeper_ = std::make_unique<core::SignalSleeper>();
    sleeper_ = own_sleeper_.get();
  }
  jwt_refresh_stop_ = std::make_unique<core::StopSignal>(*clock_);
  jwt_refresh_kick_ = std::make_unique<core::StopSignal>(*clock_);
  commands_stop_ = std::make_unique<core::StopSignal>(*clock_);
  auth_proofs_.store(std::make_shared<const Json>(Json::array()));

  // state record; the sign-in monitor comes later
  state_ = Json::object();
  for (const char* name : {"users_state", "reader_state", "usb_state", "bridge_state", "service_state", "webauthn_state"})
    state_[name] = Json::object();
  // machine information (errors reach the supervisor)
  machine_info_ = deps_.get_machine_info();
  // the stamp on the wall clock, the uptime on the monotonic one
  service_start_time_ = now();
  service_start_mono_ = clock().monotonic();
  // process handle with one discarded CPU reading
  try {
    if (deps_.make_process_sampler) {
      process_handle_ = deps_.make_process_sampler();
      if (process_handle_) process_handle_->cpu_percent();
    }
  } catch (...) {
    process_handle_.reset();  // no handle; readings open their own
  }
  // the MQTT client, not connected
  try {
    set_mqtt(make_mqtt_client());
  } catch (...) {
    set_mqtt(nullptr);
  }
  // bridge-slot publisher
  if (deps_.set_bridge_slots_publisher) {
    try {
      deps_.set_bridge_slots_publisher(
          guarded([this](const Json& picture) { _mqtt_publish_event("bridge_slots", picture); }));
    } catch (...) {
      pd::log().log_exception(DEBUG, "bridge slots: publisher not set");
    }
  } else {
    pd::log().debug("bridge slots: publisher not set");
  }
  // stream publishers
  auto settings_getter = guarded_settings_getter();
  try {
    if (deps_.make_adv_stream) adv_stream_ = deps_.make_adv_stream(settings_getter);
  } catch (...) {
    adv_stream_.reset();
  }
  try {
    if (deps_.make_adv_other_stream) adv_other_stream_ = deps_.make_adv_other_stream(settings_getter);
  } catch (...) {
    adv_other_stream_.reset();
  }
  // other-device policy settings source
  if (deps_.set_adv_other_settings_source) {
    try {
      deps_.set_adv_other_settings_source(settings_getter);
    } catch (...) {
      pd::log().log_exception(DEBUG, "adv_other: could not attach the settings");
    }
  } else {
    pd::log().debug("adv_other: could not attach the settings");
  }
  // certificate-event hook
  try {
    if (deps_.set_cert_event_callback)
      deps_.set_cert_event_callback(guarded([this](const Json& obj) {
        _mqtt_publish_event(pd::py_str(pd::get(obj, "event_type", "cert_rotation")),
                            pd::get(obj, "event", Json::object()));
      }));
  } catch (...) {
    // the proof module works without the hook
  }
  // numbering
  durer_instance_id_ = uuid();
  durer_boot_seq_ = _bump_boot_seq();
  // crash listener
  if (deps_.register_crash_listener)
    deps_.register_crash_listener(guarded(
        [this](const std::string& serial, const std::string& url) { _on_crash_reported(serial, url); }));
  // cloud-sync listener
  if (deps_.add_gate_listener)
    deps_.add_gate_listener(this, guarded([this](bool enabled) { _on_cloud_sync_changed(enabled); }));
}

std::function<std::optional<Json>()> EventProcessor::guarded_settings_getter() {
  std::weak_ptr<Alive> weak = alive_;
  return [weak, this]() -> std::optional<Json> {
    const std::shared_ptr<Alive> a = weak.lock();
    if (!a) return std::nullopt;
    std::shared_lock lock(a->mu);
    if (!a->alive) return std::nullopt;
    return _adv_stream_settings();
  };
}

EventProcessor::~EventProcessor() {
  // Requests in flight are abandoned first, so the callbacks that run them
  // end before the hub stops taking callbacks (which waits for them).
  shut_down_.store(true);
  owned_threads_->close();
  cancel_requests();
  jwt_refresh_stop_->request_stop();
  jwt_refresh_kick_->request_stop();
  {
    std::unique_lock lock(alive_->mu);
    alive_->alive = false;
  }
  if (!shutdown(deps_.shutdown_join_sec)) {
    // A badge link relay reads the hub only while it is alive (no longer, now)
    // and holds the rest itself: one still running is left to end on its own.
    std::vector<core::NamedThread> relays = owned_threads_->take_named({"badge-enroll-relay", "badgelink-commands"});
    if (!relays.empty()) {
      std::string names;
      for (const core::NamedThread& t : relays)
        names += (names.empty() ? "" : ", ") + t.name() + " (tid " + std::to_string(t.tid()) + ")";
      pd::log().warning("badge link relays outlive the pipeline: %s", names);
      for (core::NamedThread& r : relays) core::keep_outlived(std::move(r));
    }
    // Nothing else may outlive the hub: wait on, however long it takes.
    {
      std::lock_guard lock(jwt_mu_);
      jwt_refresh_thread_.join();
    }
    join_command_thread();
    owned_threads_->join_all();
    pd::log().warning("the pipeline's threads have ended");
  }
  if (EventMqttClientPtr client = mqtt_.exchange(nullptr)) {
    try {
      client->close(true);
    } catch (...) {
      // the process is letting the hub go; a failed close changes nothing
    }
  }
}

bool EventProcessor::shutdown(double budget_sec) {
  const auto deadline = std::chrono::steady_clock::now() + real_seconds(budget_sec);
  shut_down_.store(true);
  owned_threads_->close();
  cancel_requests();
  cancel_badgelink_relays();
  jwt_refresh_stop_->request_stop();
  jwt_refresh_kick_->request_stop();
  stop_command_threads();
  std::vector<std::string> running;
  {
    std::lock_guard lock(jwt_mu_);
    if (jwt_refresh_thread_.joinable() &&
        !jwt_refresh_thread_.join_for(std::max(deadline - std::chrono::steady_clock::now(),
                                               std::chrono::steady_clock::duration{})))
      running.push_back(jwt_refresh_thread_.name());
  }
  if (!join_command_thread_until(deadline)) running.push_back("mqtt-commands");
  if (!owned_threads_->join_until(deadline))
    for (std::string& name : owned_threads_->names()) running.push_back(std::move(name));
  if (running.empty()) return true;
  std::string names;
  for (const std::string& n : running) names += (names.empty() ? "" : ", ") + n;
  pd::log().warning("threads still running after the shutdown wait: %s; the pipeline waits for them", names);
  return false;
}

std::size_t EventProcessor::owned_thread_count() const { return owned_threads_->count(); }

// Each relay past its bound holds what it uses and is joined by the core once it ends.
std::size_t EventProcessor::outlived_relay_count() { return core::outlived_running(); }

bool EventProcessor::start_owned_thread(const std::string& name, std::function<void()> body) {
  if (owned_threads_->start(name, std::move(body))) return true;
  pd::log().debug("%s not started: the pipeline is shutting down", name);
  return false;
}

// ---------------------------------------------------------------- console requests

std::stop_token EventProcessor::request_cancel_token() const {
  std::lock_guard lock(cancel_mu_);
  return request_cancel_.get_token();
}

void EventProcessor::cancel_requests() {
  std::lock_guard lock(cancel_mu_);
  request_cancel_.request_stop();
}

core::http::Response EventProcessor::console_post(std::string_view url, core::http::RequestOptions options) {
  options.cancel = request_cancel_token();
  if (stopping_.load()) {
    const core::http::Seconds bound(STOPPING_REQUEST_DEADLINE_SEC);
    options.deadline = options.deadline ? std::min(*options.deadline, bound) : bound;
  }
  return deps_.post(url, options);
}

// ---------------------------------------------------------------- small services

double EventProcessor::now() const { return clock().time(); }

std::int64_t EventProcessor::now_seconds() const { return static_cast<std::int64_t>(std::floor(now())); }

void EventProcessor::write_stdout(std::string_view line) const {
  if (deps_.write_stdout) {
    deps_.write_stdout(line);
    return;
  }
  // A console trace only: a failed write is of no consequence.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void EventProcessor::print_state() const { write_stdout(pd::py_repr(state_snapshot())); }

Session EventProcessor::open_session() const { return deps_.engine ? Session(*deps_.engine) : Session(); }

std::string EventProcessor::uuid() const { return deps_.new_uuid ? deps_.new_uuid() : core::uuid4(); }

void EventProcessor::set_webauthn_monitor(std::shared_ptr<WebAuthnMonitorView> monitor) {
  webauthn_monitor_.store(std::move(monitor));
}

void EventProcessor::set_bridge_service(std::shared_ptr<PipelineBridgeService> service) {
  settings_._bridge_service.set(service);
  bridge_service_.store(std::move(service));
}

void EventProcessor::set_msi_monitor(std::shared_ptr<SettingsWakeable> monitor) {
  settings_._msi_monitor.set(std::move(monitor));
}

std::shared_ptr<SettingsWakeable> EventProcessor::msi_monitor() const { return settings_._msi_monitor.get(); }

void EventProcessor::set_cp_server_supervisor(std::shared_ptr<SettingsCpSupervisor> supervisor) {
  settings_._cp_server_supervisor.set(std::move(supervisor));
}

// ---------------------------------------------------------------- MQTT client

MqttHandlers EventProcessor::mqtt_handlers() {
  MqttHandlers h;
  // The network thread only queues what arrives; "mqtt-commands" runs it, so
  // a long command never holds back the client's keep-alive.
  if (deps_.mqtt_command_handler) {
    h.command_handler = as_mqtt_callback(deps_.mqtt_command_handler);
  } else {
    h.command_handler = as_mqtt_callback(guarded([this](const Json& p) { _enqueue_mqtt_command(p); }));
  }
  if (deps_.mqtt_settings_handler) {
    h.settings_handler = as_mqtt_callback(deps_.mqtt_settings_handler);
  } else {
    h.settings_handler = as_mqtt_callback(guarded([this](const Json& p) { _enqueue_mqtt_settings(p); }));
  }
  h.auth_failure_handler = as_mqtt_callback(guarded([this] { _refresh_mqtt_jwt_once(); }));
  return h;
}

EventMqttClientPtr EventProcessor::make_mqtt_client() {
  if (!deps_.make_mqtt) return nullptr;
  return deps_.make_mqtt(machine_info_, mqtt_handlers(),
                         [this](const std::string& name, std::function<void()> body) {
                           start_owned_thread(name, std::move(body));
                         });
}

void EventProcessor::set_mqtt(EventMqttClientPtr client) {
  std::lock_guard lock(mqtt_swap_mu_);
  settings_.mqtt.set(client);
  mqtt_.store(std::move(client));
}

EventMqttClientPtr EventProcessor::replace_mqtt_client(bool silent_close) {
  EventMqttClientPtr fresh = make_mqtt_client();  // a failure keeps the current client
  swap_mqtt_client(fresh, silent_close);
  return fresh;
}

void EventProcessor::swap_mqtt_client(EventMqttClientPtr fresh, bool silent_close) {
  EventMqttClientPtr old;
  {
    // One lock for both places, so two replacements never leave the hub
    // and the settings unit with different clients, and each old client is
    // taken out (and closed) by exactly one of them.
    std::lock_guard lock(mqtt_swap_mu_);
    settings_.mqtt.set(fresh);
    old = mqtt_.exchange(std::move(fresh));
  }
  if (!old) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> closed = done->get_future();
  auto close = [old, silent_close, done] {
    try {
      old->close(silent_close);
    } catch (const std::exception& e) {
      pd::log().error("closing the old MQTT client failed: %s", std::string(e.what()));
    }
    done->set_value();
  };
  if (!start_owned_thread("MqttClientClose", close)) {
    close();  // shutting down: nothing runs the close for us
    return;
  }
  if (mqtt_callback_depth > 0) return;  // the close may need this thread to return first
  if (closed.wait_for(real_seconds(MQTT_CLOSE_WAIT_SEC)) != std::future_status::ready)
    pd::log().warning("the old MQTT client is still closing; the new one goes on meanwhile");
}

// ---------------------------------------------------------------- crash listener

void EventProcessor::_on_crash_reported(const std::string& device_serial, const std::string& crash_url) {
  try {
    Json event = Json::object();
    event["change"] = "CRASH_DETECTED";
    event["device_id"] = device_serial;
    event["crash_url"] = crash_url;
    add_event(event, "service", Json::object(), Json::object());
  } catch (...) {
    pd::log().log_exception(WARNING, "failed to record crash_detected event");
  }
}

// ---------------------------------------------------------------- intake

void EventProcessor::register_event_listener(StateListener listener) {
  std::lock_guard lock(listeners_mu_);
  update_state_listeners_.push_back(std::make_shared<const StateListener>(std::move(listener)));
}

Json EventProcessor::update_state(const std::string& state_name, const Json& state) {
  if (state.is_null()) return nullptr;
  Json entry = Json::object();
  entry["timestamp"] = now_seconds();
  entry["state"] = state;
  std::lock_guard lock(state_mu_);
  state_[state_name] = std::move(entry);
  return state_;
}

Json EventProcessor::state_snapshot() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

Json EventProcessor::state_entry(const std::string& key) const {
  std::lock_guard lock(state_mu_);
  const auto it = state_.is_object() ? state_.find(key) : state_.end();
  return it != state_.end() ? *it : Json();
}

std::int64_t EventProcessor::_next_seq() {
  std::lock_guard lock(_durer_seq_lock);
  return ++durer_seq_;
}

namespace {

// int() of a stored counter member: a number (truncated), an integer text,
// a boolean; none for anything else.
std::optional<std::int64_t> counter_value(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return core::pytext::parse_int(v.get<std::string>());
  return std::nullopt;
}

}  // namespace

std::int64_t EventProcessor::_bump_boot_seq() {
  static std::atomic<bool> unusable_warned{false};
  try {
    Session session = open_session();
    session.begin();  // read and write as one step
    const std::optional<KeyValueStore> row = find_key_value(session, "durer_boot_seq");
    std::int64_t current = 0;
    if (row && row->value) {
      const Json& value = *row->value;
      if (value.is_object()) {
        const Json v = pd::get(value, "value");
        if (pd::truthy(v)) {
          if (const std::optional<std::int64_t> n = counter_value(v)) {
            current = *n;
          } else if (!unusable_warned.exchange(true)) {
            // Counted as 0 like any other unusable value, so the counter
            // starts again instead of sticking at 0 for good.
            pd::log().warning("_bump_boot_seq: stored boot counter %s is not an integer; counting from 0",
                              pd::py_repr(v));
          }
        }
      } else if (value.is_number_integer()) {
        current = value.get<std::int64_t>();
      }
    }
    if (current == INT64_MAX) throw std::overflow_error("boot counter at its limit");
    const std::int64_t next_seq = current + 1;
    Json stored = Json::object();
    stored["value"] = next_seq;
    put_key_value(session, "durer_boot_seq", stored);
    session.commit();
    return next_seq;
  } catch (const std::exception& e) {
    pd::log().warning("_bump_boot_seq failed, using 0: %s", std::string(e.what()));
    return 0;
  }
}

std::vector<Json> EventProcessor::recent_events() const {
  std::lock_guard lock(_recent_events_lock);
  return recent_events_.values();
}

Json EventProcessor::add_event(const Json& event, const std::string& event_type, const Json& state_before,
                               const Json& state_after) {
  if (event.is_null()) return nullptr;

  std::vector<std::shared_ptr<const StateListener>> listeners;
  {
    std::lock_guard lock(listeners_mu_);
    listeners = update_state_listeners_;
  }
  for (const auto& listener : listeners) (*listener)(event, event_type, state_before, state_after);

  const std::int64_t current_timestamp = now_seconds();
  const std::int64_t current_timestamp_ms = static_cast<std::int64_t>(std::floor(now() * 1000.0));

  std::optional<Json> envelope;
  try {
    const std::int64_t seq = _next_seq();
    envelope = build_canonical_event(event, event_type, state_after, machine_info_, durer_instance_id_,
                                     durer_boot_seq_, seq, {}, current_timestamp_ms, clock());
  } catch (const CanonicalBuildError& e) {
    pd::log().warning("build_canonical_event failed for %s: %s; falling back to legacy-only payload", event_type,
                      std::string(e.what()));
  } catch (const std::exception&) {
    pd::log().log_exception(ERROR, "unexpected error in build_canonical_event for %s; falling back to legacy-only payload",
                            event_type);
  }

  Json record = Json::object();
  record["timestamp"] = current_timestamp;
  record["machine_info"] = machine_info_;
  record["event"] = event;
  record["event_type"] = event_type;
  if (envelope)
    for (auto it = envelope->begin(); it != envelope->end(); ++it) record[it.key()] = it.value();

  const bool is_old_event = current_timestamp < EVENT_FILTER_CUTOFF_TIMESTAMP;
  const bool cloud_on = _should_send_events();

  if (cloud_on) {
    try {
      Json recent = Json::object();
      recent["ts"] = current_timestamp;
      recent["ts_ms"] = current_timestamp_ms;
      recent["event_type"] = event_type;
      Json action = envelope ? pd::get(*envelope, "action") : Json();
      if (!pd::truthy(action)) action = event.is_object() ? pd::get(event, "change") : Json();
      recent["action"] = action;
      Json subject = envelope ? pd::get(*envelope, "subject") : Json();
      recent["subject"] = pd::truthy(subject) ? subject : Json::object();
      Json keys = Json::array();
      if (envelope) {
        const Json details = pd::get(*envelope, "details");
        std::vector<std::string> names;
        if (details.is_object())
          for (auto it = details.begin(); it != details.end(); ++it) names.push_back(it.key());
        std::sort(names.begin(), names.end());
        for (std::string& n : names) keys.push_back(std::move(n));
      }
      recent["details_keys"] = std::move(keys);
      std::lock_guard lock(_recent_events_lock);
      recent_events_.push(recent);
    } catch (...) {
      // the window is diagnostics only
    }
  }

  const SentState sent_flag = is_old_event ? SentState::Sent : cloud_on ? SentState::Unsent : SentState::Withheld;
  try {
    Session session = open_session();
    add(session, Event{uuid(), current_timestamp, record, sent_flag});
    session.commit();
    note_stored_event();
    if (is_old_event) pd::log().info("Event filtered out (before cutoff): %s at %d", event_type, current_timestamp);
  } catch (const DatabaseError& e) {
    // The push below still goes where it would have gone (the console then
    // has the event, though no upload can send it again); the thread that
    // brought the event goes on.
    note_unstored_event(event_type, e);
  }

  if (SEND_LOG_WHEN_ADDED && !is_old_event && cloud_on) {
    const std::string endpoint_url = _get_endpoint_url();
    if (!endpoint_url.empty()) {
      try {
        const std::string push_url = _join_url(endpoint_url, "/push_event/");
        pd::log().info("Pushing single event to: %s", push_url);
        // The proofs go into the request body only, never into the record
        // handed back to the caller.
        const core::http::Response response = pd::post_push(*this, push_url, record, PUSH_TIMEOUT_SEC);
        handle_push_response(response, "rest:push_event");
      } catch (...) {
        // The row stays waiting; the batch upload sends it again.
      }
    }
  }

  try {
    if (const EventMqttClientPtr client = mqtt(); client && client->enabled()) {
      Json live = Json::object();
      for (const char* key : {"timestamp", "machine_info", "event", "event_type"}) live[key] = pd::get(record, key);
      if (envelope)
        for (auto it = envelope->begin(); it != envelope->end(); ++it) live[it.key()] = it.value();
      client->publish_event(live);
    }
  } catch (...) {
    // live publication is best effort
  }
  return record;
}

std::int64_t EventProcessor::unstored_events() const {
  std::lock_guard lock(unstored_mu_);
  return unstored_.count;
}

void EventProcessor::note_unstored_event(const std::string& event_type, const DatabaseError& error) {
  const bool full = error.code() == SQLITE_FULL;
  bool first = false;
  {
    std::lock_guard lock(unstored_mu_);
    first = unstored_.count == 0;
    if (first) unstored_.first_error = error.what();
    ++unstored_.count;
    unstored_.all_full = unstored_.all_full && full;
  }
  // Once an outage: a full disk refuses every event, and each would say the same.
  if (first)
    pd::log().warning("Event %s could not be stored: %s; events are pushed at once where they can be, and those not "
                      "stored are counted until storing works again",
                      event_type, std::string(error.what()));
}

void EventProcessor::note_stored_event() {
  UnstoredEvents missed;
  {
    std::lock_guard lock(unstored_mu_);
    if (unstored_.count == 0) return;
    missed = std::exchange(unstored_, UnstoredEvents{});
  }
  if (missed.all_full) {
    pd::log().warning("%d events could not be stored while the disk was full", missed.count);
  } else {
    pd::log().warning("%d events could not be stored (the first: %s)", missed.count, missed.first_error);
  }
}

void EventProcessor::handle_push_response(const core::http::Response& response, std::string_view source) {
  if (!response.ok()) return;
  Json eff;
  if (std::optional<Json> body = core::json::try_parse(response.text()); body && body->is_object())
    eff = pd::get(*body, "effective_settings");
  apply_or_fetch_settings(eff, source);
}

void EventProcessor::apply_or_fetch_settings(const Json& eff, std::string_view eff_source) {
  if (eff.is_object()) {
    _apply_effective_settings(eff, eff_source);
    return;
  }
  // Stopping: no new console request (the stopping push's answer is read
  // before the stop cancels requests, so the token alone is too late).
  const std::stop_token cancel = request_cancel_token();
  if (stopping_.load() || cancel.stop_requested()) return;
  const Json mid = pd::get(machine_info_, "machine_id");
  pd::log().info("Push response had no effective_settings. Fetching via GET effective endpoint...");
  std::optional<Json> fetched;
  if (deps_.fetch_effective_settings)
    fetched = deps_.fetch_effective_settings(
        mid.is_null() ? std::nullopt : std::optional<std::string>(pd::py_str(mid)), cancel);
  _apply_effective_settings(fetched ? *fetched : Json(), "rest:get_effective");
}

}  // namespace talvenor::events
