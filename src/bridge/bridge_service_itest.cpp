// The bridge service's power watcher over logind's PrepareForSleep on a
// private system bus: a resume sent with dbus-send leads to a soft reset.
#include "bridge/bridge_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_device_registry_fake.h"
#include "platform/power_events.h"
#include "tests/fixtures/logind_peer.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;

struct QuickSleeper final : core::Sleeper {
  bool sleep_for(core::Clock::Duration) override {
    std::this_thread::sleep_for(10ms);
    return false;
  }
  using core::Sleeper::sleep_for;
};

TEST(BridgeServiceItest, ResumeSignalOnThePrivateBusSoftResetsTheBridges) {
  if (!testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon not installed";
  testing::LogindPeer bus;  // DBUS_SYSTEM_BUS_ADDRESS points at it while it lives

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> invalidated;
  const RegistryDevice device = make_stub_registry_device("/dev/hidraw1");
  QuickSleeper sleeper;
  BridgeServiceDeps d;
  d.sleeper = &sleeper;
  d.list_devices = [&] { return RegistryDevices{device}; };
  d.registry_add_listener = [](const RegistryListener&) {};
  d.registry_remove_listener = [](const RegistryListener&) {};
  d.invalidate_path = [&](const std::string& p) {
    std::lock_guard lock(mu);
    invalidated.push_back(p);
  };
  d.get_info = [](const ConnectionPtr&) -> std::optional<Json> { return Json{{"device_id", "AA"}}; };
  d.read_bridge_settings = [](const ConnectionPtr&) { return std::optional<BridgeSettings>(BridgeSettings{}); };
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
  const auto wait_for = [](auto pred) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  BridgeService service({}, d);
  std::thread loop([&] { service.run(); });
  ASSERT_TRUE(wait_for([&] { return has("BRIDGE: power-event watcher running") && service.connected_bridges.size() == 1; }));
  ASSERT_EQ(std::system("dbus-send --system --type=signal /org/freedesktop/login1 "
                        "org.freedesktop.login1.Manager.PrepareForSleep boolean:true"),
            0);
  ASSERT_EQ(std::system("dbus-send --system --type=signal /org/freedesktop/login1 "
                        "org.freedesktop.login1.Manager.PrepareForSleep boolean:false"),
            0);
  EXPECT_TRUE(wait_for([&] { return has("BRIDGE: soft reset complete; next tick will rediscover bridges"); }));
  EXPECT_TRUE(has("BRIDGE: wake detected (Win32_PowerManagementEvent.EventType=7); flagging soft reset"));
  service.stop();
  loop.join();
  EXPECT_TRUE(has("BRIDGE: power-event watcher exiting"));
  std::lock_guard lock(mu);
  EXPECT_EQ(invalidated, std::vector<std::string>{"/dev/hidraw1"});
  std::size_t wakes = 0;
  for (const auto& l : lines)
    if (l.rfind("BRIDGE: wake detected", 0) == 0) ++wakes;
  EXPECT_EQ(wakes, 1u);  // going to sleep is no wake
}

}  // namespace
}  // namespace talvenor::bridge
