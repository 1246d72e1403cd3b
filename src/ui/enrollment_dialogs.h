// The enrollment window's dialogs, their Tk-free parts: the diagnostics
// summary (a snapshot of what the window knows, one labelled line each).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ui/enrollment_window.h"

namespace talvenor::ui::enrollment_dialogs {

inline constexpr std::string_view DIAGNOSTICS_TITLE = "Talvenor - Enrollment diagnostics";
inline constexpr int DIAGNOSTICS_WIDTH_CHARS = 90;

// The summary's lines for the window state, this computer's name and the
// key store's state file; 15 lines and one "Note" line per setting note.
std::vector<std::string> diagnostics_lines(const enrollment_window::Holder& holder, const std::string& machine,
                                           const std::filesystem::path& state_path);
// The lines joined by "\n", none after the last: what is shown and copied.
std::string diagnostics_text(const std::vector<std::string>& lines);

}  // namespace talvenor::ui::enrollment_dialogs
