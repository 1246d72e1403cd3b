// The windows' message boxes, save-file dialog and clipboard, behind an interface so tests
// answer them from a script (a modal dialog would block a test).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/tk.h"

namespace talvenor::ui {

class Dialogs {
 public:
  // (label, pattern) pairs, e.g. {"Registry files", "*.reg"}.
  using FileTypes = std::vector<std::pair<std::string, std::string>>;
  enum class Icon { info, warning, error, question };

  virtual ~Dialogs() = default;

  virtual void info(const std::string& title, const std::string& message, const std::string& parent) = 0;
  virtual void error(const std::string& title, const std::string& message, const std::string& parent) = 0;
  // True for "yes".
  virtual bool ask_yes_no(const std::string& title, const std::string& message, const std::string& parent,
                          Icon icon = Icon::question, bool default_yes = true) = 0;
  // The same question in a box that fits the work area with its buttons in
  // view, its text scrolling when it must (a long question would push a
  // message box's buttons off the screen). Return answers the default button,
  // Escape "no".
  virtual bool ask_yes_no_fitted(const std::string& title, const std::string& message, const std::string& parent,
                                 Icon icon = Icon::question, bool default_yes = true) {
    return ask_yes_no(title, message, parent, icon, default_yes);
  }
  // The chosen path; nullopt when cancelled.
  virtual std::optional<std::string> save_path(const std::string& title, const std::string& parent,
                                               const std::string& initial_file,
                                               const std::string& default_extension,
                                               const FileTypes& file_types) = 0;
  // Replaces the clipboard's text.
  virtual void set_clipboard(const std::string& text) = 0;
};

// Tk's own dialogs (tk_messageBox, tk_getSaveFile) and clipboard, on the interpreter's thread.
class TkDialogs final : public Dialogs {
 public:
  explicit TkDialogs(tk::Interp& interp) : interp_(interp) {}

  void info(const std::string& title, const std::string& message, const std::string& parent) override;
  void error(const std::string& title, const std::string& message, const std::string& parent) override;
  bool ask_yes_no(const std::string& title, const std::string& message, const std::string& parent,
                  Icon icon = Icon::question, bool default_yes = true) override;
  bool ask_yes_no_fitted(const std::string& title, const std::string& message, const std::string& parent,
                         Icon icon = Icon::question, bool default_yes = true) override;
  std::optional<std::string> save_path(const std::string& title, const std::string& parent,
                                       const std::string& initial_file, const std::string& default_extension,
                                       const FileTypes& file_types) override;
  void set_clipboard(const std::string& text) override;

 private:
  tk::Interp& interp_;
};

// The Tcl word of an icon ("info", "warning", "error", "question").
const char* icon_word(Dialogs::Icon icon);

}  // namespace talvenor::ui
