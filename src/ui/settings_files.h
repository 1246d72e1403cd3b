// The settings command line's file actions: export to one of the export
// forms, the note every exported file carries, and a writer that never
// leaves a half-written file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "settings/registry_settings.h"
#include "ui/control_link.h"

namespace talvenor::ui::settings_files {

// "exported from <host> on <YYYY-MM-DD HH:MM> UTC[, agent <version>]".
std::string _export_note(const LinkJson* state, std::string_view host, std::chrono::system_clock::time_point now);
// The same with the computer's host name and the current time.
std::string _export_note(const LinkJson* state = nullptr);

// A path that names a folder (EISDIR); the text is the user's.
class FolderTargetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Replaces `path` with `data` in one rename (core::atomic_write: a fresh
// temporary with a random name beside it, so a planted "<path>.partial" is
// never followed). FolderTargetError "<path> is a folder; name a file" when
// the path names a folder; core::FileError when writing fails.
void _write_file(const std::filesystem::path& path, std::string_view data);

// What the export reads; empty members take the production ones.
struct ExportDeps {
  std::function<settings::registry_settings::LayerPtr()> machine_layer;  // fresh read of the local layer
  std::function<std::shared_ptr<ControlLink>()> make_link;
  std::function<std::string(const LinkJson* state)> note;
};

// Writes the settings of `source` ("machine" or "effective") to `path` in
// form `fmt` (none: by the extension) for `target`; 0 or 1.
int _cli_export(const std::string& path, const std::optional<std::string>& fmt, const std::string& target,
                const std::string& source, const ExportDeps& deps = {});

}  // namespace talvenor::ui::settings_files
