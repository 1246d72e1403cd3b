// Section words, plurals, the clipboard and the short "Copied" notices of the window.
#include "ui/settings_ui_status.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"

namespace talvenor::ui {

// Forwards wording to the settings_ui helpers, and shows brief notices that a timer kept in
// _timers under a key turns back into the resting text.
std::string SettingsWindow::_section_words(const LinkJson& sections) { return settings_ui::section_words(sections); }

std::string SettingsWindow::_plural(long long count, const std::string& noun) { return settings_ui::plural(count, noun); }

std::string SettingsWindow::_plain_complaint(const LinkJson& text) { return settings_ui::plain_complaint(text); }

void SettingsWindow::_copy_to_clipboard(const std::string& text) {
  dialogs_->set_clipboard(text);
  interp_->update();
}

void SettingsWindow::_say_for_a_moment(const std::string& widget, const std::string& text, const std::string& rest,
                                       const std::string& key) {
  // A notice still showing under this key has its restore cancelled, or that would cut the new
  // text short.
  if (auto it = _timers.find(key); it != _timers.end()) {
    const std::string id = it->second;
    _timers.erase(it);
    try {
      interp_->after_cancel(id);
    } catch (const tk::TclError&) {
    }
  }
  interp_->configure(widget, {"-text", text});
  auto _restore = [this, widget, rest, key] {
    // The timer has fired, so its id must not stay behind for a later call to cancel.
    _timers.erase(key);
    try {
      // The widget may have been destroyed while the timer ran.
      if (interp_->winfo("exists", widget) == "1") interp_->configure(widget, {"-text", rest});
    } catch (const tk::TclError&) {
    }
  };
  _later(key, settings_ui::STATUS_COPIED_MS, _restore);
}

}  // namespace talvenor::ui
