// The logon pipe server against real peers: python3 as the credential provider
// (tests/fixtures/cp_pipe_client.py), a python3 listener squatting the name,
// an unprivileged client under setpriv, mosquitto behind the live publisher,
// and the cp_pipe_demo harness end to end, its connect-service requests too.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/clock_fake.h"
#include "core/json.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/telemetry/cp_event_telemetry.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kClient = fs::path(TALVENOR_SOURCE_DIR) / "tests" / "fixtures" / "cp_pipe_client.py";
const fs::path kDemo = fs::path(TALVENOR_BINARY_DIR) / "src" / "logon" / "pipe" / "cp_pipe_demo";

// Debian's python3 by its path, so a client run as another user finds it too.
std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

core::ProcessResult python(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30000ms,
                           const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.push_back(python3());
  argv.push_back(kClient.string());
  argv.insert(argv.end(), args.begin(), args.end());
  core::ProcessOptions o;
  o.timeout = timeout;
  o.separate_error = true;
  return core::run_process(argv, o);
}

// The harness on a thread of its own, under a shell that prints its pid
// before it becomes the harness. The test interrupts it (SIGINT) once it has
// what it needs, so no run depends on a fixed length outlasting a loaded host.
class DemoRun {
 public:
  DemoRun(const fs::path& pipe_dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "echo \"demo-pid $$\"; exec \"$0\" \"$@\"", kDemo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    thread_ = std::thread([this, argv = std::move(argv), pipe_dir] {
      core::ProcessOptions o;
      o.timeout = 60000ms;
      o.env_overrides["TALVENOR_PIPE_DIR"] = pipe_dir.string();
      o.on_output = [this](std::string_view chunk) {
        std::lock_guard lock(mu_);
        output_.append(chunk);
      };
      core::ProcessResult r;
      try {
        r = core::run_process(argv, o);
      } catch (const std::exception& e) {
        r.output = e.what();
      }
      std::lock_guard lock(mu_);
      r.output = output_ + r.output;
      result_ = std::move(r);
      done_ = true;
    });
  }
  ~DemoRun() { finish(); }
  DemoRun(const DemoRun&) = delete;
  DemoRun& operator=(const DemoRun&) = delete;

  // True once the harness has printed `text` (within 10 s).
  bool printed(const std::string& text) {
    return eventually([&] { return has(text); }, 10000ms);
  }
  // True when the harness has printed `text` so far.
  bool has(const std::string& text) {
    std::lock_guard lock(mu_);
    return output_.find(text) != std::string::npos;
  }
  // Interrupts the harness if it still runs and waits for it to end.
  const core::ProcessResult& finish() {
    if (thread_.joinable()) {
      printed("demo-pid ");
      {
        std::lock_guard lock(mu_);
        const auto at = output_.find("demo-pid ");
        if (!done_ && at != std::string::npos) {
          const pid_t pid = static_cast<pid_t>(std::atol(output_.c_str() + at + 9));
          if (pid > 0) ::kill(pid, SIGINT);
        }
      }
      thread_.join();
    }
    return result_;
  }

 private:
  std::mutex mu_;
  std::string output_;
  bool done_ = false;
  core::ProcessResult result_;
  std::thread thread_;
};

class CpPipePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
    ::chmod(dir_.path().c_str(), 0755);
    run_ = dir_.path() / "run";
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }

  CpBridgeServer& make(core::Clock* clock = nullptr) {
    CpBridgeServer::Options o;
    o.pipe_name = path().string();
    o.clock = clock;
    o.durer_version = "4.5.6";
    o.incident_dir = (dir_.path() / "incidents").string();
    server_ = std::make_unique<CpBridgeServer>(std::move(o));
    server_->reconfigure(Json{{"enabled", true}});
    return *server_;
  }
  fs::path path() const { return run_ / "TalvenorDurerCP"; }
  void wait_listening() { ASSERT_TRUE(eventually([&] { return fs::exists(path()); })); }

  testing::TempDir dir_;
  fs::path run_;
  core::FakeClock clock_;
  std::unique_ptr<CpBridgeServer> server_;
};

