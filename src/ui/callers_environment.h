// What a window run as root keeps of the environment of whoever started it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::ui {

// As root (sudo -E, a root shell with a user's environment), drops every variable through
// which the caller names a file, folder or library that the toolkit, OpenSSL, iconv or the
// locale loader would read; a display cookie file that is not a plain file is dropped too.
// Does nothing for any other account. Called before the window's first use of those
// libraries, and again before each interpreter (a later change of the environment is undone
// too).
void drop_callers_environment();

// As root, the display's cookie file as Xlib is to read it while a display opens: a private
// in-memory copy of the caller's file, taken once through one descriptor checked to be a
// plain file, so a FIFO or another file swapped in after the check is never opened. The
// environment keeps the caller's own path for the programs the window starts as the desktop
// user. Nothing when there is no cookie file to take, or for any other account.
std::optional<std::string> private_cookie_file();

// The variables drop_callers_environment removes, for the tests.
std::span<const std::string_view> callers_file_variables();

}  // namespace talvenor::ui
