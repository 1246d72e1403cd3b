// A run's hold on its data folder, so that two runs of one host never share
// its store, enrollment and pipes: flock(LOCK_EX | LOCK_NB) on a file in the
// folder, opened through the folder's descriptor without following a link,
// with the holder's pid written into it for the run that finds it held.
// The lock lasts as long as the object (the descriptor is close-on-exec, so
// no child a run starts keeps it); the kernel frees it when its holder dies,
// so a crashed run never blocks the next.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/unique_fd.h"

namespace talvenor::platform {

class DataFolderLock {
 public:
  // Another process holds the lock.
  struct Held {
    std::filesystem::path file;
    std::optional<pid_t> pid;  // none when the holder wrote none (yet)
  };

  // Takes the lock at once, or says who holds it. std::system_error when the
  // folder or the file cannot be opened, or the lock cannot be asked for.
  static std::variant<DataFolderLock, Held> take(const std::filesystem::path& folder, std::string_view file_name);

  DataFolderLock(DataFolderLock&&) noexcept = default;
  DataFolderLock& operator=(DataFolderLock&&) noexcept = default;

 private:
  explicit DataFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace talvenor::platform
