// Atomic file writes and private folders.
//
// atomic_write: the new content goes to a unique temporary file in the same
// folder (mkstemp), is written whole and fsync'ed, renamed over the target,
// and the folder is fsync'ed; a reader sees the old file or the new one,
// never a partial one. On any failure before the rename the temporary is
// removed and the old file is left untouched; once renamed, the write has
// happened, and a failing folder sync is only logged (to ATOMIC_FILE_LOGGER).
#pragma once

#include <stdexcept>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace talvenor::core {

inline constexpr std::string_view ATOMIC_FILE_LOGGER = "talvenor_durer.atomic_file";

// An I/O failure: the message names the operation, the path and strerror.
class FileError : public std::runtime_error {
public:
  FileError(const std::string& what, std::filesystem::path path, int error_number);
  const std::filesystem::path& path() const { return path_; }
  int error_number() const { return errno_; }

private:
  std::filesystem::path path_;
  int errno_;
};

// Mode of a file only its owner reads and writes (keys, tokens, tickets).
inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
// Mode of a private folder.
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;

struct AtomicWriteOptions {
  // Final file mode; unset means what a plain create gives (0666 & ~umask).
  std::optional<mode_t> mode;
  // Create missing parent folders (0755 & ~umask) first.
  bool create_parents = false;
  // Sync the file and its folder. Off for a file that only reports the
  // moment (a status other programs poll): readers still see the old file
  // or the new one whole, but the change may not survive a crash.
  bool durable = true;
};

// Writes `data` to `path` atomically. Throws FileError.
void atomic_write(const std::filesystem::path& path, std::string_view data,
                  const AtomicWriteOptions& options = {});
// Same with an explicit final mode (e.g. PRIVATE_FILE_MODE).
void atomic_write(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Reads the whole file. Throws FileError (ENOENT when missing).
std::string read_file(const std::filesystem::path& path);
// Reads the whole file; nullopt when it does not exist, FileError otherwise.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);

// Creates `path` (and missing parents; parents get 0755 & ~umask) as a
// folder with mode 0700. An existing folder that we own is tightened to
// 0700; an existing folder owned by someone else, or a non-folder, or a
// symbolic link at `path`, is refused with FileError.
void make_private_dir(const std::filesystem::path& path);

}  // namespace talvenor::core
