// The unified device monitor through the supervisor's real start-up, with
// device registry version 2 switched off: its row runs over fake devices, a
// udev arrival of the maker's device reaches the pipeline (its "reader" event
// row read back with the sqlite3 command line) and a socat client of the
// reader-event pipe; the ordered stop ends the thread within its join.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cbor.h"
#include "core/process.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "monitors/monitor_unified.h"
#include "service/monitor_all_fake.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr const char* kSerial = "UDM-SER-0042";

// Polls `f` every 20 ms and stops at the first true. The call after the loop catches a condition
// that came true during the last sleep, and means `f` runs at least once even with a zero limit.
// `f` may run many times, so it must bear repeating.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The event rows naming the device, as the sqlite3 CLI reads them.
std::vector<Json> device_rows(const fs::path& db) {
  core::ProcessOptions o;
  o.timeout = 20000ms;
  // The serial goes into the SQL text as it is, so it must stay free of quotes and of the LIKE
  // wildcards `%` and `_`.
  const auto r = core::run_process(
      {"sqlite3", db.string(), std::string("SELECT data FROM event WHERE data LIKE '%") + kSerial + "%' ORDER BY timestamp"},
      o);
  std::vector<Json> rows;
  // A failed query counts as no rows yet, so a caller that polls simply asks again.
  if (!r.ok()) return rows;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const auto end = r.output.find('\n', at);
    // A last line without a newline is still taken: for "a\nb" the first pass takes "a" and moves
    // to 2, the second finds no newline, takes "b" and moves to 3, the size, which ends the loop.
    const std::string line = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? r.output.size() : end + 1;
    // With exceptions off, a line that is not JSON comes back discarded and is skipped instead of
    // throwing.
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) rows.push_back(j);
  }
  return rows;
}

devices::CtapVendorInfo listed(const std::string& serial) {
  devices::CtapVendorInfo info;
  info.add("device_id", core::cbor::Value(serial));
  info.add("fw_version", core::cbor::Value(std::string("3.0.0")));
  info.add("battery_level", core::cbor::Value(std::int64_t{80}));
  return info;
}

// Swaps three of the service's start-up steps for ones that hand in the fakes and note what was
// built. SetUp has to set them before a test calls `rig.start()`. The notes are weak pointers, so
// the fixture never prolongs the life of what it watches.
class UnifiedDeviceMonitorThroughTheService : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.options.steps.make_event_processor = [this] {
      return std::shared_ptr<events::EventProcessor>(pipeline.make_hub());
    };
    rig.options.steps.make_unified_device_monitor = [this](const std::shared_ptr<events::EventProcessor>& ep,
                                                           const std::shared_ptr<devices::named_pipe::Server>& pipe) {
      // The monitor's callback holds the pipeline weakly: it does not keep the processor alive,
      // and an event that comes after the processor is gone is dropped.
      std::weak_ptr<events::EventProcessor> weak = ep;
      auto monitor = devices.make(
          [weak](const Json& state, const Json& event) {
            if (auto hub = weak.lock()) hub->event_handler_unified(state, event);
          },
          pipe);
      built = monitor;
      return monitor;
    };
    rig.options.steps.install_walkaway = [this](const std::shared_ptr<Components>& c) { components = c; };
    // One maker device on the bus, known to the USB query.
    devices.pnp.add_device({std::string("USB\\VID_1915&PID_520B\\") + kSerial, "Cofferon", "Cofferon", "Talvenor"},
                           false);
  }
  // Also runs after a test that has stopped the rig itself, or was skipped before starting it, so
  // `stop()` must bear both.
  void TearDown() override { rig.stop(); }

  events::testing::PipelineRig pipeline;
  testing::FakeUnifiedDevices devices;
  testing::MonitorAllRig rig;
  // Written by the service's start-up thread while the test reads them.
  std::atomic<std::weak_ptr<Components>> components;
  std::atomic<std::weak_ptr<monitors::monitor_unified::UnifiedDeviceMonitor>> built;
};

