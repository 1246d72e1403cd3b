#include "monitors/usb_hub_inventory.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/device_tree.h"
#include "platform/device_tree_fake.h"
#include "platform/usb_hub.h"
#include "platform/usb_hub_fake.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/shell_output.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::monitors::usb_hub_inventory {
namespace {

using testing::UsbSysfs;

UsbSysfs::Device composite() {
  UsbSysfs::Device d;
  d.vid = 0x1915;
  d.pid = 0x520B;
  d.interfaces = {{0, 0x03, "", "", {{0x81, 0x03, 64, 1}, {0x01, 0x03, 64, 1}}}, {1, 0x0B, "", "", {}}};
  return d;
}

TEST(UsbHubInventory, ParsesConfigurationsStrictly) {
  const std::string good = UsbSysfs::build_descriptors(composite());
  EXPECT_EQ(parse_descriptors(good),
            (std::vector<Configuration>{{1, {{0, 0, {{0x81, 3}, {0x01, 3}}}, {1, 0, {}}}}}));
  const struct {
    const char* what;
    std::string data;
  } bad[] = {
      {"no device descriptor", good.substr(0, 17)},
      {"truncated configuration", good.substr(0, good.size() - 3)},
      {"configuration header cut", good.substr(0, 22)},
      {"no configuration", good.substr(0, 18)},
      {"endpoint count differs", [&] {
         std::string s = good;
         s[18 + 9 + 4] = 1;  // interface 0 declares one endpoint
         return s;
       }()},
      {"zero length descriptor", [&] {
         std::string s = good;
         s[18 + 9] = 0;
         return s;
       }()},
      {"interface count differs", [&] {
         std::string s = good;
         s[18 + 4] = 3;
         return s;
       }()},
  };
  for (const auto& c : bad) EXPECT_THROW(parse_descriptors(c.data), UsbError) << c.what;
}

TEST(UsbHubInventory, IdPatternsMatchPythonRe) {
  if (!testing::python_has("re")) GTEST_SKIP() << "python3 missing";
  const std::vector<std::string> ids = {"USB\\VID_1915&PID_520B\\X", "USB\\vid_1915&pid_520b\\X",
                                        "USB\\VID_1915\\X",          "VID_12345&PID_abcdef",
                                        "VID_12&VID_1a2B&PID_",      "USB\\ROOT_HUB30\\4&1",
                                        "PID_0001VID_0002",          ""};
  std::string input;
  for (const auto& id : ids) input += id + "\n";
  const auto lines = testing::python_lines(R"PY(
import re, sys
v = re.compile("VID_([0-9A-Fa-f]{4})"); p = re.compile("PID_([0-9A-Fa-f]{4})")
for s in open(sys.argv[1]).read().split("\n")[:-1]:
    a = v.search(s); b = p.search(s)
    print((str(int(a.group(1), 16)) if a else "-") + "|" + (str(int(b.group(1), 16)) if b else "-"))
)PY", input);
  ASSERT_EQ(lines.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto v = search_vid(ids[i]);
    const auto p = search_pid(ids[i]);
    EXPECT_EQ((v ? std::to_string(*v) : "-") + "|" + (p ? std::to_string(*p) : "-"), lines[i]) << ids[i];
  }
}

TEST(UsbHubInventory, HubsWithoutIdsOrDevice) {
  platform::FakeDeviceTree tree;
  auto& a = tree.add(platform::DeviceNodeKind::usb_device, "USB\\ROOT_HUB30\\4&1");
  a.device_class = 9;
  a.description = "Root";
  tree.add(platform::DeviceNodeKind::usb_device, "USB\\VID_05E3&PID_0610\\1").device_class = 9;
  tree.add(platform::DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\NOHUB");  // no hub: not listed
  platform::usb_hub::FakeUsbHub hubs;
  std::ostringstream out, err;
  EXPECT_EQ(run(out, err, tree, hubs), 0);
  const std::string sep(50, '-');
  EXPECT_EQ(out.str(), "Device Name: Root\nDevice ID: USB\\ROOT_HUB30\\4&1\nPNP Device ID: USB\\ROOT_HUB30\\4&1\n"
                       "Description: Root\nVID or PID not found in DeviceID string.\n" + sep + "\n"
                       "Device Name: \nDevice ID: USB\\VID_05E3&PID_0610\\1\nPNP Device ID: USB\\VID_05E3&PID_0610\\1\n"
                       "Description: \nCould not set configuration or read descriptors: descriptors cannot be read\n" +
                       sep + "\n");
  EXPECT_TRUE(err.str().empty());
  platform::FakeDeviceTree none;
  std::ostringstream quiet;
  EXPECT_EQ(run(quiet, err, none, hubs), 0);
  EXPECT_EQ(quiet.str(), "");
}

TEST(UsbHubInventory, ProgramListsATemporaryTree) {
  UsbSysfs sysfs;
  UsbSysfs::Device broken;
  broken.vid = 0x05E3;
  broken.pid = 0x0610;
  broken.device_class = 9;
  broken.product = "Broken Hub";
  broken.descriptors = UsbSysfs::build_descriptors(broken).substr(0, 24);
  sysfs.plug_device("", 2, broken);
  UsbSysfs::Device hub;
  hub.vid = 0x1A40;
  hub.pid = 0x0101;
  hub.device_class = 9;
  hub.product = "USB 2.0 Hub";
  hub.interfaces = {{0, 0x09, "", "hub", {{0x81, 0x03, 1, 12}}}};
  sysfs.plug_device("", 3, hub);
  sysfs.plug_device("1-3", 1, composite());

  const std::string out = testing::shell_output("SYSFS_PATH=" + testing::shell_quote(sysfs.root().string()) + " " +
                                                USB_HUBS_BINARY);
  const std::string sep(50, '-');
  const std::string want =
      "Device Name: Broken Hub\nDevice ID: USB\\VID_05E3&PID_0610\\5&"  // generated instance part follows
      ;
  EXPECT_EQ(out.rfind(want, 0), 0u) << out;
  // Broken hub: its error line, then the separator, then the next hub as usual.
  const auto err_at = out.find("Could not set configuration or read descriptors: truncated configuration");
  ASSERT_NE(err_at, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find('\n', err_at) + 1, 51), sep + "\n");
  EXPECT_NE(out.find("Device Name: USB 2.0 Hub\nDevice ID: USB\\VID_1A40&PID_0101\\"), std::string::npos);
  EXPECT_NE(out.find("Configuration 1:\n\tInterface 0, 0\n\t\tEndpoint Address: 129\n\t\tEndpoint Attributes: 3\n" +
                     sep + "\n"),
            std::string::npos)
      << out;
  // The root hub comes last in tree order ("usb1" after "1-3").
  EXPECT_NE(out.find("Device Name: xHCI Host Controller\nDevice ID: USB\\VID_1D6B&PID_0002\\0000:00:14.0\n"),
            std::string::npos);
  std::size_t seps = 0;
  for (std::size_t i = out.find(sep + "\n"); i != std::string::npos; i = out.find(sep + "\n", i + 1)) ++seps;
  EXPECT_EQ(seps, 3u);
}

}  // namespace
}  // namespace talvenor::monitors::usb_hub_inventory
