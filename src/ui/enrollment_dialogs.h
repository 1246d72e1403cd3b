// The enrollment window's dialogs, their Tk-free parts: the diagnostics
// summary (a snapshot of what the window knows, one labelled line each) and
// the console address dialog's steps (check, edit, save, undo, close) with
// the state of its buttons.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

inline constexpr std::string_view ADDRESS_TITLE = "Talvenor - QDM address";
inline constexpr std::string_view CHECKING_ADDRESS = "Checking the address...";
inline constexpr std::string_view COULD_NOT_CHECK = "Could not check the address: ";

// The row's buttons and the entry: enabled, or shown (Save anyway, Undo).
struct ButtonState {
  bool check = true;
  bool save = false;
  bool anyway = false;  // shown
  bool undo = false;    // shown
  bool close = true;
  bool entry = true;
  bool operator==(const ButtonState&) const = default;
};

// What one dialog reaches beyond the window state.
struct AddressDialogEffects {
  std::function<void(std::function<std::any()> work, enrollment_window::Inbox::Callback done)> bg;
  std::function<void(std::function<std::any()> work, enrollment_window::Inbox::Callback done)> bg_keep_alive;
  std::function<void(std::function<void()> fn)> on_ui;
  // The check and the save (empty: validate_qdm_change and save_qdm_url).
  std::function<Validation(const std::string& text, const QdmSetting& st, bool enrolled)> validate;
  std::function<ChangeOutcome(const std::string& url, const QdmSetting& st, const Progress& progress)> save;
  std::function<void()> render;
  std::function<void()> after_qdm_change;
  std::function<void(enrollment_window::WindowActions::Report, enrollment_window::WindowActions::OnDone)> undo_change;
  Dialogs* dialogs = nullptr;
  std::string parent;  // the dialog's window, parent of its question
  // The dialog shows these; `destroy` closes it.
  std::function<void(const ButtonState&)> show_state;
  std::function<void(const std::string&)> show_result;
  std::function<void()> destroy;
};

// One console address dialog. Its steps run on the window thread; the
// check, the save and the undo on workers.
class AddressDialog : public std::enable_shared_from_this<AddressDialog> {
 public:
  // `st` and `enrolled` are taken from the window state once, at opening.
  AddressDialog(enrollment_window::Holder& holder, AddressDialogEffects effects);
  void open();

  void _validate(const std::string& text);
  void _edited();
  void _save(bool anyway);
  void _undo();
  void _dialog_close();

  // The dialog's window is gone: later answers change nothing.
  void gone() { gone_ = true; }

  const QdmSetting& st() const { return st_; }
  bool enrolled() const { return enrolled_; }
  const std::string& warning() const { return warning_; }
  const ButtonState& state() const { return state_; }
  const std::string& result() const { return result_; }
  int seq() const { return seq_; }
  const std::optional<Validation>& validation() const { return validation_; }
  bool closed() const { return closed_; }

 private:
  void set_state(bool check = true, bool save = false, bool anyway = false, bool undo = false);
  void closable(bool on);
  void set_entry(bool on);
  void result(const std::string& text);
  void close();

  enrollment_window::Holder& holder_;
  AddressDialogEffects fx_;
  QdmSetting st_;
  bool enrolled_ = false;
  std::string warning_;
  ButtonState state_;
  std::string result_;
  int seq_ = 0;
  std::optional<Validation> validation_;
  bool closed_ = false;
  bool gone_ = false;
};

}  // namespace talvenor::ui::enrollment_dialogs
