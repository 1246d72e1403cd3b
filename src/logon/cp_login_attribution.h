// Sign-in attribution: ties a Windows sign-in to what the logon screen did.
//
// This module holds the normal form of correlation identifiers, which the
// credential provider, the event envelope and the smart-card tagging all key
// their records by.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor::logon {

inline constexpr std::string_view INITIATOR_CP_CEREMONY = "cp_ceremony";
inline constexpr std::string_view INITIATOR_CP_NUDGE = "cp_nudge";
inline constexpr std::string_view INITIATOR_CP_CONNECT = "cp_connect";
inline constexpr std::string_view INITIATOR_WINDOWS = "windows";

// The canonical correlation identifier: white space and any mix of curly
// braces removed from both ends, lower case, and then exactly a GUID in
// 8-4-4-4-12 form of lower-case hex digits, returned without braces. Anything
// else (a non-string, a wrong shape) gives the empty string. Pure; never fails.
std::string normalize_corr(std::string_view corr);
std::string normalize_corr(const char* corr);
std::string normalize_corr(const std::string& corr);
std::string normalize_corr(const nlohmann::ordered_json& corr);

}  // namespace talvenor::logon
