// The push vocabulary, the firmware host allow-list, the push-active flag,
// the session record, and the service's commands and session table.
#include "badge/firmware/badge_fw_push_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/outlived_threads.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "settings/cloud_sync_config.h"
#include "settings/settings_client.h"
#include "update/release_catalog.h"
#include "update/url_safety.h"

namespace talvenor::badge::badge_fw_push_service {

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

std::mutex active_push_lock;  // guards active_push_count
int active_push_count = 0;

std::string quoted(const Json& value) { return core::pytext::repr(core::pytext::PyValue(value)); }

std::string list_form(const std::set<std::string>& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += core::pytext::repr_str(item);
  }
  return out + "]";
}

// null, an empty text, false or zero.
bool is_empty(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_boolean()) return !value->get<bool>();
  if (value->is_number()) return value->get<double>() == 0.0;
  return false;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return core::pytext::str(core::pytext::PyValue(value));
}

const Json* find(const Json& payload, std::string_view key) { return core::json::member(payload, key); }

// The longest wait a console command may ask for: past a day a session would
// hold the push-active flag (and with it bridge recovery, the updaters and
// device scans) for as long as the console said.
constexpr double MAX_DURATION_SEC = 86400.0;

// float(value), refusing what is no number of seconds between 0 and a day.
double to_seconds(const Json& value, std::string_view key) {
  double d = 0.0;
  if (value.is_boolean()) {
    d = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    d = value.get<double>();
  } else if (value.is_string()) {
    const auto parsed = core::pytext::parse_float(value.get_ref<const std::string&>());
    if (!parsed) throw PushValueError("could not convert string to float: " + quoted(value));
    d = *parsed;
  } else {
    throw PushValueError(std::string("float() argument must be a string or a real number, not '") +
                         std::string(core::json::python_type_name(value)) + "'");
  }
  if (!std::isfinite(d)) throw PushValueError(std::string(key) + " must be a finite number of seconds");
  if (d < 0.0 || d > MAX_DURATION_SEC) {
    throw PushValueError(std::string(key) + " must be between 0 and " + core::pytext::repr_float(MAX_DURATION_SEC) +
                         " seconds, not " + core::pytext::repr_float(d));
  }
  return d;
}

}  // namespace

// ---------------------------------------------------------------- vocabulary

const std::set<std::string>& _VALID_PUSH_INIT_TYPES() {
  static const std::set<std::string> types{std::string(INIT_TYPE_FORCE_NOW), std::string(INIT_TYPE_QUIESCENT)};
  return types;
}

const std::set<std::string>& _VALID_APPLY_INIT_TYPES() {
  static const std::set<std::string> types{std::string(INIT_TYPE_FORCE_NOW), std::string(INIT_TYPE_QUIESCENT),
                                           std::string(INIT_TYPE_USER_POPUP)};
  return types;
}

const std::set<std::string>& DEFAULT_FIRMWARE_HOSTS() {
  static const std::set<std::string> hosts{update::host_of(update::RELEASE_BASE)};
  return hosts;
}

std::set<std::string> allowed_firmware_hosts() {
  std::string text;
  if (const char* env = std::getenv(std::string(BADGE_FW_HOSTS_ENV).c_str())) text = env;
  try {
    const auto reg = settings::settings_client::_read_registry_string(settings::DURER_REGISTRY_PATH,
                                                                        BADGE_FW_HOSTS_VALUE);
    text += "," + reg.value_or("");
  } catch (...) {
    // A failed registry read adds nothing; the environment's entries still count.
  }
  std::set<std::string> hosts = DEFAULT_FIRMWARE_HOSTS();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string_view piece = core::pytext::strip(std::string_view(text).substr(start, comma - start));
    if (!piece.empty()) hosts.insert(core::pytext::lower(piece));
    start = comma + 1;
  }
  return hosts;
}

bool firmware_url_allowed(std::string_view fw_url) noexcept {
  try {
    const auto hosts = allowed_firmware_hosts();
    return update::https_url_on_hosts(fw_url, std::vector<std::string>(hosts.begin(), hosts.end()));
  } catch (...) {
    return false;
  }
}

bool firmware_url_allowed(const Json& fw_url) noexcept {
  if (!fw_url.is_string()) return false;
  return firmware_url_allowed(std::string_view(fw_url.get_ref<const std::string&>()));
}

// ---------------------------------------------------------------- push-active flag

bool is_push_active() {
  std::lock_guard lock(active_push_lock);
  return active_push_count > 0;
}

_push_in_flight::_push_in_flight() {
  int depth = 0;
  {
    std::lock_guard lock(active_push_lock);
    depth = ++active_push_count;
  }
  log().debug("push_lock_acquired depth=%d", depth);
}

