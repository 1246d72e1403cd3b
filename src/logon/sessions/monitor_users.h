// Who is signed in to the PC: the terminal sessions with their users.
//
// Linux: a terminal session is a logind session (its number from
// sessions::session_number, its connect state from its logind State), and
// each logind session stands for one logon session of its own: LogonId and
// Session are the session number, UserName the passwd name of its uid,
// LogonDomain and LogonServer the NetBIOS computer name,
// AuthenticationPackage the PAM service, Sid "S-1-22-1-<uid>" (a greeter
// "S-1-5-90-0-<number>", which drops out like a window-manager logon). There
// is no LSA: no direct UPN read, DnsDomainName and Upn are empty.
//
// Plain functions without state: every call asks logind afresh.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sessions.h"

namespace talvenor::logon::monitor_users {

using Json = nlohmann::ordered_json;

inline constexpr std::uint32_t WTS_CURRENT_SERVER_HANDLE = 0;
inline constexpr std::uint32_t WTS_ACTIVE = 0;
inline constexpr std::array<std::uint32_t, 3> _USER_LOGON_TYPES = {2, 10, 11};
inline constexpr std::array<std::string_view, 8> _SERVICE_SID_PREFIXES = {
    "S-1-5-17", "S-1-5-18", "S-1-5-19", "S-1-5-20", "S-1-5-80-", "S-1-5-83-", "S-1-5-90-", "S-1-5-96-",
};
// Windows' "not supported": logind cannot disconnect a session.
inline constexpr int ERROR_NOT_SUPPORTED = 50;

// One logon session. An absent member is null in the session record.
struct LogonSession {
  std::optional<std::uint64_t> LogonId;
  std::optional<std::string> UserName;
  std::optional<std::string> LogonDomain;
  std::optional<std::string> AuthenticationPackage;
  std::optional<std::uint32_t> LogonType;
  std::uint32_t Session = 0;
  std::optional<std::string> Sid;  // SID text; none when the logon has no SID
  std::optional<std::int64_t> LogonTime;  // FILETIME; none when unknown
  std::optional<std::string> LogonServer;
  std::optional<std::string> DnsDomainName;
  std::optional<std::string> Upn;
  std::optional<std::uint32_t> UserFlags;
};

// One terminal session.
struct WtsSession {
  std::uint32_t SessionId = 0;
  std::uint32_t State = 0;  // connect-state number
};

// Where the queries read from; each member left empty is the real source.
struct Sources {
  platform::sessions::SessionApi* api = nullptr;  // null: logind
  // The passwd name of a uid, none without an entry (default getpwuid_r).
  std::function<std::optional<std::string>(std::uint32_t)> user_name;
  // The NetBIOS computer name (default: the machine's).
  std::function<std::string()> computer_name;
};

// ---- Pure rules ------------------------------------------------------------------

bool _is_user_sid(std::string_view sid_str);
// The SID text; empty for none.
std::string _sid_to_string(const std::optional<std::string>& sid);
// (user SID, user name not empty, logon-type rank 3/2/1 for 2/10/11, else 0).
std::tuple<bool, bool, int> _score_logon_session(const LogonSession& si);
// The session record (keys in event order) of a terminal session and the
// logon session chosen for it.
Json session_record(const WtsSession& wts, const LogonSession& chosen);
// Logon sessions and terminal sessions of one logind listing; the logon
// sessions whose properties could not be read are left out (DEBUG line).
std::vector<LogonSession> logon_sessions_from(const platform::sessions::SessionListing& listing,
                                              const Sources& sources = {});
std::vector<WtsSession> wts_sessions_from(const platform::sessions::SessionListing& listing);
// The session map (keyed by the decimal session id) of the logon sessions and
// terminal sessions.
Json session_map(const std::vector<LogonSession>& logons, const std::vector<WtsSession>& sessions);

// ---- Queries ---------------------------------------------------------------------

// No LSA on Linux: always empty.
std::string _get_upn_via_lsa(std::optional<std::uint64_t> logon_id_int);

// The logon sessions; platform::sessions::SessionApiError when logind cannot
// list them.
std::vector<LogonSession> get_logon_sessions(const Sources& sources = {});
// The session map: {"<id>": session record, ...}; fails as get_logon_sessions.
Json ListSessions(const Sources& sources = {});
// workstation_locked of the console session: true, false or none.
std::optional<bool> is_workstation_locked(const Sources& sources = {});
// Logs each active session and that it cannot be disconnected; never fails.
void DisconnectActiveSessions(const Sources& sources = {});

}  // namespace talvenor::logon::monitor_users
