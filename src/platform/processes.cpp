#include "platform/processes.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace talvenor::platform {

namespace {

// PF_KTHREAD in the flags field of /proc/<pid>/stat.
constexpr std::uint64_t KERNEL_THREAD_FLAG = 0x00200000;
// /proc/<pid>/stat is a few hundred bytes; comm is at most 16.
constexpr std::size_t MAX_PROC_FILE_BYTES = 4096;
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

std::string os_text(int error) { return std::strerror(error); }

using Fd = UniqueFd;

bool process_ended(int error) { return error == ENOENT || error == ESRCH; }

// Reads a small file below a process folder; sets `error` and returns nullopt
// on failure.
std::optional<std::string> read_at(int dirfd, const char* name, int& error) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string text;
  char buf[1024];
  while (text.size() < MAX_PROC_FILE_BYTES) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.size() > MAX_PROC_FILE_BYTES) text.resize(MAX_PROC_FILE_BYTES);
  return text;
}

std::optional<std::string> read_link_at(int dirfd, const char* name, int& error) {
  char buf[4096];
  ssize_t n = ::readlinkat(dirfd, name, buf, sizeof buf);
  if (n < 0) {
    error = errno;
    return std::nullopt;
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// What /proc tells of the process whose folder `dirfd` holds; nullopt once it
// has ended.
std::optional<ProcessInfo> inspect_at(int dirfd, int pid) {
  int error = 0;
  std::optional<std::string> stat = read_at(dirfd, "stat", error);
  if (!stat) {
    if (process_ended(error)) return std::nullopt;
    throw ProcessError("cannot read the status of process " + std::to_string(pid) + ": " + os_text(error), error);
  }
  ProcStat fields = parse_proc_stat(*stat);
  ProcessInfo info;
  info.pid = pid;
  info.start_ticks = fields.start_ticks;
  info.kernel_thread = fields.kernel_thread;

  if (std::optional<std::string> target = read_link_at(dirfd, "exe", error)) {
    info.name = executable_name(*target);
  }
  if (info.name.empty()) {
    // Kernel threads and zombies have no executable link; other users'
    // processes may refuse it. The short task name is all there is.
    std::optional<std::string> comm = read_at(dirfd, "comm", error);
    if (!comm) {
      if (process_ended(error)) return std::nullopt;
      throw ProcessError("cannot read the name of process " + std::to_string(pid) + ": " + os_text(error), error);
    }
    info.name = comm_name(*comm);
    info.name_source = ProcessNameSource::Comm;
  }
  return info;
}

bool parse_pid(const char* text, int& pid) {
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, pid);
  return ec == std::errc() && p == end && pid > 0;
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace

bool process_running(std::int64_t pid) noexcept {
  if (pid <= 0 || pid > INT32_MAX) return false;
  const int fd = pidfd_open(static_cast<int>(pid));
  if (fd < 0) return false;
  // A pidfd turns readable once the process has exited, reaped or not.
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  ::close(fd);
  return rc == 0;
}

ProcStat parse_proc_stat(std::string_view text) {
  // "pid (comm) state ppid ...": the task name may itself hold ") ", so the
  // fields start after the last ')'.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) throw ProcessError("process status without a name field", 0);
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::size_t i = close + 1;
  while (i < text.size() && fields.size() < 20) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  auto number = [&](std::size_t field) {
    if (fields.size() <= field - 3) throw ProcessError("process status too short", 0);
    std::string_view s = fields[field - 3];
    std::uint64_t value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || p != s.data() + s.size()) {
      throw ProcessError("process status field " + std::to_string(field) + " is not a number", 0);
    }
    return value;
  };
  ProcStat stat;
  stat.kernel_thread = (number(9) & KERNEL_THREAD_FLAG) != 0;
  stat.start_ticks = number(22);
  return stat;
}

std::string executable_name(std::string_view target) {
  if (target.size() > DELETED_SUFFIX.size() && target.ends_with(DELETED_SUFFIX)) {
    target.remove_suffix(DELETED_SUFFIX.size());
  }
  std::size_t slash = target.rfind('/');
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

std::string comm_name(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::string(text);
}

ProcProcesses::ProcProcesses(std::string proc_root) : proc_root_(std::move(proc_root)) {}

std::vector<int> ProcProcesses::pids() {
  DIR* dir = ::opendir(proc_root_.c_str());
  if (dir == nullptr) {
    int error = errno;
    throw ProcessesUnavailable("cannot list processes in " + proc_root_ + ": " + os_text(error), error);
  }
  std::vector<int> result;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    int pid = 0;
    if (parse_pid(entry->d_name, pid)) result.push_back(pid);
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) throw ProcessesUnavailable("cannot list processes in " + proc_root_ + ": " + os_text(error), error);
  return result;
}

std::optional<ProcessInfo> ProcProcesses::inspect(int pid) {
  if (pid <= 0) return std::nullopt;
  Fd dir(::open((proc_root_ + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    int error = errno;
    if (process_ended(error)) return std::nullopt;
    throw ProcessError("cannot open process " + std::to_string(pid) + ": " + os_text(error), error);
  }
  return inspect_at(dir.get(), pid);
}

KillOutcome ProcProcesses::kill(int pid, std::string_view expected_name, FallbackNames fallback,
                                std::optional<std::uint64_t> expected_start_ticks) {
  if (pid <= 0) return KillOutcome::Gone;
  // The pidfd pins the process: if it ends and its pid is reused, signals
  // through the pidfd fail with ESRCH instead of reaching the newcomer.
  Fd pidfd(pidfd_open(pid));
  if (pidfd.get() < 0) {
    int error = errno;
    if (error == ESRCH) return KillOutcome::Gone;
    throw ProcessError("cannot open process " + std::to_string(pid) + ": " + os_text(error), error);
  }
  Fd dir(::open((proc_root_ + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    int error = errno;
    if (process_ended(error)) return KillOutcome::Gone;
    throw ProcessError("cannot open process " + std::to_string(pid) + ": " + os_text(error), error);
  }
  // Still there after the folder was opened: the pid was held by the pidfd's
  // process the whole time, so the folder describes that same process.
  if (pidfd_send_signal(pidfd.get(), 0) != 0) {
    int error = errno;
    if (error == ESRCH) return KillOutcome::Gone;
    throw ProcessError("cannot signal process " + std::to_string(pid) + ": " + os_text(error), error);
  }
  std::optional<ProcessInfo> info = inspect_at(dir.get(), pid);
  if (!info) return KillOutcome::Gone;
  if (expected_start_ticks && info->start_ticks != *expected_start_ticks) return KillOutcome::Gone;
  if (info->name != expected_name) return KillOutcome::NameMismatch;
  if (info->name_is_fallback() && fallback == FallbackNames::Refuse) return KillOutcome::NameMismatch;
  if (pidfd_send_signal(pidfd.get(), SIGKILL) != 0) {
    int error = errno;
    if (error == ESRCH) return KillOutcome::Gone;
    throw ProcessError("cannot kill process " + std::to_string(pid) + ": " + os_text(error), error);
  }
  return KillOutcome::Killed;
}

std::shared_ptr<Processes> system_processes() {
  static const std::shared_ptr<Processes> instance = std::make_shared<ProcProcesses>();
  return instance;
}

std::optional<std::string> image_path(int pid, const std::filesystem::path& proc) {
  if (pid <= 0) return std::nullopt;
  const std::string link = (proc / std::to_string(pid) / "exe").string();
  // Room for 1023 characters of up to four bytes each, and one byte more to
  // tell a longer link apart.
  char buf[4 * 1023 + 1];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t chars = 0;
  for (unsigned char c : path) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  if (chars > 1023) return std::nullopt;
  return path;
}

}  // namespace talvenor::platform
