// The unit that `install` writes, started as systemd starts it: its ExecStart= run as its User=
// with its Environment= and with the folders its StateDirectory= and RuntimeDirectory= lines
// name made as systemd makes them (owned by the account, with the lines' modes), under a
// temporary root that stands for /var/lib and /run. Each host reaches READY on its notify
// socket, as its account and as root, and stops with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "service/service_command_line.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/sanitizer_options.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uid_t kNobody = 65534;

// A value of a unit line as systemd reads it back: quotes, backslash escapes, "%%" and "$$".
std::string unquote(std::string_view v) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if ((c == '%' || c == '$') && i + 1 < v.size() && v[i + 1] == c) {
      out += c;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

struct UnitLines {
  std::multimap<std::string, std::string> lines;
  std::string one(const std::string& key) const {
    auto it = lines.find(key);
    return it == lines.end() ? std::string() : it->second;
  }
};

UnitLines read_unit(const fs::path& p) {
  UnitLines u;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    u.lines.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return u;
}

// Whether something accepts a connection on the loopback port now.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A folder as systemd makes one for the unit's account before the start.
void make_as_systemd(const fs::path& folder, const std::string& mode, uid_t uid) {
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0) << folder;
  ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(std::stoul(mode, nullptr, 8))), 0) << folder;
}

struct Host {
  const char* binary;
  UnitIdentity identity;
};

Host first_host() { return {"TalvenorDurerService", {}}; }
Host second_host() {
  UnitIdentity id;
  id.unit_name = "TalvenorDurerServiceV2.service";
  id.program = "TalvenorDurerServiceV2";
  id.manual_update = false;
  return {"TalvenorDurerServiceV2", id};
}

struct Case {
  const char* name;
  Host host;
  bool own_account;  // User=nobody, else root's unit
  // The trust step has a folder of its own (TALVENOR_LOCAL_CA_DIR, the account's), where it
  // succeeds; else it faces the machine's store, which is root's alone.
  bool own_ca_folder;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InstalledUnitRuns : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a unit as its account (setpriv) needs root";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    root_ = fs::path(::testing::TempDir()) / ("tvu_" + std::to_string(::getpid()) + "_" + GetParam().name);
    fs::remove_all(root_);
    for (const char* d : {"var-lib", "run", "units", "run-systemd"}) fs::create_directories(root_ / d);
    // The account walks down to its folders, as it walks /var/lib and /run.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_);
  }

  void bind_notify_socket() {
    const fs::path path = root_ / "notify";
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify_fd_, 0);
    sockaddr_un addr{};
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Anyone may write it, as systemd's own notify socket.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const int on = 1;
    ASSERT_EQ(::setsockopt(notify_fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    notify_path_ = path.string();
  }

  // The next notify message and the uid that sent it, or none within `limit`.
  std::optional<std::pair<std::string, uid_t>> next_notify(std::chrono::milliseconds limit) {
    pollfd p{notify_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(notify_fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    uid_t sender = static_cast<uid_t>(-1);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred.uid;
      }
    }
    return std::pair{std::string(buf, static_cast<std::size_t>(n)), sender};
  }

  fs::path root_;
  int notify_fd_ = -1;
  std::string notify_path_;
};

