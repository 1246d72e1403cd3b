#include "ui/dialogs.h"

namespace talvenor::ui {

const char* icon_word(Dialogs::Icon icon) {
  switch (icon) {
    case Dialogs::Icon::info: return "info";
    case Dialogs::Icon::warning: return "warning";
    case Dialogs::Icon::error: return "error";
    case Dialogs::Icon::question: return "question";
  }
  return "info";
}

void TkDialogs::info(const std::string& title, const std::string& message, const std::string& parent) {
  interp_.call({"tk_messageBox", "-parent", parent, "-title", title, "-message", message, "-icon", "info",
                "-type", "ok"});
}

void TkDialogs::error(const std::string& title, const std::string& message, const std::string& parent) {
  interp_.call({"tk_messageBox", "-parent", parent, "-title", title, "-message", message, "-icon", "error",
                "-type", "ok"});
}

bool TkDialogs::ask_yes_no(const std::string& title, const std::string& message, const std::string& parent,
                           Icon icon, bool default_yes) {
  const std::string answer =
      interp_.call({"tk_messageBox", "-parent", parent, "-title", title, "-message", message, "-icon",
                    icon_word(icon), "-type", "yesno", "-default", default_yes ? "yes" : "no"});
  return answer == "yes";
}

std::optional<std::string> TkDialogs::save_path(const std::string& title, const std::string& parent,
                                                const std::string& initial_file,
                                                const std::string& default_extension,
                                                const FileTypes& file_types) {
  std::vector<tk::Value> types;
  types.reserve(file_types.size());
  for (const auto& [label, pattern] : file_types) types.push_back(tk::Value::list({label, pattern}));
  const std::string path =
      interp_.call({"tk_getSaveFile", "-parent", parent, "-title", title, "-initialfile", initial_file,
                    "-defaultextension", default_extension, "-filetypes", tk::Value::list(std::move(types))});
  if (path.empty()) return std::nullopt;
  return path;
}

void TkDialogs::set_clipboard(const std::string& text) {
  interp_.call({"clipboard", "clear"});
  // "--" keeps a text that starts with "-" from reading as an option.
  interp_.call({"clipboard", "append", "--", text});
}

}  // namespace talvenor::ui
