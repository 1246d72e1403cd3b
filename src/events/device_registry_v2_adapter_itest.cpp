// The device-registry adapter end to end: a bridge (the version 1 responder with
// the virtual management bridge and a badge behind it) and a key-storage device on
// USB, on the virtual HID bus, enumerated through the real debug channel, FIDO
// transport and management channel; its emissions reach a real event pipeline (the
// reader state and its event rows) and the reader-event pipe server, read by socat.
#include "devices/manager/device_registry_v2_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "bridge/badge_tunnel_ops.h"
#include "bridge/bridge_mgmt_v2.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/process.h"
#include "core/structlog.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/processes_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
namespace cbor = core::cbor;
namespace dev = devices;
namespace fx = ::talvenor::testing;
using ::talvenor::events::testing::PipelineRig;

// Polls f every 5 ms until it holds or the limit passes. The last call after the deadline counts a
// condition that came true during the final sleep. Since f may run many times, it must be harmless
// to repeat.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A file that does not exist yet reads as an empty string, so callers can poll the client's output
// before socat has written anything.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// (change, device_id) of every READERS_CHANGED frame a pipe client read, in order.
std::vector<std::string> pipe_changes(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = stream.find("MESSAGE_START", at)) != std::string::npos) {
    // Steps over the 13 characters of MESSAGE_START, so that the JSON body begins at the new
    // position.
    at += 13;
    const std::size_t end = stream.find("MESSAGE_END", at);
    // A start without an end means the client's file stops in the middle of a frame. The scan
    // gives up there; a polling caller reads the whole file again and finds the frame once it is
    // complete.
    if (end == std::string::npos) break;
    // Parsing runs with exceptions off: a broken body gives a discarded value, which fails the
    // is_object test and is passed over.
    const Json m = Json::parse(stream.substr(at, end - at), nullptr, false);
    if (m.is_object() && m.value("message_type", "") == "READERS_CHANGED" && m.contains("last_event")) {
      const Json& e = m["last_event"];
      out.push_back(e.value("change", "") + " " + e.value("device_id", ""));
    }
    at = end;
  }
  return out;
}

