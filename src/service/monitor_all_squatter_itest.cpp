// Squatters on the agent's pipe names, through the supervisor's real
// start-up: a python3 listener holds the control pipe's or the logon pipe's
// name before its server starts; the guard names that process, the
// pipeline stores one "service" event in the local database (read back with
// the sqlite3 command line), and once the listener is gone the server takes
// its name at the next pass.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "core/process.h"
#include "devices/pipe/pipe_guard.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "local/control_pipe.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_build.h"
#include "logon/pipe/cp_bridge_server_build_fake.h"
#include "platform/pipe.h"
#include "service/monitor_all_fake.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::pipe;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The PIPE_SQUATTED records of the event table, as the sqlite3 CLI reads them.
std::vector<Json> squatted_rows(const fs::path& db) {
  core::ProcessOptions o;
  o.timeout = 20000ms;
  const auto r = core::run_process(
      {"sqlite3", db.string(), "SELECT data FROM event WHERE data LIKE '%\"PIPE_SQUATTED\"%' ORDER BY timestamp"}, o);
  std::vector<Json> rows;
  if (!r.ok()) return rows;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const auto end = r.output.find('\n', at);
    const std::string line = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? r.output.size() : end + 1;
    if (line.empty()) continue;
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) rows.push_back(j);
  }
  return rows;
}

// The object holding `key` somewhere inside `v` (null when none).
Json holder_of(const Json& v, const std::string& key) {
  if (v.is_object()) {
    if (v.contains(key)) return v;
    for (const auto& [k, x] : v.items()) {
      Json h = holder_of(x, key);
      if (!h.is_null()) return h;
    }
  } else if (v.is_array()) {
    for (const auto& x : v) {
      Json h = holder_of(x, key);
      if (!h.is_null()) return h;
    }
  }
  return nullptr;
}

class PipeSquatterThroughTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("python3") || !core::find_program("sqlite3"))
      GTEST_SKIP() << "python3 or sqlite3 not installed";
    rig.options.steps.make_event_processor = [this] {
      return std::shared_ptr<events::EventProcessor>(pipeline.make_hub());
    };
  }
  void TearDown() override {
    rig.stop();
    kill_squatter();
    devices::pipe_guard::set_reporter(nullptr);
    settings::settings_cache::reset_for_tests();
  }
  // A python3 listener bound to `path` that accepts and drops every client.
  void squat(const fs::path& path) {
    squatter = core::launch_detached({"python3", "-c",
                                      "import socket,sys\n"
                                      "s=socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                                      "s.bind(sys.argv[1]); s.listen(4)\n"
                                      "while True:\n"
                                      "    c,_=s.accept(); c.close()\n",
                                      path.string()});
    ASSERT_GT(squatter, 0);
    ASSERT_TRUE(eventually([&] {
      const auto who = pp::server_identity(path);
      return who.status == pp::ServerIdentity::Status::Found && who.peer.pid == squatter;
    }));
  }
  void kill_squatter() {
    if (squatter <= 0) return;
    ::kill(squatter, SIGKILL);
    for (int i = 0; i < 1000 && ::kill(squatter, 0) == 0; ++i) std::this_thread::sleep_for(2ms);
    squatter = -1;
  }
  int error_lines(const std::string& pipe) {
    const auto msgs = guard_log.messages();
    const std::string head = "pipe_squatted pipe=" + pipe + " pid=" + std::to_string(squatter);
    return static_cast<int>(
        std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.rfind(head, 0) == 0; }));
  }
  // The squatter's one stored event names it; then the server takes the name.
  void expect_reported_then_taken(const std::string& pipe, const fs::path& path, const std::string& role) {
    std::vector<Json> rows;
    ASSERT_TRUE(eventually([&] { return !(rows = squatted_rows(pipeline.db.path())).empty(); }));
    const Json r = holder_of(rows[0], "server_pid");
    ASSERT_TRUE(r.is_object()) << rows[0].dump();
    EXPECT_EQ(r["change"], "PIPE_SQUATTED");
    EXPECT_EQ(r["pipe"], pipe);
    EXPECT_EQ(r["pipe_role"], role);
    EXPECT_EQ(r["server_pid"], squatter);
    EXPECT_EQ(r["server_image"], fs::canonical("/proc/" + std::to_string(squatter) + "/exe").string());
    EXPECT_GE(error_lines(pipe), 1);

    // The next pass, 5 s on: logged again, not stored again.
    ASSERT_TRUE(eventually([&] { return error_lines(pipe) >= 2; }, 12000ms));
    EXPECT_EQ(squatted_rows(pipeline.db.path()).size(), 1u);

    kill_squatter();
    EXPECT_TRUE(eventually([&] {
      const auto who = pp::server_identity(path);
      return who.status == pp::ServerIdentity::Status::Found && who.peer.pid == ::getpid();
    }));
    EXPECT_EQ(squatted_rows(pipeline.db.path()).size(), 1u);
  }

  testing::MonitorAllRig rig;
  events::testing::PipelineRig pipeline;
  core::logging::ScopedCapture guard_log{std::string(devices::pipe_guard::LOGGER)};
  pid_t squatter = -1;
};

TEST_F(PipeSquatterThroughTheService, ControlPipeNameHeldByAnotherProcess) {
  const std::string pipe(local::control_pipe::PIPE_NAME);
  const fs::path path = pp::socket_path(pipe);
  ASSERT_EQ(path.parent_path(), rig.pipe_dir());
  squat(path);
  rig.start();
  expect_reported_then_taken(pipe, path, "control");
}

TEST_F(PipeSquatterThroughTheService, LogonPipeNameHeldByAnotherProcess) {
  talvenor::testing::TempDir side_dir{"squat-logon"};
  logon::FakeLogonSide side(side_dir.path());
  settings::settings_cache::set_effective_settings(Json{{"credential_provider", {{"credprov_enabled", true}}}});
  core::logging::ScopedCapture cp(std::string(logon::CP_BRIDGE_LOGGER));
  int builds = 0;
  rig.options.steps.build_cp_server = [&side, &builds](const std::shared_ptr<Components>&) {
    ++builds;
    logon::LogonBuildInputs in = side.inputs();
    in.server.pipe_name = std::string(logon::PIPE_NAME);  // the service's name, in the rig's pipe folder
    return logon::build_server(std::move(in));
  };
  const std::string pipe(logon::PIPE_NAME);
  const fs::path path = pp::socket_path(pipe);
  ASSERT_EQ(path.parent_path(), rig.pipe_dir());
  squat(path);
  rig.start();
  expect_reported_then_taken(pipe, path, "credential provider");
  EXPECT_EQ(builds, 1);
  EXPECT_TRUE(cp.contains("cp_pipe: serving " + pipe));
  EXPECT_TRUE(rig.stop());  // before the fake logon side goes
}

}  // namespace
}  // namespace talvenor::service
