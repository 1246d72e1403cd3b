#include "machine/console_session.h"

#include "core/logging.h"

namespace talvenor::machine {

namespace sessions = platform::sessions;
using Json = nlohmann::ordered_json;

namespace {
core::logging::Logger& logger() { return core::logging::get_logger("talvenor_durer.console_session"); }

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
}  // namespace

Json ConsoleState::to_json() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  j["state"] = text_or_null(state);
  j["user_present"] = user_present;
  j["connect_state"] = text_or_null(connect_state);
  return j;
}

std::optional<std::string> classify(std::string_view user_name, std::int32_t session_flags) {
  if (user_name.empty()) return std::string(SIGNED_OUT);
  if (session_flags == WTS_SESSIONSTATE_LOCK) return std::string(LOCKED);
  if (session_flags == WTS_SESSIONSTATE_UNLOCK) return std::string(UNLOCKED);
  return std::nullopt;
}

std::optional<bool> locked_from_state(const std::optional<std::string>& state) {
  if (!state) return std::nullopt;
  if (*state == LOCKED || *state == SIGNED_OUT) return true;
  if (*state == UNLOCKED) return false;
  return std::nullopt;
}

Json lock_fields(const std::optional<std::string>& state) {
  Json j = Json::object();
  std::optional<bool> locked = locked_from_state(state);
  if (!locked) return j;
  j["workstation_locked"] = *locked;
  j["console_state"] = *state;
  return j;
}

std::optional<std::string> connect_state_name(std::int32_t session_state) {
  if (session_state < 0 || session_state >= static_cast<std::int32_t>(CONNECT_STATES.size())) return std::nullopt;
  return std::string(CONNECT_STATES[static_cast<std::size_t>(session_state)]);
}

ConsoleState decode_console_state(std::uint32_t session_id, const sessions::SessionInfo& info) {
  ConsoleState s;
  s.session_id = session_id;
  s.state = classify(info.user_name, info.session_flags);
  s.user_present = !info.user_name.empty();
  s.connect_state = connect_state_name(info.session_state);
  return s;
}

std::optional<sessions::SessionInfo> query_session(sessions::SessionApi& api, std::uint32_t session_id) {
  sessions::SessionQuery q = api.query_session(session_id);
  if (!q.ok()) {
    logger().debug("WTSSessionInfoEx(%s) failed: %s", session_id, q.error);
    return std::nullopt;
  }
  return q.info;
}

std::optional<ConsoleState> console_state(sessions::SessionApi& api) {
  try {
    const std::uint32_t id = api.active_console_session_id();
    if (id == NO_CONSOLE_SESSION) return std::nullopt;
    std::optional<sessions::SessionInfo> info = query_session(api, id);
    if (!info) return std::nullopt;
    return decode_console_state(id, *info);
  } catch (...) {
    // Callers poll this: a failure is an absent answer, not an error.
    logger().log_exception(core::logging::DEBUG, "console_state failed");
    return std::nullopt;
  }
}

std::optional<ConsoleState> console_state() { return console_state(sessions::system_sessions()); }

std::optional<std::int64_t> session_logon_time(sessions::SessionApi& api, std::uint32_t session_id) {
  try {
    std::optional<sessions::SessionInfo> info = query_session(api, session_id);
    if (!info || info->user_name.empty() || info->logon_time == 0) return std::nullopt;
    return info->logon_time;
  } catch (...) {
    logger().log_exception(core::logging::DEBUG, "session_logon_time failed");
    return std::nullopt;
  }
}

std::optional<std::int64_t> session_logon_time(std::uint32_t session_id) {
  return session_logon_time(sessions::system_sessions(), session_id);
}

std::optional<bool> workstation_locked(sessions::SessionApi& api) {
  std::optional<ConsoleState> s = console_state(api);
  if (!s) return std::nullopt;
  return locked_from_state(s->state);
}

std::optional<bool> workstation_locked() { return workstation_locked(sessions::system_sessions()); }

}  // namespace talvenor::machine