// Three threads take part: the test itself, the pipe server and the adapter. The adapter's scans
// are paced by the fake clock, so the test decides when the next one happens. What comes out is
// observed in two places, the pipeline's rows and the file socat writes.
class AdapterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("socat")) GTEST_SKIP() << "socat not installed";
    clock.set_time(1700000000.0);
    bridge.set_device_info(cbor::encode(cbor::Value(cbor::Map{{cbor::Value(1), cbor::Value("B100")}})));
    // Entry 1 of the info map holds the serial that later names the reader: "S7" becomes "CTAP
    // Device (S7)". The explicit length 6 fixes the size of the binary address.
    badge = std::make_shared<dev::VirtualBadge>(dev::VirtualBadgeFields{
        .mac = std::string("\x0A\x1B\x2C\x3D\x4E\x5F", 6),
        .latency_ms = 0,
        .talvenor_info = cbor::encode(cbor::Value(cbor::Map{{cbor::Value(1), cbor::Value("S7")}}))});
    bridge.v2_bridge()->attach_badge(badge, 1);
    // Entry 8 is what the readers show as battery_level. It starts at 80 so that writing 60 later
    // is a real change and causes an update event.
    key.set_info_entry(8, cbor::Value(80));

    // The protocol hooks are pointed at the virtual bus, so the enumeration code finds only the
    // devices this fixture has put there.
    protocol.DebugConnection = [](std::shared_ptr<dev::DebugHidDevice> d) {
      return std::make_shared<dev::DebugConnection>(std::move(d));
    };
    protocol.hid_list_devices = [this] { return dev::list_devices(bus); };
    protocol.CofferonDevice = [this] { return dev::CofferonDevice::Listing(dev::fido_hid_diag::list_devices(bus)); };

    hub = std::shared_ptr<EventProcessor>(rig.make_hub());

    dev::named_pipe::Server::Options po;
    po.path = dir.path() / "reader_event_pipe";
    po.send_keepalives = false;
    po.machine_info = [] { return Json::object(); };
    po.version = "1.0";
    po.print = [](std::string_view) {};
    po.find_reader_name = [](const std::string&, const Json&) { return std::optional<std::string>(); };
    server = std::make_shared<dev::named_pipe::Server>(std::move(po));
    server_thread = std::thread([this] { server->run(); });
    // The server must be listening before socat starts, because socat tries its connection once
    // and exits if the socket is not there.
    ASSERT_TRUE(eventually([&] { return server->pipe_listening(); }));
    client = std::make_unique<fx::ChildProcess>(
        std::vector<std::string>{"socat", "-u", "UNIX-CONNECT:" + (dir.path() / "reader_event_pipe").string() + ",type=5",
                                 "STDOUT"},
        dir.path(), (dir.path() / "client.out").string());
    // The adapter is started only after the server has counted the client. A client that joined
    // later could miss the first frames, and the comparison of the full event order would fail.
    ASSERT_TRUE(eventually([&] { return server->connected_clients() == 1; }));
  }

  // Builds the adapter and runs it on its own thread. Each environment lookup gets the same
  // answer, switch_value; the default answers that nothing is set, and "0" turns the adapter off.
  void start(std::optional<std::string> switch_value = std::nullopt) {
    dev::DeviceRegistryV2AdapterOptions o;
    o.env = [switch_value](const char*) { return switch_value; };
    o.bus_workers = 1;
    o.clock = &clock;
    o.instance_id_of = [](std::string_view) { return std::optional<std::string>(); };
    // This is a function the adapter calls to get its manager options. It refers to the fixture's
    // clock, sleeper, protocol and channel, so these must live until the adapter is gone.
    o.manager_options = [this] {
      dev::DeviceManagerOptions m;
      m.clock = &clock;
      m.sleeper = &sleeper;
      m.protocol = &protocol;
      bridge::add_route_operations(m.links, &channel);
      // The badge time syncs do nothing and the settings reports are empty, so a scan depends only
      // on what the devices themselves answer.
      m.enumeration = std::make_shared<dev::DeviceEnumeration>(dev::DeviceEnumerationOptions{
          .smartcard = &pcsc,
          .host_name = [] { return std::string("PC-7"); },
          .sync_badge_time = [](dev::CtapDevice&, const std::string&) {},
          .sync_badge_time_via_tunnel = [](const dev::BridgeHidDevice&, std::string_view, const std::string&,
                                           const std::string&) {},
          .refresh_via_tunnel = [](const dev::BridgeHidDevice&, std::string_view, const std::string&,
                                   const std::string&) { return dev::BadgeSettingsReport(); },
          .cached_report = [](const std::string&) { return dev::BadgeSettingsReport(); }});
      m.forget = [](const std::string&) {};
      m.fw_state_query = [](dev::CofferonDevice*) { return std::optional<std::int64_t>(); };
      m.processes = std::make_shared<platform::FakeProcesses>();
      m.window_available = [] { return false; };
      return m;
    };
    // The callback holds the processor weakly, so the adapter does not keep it alive, and an event
    // that arrives after the processor is gone is dropped.
    std::weak_ptr<EventProcessor> weak = hub;
    adapter = std::make_unique<dev::DeviceRegistryV2Adapter>(
        [weak](const Json& state, const Json& event) {
          if (auto h = weak.lock()) h->event_handler_unified(state, event);
        },
        server, std::move(o));
    runner = std::thread([this] { adapter->run(); });
  }
  // Waits until a thread is blocked on the fake clock before moving it. Advancing earlier could be
  // lost, since a wait that begins afterwards would count from the new time and the scan would
  // never come.
  void next_scan() {
    ASSERT_TRUE(scan_clock.wait_for_waiters(1));
    scan_clock.advance(3s);
  }
  // Returns "change device_id" strings in stored order, the same form pipe_changes gives, so one
  // expected list serves for both. Rows without data and rows of other event types are left out.
  std::vector<std::string> row_changes() {
    std::vector<std::string> out;
    for (const auto& row : rig.rows()) {
      if (!row.data || (*row.data)["event_type"] != "reader") continue;
      const Json& e = (*row.data)["event"];
      out.push_back(e.value("change", "") + " " + e.value("device_id", ""));
    }
    return out;
  }

  // Also runs when SetUp skipped or failed early, hence the checks for null and joinable. The
  // adapter is stopped and its thread joined before it is destroyed, because run() is still using
  // it; the client and the server that the adapter feeds go after it.
  void TearDown() override {
    if (adapter) adapter->stop();
    if (runner.joinable()) runner.join();
    adapter.reset();
    client.reset();
    if (server && server->server_running()) server->stop();
    if (server_thread.joinable()) server_thread.join();
    channel.shutdown();
    core::structlog::reset_configuration_for_testing();  // run() routed the lines process-wide
  }

  PipelineRig rig;
  fx::TempDir dir{"adapter-e2e"};
  // The bus is declared before the bridge, the key device and the channel, which all refer to it.
  // Members are destroyed in reverse order, so it outlives them.
  platform::hid::VirtualHidBus bus;
  dev::HidDebugFake bridge{bus};
  std::shared_ptr<dev::VirtualBadge> badge;
  std::unique_ptr<fx::KeyStorageDevice> key_holder = std::make_unique<fx::KeyStorageDevice>(
      bus, fx::KeyStorageDevice::Options{.serial = "S1"});
  // Refers into key_holder, which must therefore be declared first and must not be reset while key
  // is in use.
  fx::KeyStorageDevice& key = *key_holder;
  core::FakeClock clock;
  core::FakeClock& scan_clock = clock;
  core::FakeSleeper sleeper{clock};
  bridge::MgmtChannel channel{{.backend = &bus, .clock = &clock, .sleeper = &sleeper}};
  platform::smartcard::FakeSmartCard pcsc;
  dev::DeviceProtocol protocol;
  std::shared_ptr<EventProcessor> hub;
  std::shared_ptr<dev::named_pipe::Server> server;
  std::thread server_thread;
  std::unique_ptr<fx::ChildProcess> client;
  std::unique_ptr<dev::DeviceRegistryV2Adapter> adapter;
  std::thread runner;
};

