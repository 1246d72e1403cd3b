#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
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

constexpr int kStraySignals[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

std::mutex g_stray_mu;  // guards stray_note()
StraySignalNote& stray_note() {
  static auto* note = new StraySignalNote();
  return *note;
}

StraySignalNote current_stray_note() {
  std::lock_guard lock(g_stray_mu);
  return stray_note();
}

void do_nothing(int) {}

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

void ignore_stray_signals(StraySignalNote note) {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : kStraySignals) sigaddset(&set, s);
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  // Not SIG_IGN: an ignored signal is dropped before a signalfd could read it.
  struct sigaction nothing {};
  nothing.sa_handler = do_nothing;
  nothing.sa_flags = SA_RESTART;
  sigemptyset(&nothing.sa_mask);
  for (const int s : kStraySignals) {
    if (::sigaction(s, &nothing, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigaction");
  }
  std::lock_guard lock(g_stray_mu);
  stray_note() = std::move(note);
}

std::string stray_signal_text(const StraySignal& s) {
  const char* abbrev = ::sigabbrev_np(s.signo);
  std::string text = abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(s.signo);
  text += " ignored (";
  if (s.sender_known) {
    text += "sent by process " + std::to_string(s.pid) + ", uid " + std::to_string(s.uid) + ")";
  } else {
    text += "sender not known)";
  }
  return text;
}
void unblock_stop_signals() { change_mask(SIG_UNBLOCK); }

StopSignalListener::StopSignalListener(Handler handler)
    : handler_(std::move(handler)), stray_(current_stray_note()) {
  sigset_t set = stop_signal_set();
  if (stray_) {
    for (const int s : kStraySignals) sigaddset(&set, s);
  }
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
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      const int signo = static_cast<int>(info.ssi_signo);
      if (signo == SIGTERM || signo == SIGINT) {
        if (handler_) handler_(signo);
        continue;
      }
      StraySignal stray;
      stray.signo = signo;
      // kill(), sigqueue() and tgkill() name their sender; a timer or the kernel do not.
      const int code = info.ssi_code;
      stray.sender_known = code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
      if (stray.sender_known) {
        stray.pid = static_cast<pid_t>(info.ssi_pid);
        stray.uid = static_cast<uid_t>(info.ssi_uid);
      }
      if (stray_) stray_(stray);
    } else if (fds[0].revents != 0) {
      return;  // POLLERR/POLLNVAL: the fd is gone
    }
  }
}

}  // namespace talvenor::platform
