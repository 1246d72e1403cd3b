// Both shipped hosts on one PC, as the installed units run them: one data folder, one pipe folder
// and one local port, each as the unprivileged account its unit names. Either host started
// beside the other's service waits for the reader-event pipe name, says so once with the holder,
// and takes it once free; the first host reaches READY either way, neither floods its output, and
// every stop ends with status 0. An account connecting to the pipe and closing as fast as it can
// costs each host a few lines at most, while root is still greeted at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/sanitizer_options.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr const char* kFirst = "TalvenorDurerService";
constexpr const char* kSecond = "TalvenorDurerServiceV2";
constexpr const char* kPipe = "talvenor_durer_reader_event_pipe";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

sockaddr_un address_of(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// One shipped host's service run as the account, its standard output and error in a file.
class Host {
 public:
  Host(const fs::path& root, const char* binary, std::map<std::string, std::string> env) : binary_(binary) {
    out_ = root / (std::string(binary) + ".out");
    const fs::path notify = root / (std::string(binary) + ".notify");
    notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address_of(notify);
    if (notify_fd_ < 0 || ::bind(notify_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "notify socket: " << std::strerror(errno);
      return;
    }
    ::chmod(notify.c_str(), 0666);
    env["NOTIFY_SOCKET"] = notify.string();
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                  "--regid=" + std::to_string(kNobody), "--clear-groups",
                                  (fs::path(TALVENOR_BINARY_DIR) / binary).string()};
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      if (::chdir("/") != 0) ::_exit(126);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~Host() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (notify_fd_ >= 0) ::close(notify_fd_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // READY=1 on its notify socket within `limit`; false when it ended or the time passed.
  bool ready(std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    while (!ready_ && Clock::now() < give_up && running()) {
      pollfd p{notify_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(notify_fd_, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("READY=1") != std::string::npos) ready_ = true;
    }
    return ready_;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // SIGTERM, as systemd stops the unit; the exit status (-1: not ended within 60 s, then killed).
  int stop() {
    if (running()) ::kill(pid_, SIGTERM);
    const auto give_up = Clock::now() + 60s;
    while (running() && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
    if (running()) return -1;
    return status_;
  }
  std::vector<std::string> lines() const { return lines_of(read_file(out_)); }
  std::string output() const { return read_file(out_); }
  const char* binary() const { return binary_; }

 private:
  const char* binary_;
  fs::path out_;
  int notify_fd_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  bool ready_ = false;
};

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running the hosts as their account (setpriv) needs root";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    for (const char* binary : {kFirst, kSecond}) ASSERT_TRUE(fs::exists(fs::path(TALVENOR_BINARY_DIR) / binary));
    root_ = fs::path(dir_.path());
    ::chmod(root_.c_str(), 0755);
    // As systemd makes the units' folders: the account's own.
    for (const char* d : {"var-lib", "var-lib/TalvenorDurer", "pipes", "local-ca"}) {
      fs::create_directories(root_ / d);
      ASSERT_EQ(::chown((root_ / d).c_str(), kNobody, kNobody), 0);
    }
    ::chmod((root_ / "pipes").c_str(), 0755);
    env_ = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
            {"HOME", "/"},
            {"PROGRAMDATA", (root_ / "var-lib").string()},
            {"GNUTLS_NO_IMPLICIT_INIT", "1"},
            {"TALVENOR_PIPE_DIR", (root_ / "pipes").string()},
            {"TALVENOR_LOCAL_CA_DIR", (root_ / "local-ca").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
            {"TALVENOR_API_BASE_URL", "https://127.0.0.1:9/api/"},
            {"DURER_PORT", std::to_string(talvenor::testing::free_loopback_port())}};
    for (const auto& [name, value] : talvenor::testing::sanitizer_options()) env_[name] = value;
  }

  fs::path pipe() const { return root_ / "pipes" / kPipe; }
  std::unique_ptr<Host> start(const char* binary) { return std::make_unique<Host>(root_, binary, env_); }
  // Serving: the first host's READY, or the second host's pipe name (it tells systemd nothing
  // it waits for).
  bool up(Host& h) {
    if (std::string(h.binary()) == kFirst) return h.ready(120s);
    const auto give_up = Clock::now() + 60s;
    while (Clock::now() < give_up && h.running()) {
      if (fs::exists(pipe())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A greeting for a root client within `limit`: its first frame names HELLO.
  bool root_greeted(std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address_of(pipe());
    bool greeted = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd p{fd, POLLIN, 0};
      std::vector<char> buf(1 << 20);
      if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        greeted = n > 0 && std::string(buf.data(), static_cast<std::size_t>(n)).find("\"HELLO\"") != std::string::npos;
      }
    }
    ::close(fd);
    return greeted;
  }

  // The account connecting and closing, as fast as it can, for `length`; the connections made.
  int churn(std::chrono::milliseconds length) {
    int link[2];
    if (::pipe(link) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(link[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0)
        ::_exit(1);
      const sockaddr_un addr = address_of(pipe());
      int n = 0;
      for (const auto end = Clock::now() + length; Clock::now() < end;) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++n;
        ::close(fd);
      }
      if (::write(link[1], &n, sizeof n) != sizeof n) ::_exit(1);
      ::_exit(0);
    }
    ::close(link[1]);
    int n = -1;
    if (::read(link[0], &n, sizeof n) != sizeof n) n = -1;
    ::close(link[0]);
    ::waitpid(pid, nullptr, 0);
    return n;
  }

  talvenor::testing::TempDir dir_{"two-hosts"};
  fs::path root_;
  std::map<std::string, std::string> env_;
};

struct Order {
  const char* name;
  const char* first_started;
  const char* second_started;
};

class BesideEachOther : public TwoHosts, public ::testing::WithParamInterface<Order> {};

TEST_P(BesideEachOther, TheLaterWaitsForThePipeNameOnceSaidAndEveryStopEndsWithZero) {
  const Order& order = GetParam();
  auto a = start(order.first_started);
  ASSERT_TRUE(up(*a)) << a->output();
  auto b = start(order.second_started);
  if (std::string(order.second_started) == kFirst) {
    ASSERT_TRUE(b->ready(120s)) << "the first host never got READY beside the second:\n" << b->output();
  }
  // The later one waits for the name: once said, with the holder.
  ASSERT_TRUE([&] {
    for (const auto give_up = Clock::now() + 30s; Clock::now() < give_up; std::this_thread::sleep_for(50ms)) {
      if (count_with(b->lines(), "held by uid " + std::to_string(kNobody)) > 0 ||
          count_with(b->lines(), "\"holder_uid\": " + std::to_string(kNobody)) > 0)
        return true;
    }
    return false;
  }()) << b->output();
  // At rest beside each other: a short window's lines, a minute's at the figures at rest.
  std::this_thread::sleep_for(3s);
  const std::size_t a0 = a->lines().size(), b0 = b->lines().size();
  std::this_thread::sleep_for(10s);
  const std::size_t a_lines = a->lines().size() - a0, b_lines = b->lines().size() - b0;
  // The first host's figure at rest here is some 30 a minute (the sandbox's console cannot be
  // reached: an ERROR line every 10 s), the second host's a few.
  const auto bound = [](const char* binary) { return std::string(binary) == kFirst ? 15u : 8u; };
  EXPECT_LE(a_lines, bound(order.first_started)) << order.first_started << " in 10 s:\n" << a->output();
  EXPECT_LE(b_lines, bound(order.second_started)) << order.second_started << " in 10 s:\n" << b->output();
  EXPECT_TRUE(a->running());
  EXPECT_TRUE(b->running());
  const auto held = b->lines();
  EXPECT_EQ(count_with(held, "pipe_name_held") + count_with(held, "[PIPE] ERROR Named pipe "), 1u) << b->output();
  EXPECT_EQ(b->stop(), 0) << b->output();
  EXPECT_EQ(a->stop(), 0) << a->output();
}

INSTANTIATE_TEST_SUITE_P(BothOrders, BesideEachOther,
                         ::testing::Values(Order{"first_then_second", kFirst, kSecond},
                                           Order{"second_then_first", kSecond, kFirst}),
                         [](const auto& info) { return std::string(info.param.name); });

class Churned : public TwoHosts, public ::testing::WithParamInterface<const char*> {};

TEST_P(Churned, AnAccountsChurnCostsAFewLinesAndRootIsStillGreetedAtOnce) {
  auto host = start(GetParam());
  ASSERT_TRUE(up(*host)) << host->output();
  ASSERT_TRUE(root_greeted(2s)) << host->output();
  std::this_thread::sleep_for(2s);  // past the start's own lines
  const std::size_t before = host->lines().size();
  std::thread churner;
  int made = 0;
  churner = std::thread([&] { made = churn(4s); });
  std::this_thread::sleep_for(2s);
  const auto asked = Clock::now();
  EXPECT_TRUE(root_greeted(2s)) << "root not greeted during the churn";
  EXPECT_LT(Clock::now() - asked, 1s);
  churner.join();
  ASSERT_GT(made, 1000) << "the churn made few connections";
  std::this_thread::sleep_for(1s);
  const auto lines = host->lines();
  const std::size_t during = lines.size() - before;
  EXPECT_LE(during, 10u) << made << " connections cost " << during << " lines:\n"
                         << std::string(host->output(), 0, 20000);
  EXPECT_TRUE(host->running());
  EXPECT_EQ(host->stop(), 0) << host->output();
}

INSTANTIATE_TEST_SUITE_P(BothHosts, Churned, ::testing::Values(kFirst, kSecond),
                         [](const auto& info) { return std::string(info.param) == kFirst ? "first" : "second"; });

}  // namespace
}  // namespace talvenor::service
