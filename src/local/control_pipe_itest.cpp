// The control pipe against real peers: a python3 client (tests/fixtures/
// control_pipe_client.py) whose replies must equal python's json.dumps byte
// for byte, a client run as another user, a python3 listener squatting the
// name, and socat for hand-made messages.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/fixtures/scratch.h"
#include "core/json.h"
#include "core/process.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "platform/pipe.h"

namespace talvenor::local::control_pipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kClient = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "control_pipe_client.py";

std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The bound only ends a wait that already failed.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class ControlPipePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder every user may traverse, so a client run as nobody meets
    // the socket's own mode and the peer check.
    run_ = dir_.path() / "run";
    fs::create_directory(run_);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(run_.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1);
    path_ = run_ / "TalvenorDurerControl";
  }
  void TearDown() override { ::unsetenv("TALVENOR_PIPE_DIR"); }

  Options options() {
    Options o;
    o.pipe_name = path_.string();
    o.caller_of = [this](const platform::pipe::Connection&) {
      ++lookups_;
      return std::string("PC1\\root");
    };
    o.topology = [this] {
      std::lock_guard lock(topology_mu_);
      return topology_;
    };
    o.settings.set_overrides = [this](const Json&, const std::string&) {
      ++override_writes_;
      return Json{{"generation", override_writes_.load()}};
    };
    o.settings.overrides_state = [this] { return Json{{"generation", override_writes_.load()}}; };
    return o;
  }
  void start(ControlPipeServer& server) {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually([&] { return fs::exists(path_); }));
  }

  // The fixture's output lines, parsed.
  std::vector<Json> client(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    argv.push_back(python3());
    argv.push_back(kClient.string());
    argv.push_back(path_.string());
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessOptions o;
    o.timeout = 30000ms;
    o.separate_error = true;
    const auto r = core::run_process(argv, o);
    std::vector<Json> lines;
    std::size_t at = 0;
    while (at < r.output.size()) {
      const auto end = r.output.find('\n', at);
      const std::string line = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!line.empty()) lines.push_back(core::json::try_parse(line).value_or(Json(line)));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (lines.empty()) lines.push_back(Json{{"stderr", r.error_output}, {"rc", r.returncode()}});
    return lines;
  }

  testing::TempDir dir_;
  fs::path run_;
  fs::path path_;
  std::atomic<int> lookups_{0};
  std::atomic<int> override_writes_{0};
  // What the server answers, set by the test between clients: a session thread that answered
  // the last client may still be reading it then.
  void set_topology(Json topology) {
    std::lock_guard lock(topology_mu_);
    topology_ = std::move(topology);
  }
  std::mutex topology_mu_;  // guards topology_
  Json topology_ = nullptr;
};

TEST_F(ControlPipePeers, RepliesEqualPythonsJsonDumpsByteForByte) {
  ControlPipeServer server(options());
  start(server);
  const Json topology = Json{{"name", "Caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"n", 1.5}, {"k", Json::array({1, nullptr, true})},
                             {"quote", "a\"b\\c\n\t\x01"}, {"big", 10000000000000000.0}};
  set_topology(topology);
  const auto lines = client({"expect", topology.dump()});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["equal"], true) << lines[0].dump();
}

TEST_F(ControlPipePeers, TheLimitHoldsExactlyBothWays) {
  ControlPipeServer server(options());
  start(server);
  const std::string frame = R"({"ok": true, "topology": "", "jobs": null})";
  set_topology(std::string(MAX_MESSAGE - frame.size(), 'x'));
  auto lines = client({"size", std::to_string(MAX_MESSAGE)});
  EXPECT_EQ(lines[0], (Json{{"size", MAX_MESSAGE}, {"reply", nullptr}}));
  set_topology(std::string(MAX_MESSAGE - frame.size() + 1, 'x'));
  lines = client({"size", std::to_string(MAX_MESSAGE)});
  EXPECT_EQ(lines[0]["reply"], (Json{{"ok", false}, {"error", "the answer is too large for the control pipe"}}));
  lines = client({"big", std::to_string(MAX_MESSAGE)});
  EXPECT_EQ(lines[0]["reply"]["ok"], true) << lines[0].dump();
}

TEST_F(ControlPipePeers, BadMessagesAreAnsweredOneByOneAndTheConnectionGoesOn) {
  ControlPipeServer server(options());
  start(server);
  const auto lines = client({"bad"});
  ASSERT_EQ(lines.size(), 5u) << lines[0].dump();
  for (int i : {0, 1}) {
    EXPECT_EQ(lines[i]["reply"]["error"].get<std::string>().rfind("unreadable request: ", 0), 0u) << lines[i].dump();
  }
  EXPECT_EQ(lines[2]["reply"], (Json{{"ok", false}, {"error", "a request must be an object"}}));
  EXPECT_EQ(lines[3]["reply"], too_long_reply());
  EXPECT_EQ(lines[4]["reply"]["ok"], true);
  EXPECT_EQ(override_writes_.load(), 0);  // the long message's tail never ran
  EXPECT_EQ(lookups_.load(), 1);

  EXPECT_EQ(client({"two"}).size(), 2u);
  EXPECT_EQ(lookups_.load(), 2);
  EXPECT_EQ(client({"empty"})[0], (Json{{"closed", true}}));
}

