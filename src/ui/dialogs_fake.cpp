/*
 * Stands in for the modal dialogs: each override appends a record to `calls`, and the two that
 * must return something then take the front entry of `answers` or `paths`. A test therefore loads
 * both queues in the order the code will ask. ask_yes_no_fitted is not overridden, so the base
 * class forwards it here and it is recorded as "ask_yes_no".
 */
#include "ui/dialogs_fake.h"

namespace talvenor::ui {

void FakeDialogs::info(const std::string& title, const std::string& message, const std::string& parent) {
  calls.push_back({.kind = "info", .title = title, .message = message, .parent = parent, .icon = Icon::info});
}

void FakeDialogs::error(const std::string& title, const std::string& message, const std::string& parent) {
  calls.push_back({.kind = "error", .title = title, .message = message, .parent = parent, .icon = Icon::error});
}

bool FakeDialogs::ask_yes_no(const std::string& title, const std::string& message, const std::string& parent,
                             Icon icon, bool default_yes) {
  calls.push_back({.kind = "ask_yes_no", .title = title, .message = message, .parent = parent, .icon = icon,
                   .default_yes = default_yes});
  // The call is already recorded, so a question answered by its default still shows up in `calls`.
  if (answers.empty()) return default_yes;
  const bool a = answers.front();
  answers.pop_front();
  return a;
}

std::optional<std::string> FakeDialogs::save_path(const std::string& title, const std::string& parent,
                                                  const std::string& initial_file,
                                                  const std::string& default_extension,
                                                  const FileTypes& file_types) {
  calls.push_back({.kind = "save_path", .title = title, .parent = parent, .initial_file = initial_file,
                   .default_extension = default_extension, .file_types = file_types});
  // A queued nullopt also reads as cancelled, which lets a script cancel one dialog and answer a
  // later one.
  if (paths.empty()) return std::nullopt;
  auto p = paths.front();
  paths.pop_front();
  return p;
}

void FakeDialogs::set_clipboard(const std::string& text) {
  calls.push_back({.kind = "clipboard", .message = text});
  clipboard = text;
}

std::vector<FakeDialogs::Call> FakeDialogs::of(const std::string& kind) const {
  std::vector<Call> out;
  for (const auto& c : calls) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

}  // namespace talvenor::ui
