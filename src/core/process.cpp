#include "core/process.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/spawn_signals.h"

extern char** environ;

namespace talvenor::core {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

struct FdCloser {
  int fd = -1;
  ~FdCloser() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string errno_text(int err) { return std::strerror(err); }

std::optional<fs::path> search_path(const std::string& name, const std::string& path_var) {
  if (name.empty()) return std::nullopt;
  auto usable = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (usable(name)) return fs::path(name);
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty PATH entry means the current folder
    fs::path candidate = fs::path(dir) / name;
    if (usable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string default_path_var() {
  const char* p = ::getenv("PATH");
  return p ? std::string(p) : std::string("/usr/local/bin:/usr/bin:/bin");
}

// The child's environment as "K=V" strings.
std::vector<std::string> build_env(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  env = o.env ? *o.env : inherited_environment();
  for (const auto& [k, v] : o.env_overrides) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) {
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos)
      throw std::invalid_argument("invalid environment variable name or value: " + k);
    out.push_back(k + "=" + v);
  }
  return out;
}

std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Prepared {
  fs::path program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

Prepared prepare(const std::vector<std::string>& argv, const ProcessOptions& o) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argument vector");
  for (const auto& a : argv)
    if (a.find('\0') != std::string::npos) throw std::invalid_argument("run_process: NUL byte in argument");
  Prepared p;
  p.args = argv;
  p.env = build_env(o);
  std::string path_var = default_path_var();
  if (o.env || o.env_overrides.count("PATH")) {
    // Like Python's subprocess: the child's PATH decides where it is found.
    path_var.clear();
    for (const auto& kv : p.env)
      if (kv.rfind("PATH=", 0) == 0) path_var = kv.substr(5);
  }
  auto found = search_path(argv[0], path_var);
  if (!found) {
    throw ProcessError("cannot run '" + argv[0] + "': " + errno_text(ENOENT), ENOENT);
  }
  p.program = *found;
  return p;
}

// Writing to a pipe whose reader has gone raises SIGPIPE; keep it blocked on
// this thread while we write and drop a pending one before unblocking.
class SigpipeGuard {
public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

private:
  sigset_t old_;
  bool was_pending_ = false;
};

void set_nonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

std::map<std::string, std::string> inherited_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = kv.substr(0, eq);
    const auto same_name = [name](std::string_view secret) {
      return std::equal(name.begin(), name.end(), secret.begin(), secret.end(), [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
      });
    };
    if (std::any_of(std::begin(SECRET_ENV_VARS), std::end(SECRET_ENV_VARS), same_name)) continue;
    env.emplace(std::string(name), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::optional<fs::path> find_program(const std::string& name) { return search_path(name, default_path_var()); }

std::optional<fs::path> find_program_absolute(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const std::string path_var = default_path_var();
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    const std::string dir = path_var.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    if (auto found = search_path((fs::path(dir) / name).string(), {})) return found;
  }
  return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv, milliseconds timeout) {
  ProcessOptions o;
  o.timeout = timeout;
  return run_process(argv, o);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Prepared p = prepare(argv, options);
  auto start = steady_clock::now();
  if (options.cancel.stop_requested()) {
    ProcessResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }

  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw ProcessError("cannot create pipe: " + errno_text(errno), errno);
  FdCloser out_r{out_pipe[0]}, out_w{out_pipe[1]};
  FdCloser err_r, err_w;
  if (options.separate_error) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw ProcessError("cannot create pipe: " + errno_text(errno), errno);
    err_r.fd = err_pipe[0];
    err_w.fd = err_pipe[1];
  }
  FdCloser in_r, in_w;
  if (options.input) {
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw ProcessError("cannot create pipe: " + errno_text(errno), errno);
    in_r.fd = in_pipe[0];
    in_w.fd = in_pipe[1];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  const bool own_group = !options.inherit_stdin;
  if (options.input) {
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  } else if (!own_group) {
    // Standard input stays ours.
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd >= 0 ? err_w.fd : out_w.fd, 2);
  // The child gets only the three standard streams, not our sockets, locks
  // or pipes that happen to lack close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  }

  // Own process group (so a time-out can kill the whole tree).
  posix_spawnattr_setpgroup(&attr, 0);
  set_child_signals_default(&attr, own_group ? POSIX_SPAWN_SETPGROUP : 0);

  auto cargs = c_array(p.args);
  auto cenv = c_array(p.env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, p.program.c_str(), &fa, &attr, cargs.data(), cenv.data());
  if (rc != 0) {
    std::string where = options.cwd ? " in '" + cwd + "'" : std::string();
    throw ProcessError("cannot run '" + argv[0] + "'" + where + ": " + errno_text(rc), rc);
  }
  out_w.close();
  err_w.close();
  in_r.close();
  // A pidfd becomes readable when the child exits, so the loop wakes at
  // once instead of at the next tick.
  FdCloser pidfd;
#ifdef SYS_pidfd_open
  pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif

  // The child's whole group, or the child alone when it shares ours.
  auto signal_child = [pid, own_group](int sig) { ::kill(own_group ? -pid : pid, sig); };

  ProcessResult result;
  std::string pending_input = options.input.value_or("");
  size_t input_off = 0;
  std::optional<SigpipeGuard> sigpipe_guard;
  if (in_w.fd >= 0) {
    set_nonblock(in_w.fd);
    sigpipe_guard.emplace();
    if (pending_input.empty()) in_w.close();
  }
  set_nonblock(out_r.fd);
  if (err_r.fd >= 0) set_nonblock(err_r.fd);

  // A cancel wakes the poll below through an eventfd.
  FdCloser cancel_fd;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (options.cancel.stop_possible()) {
    cancel_fd.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel_fd.fd >= 0) {
      const int efd = cancel_fd.fd;
      on_cancel.emplace(options.cancel, std::function<void()>([efd] {
                          const std::uint64_t one = 1;
                          (void)!::write(efd, &one, sizeof one);
                        }));
    }
  }

