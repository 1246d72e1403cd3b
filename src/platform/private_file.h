// A new file of this process's account alone, made where nothing stands yet.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace talvenor::platform {

// Makes `path` an empty 0600 file (whatever the umask) when nothing stands
// there, never through a link (O_EXCL | O_NOFOLLOW). What is there already, a
// link included, is left for the caller's own open to judge, and so is a
// folder we may not write. SQLite makes a database's -wal and -shm files with
// the database's mode, so a database made on it keeps its journals private.
inline void create_private_file(const std::filesystem::path& path) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// `path` with the links of the folders above it resolved and its own name kept, for an open
// that refuses a link anywhere in the path (SQLite's no-follow): the folders above a
// database are the administrator's, its own name is what an account could have planted.
// `path` as it is when its folder cannot be resolved (the open then fails on its own).
inline std::filesystem::path with_folders_resolved(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  const std::filesystem::path folder = std::filesystem::canonical(absolute.parent_path(), ec);
  return ec ? path : folder / absolute.filename();
}

}  // namespace talvenor::platform
