// Running processes: their ids, executable names and start times, and a kill
// that never reaches a process other than the one that was examined.
//
// A process's name is the last component of its executable (/proc/<pid>/exe).
// When that link cannot be read (a kernel thread, or a process of another user
// without the right to look), the name falls back to `comm`, which the kernel
// cuts to 15 bytes; such a name is marked, and callers that compare whole
// names refuse it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::platform {

enum class ProcessNameSource {
  Executable,  // basename of the executable link
  Comm,        // fallback: the kernel's short task name (at most 15 bytes)
};

struct ProcessInfo {
  int pid = 0;
  std::string name;
  ProcessNameSource name_source = ProcessNameSource::Executable;
  // Start time in clock ticks after boot (field 22 of /proc/<pid>/stat); with
  // the pid it tells a process apart from a later one that reuses the pid.
  std::uint64_t start_ticks = 0;
  bool kernel_thread = false;

  bool name_is_fallback() const { return name_source == ProcessNameSource::Comm; }
};

// A failure of the process facility, with the OS error number (0 if none).
class ProcessError : public std::runtime_error {
 public:
  ProcessError(const std::string& what, int error) : std::runtime_error(what), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// The process list cannot be read at all (no /proc).
class ProcessesUnavailable : public ProcessError {
 public:
  using ProcessError::ProcessError;
};

enum class KillOutcome {
  Killed,        // SIGKILL was delivered
  Gone,          // the process had ended (or its pid now belongs to another one)
  NameMismatch,  // the process no longer has the expected name: left alone
};

// Whether a kill may match a `comm` fallback name.
enum class FallbackNames { Refuse, Accept };

class Processes {
 public:
  virtual ~Processes() = default;

  // Process ids in the order the system lists them. Throws
  // ProcessesUnavailable when the list cannot be read.
  virtual std::vector<int> pids() = 0;

  // What is known of one process; std::nullopt once it has ended. Throws
  // ProcessError for other failures.
  virtual std::optional<ProcessInfo> inspect(int pid) = 0;

  // Sends SIGKILL to `pid` after checking, on the same process the signal
  // goes to, that its name is still `expected_name` (and, when given, that it
  // started at `expected_start_ticks`). A fallback name matches only under
  // FallbackNames::Accept. Returns Gone or NameMismatch without signalling;
  // throws ProcessError when the signal is refused (EPERM) or the facility
  // fails.
  virtual KillOutcome kill(int pid, std::string_view expected_name, FallbackNames fallback,
                           std::optional<std::uint64_t> expected_start_ticks = std::nullopt) = 0;
};

// The machine's processes through /proc (pidfd kill).
class ProcProcesses final : public Processes {
 public:
  explicit ProcProcesses(std::string proc_root = "/proc");
  std::vector<int> pids() override;
  std::optional<ProcessInfo> inspect(int pid) override;
  KillOutcome kill(int pid, std::string_view expected_name, FallbackNames fallback,
                   std::optional<std::uint64_t> expected_start_ticks) override;

 private:
  std::string proc_root_;
};

// True while the process with that id runs: a process that has exited but
// is not yet reaped counts as ended, and any failure (no such process, no
// right to look, pidfd unsupported) gives false.
bool process_running(std::int64_t pid) noexcept;

// One shared ProcProcesses over /proc.
std::shared_ptr<Processes> system_processes();

// Pure pieces of the /proc reading, for tests.
struct ProcStat {
  std::uint64_t start_ticks = 0;
  bool kernel_thread = false;
};
// Parses /proc/<pid>/stat (the task name may hold spaces and ')'). Throws
// ProcessError when the text does not parse.
ProcStat parse_proc_stat(std::string_view text);
// The name in an executable link target: its last component, without the
// " (deleted)" the kernel appends once the file is removed. Empty when the
// target has no file name.
std::string executable_name(std::string_view link_target);
// A `comm` file's text without its line end.
std::string comm_name(std::string_view text);

// The full path of a process's executable (the target of <proc>/<pid>/exe),
// named apart from program_data's executable_path() of the running program.
// None when the link cannot be read (the process is gone, or not ours to
// see) or its path has more than 1023 characters.
std::optional<std::string> image_path(int pid, const std::filesystem::path& proc = "/proc");

}  // namespace talvenor::platform
