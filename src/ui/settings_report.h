// The settings as one block of plain text (for a console, or pasted into a
// message to support), and printing that never fails on a character the
// console cannot show.
#pragma once

#include <string>
#include <string_view>

#include "ui/control_link.h"

namespace talvenor::ui::settings_report {

// The report of a state document (`get_state`), lines joined by "\n", no
// line feed after the last. `host` is the header's computer name.
std::string _as_text(const LinkJson& state, std::string_view host);
// The same with the computer's network host name (gethostname).
std::string _as_text(const LinkJson& state);

// Writes `text` and a line feed to standard output, "?" in place of each
// character the output's encoding cannot represent. std::runtime_error when
// the write fails all the same.
void _print_safely(const std::string& text);

// True when the environment's locale encodes UTF-8.
bool locale_is_utf8();
// `text` with "?" for every byte that is not valid UTF-8 and, with
// `ascii_only`, for every code point above U+007F.
std::string replace_unencodable(std::string_view text, bool ascii_only);

}  // namespace talvenor::ui::settings_report