TEST_F(CpPipePeers, APythonProviderGetsByteExactAnswers) {
  auto& server = make();
  ASSERT_TRUE(server.start());
  wait_listening();
  const auto r = python({path().string(), "hello_hints"});
  ASSERT_TRUE(r.ok()) << r.error_output;
  const auto lines = json_lines(r.output);
  ASSERT_EQ(lines.size(), 2u) << r.output;
  EXPECT_EQ(lines[0]["type"], MSG_HELLO_ACK);
  EXPECT_EQ(lines[0]["seq"], 7);
  EXPECT_EQ(lines[0]["same_as_python"], true);
  EXPECT_EQ(lines[0]["payload"],
            R"({"protocol":1,"server":"talvenor-agent","version":"4.5.6","capabilities":["badge_hints","connect","events","cp_dump","badge_identity"]})");
  EXPECT_EQ(lines[1]["type"], MSG_HINTS);
  EXPECT_EQ(lines[1]["seq"], 7);
  EXPECT_EQ(lines[1]["same_as_python"], true);
  EXPECT_EQ(lines[1]["payload"], encode_payload(server.roster().wire_payload()));
}

TEST_F(CpPipePeers, MalformedFramesGetThePartsAnswers) {
  auto& server = make();
  ASSERT_TRUE(server.start());
  wait_listening();
  const auto r = python({path().string(), "frames"});
  ASSERT_TRUE(r.ok()) << r.error_output;
  std::map<std::string, Json> by_case;
  for (const auto& l : json_lines(r.output)) by_case[l["case"].get<std::string>()] = l;
  ASSERT_EQ(by_case.size(), 8u) << r.output;
  EXPECT_EQ(by_case["seq7_echo"]["seq"], 7);
  EXPECT_EQ(by_case["runt"]["got"], "closed");
  EXPECT_EQ(by_case["declared5_sent6"]["got"], "closed");
  EXPECT_EQ(by_case["exact_65546"]["got"], "nothing") << "a whole 65546-byte frame is taken";
  EXPECT_EQ(by_case["exact_65546"]["still_serving"], true);
  EXPECT_EQ(by_case["over_65547"]["got"], "closed");
  EXPECT_EQ(by_case["list"]["payload"], R"({"error_code":108,"message":"payload must be a JSON object"})");
  EXPECT_EQ(by_case["list"]["seq"], 0);
  EXPECT_EQ(by_case["list"]["still_serving"], true);
  EXPECT_EQ(by_case["bad_utf8"]["payload"], R"({"error_code":108,"message":"bad JSON"})");
  EXPECT_EQ(by_case["unknown_type"]["payload"], R"({"error_code":107,"message":"unsupported message"})");
  EXPECT_EQ(by_case["unknown_type"]["seq"], 0);
}

TEST_F(CpPipePeers, ASilentProviderIsClosedAtTheHandshakeLimitAndTheCapsHold) {
  auto& clock = clock_;
  auto& server = make(&clock);
  ASSERT_TRUE(server.start());
  wait_listening();
  std::thread advance([&] {
    eventually([&] { return !server.sessions().empty(); });
    clock.advance(10500ms);
  });
  const auto r = python({path().string(), "handshake"});
  advance.join();
  ASSERT_TRUE(r.ok()) << r.error_output;
  const auto l = json_lines(r.output);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["got"], "closed");
  EXPECT_LT(l[0]["after"].get<double>(), 5.0);

  const auto caps = python({path().string(), "caps"});
  ASSERT_TRUE(caps.ok()) << caps.error_output;
  const auto c = json_lines(caps.output);
  ASSERT_EQ(c.size(), 2u) << caps.output;
  EXPECT_EQ(c[0]["states"], Json({"closed", "open", "open"})) << "the third silent client made room";
  EXPECT_EQ(c[1]["results"], Json({"frame", "frame", "frame", "frame", "frame", "frame", "frame", "frame", "closed"}))
      << "eight sessions, the ninth refused";
}

