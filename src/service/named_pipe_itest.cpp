// The reader-event pipe end to end: the supervisor's real start-up builds the
// "NamedPipe" row's server, socat (SEQPACKET) reads it as an independent
// client, a device update reaches that client and the ordered stop says
// STOPPING.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "devices/pipe/named_pipe.h"
#include "service/monitor_all_fake.h"
#include "tests/fixtures/http_peers.h"

namespace talvenor::service {
namespace {

using namespace std::chrono_literals;
using devices::named_pipe::Json;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(NamedPipeEndToEnd, SocatGetsHelloTheDeviceUpdateAndStoppingFromTheService) {
  if (!core::find_program("socat")) GTEST_SKIP() << "socat not installed";
  testing::MonitorAllRig rig;
  // The components as run() built them; seen, not kept alive. Atomic: the service's start-up
  // thread writes it while the test reads.
  std::atomic<std::weak_ptr<Components>> components;
  rig.options.steps.install_walkaway = [&components](const std::shared_ptr<Components>& c) { components = c; };
  rig.start();

  std::shared_ptr<devices::named_pipe::Server> server;
  ASSERT_TRUE(eventually([&] {
    if (auto c = components.load().lock()) server = c->namedPipe.load();
    return server && server->pipe_listening();
  }));
  // The row's server is the real one, on the default name in the pipe folder.
  EXPECT_EQ(server->path(), rig.pipe_dir() / "talvenor_durer_reader_event_pipe");

  const auto out = rig.pipe_dir().parent_path() / "socat.out";
  talvenor::testing::ChildProcess socat(
      {"socat", "-u", "UNIX-CONNECT:" + server->path().string() + ",type=5", "STDOUT"}, rig.pipe_dir().parent_path(),
      out.string());
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 1; }));
  ASSERT_TRUE(eventually([&] { return read_file(out).find("\"message_type\": \"HELLO\"") != std::string::npos; }));

  server->update_devices_direct(Json::array({{{"device_id", "SN-E2E"}, {"reader_name", "Talvenor Ext Reader 0"}}}));
  const auto state = server->last_state_message();
  ASSERT_TRUE(state);
  const std::string update = devices::named_pipe::render_frame(*state);
  EXPECT_NE(update.find("Talvenor Ext Reader 0"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return read_file(out).find(update) != std::string::npos; }));
  server.reset();

  EXPECT_TRUE(rig.stop());
  ASSERT_TRUE(eventually([&] { return read_file(out).find("\"message_type\": \"STOPPING\"") != std::string::npos; }));
  const std::string got = read_file(out);
  // HELLO is the first frame; the update comes before STOPPING.
  const auto hello = got.find("\"message_type\": \"HELLO\"");
  EXPECT_EQ(got.find("\"message_type\""), hello);
  EXPECT_LT(got.find(update), got.find("\"message_type\": \"STOPPING\""));
  EXPECT_TRUE(components.load().expired());
  // The socket is gone with the service.
  EXPECT_FALSE(std::filesystem::exists(rig.pipe_dir() / "talvenor_durer_reader_event_pipe"));
}

}  // namespace
}  // namespace talvenor::service
