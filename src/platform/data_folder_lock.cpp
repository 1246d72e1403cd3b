#include "platform/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/program_data.h"

namespace talvenor::platform {

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

std::optional<pid_t> pid_in(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  for (ssize_t i = 0; i < n && buf[i] != '\n'; ++i) {
    if (buf[i] < '0' || buf[i] > '9' || pid > 100000000) return std::nullopt;
    pid = pid * 10 + (buf[i] - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::variant<DataFolderLock, DataFolderLock::Held> DataFolderLock::take(const std::filesystem::path& folder,
                                                                        std::string_view file_name) {
  const std::filesystem::path file = folder / std::string(file_name);
  const UniqueFd dir = open_data_folder(folder);
  UniqueFd fd(::openat(dir.get(), std::string(file_name).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail(errno, "cannot open the lock file " + file.string());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Held{file, pid_in(fd.get())};
    fail(errno, "cannot lock " + file.string());
  }
  // Only for the message of the run that finds it held: a full disk that
  // keeps the pid out costs that message the pid, not this run its lock.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return DataFolderLock(std::move(fd));
}

}  // namespace talvenor::platform
