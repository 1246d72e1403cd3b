#include <gtest/gtest.h>

#include <stdexcept>

#include "core/logging_fake.h"
#include "monitors/monitor_enhanced.h"
#include "platform/device_tree_fake.h"

namespace talvenor::monitors::monitor_enhanced {
namespace {

namespace hid = platform::hid;

// A listing of fixed nodes, optionally failing after them.
class ListedHid final : public hid::HidBackend {
 public:
  std::vector<hid::HidDeviceInfo> nodes;
  bool fail = false;
  int calls = 0;
  std::vector<hid::HidDeviceInfo> enumerate() override {
    ++calls;
    if (fail) throw std::runtime_error("hidraw listing failed");
    return nodes;
  }
  std::unique_ptr<hid::ReportConnection> open(const std::string&, std::size_t, bool) override { return nullptr; }
};

hid::HidDeviceInfo node(int n) {
  hid::HidDeviceInfo i;
  i.path = "/dev/hidraw" + std::to_string(n);
  i.number = n;
  return i;
}

TEST(EnhancedHidPaths, WindowsFormOfMakerNodesInOrder) {
  ListedHid hid;
  hid.nodes = {node(0), node(1), node(2), node(3)};
  platform::FakeDeviceTree tree;
  tree.map_path("/dev/hidraw0", "HID\\VID_1915&PID_520B&MI_00\\1-2:1.0:0001");
  tree.map_path("/dev/hidraw1", "HID\\VID_046D&PID_C52B\\1-3:1.0:0002");
  // hidraw2 has no USB parent: no node id.
  tree.map_path("/dev/hidraw3", "HID\\VID_1915&PID_C10A\\1-4:1.0:0003");
  const std::string guid(HID_INTERFACE_GUID);
  const std::vector<std::string> expected = {"\\\\?\\hid#vid_1915&pid_520b&mi_00#1-2:1.0:0001#" + guid,
                                             "\\\\?\\hid#vid_1915&pid_c10a#1-4:1.0:0003#" + guid};
  EXPECT_EQ(get_hid_device_paths_only(hid, tree), expected);

  EXPECT_EQ(correlate_usb_to_hid_paths(std::string("PID_C10A"), hid, tree), expected[1]);
  EXPECT_EQ(correlate_usb_to_hid_paths(std::string("1-2:1.0"), hid, tree), expected[0]);
  EXPECT_EQ(correlate_usb_to_hid_paths(std::string("0123456789AB"), hid, tree), std::nullopt);
  const int before = hid.calls;
  EXPECT_EQ(correlate_usb_to_hid_paths(std::nullopt, hid, tree), std::nullopt);
  EXPECT_EQ(correlate_usb_to_hid_paths(std::string(), hid, tree), std::nullopt);
  EXPECT_EQ(hid.calls, before) << "no enumeration for an absent or empty id";
}

TEST(EnhancedHidPaths, FailingEnumerationIsLoggedAndGivesNoPaths) {
  ListedHid hid;
  hid.fail = true;
  platform::FakeDeviceTree tree;
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_TRUE(get_hid_device_paths_only(hid, tree).empty());
  EXPECT_EQ(cap.handler().messages_at(core::logging::DEBUG),
            std::vector<std::string>{"Error enumerating HID devices: hidraw listing failed"});
}

}  // namespace
}  // namespace talvenor::monitors::monitor_enhanced