TEST_F(UnifiedDeviceMonitorThroughTheService, ArrivalReachesThePipelineAndThePipeThenTheStopEndsTheRow) {
  if (!core::find_program("socat") || !core::find_program("sqlite3")) GTEST_SKIP() << "socat or sqlite3 not installed";
  talvenor::testing::ScopedEnv v1("TALVENOR_DEVICE_REGISTRY_V2", "0");
  rig.start();

  std::shared_ptr<devices::named_pipe::Server> server;
  // `server` is filled in by the polled lambda and stays a strong reference until it is reset
  // before the stop.
  ASSERT_TRUE(eventually([&] {
    if (auto c = components.load().lock()) server = c->namedPipe.load();
    return server && server->pipe_listening();
  }));
  auto c = components.load().lock();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->unifiedDeviceMonitor.load(), built.load().lock());
  // Lets go of the components, so that the test's own reference does not keep them alive through
  // the stop.
  c.reset();
  const auto out = rig.pipe_dir().parent_path() / "socat.out";
  // `type=5` is SOCK_SEQPACKET on Linux, and `-u` makes socat only copy from the socket to its
  // output, which lands in `out`.
  talvenor::testing::ChildProcess socat(
      {"socat", "-u", "UNIX-CONNECT:" + server->path().string() + ",type=5", "STDOUT"}, rig.pipe_dir().parent_path(),
      out.string());
  ASSERT_TRUE(eventually([&] { return server->connected_clients() == 1; }));
  ASSERT_TRUE(eventually([&] { return read_file(out).find("\"message_type\": \"HELLO\"") != std::string::npos; }));

  // The device appears on the bus and answers the CTAP listing.
  {
    // The listing is filled before the arrival is pushed, since the monitor may ask for it as soon
    // as it sees the event.
    std::lock_guard lock(devices.mu);
    devices.listing = {listed(kSerial)};
  }
  // Marks where the output stood before the arrival; later searches start at this size, so text
  // from the greeting cannot satisfy them.
  const std::string before = read_file(out);
  devices.layer.events()->push({"add", std::string("USB\\VID_1915&PID_520B\\") + kSerial, "usb_device"});

  ASSERT_TRUE(eventually([&] {
    const std::string got = read_file(out);
    return got.size() > before.size() && got.find("PLUGGED_IN", before.size()) != std::string::npos;
  }));
  const std::string got = read_file(out);
  EXPECT_NE(got.find("\"message_type\": \"READERS_CHANGED\"", before.size()), std::string::npos);
  EXPECT_NE(got.find(kSerial, before.size()), std::string::npos);

  std::vector<Json> rows;
  ASSERT_TRUE(eventually([&] {
    rows = device_rows(pipeline.db.path());
    for (const auto& r : rows) {
      // The quotes are part of the search, so a longer word such as "readers" does not match.
      if (r.dump().find("\"reader\"") != std::string::npos) return true;
    }
    return false;
  })) << "rows: " << Json(rows).dump();
  server.reset();

  const auto stop_started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.stop());
  // The 5 s cover the whole stop, not the monitor's thread alone.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 5s);  // within the row's join
  // Expired means that the last strong reference is gone, so nothing still holds the monitor after
  // the stop.
  EXPECT_TRUE(built.load().expired());
}

TEST_F(UnifiedDeviceMonitorThroughTheService, WithVersionTwoOnTheMonitorIsBuiltButHasNoRow) {
  talvenor::testing::ScopedEnv v2("TALVENOR_DEVICE_REGISTRY_V2", std::nullopt);
  rig.start();
  std::shared_ptr<Components> c;
  // Waits for the pipe as well as the components. The checks below do not poll, so they rely on
  // the monitor having been built by then.
  ASSERT_TRUE(eventually([&] { return (c = components.load().lock()) && c->namedPipe.load(); }));
  const auto monitor = built.load().lock();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(c->unifiedDeviceMonitor.load(), monitor);
  // The table is built afresh from the live components, which do hold the monitor, so a missing
  // row is not due to a missing monitor.
  for (const auto& row : build_thread_table(c)) EXPECT_NE(row.name, "UnifiedDeviceMonitor");
  c.reset();
  EXPECT_TRUE(rig.stop());
}

}  // namespace
}  // namespace talvenor::service
