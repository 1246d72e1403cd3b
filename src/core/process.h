// Child processes: argument vector only (posix_spawn, never a shell).
//
// run_process starts the child in its own process group with standard input
// from /dev/null and standard output and error merged into one captured
// stream (bounded), or captured apart when asked. On time-out the whole group gets SIGTERM, then SIGKILL
// after a grace period, so grandchildren die too.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace talvenor::core {

// The child could not be started (program missing, not executable, ...).
class ProcessError : public std::runtime_error {
public:
  ProcessError(const std::string& what, int error_number)
      : std::runtime_error(what), errno_(error_number) {}
  int error_number() const { return errno_; }

private:
  int errno_;
};

// Secrets the agent reads from its own environment (hardware PINs, the PIV
// management key, the session broker's and the console's tokens): an inherited
// environment never passes them on, in any spelling of their case, since the
// settings read them in any. A child that needs one gets it through
// env_overrides or env.
inline constexpr std::string_view SECRET_ENV_VARS[] = {
    "DURER_HARDWARE_PIN", "DURER_HARDWARE_WALLET_PIN", "DURER_PIV_MANAGEMENT_KEY", "DURER_PWM_INTERNAL_TOKEN",
    "TALVENOR_API_TOKEN", "TALVENOR_AUTH_TOKEN",
};

// This process's environment as a child inherits it: without SECRET_ENV_VARS.
std::map<std::string, std::string> inherited_environment();

struct ProcessOptions {
  // Whole environment of the child; unset inherits ours, without SECRET_ENV_VARS.
  std::optional<std::map<std::string, std::string>> env;
  // Variables added to (or replacing in) the inherited or given environment.
  std::map<std::string, std::string> env_overrides;
  // Working folder of the child; unset keeps ours.
  std::optional<std::filesystem::path> cwd;
  // Time limit; unset waits as long as the child runs.
  std::optional<std::chrono::milliseconds> timeout;
  // Time between SIGTERM and SIGKILL after a time-out.
  std::chrono::milliseconds kill_grace{2000};
  // Captured output beyond this many bytes is read and dropped.
  std::size_t max_output_bytes = 1 << 20;
  // Text written to the child's standard input (then closed); unset gives
  // /dev/null.
  std::optional<std::string> input;
  // The child stays in our process group, since a background group cannot
  // read the terminal (so a `sudo` may ask there), and reads our own
  // standard input unless `input` is set; a time-out or cancel then signals
  // the child alone, not its descendants.
  bool inherit_stdin = false;
  // Standard error captured apart into ProcessResult::error_output (bounded
  // by max_output_bytes too) instead of merged into `output`.
  bool separate_error = false;
  // Streaming: standard output (merged with error unless separate_error)
  // goes to this callback as it arrives, in chunks of at most
  // output_chunk_bytes, instead of into ProcessResult::output. It runs on
  // the calling thread; if it throws, the child's group is killed, the
  // child reaped and the error rethrown.
  std::function<void(std::string_view chunk)> on_output;
  std::size_t output_chunk_bytes = 4096;
  // A stop requested on this token ends the child as a time-out does
  // (SIGTERM to its group, SIGKILL after kill_grace) and sets `cancelled`;
  // one requested before the start starts nothing.
  std::stop_token cancel;
};

struct ProcessResult {
  // Exit status when the child exited normally.
  std::optional<int> exit_code;
  // Signal number when the child was killed by a signal.
  std::optional<int> signal;
  bool timed_out = false;
  // Ended (or never started) because ProcessOptions::cancel was stopped.
  bool cancelled = false;
  // Standard output and error, merged in arrival order (standard output
  // alone with separate_error).
  std::string output;
  bool output_truncated = false;
  // Standard error with separate_error; empty otherwise.
  std::string error_output;
  bool error_truncated = false;
  std::chrono::milliseconds elapsed{0};

  // Exited normally with status 0 and did not time out.
  bool ok() const { return !timed_out && exit_code && *exit_code == 0; }
  // Python subprocess-like return code: exit status, or -signal.
  int returncode() const { return exit_code ? *exit_code : signal ? -*signal : -1; }
};

// Runs argv[0] (searched on PATH when it has no '/') with the arguments.
// Throws ProcessError when the child cannot be started, std::invalid_argument
// for an empty argv.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Shorthand with only a time limit.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// In a forked child that is to run a program detached: default signal
// dispositions, no blocked signals, the standard streams on /dev/null.
// Async-signal-safe.
void detach_child_for_exec() noexcept;
// In a forked child: closes every descriptor from 3 up except `keep`, by
// close_range where the kernel has it, else one by one. Async-signal-safe.
void close_other_fds(int keep) noexcept;

// Starts a child that outlives us and is never waited for by the caller:
// it runs in a new session (setsid), standard streams on /dev/null, and it
// is reparented to init so no zombie is left. Returns the child's pid.
// Uses env, env_overrides and cwd of `options`; the other fields do not
// apply. Throws ProcessError when it cannot be started (exec failures
// included).
pid_t launch_detached(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs a child in the foreground: in our process group, with our standard
// streams, and waits for it. Its exit status, or 128 + the signal that ended
// it. Uses env, env_overrides and cwd of `options`; the other fields do not
// apply. Throws ProcessError when it cannot be started.
int run_foreground(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Resolves a program name the way the runner does (PATH search when it has
// no '/'); nullopt when not found or not executable.
std::optional<std::filesystem::path> find_program(const std::string& name);
// The absolute path of a program found on PATH, passing over empty and
// relative entries (they name the working folder, which a service does not
// choose); nullopt when not found or not executable, or when `name` holds a
// '/'.
std::optional<std::filesystem::path> find_program_absolute(const std::string& name);

}  // namespace talvenor::core
