// The reader-event pipe service registered with the second host and run by
// its orchestrator: the health check sees it healthy, and stop says STOPPING
// to every connected client.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "devices/pipe/named_pipe.h"
#include "durer_v2/host/device_services.h"
#include "durer_v2/host/device_services_fake.h"
#include "durer_v2/host/durer_v2_entry.h"
#include "durer_v2/pipe/named_pipe.h"
#include "platform/processes_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

using Json = nlohmann::ordered_json;
namespace pipe = platform::pipe;

// Waits up to five seconds for one message and returns the JSON between its markers. A timeout, a
// closed connection or a missing marker gives nullopt, while a body that is not valid JSON throws
// from the parse.
std::optional<Json> read_frame(pipe::Connection& c) {
  std::vector<std::uint8_t> buf;
  const auto r = c.read(std::chrono::seconds(5), buf);
  if (r.status != pipe::Connection::ReadStatus::Message) return std::nullopt;
  const std::string frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.size));
  const auto start = frame.find("MESSAGE_START");
  // Searching from the back keeps a body that itself contains this text whole.
  const auto end = frame.rfind("MESSAGE_END");
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  // MESSAGE_START is 13 characters long, so the body begins at start + 13 and its length is end -
  // start - 13.
  return Json::parse(frame.substr(start + 13, end - start - 13));
}

TEST(NamedPipeUnderTheOrchestrator, HealthyWhileServingAndStoppingReachesTwoClients) {
  talvenor::testing::TempDir dir("np", talvenor::testing::socket_temp_root());  // a long TMPDIR cannot hold the socket
  ::setenv("TALVENOR_PIPE_DIR", (dir.path() / "run").c_str(), 1);
  std::filesystem::create_directories(dir.path() / "run");
  // Replaces the mode outright, so the folder is 0700 whatever the umask left.
  std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);

  core::FakeClock clock;
  // The device manager gets its own clock, so advancing `clock` does not move its time and its
  // waits are not counted among that clock's waiters.
  core::FakeClock mgr_clock;
  core::FakeSleeper mgr_sleeper{mgr_clock};
  OrchestratorOptions o;
  o.load_config = [&] {
    Config c;
    c.db_dir = dir.path().string();
    return c;
  };
  o.make_device_manager = [&](devices::EventBus& bus) {
    devices::DeviceManagerOptions m;
    m.clock = &mgr_clock;
    m.sleeper = &mgr_sleeper;
    m.enumeration = std::make_shared<ScriptedDevices>();
    m.processes = std::make_shared<platform::FakeProcesses>();
    m.window_available = [] { return false; };
    m.forget = [](const std::string&) {};
    return std::make_shared<devices::DeviceManager>(bus, m);
  };
  o.clock = &clock;
  o.listen_signals = false;

  core::logging::ScopedCapture cap{"durer_v2"};
  Orchestrator orch(o);
  clear_service_factories();
  install_device_service_factories();
  // Only the pipe row runs here: the others reach real hardware and logind.
  const ServiceFactory pipe_row = service_factory("named_pipe");
  // `pipe_row` is a copy, so it outlives this clearing and can be put back as the sole entry
  // before the services are registered.
  clear_service_factories();
  set_service_factory("named_pipe", pipe_row);
  _register_services(orch);
  ASSERT_EQ(orch.service_names(), std::vector<std::string>{"named_pipe"});

  RunningOrchestrator running(orch);
  const auto socket = pipe::socket_path(PIPE_NAME);
  auto a = pipe::connect(socket, std::chrono::seconds(10), devices::named_pipe::MESSAGE_LIMIT_BYTES);
  auto b = pipe::connect(socket, std::chrono::seconds(10), devices::named_pipe::MESSAGE_LIMIT_BYTES);
  for (auto* c : {a.get(), b.get()}) {
    auto hello = read_frame(*c);
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["protocol_version"], 2);
    // The second frame is the reader state. It has to be taken here, or the read after the stop
    // would return it instead of STOPPING.
    ASSERT_TRUE(read_frame(*c));
  }
  // Time may move only once something waits on the clock; an advance made before the health check
  // began its wait would not count towards it.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(std::chrono::seconds(_HEALTH_CHECK_INTERVAL));
  ASSERT_TRUE(wait_for_event(cap, "health_check"));
  EXPECT_EQ(field(events_named(cap, "health_check")[0], "statuses"), (Json{{"named_pipe", "ok"}}));
  running.stop();
  for (auto* c : {a.get(), b.get()}) {
    auto bye = read_frame(*c);
    ASSERT_TRUE(bye);
    EXPECT_EQ((*bye)["message_type"], "STOPPING");
  }
  // The factory table and the environment outlive this test, so both are reset for whatever runs
  // next in the process.
  clear_service_factories();
  ::unsetenv("TALVENOR_PIPE_DIR");
}

}  // namespace
}  // namespace talvenor::durer_v2
