// SIGTERM and SIGINT as the stop control, handled on a thread of ours
// (signalfd), never inside a signal handler.
//
// block_stop_signals() must run in the main thread before any other thread is
// started: threads inherit the mask, so the signals stay pending for the
// listener instead of killing the process through a thread that does not
// block them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>

namespace talvenor::platform {

// Ignores SIGPIPE in the whole process: a write to a pipe or socket whose
// reader has gone fails with EPIPE instead of ending the process (as under
// `TalvenorDurerService debug | head -1`). Children started through
// core/process get the default disposition back. Throws std::system_error.
void ignore_sigpipe();

// Blocks SIGTERM and SIGINT in the calling thread (and the threads it starts
// afterwards). Throws std::system_error on failure.
void block_stop_signals();
// Restores the calling thread's mask for SIGTERM and SIGINT.
void unblock_stop_signals();

// SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM, which other programs send a daemon
// (a log-rotation hook's SIGHUP, say) and whose default action ends it.
struct StraySignal {
  int signo = 0;
  bool sender_known = false;  // a process sent it (kill, sigqueue): pid and uid are its
  pid_t pid = 0;
  uid_t uid = 0;
};
using StraySignalNote = std::function<void(const StraySignal&)>;

// From now on every StopSignalListener of the process also reads the four
// stray signals and hands each to `note` on its own thread, where the
// process goes on. Blocks them in the calling thread (call it before any
// thread starts, as block_stop_signals) and gives them a handler that does
// nothing, so a thread that does not block them cannot die of one either.
// Signals that come while no listener runs wait for the next one. Throws
// std::system_error.
void ignore_stray_signals(StraySignalNote note);

// "SIGHUP ignored (sent by process 42, uid 0)", or "(sender not known)".
std::string stray_signal_text(const StraySignal& s);

// Reads SIGTERM/SIGINT from a signalfd on its own thread and calls the
// handler there with the signal number, once per delivered signal.
class StopSignalListener {
 public:
  using Handler = std::function<void(int signo)>;
  // Throws std::system_error when the signalfd or the wake-up fd cannot be
  // made. The signals must be blocked already (block_stop_signals).
  explicit StopSignalListener(Handler handler);
  ~StopSignalListener();  // stop() + join
  StopSignalListener(const StopSignalListener&) = delete;
  StopSignalListener& operator=(const StopSignalListener&) = delete;

  // Ends the listening thread; a handler call in progress finishes first.
  // Must not be called from inside the handler.
  void stop();

 private:
  void loop();
  Handler handler_;
  StraySignalNote stray_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace talvenor::platform
