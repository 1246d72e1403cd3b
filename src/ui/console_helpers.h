// Process-level helpers of the settings and enrollment command lines: the
// console test, elevation and its relaunch through pkexec, console output
// encoding, and the message-box report.
//
// Linux has no console process list, no console window and no icon in an
// ELF file: the console test is "standard output is a terminal", hiding the
// console does nothing and windows keep Tk's default icon.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dialogs.h"

namespace talvenor::ui::console_helpers {

inline constexpr std::string_view REPORT_TITLE = "Talvenor - Enroll this machine";

// Standard output exists and is a terminal.
bool _is_inherited_console();
// The effective user is root.
bool _is_elevated();

// The command line a Microsoft C runtime splits back into `args`. The Linux
// relaunch passes a vector instead; this is the Windows form.
std::string crt_join(const std::vector<std::string>& args);

// pkexec's argument vector: pkexec, env, DISPLAY=… and XAUTHORITY=… (those
// in `env`; pkexec clears them), the executable, `mode`, `raw`, the marker.
std::vector<std::string> elevated_argv(const std::filesystem::path& pkexec, const std::filesystem::path& exe,
                                       std::string_view mode, const std::vector<std::string>& raw,
                                       const std::map<std::string, std::string>& env);
// pkexec's statuses for a prompt dismissed and for rights refused.
inline constexpr int PKEXEC_DISMISSED = 126;
inline constexpr int PKEXEC_NOT_AUTHORIZED = 127;
// Starts this executable again through pkexec. A window (`foreground` false)
// is started detached: 0 once pkexec has started. The text and JSON modes run
// it in the foreground with our standard streams, so their output reaches the
// caller: the elevated run's status. None without pkexec, on any failure to
// start, and when pkexec reports the prompt declined or the rights refused.
std::optional<int> relaunch_elevated_as(std::string_view mode, const std::vector<std::string>& raw,
                                        bool foreground = false);
// The enrollment command's relaunch ("--show-enrollment").
std::optional<int> _relaunch_elevated(const std::vector<std::string>& raw, bool foreground = false);

// Standard output and error write "?" for each character that the locale's
// encoding (UTF-8 or not) cannot represent.
void _enable_utf8_stdout();

// No console window to hide on Linux.
void _hide_console();
// No icon source on Linux (none is embedded or shipped).
std::optional<std::filesystem::path> _window_icon_source();
// Sets the source as Tk's default icon; without one nothing changes.
void _apply_window_icon(tk::Interp& interp, const std::string& root);

// Makes the report's message boxes (null: Tk's own).
using DialogsFactory = std::function<std::unique_ptr<Dialogs>(tk::Interp&)>;
// `gui` false: `msg` as one line on standard error. `gui` true: a message box
// (an information box for `kind` "info") over a hidden topmost Tk root; when
// Tk cannot be had, standard error instead.
void _report(const std::string& msg, bool gui, const std::string& kind = "error", const DialogsFactory& dialogs = {});

}  // namespace talvenor::ui::console_helpers
