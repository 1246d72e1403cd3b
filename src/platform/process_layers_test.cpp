#include "platform/process_layers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/device_tree_fake.h"
#include "platform/hid_fake.h"
#include "platform/serial_ports_fake.h"
#include "platform/usb_device_events_fake.h"

namespace talvenor::platform {
namespace {

// Each case runs in a fresh process: the layers are process-wide and sealed
// by the first read, so the test program's other cases would have sealed them.
class ProcessLayersTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void exit_with(bool ok) { std::_Exit(ok ? 0 : 1); }

bool replaced_layers_are_what_every_reader_sees() {
  auto bus = std::make_shared<hid::VirtualHidBus>();
  bus->plug({.vid = 0x1915, .pid = 0x520F, .serial_number = "BR0001"},
            hid::make_report_descriptor(0xFF00, 1, 64, 64));
  auto tree = std::make_shared<FakeDeviceTree>();
  tree->add(DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520F\\BR0001");
  auto ports = std::make_shared<FakeSerialPorts>();
  ports->add("1915", "521F", "/dev/ttyACM7");
  auto events = std::make_shared<FakeUsbDeviceEvents>();
  events->push({"add", "USB\\VID_1915&PID_520F\\BR0001", "usb_device"});
  std::string seen_filter;
  ProcessLayers layers{bus, tree,
                       [&](std::string filter, std::optional<std::string> devtype) {
                         seen_filter = filter;
                         return forwarding_source(events, devtype);
                       },
                       ports};
  bool ok = !process_layers_sealed() && replace_process_layers(std::move(layers));
  ok = ok && &hid::process_backend() == bus.get();
  ok = ok && hid::process_backend_handle()->enumerate().size() == 1;
  ok = ok && &process_device_tree() == tree.get();
  ok = ok && process_device_tree_handle()->present_ids().size() == 1;
  ok = ok && process_serial_ports()->query("1915", "521f").size() == 1;
  auto source = process_usb_device_events("VID_1915", "usb_device");
  auto event = source->wait(std::chrono::milliseconds(0));
  ok = ok && seen_filter == "VID_1915" && event && event->action == "add";
  return ok;
}

TEST_F(ProcessLayersTest, ReplacedLayersAreWhatEveryReaderAndHandleSees) {
  EXPECT_EXIT(exit_with(replaced_layers_are_what_every_reader_sees()), ::testing::ExitedWithCode(0), "");
}

bool refused_once_sealed() {
  auto tree = std::make_shared<FakeDeviceTree>();
  seal_process_layers();
  const bool refused = !replace_process_layers({.device_tree = tree});
  return refused && process_layers_sealed() && &process_device_tree() != tree.get();
}

TEST_F(ProcessLayersTest, AReplacementIsRefusedOnceTheSupervisorSealedTheLayers) {
  EXPECT_EXIT(exit_with(refused_once_sealed()), ::testing::ExitedWithCode(0), "");
}

bool refused_once_read() {
  DeviceTree& first = process_device_tree();  // the sysfs default
  const bool refused = !replace_process_layers({.hid = std::make_shared<hid::VirtualHidBus>()});
  return (refused && &process_device_tree() == &first &&
            dynamic_cast<hid::VirtualHidBus*>(&hid::process_backend()) == nullptr);
}

TEST_F(ProcessLayersTest, AReplacementIsRefusedOnceAModuleReadALayer) {
  EXPECT_EXIT(exit_with(refused_once_read()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvenor::platform
