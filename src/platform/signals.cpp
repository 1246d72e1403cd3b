#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>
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

// Signals of this list a thread raises for itself (SIGXFSZ at a write past the
// file-size limit) stay pending on that thread, unread: the write still fails.
std::vector<int> stray_signal_list() {
  std::vector<int> list{SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ, SIGPWR, SIGIO, SIGVTALRM, SIGPROF, SIGSTKFLT};
  // SIGRTMIN is above the ones glibc keeps for itself (thread cancellation, set*id).
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
    if (s != SIGRTMIN + STACK_CAPTURE_SIGNAL_OFFSET) list.push_back(s);
  }
  return list;
}

const std::vector<int>& stray_signals() {
  static const auto* list = new std::vector<int>(stray_signal_list());
  return *list;
}

sigset_t stray_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : stray_signals()) sigaddset(&set, s);
  return set;
}

std::atomic<bool> g_hangup_stops{false};
// SIGHUP was SIG_IGN when the stray signals were first taken over (nohup).
std::atomic<bool> g_hangup_ignored_at_start{false};
std::once_flag g_hangup_disposition_once;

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
  std::call_once(g_hangup_disposition_once, [] {
    struct sigaction before {};
    if (::sigaction(SIGHUP, nullptr, &before) == 0) g_hangup_ignored_at_start.store(before.sa_handler == SIG_IGN);
  });
  const sigset_t set = stray_signal_set();
  const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  // Not SIG_IGN: an ignored signal is dropped before a signalfd could read it.
  struct sigaction nothing {};
  nothing.sa_handler = do_nothing;
  nothing.sa_flags = SA_RESTART;
  sigemptyset(&nothing.sa_mask);
  for (const int s : stray_signals()) {
    if (::sigaction(s, &nothing, nullptr) != 0) throw std::system_error(errno, std::generic_category(), "sigaction");
  }
  std::lock_guard lock(g_stray_mu);
  stray_note() = std::move(note);
}

void stop_on_terminal_hangup() { g_hangup_stops.store(true); }

std::string stray_signal_text(const StraySignal& s) {
  std::string text;
  if (s.signo >= SIGRTMIN && s.signo <= SIGRTMAX) {
    text = "SIGRTMIN+" + std::to_string(s.signo - SIGRTMIN);
  } else if (const char* abbrev = ::sigabbrev_np(s.signo); abbrev != nullptr) {
    text = "SIG" + std::string(abbrev);
  } else {
    text = "signal " + std::to_string(s.signo);
  }
  if (s.stops) return text + ": the terminal hung up; stopping";
  text += " ignored (";
  if (s.sender_known) {
    text += "sent by process " + std::to_string(s.pid) + ", uid " + std::to_string(s.uid) + ")";
  } else if (s.from_kernel) {
    text += "raised by the kernel)";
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
    for (const int s : stray_signals()) sigaddset(&set, s);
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
      // No process can send SI_KERNEL: a SIGHUP with it is the terminal's own hang-up.
      stray.from_kernel = code == SI_KERNEL;
      stray.stops = signo == SIGHUP && stray.from_kernel && g_hangup_stops.load() && !g_hangup_ignored_at_start.load();
      if (stray_) stray_(stray);
      if (stray.stops && handler_) handler_(signo);
    } else if (fds[0].revents != 0) {
      return;  // POLLERR/POLLNVAL: the fd is gone
    }
  }
}

}  // namespace talvenor::platform
