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

}  // namespace talvenor::platform