  std::optional<steady_clock::time_point> deadline;
  if (options.timeout) deadline = start + *options.timeout;
  std::optional<steady_clock::time_point> kill_at;  // SIGKILL time after SIGTERM
  bool reaped = false;
  int status = 0;
  char buf[65536];

  const bool streaming = static_cast<bool>(options.on_output);
  const size_t stream_chunk = std::clamp<size_t>(options.output_chunk_bytes, 1, sizeof buf);
  std::exception_ptr callback_error;
  auto read_into = [&](int fd, std::string& into, bool& truncated) -> bool {  // false at EOF
    const bool stream_this = streaming && fd == out_r.fd;
    for (;;) {
      ssize_t n = ::read(fd, buf, stream_this ? stream_chunk : sizeof buf);
      if (n > 0 && stream_this) {
        if (callback_error) continue;  // drain what is left of a killed child
        try {
          options.on_output(std::string_view(buf, static_cast<size_t>(n)));
        } catch (...) {
          callback_error = std::current_exception();
          signal_child(SIGKILL);
        }
        continue;
      }
      if (n > 0) {
        size_t room = options.max_output_bytes > into.size() ? options.max_output_bytes - into.size() : 0;
        size_t take = std::min(room, static_cast<size_t>(n));
        into.append(buf, take);
        if (take < static_cast<size_t>(n)) truncated = true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return true;  // EAGAIN or an error: nothing more for now
    }
  };
  auto read_available = [&]() -> bool { return read_into(out_r.fd, result.output, result.output_truncated); };
  auto read_error = [&]() -> bool { return read_into(err_r.fd, result.error_output, result.error_truncated); };

  for (;;) {
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    if (reaped && kill_at) {
      // Timed out and the child is gone: make sure nothing of its group
      // survives the grace period's end either (a reaped pid alone is not
      // signalled: it may name another process by now).
      if (own_group) ::kill(-pid, SIGKILL);
      kill_at.reset();
    }
    if (out_r.fd < 0 && err_r.fd < 0 && reaped) break;
    if (reaped) {
      // The child is gone; take what is buffered and stop, so a grandchild
      // holding the pipe open cannot keep us here.
      if (out_r.fd >= 0) read_available();
      if (err_r.fd >= 0) read_error();
      out_r.close();
      err_r.close();
      break;
    }

    auto now = steady_clock::now();
    if (deadline && !result.timed_out && !result.cancelled && now >= *deadline) {
      result.timed_out = true;
      signal_child(SIGTERM);
      kill_at = now + options.kill_grace;
    }
    if (!result.timed_out && !result.cancelled && options.cancel.stop_requested()) {
      result.cancelled = true;
      signal_child(SIGTERM);
      kill_at = now + options.kill_grace;
    }
    const bool ending = result.timed_out || result.cancelled;
    if (kill_at && now >= *kill_at) {
      signal_child(SIGKILL);
      kill_at.reset();
      // SIGKILL cannot be refused: the child goes away promptly.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      continue;
    }

    // Poll the pipes (and the pidfd); without a pidfd wake every 20 ms to
    // notice the child's exit when a grandchild keeps the pipe open.
    int wait_ms = pidfd.fd >= 0 ? 1000 : 20;
    auto next = deadline && !ending ? *deadline : kill_at ? *kill_at : now + milliseconds(wait_ms);
    auto left = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
    if (left < wait_ms) wait_ms = static_cast<int>(std::max<long long>(left, 0));
    pollfd fds[5];
    nfds_t nfds = 0;
    int out_index = -1;
    if (out_r.fd >= 0) {
      out_index = static_cast<int>(nfds);
      fds[nfds++] = {out_r.fd, POLLIN, 0};
    }
    int err_index = -1;
    if (err_r.fd >= 0) {
      err_index = static_cast<int>(nfds);
      fds[nfds++] = {err_r.fd, POLLIN, 0};
    }
    int in_index = -1;
    if (in_w.fd >= 0) {
      in_index = static_cast<int>(nfds);
      fds[nfds++] = {in_w.fd, POLLOUT, 0};
    }
    if (pidfd.fd >= 0) fds[nfds++] = {pidfd.fd, POLLIN, 0};
    if (cancel_fd.fd >= 0 && !ending) fds[nfds++] = {cancel_fd.fd, POLLIN, 0};
    int pr = ::poll(fds, nfds, wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    if (out_index >= 0 && fds[out_index].revents) {
      if (!read_available()) out_r.close();
    }
    if (err_index >= 0 && fds[err_index].revents) {
      if (!read_error()) err_r.close();
    }
    if (in_index >= 0 && fds[in_index].revents) {
      if (fds[in_index].revents & (POLLERR | POLLHUP)) {
        in_w.close();
      } else {
        ssize_t n = ::write(in_w.fd, pending_input.data() + input_off, pending_input.size() - input_off);
        if (n > 0) input_off += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_off >= pending_input.size()) in_w.close();
      }
    }
  }
  in_w.close();
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  if (callback_error) std::rethrow_exception(callback_error);
  return result;
}

int run_foreground(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Prepared p = prepare(argv, options);
  auto cargs = c_array(p.args);
  auto cenv = c_array(p.env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};
  set_child_signals_default(&attr);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  if (!cwd.empty() && posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str()) != 0)
    throw ProcessError("cannot set the working folder for '" + argv[0] + "'", EINVAL);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, p.program.c_str(), &fa, &attr, cargs.data(), cenv.data());
  if (rc != 0) throw ProcessError("cannot run '" + argv[0] + "': " + errno_text(rc), rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw ProcessError("cannot wait for '" + argv[0] + "': " + errno_text(errno), errno);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void close_other_fds(int keep) noexcept {
#ifdef SYS_close_range
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

void detach_child_for_exec() noexcept {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2) ::close(devnull);
  }
}

pid_t launch_detached(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Prepared p = prepare(argv, options);
  auto cargs = c_array(p.args);
  auto cenv = c_array(p.env);
  std::string cwd = options.cwd ? options.cwd->string() : std::string();

  // The intermediate child reports the grandchild's pid; the grandchild
  // reports an exec failure as errno. The write end is close-on-exec, so a
  // successful exec shows as end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw ProcessError("cannot create pipe: " + errno_text(errno), errno);
  FdCloser rep_r{report[0]}, rep_w{report[1]};

  pid_t mid = ::fork();
  if (mid < 0) throw ProcessError("cannot fork: " + errno_text(errno), errno);
  if (mid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    ::setsid();
    pid_t gc = ::fork();
    if (gc < 0) {
      int e = errno;
      pid_t none = -1;
      (void)!::write(report[1], &none, sizeof none);
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    if (gc > 0) ::_exit(0);
    // The grandchild reports its own pid first, so the order on the pipe
    // is fixed: pid, then an errno only when exec fails.
    pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    detach_child_for_exec();
    // Keep only the standard streams and the report pipe.
    close_other_fds(report[1]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(p.program.c_str(), cargs.data(), cenv.data());
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  rep_w.close();
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }

  auto read_exact = [&](void* dst, size_t n) -> bool {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(rep_r.fd, static_cast<char*>(dst) + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  pid_t gc = -1;
  if (!read_exact(&gc, sizeof gc)) throw ProcessError("cannot start '" + argv[0] + "'", ECHILD);
  int err = 0;
  if (gc < 0) {
    read_exact(&err, sizeof err);
    throw ProcessError("cannot fork for '" + argv[0] + "': " + errno_text(err), err);
  }
  if (read_exact(&err, sizeof err)) {
    throw ProcessError("cannot run '" + argv[0] + "': " + errno_text(err), err);
  }
  return gc;
}

}  // namespace talvenor::core