TEST_F(CpPipePeers, AnUnprivilegedClientIsRefusedByFileModeAndByPeerCredentials) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (!core::find_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  auto& server = make();
  ASSERT_TRUE(server.start());
  wait_listening();
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto r = python({path().string(), "hello"}, 30000ms, nobody);
  ASSERT_TRUE(r.ok()) << r.output << r.error_output;
  auto l = json_lines(r.output);
  ASSERT_EQ(l.size(), 1u) << r.output;
  EXPECT_EQ(l[0]["got"], "refused");
  EXPECT_EQ(l[0]["errno"], EACCES);

  ASSERT_EQ(::chmod(path().c_str(), 0666), 0);
  r = python({path().string(), "hello"}, 30000ms, nobody);
  ASSERT_TRUE(r.ok()) << r.output << r.error_output;
  l = json_lines(r.output);
  ASSERT_EQ(l.size(), 1u) << r.output;
  EXPECT_EQ(l[0]["got"], "closed") << "peer credentials refuse uid 65534";
  EXPECT_TRUE(server.sessions().empty());

  r = python({path().string(), "hello"});
  l = json_lines(r.output);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["type"], MSG_HELLO_ACK) << "root is admitted";
}

TEST_F(CpPipePeers, APythonListenerOnTheNameIsNeverRemovedAndItsStaleSocketIsReplaced) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER);
  const pid_t squatter = core::launch_detached({python3(), kClient.string(), path().string(), "listen"});
  // The name exists once bound, a moment before the squatter listens: until
  // then the server would take it for a stale socket. Wait for it to answer.
  ASSERT_TRUE(eventually([&] {
    try {
      PipePeer::connect(path());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }, 10s));
  auto& clock = clock_;
  auto& server = make(&clock);
  ASSERT_TRUE(server.start());
  const auto failures = [&] {
    std::size_t n = 0;
    for (const auto& m : cap.messages()) n += m == "cp_pipe: CreateNamedPipe failed err=5";
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failures() == 1; }));
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return failures() == 2; })) << "tried again after 2 s";
  EXPECT_TRUE(fs::exists(path()));

  ::kill(squatter, SIGKILL);
  ASSERT_TRUE(eventually([&] { return ::kill(squatter, 0) != 0; }));
  EXPECT_TRUE(fs::exists(path())) << "the dead listener leaves its socket";
  struct stat stale {};
  ASSERT_EQ(::stat(path().c_str(), &stale), 0);
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(2s);
  // Until the server's own socket takes the name, a client would meet the dead one.
  ASSERT_TRUE(eventually([&] {
    struct stat now {};
    return ::stat(path().c_str(), &now) == 0 && now.st_ino != stale.st_ino;
  }, 10s)) << "the stale socket is replaced";
  const auto r = python({path().string(), "hello"});
  const auto l = json_lines(r.output);
  ASSERT_EQ(l.size(), 1u) << r.output << r.error_output;
  EXPECT_EQ(l[0]["type"], MSG_HELLO_ACK);
}

