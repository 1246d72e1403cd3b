// The user principal name (UPN) of an account SID on this machine.
//
// Two places are asked, in this order: the live logon sessions and the
// identity-store cache in the machine hive. The first candidate shaped like
// a UPN wins; otherwise the answer is empty. A source that cannot be read is
// logged at DEBUG and never fails the call. No state: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logon/sessions/monitor_users.h"
#include "platform/registry.h"

namespace talvenor::logon::cp_account_names {

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.cp_account_names";
// Both {sid} are replaced by the same SID text; under HKLM.
inline constexpr std::string_view _IDENTITY_CACHE = "SOFTWARE\\Microsoft\\IdentityStore\\Cache\\{sid}\\IdentityCache\\{sid}";

// The logon sessions to scan (default: get_logon_sessions).
using SessionSource = std::function<std::vector<monitor_users::LogonSession>()>;
// Value name -> text: at most "UserName" and "DisplayName".
using IdentityRecord = std::map<std::string, std::string>;
// Reads the identity-store record of a SID text (default: _identity_cache).
using IdentityCacheReader = std::function<IdentityRecord(const std::string& sid)>;

// The UPN of `sid`, or "".
std::string upn_for_sid(std::optional<std::string_view> sid, const SessionSource& sessions = {},
                        const IdentityCacheReader& identity_cache = {});

// "user@domain": both sides non-blank around the first "@".
bool _looks_like_upn(std::optional<std::string_view> value);
// Text as it is; "" for none.
std::string _sid_text(const std::optional<std::string>& sid);
// A binary SID in its text form; "" when it cannot be converted.
std::string _sid_text(std::span<const std::uint8_t> sid);
// get_logon_sessions, or an empty list (logged) when it fails.
std::vector<monitor_users::LogonSession> _live_sessions();
// The identity-store record from `hive` (default: the process hive). A key
// that is missing or refused gives an empty record; texts only.
IdentityRecord _identity_cache(const std::string& sid);
IdentityRecord _identity_cache(const std::string& sid, platform::Registry& hive);
// "UserName" then "DisplayName" through `read`; a value whose read fails with
// any registry error is left out and the next one is still read.
using ValueReader = std::function<platform::RegistryValue(std::string_view name)>;
IdentityRecord _identity_values(const ValueReader& read);
// S-1-<digits>(-<digits>)+, "S" in either case: the only SIDs that go into
// a registry path.
bool _is_sid_path_safe(std::string_view sid);

}  // namespace talvenor::logon::cp_account_names
