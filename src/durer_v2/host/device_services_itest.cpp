// The second host's orchestrator running the device services over a bridge
// responder on the virtual HID bus: settings applied, advertisements
// published, firmware checks ended, and every owned thread joined at shutdown.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/durer_v2_settings_cache.h"
#include "core/threads.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/simulated/hid_debug_fake.h"
#include "durer_v2/devices/ble_monitor.h"
#include "bridge/bridge_settings.h"
#include "durer_v2/devices/bridge_settings_service.h"
#include "durer_v2/host/device_services.h"
#include "durer_v2/host/device_services_fake.h"
#include "durer_v2/host/durer_v2_entry.h"
#include "durer_v2/devices/firmware_updater.h"
#include "durer_v2/qcm_durer.h"
#include "durer_v2/user_monitor.h"
#include "platform/hid_fake.h"
#include "platform/processes_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

using devices::DeviceType;
using talvenor::testing::hex_bytes;

TEST(DeviceServicesRegistration, TheDeviceRowsAreFilled) {
  clear_service_factories();
  install_device_service_factories();
  for (const char* name :
       {"bridge_settings", "firmware_updater", "user_monitor", "named_pipe", "ble_monitor", "qcm_durer"}) {
    EXPECT_TRUE(service_factory(name)) << name;
  }
  EXPECT_FALSE(service_factory("cloud_sync"));
  clear_service_factories();
  const devices::DeviceProtocol p = with_device_service_providers({});
  EXPECT_TRUE(p.BridgeSettings && p.get_bridge_settings && p.set_bridge_settings);
  EXPECT_TRUE(p.monitor_users_get_lock_state && p.monitor_users_get_sessions && p.BridgeUpdateMonitor);
  EXPECT_FALSE(p.set_bridge_settings(nlohmann::ordered_json::object(), nullptr));
  EXPECT_TRUE(p.get_bridge_settings(nullptr).contains("error"));
}

TEST(DeviceServicesEndToEnd, BridgePluggedInUnderTheOrchestrator) {
  talvenor::testing::TempDir dir;
  platform::hid::VirtualHidBus hid;
  devices::HidDebugFakeOptions fo;
  fo.v2_bridge = false;
  devices::HidDebugFake bridge(hid, fo);
  bridge.set_settings_v1(std::string("\x01\x01\x46\x50\x3c", 5));
  bridge.add_ring_entry({hex_bytes("55 44 33 22 11 c3 01 00 c4 25 10 00 00"), ""});
  cloud::durer_v2::set_effective_settings({{"bridge_settings", {{"rssi_connect_threshold", -55}}}});

  devices::DeviceProtocol base;
  base.DebugConnection = [](std::shared_ptr<devices::DebugHidDevice> d) {
    return std::make_shared<devices::DebugConnection>(std::move(d));
  };
  base.hid_list_devices = [&hid] { return devices::fido_hid_diag::list_devices(hid, true); };
  const devices::DeviceProtocol protocol = with_device_service_providers(base);

  core::FakeClock clock;  // health checks and the services' waits
  core::FakeClock mgr_clock;
  core::FakeSleeper mgr_sleeper{mgr_clock};
  auto scripted = std::make_shared<ScriptedDevices>();
  scripted->during = [&](devices::DeviceManager& m) {
    if (!m._persistent_conn(bridge.path()))
      m._store_persistent_conn(bridge.path(), std::make_shared<devices::DebugConnection>(bridge.open()));
  };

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
    m.protocol = &protocol;
    m.enumeration = scripted;
    m.processes = std::make_shared<platform::FakeProcesses>();
    m.window_available = [] { return false; };
    m.forget = [](const std::string&) {};
    return std::make_shared<devices::DeviceManager>(bus, m);
  };
  o.clock = &clock;
  o.listen_signals = false;

  core::logging::ScopedCapture cap{"durer_v2"};
  Orchestrator orch(o);
  BusCollector<devices::BridgeSettingsApplied> applied(*orch.event_bus());
  BusCollector<devices::BleAdvertisementReceived> adverts(*orch.event_bus());
  {
    BridgeSettingsService::Options bs;
    bs.protocol = &protocol;
    orch.register_service("bridge_settings", std::make_shared<BridgeSettingsService>(bs));
    FirmwareUpdaterService::Options fw;
    fw.protocol = &protocol;
    orch.register_service("firmware_updater", std::make_shared<FirmwareUpdaterService>(fw));
    orch.register_service("user_monitor",
                          std::make_shared<UserMonitorService>(UserMonitorService::Options{&protocol, &clock}));
    orch.register_service("ble_monitor",
                          std::make_shared<BleMonitorService>(BleMonitorService::Options{&protocol, &clock}));
    QcmDurerOptions q;
    q.configure_environment = [] {};
    orch.register_service("qcm_durer", std::make_shared<QCMDurerService>(q));
  }
  RunningOrchestrator running(orch);
  // The bridge comes once every service listens: the manager's next scan finds it.
  ASSERT_TRUE(wait_for_event(cap, "orchestrator_running"));
  scripted->set({make_device("BR1", DeviceType::BRIDGE, "1.4.15", bridge.path())});
  for (int i = 0; i < 200 && applied.get().empty(); ++i) {
    mgr_clock.advance(std::chrono::seconds(1));
    applied.wait_for(1, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(applied.wait_for(1)) << ::testing::PrintToString(event_names(cap));
  ASSERT_TRUE(adverts.wait_for(1)) << ::testing::PrintToString(event_names(cap));
  EXPECT_TRUE(wait_for_event(cap, "no_update_url_configured"));
  EXPECT_TRUE(wait_for_event(cap, "qcm_import_failed"));
  EXPECT_EQ(applied.get()[0].bridge_serial, "BR1");
  EXPECT_EQ(adverts.get()[0].rssi, -60);
  EXPECT_EQ(bridge::BridgeSettings::from_bytes(bridge.settings_v1()).rssi_connect_threshold, -55);
  EXPECT_EQ(bridge::BridgeSettings::from_bytes(bridge.settings_v1()).fido_bridge_enabled, true);
  running.stop();
  EXPECT_TRUE(wait_for_event(cap, "orchestrator_shutdown_complete"));
  cloud::durer_v2::set_effective_settings(nullptr);
}

}  // namespace
}  // namespace talvenor::durer_v2
