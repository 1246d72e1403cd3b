// The real executable: as a notify-type service under a NOTIFY_SOCKET of the
// test's own, and as `debug` in a pseudo-terminal. Tests that shorten the
// supervisor's timings or need a never-ending stop start the test-only
// TalvenorDurerServiceTestHooks; what the shipped TalvenorDurerService does
// at process start is tested on it directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/sandboxed_agent.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvenor::testing::read_file;
using talvenor::testing::stored_events;

const fs::path kBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService";
const fs::path kHooksBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceTestHooks";
const fs::path kV2Binary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceV2";
const fs::path kV2HooksBinary = fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerServiceV2TestHooks";

// Whether the file holds `needle` (read in pieces: the executables are large).
bool file_contains(const fs::path& p, const std::string& needle) {
  std::ifstream in(p, std::ios::binary);
  std::string window;
  std::vector<char> piece(1 << 20);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const std::size_t keep = std::min(window.size(), needle.size() - 1);
    window.erase(0, window.size() - keep);
    window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::size_t count_containing(const std::vector<std::string>& rows, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : rows) n += r.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Polls a file until it holds `text` (log files are written by a queue thread).
bool file_eventually_contains(const fs::path& p, const std::string& text, std::chrono::milliseconds limit = 10s) {
  const auto give_up = Clock::now() + limit;
  while (Clock::now() < give_up) {
    if (read_file(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ServiceBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
    ASSERT_TRUE(fs::exists(kHooksBinary)) << kHooksBinary;
    // The user session monitor needs logind on the system bus: the service
    // talks to a test logind on a private bus (the peer points
    // DBUS_SYSTEM_BUS_ADDRESS at it, and the service inherits that).
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    logind_ = std::make_unique<talvenor::testing::LogindPeer>();
    logind_->add_session("2", "user", "user", "active", false, 1700000000000000);
    logind_->set_active("2");
    logind_->serve();
    // The process id keeps runs of the suite that share a machine apart; the
    // name stays short, the notify socket's path must fit a sockaddr_un.
    dir_ = fs::path(::testing::TempDir()) / ("talvenor_svc_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ProgramData");
    // Pipe sockets need short paths too: a folder of its own, named apart
    // from the test.
    static int runs = 0;
    pipes_ = fs::path(::testing::TempDir()) / ("tvp_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
    fs::remove_all(pipes_);
    fs::create_directories(pipes_);
    env_ = {
        {"PROGRAMDATA", (dir_ / "ProgramData").string()},
        {"TALVENOR_REGISTRY", (dir_ / "registry.db").string()},
        {"TALVENOR_PIPE_DIR", pipes_.string()},
        // The console on loopback (a closed port): nothing leaves the machine,
        // and no built-in host is ever looked up.
        {"TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api/"},
        {"TALVENOR_TEST_START_CHECK_SEC", "0.3"},
    };
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (pty_fd_ >= 0) ::close(pty_fd_);
    if (!HasFailure()) fs::remove_all(dir_);
    if (!pipes_.empty()) fs::remove_all(pipes_);
  }

  // The child's arguments and environment, made before the fork: a test
  // process has threads, so between fork and exec the child only execs.
  struct ChildExec {
    std::vector<std::string> arg_text, env_text;
    std::vector<char*> argv, envp;
  };
  ChildExec prepare_exec(const std::vector<std::string>& args) const {
    ChildExec c;
    c.arg_text.push_back(binary_.string());
    c.arg_text.insert(c.arg_text.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (env_.count(entry.substr(0, entry.find('='))) == 0) c.env_text.push_back(entry);
    }
    for (const auto& [k, v] : env_) c.env_text.push_back(k + "=" + v);
    for (auto& a : c.arg_text) c.argv.push_back(a.data());
    c.argv.push_back(nullptr);
    for (auto& e : c.env_text) c.envp.push_back(e.data());
    c.envp.push_back(nullptr);
    return c;
  }
  [[noreturn]] static void exec_prepared(ChildExec& c) {
    ::execve(c.argv[0], c.argv.data(), c.envp.data());
    ::_exit(127);
  }

  // Starts the binary with its output in a file of the test folder. A test that starts it more
  // than once keeps every start's output, each after a line naming the start, so a failure of
  // an early start (a sanitizer's report at its exit) is still there to read.
  void start(const std::vector<std::string>& args) {
    const std::string out = (dir_ / "output.txt").string();
    {
      std::ofstream header(out, std::ios::app);
      header << "==== start " << ++starts_ << ":";
      for (const auto& a : args) header << " " << a;
      header << "\n";
    }
    ChildExec prepared = prepare_exec(args);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      exec_prepared(prepared);
    }
  }

  // Starts the binary with standard output and error on one pipe; returns
  // the pipe's read end (the test closes it).
  int start_piped(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    ChildExec prepared = prepare_exec(args);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      exec_prepared(prepared);
    }
    ::close(fds[1]);
    return fds[0];
  }

  // Starts the binary with standard input, output and error closed.
  void start_without_std_streams(const std::vector<std::string>& args) {
    ChildExec prepared = prepare_exec(args);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(0);
      ::close(1);
      ::close(2);
      exec_prepared(prepared);
    }
  }

  // Starts the binary on a new pseudo-terminal.
  void start_in_pty(const std::vector<std::string>& args) {
    ChildExec prepared = prepare_exec(args);
    pid_ = ::forkpty(&pty_fd_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) exec_prepared(prepared);
  }

  // Reads the terminal until `text` has appeared.
  bool pty_wait_for(const std::string& text, std::chrono::milliseconds limit = 30s) {
    const auto give_up = Clock::now() + limit;
    while (pty_output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{pty_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(pty_fd_, buf, sizeof buf);
      if (n <= 0) return pty_output_.find(text) != std::string::npos;  // the child closed the terminal
      pty_output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void bind_notify_socket() {
    const fs::path path = dir_ / "notify.sock";
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify_fd_, 0);
    sockaddr_un addr{};
    ASSERT_LT(path.string().size(), sizeof addr.sun_path) << path;
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    env_["NOTIFY_SOCKET"] = path.string();
  }

  std::optional<std::string> next_notify(std::chrono::milliseconds limit = 30s) {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(notify_fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Waits for the child's end; its exit status, or -1 (killed, or still running).
  int wait_exit(std::chrono::milliseconds limit = 30s) {
    const auto give_up = Clock::now() + limit;
    while (Clock::now() < give_up) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (pty_fd_ >= 0) {
        pty_wait_for("\x01never\x01", 20ms);  // keep the terminal drained
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    return -1;
  }

  int starts_ = 0;
  fs::path log_dir() const { return dir_ / "ProgramData" / "TalvenorDurer"; }
  fs::path database() const { return log_dir() / "local_db.db"; }

  std::unique_ptr<talvenor::testing::LogindPeer> logind_;
  fs::path dir_;
  fs::path pipes_;
  std::map<std::string, std::string> env_;
  fs::path binary_ = kHooksBinary;
  pid_t pid_ = -1;
  int notify_fd_ = -1;
  int pty_fd_ = -1;
  std::string pty_output_;
};

// The control pipe's reply to a ping on its socket at `path`; empty when none came.
std::string control_pipe_ping(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string reply;
  const std::string ping = R"({"cmd": "ping"})";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ping.size())) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 3000) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// A pipe folder a former account of the service left: the control pipe is not
// given up for the run while the start-up table says it bound; the table and
// the start check say it waits for the folder, and once the folder is put
// right the pipe serves (the settings window's requests are answered).
TEST_F(ServiceBinaryTest, AControlPipeFolderAFormerAccountLeftIsWaitedForAndServedOncePutRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the folder to another account needs root";
  ASSERT_EQ(::chown(pipes_.c_str(), 65534, 65534), 0);
  bind_notify_socket();
  start({});
  const fs::path log = log_dir() / "MyService.log";
  EXPECT_TRUE(file_eventually_contains(
      log, "COLLABORATOR control pipe: unavailable (waits for the pipe folder: refusing folder owned by uid 65534"));
  EXPECT_TRUE(file_eventually_contains(log, "Control pipe \\\\.\\pipe\\TalvenorDurerControl is alive but waits for the "
                                            "pipe folder: refusing folder owned by uid 65534"));
  EXPECT_EQ(read_file(log).find("COLLABORATOR control pipe: bound"), std::string::npos);
  const fs::path socket = pipes_ / "TalvenorDurerControl";
  EXPECT_EQ(control_pipe_ping(socket), "");
  ASSERT_EQ(::chown(pipes_.c_str(), 0, 0), 0);
  std::string reply;
  for (const auto give_up = Clock::now() + 30s; reply.empty() && Clock::now() < give_up;) {
    reply = control_pipe_ping(socket);
    if (reply.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(reply.find("\"ok\": true"), std::string::npos) << reply;
  EXPECT_TRUE(file_eventually_contains(log, "control pipe \\\\.\\pipe\\TalvenorDurerControl bound after "));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ServiceBinaryTest, ServiceIsReadyOnlyAfterItsThreadCheckAndStopsOnSigterm) {
  bind_notify_socket();
  start({});
  EXPECT_EQ(next_notify(), "STATUS=Running (awaiting thread check)");
  EXPECT_EQ(next_notify(), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=5000000");
  const auto pending_at = Clock::now();
  EXPECT_EQ(next_notify(), "READY=1\nSTATUS=Running");
  EXPECT_GE(Clock::now() - pending_at, 250ms);  // not before the (shortened) thread check
  EXPECT_TRUE(file_eventually_contains(log_dir() / "MyService.log",
                                       "Thread status after 5 seconds: Alive=['UserMonitor', "
                                       "'MsiMonitor', 'NamedPipe', 'EventProcessor', 'BridgeService', 'WebAuthNMonitor', "
                                       "'EnrollmentService', 'FleetUpdater', 'DeviceRegistryV2Adapter'], Dead=[]"));
  EXPECT_TRUE(file_eventually_contains(log_dir() / "MyService.log", "Generated SERVICE_STARTED event"));

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(next_notify(), "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=90000000");
  EXPECT_EQ(next_notify(), "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=5000000");
  EXPECT_EQ(next_notify(), "STATUS=Stopped (win32_exit_code=0, service_exit_code=0)");
  EXPECT_EQ(wait_exit(), 0);

  EXPECT_THAT(read_file(log_dir() / "service.log"), HasSubstr("Running as SERVICE from " + binary_.string()));
  const std::string log = read_file(log_dir() / "MyService.log");
  EXPECT_THAT(log, HasSubstr("run() returned: True"));
  EXPECT_THAT(log, HasSubstr("watching HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer and HKLM\\SOFTWARE\\Talvenor\\Durer "
                             "for a settings document every 60s"));
  // The pipeline ran and stopped under the supervisor: both service events
  // are in the local database.
  const auto rows = stored_events(database());
  EXPECT_EQ(count_containing(rows, "SERVICE_STARTED"), 1u);
  EXPECT_EQ(count_containing(rows, "SERVICE_STOPPING"), 1u);
  // The hang log of a stop that finished in time stays empty.
  EXPECT_EQ(fs::file_size(log_dir() / "stop_hang.log"), 0u);
  // No error of the service itself (the unreachable console is logged, not
  // a failure of the service).
  const std::string output = read_file(dir_ / "output.txt");
  EXPECT_THAT(output, Not(HasSubstr("ERROR: ")));
  EXPECT_THAT(output, Not(HasSubstr("crashed with unhandled exception")));
  // Every request went to the loopback console.
  EXPECT_THAT(output, HasSubstr("Pushing single event to: https://127.0.0.1:9/api/push_event/"));
  EXPECT_THAT(output, Not(HasSubstr("to: https://qdm.")));
  EXPECT_THAT(output, Not(HasSubstr("settings: https://qdm.")));
}

bool dbusmock_available() { return std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0; }

// A system bus that comes late: a private dbus-daemon listening on a socket
// path chosen before it starts, then python-dbusmock's logind on it, which
// logs every call it answers. Both end with the object.
class LateSystemBus {
 public:
  LateSystemBus(const fs::path& socket, const fs::path& folder) {
    const fs::path conf = folder / "system_bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>unix:path="
                        << socket.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
    // The daemon prints its address once it listens.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    daemon_ = ::fork();
    if (daemon_ == 0) {
      ::dup2(fds[1], 3);
      const std::string conf_arg = "--config-file=" + conf.string();
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", conf_arg.c_str(), "--nofork", "--nopidfile",
              "--print-address=3", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
    log_ = folder / "logind_calls.log";
    // The mock's environment and arguments, made before the fork.
    std::vector<std::string> env_text = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket.string()};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string log_arg = log_.string();
    std::vector<std::string> arg_text = {"python3", "-m", "dbusmock", "--system", "-t", "logind", "-l", log_arg};
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    mock_ = ::fork();
    if (mock_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve("/usr/bin/python3", argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~LateSystemBus() {
    for (const pid_t pid : {mock_, daemon_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  LateSystemBus(const LateSystemBus&) = delete;
  LateSystemBus& operator=(const LateSystemBus&) = delete;

  // What logind was asked, one call a line.
  const fs::path& calls() const { return log_; }

 private:
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
  fs::path log_;
};

// The README's section on what the Linux build does not do.
std::string readme_linux_section() {
  const std::string text = read_file(fs::path(TALVENOR_SOURCE_DIR) / "README.md");
  const std::size_t start = text.find("## What the Linux build does not do");
  if (start == std::string::npos) return {};
  const std::size_t end = text.find("\n## ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(ServiceBinaryTest, EveryCollaboratorIsBoundButThoseTheReadmeNamesAsMissingOnLinux) {
  bind_notify_socket();
  start({});
  const fs::path log = log_dir() / "MyService.log";
  ASSERT_TRUE(file_eventually_contains(log, "Thread status after 5 seconds", 30s));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);

  // The table: a head line with the counts, then one line per collaborator.
  std::istringstream lines(read_file(log));
  std::size_t heads = 0, rows = 0, bound = 0;
  std::vector<std::pair<std::string, std::string>> unavailable;
  std::map<std::string, std::string> states;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("COLLABORATORS: ") != std::string::npos) ++heads;
    const std::size_t at = line.find("COLLABORATOR ");
    if (at == std::string::npos) continue;
    ++rows;
    const std::string row = line.substr(at + std::string("COLLABORATOR ").size());
    const std::size_t colon = row.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string state = row.substr(colon + 2);
    states[row.substr(0, colon)] = state;
    if (state == "bound") {
      ++bound;
    } else {
      unavailable.emplace_back(row.substr(0, colon), state);
    }
  }
  EXPECT_EQ(heads, 1u);
  EXPECT_GE(rows, 30u);
  EXPECT_THAT(read_file(log), HasSubstr("COLLABORATORS: " + std::to_string(bound) + " bound, " +
                                        std::to_string(unavailable.size()) + " unavailable"));
  // What the device and badge roads stand on, by name: each must be there and bound.
  for (const char* name : {"EventProcessor", "NamedPipe", "UnifiedDeviceMonitor", "DeviceRegistryV2Adapter",
                           "BadgeUsbMonitor", "badge link USB transport", "badge link bridge transport",
                           "control pipe", "CpServerSupervisor"}) {
    EXPECT_EQ(states[name], "bound") << name;
  }
  const std::string readme = readme_linux_section();
  ASSERT_FALSE(readme.empty());
  for (const auto& [name, state] : unavailable) {
    EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << "the README does not name " << name << ": " << state;
  }
}

TEST_F(ServiceBinaryTest, ServiceWithoutSystemBusWaitsForLogind) {
  if (!dbusmock_available()) GTEST_SKIP() << "python3-dbusmock is not installed";
  // A host without a system bus: its socket does not exist.
  const fs::path socket = dir_ / "sysbus";
  env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + socket.string();
  bind_notify_socket();
  start({});
  EXPECT_EQ(next_notify(), "STATUS=Running (awaiting thread check)");
  EXPECT_EQ(next_notify(), "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=5000000");
  const auto pending_at = Clock::now();
  ASSERT_EQ(next_notify(), "READY=1\nSTATUS=Running");
  EXPECT_GE(Clock::now() - pending_at, 250ms);  // not before the (shortened) thread check
  const fs::path log = log_dir() / "MyService.log";
  ASSERT_TRUE(file_eventually_contains(log,
                                       "Thread status after 5 seconds: Alive=['UserMonitor', "
                                       "'MsiMonitor', 'NamedPipe', 'EventProcessor', 'BridgeService', 'WebAuthNMonitor', "
                                       "'EnrollmentService', 'FleetUpdater', 'DeviceRegistryV2Adapter'], Dead=[]"));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the service ended";
  EXPECT_TRUE(file_eventually_contains(log, "Session changes unavailable (cannot reach the system bus: "));

  // The bus and logind come; the waiting monitor finds them without a restart.
  LateSystemBus bus(socket, dir_);
  EXPECT_TRUE(file_eventually_contains(bus.calls(), "ListSessions", 60s));
  EXPECT_TRUE(file_eventually_contains(log, "Session changes available after ", 10s));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the service ended";

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(next_notify(), "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=90000000");
  EXPECT_EQ(next_notify(), "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=5000000");
  EXPECT_EQ(next_notify(), "STATUS=Stopped (win32_exit_code=0, service_exit_code=0)");
  EXPECT_EQ(wait_exit(), 0);

  const std::string text = read_file(log);
  // One warning for the whole wait, and the monitor never died.
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = text.find("Session changes unavailable", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u);
  EXPECT_THAT(text, Not(HasSubstr("THREAD UserMonitor: detected stopped thread")));
  EXPECT_THAT(text, Not(HasSubstr("Not all threads are alive")));
  EXPECT_THAT(read_file(dir_ / "output.txt"), Not(HasSubstr("crashed with unhandled exception")));
}

TEST_F(ServiceBinaryTest, HungStopMeetsTheDeadlineWhichWritesTheHangLogReportsAndExitsZero) {
  bind_notify_socket();
  env_["TALVENOR_TEST_BLOCKING_STOP"] = "1";
  // Long enough for the steps before the blocker to end on a loaded machine:
  // the sign-in monitor's journal subscription alone may take its 5 s close.
  env_["TALVENOR_TEST_STOP_DEADLINE_SEC"] = "7.75";
#if defined(__SANITIZE_THREAD__)
  // The deadline ends the process with the hung stop's threads unjoined, by design: under the
  // race checker those are no leaks (its other reports still fail the exit code).
  const char* tsan = std::getenv("TSAN_OPTIONS");
  env_["TSAN_OPTIONS"] = std::string(tsan != nullptr ? tsan : "") + ":report_thread_leaks=0";
#endif
  start({});
  std::optional<std::string> m;
  do {
    m = next_notify();
  } while (m && *m != "READY=1\nSTATUS=Running");
  ASSERT_TRUE(m) << "never ready";
  // The local HTTPS host makes its TLS pair before it serves, and its stop
  // waits for that: on a loaded machine it alone can outlast the deadline.
  // Either it serves or its run has ended (another test may hold its port).
  const auto give_up = Clock::now() + 60s;
  while (Clock::now() < give_up) {
    const std::string log = read_file(log_dir() / "MyService.log");
    if (log.find("QCM agent server starting...") != std::string::npos ||
        log.find("QCM agent server stopped") != std::string::npos)
      break;
    std::this_thread::sleep_for(20ms);
  }

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // The wait hint covers the (shortened) deadline and the 30 s backstop.
  EXPECT_EQ(next_notify(), "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=37750000");
  EXPECT_EQ(next_notify(), "STATUS=Stopped (win32_exit_code=1066, service_exit_code=1460)");
  EXPECT_EQ(wait_exit(), 0);

  const std::string hang = read_file(log_dir() / "stop_hang.log");
  EXPECT_THAT(hang, HasSubstr("(deadline 8 s); stacks follow, then the process exits\r\n"));
  EXPECT_THAT(hang, HasSubstr("--- thread MainThread (id "));
  EXPECT_THAT(hang, HasSubstr("StopBlocker::stop"));  // where the main thread hangs
  EXPECT_THAT(hang, HasSubstr("--- thread StopDeadline (id "));
  EXPECT_THAT(hang, HasSubstr("---- backtrace_symbols_fd view ----"));
  EXPECT_THAT(hang, HasSubstr("==== end\r\n"));

  // The next start keeps the hang log as ".1" and names it in its log.
  fs::remove(dir_ / "notify.sock");
  ::close(notify_fd_);
  bind_notify_socket();
  env_.erase("TALVENOR_TEST_BLOCKING_STOP");
  env_.erase("TSAN_OPTIONS");  // an ordered stop joins every thread
  start({});
  do {
    m = next_notify();
  } while (m && *m != "READY=1\nSTATUS=Running");
  ASSERT_TRUE(m);
  EXPECT_TRUE(fs::exists(log_dir() / "stop_hang.log.1"));
  EXPECT_TRUE(file_eventually_contains(log_dir() / "service.log",
                                       "The previous service stop hit its deadline and the process was ended; its "
                                       "stacks are in stop_hang.log.1: ===="));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ServiceBinaryTest, FailedDatabaseUpgradeEndsTheServiceWithItsErrorReportAndNoReady) {
  // A folder where the database file belongs: the upgrade cannot open it.
  fs::create_directories(log_dir() / "local_db.db");
  bind_notify_socket();
  start({});
  std::vector<std::string> messages;
  while (auto m = next_notify(10s)) {
    messages.push_back(*m);
    if (m->rfind("STATUS=Stopped", 0) == 0) break;
  }
  EXPECT_THAT(messages, ::testing::ElementsAre("STATUS=Running (awaiting thread check)",
                                               "STATUS=Start pending\nEXTEND_TIMEOUT_USEC=5000000",
                                               "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=5000000",
                                               "STOPPING=1\nSTATUS=Stop pending\nEXTEND_TIMEOUT_USEC=5000000",
                                               "STATUS=Stopped (win32_exit_code=1066, service_exit_code=1)"));
  // An error status: the service manager starts it again within its start limit.
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_THAT(read_file(dir_ / "output.txt"), HasSubstr("ERROR: upgrade_db() failed: "));
  EXPECT_THAT(read_file(log_dir() / "service.log"), HasSubstr("run() returned False - service error"));
}

// The `debug` mode and the package console entry both stop in order on Ctrl+C.
TEST_F(ServiceBinaryTest, ConsoleRunsStopInOrderOnCtrlCWithStatusZero) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool package_entry;
    const char* first_line;
  };
  const Case cases[] = {
      {"debug", {"debug"}, false, "Running in DEBUG mode from "},
      {"package entry", {}, true, "DEBUG: About to call run() from monitor_all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh program-data folder (the package entry creates none itself).
    fs::remove_all(log_dir());
    fs::create_directories(log_dir());
    pty_output_.clear();
    if (pty_fd_ >= 0) ::close(pty_fd_);
    pty_fd_ = -1;
    env_["TALVENOR_TEST_START_CHECK_SEC"] = "0.01";
    if (c.package_entry) {
      env_["TALVENOR_TEST_PACKAGE_ENTRY"] = "1";
    } else {
      env_.erase("TALVENOR_TEST_PACKAGE_ENTRY");
    }
    start_in_pty(c.args);
    ASSERT_TRUE(pty_wait_for("THREAD EnrollmentService: starting")) << pty_output_;
    // The pipeline's start is done once its SERVICE_STARTED row is stored.
    const auto give_up = Clock::now() + 30s;
    while (count_containing(stored_events(database()), "SERVICE_STARTED") == 0 && Clock::now() < give_up)
      std::this_thread::sleep_for(20ms);
    // Past the start check: the main loop is running.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::write(pty_fd_, "\x03", 1), 1);
    EXPECT_TRUE(pty_wait_for("Threads alive ")) << pty_output_;
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_THAT(pty_output_, HasSubstr(c.first_line));
    EXPECT_THAT(pty_output_, HasSubstr("DEBUG: Created 9 threads: ['UserMonitor', 'MsiMonitor', 'NamedPipe', 'EventProcessor', 'BridgeService', "
                                        "'WebAuthNMonitor', 'EnrollmentService', 'FleetUpdater', 'DeviceRegistryV2Adapter']"));
    EXPECT_THAT(pty_output_, HasSubstr("THREAD EventProcessor: starting"));
    EXPECT_THAT(pty_output_, HasSubstr("THREAD EventProcessor: exiting"));
    EXPECT_THAT(pty_output_, HasSubstr("THREAD EnrollmentService: exiting"));
    EXPECT_THAT(pty_output_, Not(HasSubstr("Keyboard interrupt received")));
    EXPECT_THAT(pty_output_, Not(HasSubstr("crashed with unhandled exception")));
    const auto rows = stored_events(database());
    EXPECT_EQ(count_containing(rows, "SERVICE_STARTED"), 1u);
    EXPECT_EQ(count_containing(rows, "SERVICE_STOPPING"), 1u);
  }
}

TEST_F(ServiceBinaryTest, CtrlCBeforeTheMainLoopEndsTheDebugRunWithStatusZero) {
  env_["TALVENOR_TEST_START_CHECK_SEC"] = "600";
  start_in_pty({"debug"});
  ASSERT_TRUE(pty_wait_for("THREAD EnrollmentService: starting")) << pty_output_;
  ASSERT_EQ(::write(pty_fd_, "\x03", 1), 1);
  EXPECT_TRUE(pty_wait_for("Keyboard interrupt received, stopping...")) << pty_output_;
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_THAT(pty_output_, Not(HasSubstr("Threads alive ")));
}

// A second Ctrl+C while the stop runs cuts it short: the run ends at once, as a failed stop
// does, with status 1 and a line that says so.
TEST_F(ServiceBinaryTest, ASecondCtrlCDuringTheStopEndsTheDebugRunWithStatusOne) {
  env_["TALVENOR_TEST_START_CHECK_SEC"] = "0.01";
  env_["TALVENOR_TEST_BLOCKING_STOP"] = "1";  // the stop waits until the second Ctrl+C
  env_["TALVENOR_TEST_STOP_DEADLINE_SEC"] = "120";
  start_in_pty({"debug"});
  ASSERT_TRUE(pty_wait_for("THREAD EnrollmentService: starting")) << pty_output_;
  const auto give_up = Clock::now() + 30s;
  while (count_containing(stored_events(database()), "SERVICE_STARTED") == 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::write(pty_fd_, "\x03", 1), 1);
  // The stop is under way once its event is stored.
  const auto stopping_by = Clock::now() + 30s;
  while (count_containing(stored_events(database()), "SERVICE_STOPPING") == 0 && Clock::now() < stopping_by)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count_containing(stored_events(database()), "SERVICE_STOPPING"), 1u) << pty_output_;
  ASSERT_EQ(::write(pty_fd_, "\x03", 1), 1);
  EXPECT_EQ(wait_exit(), 1) << pty_output_;
  EXPECT_THAT(pty_output_, HasSubstr("Second interrupt received: ending now, before the stop is done (status 1)"));
  EXPECT_THAT(pty_output_, Not(HasSubstr("Threads alive ")));
}

// ---------------------------------------------------------------- the shipped executable

TEST_F(ServiceBinaryTest, OnlyTheTestOnlyExecutableCarriesTestKnobs) {
  for (const auto& [binary, has_knobs] : {std::pair{kBinary, false}, std::pair{kHooksBinary, true},
                                          std::pair{kV2Binary, false}, std::pair{kV2HooksBinary, true}}) {
    ASSERT_TRUE(fs::exists(binary)) << binary;
    EXPECT_EQ(file_contains(binary, "TALVENOR_TEST_"), has_knobs) << binary;
    // The simulated machine's knobs in particular.
    EXPECT_EQ(file_contains(binary, "TALVENOR_TEST_SCENARIO"), has_knobs) << binary;
  }
  // Asked for a never-ending stop, the shipped executable adds no row for it.
  binary_ = kBinary;
  env_["TALVENOR_TEST_BLOCKING_STOP"] = "1";
  start_in_pty({"debug"});
  ASSERT_TRUE(pty_wait_for("THREAD EnrollmentService: starting")) << pty_output_;
  EXPECT_THAT(pty_output_, HasSubstr("DEBUG: Created 9 threads: ['UserMonitor', 'MsiMonitor', 'NamedPipe', 'EventProcessor', 'BridgeService', "
                                        "'WebAuthNMonitor', 'EnrollmentService', 'FleetUpdater', 'DeviceRegistryV2Adapter']"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ServiceBinaryTest, DebugRunOutlivesAReaderThatClosedItsOutput) {
  // As `TalvenorDurerService debug 2>&1 | head -1`.
  binary_ = kBinary;
  const int out = start_piped({"debug"});
  ASSERT_GE(out, 0);
  std::string first;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') first += c;
  ::close(out);
  EXPECT_THAT(first, HasSubstr("TalvenorDurerService v1.0."));
  // It goes on writing its console lines into the closed pipe and keeps running.
  EXPECT_TRUE(file_eventually_contains(log_dir() / "MyService.log", "THREAD EnrollmentService: starting"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
}

// The files the README's install section lists, relative to the install prefix.
std::vector<std::string> readme_installed_files() {
  const std::string text = read_file(fs::path(TALVENOR_SOURCE_DIR) / "README.md");
  const std::size_t start = text.find("## Putting the agent on a PC");
  if (start == std::string::npos) return {};
  const std::size_t end = text.find("\n## ", start + 1);
  std::istringstream lines(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::vector<std::string> files;
  const std::string row = "| `lib/talvenor-durer/";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(row, 0) != 0) continue;
    const std::size_t close = line.find('`', 3);
    if (close != std::string::npos) files.push_back(line.substr(3, close - 3));
  }
  std::sort(files.begin(), files.end());
  return files;
}

// An install as packaging makes it (a prefix, DESTDIR) holds exactly what the README lists, and
// the installed service runs from there.
TEST_F(ServiceBinaryTest, AnInstallHoldsTheListedFilesAloneAndItsServiceRuns) {
  if (!talvenor::core::find_program("cmake")) GTEST_SKIP() << "cmake is not on PATH";
  const std::vector<std::string> listed = readme_installed_files();
  ASSERT_FALSE(listed.empty()) << "the README lists no installed files";
  const fs::path destdir = dir_ / "destdir";
  talvenor::core::ProcessOptions o;
  o.timeout = 120s;
  o.env_overrides["DESTDIR"] = destdir.string();
  const auto r = talvenor::core::run_process({"cmake", "--install", TALVENOR_BINARY_DIR, "--prefix", "/usr"}, o);
  ASSERT_TRUE(r.ok()) << r.output;
  std::vector<std::string> installed;
  for (const auto& e : fs::recursive_directory_iterator(destdir / "usr")) {
    if (!e.is_directory()) installed.push_back(fs::relative(e.path(), destdir / "usr").string());
  }
  std::sort(installed.begin(), installed.end());
  EXPECT_EQ(installed, listed);

  binary_ = destdir / "usr/lib/talvenor-durer/TalvenorDurerService";
  start_in_pty({"debug"});
  ASSERT_TRUE(pty_wait_for("THREAD EnrollmentService: starting")) << pty_output_;
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
}

// The environment the running program image was started with, as its process
// shows it (glibc may cut its own variable into pieces there once read).
std::string environment_block(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(ServiceBinaryTest, TheServiceRunsWithoutPerThreadBlockCachesUnlessTheOperatorSetTheirSize) {
  binary_ = kBinary;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator has no such caches: the service starts once, as it was.
  const bool restarted = false;
#else
  const bool restarted = true;
#endif
  const std::string off = "glibc.malloc.tcache_count=0";
  struct Case {
    std::optional<std::string> set;
    bool caches_off;  // when restarted
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"glibc.malloc.arena_max=2", true},
      {"glibc.malloc.tcache_count=7", false},  // the operator's own choice stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set.value_or("(unset)"));
    if (c.set) {
      env_["GLIBC_TUNABLES"] = *c.set;
    } else {
      env_.erase("GLIBC_TUNABLES");
      ::unsetenv("GLIBC_TUNABLES");
    }
    start({"debug"});
    // Started again in place: the same process, its threads running.
    ASSERT_TRUE(file_eventually_contains(log_dir() / "MyService.log", "THREAD EnrollmentService: starting"));
    const std::string block = environment_block(pid_);
    EXPECT_EQ(block.find(off) != std::string::npos, restarted && c.caches_off);
    if (c.set) {
      EXPECT_NE(block.find(*c.set), std::string::npos) << "the operator's tunables were dropped";
    }
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 0);
    fs::remove_all(log_dir());
  }
}

TEST_F(ServiceBinaryTest, ClosedStandardStreamsAreBoundToTheNullDeviceAndNoFileGetsConsoleLines) {
  binary_ = kBinary;
  start_without_std_streams({"debug"});
  ASSERT_TRUE(file_eventually_contains(log_dir() / "MyService.log", "THREAD EnrollmentService: starting"));
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
  }
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(), 0);
  // The watchdog line (written straight to descriptor 2) and the console
  // lines landed in no file of the agent's.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_file(entry.path());
    EXPECT_EQ(text.find("WATCHDOG "), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("TalvenorDurerService v1.0."), std::string::npos) << entry.path();
  }
}

}  // namespace