TEST_F(ControlPipePeers, FourIdleClientsTurnAFifthAwayUntilOneLeaves) {
  ControlPipeServer server(options());
  start(server);
  const auto lines = client({"idle", "4"});
  ASSERT_EQ(lines.size(), 2u) << lines[0].dump();
  EXPECT_EQ(lines[0], (Json{{"reply", {{"ok", false}, {"error", "too many control clients are connected"}}},
                            {"then_closed", true}}));
  EXPECT_EQ(lines[1]["reply"]["ok"], true);
}

TEST_F(ControlPipePeers, AClientRunAsAnotherUserIsRefusedByTheModeAndByThePeerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  ControlPipeServer server(options());
  start(server);
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto lines = client({"two"}, nobody);
  EXPECT_NE(lines[0]["stderr"].get<std::string>().find("PermissionError"), std::string::npos) << lines[0].dump();
  // With the mode opened, the peer check closes it at accept: never counted.
  ::chmod(path_.c_str(), 0666);
  lines = client({"empty"}, nobody);
  EXPECT_EQ(lines[0], (Json{{"closed", true}}));
  EXPECT_EQ(server.clients(), 0u);
  EXPECT_EQ(lookups_.load(), 0);

  // Our own client as nobody: the access-denied text with winerror 5.
  ::chmod(path_.c_str(), 0600);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string report = "no error";
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      report = "setresuid failed";
    } else {
      try {
        control_client::ControlClient(path_.string(), 0.0).ping();
      } catch (const control_client::ControlError& e) {
        report = std::to_string(e.winerror.value_or(-1)) + "|" + e.what();
      }
    }
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(report,
            "5|Access denied by the agent.\n\nThis window has to run as an administrator - the control pipe is "
            "restricted to SYSTEM and the Administrators group.");
}

TEST_F(ControlPipePeers, APythonListenerHoldingTheNameKeepsEveryoneAwayUntilItIsKilled) {
  // The squatter listens first: its socket file is there from its bind, before it listens.
  std::atomic<bool> listening{false};
  std::thread holder([&] {
    core::ProcessOptions o;
    o.timeout = 120000ms;
    std::string seen;
    o.on_output = [&](std::string_view text) {
      seen += text;
      if (seen.find("\"listening\":true") != std::string::npos) listening = true;
    };
    std::vector<std::string> argv = {"/bin/sh", "-c", "echo $$ > \"$0.pid\"; exec \"$1\" \"$2\" \"$0\" listen",
                                     path_.string(), python3(), kClient.string()};
    core::run_process(argv, o);
  });
  ASSERT_TRUE(eventually([&] { return listening.load(); }));
  // The server's first bind meets the live squatter (the guard hears of each refusal).
  std::atomic<int> refusals{0};
  Options o = options();
  o.first_instance = [&](const std::string&, const std::string&, std::function<int()>) {
    FirstInstanceGuard g;
    g.failed = [&](int, int) {
      ++refusals;
      return false;
    };
    return g;
  };
  ControlPipeServer server(o);
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return refusals.load() > 0; }));
  // Whoever connects now reaches the squatter, which closes at once.
  EXPECT_EQ(client({"empty"})[0], (Json{{"closed", true}}));
  EXPECT_EQ(lookups_.load(), 0);
  std::string pid_text;
  {
    std::ifstream in(path_.string() + ".pid");
    std::getline(in, pid_text);
  }
  ASSERT_FALSE(pid_text.empty());
  ::kill(static_cast<pid_t>(std::stol(pid_text)), SIGKILL);
  holder.join();
  // Its stale socket is replaced by the next cycle (after the 1.0 s pause).
  std::vector<Json> lines;
  ASSERT_TRUE(eventually([&] {
    lines = client({"two"});
    return lines.size() == 2 && lines[0]["reply"]["ok"] == true;
  })) << lines[0].dump();
}

TEST_F(ControlPipePeers, SocatCarriesHandMadeMessages) {
  if (!fs::exists("/usr/bin/socat")) GTEST_SKIP() << "socat is not installed (scripts/setup.sh installs it)";
  ControlPipeServer server(options());
  start(server);
  core::ProcessOptions o;
  o.timeout = 120000ms;
  o.input = R"({"cmd":"ping"})";
  // socat ends when the server closes after the end of its input; -t only bounds a wait that
  // already failed.
  const auto r = core::run_process({"/usr/bin/socat", "-t", "60", "-", "UNIX-CONNECT:" + path_.string() + ",type=5"}, o);
  EXPECT_EQ(r.output, R"({"ok": true, "boot_id": ")" + BOOT_ID() + R"(", "caller": "PC1\\root"})") << r.output;
}

}  // namespace
}  // namespace talvenor::local::control_pipe
