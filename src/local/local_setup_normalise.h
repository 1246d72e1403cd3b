// The forms in which bridge serials and badge MAC addresses are compared and
// shown, and the bridge-mode word of a bridge-settings section. Used by the
// device probes, the topology builder and the settings window's checks.
//
// A value is any JSON value; its text is Python's str() of it, and a false
// value (null, false, 0, "", [] or {}) has the empty text. Texts are UTF-8;
// bytes outside valid UTF-8 count as single characters that are neither
// letters nor digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor::local::local_setup {

using Record = nlohmann::ordered_json;

// Python's truth of a JSON value: false for null, false, 0, 0.0, and an empty
// text, list or map.
bool truthy(const Record& value) noexcept;

// The value's text: "" for a false value, else Python's str() of it.
std::string value_text(const Record& value);

// The letters and digits (of any script, as str.isalnum) of the value's text,
// upper-cased: "ab-12 cd" gives "AB12CD"; null, false, 0 and "" give "".
std::string norm_serial(const Record& value);
std::string norm_serial(std::string_view text);
inline std::string norm_serial(const std::string& text) { return norm_serial(std::string_view(text)); }
inline std::string norm_serial(const char* text) { return norm_serial(std::string_view(text)); }

// norm_serial of the value in six pairs joined by ':' when it has exactly
// twelve characters (hexadecimal or not); otherwise the value's text
// upper-cased and otherwise unchanged ("ab:cd" gives "AB:CD").
std::string norm_mac(const Record& value);
std::string norm_mac(std::string_view text);
inline std::string norm_mac(const std::string& text) { return norm_mac(std::string_view(text)); }
inline std::string norm_mac(const char* text) { return norm_mac(std::string_view(text)); }

// "both", "smartcard", "fido" or "off" from a bridge-settings section's
// "fido_bridge_enabled" and "smartcard_bridge_enabled"; none when `settings`
// is not a map or neither key holds a value.
std::optional<std::string> bridge_mode(const Record& settings);

}  // namespace talvenor::local::local_setup