TEST_P(InstalledUnitRuns, ItsCommandAsItsAccountReachesReadyAndStops) {
  const Case& c = GetParam();
  const fs::path executable = fs::path(TALVENOR_BINARY_DIR) / c.host.binary;
  ASSERT_TRUE(fs::exists(executable)) << executable;
  const uid_t account = c.own_account ? kNobody : 0;

  // The install, as root runs it; systemctl is not called for real.
  ServiceCommandContext ctx;
  ctx.unit_dir = root_ / "units";
  ctx.systemd_marker = root_ / "run-systemd";
  ctx.executable = executable;
  ctx.programdata = (root_ / "var-lib").string();
  ctx.state_base = root_ / "var-lib";
  ctx.identity = c.host.identity;
  ctx.systemctl = [](const std::vector<std::string>&, std::optional<std::chrono::milliseconds>) {
    core::ProcessResult r;
    r.exit_code = 0;
    return r;
  };
  std::ostringstream out, err;
  ctx.out = &out;
  ctx.err = &err;
  std::vector<std::string> install_args{"install"};
  if (c.own_account) install_args = {"--username", "nobody", "install"};
  ASSERT_EQ(handle_service_command_line(install_args, ctx), 0) << err.str();

  const UnitLines unit = read_unit(root_ / "units" / c.host.identity.unit_name);
  EXPECT_EQ(unit.one("User"), c.own_account ? "nobody" : "");
  // systemd's part: the folders the unit names, for its account.
  const std::string state = unit.one("StateDirectory");
  const std::string runtime = unit.one("RuntimeDirectory");
  ASSERT_FALSE(state.empty()) << "the unit names no data folder";
  ASSERT_FALSE(runtime.empty()) << "the unit names no pipe folder";
  ASSERT_NO_FATAL_FAILURE(make_as_systemd(root_ / "var-lib" / state, unit.one("StateDirectoryMode"), account));
  ASSERT_NO_FATAL_FAILURE(make_as_systemd(root_ / "run" / runtime, unit.one("RuntimeDirectoryMode"), account));
  // The trust step rebuilds the folder beside itself: its parent is the account's too.
  ASSERT_NO_FATAL_FAILURE(make_as_systemd(root_ / "trust", "0755", account));
  const fs::path local_ca = root_ / "trust" / "local-ca";
  ASSERT_NO_FATAL_FAILURE(make_as_systemd(local_ca, "0755", account));
  const int port = talvenor::testing::free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(bind_notify_socket());

  // The unit's command line and environment; the test's own stand-ins for /run, the trust
  // store, the system bus and the console. Without a folder of its own the account faces the
  // machine's trust store, as when installed: it can change nothing there.
  std::vector<std::string> argv;
  if (c.own_account) {
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
            "--clear-groups"};
  }
  argv.push_back(unquote(unit.one("ExecStart")));
  std::map<std::string, std::string> env{
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", "/"},
      {"NOTIFY_SOCKET", notify_path_},
      {"TALVENOR_PIPE_DIR", (root_ / "run" / runtime).string()},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
      {"TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api/"},
      {"DURER_PORT", std::to_string(port)},
  };
  if (c.own_ca_folder) env["TALVENOR_LOCAL_CA_DIR"] = local_ca.string();
  for (const char* sanitizer : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(sanitizer)) env[sanitizer] = v;
  }
  for (auto [it, end] = unit.lines.equal_range("Environment"); it != end; ++it) {
    const std::string assignment = unquote(it->second);
    env[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
  }
  EXPECT_EQ(env["PROGRAMDATA"], (root_ / "var-lib").string());

  std::stop_source stop;
  core::ProcessResult result;
  std::atomic<bool> ended{false};
  std::thread child([&] {
    core::ProcessOptions o;
    o.env = env;
    o.cwd = "/";
    o.separate_error = true;
    o.timeout = 240s;
    o.kill_grace = 120s;  // the stop is the service's own, within its deadline
    o.cancel = stop.get_token();
    result = core::run_process(argv, o);
    ended = true;
  });
  // Until READY, or the end of a service that never gets there.
  std::optional<std::pair<std::string, uid_t>> ready;
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!ready && !ended && std::chrono::steady_clock::now() < give_up) {
    auto m = next_notify(100ms);
    if (m && m->first.find("READY=1") != std::string::npos) ready = m;
  }
  const auto state_logs = [&] {
    std::string logs;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ / "var-lib" / state, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".log") continue;
      std::ifstream in(it->path());
      logs += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return logs;
  };
  const auto until = [&](const std::function<bool()>& done) {
    for (const auto give_up_at = std::chrono::steady_clock::now() + 60s;
         ready && !ended && std::chrono::steady_clock::now() < give_up_at; std::this_thread::sleep_for(20ms)) {
      if (done()) return true;
    }
    return false;
  };
  // The local HTTPS service starts beside READY, once its certificate is trusted (the trust
  // sync comes before its bind).
  constexpr const char* kRefused = "Certificate trust installation requires root/admin privileges.";
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  bool answered = false, refused = false, server_ended = false;
  if (c.own_ca_folder) {
    answered = until([&] { return accepts(port); });
  } else {
    refused = until([&] { return state_logs().find(kRefused) != std::string::npos; });
    // Its run ends, to be started again at the slow pace, with the service running on.
    server_ended = until([&] { return state_logs().find("QCM agent server ended (") != std::string::npos; });
  }
  const std::string logs_at_stop = state_logs();
  const bool running_at_stop = !ended;
  const bool port_at_stop = accepts(port);
  stop.request_stop();
  child.join();
  ASSERT_TRUE(ready) << "never ready; status " << result.returncode() << "\n"
                     << result.output << "\n" << result.error_output;
  if (c.own_ca_folder) {
    EXPECT_TRUE(answered) << "port " << port << " never answered\n" << logs_at_stop;
  } else {
    // Its trust step can only fail: said once, with the remedy as commands to run as printed;
    // the local HTTPS service's run ends and the service goes on.
    EXPECT_TRUE(refused) << logs_at_stop;
    EXPECT_TRUE(server_ended) << logs_at_stop;
    EXPECT_TRUE(running_at_stop) << "the service ended with its local HTTPS service";
    EXPECT_FALSE(port_at_stop) << "port " << port << " answered without a trusted certificate";
    EXPECT_EQ(count(logs_at_stop, kRefused), 1u) << logs_at_stop;
    const fs::path cert = root_ / "var-lib" / state / "qcm" / "cert.pem";
    EXPECT_THAT(logs_at_stop, HasSubstr("\n    sudo " + (executable.parent_path() / "talvenor_durer_cert").string() +
                                        " install --cert-path " + cert.string() + "\n    sudo systemctl restart " +
                                        c.host.binary + "\n"));
  }
  EXPECT_EQ(ready->second, account) << "READY came from another account";
  EXPECT_EQ(result.returncode(), 0) << result.output << "\n" << result.error_output;
  // Under its account the service leaves the machine's trust to the trust step: it tries no
  // sync that could only fail.
  const std::string logs = result.output + result.error_output + state_logs();
  for (const char* line : {"trust sync failed", "trust_sync_failed"}) EXPECT_THAT(logs, Not(HasSubstr(line))) << logs;

  // Nothing in the account's folders that it cannot open.
  for (const fs::path& top : {root_ / "var-lib" / state, root_ / "run" / runtime}) {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      struct stat st{};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, account) << e.path();
    }
  }
}

