// Stand-ins for the window's pages, job display and platform touches that later windows
// build: each takes its absent path, so the shell runs without them.
#include <chrono>
#include <stdexcept>

#include "ui/console_helpers.h"
#include "ui/settings_files.h"
#include "ui/settings_report.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

void SettingsWindow::_build_devices_tab(const std::string& book) { _scrolling_page(book, "Devices"); }
void SettingsWindow::_build_install_tab(const std::string& book) { _scrolling_page(book, "Install updates"); }
// The Pairing page's remembered badges stand at row 0; its setting cards are not built yet.
void SettingsWindow::_build_field_tab(const std::string& book, const std::string& title,
                                      const std::vector<std::string>&, const std::vector<settings_ui::Row>&) {
  const std::string inner = _scrolling_page(book, title);
  if (title == "Pairing") _build_pairings_table(inner);
}
void SettingsWindow::_check_updates() {}
// Install cards do not draw jobs yet: every job shows in the job bar.
bool SettingsWindow::_in_its_card(const LinkJson&) { return false; }
void SettingsWindow::_show_job_log(const LinkJson&) {}

void SettingsWindow::_poll_topology(bool) {}
void SettingsWindow::_hide_console() { console_helpers::_hide_console(); }
void SettingsWindow::_apply_window_icon(const std::string& root) { console_helpers::_apply_window_icon(*interp_, root); }

void SettingsWindow::_topology_timer() { _later("topology", TOPOLOGY_MS, [this] { _topology_timer(); }); }

std::string SettingsWindow::_as_text(const LinkJson& state) { return settings_report::_as_text(state, _host_name()); }

std::string SettingsWindow::_export_note() {
  return settings_files::_export_note(&held.state, _host_name(), std::chrono::system_clock::now());
}

void SettingsWindow::_row_columns(const std::string& card) {
  interp_->call({"grid", "columnconfigure", card, "0", "-minsize", tk::num(_px(220))});
  interp_->call({"grid", "columnconfigure", card, "1", "-minsize", tk::num(_px(320))});
  interp_->call({"grid", "columnconfigure", card, "2", "-minsize", tk::num(_px(180))});
  interp_->call({"grid", "columnconfigure", card, "3", "-weight", "1"});
}

void SettingsWindow::_report(const std::string& msg, bool gui, const std::string& kind) {
  console_helpers::_report(msg, gui, kind);
}

}  // namespace talvenor::ui