_push_in_flight::~_push_in_flight() {
  int depth = 0;
  {
    std::lock_guard lock(active_push_lock);
    depth = --active_push_count;
  }
  log().debug("push_lock_released depth=%d", depth);
}

std::mutex& _PUSH_SESSION_LOCK() {
  static std::mutex lock;
  return lock;
}

// ---------------------------------------------------------------- session record

_PushSession::_PushSession(std::string command_id_, std::string badge_serial_, std::string fw_url_,
                           std::string push_init_type_, std::string apply_init_type_, double quiescent_window_sec_,
                           double init_timeout_sec_, double push_timeout_sec_, double apply_timeout_sec_,
                           double started_at_, core::Clock::MonoTime started_monotonic_)
    : command_id(std::move(command_id_)),
      badge_serial(std::move(badge_serial_)),
      fw_url(std::move(fw_url_)),
      push_init_type(std::move(push_init_type_)),
      apply_init_type(std::move(apply_init_type_)),
      quiescent_window_sec(quiescent_window_sec_),
      init_timeout_sec(init_timeout_sec_),
      push_timeout_sec(push_timeout_sec_),
      apply_timeout_sec(apply_timeout_sec_),
      started_at(started_at_),
      started_monotonic(started_monotonic_) {}

std::optional<std::string> _PushSession::cancel_reason() const {
  std::lock_guard lock(mu_);
  return cancel_reason_;
}
void _PushSession::set_cancel_reason(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  cancel_reason_ = std::move(reason);
}
std::string _PushSession::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}
void _PushSession::set_phase(std::string phase) {
  std::lock_guard lock(mu_);
  phase_ = std::move(phase);
}
std::function<void()> _PushSession::bridge_lease_release() const {
  std::lock_guard lock(mu_);
  return bridge_lease_release_;
}
void _PushSession::set_bridge_lease_release(std::function<void()> release) {
  std::lock_guard lock(mu_);
  bridge_lease_release_ = std::move(release);
}
std::string _PushSession::reason_or_default() const {
  auto reason = cancel_reason();
  return reason && !reason->empty() ? *reason : std::string("cancelled");
}

// ---------------------------------------------------------------- service

struct PushEngine::Worker {
  PushSessionRecord session;
  std::mutex join_mu;  // one joiner at a time
  core::NamedThread thread;
  bool join_for(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(join_mu);
    return thread.join_for(d);
  }
  void join() {
    std::lock_guard lock(join_mu);
    thread.join();
  }
};

PushEngine::PushEngine(std::shared_ptr<FidoActivity> webauthn_monitor, MqttGetter mqtt,
                                       ServiceOptions options)
    : monitor_(std::move(webauthn_monitor)),
      mqtt_getter_(std::move(mqtt)),
      keep_undelivered_(std::move(options.keep_undelivered)),
      download_fn_(std::move(options.download_fn)),
      fwpush_factory_(std::move(options.fwpush_factory)),
      device_finder_(std::move(options.device_finder)),
      fw_state_invalidator_(std::move(options.fw_state_invalidator)),
      badgelink_(std::move(options.badgelink)),
      clock_(options.clock ? options.clock : &core::system_clock()),
      download_base_(std::move(options.download_base)),
      max_package_bytes_(std::max<std::int64_t>(0, options.max_package_bytes)) {
  if (!mqtt_getter_) mqtt_getter_ = [] { return std::shared_ptr<EventPublisher>(); };
  if (!download_fn_) {
    const core::Clock* clock = clock_;
    const std::int64_t bound = max_package_bytes_;
    download_fn_ = [clock, bound](const std::string& url, const std::string& dest, core::Clock::MonoTime deadline) {
      return _default_download(url, dest, deadline, *clock, {}, nullptr, bound);
    };
  }
  if (!fwpush_factory_) {
    fwpush_factory_ = [](const BadgeDevicePtr& device, devices::FidoInProgressFn gate,
                         devices::ProgressCallback on_progress) {
      return _default_fwpush_factory(device, std::move(gate), std::move(on_progress));
    };
  }
  if (!device_finder_) device_finder_ = make_default_device_finder();
}

void PushEngine::close(double bound_sec) {
  const double bound = std::clamp(bound_sec, 0.0, 86400.0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                               std::chrono::duration<double>(bound));
  shutdown(bound);
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    if (w->join_for(left)) continue;
    // Inside a call that does not watch the cancel (a download, a bridge
    // rescue, a console request): it holds the engine and ends on its own.
    std::lock_guard lock(w->join_mu);
    const pid_t tid = w->thread.tid();
    log().warning("badge fw push worker %s (tid %d) still running at service end; left to end on its own",
                  core::thread_name(tid).value_or(w->thread.name()), static_cast<std::int64_t>(tid));
    core::keep_outlived(std::move(w->thread));
  }
}

