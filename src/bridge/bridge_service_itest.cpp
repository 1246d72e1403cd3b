// The bridge service's power watcher over logind's PrepareForSleep on a
// private system bus: a resume sent with dbus-send leads to a soft reset.
#include "bridge/bridge_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_crash_schedule.h"
#include "bridge/bridge_device_registry_fake.h"
#include "bridge/bridge_info.h"
#include "bridge/bridge_service_fake.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "devices/protocol/commands.h"
#include "devices/protocol/hid_debug.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "platform/power_events.h"
#include "tests/fixtures/logind_peer.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;

using testing::QuickSleeper;

// The service runs on its own thread while the test sends D-Bus signals from outside. The path
// under test goes from the signal through the watcher and the wake flag to the soft reset in the
// next tick, and is observed through the console lines and the invalidated paths.
TEST(BridgeServiceItest, ResumeSignalOnThePrivateBusSoftResetsTheBridges) {
  if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon not installed";
  talvenor::testing::LogindPeer bus;  // DBUS_SYSTEM_BUS_ADDRESS points at it while it lives

  // Guards lines and invalidated, which the service's threads write while the test thread reads
  // them.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> invalidated;
  const RegistryDevice device = make_stub_registry_device("/dev/hidraw1");
  QuickSleeper sleeper;
  BridgeServiceDeps d;
  d.sleeper = &sleeper;
  // Each listing returns the same device object, so the bridge stays present across ticks and no
  // disconnect mixes into the result.
  d.list_devices = [&] { return RegistryDevices{device}; };
  d.registry_add_listener = [](const RegistryListener&) {};
  d.registry_remove_listener = [](const RegistryListener&) {};
  d.invalidate_path = [&](const std::string& p) {
    std::lock_guard lock(mu);
    invalidated.push_back(p);
  };
  d.get_info = [](const ConnectionPtr&) -> std::optional<Json> { return Json{{"device_id", "AA"}}; };
  d.read_bridge_settings = [](const ConnectionPtr&) { return std::optional<BridgeSettings>(BridgeSettings{}); };
  // Keeps refresh_phase on the branch that calls set_computer_name, which is a no-op here.
  d.v2_eligible = [](const ConnectionPtr&) { return false; };
  d.set_computer_name = [](const ConnectionPtr&, const std::string&) {};
  d.computer_name = [] { return std::string("PC"); };
  d.disable_legacy_name_service = [] {};
  d.list_ctap_descriptors = [] { return std::vector<devices::fido_hid::HidDescriptor>{}; };
  d.open_power_events = [] {
    platform::LogindPowerOptions o;
    o.sender = std::nullopt;  // dbus-send's unique name
    return platform::open_logind_power_events(o);
  };
  d.console = [&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  };
  const auto has = [&](const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Polls every 10 ms for up to ten seconds, so a slow machine gets time while a quick one goes on
  // at once. A predicate that never holds gives false, and the calling assertion fails.
  const auto wait_for = [](auto pred) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  BridgeService service({}, d);
  std::thread loop([&] { service.run(); });
  // Both conditions are needed before a signal is sent: D-Bus does not keep signals for a later
  // subscriber, and the reset needs a known bridge whose path it can invalidate.
  ASSERT_TRUE(wait_for([&] { return has("BRIDGE: power-event watcher running") && service.connected_bridges.size() == 1; }));
  // PrepareForSleep carries true before the machine sleeps and false after it resumes. Sending
  // both in order plays one full sleep cycle, of which just the second half may count as a wake.
  ASSERT_EQ(std::system("dbus-send --system --type=signal /org/freedesktop/login1 "
                        "org.freedesktop.login1.Manager.PrepareForSleep boolean:true"),
            0);
  ASSERT_EQ(std::system("dbus-send --system --type=signal /org/freedesktop/login1 "
                        "org.freedesktop.login1.Manager.PrepareForSleep boolean:false"),
            0);
  EXPECT_TRUE(wait_for([&] { return has("BRIDGE: soft reset complete; next tick will rediscover bridges"); }));
  // Checked without waiting, because the wake is what leads to the reset whose completion was just
  // seen.
  EXPECT_TRUE(has("BRIDGE: wake detected (Win32_PowerManagementEvent.EventType=7); flagging soft reset"));
  // run() looks at the stop flag between its steps, so the join returns after the pause in
  // progress. The watcher's exit line is expected to be there by then.
  service.stop();
  loop.join();
  EXPECT_TRUE(has("BRIDGE: power-event watcher exiting"));
  std::lock_guard lock(mu);
  // One entry shows that the whole sleep cycle led to one reset of the one device.
  EXPECT_EQ(invalidated, std::vector<std::string>{"/dev/hidraw1"});
  std::size_t wakes = 0;
  for (const auto& l : lines)
    if (l.rfind("BRIDGE: wake detected", 0) == 0) ++wakes;
  EXPECT_EQ(wakes, 1u);  // going to sleep is no wake
}

// ---------------------------------------------------------------- virtual bridges

namespace cbor = core::cbor;
using devices::commands::TalvenorInfoKey;

using testing::info_cbor;
using testing::read_info;

// Here startup(), tick() and end_of_tick() are called by hand on the test thread instead of
// through run(). One pass therefore does all the work, and its events can be checked without
// waiting for a loop.
TEST(BridgeServiceItest, VirtualBridgesThroughTheRegistryNamingStaleRepliesAndCrashRecords) {
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFakeOptions v1;
  v1.v2_bridge = false;
  devices::HidDebugFake crashy(bus, v1);
  devices::HidDebugFake anonymous(bus, v1);
  // The crash flag, API version 1 and the lowest bit of the features are together what
  // refresh_phase asks for before it calls harvest_crash. The other bridge's record has none of
  // them.
  crashy.set_device_info(info_cbor({{TalvenorInfoKey::SERIAL, cbor::Value("CRASHY")},
                                    {TalvenorInfoKey::FW_VERSION, cbor::Value("1.4.15")},
                                    {TalvenorInfoKey::CRASH_AVAILABLE, cbor::Value(true)},
                                    {TalvenorInfoKey::API_VERSION, cbor::Value(1)},
                                    {TalvenorInfoKey::API_FEATURES, cbor::Value(1)}}));
  crashy.set_crash_record(std::string("\x01crash-dump", 11));
  crashy.set_settings_v1(std::string("\x01\x00\x46\x5a\x32", 5));
  // No serial in its information; its first settings reply is a stale one.
  anonymous.set_device_info(info_cbor({{TalvenorInfoKey::FW_VERSION, cbor::Value("1.4.14")}}));
  anonymous.set_settings_v1(std::string("\x00\x01\x50\x5a\x32", 5));
  anonymous.queue_stale(1);

  BridgeDeviceRegistryOptions ro;
  ro.poll_interval = 0.05;
  ro.backend = &bus;
  BridgeDeviceRegistry registry(ro);
  registry.start();
  // Up to 500 waits of 10 ms, about five seconds, for the registry's polling to find both bridges.
  // The single tick below would otherwise list too few devices.
  for (int i = 0; i < 500 && registry.get_state().count < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(registry.get_state().count, 2u);

  // The crash schedule runs on a clock of its own that the test controls, so its timing does not
  // depend on how long the test takes.
  core::FakeClock clock;
  BridgeCrashSchedule::Options so;
  so.clock = &clock;
  so.allowed = [] { return true; };
  BridgeCrashSchedule crashes(so);
  std::vector<std::string> submitted;
  crashes.set_harvester(BridgeCrashHarvester{
      [](const std::string&) { return false; },
      [&](const std::string& url) {
        submitted.push_back(url);
        return true;
      },
      [](const std::string&, const std::string&, const std::string&) {},
      [](const std::string&, const std::string&) {}});

  std::vector<Json> events;
  BridgeServiceDeps d;
  d.list_devices = [&] { return registry.list_devices(); };
  d.registry_add_listener = [&](const RegistryListener& cb) { registry.add_listener(cb); };
  d.registry_remove_listener = [&](const RegistryListener& cb) { registry.remove_listener(cb); };
  d.invalidate_path = [&](const std::string& p) { registry.invalidate_path(p); };
  d.get_info = read_info;
  // The service hands over a connection while the schedule works on a crash record channel, so
  // this adapter makes the one from the other.
  d.harvest_crash = [&](const ConnectionPtr& c, const std::string& serial, std::string_view where) {
    crashes._harvest_bridge_crash_when_due(CrashRecordChannel::of(*c), serial, where);
  };
  d.computer_name = [] { return std::string("VIRTUAL-PC"); };
  d.disable_legacy_name_service = [] {};
  d.list_ctap_descriptors = [] { return std::vector<devices::fido_hid::HidDescriptor>{}; };
  // Stands for a machine without a power event source: startup() has to get through although
  // opening it throws.
  d.open_power_events = []() -> std::unique_ptr<platform::PowerEventSource> {
    throw platform::PowerEventError("not here");
  };
  d.console = [](const std::string&) {};
  BridgeServiceOptions o;
  // With no advertisement_handler set either, neither choose_reasons nor reconcile_monitors
  // installs a monitor.
  o.enable_advertisement_monitoring = false;
  o.event_handler = [&](const Json&, const Json& event) { events.push_back(event); };
  BridgeService service(o, d);
  service.startup();
  // A false result would mean that the tick was cut short before its per-bridge steps, and the
  // checks below would have nothing to look at.
  ASSERT_TRUE(service.tick());
  service.end_of_tick();

  // One CONNECTED event for each bridge: in the first run every bridge with readable settings is
  // reported.
  ASSERT_EQ(events.size(), 2u);
  // The order in which the two bridges are listed is not part of the test, so the events are
  // looked up by firmware version, which differs between them.
  std::map<std::string, Json> by_fw;
  for (const auto& e : events) by_fw[e["bridge_info"].value("fw_version", "")] = e;
  EXPECT_EQ(by_fw["1.4.15"]["device_id"], "CRASHY");
  EXPECT_EQ(by_fw["1.4.15"]["settings"]["smartcard_bridge_enabled"], false);
  EXPECT_EQ(by_fw["1.4.14"]["device_id"], "Unknown");  // no serial in its record
  EXPECT_EQ(by_fw["1.4.14"]["settings"]["rssi_connect_threshold"], -80);  // past the stale reply
  // Both virtual bridges are set up with v2_bridge false, so the naming step is expected to reach
  // them.
  EXPECT_EQ(crashy.computer_name(), "VIRTUAL-PC");
  EXPECT_EQ(anonymous.computer_name(), "VIRTUAL-PC");
  ASSERT_EQ(submitted.size(), 1u);  // the crash record was reported and cleared
  EXPECT_TRUE(crashy.crash_record().empty());
  // The service stops first, while the registry its dependencies refer to is still running.
  service.stop();
  registry.stop();
}

}  // namespace
}  // namespace talvenor::bridge
