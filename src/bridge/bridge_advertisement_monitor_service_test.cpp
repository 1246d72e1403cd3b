// The service's view of a monitor: the factory passes every argument through,
// and the table's capabilities reach the monitor.
#include "bridge/bridge_advertisement_monitor_service.h"

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;

// Checks that the factory carries its arguments into a real monitor and that the capability
// interfaces can be reached from the base pointer. QuietIo answers the monitor's bridge calls
// without a device, and fake clock and sleeper replace real time. The one test then goes through
// pause, start, resume and stop in that order on a single monitor.
struct QuietIo : AdvMonitorIo {
  std::optional<std::string> safe_call(devices::DebugConnection&, int ins, std::optional<std::string_view>) override {
    return std::string(1, static_cast<char>(ins));
  }
  void set_stream_handler(devices::DebugConnection&, StreamHandler) override {}
  devices::AdvPayload adv_payload(const MgmtHidDevice&, std::int64_t, double) override { return {}; }
  AdvJson read_conn_info_v1_shape(const MgmtHidDevice&, double) override { return AdvJson::object(); }
  devices::RouteList list_routes(const MgmtHidDevice&, double) override { return nullptr; }
  std::optional<devices::DeviceInfo> get_badge_tunnel_info(const MgmtHidDevice&, std::string_view, double) override {
    return std::nullopt;
  }
  void close_client_for(const MgmtHidDevice&) override {}
  void adv_reset(const MgmtHidDevice&) override {}
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const MgmtHidDevice&) override { return nullptr; }
  std::string get_ctap_info(devices::DebugConnection&) override { return {}; }
  // Atomic, so the count holds whichever thread calls slots_forget.
  std::atomic<int> forgets{0};
  void slots_forget(const std::string&) override { ++forgets; }
};

TEST(ServiceAdvMonitor, FactoryPassesArgumentsAndOffersTheTableCapabilities) {
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake fake(bus);
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  auto io = std::make_shared<QuietIo>();
  AdvMonitorDeps deps;
  // `deps` takes plain pointers to the clock and the sleeper. Both are declared before the
  // monitor, so they are destroyed after it.
  deps.clock = &clock;
  deps.io = io;
  deps.sleeper = &sleeper;
  bool rebooted = false;
  AdvMonitorArgs args;
  args.connection = std::make_shared<devices::DebugConnection>(fake.open());
  args.device_id = "B7";
  // The assignment yields true, so the callback records the call and reports success in one
  // expression.
  args.recovery_reboot_cb = [&](const ConnectionPtr&) { return rebooted = true; };
  args.keepalive_enabled = false;
  AdvMonitorPtr m = make_adv_monitor_factory(deps)(std::move(args));
  auto* svc = dynamic_cast<ServiceAdvMonitor*>(m.get());
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(m->device_id(), std::optional<std::string>("B7"));
  EXPECT_FALSE(svc->monitor().keepalive_enabled.load());
  EXPECT_TRUE(svc->monitor().recovery_reboot_cb(nullptr));
  EXPECT_TRUE(rebooted);
  EXPECT_FALSE(m->has_thread());
  clock.advance(3s);
  // Nothing has been read yet, so the age counts from construction: 3 s on the clock gives 3.0.
  EXPECT_DOUBLE_EQ(*m->seconds_since_successful_read(), 3.0);

  auto* pausable = dynamic_cast<PausableMonitor*>(m.get());
  ASSERT_NE(pausable, nullptr);
  // Paused before start, so the thread begins with the pause already set.
  pausable->pause();
  EXPECT_TRUE(svc->monitor().is_paused());
  m->start();
  EXPECT_TRUE(m->has_thread());
  EXPECT_FALSE(m->recovery_in_progress());
  pausable->resume();
  EXPECT_EQ(dynamic_cast<AdvCacheHolder*>(m.get())->cache_monitor(), &svc->monitor());
  m->stop();
  EXPECT_FALSE(m->thread_alive());
  // One start and stop forgets the slots exactly once.
  EXPECT_EQ(io->forgets.load(), 1);
}

}  // namespace
}  // namespace talvenor::bridge
