#include "logon/sessions/monitor_users.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/logging.h"
#include "core/pytext.h"
#include "machine/computer_info.h"
#include "machine/console_session.h"

namespace talvenor::logon::monitor_users {

namespace ps = platform::sessions;

namespace {

core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger("talvenor_durer.monitor_users");
  return log;
}

ps::SessionApi& api_of(const Sources& s) { return s.api ? *s.api : ps::system_sessions(); }

std::optional<std::string> passwd_name(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 && size < (1 << 20) ? static_cast<std::size_t>(size) : 16384);
  for (int tries = 0; tries < 6; ++tries) {
    passwd pw{};
    passwd* found = nullptr;
    int r = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (r == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != 0 || found == nullptr || found->pw_name == nullptr) return std::nullopt;
    return std::string(found->pw_name);
  }
  return std::nullopt;
}

std::string netbios_name() {
  const Json names = machine::get_computer_names();
  if (auto it = names.find("netbios"); it != names.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// Windows logon types of a logind session.
std::uint32_t logon_type_of(const ps::LogindSessionRecord& r) {
  if (r.remote) return 10;
  if (r.session_class == "greeter" || r.session_class.rfind("user", 0) == 0) return 2;
  if (r.session_class == "background") return 4;
  return 5;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

bool _is_user_sid(std::string_view sid_str) {
  if (sid_str.empty()) return false;
  for (std::string_view p : _SERVICE_SID_PREFIXES) {
    if (sid_str.substr(0, p.size()) == p) return false;
  }
  return true;
}

std::string _sid_to_string(const std::optional<std::string>& sid) { return sid ? *sid : std::string(); }

std::tuple<bool, bool, int> _score_logon_session(const LogonSession& si) {
  const std::string user = si.UserName.value_or("");
  int rank = 0;
  if (si.LogonType) {
    switch (*si.LogonType) {
      case 2: rank = 3; break;
      case 10: rank = 2; break;
      case 11: rank = 1; break;
      default: break;
    }
  }
  return {_is_user_sid(_sid_to_string(si.Sid)), !user.empty(), rank};
}

Json session_record(const WtsSession& wts, const LogonSession& chosen) {
  Json rec = Json::object();
  rec["UserName"] = or_null(chosen.UserName);
  rec["LogonDomain"] = or_null(chosen.LogonDomain);
  rec["Upn"] = or_null(chosen.Upn);
  rec["DnsDomainName"] = or_null(chosen.DnsDomainName);
  rec["IsActive"] = wts.State == WTS_ACTIVE;
  rec["SessionState"] = wts.State;
  rec["Sid"] = _sid_to_string(chosen.Sid);
  rec["LogonId"] = chosen.LogonId ? Json(core::pytext::format("0x%x", *chosen.LogonId)) : Json(nullptr);
  rec["LogonType"] = or_null(chosen.LogonType);
  rec["AuthenticationPackage"] = or_null(chosen.AuthenticationPackage);
  rec["LogonServer"] = or_null(chosen.LogonServer);
  rec["LogonTime"] = chosen.LogonTime ? Json(std::to_string(*chosen.LogonTime)) : Json(nullptr);
  rec["UserFlags"] = or_null(chosen.UserFlags);
  return rec;
}

std::vector<LogonSession> logon_sessions_from(const ps::SessionListing& listing, const Sources& sources) {
  std::vector<LogonSession> out;
  std::optional<std::string> computer;
  for (const auto& r : listing.sessions) {
    std::optional<std::uint32_t> number = ps::session_number(r.id);
    if (!number) {
      logger().debug("Skipping logind session %r: it has no session number", r.id);
      continue;
    }
    if (r.error != 0) {
      logger().debug("Failed to retrieve info for Logon ID %d: %s", *number, std::strerror(r.error));
      continue;
    }
    if (!computer) computer = sources.computer_name ? sources.computer_name() : netbios_name();
    LogonSession s;
    s.LogonId = *number;
    s.Session = *number;
    s.UserName = sources.user_name ? sources.user_name(r.uid) : passwd_name(r.uid);
    s.LogonDomain = *computer;
    s.LogonServer = *computer;
    s.AuthenticationPackage = r.service;
    s.LogonType = logon_type_of(r);
    s.Sid = r.session_class == "greeter" ? "S-1-5-90-0-" + std::to_string(*number)
                                         : "S-1-22-1-" + std::to_string(r.uid);
    const std::int64_t ft = ps::filetime_from_unix_usec(r.timestamp_usec);
    if (ft != 0) s.LogonTime = ft;
    s.DnsDomainName = "";
    s.Upn = "";
    s.UserFlags = 0;
    if (std::string upn = _get_upn_via_lsa(s.LogonId); !upn.empty()) s.Upn = upn;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<WtsSession> wts_sessions_from(const ps::SessionListing& listing) {
  std::vector<WtsSession> out;
  for (const auto& r : listing.sessions) {
    std::optional<std::uint32_t> number = ps::session_number(r.id);
    const std::int32_t state = ps::connect_state_from_logind(r.state);
    // A session logind is still opening (or names oddly) is not a terminal
    // session yet.
    if (!number || r.error != 0 || state < 0) continue;
    out.push_back({*number, static_cast<std::uint32_t>(state)});
  }
  return out;
}

Json session_map(const std::vector<LogonSession>& logons, const std::vector<WtsSession>& sessions) {
  auto& log = logger();
  Json map = Json::object();
  log.debug("Reading sessions.");
  log.debug("Session dwCount=%d", sessions.size());
  for (const WtsSession& wts : sessions) {
    log.debug("sessionId %d Active=%s", wts.SessionId, wts.State == WTS_ACTIVE ? "True" : "False");
    const LogonSession* chosen = nullptr;
    std::tuple<bool, bool, int> best;
    for (const LogonSession& si : logons) {
      if (si.Session != wts.SessionId || !si.LogonType) continue;
      bool user_type = false;
      for (std::uint32_t t : _USER_LOGON_TYPES) user_type = user_type || *si.LogonType == t;
      if (!user_type) continue;
      auto score = _score_logon_session(si);
      if (!chosen || score > best) {
        chosen = &si;
        best = score;
      }
    }
    if (!chosen || !_is_user_sid(_sid_to_string(chosen->Sid))) continue;
    map[std::to_string(wts.SessionId)] = session_record(wts, *chosen);
  }
  return map;
}

std::string _get_upn_via_lsa(std::optional<std::uint64_t>) { return {}; }

namespace {
ps::SessionListing listing_or_throw(const Sources& sources) {
  ps::SessionListing listing = api_of(sources).list_sessions();
  if (!listing.ok()) {
    throw ps::SessionApiError("cannot list the logon sessions: " + std::string(std::strerror(listing.error)));
  }
  return listing;
}
}  // namespace

std::vector<LogonSession> get_logon_sessions(const Sources& sources) {
  return logon_sessions_from(listing_or_throw(sources), sources);
}

Json ListSessions(const Sources& sources) {
  // One listing serves both the logon sessions and the terminal sessions.
  const ps::SessionListing listing = listing_or_throw(sources);
  return session_map(logon_sessions_from(listing, sources), wts_sessions_from(listing));
}

std::optional<bool> is_workstation_locked(const Sources& sources) {
  return machine::workstation_locked(api_of(sources));
}

void DisconnectActiveSessions(const Sources& sources) {
  auto& log = logger();
  log.debug("Reading sessions.");
  ps::SessionListing listing;
  try {
    listing = api_of(sources).list_sessions();
  } catch (...) {
    return;
  }
  if (!listing.ok()) return;
  for (const WtsSession& wts : wts_sessions_from(listing)) {
    if (wts.State != WTS_ACTIVE) continue;
    log.debug("Disconnecting session ID: %d", wts.SessionId);
    // logind signs a user out (TerminateSession) but cannot disconnect.
    log.debug("Error disconnecting session: %d", ERROR_NOT_SUPPORTED);
  }
}

}  // namespace talvenor::logon::monitor_users
