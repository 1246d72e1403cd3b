#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

namespace talvenor::platform {

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void change_mask(int how) {
  const sigset_t set = stop_signal_set();
  const int rc = pthread_sigmask(how, &set, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
}

}  // namespace

void ignore_sigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigaction");
}

void block_stop_signals() { change_mask(SIG_BLOCK); }
void unblock_stop_signals() { change_mask(SIG_UNBLOCK); }

StopSignalListener::StopSignalListener(Handler handler) : handler_(std::move(handler)) {
  const sigset_t set = stop_signal_set();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const int err = errno;
    ::close(signal_fd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  thread_ = std::thread([this] { loop(); });
}

StopSignalListener::~StopSignalListener() {
  stop();
  ::close(signal_fd_);
  ::close(wake_fd_);
}

void StopSignalListener::stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(wake_fd_, &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
  thread_.join();
}

void StopSignalListener::loop() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      const ssize_t n = ::read(signal_fd_, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info) && handler_) handler_(static_cast<int>(info.ssi_signo));
    } else if (fds[0].revents != 0) {
      return;  // POLLERR/POLLNVAL: the fd is gone
    }
  }
}

}  // namespace talvenor::platform
