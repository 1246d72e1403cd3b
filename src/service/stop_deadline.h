// The stop deadline: ends a service stop that hangs.
//
// The service host arms it when the stop control arrives. If the process is
// still alive `deadline` seconds later, the "StopDeadline" thread writes every
// thread's stack to the hang log ("stop_hang.log" in the log folder), reports
// the service stopped with 1066/1460 and ends the process with status 0. A
// back-stop thread, armed at the same moment, ends the process with status 1
// `backstop` seconds after the deadline if even that cannot run: it takes no
// lock, allocates nothing and needs no other thread. Its own dump is bounded by
// a timer that signals that thread alone (SIGALRM directed at it), so the
// stray-signal reader, which takes the process's SIGALRM, never swallows it.
//
// Stacks of other threads are taken by signalling each thread listed in
// /proc/self/task with a real-time signal whose handler records backtrace()
// into that thread's slot; a thread that does not answer within a bounded
// wait is skipped. Names come from the thread registry (core/threads.h), "?"
// for threads it does not know.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/threads.h"

namespace talvenor::service::stop_deadline {

inline constexpr double STOP_DEADLINE_SEC = 60.0;
inline constexpr double BACKSTOP_SEC = 30.0;
// Longest the backstop's own stack dump may take before the process ends anyway.
inline constexpr double BACKSTOP_DUMP_SEC = 10.0;
inline constexpr std::string_view HANG_LOG_NAME = "stop_hang.log";
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.stop_deadline";
inline constexpr std::string_view THREAD_NAME = "StopDeadline";
// The low-level stack dumper named in the hang log's separator line.
inline constexpr std::string_view LOW_LEVEL_DUMPER = "backtrace_symbols_fd";

using ReportStopped = std::function<void(std::uint32_t win32_exit_code, std::uint32_t service_exit_code)>;
using ExitFn = std::function<void(int code)>;

// Ends the process at once: no exit handlers, no static destructors, no
// flushing of buffered streams.
[[noreturn]] void immediate_exit(int code) noexcept;

struct ArmOptions {
  double deadline = STOP_DEADLINE_SEC;
  std::optional<double> backstop = BACKSTOP_SEC;  // std::nullopt: no backstop
  double backstop_dump = BACKSTOP_DUMP_SEC;
  std::optional<std::filesystem::path> log_dir;   // absent or empty: default_log_dir()
  ExitFn exit_fn;                                 // empty: immediate_exit
  // Clock of the deadline wait (tests pass a FakeClock). The backstop always
  // runs on the real monotonic clock.
  const core::Clock* clock = nullptr;
};

class StopDeadline {
 public:
  // Use arm(); the constructor opens the hang log, arms the backstop and
  // starts the watchdog thread. `log_dir` must not be empty.
  StopDeadline(ReportStopped report_stopped, double deadline, std::optional<double> backstop,
               const std::filesystem::path& log_dir, ExitFn exit_fn, const core::Clock& clock,
               double backstop_dump = BACKSTOP_DUMP_SEC);
  ~StopDeadline();
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // The watchdog wakes and ends without expiring; the backstop is cancelled.
  void cancel();
  bool cancelled() const { return cancelled_.stop_requested(); }

  const std::filesystem::path& path() const { return path_; }
  double deadline() const { return deadline_; }
  std::optional<double> backstop() const { return backstop_; }
  bool log_open() const { return fd_ >= 0; }
  bool backstop_armed() const;
  core::Clock::MonoTime started() const { return started_; }

 private:
  void wait_body();
  void expire();
  void open_log();
  void arm_backstop();

  ReportStopped report_stopped_;
  double deadline_;
  std::optional<double> backstop_;
  double backstop_dump_;
  ExitFn exit_;
  const core::Clock& clock_;
  core::StopSignal cancelled_;
  core::Clock::MonoTime started_;
  std::filesystem::path path_;
  int fd_ = -1;  // the hang log, append mode; owned, never closed while armed
  struct Backstop;
  Backstop* backstop_state_ = nullptr;  // the armed backstop, or nullptr
  core::NamedThread watchdog_;          // "StopDeadline"; last, started by the constructor
};

// Returns the armed StopDeadline: the one already armed and not cancelled
// (this call's arguments are then ignored), or a new one. Errors of the
// construction other than an unwritable log folder are thrown.
std::shared_ptr<StopDeadline> arm(ReportStopped report_stopped, ArmOptions options = {});

// At service start: an empty hang log is deleted; a non-empty one becomes
// "stop_hang.log.1" (replacing an older copy) and its first line, stripped,
// is returned ("(no header)" when blank). std::nullopt when there is none or
// on any file-system error; nothing is logged.
std::optional<std::string> housekeeping(const std::optional<std::filesystem::path>& log_dir = std::nullopt);

// $PROGRAMDATA (or /var/lib when unset) joined with "TalvenorDurer".
std::filesystem::path default_log_dir();

// Every thread's stack as text: "--- thread NAME (id TID) ---" then one entry
// per frame, outermost call first; "\n" between lines, none at the end.
std::string format_thread_stacks();

// The low-level view: for every thread, a header line and its frames written
// by backtrace_symbols_fd straight to `fd`. Allocates nothing.
void dump_thread_stacks_fd(int fd) noexcept;

namespace detail {
// Raw stack capture of one thread through the real-time signal; at most
// `max` return addresses, innermost first. -1 when the thread did not answer
// within `wait_ms`. Allocates nothing.
int capture_thread(pid_t tid, void** frames, int max, int wait_ms) noexcept;
// Resets the process-wide instance (tests only).
void reset_active_for_tests();
}  // namespace detail

}  // namespace talvenor::service::stop_deadline