PushEngine::~PushEngine() {
  // The last share went with a worker's end (or the owner's close joined
  // them all): a worker still listed has ended, or is the one this runs on.
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    std::lock_guard lock(w->join_mu);
    core::keep_outlived(std::move(w->thread));
  }
}

BadgeFwPushService::~BadgeFwPushService() { e_->close(end_wait_sec_); }

double PushEngine::wall_now() const { return clock_->time(); }
double PushEngine::elapsed(const _PushSession& session) const {
  return std::chrono::duration<double>(clock_->monotonic() - session.started_monotonic).count();
}

void PushEngine::set_bridge_rescue(BridgeRescue fn) {
  bridge_rescue_.store(fn ? std::make_shared<const BridgeRescue>(std::move(fn)) : nullptr);
}

ListenerId PushEngine::add_listener(Listener cb) {
  std::lock_guard lock(lock_);
  const ListenerId id = next_listener_++;
  listeners_.emplace_back(id, std::move(cb));
  return id;
}

void PushEngine::remove_listener(ListenerId id) {
  std::lock_guard lock(lock_);
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

PushSessionRecord PushEngine::_build_session_from_payload(const Json& payload) const {
  const Json* cmd = find(payload, "command_id");
  const std::string command_id = is_empty(cmd) ? core::uuid4() : text_of(*cmd);
  const Json* serial = find(payload, "badge_serial");
  const Json* url = find(payload, "fw_url");
  if (is_empty(serial)) throw BadgePushError("missing badge_serial");
  if (is_empty(url)) throw BadgePushError("missing fw_url");
  if (!firmware_url_allowed(*url)) {
    throw BadgePushError("fw_url not on an allowed firmware host: " + quoted(*url) +
                         " (allowed: " + list_form(allowed_firmware_hosts()) + ")");
  }
  const Json* push_type = find(payload, "push_init_type");
  const Json* apply_type = find(payload, "apply_init_type");
  const Json push_init = push_type ? *push_type : Json(INIT_TYPE_FORCE_NOW);
  const Json apply_init = apply_type ? *apply_type : Json(INIT_TYPE_FORCE_NOW);
  if (!push_init.is_string() || !_VALID_PUSH_INIT_TYPES().contains(push_init.get<std::string>())) {
    throw BadgePushError("invalid push_init_type: " + quoted(push_init) + ". Valid: " +
                         list_form(_VALID_PUSH_INIT_TYPES()) + ". (user_popup is only valid as apply_init_type.)");
  }
  if (!apply_init.is_string() || !_VALID_APPLY_INIT_TYPES().contains(apply_init.get<std::string>())) {
    throw BadgePushError("invalid apply_init_type: " + quoted(apply_init) + ". Valid: " +
                         list_form(_VALID_APPLY_INIT_TYPES()) + ".");
  }
  auto duration = [&](std::string_view key, double fallback) {
    const Json* v = find(payload, key);
    return v ? to_seconds(*v, key) : fallback;
  };
  const double quiescent = duration("quiescent_window_sec", _DEFAULT_QUIESCENT_WINDOW_SEC);
  const double init_timeout = duration("init_timeout_sec", _DEFAULT_INIT_TIMEOUT_SEC);
  const double push_timeout = duration("push_timeout_sec", _DEFAULT_PUSH_TIMEOUT_SEC);
  const double apply_timeout = duration("apply_timeout_sec", _DEFAULT_APPLY_TIMEOUT_SEC);
  const Json* lease = find(payload, "bridge_lease_held");
  const Json* qdm = find(payload, "qdm_command_id");

  auto session = std::make_shared<_PushSession>(command_id, text_of(*serial), url->get<std::string>(),
                                                push_init.get<std::string>(), apply_init.get<std::string>(),
                                                quiescent, init_timeout, push_timeout, apply_timeout, wall_now(),
                                                clock_->monotonic());
  session->bridge_lease_held = lease != nullptr && core::json::truthy(*lease);
  session->qdm_command_id = is_empty(qdm) ? command_id : text_of(*qdm);
  return session;
}

void PushEngine::handle_push(const Json& payload) {
  PushSessionRecord session;
  try {
    session = _build_session_from_payload(payload);
  } catch (const BadgePushError& e) {
    const Json* cmd = find(payload, "command_id");
    const Json* serial = find(payload, "badge_serial");
    Json event = Json::object();
    event["command_id"] = cmd ? *cmd : Json(nullptr);
    event["badge_serial"] = serial ? *serial : Json(nullptr);
    event["success"] = false;
    event["error"] = e.what();
    _publish(_EVT_PUSH_FINISHED, std::move(event));
    log().warning("push_badge_fw rejected: %s (payload=%r)", std::string(e.what()), core::pytext::PyValue(payload));
    return;
  }
  reap_finished_workers();
  _cancel_for_serial(session->badge_serial, "superseded_by_new_push");
  {
    std::lock_guard lock(lock_);
    sessions_.push_back(session);
    serial_to_cmd_[session->badge_serial] = session->command_id;
  }
  const std::string name = "badge-fw-push-" + session->command_id.substr(0, 8);
  try {
    auto worker = std::make_shared<Worker>();
    worker->session = session;
    // The worker holds the engine: it may outlive the service's owner.
    worker->thread = core::NamedThread(name, [self = shared_from_this(), session] { self->_run_session(session); });
    std::lock_guard lock(workers_mu_);
    workers_.push_back(std::move(worker));
  } catch (...) {
    // A worker that cannot start leaves no session behind.
    std::lock_guard lock(lock_);
    std::erase(sessions_, session);
    auto it = serial_to_cmd_.find(session->badge_serial);
    if (it != serial_to_cmd_.end() && it->second == session->command_id) serial_to_cmd_.erase(it);
    throw;
  }
}

void PushEngine::reap_finished_workers() {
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
  for (auto& w : done) w->join();
}

void PushEngine::handle_cancel(const Json& payload) {
  const Json* cmd = find(payload, "command_id");
  if (is_empty(cmd)) {
    log().warning("cancel_badge_fw_push missing command_id");
    return;
  }
  _cancel_by_command_id(text_of(*cmd), "by_worker");
}

void PushEngine::handle_apply_now(const Json& payload) {
  const Json* cmd = find(payload, "command_id");
  if (is_empty(cmd)) {
    log().warning("apply_badge_fw missing command_id");
    return;
  }
  const std::string command_id = text_of(*cmd);
  PushSessionRecord s = session(command_id);
  if (!s) {
    log().info("apply_badge_fw: no session for command_id=%s", command_id);
    return;
  }
  s->apply_now_event.set();
  log().info("apply_badge_fw: Apply-now signalled for command_id=%s", command_id);
}

PushSessionRecord PushEngine::session(const std::string& command_id) const {
  std::lock_guard lock(lock_);
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
    if ((*it)->command_id == command_id) return *it;
  return nullptr;
}

bool PushEngine::has_session(const std::string& command_id) const { return session(command_id) != nullptr; }

std::optional<std::string> PushEngine::command_for_serial(const std::string& badge_serial) const {
  std::lock_guard lock(lock_);
  auto it = serial_to_cmd_.find(badge_serial);
  if (it == serial_to_cmd_.end()) return std::nullopt;
  return it->second;
}

std::size_t PushEngine::session_count() const {
  std::lock_guard lock(lock_);
  return sessions_.size();
}

void PushEngine::_cancel_by_command_id(const std::string& command_id, const std::string& reason) {
  PushSessionRecord s = session(command_id);
  if (!s) return;
  if (s->cancel_event.is_set()) return;
  s->set_cancel_reason(reason);
  s->cancel_event.set();
  s->apply_now_event.set();
}

void PushEngine::_cancel_for_serial(const std::string& badge_serial, const std::string& reason) {
  std::optional<std::string> cmd = command_for_serial(badge_serial);
  if (cmd && !cmd->empty()) _cancel_by_command_id(*cmd, reason);
}

void PushEngine::shutdown(double timeout_sec) {
  std::vector<PushSessionRecord> snapshot;
  {
    std::lock_guard lock(lock_);
    snapshot = sessions_;
  }
  for (const auto& s : snapshot) {
    const auto reason = s->cancel_reason();
    if (!reason || reason->empty()) s->set_cancel_reason(std::string("by_worker"));
    s->cancel_event.set();
  }
  // Thread joins are bounded in real time, whatever clock drives the sessions.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, std::min(timeout_sec, 1e6))));
  std::vector<std::shared_ptr<Worker>> mine;
  {
    std::lock_guard lock(workers_mu_);
    for (auto& w : workers_)
      if (std::find(snapshot.begin(), snapshot.end(), w->session) != snapshot.end()) mine.push_back(w);
  }
  for (const auto& w : mine) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    w->join_for(left);
  }
}

}  // namespace talvenor::badge::badge_fw_push_service
