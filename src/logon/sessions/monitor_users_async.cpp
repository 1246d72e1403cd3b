#include "logon/sessions/monitor_users_async.h"

#include <array>
#include <string_view>

#include "core/logging.h"
#include "core/pytext.h"
#include "platform/std_streams.h"

namespace talvenor::logon::monitor_users_async {

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger("talvenor_durer.monitor_users_async");
  return log;
}

constexpr std::array<std::string_view, 11> kMembers = {
    "WTS_CONSOLE_CONNECT", "WTS_CONSOLE_DISCONNECT", "WTS_REMOTE_CONNECT", "WTS_REMOTE_DISCONNECT",
    "WTS_SESSION_LOGON",   "WTS_SESSION_LOGOFF",     "WTS_SESSION_LOCK",   "WTS_SESSION_UNLOCK",
    "WTS_SESSION_REMOTE_CONTROL", "WTS_SESSION_CREATE", "WTS_SESSION_TERMINATE",
};

bool present(const Json& j) { return !j.is_null() && !(j.is_object() && j.empty()); }

}  // namespace

std::string SessionState::from_value(std::int64_t value) {
  if (value >= 1 && value <= static_cast<std::int64_t>(kMembers.size())) {
    return std::string(kMembers[static_cast<std::size_t>(value - 1)]);
  }
  logger().warning("Unknown WTS session state: wParam=0x%X (%d)", value, value);
  return "WTS_Unknown";
}

Json user_state(const Json& sessions, const Json& event, const std::optional<machine::ConsoleState>& console) {
  std::optional<std::string> name;
  if (console) name = console->state;
  if (console && present(event) && event.is_object()) {
    auto s = event.find("session");
    if (s != event.end() && s->is_number_integer() && s->get<std::int64_t>() == console->session_id) {
      auto c = event.find("change");
      if (c != event.end() && c->is_string()) {
        if (*c == "WTS_SESSION_LOCK") name = std::string(machine::LOCKED);
        if (*c == "WTS_SESSION_UNLOCK") name = std::string(machine::UNLOCKED);
      }
    }
  }
  Json record = Json::object();
  record["sessions"] = sessions;
  const Json fields = machine::lock_fields(name);
  for (auto& [k, v] : fields.items()) record[k] = v;
  return record;
}

UserMonitor::UserMonitor(EventHandler event_handler) : UserMonitor(std::move(event_handler), Deps{}) {}

UserMonitor::UserMonitor(EventHandler event_handler, Deps deps)
    : event_handler_(std::move(event_handler)),
      deps_(std::move(deps)),
      stop_signal_(deps_.clock ? *deps_.clock : core::system_clock()) {
  exit_flag_.store(false);
}

void UserMonitor::stop() {
  exit_flag_.store(true);
  stop_signal_.request_stop();
}

void UserMonitor::run() {
  auto& log = logger();
  if (exit_flag_.load()) {  // stopped before this run began
    log.debug("Exited gracefully.");
    return;
  }
  namespace sc = platform::session_changes;
  sc::WaitForBus how;
  how.subscribe = deps_.subscribe;
  how.wait = [this](std::chrono::milliseconds d) { return stop_signal_.wait_for(d); };
  how.unavailable = [&log](const sc::SessionChangesError& e) {
    log.warning("Session changes unavailable (%s); waiting for logind on the system bus", e.what());
  };
  how.available = [&log](int failures) {
    log.info("Session changes available after %d failed attempts", failures);
  };
  auto source = sc::subscribe_when_available(how);
  if (!source) {  // stopped while waiting for the bus
    log.debug("Exited gracefully.");
    return;
  }
  handle_event(Json(nullptr));  // the start snapshot; its failure ends the run
  log.debug("Running...");
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(WAIT_INTERVAL);
  while (!exit_flag_.load()) {
    source->wait(wait);
    for (const auto& change : source->process()) on_change(change.code, change.session);
  }
  source.reset();  // the subscription ends before the line below
  log.debug("Exited gracefully.");
}

void UserMonitor::on_change(std::uint32_t code, std::uint32_t session) {
  const std::string name = SessionState::from_value(code);
  Json event = Json::object();
  event["session"] = session;
  event["change"] = name;
  event["wts_code"] = code;
  logger().debug("Event=%s Session=%d wParam=0x%X", name, session, code);
  try {
    handle_event(event);
  } catch (...) {
    logger().exception("session change %s of session %d not reported", name, session);
  }
}

bool UserMonitor::sleep_retry() {
  if (deps_.sleeper) return !deps_.sleeper->sleep_for(RETRY_SLEEP) && !exit_flag_.load();
  return !stop_signal_.wait_for(RETRY_SLEEP);
}

void UserMonitor::handle_event(const Json& event) {
  Json sessions = monitor_users::ListSessions(deps_.sources);
  if (present(event) && event.is_object()) {
    auto s = event.find("session");
    if (s != event.end() && s->is_number_integer() && s->get<std::int64_t>() != 0) {
      const std::string key = std::to_string(s->get<std::int64_t>());
      for (int tries = 0; tries < RETRY_TRIES; ++tries) {
        if (sessions.contains(key)) break;
        const std::string line = "ListSessions retry for " + key;
        if (deps_.print) {
          deps_.print(line);
        } else {
          platform::print_stdout(line);
        }
        if (!sleep_retry()) break;  // stopping: report what is listed
        sessions = monitor_users::ListSessions(deps_.sources);
      }
    }
  }
  if (!event_handler_) return;
  auto& api = deps_.sources.api ? *deps_.sources.api : platform::sessions::system_sessions();
  const std::optional<machine::ConsoleState> console = machine::console_state(api);
  const Json record = user_state(sessions, event, console);
  event_handler_(record, event);
}

}  // namespace talvenor::logon::monitor_users_async
