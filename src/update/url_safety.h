// Strict checks of the https addresses that decide what the agent downloads.
//
// `strict_https` accepts only a plain https address (no credentials, no
// character two URL parsers could read differently, a valid port, a host)
// and gives back its one canonical text; callers fetch that text, not the
// one they were given. The functions are pure and never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::update {

// True when `url` holds a character of code 32 or below, 127 or above, or a
// backslash.
bool _bad_char(std::string_view url);

// The canonical address ("https://", lower-case host, ":port" when given,
// the path or "/", "?query" when non-empty), or none as a refusal.
std::optional<std::string> strict_https(std::optional<std::string_view> url);

// Lower-case host of the canonical address; "" when refused.
std::string host_of(std::optional<std::string_view> url);

// True when `url` passes strict_https and its host is one of `hosts`
// (entries trimmed and lower-cased; empty entries never match).
bool https_url_on_hosts(std::optional<std::string_view> url, const std::vector<std::string>& hosts);

// `text` with every byte but the unreserved ones (ASCII letters, digits,
// "-._~") and those in `safe` written as %XX, upper-case hex.
std::string percent_encode(std::string_view text, std::string_view safe = "");

}  // namespace talvenor::update
