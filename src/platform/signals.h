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

// Signals whose default action ends the process and that the agent does not
// use itself: SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM, which other programs send
// a daemon (a log-rotation hook's SIGHUP, say), SIGXFSZ (a file-size limit: the
// write fails with EFBIG instead), SIGPWR, SIGIO, SIGVTALRM, SIGPROF,
// SIGSTKFLT and the real-time signals but the stack capture's.
struct StraySignal {
  int signo = 0;
  bool sender_known = false;  // a process sent it (kill, sigqueue): pid and uid are its
  pid_t pid = 0;
  uid_t uid = 0;
  bool from_kernel = false;  // the kernel raised it itself (SI_KERNEL), as at a terminal's hang-up
  bool stops = false;        // a terminal's hang-up that stops the run (stop_on_terminal_hangup)
};
using StraySignalNote = std::function<void(const StraySignal&)>;

// The real-time signal the stop deadline captures thread stacks with
// (SIGRTMIN plus this): never read as a stray one.
inline constexpr int STACK_CAPTURE_SIGNAL_OFFSET = 7;

// From now on every StopSignalListener of the process also reads the stray
// signals and hands each to `note` on its own thread, where the process goes
// on. Blocks them in the calling thread (call it before any thread starts, as
// block_stop_signals) and gives them a handler that does nothing, so a thread
// that does not block them cannot die of one either. Signals that come while
// no listener runs wait for the next one. Throws std::system_error.
void ignore_stray_signals(StraySignalNote note);

// A console run ends with its terminal: from now on a SIGHUP the kernel
// raises (the terminal hung up) goes to each StopSignalListener's handler as
// a stop, noted first with `stops` set. A SIGHUP a process sends stays a stray
// signal, and so does every SIGHUP of a run that found SIGHUP ignored when
// ignore_stray_signals first ran (started under nohup).
void stop_on_terminal_hangup();

// "SIGHUP ignored (sent by process 42, uid 0)", "(sender not known)" or "(raised
// by the kernel)"; a hang-up that stops: "SIGHUP: the terminal hung up; stopping".
std::string stray_signal_text(const StraySignal& s);

// Reads SIGTERM/SIGINT (and a terminal's hang-up, see stop_on_terminal_hangup)
// from a signalfd on its own thread and calls the handler there with the
// signal number, once per delivered signal.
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
