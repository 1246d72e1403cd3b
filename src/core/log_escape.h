#pragma once

// Text that came from outside the agent (a peer, a device, a web page), made
// safe to put inside one log line: control characters, line breaks among them,
// and the backslash become escapes, so an outside value can never start a line
// of its own or pass for another record. Messages the agent writes itself keep
// their line breaks; only values wrapped here are escaped.
//
//   log.warning("Rejected session start from disallowed origin: %s", core::logging::outside(origin));

#include <string>
#include <string_view>

namespace talvenor::core::logging {

// "\n", "\r", "\t" and "\\" as those two-character escapes, every other byte
// below 0x20 and 0x7f as "\xHH"; all other bytes (UTF-8 included) unchanged.
std::string outside(std::string_view text);

// The control characters of a whole line escaped as outside() does, every
// other byte (the backslash included) as it stands: the guard of a sink whose
// lines mix our own text with values that may come from outside, so that no
// value missed at its call site starts a line of its own.
std::string one_line(std::string_view text);
// Whether `text` holds a control character (below 0x20, or 0x7f).
bool has_control(std::string_view text);

}  // namespace talvenor::core::logging
