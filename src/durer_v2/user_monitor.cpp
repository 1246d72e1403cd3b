#include "durer_v2/user_monitor.h"

#include <chrono>
#include <set>
#include <vector>

#include "core/pytext.h"
#include "devices/manager/events.h"

namespace talvenor::durer_v2 {

namespace structlog = core::structlog;

namespace {

// A map key that is a session number; none for any other key.
std::optional<std::int64_t> session_number(const std::string& key) {
  std::optional<std::int64_t> id = core::pytext::parse_int(key);
  if (!id || *id < 0) return std::nullopt;
  return id;
}

// A record's non-empty "UserName" text, else none.
std::optional<std::string> named_user(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("UserName");
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool is_active(const nlohmann::ordered_json& record) {
  auto it = record.find("IsActive");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// The user name a logon or logoff carries: "unknown" without the key, none
// (no event) for null, "" or a value that is not text.
std::optional<std::string> event_user(const nlohmann::ordered_json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("UserName");
  if (it == record.end()) return std::string("unknown");
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

UserMonitorService::UserMonitorService() : UserMonitorService(Options{}) {}

UserMonitorService::UserMonitorService(Options options)
    : options_(options),
      clock_(options.clock ? options.clock : &core::system_clock()),
      log_(structlog::get_logger(USER_MONITOR_LOGGER, {{"service", "user_monitor"}})) {}

UserMonitorService::~UserMonitorService() {
  _stop_event.set();
  if (_thread) _thread->join();
}

const devices::DeviceProtocol& UserMonitorService::protocol() const {
  return options_.protocol ? *options_.protocol : devices::device_protocol();
}

void UserMonitorService::start(const ServiceContext& ctx) {
  // A thread that outlived the last stop's bound ends its poll first: one
  // thread at a time touches the observed state.
  if (_thread) _thread->join();
  {
    std::lock_guard lock(mu_);
    _ctx = ctx;
  }
  _stop_event.reset();
  auto thread = std::make_unique<core::NamedThread>("user_monitor", [this] { _monitor_loop(); });
  {
    std::lock_guard lock(mu_);
    _thread = std::move(thread);
  }
  log_.info("user_monitor_started");
}

void UserMonitorService::stop() {
  _stop_event.set();
  if (_thread) _thread->join_for(USER_MONITOR_JOIN_BOUND);
  log_.info("user_monitor_stopped");
}

std::optional<bool> UserMonitorService::is_healthy() {
  std::lock_guard lock(mu_);
  return _thread && _thread->is_alive();
}

void UserMonitorService::_monitor_loop() {
  const auto interval = std::chrono::milliseconds(static_cast<int>(_POLL_INTERVAL * 1000));
  while (!_stop_event.is_set()) {
    _poll();
    _stop_event.wait_for(interval, *clock_);
  }
}

void UserMonitorService::_poll() {
  try {
    _check_lock_state();
    _check_sessions();
  } catch (...) {
    log_.log_exception(core::logging::DEBUG, "user_monitor_poll_error");
  }
}

void UserMonitorService::_check_lock_state() {
  const auto& query = protocol().monitor_users_get_lock_state;
  if (!query) return;
  std::optional<bool> locked;
  try {
    locked = query();
  } catch (...) {
    return;  // an unanswered query is not a change
  }
  if (!locked) return;
  if (!_was_locked) {
    _was_locked = locked;
    return;
  }
  if (*locked != *_was_locked) {
    auto [id, user] = _active_session();
    _emit(*locked ? "lock" : "unlock", user, id);
  }
  _was_locked = locked;
}

std::pair<std::int64_t, std::string> UserMonitorService::_active_session() const {
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [key, record] : _known_sessions.items()) {
      auto id = session_number(key);
      if (!id || !record.is_object()) continue;
      auto user = named_user(record);
      if (user && (pass == 1 || is_active(record))) return {*id, *user};
    }
  }
  return {0, ""};
}

void UserMonitorService::_check_sessions() {
  const auto& query = protocol().monitor_users_get_sessions;
  if (!query) return;
  Json current;
  try {
    current = query();
  } catch (...) {
    return;  // the next successful answer is compared with the older list
  }
  if (!current.is_object()) return;
  auto keys = [](const Json& map) {
    std::vector<std::pair<std::int64_t, const Json*>> out;
    for (const auto& [key, record] : map.items())
      if (auto id = session_number(key)) out.emplace_back(*id, &record);
    return out;
  };
  const auto now = keys(current);
  const auto known = keys(_known_sessions);
  auto listed = [](const auto& list, std::int64_t id) {
    for (const auto& [k, r] : list)
      if (k == id) return true;
    return false;
  };
  for (const auto& [id, record] : now)
    if (!listed(known, id))
      if (auto user = event_user(*record)) _emit("logon", *user, id);
  for (const auto& [id, record] : known)
    if (!listed(now, id))
      if (auto user = event_user(*record)) _emit("logoff", *user, id);
  _known_sessions = std::move(current);
}

void UserMonitorService::_emit(const std::string& event, const std::string& username, std::int64_t session_id) {
  log_.info("user_session_event", {{"event", event}, {"username", username}, {"session_id", session_id}});
  std::optional<ServiceContext> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = _ctx;
  }
  if (ctx && ctx->event_bus)
    ctx->event_bus->publish(std::make_shared<const devices::UserSessionChanged>(event, username, session_id));
}

}  // namespace talvenor::durer_v2
