// Confirming a bridge flash and an agent install, and the "Change address" button.
#include <unistd.h>

#include "core/json.h"
#include "ui/settings_ui_cards.h"
#include "ui/settings_ui_channels.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

namespace {

// Shows a refusal; true when the operation may go on to its question.
bool refuse(Dialogs& dialogs, const settings_ui::Confirm& confirm, const std::string& root) {
  const std::string title(settings_ui::_WINDOW_TITLE);
  if (confirm.box == settings_ui::Confirm::Box::error) {
    dialogs.error(title, confirm.text, root);
    return false;
  }
  if (confirm.box == settings_ui::Confirm::Box::info) {
    dialogs.info(title, confirm.text, root);
    return false;
  }
  return dialogs.ask_yes_no(title, confirm.text, root, Dialogs::Icon::warning, false);
}

}  // namespace

void SettingsWindow::_flash_bridge(const LinkJson& bridge, const std::string& channel, const std::string& version,
                                   bool allow_older) {
  if (_refuse_while_busy()) return;
  const settings_ui::Confirm confirm = settings_ui::flash_confirm(held.state, bridge, channel, version, allow_older);
  if (!refuse(*dialogs_, confirm, root_)) return;
  _start_job("flash_bridge", true, settings_ui::flash_params(bridge, channel, version, allow_older));
}

void SettingsWindow::_install_durer_version(const std::string& channel, const std::string& version) {
  if (_refuse_while_busy()) return;
  const settings_ui::Confirm confirm = settings_ui::install_confirm(held.state, channel, version);
  if (!refuse(*dialogs_, confirm, root_)) return;
  const long long pid = own_pid ? own_pid() : static_cast<long long>(::getpid());
  const std::optional<LinkJson> job =
      _start_job("install_durer", false, settings_ui::install_params(channel, version, pid));
  if (!job) return;
  const LinkJson* id = core::json::member(*job, "id");
  _watch_durer_download(id != nullptr && id->is_string() ? id->get<std::string>() : std::string());
}

void SettingsWindow::_show_fix(const std::string& button, const std::string& status, const std::string& channel,
                               const std::optional<std::string>& policy) {
  try {
    if (settings_ui::is_channel_url(LinkJson(channel)) && (!policy || channel != *policy)) {
      interp_->pack(button, {"-anchor", "w", "-pady", _pads(4, 0), "-after", status});
    } else {
      interp_->call({"pack", "forget", button});
    }
  } catch (const tk::TclError&) {
  }
}

}  // namespace talvenor::ui
