#include "platform/installer_mutex.h"

#include <fcntl.h>
#include <unistd.h>

namespace talvenor::platform {

bool installer_busy(const std::filesystem::path& lock_file) noexcept {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // An open-file-description query sees the record locks of every other
  // process (dpkg's fcntl locks included) without taking one.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace talvenor::platform
