// The presence probes over a fake device tree and scripted bridge tables.
#include "logon/pipe/cp_presence_probes.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "logon/pipe/cp_bridge_server.h"
#include "platform/device_tree_fake.h"

namespace talvenor::logon::cp_presence_probes {
namespace {

using platform::DeviceNodeKind;

TEST(CpPresenceProbes, SerialsBecomeMacTextOrNothing) {
  const struct {
    std::optional<std::string> serial;
    std::optional<std::string> mac;
  } cases[] = {
      {" c2:0a-1b3c4d5e ", "C2:0A:1B:3C:4D:5E"}, {"C20A1B3C4D5E", "C2:0A:1B:3C:4D:5E"},
      {"C20A1B3C4D", std::nullopt},           {"C20A1B3C4D5E6F", std::nullopt},
      {"C20A1B3C4DXY", std::nullopt},         {std::nullopt, std::nullopt},
      {"", std::nullopt},                     {"\xc3\xa9" "C20A1B3C4D", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_serial_to_mac(c.serial), c.mac) << c.serial.value_or("<none>");
}

TEST(CpPresenceProbes, OnlyMakerDeviceNodesWithARealSerialCount) {
  platform::FakeDeviceTree tree;
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_1915&PID_0001\\C20A1B3C4D5E");
  tree.add(DeviceNodeKind::usb_device, "usb\\vid_1915&pid_520f\\c20a1b3c4d60");
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_1915&PID_0001\\5&2B1C3D4E&0&3");
  tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_0001&MI_00\\6&1A2B3C4D&0&0000");
  tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_0001&MI_01\\C20A1B3C4D99");  // not a device node
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_046D&PID_C52B\\C20A1B3C4D61");
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_1915&PID_0001\\" + std::string(600, 'A'));
  EXPECT_EQ(present_usb_serials(tree), (std::set<std::string>{"C20A1B3C4D5E", "C20A1B3C4D60"}));
  const std::string_view logitech[] = {"046d"};
  EXPECT_EQ(present_usb_serials(tree, logitech), (std::set<std::string>{"C20A1B3C4D61"}));
  tree.set_listable(false);
  EXPECT_TRUE(present_usb_serials(tree).empty());
}

TEST(CpPresenceProbes, OwnMacsJoinBridgesAndUsbAndSurviveAFailingSource) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::DEBUG);
  platform::FakeDeviceTree tree;
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_1915&PID_0001\\C20A1B3C4D5E");
  EXPECT_EQ(local_talvenor_macs(nullptr, &tree), (std::set<std::string>{"C2:0A:1B:3C:4D:5E"}));

  BridgeServiceView bs;
  bs.connected_bridges = [] {
    return std::vector<Json>{Json{{"info", {{"device_id", "d1e2f3a4b5c6"}}}}, Json::object(),
                             Json{{"info", {{"device_id", ""}}}}, Json{{"info", Json::object()}}};
  };
  EXPECT_EQ(local_talvenor_macs(&bs, &tree), (std::set<std::string>{"C2:0A:1B:3C:4D:5E", "D1:E2:F3:A4:B5:C6"}));
  EXPECT_TRUE(cap.records().empty()) << "entries without an id are no failure";

  bs.connected_bridges = []() -> std::vector<Json> { throw std::runtime_error("table changed"); };
  EXPECT_EQ(local_talvenor_macs(&bs, &tree), (std::set<std::string>{"C2:0A:1B:3C:4D:5E"}));
  EXPECT_TRUE(cap.contains("cp_pipe: bridge device_id enumeration failed"));
}

TEST(CpPresenceProbes, BridgePresenceCountsOnlyPluggedInBridges) {
  core::logging::ScopedCapture cap(CP_BRIDGE_LOGGER, core::logging::DEBUG);
  BridgeServiceView bs;
  bool monitors = false;
  bs.connected_bridges = [] {
    return std::vector<Json>{Json{{"info", {{"device_id", "D1E2F3A4B5C6"}}}},
                             Json{{"info", {{"device_id", "D1E2F3A4B5C7"}}}},
                             Json{{"info", {{"device_id", "D1E2F3A4B5C8"}}}}};
  };
  bs.advertisement_monitors = [&] { return monitors; };
  const std::set<std::string> present = {"D1:E2:F3:A4:B5:C6", "D1:E2:F3:A4:B5:C7"};
  EXPECT_EQ(bridge_presence(&bs, present), Json({{"count", 2}, {"scanning", false}}));
  monitors = true;
  EXPECT_EQ(bridge_presence(&bs, present), Json({{"count", 2}, {"scanning", true}}));
  EXPECT_EQ(bridge_presence(&bs, std::nullopt), Json({{"count", 0}, {"scanning", false}}));
  EXPECT_EQ(bridge_presence(nullptr, present), Json({{"count", 0}, {"scanning", false}}));
  bs.connected_bridges = [] { return std::vector<Json>{Json::array({1})}; };
  EXPECT_EQ(bridge_presence(&bs, present), Json({{"count", 0}, {"scanning", false}}));
  EXPECT_TRUE(cap.contains("cp_pipe: bridge presence check failed"));
}

TEST(CpPresenceProbes, TheProcessTreeIsMadeOnce) {
  platform::DeviceTree* seen[2] = {};
  std::thread a([&] { seen[0] = &_setupapi(); });
  std::thread b([&] { seen[1] = &_setupapi(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace talvenor::logon::cp_presence_probes
