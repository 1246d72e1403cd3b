/*
 * Finds the user principal name that belongs to a SID. upn_for_sid() looks through the logon
 * sessions first and turns to the identity cache in the registry when they give no usable name.
 * Both sources can be replaced by the caller, and a failure in either is logged at debug level and
 * treated as no result. An empty string means that no name was found.
 */
#include "logon/names/cp_account_names.h"

#include "core/logging.h"
#include "core/pytext.h"
#include "core/sid.h"

namespace talvenor::logon::cp_account_names {

namespace pytext = core::pytext;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

// The pattern is copied piece by piece, and i moves past the five characters of the placeholder.
// Inserted text is not scanned again. At the last piece the oversized length makes substr run to
// the end.
std::string replace_sid(std::string_view pattern, std::string_view sid) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const std::size_t at = pattern.find("{sid}", i);
    out.append(pattern.substr(i, at - i));
    if (at == std::string_view::npos) break;
    out.append(sid);
    i = at + 5;
  }
  return out;
}

std::string upper(std::string_view text) { return pytext::upper(text); }

}  // namespace

// Splits at the first @ and needs something other than white space on both sides: "a@b" passes,
// "a@" and "@b" do not.
bool _looks_like_upn(std::optional<std::string_view> value) {
  const std::string_view text = pytext::strip(value.value_or(""));
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  return !pytext::strip(text.substr(0, at)).empty() && !pytext::strip(text.substr(at + 1)).empty();
}

std::string _sid_text(const std::optional<std::string>& sid) { return sid.value_or(""); }

std::string _sid_text(std::span<const std::uint8_t> sid) {
  if (sid.empty()) return {};
  return core::sid::binary_to_string(sid).value_or("");
}

// The end of the text closes a group just as a hyphen does. S-1-5-18 has the groups 5 and 18 and
// passes; S-1-5 has one group and fails; S-1-5- fails on its empty last group.
bool _is_sid_path_safe(std::string_view sid) {
  if (sid.size() < 4 || (sid[0] != 'S' && sid[0] != 's') || sid.substr(1, 3) != "-1-") return false;
  int groups = 0;
  std::size_t digits = 0;
  for (std::size_t i = 4; i <= sid.size(); ++i) {
    if (i == sid.size() || sid[i] == '-') {
      if (digits == 0) return false;
      ++groups;
      digits = 0;
    } else if (sid[i] >= '0' && sid[i] <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return groups >= 2;
}

std::vector<monitor_users::LogonSession> _live_sessions() {
  try {
    return monitor_users::get_logon_sessions();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "account_names: logon sessions unreadable");
    return {};
  }
}

// A missing or denied key gives an empty record; other exceptions pass on to the caller.
IdentityRecord _identity_cache(const std::string& sid, platform::Registry& hive) {
  std::optional<platform::RegistryKey> key;
  try {
    key.emplace(hive.open_key(platform::HKLM, replace_sid(_IDENTITY_CACHE, sid)));
  } catch (const platform::RegistryNotFound&) {
    return {};
  } catch (const platform::RegistryAccessDenied&) {
    return {};
  }
  return _identity_values([&](std::string_view name) { return key->get_value(name); });
}

IdentityRecord _identity_values(const ValueReader& read) {
  IdentityRecord out;
  for (const char* name : {"UserName", "DisplayName"}) {
    try {
      const platform::RegistryValue value = read(name);
      // Text values only: any other type reads as empty text.
      out[name] = value.type == platform::REG_SZ || value.type == platform::REG_EXPAND_SZ ? value.as_string() : "";
    } catch (const platform::RegistryError&) {
      // Any registry error skips this value only; the next one is still read.
    }
  }
  return out;
}

IdentityRecord _identity_cache(const std::string& sid) { return _identity_cache(sid, *platform::default_registry()); }

std::string upn_for_sid(std::optional<std::string_view> sid, const SessionSource& sessions,
                        const IdentityCacheReader& identity_cache) {
  const std::string target(pytext::strip(sid.value_or("")));
  const std::string target_upper = upper(target);
  // This check also means that a session without a readable SID, whose text is empty, can never
  // match below.
  if (!target_upper.starts_with("S-1-")) return {};

  try {
    const std::vector<monitor_users::LogonSession> records = sessions ? sessions() : _live_sessions();
    for (const monitor_users::LogonSession& record : records) {
      if (upper(_sid_text(record.Sid)) != target_upper) continue;
      const std::string candidate(pytext::strip(record.Upn.value_or("")));
      // A matching session without a usable name does not end the scan, as a later session of the
      // same SID may have one.
      if (_looks_like_upn(candidate)) return candidate;
    }
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "account_names: session scan failed");
  }

  // The SID arrives over the logon pipe: only a plain SID goes into a key path.
  if (!_is_sid_path_safe(target)) return {};
  try {
    const IdentityRecord record = identity_cache ? identity_cache(target) : _identity_cache(target);
    // UserName is tried before DisplayName, and a name that does not look like a UPN is passed
    // over.
    for (const char* name : {"UserName", "DisplayName"}) {
      const auto it = record.find(name);
      if (it == record.end()) continue;
      const std::string candidate(pytext::strip(it->second));
      if (_looks_like_upn(candidate)) return candidate;
    }
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "account_names: identity cache unreadable");
  }
  return {};
}

}  // namespace talvenor::logon::cp_account_names
