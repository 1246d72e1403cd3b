// User sessions: our layer for the Windows terminal-services session API.
//
// Linux implementation: systemd-logind over sd-bus. The console session is
// the active session of seat0; its record is read afresh on every query from
// the session's logind properties (Name, Class, State, LockedHint,
// Timestamp). Nothing is cached and no connection is shared: each call opens
// its own bus connection, so calls from any thread never meet.
//
// Session identifiers are 32-bit numbers as on Windows. logind names sessions
// by text: "N" (audit session numbers) is N, "cN" (sessions without an audit
// number) is 0x80000000 | N; a session named otherwise cannot be addressed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform::sessions {

// What the console session query returns when no session is attached.
inline constexpr std::uint32_t NO_CONSOLE_SESSION = 0xFFFFFFFFu;

// Connect-state numbers, as Windows numbers them.
inline constexpr std::int32_t CONNECT_ACTIVE = 0;
inline constexpr std::int32_t CONNECT_CONNECTED = 1;
inline constexpr std::int32_t CONNECT_DISCONNECTED = 4;
inline constexpr std::int32_t CONNECT_UNKNOWN = -1;

// Lock-state flags, as Windows numbers them.
inline constexpr std::int32_t SESSION_FLAGS_LOCKED = 0;
inline constexpr std::int32_t SESSION_FLAGS_UNLOCKED = 1;
inline constexpr std::int32_t SESSION_FLAGS_UNKNOWN = -1;

// Windows FILETIME of the Unix epoch (100 ns units since 1601-01-01 UTC).
inline constexpr std::int64_t FILETIME_UNIX_EPOCH = 116444736000000000LL;

// The fields of one session that the system reads.
struct SessionInfo {
  std::uint32_t session_id = 0;
  std::int32_t session_state = CONNECT_UNKNOWN;  // connect-state number
  std::int32_t session_flags = SESSION_FLAGS_UNKNOWN;  // lock state
  std::string user_name;  // bare account name; empty when nobody is signed in
  std::int64_t logon_time = 0;  // FILETIME; 0 when unknown
};

// A session query: the record, or the error code of a failed query.
struct SessionQuery {
  int error = 0;  // 0 on success; otherwise a positive errno-style code
  SessionInfo info;
  bool ok() const { return error == 0; }
};

// One session of logind's list with the properties the logon records use.
// A property of the wrong D-Bus type keeps its default; `error` is set when
// the session's properties could not be read at all.
struct LogindSessionRecord {
  std::string id;  // logind's name ("3", "c1", or anything else logind uses)
  std::uint32_t uid = 0;
  std::string user;  // user name as ListSessions gives it
  std::string seat;
  std::string session_class;
  std::string type;
  std::string service;  // the PAM service
  std::string state;
  bool remote = false;
  std::optional<bool> locked_hint;
  std::uint64_t timestamp_usec = 0;
  int error = 0;  // errno-style code of a failed property read, else 0
};

// The session list, or the error code of a failed listing.
struct SessionListing {
  int error = 0;
  std::vector<LogindSessionRecord> sessions;
  bool ok() const { return error == 0; }
};

// A failure to reach the session service at all (not a failed query).
class SessionApiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer of a session disconnect: whether it was taken, and the
// Windows error code of a refusal.
struct DisconnectResult {
  bool ok = false;
  std::uint32_t last_error = 0;
};
// ERROR_NOT_SUPPORTED: logind cannot detach a session from its seat.
inline constexpr std::uint32_t DISCONNECT_NOT_SUPPORTED = 50;

class SessionApi {
 public:
  virtual ~SessionApi() = default;
  // The console session's identifier, or NO_CONSOLE_SESSION. Throws
  // SessionApiError when the session service cannot be asked.
  virtual std::uint32_t active_console_session_id() = 0;
  // The session's record, or the error code of a failed query.
  virtual SessionQuery query_session(std::uint32_t session_id) = 0;
  // Asks logind to lock the session (LockSession, which the session's screen
  // locker answers), waiting at most LOCK_SESSION_TIMEOUT. 0 when logind took
  // the request, else an errno-style code; whether the session really locked
  // shows in its lock state (LockedHint) afterwards.
  virtual int lock_session(std::uint32_t session_id);
  // Every session logind knows, in its order, each with its properties.
  // Default: the listing fails with ENOSYS.
  virtual SessionListing list_sessions();
  // Detaches the session from its station (its programs keep running);
  // `wait`: return only once done. Linux has no such operation: the default,
  // used by the logind implementation, answers false with
  // DISCONNECT_NOT_SUPPORTED.
  virtual DisconnectResult disconnect_session(std::uint32_t session_id, bool wait);
};

inline constexpr std::uint64_t LOCK_SESSION_TIMEOUT_USEC = 5'000'000;
// The longest any other logind call of this layer waits for its answer.
inline constexpr std::uint64_t LOGIND_CALL_TIMEOUT_USEC = 5'000'000;

// The logind implementation (process-wide, stateless).
SessionApi& system_sessions();

// ---- Pure helpers of the logind implementation (exposed for tests) ----------

// "2" -> 2, "c3" -> 0x80000003; nullopt for any other name or a number that
// does not fit.
std::optional<std::uint32_t> session_number(std::string_view logind_id);
// The inverse of session_number.
std::string logind_session_id(std::uint32_t session_id);

// logind State ("active", "online", "closing") as a connect-state number.
std::int32_t connect_state_from_logind(std::string_view state);
// logind Timestamp (microseconds since 1970, realtime) as FILETIME; 0 stays 0
// (unknown), as does a value out of range.
std::int64_t filetime_from_unix_usec(std::uint64_t usec);

// The record of a session from its logind properties: the user name only for
// class "user" (a greeter's account is nobody signed in); LockedHint absent
// gives SESSION_FLAGS_UNKNOWN.
struct LogindSessionProperties {
  std::string name;
  std::string session_class;
  std::string state;
  std::optional<bool> locked_hint;
  std::uint64_t timestamp_usec = 0;
};
SessionInfo session_info_from_logind(std::uint32_t session_id, const LogindSessionProperties& props);

}  // namespace talvenor::platform::sessions
