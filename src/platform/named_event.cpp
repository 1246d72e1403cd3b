#include "platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/hid.h"
#include "platform/named_mutex.h"
#include "platform/pipe.h"

namespace talvenor::platform {

std::filesystem::path named_event_path(std::string_view name) { return pipe_dir() / mutex_file_stem(name); }

std::unique_ptr<NamedEvent> NamedEvent::create(std::string_view name, std::string_view sddl) {
  const mode_t mode = static_cast<mode_t>(pipe::file_mode(pipe::parse_sddl(sddl)));
  const std::string stem = mutex_file_stem(name);
  const std::filesystem::path path = ensure_pipe_dir() / stem;
  bool made = false;
  if (::mkfifo(path.c_str(), mode) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    throw OsError(errno, "cannot make the event " + path.string());
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int e = errno;
    if (made) ::unlink(path.c_str());
    throw OsError(e == ELOOP ? EPERM : e, "cannot open the event " + path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    ::close(fd);
    if (made) ::unlink(path.c_str());
    throw OsError(S_ISFIFO(st.st_mode) ? EPERM : EEXIST, "refusing the event file " + path.string());
  }
  // mkfifo is subject to the umask, and a taken-over FIFO may carry another mode.
  if (::fchmod(fd, mode) != 0 && made) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw OsError(e, "cannot set the mode of the event " + path.string());
  }
  return std::unique_ptr<NamedEvent>(new NamedEvent(path, fd, made));
}

NamedEvent::~NamedEvent() {
  if (made_) ::unlink(path_.c_str());
  ::close(fd_);
}

bool NamedEvent::consume() {
  bool any = false;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;  // EAGAIN: drained
  }
}

bool signal_named_event(std::string_view name) {
  std::filesystem::path path;
  try {
    path = named_event_path(name);
  } catch (const std::invalid_argument&) {
    errno = EINVAL;
    return false;
  }
  // Non-blocking: no reader (ENXIO) means nobody made the event.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  const char one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, 1);
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (n == 1 || e == EAGAIN) return true;
  errno = e;
  return false;
}

int wait_named_events(std::span<NamedEvent* const> events, int stop_fd) {
  std::vector<pollfd> fds;
  fds.reserve(events.size() + 1);
  fds.push_back({stop_fd, POLLIN, 0});
  for (NamedEvent* e : events) fds.push_back({e->fd(), POLLIN, 0});
  for (;;) {
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno, "waiting on named events");
    }
    if (fds[0].revents != 0) return -1;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        // A signal another waiter drained first wakes no one.
        if (events[i - 1]->consume()) return static_cast<int>(i - 1);
      } else if (fds[i].revents != 0) {
        throw OsError(EIO, "named event " + events[i - 1]->path().string() + " failed");
      }
    }
  }
}

}  // namespace talvenor::platform