// With the unit's account owning the pipe folder, as systemd makes it, root's trust step (the
// one the service runs through sudo) still changes the machine's store: in a mount namespace
// over copies of the machine's trust folders, with /run empty but for that pipe folder.
TEST(AccountsPipeFolder, RootsTrustStepStillChangesTheMachinesStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "the machine's trust step is root's";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
  if (!core::find_program("openssl")) GTEST_SKIP() << "no openssl";
  const fs::path tool = fs::path(TALVENOR_BINARY_DIR) / "talvenor_durer_cert";
  const fs::path copies_script = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "machine_trust_copies";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  const fs::path dir = fs::path(::testing::TempDir()) / ("tvu_trust_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "hooks");
  // The local service's kind of certificate: no CA, named for loopback alone.
  const auto made = core::run_process(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "30", "-subj", "/CN=localhost",
       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:FALSE",
       "-addext", "keyUsage=digitalSignature"},
      60s);
  ASSERT_TRUE(made.ok()) << made.output;
  std::ifstream in(dir / "cert.pem");
  std::stringstream pem;
  pem << in.rdbuf();

  std::string env = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& [name, value] : talvenor::testing::sanitizer_options()) env += " " + name + "='" + value + "'";
  const std::string script = "mkdir -p /run/talvenor/locks && chown -R " + std::to_string(kNobody) + ":" +
                             std::to_string(kNobody) + " /run/talvenor && chmod 0700 /run/talvenor/locks && exec env -i " +
                             env + " " + tool.string() + " --locked-trust-change install";
  core::ProcessOptions o;
  o.timeout = 120s;
  o.input = pem.str();
  const auto r = core::run_process({copies_script.string(), (dir / "copies").string(), (dir / "hooks").string(),
                                    "/bin/sh", "-c", script},
                                   o);
  EXPECT_EQ(r.returncode(), 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Certificate installed successfully in Linux CA trust store\n"));
  EXPECT_TRUE(fs::exists(dir / "copies" / "usr" / "local" / "share" / "ca-certificates" / "qcm2-durer.crt"));
  if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(BothHosts, InstalledUnitRuns,
                         ::testing::Values(Case{"first_nobody", first_host(), true, true},
                                           Case{"first_nobody_machine_store", first_host(), true, false},
                                           Case{"first_root", first_host(), false, true},
                                           Case{"second_nobody", second_host(), true, true},
                                           Case{"second_root", second_host(), false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvenor::service
