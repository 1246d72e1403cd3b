#include "platform/pnp_devices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/device_tree_fake.h"
#include "platform/pnp_devices_fake.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::platform::pnp {
namespace {

TEST(PnpDevices, UsbClassQueryListsDeviceNodes) {
  testing::UsbSysfs sysfs;
  testing::UsbSysfs::Device d;
  d.vid = 0x1915;
  d.pid = 0x520B;
  d.serial = "C0FFEE";
  d.product = "Cofferon \"2\"";
  d.manufacturer = "Talvenor";
  d.interfaces = {{0, 0x03}, {1, 0x0B}};
  sysfs.plug_device("", 1, d);
  SysfsDeviceTree tree(sysfs.root());
  const auto pnp = tree_pnp_devices(&tree);
  const auto out = pnp->usb_class_query();
  EXPECT_EQ(out.exit_code, 0);
  const auto j = nlohmann::json::parse(out.output);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);  // the device and the root hub, in tree order
  EXPECT_EQ(j[0]["InstanceId"], "USB\\VID_1915&PID_520B\\C0FFEE");
  EXPECT_EQ(j[0]["FriendlyName"], "Cofferon \"2\"");
  EXPECT_EQ(j[0]["Description"], "Cofferon \"2\"");
  EXPECT_EQ(j[0]["Manufacturer"], "Talvenor");
  EXPECT_EQ(j[0]["Status"], "OK");
  EXPECT_EQ(j[0]["Class"], "USB");
  EXPECT_EQ(j[1]["InstanceId"], "USB\\VID_1D6B&PID_0002\\0000:00:14.0");

  // Enum keys: the composite device has the composite values.
  EXPECT_EQ(pnp->usb_keys(), (std::vector<std::string>{"VID_1915&PID_520B", "VID_1D6B&PID_0002"}));
  EXPECT_EQ(pnp->instance_keys("VID_1915&PID_520B"), (std::vector<std::string>{"C0FFEE"}));
  EXPECT_EQ(pnp->value("VID_1915&PID_520B", "C0FFEE", "Class"), "USB");
  EXPECT_EQ(pnp->value("VID_1915&PID_520B", "C0FFEE", "DeviceDesc"), "USB Composite Device");
  EXPECT_EQ(pnp->value("VID_1915&PID_520B", "C0FFEE", "Driver"), std::nullopt);
  EXPECT_EQ(pnp->value("VID_1D6B&PID_0002", "0000:00:14.0", "DeviceDesc"), "xHCI Host Controller");
  try {
    pnp->instance_keys("VID_FFFF&PID_FFFF");
    FAIL();
  } catch (const PnpError& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(e.what(), "[WinError 2] The system cannot find the file specified");
  }
}

TEST(PnpDevices, OneDevicePrintsABareObjectAndNonePrintsNothing) {
  EXPECT_EQ(convert_to_json({}), "");
  PnpRecord r;
  r.instance_id = "USB\\VID_1915&PID_520B\\X";
  r.friendly_name = r.description = "<b>";
  const auto one = nlohmann::json::parse(convert_to_json({r}));
  ASSERT_TRUE(one.is_object());
  EXPECT_EQ(one["FriendlyName"], "<b>");
  EXPECT_NE(convert_to_json({r}).find("\\u003cb\\u003e"), std::string::npos);  // as PowerShell escapes it
  FakeDeviceTree empty;
  EXPECT_EQ(tree_pnp_devices(&empty)->usb_class_query(), (QueryOutput{0, ""}));
}

TEST(PnpDevices, BytesThatAreNoUtf8BecomeReplacementCharactersAndTheAnswerStillParses) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},                     // valid text stays
      {"bad\xff", "bad\xef\xbf\xbd"},                      // a stray byte
      {"cut\xe2\x82", "cut\xef\xbf\xbd"},                 // a sequence cut short
      {"\xc0\xafslash", "\xef\xbf\xbd\xef\xbf\xbdslash"},  // an overlong form
      {"\xed\xa0\x80<", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd<"},  // a surrogate
  };
  std::vector<PnpRecord> records;
  for (const Case& c : cases) {
    PnpRecord r;
    r.instance_id = "USB\\VID_1915&PID_520B\\X";
    r.friendly_name = c.name;
    r.manufacturer = c.name;
    records.push_back(r);
  }
  const auto j = nlohmann::json::parse(convert_to_json(records));
  ASSERT_EQ(j.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(j[i]["FriendlyName"], cases[i].shown) << i;
    EXPECT_EQ(j[i]["Manufacturer"], cases[i].shown) << i;
  }
}

TEST(PnpDevices, FakeServesKeysAndInjectedFailures) {
  FakePnpDevices fake;
  PnpRecord r;
  r.instance_id = "USB\\VID_1915&PID_520B\\123456789ABC";
  fake.add_device(r, true);
  fake.add_instance("VID_1915&PID_520B", "NOCLASS", std::nullopt, "x");
  fake.fail_instance("VID_1915&PID_520B", "BROKEN", ERROR_ACCESS_DENIED);
  EXPECT_EQ(fake.instance_keys("VID_1915&PID_520B"), (std::vector<std::string>{"123456789ABC", "NOCLASS", "BROKEN"}));
  EXPECT_EQ(fake.value("VID_1915&PID_520B", "123456789ABC", "DeviceDesc"), "USB Composite Device");
  EXPECT_EQ(fake.value("VID_1915&PID_520B", "NOCLASS", "Class"), std::nullopt);
  EXPECT_THROW(fake.value("VID_1915&PID_520B", "BROKEN", "Class"), PnpError);
  EXPECT_TRUE(nlohmann::json::parse(fake.usb_class_query().output).is_object());
  fake.fail_usb_key(ERROR_ACCESS_DENIED);
  EXPECT_THROW(fake.usb_keys(), PnpError);
  fake.set_query_output({1, ""});
  EXPECT_EQ(fake.usb_class_query().exit_code, 1);
}

}  // namespace
}  // namespace talvenor::platform::pnp
