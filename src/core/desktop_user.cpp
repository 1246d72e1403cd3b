/*
 * Finds the account behind an elevated process and starts a program as that account. The uid found
 * in the environment map leads to an account record, from which a fresh set of variables is built;
 * the launch takes both and forks twice. The grandchild gives up root and executes the program,
 * while a pipe carries its pid, then an errno if something failed, back to the caller.
 */
#include "core/desktop_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/process.h"

namespace talvenor::core {
namespace {

// A plain decimal uid other than root's (and other than -1, which means "none" to setuid).
std::optional<uid_t> parse_uid(const std::string& text) {
  // Ten digits are enough for 4294967295, the largest 32-bit uid, and keep v far from overflow.
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // The upper bound also keeps the cast from wrapping: 4294967296 would turn into 0, which is
  // root.
  if (v == 0 || v >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
  return static_cast<uid_t>(v);
}

std::optional<DesktopUser> lookup(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the entry's strings did not fit, so the buffer doubles from 16 KiB up to 1 MiB.
  // The strings of pw lie in buf and are copied into u before it goes.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr) return std::nullopt;
  DesktopUser u;
  u.uid = pw.pw_uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name ? pw.pw_name : "";
  u.home = pw.pw_dir ? pw.pw_dir : "";
  if (u.name.empty()) return std::nullopt;
  int n = 32;
  // A negative result means the array was too short; got then holds the needed count, or the size
  // doubles. After eight rounds the look-up fails rather than return a partial group list.
  for (int round = 0; round < 8; ++round) {
    u.groups.assign(static_cast<std::size_t>(n), 0);
    int got = n;
    if (::getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &got) >= 0) {
      u.groups.resize(static_cast<std::size_t>(got));
      return u;
    }
    n = got > n ? got : n * 2;
  }
  return std::nullopt;
}

// lstat does not follow links, so a symbolic link to a socket does not count.
bool names_a_socket(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The pointers lead into the strings of v, which must outlive the result unchanged. execve needs
// the closing null.
std::vector<char*> c_array(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<DesktopUser> invoking_user(const std::map<std::string, std::string>& env) {
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const auto it = env.find(var);
    if (it == env.end()) continue;
    const auto uid = parse_uid(it->second);
    // The first variable present decides, even with an unusable value: PKEXEC_UID=0 beside
    // SUDO_UID=1000 gives no user, not 1000.
    if (!uid) return std::nullopt;
    return lookup(*uid);
  }
  return std::nullopt;
}

std::map<std::string, std::string> user_environment(const DesktopUser& user,
                                                    const std::map<std::string, std::string>& env,
                                                    const std::filesystem::path& runtime_root) {
  std::map<std::string, std::string> out{{"HOME", user.home.string()},
                                         {"USER", user.name},
                                         {"LOGNAME", user.name},
                                         {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  for (const char* var : {"DISPLAY", "XAUTHORITY"})
    if (const auto it = env.find(var); it != env.end()) out[var] = it->second;
  const auto bus = runtime_root / std::to_string(user.uid) / "bus";
  if (names_a_socket(bus)) out["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus.string();
  return out;
}

pid_t launch_detached_as(const DesktopUser& user, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    throw std::invalid_argument("launch_detached_as: argv[0] must be an absolute path");
  if (user.uid == 0) throw std::invalid_argument("launch_detached_as: not as root");
  std::vector<std::string> args, vars;
  for (const auto& a : argv) {
    // execve takes C strings, so a NUL would silently cut the argument short.
    if (a.find('\0') != std::string::npos) throw std::invalid_argument("launch_detached_as: NUL byte in argument");
    args.push_back(a);
  }
  for (const auto& [k, v] : env) {
    // The explicit length 2 puts the NUL into the search set beside '='; without it the literal
    // would end at the '='.
    if (k.empty() || k.find_first_of(std::string("=\0", 2)) != std::string::npos || v.find('\0') != std::string::npos)
      throw std::invalid_argument("invalid environment variable name or value: " + k);
    vars.push_back(k + "=" + v);
  }
  // Arrays, home and groups are made before the fork, because allocating memory in the child is
  // not async-signal-safe.
  auto cargs = c_array(args);
  auto cenv = c_array(vars);
  const std::string home = user.home.string();
  const std::vector<gid_t> groups = user.groups;

  // As launch_detached: the intermediate child reports the grandchild's pid, the grandchild
  // an errno when it cannot become the user or run the program; end of file is success.
  int report[2];
  // Close-on-exec makes a successful execve close the last write end, which the parent sees as end
  // of file.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    throw ProcessError(std::string("cannot create pipe: ") + std::strerror(e), e);
  }
  const pid_t mid = ::fork();
  if (mid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw ProcessError(std::string("cannot fork: ") + std::strerror(e), e);
  }
  if (mid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    ::setsid();
    // The session leader is the intermediate child, which exits at once. The grandchild is
    // therefore orphaned and, not being a leader, cannot acquire a controlling terminal.
    const pid_t gc = ::fork();
    if (gc != 0) {
      if (gc < 0) {
        const int e = errno;
        // A pid of -1 tells the parent that the errno after it comes from the second fork.
        const pid_t none = -1;
        (void)!::write(report[1], &none, sizeof none);
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(gc < 0 ? 127 : 0);
    }
    const pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    const auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    // Groups first: setuid takes away the right to change them. Then the check that root
    // cannot be taken back.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
      fail(errno);
    if (::setuid(0) == 0 || ::getuid() != user.uid || ::geteuid() != user.uid) fail(EPERM);
    detach_child_for_exec();
    // The report pipe must stay open until execve, or a failure there could not be told.
    close_other_fds(report[1]);
    if (home.empty() || ::chdir(home.c_str()) != 0) {
      if (::chdir("/") != 0) fail(errno);
    }
    ::execve(cargs[0], cargs.data(), cenv.data());
    fail(errno);
  }
  ::close(report[1]);
  int st = 0;
  // Reaps the intermediate child so that it leaves no zombie; the grandchild is not this process's
  // to wait for.
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  const auto read_exact = [&](void* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(report[0], static_cast<char*>(dst) + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  pid_t gc = -1;
  int err = 0;
  const bool have_pid = read_exact(&gc, sizeof gc);
  // Waits until the grandchild either executes the program, which ends the pipe, or sends an
  // errno.
  const bool failed = have_pid && read_exact(&err, sizeof err);
  ::close(report[0]);
  if (!have_pid) throw ProcessError("cannot start '" + argv[0] + "'", ECHILD);
  if (gc < 0) throw ProcessError("cannot fork for '" + argv[0] + "': " + std::strerror(err), err);
  if (failed) throw ProcessError("cannot run '" + argv[0] + "' as " + user.name + ": " + std::strerror(err), err);
  return gc;
}

}  // namespace talvenor::core