TEST_F(CpPipePeers, LiveFramesReachMosquittoWithConsecutiveSequenceNumbers) {
  using cloud::mqtt::testing::Mosquitto;
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  Mosquitto broker;
  core::FakeClock gate_clock;
  settings::QdmGate::Options g;
  g.clock = &gate_clock;
  g.read = [] { return settings::CloudSyncState{true, "test"}; };
  settings::QdmGate gate(g);
  settings::set_gate_for_testing(&gate);
  gate.allowed();
  gate_clock.advance(5s);
  ASSERT_TRUE(gate.allowed());

  const Json block = {{"host", "127.0.0.1"},          {"port", broker.plain_port()},        {"tls", false},
                      {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD}, {"topic_prefix", "talv/"},
                      {"transport", "tcp"}};
  cloud::DurerMqtt::Dependencies md;
  md.get_effective_machine_settings = [block]() -> std::optional<Json> { return Json{{"mqtt", block}}; };
  md.gate_allowed = [] { return true; };
  md.transport_guard = [](const std::string&) {};
  md.clock = &core::system_clock();
  md.client_options.connect_timeout = 5s;
  md.client_options.stop_timeout = 2s;
  auto conn = cloud::DurerMqtt::create(Json{{"machine_id", "m1"}}, md);
  if (!conn->connected()) {
    ASSERT_TRUE(conn->_ensure_connected());
  }
  ASSERT_TRUE(eventually([&] { return conn->connected(); }));

  std::string received;
  std::thread sub([&] { received = broker.subscribe_once("talv/machines/m1/cp", 3, 15); });
  ASSERT_TRUE(broker.wait_for_log("talv/machines/m1/cp (QoS", 10s));

  auto live = std::make_shared<CpLivePublisher>([conn] { return conn; });
  auto& server = make();
  server.set_live_sink(live);
  ASSERT_TRUE(server.start());
  wait_listening();
  const auto r = python({path().string(), "hello"});
  ASSERT_TRUE(r.ok()) << r.error_output;
  // The session leaves the list before its thread emits the closing frame.
  ASSERT_TRUE(eventually([&] {
    const Json st = live->stats();
    return server.sessions().empty() && st["queued"].get<std::int64_t>() + st["published"].get<std::int64_t>() >= 2;
  }));
  server.reconfigure(Json{{"rssi_min", -75}});
  ASSERT_TRUE(live->flush(10.0));
  sub.join();
  server.stop();
  conn->close(true);
  settings::set_gate_for_testing(nullptr);

  std::vector<Json> frames;
  std::istringstream in(received);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    if (auto j = core::json::try_parse(line.substr(space + 1))) frames.push_back(*j);
  }
  ASSERT_EQ(frames.size(), 3u) << received;
  EXPECT_EQ(frames[0]["kind"], "cp_session_opened");
  EXPECT_EQ(frames[0]["data"]["client"], "Ren\u00e9e's MockLogonUI");
  EXPECT_EQ(frames[1]["kind"], "cp_session_closed");
  EXPECT_EQ(frames[1]["data"]["closed_by"], "cp");
  EXPECT_EQ(frames[2]["kind"], "config_applied");
  EXPECT_EQ(frames[2]["data"]["changed_keys"], Json({"rssi_min"}));
  const auto first = frames[0]["seq"].get<std::int64_t>();
  EXPECT_EQ(frames[1]["seq"], first + 1);
  EXPECT_EQ(frames[2]["seq"], first + 2);
}

TEST_F(CpPipePeers, TheHarnessServesAPythonClientEndToEnd) {
  ASSERT_TRUE(fs::exists(kDemo)) << kDemo;
  DemoRun run(run_, {"--pipe", path().string(), "--seconds", "30"});
  wait_listening();
  const auto r = python({path().string(), "hello_hints"});
  const core::ProcessResult& demo = run.finish();
  ASSERT_TRUE(r.ok()) << r.error_output;
  const auto l = json_lines(r.output);
  ASSERT_EQ(l.size(), 2u) << r.output;
  const Json ack = *core::json::try_parse(l[0]["payload"].get<std::string>());
  EXPECT_EQ(ack["version"], "demo");
  EXPECT_EQ(l[1]["type"], MSG_HINTS);
  EXPECT_EQ(demo.returncode(), 0) << demo.output;
  EXPECT_NE(demo.output.find("demo serving 2 badge(s) on " + path().string() + " (connect outcome: ok)"),
            std::string::npos)
      << demo.output;
  EXPECT_NE(demo.output.find("INFO    talvenor_durer.cp_bridge_server: cp_pipe: stopped"), std::string::npos)
      << demo.output;
}