// Each change is made only after the rows of the previous one have arrived, so the counts 2, 3 and
// 4 mark the two arrivals, the battery update and the removal. Without that waiting, one scan
// could merge two changes.
TEST_F(AdapterEndToEnd, ConnectUpdateAndLeaveReachThePipelineAndThePipeInOneOrder) {
  start();
  ASSERT_TRUE(eventually([&] { return row_changes().size() >= 2; }));
  Json readers = hub->state_snapshot()["reader_state"]["state"];
  EXPECT_TRUE(readers.contains("CTAP Device (S1)")) << readers.dump();
  EXPECT_TRUE(readers.contains("CTAP Device (S7)")) << readers.dump();

  key.set_info_entry(8, cbor::Value(60));  // the battery falls
  next_scan();
  ASSERT_TRUE(eventually([&] { return row_changes().size() >= 3; }));
  // The pipe server is told after the pipeline: its state may lag a moment.
  Json pushed;
  // The last state is kept outside the lambda so that a failure can print it. The default of -1
  // keeps a reader without a battery level from matching 60.
  const bool battery_seen = eventually([&] {
    pushed = server->last_state_message().value_or(Json::object());
    for (const auto& r : pushed.value("readers", Json::array())) {
      if (r.value("device_id", "") == "S1") return r.value("battery_level", -1) == 60;
    }
    return false;
  });
  EXPECT_TRUE(battery_seen) << pushed.dump();

  key.authenticator().device()->unplug();
  next_scan();
  ASSERT_TRUE(eventually([&] { return row_changes().size() >= 4; }));
  readers = hub->state_snapshot()["reader_state"]["state"];
  EXPECT_FALSE(readers.contains("CTAP Device (S1)"));

  const std::vector<std::string> expected = {"PLUGGED_IN S1", "PLUGGED_IN S7", "DEVICE_UPDATED S1", "PLUGGED_OUT S1"};
  EXPECT_EQ(row_changes(), expected) << "bridges are never emitted";
  // The frames pass through the server thread and the socat process before they reach the file, so
  // they are waited for separately from the rows.
  ASSERT_TRUE(eventually([&] { return pipe_changes(read_file(dir.path() / "client.out")).size() >= 4; }));
  EXPECT_EQ(pipe_changes(read_file(dir.path() / "client.out")), expected);
}

// An idle adapter cannot be waited for, so the test allows 100 ms of real time in which a wrongly
// started scan could show itself. The stop must make run() return, or the join would hang;
// TearDown then calls stop() a second time.
TEST_F(AdapterEndToEnd, SwitchedOffTheAdapterIdlesUntilStop) {
  start("0");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(row_changes().empty());
  EXPECT_FALSE(adapter->snapshot());
  adapter->stop();
  runner.join();
  EXPECT_TRUE(pipe_changes(read_file(dir.path() / "client.out")).empty());
}

}  // namespace
}  // namespace talvenor::events
