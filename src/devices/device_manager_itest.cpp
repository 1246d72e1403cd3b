// The hot-plug monitor on the machine's real sd-device monitor: a synthetic "add"
// of the first root hub gives an arrival scan. Runs only where udevd runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "devices/device_manager.h"
#include "platform/processes_fake.h"

namespace talvenor::devices {
namespace {

using namespace std::chrono_literals;

class Counting final : public Enumeration {
 public:
  std::vector<DevicePtr> _enumerate_devices(DeviceManager&) override {
    std::lock_guard l(mu);
    ++count;
    cv.notify_all();
    return {};
  }
  std::vector<DevicePtr> _attach_cached_badge_settings(std::vector<DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const TalvenorDevice&) override {}
  bool wait_count(int n, std::chrono::seconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return count >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

TEST(DeviceManagerItest, RootHubAddTriggersAnArrivalScan) {
  if (!std::filesystem::exists(std::string(UDEV_CONTROL_PATH))) GTEST_SKIP() << "udevd is not running";
  if (::geteuid() != 0) GTEST_SKIP() << "udevadm trigger needs root";
  if (!std::filesystem::exists("/sys/bus/usb/devices/usb1")) GTEST_SKIP() << "no root hub usb1";
  EventBus bus;
  auto en = std::make_shared<Counting>();
  DeviceManager m(bus, {.enumeration = en, .forget = [](const std::string&) {}, .processes = std::make_shared<platform::FakeProcesses>()});
  m.start();
  ASSERT_TRUE(en->wait_count(1, 10s));  // the scan at setup
  ASSERT_TRUE(m.wm_available());
  // One root hub only, so no other device's rules run again.
  ASSERT_EQ(std::system("udevadm trigger --action=add --subsystem-match=usb --sysname-match=usb1"), 0);
  EXPECT_TRUE(en->wait_count(2, 10s));
  m.stop();
}

}  // namespace
}  // namespace talvenor::devices
