// The crash harvester inside the second host's orchestrator, against a
// key-storage device on the virtual HID bus and an HTTPS crash host on
// loopback: a DeviceConnected, then the 60 s scan.
#include "durer_v2/devices/crash_harvester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/event_bus.h"
#include "durer_v2/cloud/db_session.h"
#include "durer_v2/orchestrator.h"
#include "events/models.h"
#include "platform/processes_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

namespace dv = talvenor::devices;
using core::cbor::Value;

// The same serial goes into the enumerated badge, the published event and the hash that names the
// database row, so all three must agree.
constexpr const char* kSerial = "A1B2C3D4E5F6";

// Hands the device manager one badge on each enumeration, so the scan has a device to walk without
// any badge hardware being listed. The other two overrides pass the list through and do nothing.
class OneBadge final : public dv::Enumeration {
 public:
  std::vector<dv::DevicePtr> _enumerate_devices(dv::DeviceManager&) override {
    return {std::make_shared<const dv::TalvenorDevice>(
        dv::TalvenorDevice{.serial = kSerial, .device_type = dv::DeviceType::BADGE, .crash_available = true})};
  }
  std::vector<dv::DevicePtr> _attach_cached_badge_settings(std::vector<dv::DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const dv::TalvenorDevice&) override {}
};

// Polls p every 2 ms until it holds or the limit passes. The call after the loop gives a condition
// that turned true during the last sleep one more chance.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return p();
}

TEST(CrashHarvesterInHost, ADeviceConnectedAndTheScanEachReportARecordOnce) {
  talvenor::testing::KeyStorageEnv env;
  talvenor::testing::CrashHost host;
  talvenor::testing::TempDir dir("crash-host");
  dir.write("migration.ini", "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");
  core::FakeClock host_clock;
  core::FakeClock mgr_clock;
  core::FakeSleeper mgr_sleeper{mgr_clock};
  // Only the harvester gets this clock. Advancing it moves the scan alone, and a waiter counted on
  // it can't be the host's or the manager's.
  core::FakeClock scan_clock;

  OrchestratorOptions o;
  o.load_config = [&] {
    Config c;
    c.db_dir = dir.path().string();
    c.cloud_sync_enabled = true;
    return c;
  };
  o.setup_logging = [](const std::string&) {};
  // The orchestrator supplies the database URI; the test adds only the path of the migration file
  // it wrote to the temporary directory.
  o.init_db = [&](const std::string& uri) {
    DbOptions d;
    d.migration_ini = dir.path() / "migration.ini";
    init_db(uri, d);
  };
  o.make_device_manager = [&](dv::EventBus& bus) {
    dv::DeviceManagerOptions m;
    m.clock = &mgr_clock;
    m.sleeper = &mgr_sleeper;
    m.processes = std::make_shared<platform::FakeProcesses>();
    m.window_available = [] { return false; };
    m.forget = [](const std::string&) {};
    m.fw_state_query = [](dv::CofferonDevice*) { return std::optional<std::int64_t>(); };
    m.enumeration = std::make_shared<OneBadge>();
    return std::make_shared<dv::DeviceManager>(bus, m);
  };
  o.clock = &host_clock;
  o.listen_signals = false;
  Orchestrator orch(o);

  dv::DeviceProtocol protocol = dv::hid_device_protocol();
  // The factory is set but returns a null pointer: the badge harvest below completes with it, so
  // it needs the entry to be present and not an object from it.
  protocol.V1CrashHarvester = [](std::optional<std::string>) { return std::shared_ptr<dv::CrashHarvester>(); };
  CrashHarvesterService::Options so;
  so.clock = &scan_clock;
  so.protocol = &protocol;
  auto harvester = std::make_shared<CrashHarvesterService>(so);
  orch.register_service("crash_harvester", harvester);
  std::atomic<int> detected{0};
  orch.event_bus()->subscribe<dv::CrashDetected>("test.count", "test", [&](const dv::CrashDetected&) { ++detected; });

  talvenor::testing::KeyStorageDevice key(env.bus);
  key.set_crash_record(Value::bytes("first"));
  std::thread runner([&] { orch.run(); });
  // The host starts on the runner thread, so the test waits for the harvester to report healthy
  // before it publishes anything for it to handle.
  ASSERT_TRUE(eventually([&] { return harvester->is_healthy() == true; }));

  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  auto device = std::make_shared<const dv::TalvenorDevice>(
      dv::TalvenorDevice{.serial = kSerial, .device_type = dv::DeviceType::BADGE, .crash_available = true});
  orch.event_bus()->publish(std::make_shared<const dv::DeviceConnected>(device));
  // The cleared record shows that the harvest reached its last device step. The event count is
  // polled separately, since bus delivery may finish on another thread.
  EXPECT_TRUE(eventually([&] { return !key.crash_record(); }));
  EXPECT_TRUE(eventually([&] { return detected.load() == 1; }));
  EXPECT_EQ(host.server().request_count(), 1u);
  {
    Session s = get_session();
    // The row key is the prefix plus a hash of record and serial, so finding it proves that this
    // record from this badge was remembered.
    EXPECT_TRUE(events::find_key_value(s, std::string(KV_PREFIX) + _crash_hash("first", kSerial)));
  }

  // The same record again: known, only cleared.
  key.set_crash_record(Value::bytes("first"));
  orch.event_bus()->publish(std::make_shared<const dv::DeviceConnected>(device));
  EXPECT_TRUE(eventually([&] { return !key.crash_record(); }));
  EXPECT_TRUE(cap.contains("crash_already_reported"));
  EXPECT_EQ(host.server().request_count(), 1u);

  // The scan finds a new record a minute after start. The manager's own thread lists the badge
  // (scans are its thread's alone).
  ASSERT_TRUE(eventually([&] { return !orch.device_manager()->devices().empty(); }));
  key.set_crash_record(Value::bytes("second"));
  // A pass that meets the device still held by the connect's harvest skips it,
  // so passes come a minute apart until one has taken the record.
  for (int pass = 0; pass < 20 && key.crash_record(); ++pass) {
    // The scan thread must already be waiting when the clock moves. Time advanced before the wait
    // begins wouldn't count towards its 60 s.
    ASSERT_TRUE(scan_clock.wait_for_waiters(1));
    scan_clock.advance(std::chrono::seconds(CRASH_SCAN_INTERVAL_S));
    // The result is dropped on purpose: a pass that left the record in place only costs half a
    // second, and the loop condition decides whether to go round again.
    eventually([&] { return !key.crash_record(); }, std::chrono::milliseconds(500));
  }
  EXPECT_FALSE(key.crash_record());
  EXPECT_TRUE(eventually([&] { return detected.load() == 2; }));
  EXPECT_EQ(host.server().request_count(), 2u);

  // The stop has to come before the join, because the runner thread stays inside run() until the
  // host is told to end.
  orch.stop();
  runner.join();
  EXPECT_TRUE(cap.contains("crash_harvester_stopped"));
}

}  // namespace
}  // namespace talvenor::durer_v2
