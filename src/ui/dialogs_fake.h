// Dialogs answered from a script, each call recorded.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialogs.h"

namespace talvenor::ui {

class FakeDialogs final : public Dialogs {
 public:
  struct Call {
    std::string kind;  // "info", "error", "ask_yes_no", "save_path", "clipboard"
    std::string title;
    std::string message;  // the message, or the clipboard's text
    std::string parent;
    Icon icon = Icon::info;
    bool default_yes = false;
    std::string initial_file;
    std::string default_extension;
    FileTypes file_types;
  };

  // Answers for the next questions and save dialogs, in order; with none left a question
  // takes its default and a save dialog is cancelled.
  std::deque<bool> answers;
  std::deque<std::optional<std::string>> paths;
  std::vector<Call> calls;
  std::string clipboard;

  void info(const std::string& title, const std::string& message, const std::string& parent) override;
  void error(const std::string& title, const std::string& message, const std::string& parent) override;
  bool ask_yes_no(const std::string& title, const std::string& message, const std::string& parent,
                  Icon icon = Icon::question, bool default_yes = true) override;
  std::optional<std::string> save_path(const std::string& title, const std::string& parent,
                                       const std::string& initial_file, const std::string& default_extension,
                                       const FileTypes& file_types) override;
  void set_clipboard(const std::string& text) override;

  // The calls of one kind.
  std::vector<Call> of(const std::string& kind) const;
};

}  // namespace talvenor::ui
