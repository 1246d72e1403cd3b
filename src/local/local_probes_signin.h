// Sign-in policy probes: how Windows will treat sign-in on this machine. The
// credential-provider exclusion list, S mode, the cloud-sync switch, and
// Windows' own security-key sign-in (its policy source, whether its FIDO
// provider is registered, switched off or excluded).
//
// They read the registry through the module's readers (local_probes_machine.h)
// and keep nothing between calls. The records' keys, key orders and words are
// what the settings window reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "local/local_probes_machine.h"
#include "settings/cloud_sync_config.h"

namespace talvenor::local::local_setup {

// Windows' own FIDO credential provider.
inline constexpr std::string_view FIDO_CREDPROV_CLSID = "{F8A1793B-7873-4046-B2A7-1F318747F427}";
inline constexpr std::string_view PROVIDERS =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers";
inline constexpr std::string_view FIDO_GPO = "SOFTWARE\\Policies\\Microsoft\\FIDO";
inline constexpr std::string_view FIDO_CSP = "SOFTWARE\\Microsoft\\Policies\\PassportForWork\\SecurityKey";
inline constexpr std::string_view SHARED_PC = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedPC";
inline constexpr std::string_view EXCLUDED = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
// Where a ProgID names its class.
inline constexpr std::string_view CLASSES = "SOFTWARE\\Classes";

inline constexpr std::string_view NOT_A_STRING_VALUE = "it is not a string value (REG_SZ)";

// The whole text is a braced CLSID: "{" 8-4-4-4-12 hexadecimal digits (either
// case) "}", nothing before or after.
bool CLSID_RE(std::string_view text);

// {"clsids": [...], "ignored": null or the reason Windows ignores the list}.
// A registry failure other than "not found" reaches the caller.
Record excluded_providers(const Machine& machine = {});
// The upper-case CLSID text of one list entry: a braced CLSID, or a ProgID
// whose class the registry names; none otherwise. Never fails.
std::optional<std::string> _clsid_of(std::string_view piece, const Machine& machine = {});
// Whether Windows runs in S mode; none when it cannot be told (always on
// Linux, which has no lockdown library). Never fails.
std::optional<bool> _s_mode(const Machine& machine = {});

// The cloud-sync switch with its source, and the console address with its.
using CloudSyncRead = std::function<settings::CloudSyncState()>;
using CloudSyncUrl = std::function<settings::SourcedText()>;
// {"enabled", "where", "source", "unreadable", "url"}. An empty reader is the
// process-wide cloud-sync configuration's. Failures reach the caller.
Record cloud_sync_status(const CloudSyncRead& read = {}, const CloudSyncUrl& url = {});

// {"policy", "source", "registered", "disabled", "excluded_providers",
// "excluded_list_ignored", "excluded"}, with "error" and "excluded_error" in
// place of the part that failed. Never fails.
Record security_key_signin(const Machine& machine = {});

}  // namespace talvenor::local::local_setup
