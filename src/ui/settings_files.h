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

// Replaces `path` with `data` in one rename (a fresh temporary with a random
// name beside it, so a planted "<path>.partial" is never followed); a file
// that was there keeps its mode and owner. FolderTargetError "<path> is a
// folder; name a file" when the path names a folder; core::FileError when
// writing fails, when the path is a symbolic link (never written through or
// replaced) or something other than a plain file, or when the old owner
// cannot be kept. The path is reached from the root one folder at a time and a
// link in any folder of it is refused too: the settings window's export and the
// command line's write as root to a path another account may have named.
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

inline constexpr std::size_t MAX_IMPORT_BYTES = 16 * 1024 * 1024;

// The file could not be opened or read (or is above MAX_IMPORT_BYTES).
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The bytes do not decode, or the text is not JSON.
class FileValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a read of an import waits for data (a pipe, a terminal): as long as
// the agent's own calls.
inline constexpr std::chrono::milliseconds IMPORT_READ_WAIT{10000};

// The bytes of `path`, reading at most `limit` + 1 (a device or a pipe has no
// size to check first); FileReadError "larger than <limit> bytes" above it,
// the open's or read's error, or a wait for data longer than `wait` (a pipe
// nobody writes to: the open never blocks).
std::string _read_import_bytes(const std::filesystem::path& path, std::size_t limit = MAX_IMPORT_BYTES,
                               std::chrono::milliseconds wait = IMPORT_READ_WAIT);
// UTF-16 (by its byte-order mark) or UTF-8 (a leading mark dropped) JSON.
LinkJson _read_json_file(const std::filesystem::path& path, std::chrono::milliseconds wait = IMPORT_READ_WAIT);
// The same for bytes in hand; FileValueError when they do not decode or parse.
LinkJson _decode_json_bytes(std::string_view bytes);
// UTF-16 of the given byte order to UTF-8; FileValueError for an odd length
// or a lone surrogate.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian);
// "--import (<effective user's name>)", "?" without one.
std::string writer_tag();

// What the import talks to; empty members take the production ones.
struct ImportDeps {
  std::function<std::shared_ptr<ControlLink>()> make_link;
  std::function<settings::registry_settings::WriteResult(const LinkJson& document, std::string_view who)> write_local;
  std::chrono::milliseconds read_wait = IMPORT_READ_WAIT;
};

// Saves a JSON file as the machine's own settings: through the agent, or
// straight into the hive when its pipe is missing; 0 or 1.
int _cli_import(const std::string& path, const ImportDeps& deps = {});

}  // namespace talvenor::ui::settings_files
