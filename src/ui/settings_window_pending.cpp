// Window members that hand over to the console, report and file helpers.
#include <chrono>
#include <stdexcept>

#include "ui/console_helpers.h"
#include "ui/settings_files.h"
#include "ui/settings_report.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

// Passes the window's own data, namely its interpreter, the held state and the host name, to free
// helper functions, so that those helpers take what they need as arguments instead of reaching
// into the window.
void SettingsWindow::_hide_console() { console_helpers::_hide_console(); }
void SettingsWindow::_apply_window_icon(const std::string& root) { console_helpers::_apply_window_icon(*interp_, root); }

std::string SettingsWindow::_as_text(const LinkJson& state) { return settings_report::_as_text(state, _host_name()); }

// The clock is read at the moment of the call and handed in with the state's address, so the
// helper receives its time from here.
std::string SettingsWindow::_export_note() {
  return settings_files::_export_note(&held.state, _host_name(), std::chrono::system_clock::now());
}

void SettingsWindow::_report(const std::string& msg, bool gui, const std::string& kind) {
  console_helpers::_report(msg, gui, kind);
}

}  // namespace talvenor::ui