TEST_F(CpPipePeers, TheHarnessOptions) {
  ASSERT_TRUE(fs::exists(kDemo)) << kDemo;
  core::ProcessOptions o;
  o.timeout = 30000ms;
  o.env_overrides["TALVENOR_PIPE_DIR"] = run_.string();
  auto r = core::run_process({kDemo.string(), "--connect-outcome", "maybe"}, o);
  EXPECT_EQ(r.returncode(), 2) << r.output;
  r = core::run_process({kDemo.string(), "--badges", "two"}, o);
  EXPECT_EQ(r.returncode(), 2);
  r = core::run_process({kDemo.string(), "--demo", "--dev-acl", "--badges", "0", "--seconds", "0.5", "--pipe",
                         path().string()},
                        o);
  EXPECT_EQ(r.returncode(), 0) << r.output;
  const auto warn = r.output.find("cp_pipe: DEV ACL in use \u2014 interactive user admitted. This is not the shipping ACL.");
  const auto serving = r.output.find("cp_pipe: serving");
  EXPECT_NE(warn, std::string::npos) << r.output;
  EXPECT_LT(warn, serving) << "the warning comes before the server starts";
  EXPECT_NE(r.output.find("demo serving 0 badge(s)"), std::string::npos);

  // Without a time limit it serves until interrupted, then stops and ends with 0.
  DemoRun run(run_, {"--pipe", path().string()});
  EXPECT_TRUE(run.printed("demo serving"));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(run.has("cp_pipe: stopped")) << "no time limit: still serving";
  r = run.finish();
  EXPECT_EQ(r.returncode(), 0) << r.output;
  EXPECT_NE(r.output.find("talvenor_durer.cp_bridge_server: interrupted"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("cp_pipe: stopped"), std::string::npos);
}

// The connect service's requests from the python3 provider to the harness.
class CpConnectPeers : public CpPipePeers {
 protected:
  // The frames the client printed for one request against the harness.
  std::vector<Json> request(const std::string& outcome, const std::string& kind) {
    EXPECT_TRUE(fs::exists(kDemo)) << kDemo;
    DemoRun run(run_, {"--pipe", path().string(), "--seconds", "30", "--connect-outcome", outcome});
    EXPECT_TRUE(eventually([&] { return fs::exists(path()); }, 10000ms));
    core::ProcessOptions o;
    o.timeout = 20000ms;
    o.separate_error = true;
    const auto r = core::run_process({python3(), kClient.string(), path().string(), "request", kind}, o);
    const auto& demo = run.finish();
    EXPECT_EQ(demo.returncode(), 0) << demo.output;
    EXPECT_TRUE(r.ok()) << r.error_output;
    std::vector<Json> frames;
    for (const auto& line : json_lines(r.output)) {
      if (line["step"] != "frame") continue;
      const auto type = line["type"].get<int>();
      if (type != MSG_CONNECT_PROGRESS && type != MSG_CONNECT_RESULT && type != MSG_CARD_REFRESH_RESULT) continue;
      Json f = line;
      f["json"] = *core::json::try_parse(line["payload"].get<std::string>());
      frames.push_back(f);
    }
    return frames;
  }

};

TEST_F(CpConnectPeers, AConnectReportsItsStepsThenBadgeReady) {
  const auto f = request("ok", "connect");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0]["json"]["state"], CONNECT_QUEUED);
  EXPECT_EQ(f[1]["json"]["state"], CONNECT_CONNECTING);
  EXPECT_EQ(f[2]["json"]["state"], CONNECT_CONNECTED);
  EXPECT_EQ(f[3]["type"], MSG_CONNECT_RESULT);
  EXPECT_EQ(f[3]["json"]["message"], "Badge ready");
  EXPECT_EQ(f[3]["json"]["ok"], true);
  EXPECT_EQ(f[3]["seq"], 0);
  EXPECT_EQ(f[3]["same_as_python"], true);
  // The harness's steps take 1.5 s; the upper bound leaves room for a loaded host.
  EXPECT_GE(f[3]["after"].get<double>(), 1.45);
  EXPECT_LT(f[3]["after"].get<double>(), 3.0);
}

TEST_F(CpConnectPeers, BusyAndTimeoutOutcomes) {
  auto f = request("busy", "connect");
  ASSERT_EQ(f.size(), 2u);  // the worker's first step, then the executor's answer
  EXPECT_EQ(f[1]["json"]["error_code"], ERR_BRIDGE_BUSY);
  f = request("timeout", "connect");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back()["json"]["error_code"], ERR_CONNECT_TIMEOUT);
  EXPECT_GE(f.back()["after"].get<double>(), 2.95);
  EXPECT_LT(f.back()["after"].get<double>(), 5.0);
}

TEST_F(CpConnectPeers, ACancelInTheFirstSecondEndsTheConnect) {
  const auto f = request("ok", "cancel");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back()["json"]["error_code"], ERR_CANCELLED);
  EXPECT_EQ(f.back()["json"]["message"], "Cancelled");
}

TEST_F(CpConnectPeers, CardRefreshAndDisconnectWithTheHarnessExecutor) {
  auto f = request("ok", "refresh");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["type"], MSG_CARD_REFRESH_RESULT);
  EXPECT_EQ(f[0]["json"]["outcome"], "bridge_unsupported");
  EXPECT_EQ(f[0]["json"]["message"], "no bridge executor");
  f = request("ok", "disconnect");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1]["json"]["error_code"], ERR_INTERNAL);
}

}  // namespace
}  // namespace talvenor::logon
