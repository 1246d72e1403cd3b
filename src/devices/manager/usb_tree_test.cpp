/*
 * Checks the USB enumeration bottom up, from text parsing through property reads, the reader map
 * and the hub query to whole devices and their printed tree. The lower layers run over fake trees,
 * hubs and smart cards, and the patterns and container ids are compared with what python3
 * computes. The enumeration tests use either a sysfs tree laid out in a fixture or hand-made nodes
 * that share a container id. Services are passed in as pointers, so the rig or local objects
 * behind them must live as long as the call. References to nodes of the fake tree must be used up
 * before the next node is added.
 */
#include "devices/manager/usb_tree.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/logging_fake.h"
#include "platform/device_tree_fake.h"
#include "platform/smartcard_fake.h"
#include "platform/usb_hub.h"
#include "platform/usb_hub_fake.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::devices::usb {
namespace {

using platform::DeviceNodeKind;
namespace sc = platform::smartcard;
namespace hub = platform::usb_hub;

// Report descriptors given to the hidraw nodes of SysfsRig. The device without a serial carries
// FIDO_RD on interface 1, which is what lifts that interface from the debug role to the FIDO role.
const std::vector<std::uint8_t> FIDO_RD = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0xC0};
const std::vector<std::uint8_t> KEYBOARD_RD = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};

// ---- GUID texts and string lists

TEST(UsbTreeGuid, ParsesAndFormatsTheWindowsLayout) {
  // The first three groups are read as numbers, the last two as bytes in text order. Group four,
  // "8815", therefore fills the first two bytes of Data4 with 0x88 and 0x15.
  const _GUID hub_guid = _parse_guid_str(_GUID_USB_HUB);
  EXPECT_EQ(hub_guid.Data1, 0xF18A0E88u);
  EXPECT_EQ(hub_guid.Data2, 0xC30C);
  EXPECT_EQ(hub_guid.Data3, 0x11D0);
  EXPECT_EQ(hub_guid.Data4, (std::array<std::uint8_t, 8>{0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}));
  EXPECT_EQ(_guid_to_str(hub_guid), "{F18A0E88-C30C-11D0-8815-00A0C906BED8}");
  // Lower case, missing braces and doubled braces are accepted on input, while formatting has one
  // form: upper case in single braces.
  for (const char* variant : {"{f18a0e88-c30c-11d0-8815-00a0c906bed8}", "f18a0e88-C30C-11d0-8815-00A0C906BED8",
                              "{{F18A0E88-C30C-11D0-8815-00A0C906BED8}}"}) {
    EXPECT_EQ(_parse_guid_str(variant), hub_guid) << variant;
  }
  _GUID one;
  // The other fields start at zero, and each group is padded to its full width, so 1 prints as
  // "00000001".
  one.Data1 = 1;
  EXPECT_EQ(_guid_to_str(one), "{00000001-0000-0000-0000-000000000000}");
  // Short tails leave the rest of Data4 zero.
  EXPECT_EQ(_parse_guid_str("1-2-3-04-05").Data4, (std::array<std::uint8_t, 8>{4, 5, 0, 0, 0, 0, 0, 0}));
}

TEST(UsbTreeGuid, MalformedTextRaises) {
  // In order: a missing group, no text, braces only, a non-hex first group, an odd digit count in
  // group four, nine tail bytes instead of eight, a non-hex last digit, and a first group of nine
  // digits that does not fit 32 bits.
  for (const char* bad : {"F18A0E88-C30C-11D0-8815", "", "{}", "XYZ-C30C-11D0-8815-00A0C906BED8",
                          "F18A0E88-C30C-11D0-881-00A0C906BED8", "F18A0E88-C30C-11D0-8815-00A0C906BED800",
                          "F18A0E88-C30C-11D0-8815-00A0C906BEDX", "1F18A0E88-C30C-11D0-8815-00A0C906BED8"}) {
    EXPECT_THROW(_parse_guid_str(bad), GuidFormatError) << bad;
  }
}

TEST(UsbTreeGuid, StringListSplitsAtEveryNul) {
  // The explicit length is needed because a plain literal would end at its first NUL. Extra NULs
  // at the end add no empty entries.
  EXPECT_EQ(_split_string_list(std::u16string(u"A\0B\0\0", 5)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(_split_string_list(std::u16string(u"A\0B\0\0\0\0\0", 8)), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(_split_string_list(std::u16string(u"\0", 1)).empty());
  // Text without a terminator still counts as one entry, and the UTF-16 input comes back as UTF-8,
  // so U+00E9 becomes two bytes.
  EXPECT_EQ(_split_string_list(u"x\u00e9"), (std::vector<std::string>{"x\xc3\xa9"}));
}

// ---- Patterns against python3 re

TEST(UsbTreePatterns, MatchPythonRe) {
  if (!testing::python_has("re")) GTEST_SKIP() << "python3 missing";
  // The ids probe the places where the patterns differ. The first two patterns may match anywhere,
  // so "MI_0MI_1f" gives 0x1f, or 31. The serial pattern is tied to the start and refuses "&" and
  // backslash in the serial, so the id beginning "XUSB" and the one with the "6&2f3a1b&0&2" tail
  // have no serial.
  const std::vector<std::string> ids = {
      "USB\\VID_1915&PID_520B\\A1B2C3",
      "USB\\VID_1915&PID_520B&MI_02\\1-1:1.2",
      "HID\\VID_1915&PID_520B&MI_0A\\0003:1915:520B.0001",
      "USB\\VID_1915&PID_520B\\6&2f3a1b&0&2",
      "USB\\vid_1915&pid_520b\\X",
      "USB\\VID_19&VID_1915&PID_520BB\\X",
      "USB\\VID_1915&PID_520\\X",
      "VID_1234&PID_ABCDVID_1915&PID_520F",
      "MI_0MI_1f",
      "USB\\VID_1915&PID_520B\\",
      "USB\\VID_1915&PID_520B\\a\\b",
      "USB\\VID_\xc3\xa9&PID_1\\S",
      "USB\\VID_1915&PID_520B\\ab\n",
      "XUSB\\VID_1915&PID_520B\\A",
      "USB\\VID_&PID_1\\S",
  };
  std::string input;
  // Each id is closed by the byte 0x1E and not by a newline, because one id contains a newline
  // itself. The script drops the empty piece after the last separator.
  for (const auto& id : ids) input += id + '\x1e';
  // Each output line holds the id pair, the interface number and the serial, split by "|", with
  // "-" where a pattern finds nothing. The serial is escaped so that a newline in it cannot break
  // the line count.
  const auto lines = testing::python_lines(R"PY(
import re, sys
vp = re.compile(r"VID_([0-9A-Fa-f]{4})&PID_([0-9A-Fa-f]{4})")
mi = re.compile(r"MI_([0-9A-Fa-f]{2})")
se = re.compile(r"USB\\VID_\w+&PID_\w+\\([^&\\]+)$")
for s in open(sys.argv[1], encoding="utf-8", newline="").read().split("\x1e")[:-1]:
    m = vp.search(s); a = "%d,%d" % (int(m.group(1), 16), int(m.group(2), 16)) if m else "-"
    m = mi.search(s); b = str(int(m.group(1), 16)) if m else "-"
    m = se.match(s); c = m.group(1).encode("unicode_escape").decode() if m else "-"
    print(a + "|" + b + "|" + c)
)PY", input);
  // Guards the indexing of lines below, should the script print fewer lines than there are ids.
  ASSERT_EQ(lines.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto vp = _search_vid_pid(ids[i]);
    const auto m = _search_mi(ids[i]);
    const auto s = _match_serial(ids[i]);
    std::string serial = s ? *s : "-";
    // Mirrors the script's escaping for the one serial that needs it. The trailing newline belongs
    // to the serial, as the character class accepts it.
    if (serial == "ab\n") serial = "ab\\n";
    // Builds the same text as the script. The first id gives "6421,21003|-|A1B2C3", since 0x1915
    // is 6421 and 0x520B is 21003.
    const std::string got = (vp ? std::to_string(vp->first) + "," + std::to_string(vp->second) : "-") + "|" +
                            (m ? std::to_string(*m) : "-") + "|" + serial;
    EXPECT_EQ(got, lines[i]) << ids[i];
  }
}

// ---- Configuration manager over a fake tree

platform::DeviceNode& node(platform::FakeDeviceTree& t, DeviceNodeKind k, const std::string& id,
                           const std::string& parent = {}) {
  // The node comes back by reference so that the caller can fill in its properties. An empty
  // parent id adds the node at the top of the tree.
  return t.add(k, id, parent);
}

// One small tree serves the whole test: a root hub, a device below it, and a HID node and an
// interface below that device. Properties left unset are as important here as those set, since
// each must read back as absent.
TEST(UsbTreeConfigManager, ListsLocatesAndReadsProperties) {
  // (References from add() last until the next add.)
  platform::FakeDeviceTree t;
  const std::string root_id = "USB\\VID_1D6B&PID_0002\\0000:00:14.0";
  const std::string dev_id = "USB\\VID_1915&PID_520B\\S1";
  const std::string hid_id = "HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B.0001";
  const std::string big_id = "USB\\VID_1915&PID_520B&MI_01\\1-4:1.1";
  node(t, DeviceNodeKind::usb_device, root_id).interface_paths[std::string(_GUID_USB_HUB)] = {"/sys/usb1"};
  {
    // The block ends the reference's life before the next node is added, which would make it
    // invalid. The blocks below do the same.
    auto& dev = node(t, DeviceNodeKind::usb_device, dev_id, root_id);
    dev.description = "Cofferon";
    dev.setup_class = "USB";
    dev.container_id = "{5C1E6B0A-934F-5D2E-A731-0C8E52D41976}";
    dev.address = 4;
  }
  {
    auto& hid = node(t, DeviceNodeKind::hid, hid_id, dev_id);
    hid.interface_paths[std::string(_GUID_HID)] = {"/dev/hidraw7"};
    // This length and the 512 below lie on both sides of the limit for string properties that is
    // checked further down.
    hid.description = std::string(511, 'd');
  }
  {
    auto& big = node(t, DeviceNodeKind::usb_interface, big_id, dev_id);
    big.description = std::string(512, 'x');
    big.service = "usbfs";
  }
  // Keeps plain copies of the ids, so the checks do not touch node references that later additions
  // have made invalid.
  struct {
    std::string instance_id;
  } root{root_id}, dev{dev_id}, hid{hid_id}, big{big_id};

  ConfigManager cm(t);
  // The list is chosen by the part of the id before the first backslash and keeps the order of
  // addition. The interface node is listed next to the devices because its id starts with "USB"
  // too.
  EXPECT_EQ(cm._cm_get_id_list("USB"),
            (std::vector<std::string>{root.instance_id, dev.instance_id, big.instance_id}));
  EXPECT_EQ(cm._cm_get_id_list("HID"), (std::vector<std::string>{hid.instance_id}));
  EXPECT_TRUE(cm._cm_get_id_list("SWD").empty());

  EXPECT_EQ(cm._cm_locate("USB\\VID_1915&PID_520B\\ABSENT"), std::nullopt);
  // The id is looked up in lower case on purpose. The handle must then lead back to the id as it
  // was stored, in upper case.
  const auto dn = cm._cm_locate("usb\\vid_1915&pid_520b\\s1");
  ASSERT_TRUE(dn);
  EXPECT_NE(*dn, 0u);
  EXPECT_EQ(cm._cm_locate(dev.instance_id), dn);  // one handle per id, any case
  EXPECT_EQ(cm._cm_device_id(*dn), dev.instance_id);
  EXPECT_EQ(cm._cm_get_prop_str(*dn, _CM_DRP_DEVICEDESC), "Cofferon");
  EXPECT_EQ(cm._cm_get_prop_str(*dn, _CM_DRP_CLASS), "USB");
  // A service that was not set reads as no value, which differs from an empty string.
  EXPECT_EQ(cm._cm_get_prop_str(*dn, _CM_DRP_SERVICE), std::nullopt);
  EXPECT_EQ(cm._cm_get_devprop_guid(*dn, _PK_CONTAINER_ID), "{5C1E6B0A-934F-5D2E-A731-0C8E52D41976}");
  // The property exists but holds an integer, so asking for it as a GUID gives nothing. The next
  // line reads it with the matching type.
  EXPECT_EQ(cm._cm_get_devprop_guid(*dn, _PK_ADDRESS), std::nullopt);
  EXPECT_EQ(cm._cm_get_devprop_uint32(*dn, _PK_ADDRESS), 4u);

  const auto parent = cm._cm_parent(*dn);
  ASSERT_TRUE(parent);
  EXPECT_EQ(cm._cm_device_id(*parent), root.instance_id);
  EXPECT_EQ(cm._cm_parent(*parent), std::nullopt);  // a root hub has none
  EXPECT_EQ(cm._cm_get_devprop_guid(*parent, _PK_CONTAINER_ID), std::nullopt);

  // 511 characters fit the 512-character buffer with the terminator; 512 do not.
  EXPECT_EQ(cm._cm_get_prop_str(*cm._cm_locate(hid.instance_id), _CM_DRP_DEVICEDESC)->size(), 511u);
  const auto bn = *cm._cm_locate(big.instance_id);
  EXPECT_EQ(cm._cm_get_prop_str(bn, _CM_DRP_DEVICEDESC), std::nullopt);
  // The description that is too long is lost on its own; other properties of the same node still
  // read.
  EXPECT_EQ(cm._cm_get_prop_str(bn, _CM_DRP_SERVICE), "usbfs");

  EXPECT_EQ(cm._cm_get_interfaces(hid.instance_id, _GUID_HID), (std::vector<std::string>{"/dev/hidraw7"}));
  // Interface classes are compared as parsed GUIDs, so letter case in the text does not matter.
  EXPECT_EQ(cm._cm_get_interfaces(hid.instance_id, "{4d1e55b2-f16f-11cf-88cb-001111000030}"),
            (std::vector<std::string>{"/dev/hidraw7"}));
  EXPECT_TRUE(cm._cm_get_interfaces(hid.instance_id, _GUID_USB_HUB).empty());
  // An absent device gives an empty list, whereas a malformed class text on the next line is an
  // error even for a device that exists.
  EXPECT_TRUE(cm._cm_get_interfaces("HID\\ABSENT", _GUID_HID).empty());
  EXPECT_THROW(cm._cm_get_interfaces(hid.instance_id, "4D1E55B2-F16F-11CF"), GuidFormatError);
}

// ---- Reader map

TEST(UsbTreeReaders, MapsUpperCaseIdsToNames) {
  sc::FakeSmartCard card;
  card.add_reader("Talvenor CCID 00 00");
  // The id is given in lower case and expected in upper case, while the reader name keeps its
  // case. Only the id serves as a lookup key.
  card.set_reader_instance_id("Talvenor CCID 00 00", "usb\\vid_1915&pid_520b&mi_01\\1-1:1.1");
  card.add_reader("Twin A");
  card.add_reader("Twin B");
  // Both twins share one id and the map holds one name per id. The reader listed later overwrites
  // the earlier one, so "Twin B" remains.
  card.set_reader_instance_id("Twin A", "USB\\X");
  card.set_reader_instance_id("Twin B", "USB\\X");
  // A reader without an id and one with an empty id are both left out, and neither is logged.
  card.add_reader("No id");
  card.add_reader("Empty id");
  card.set_reader_instance_id("Empty id", "");
  // Decoding is per byte, not per character: the two UTF-8 bytes of the accented letter give two
  // replacement characters, and the single byte 0xFF in the id gives one.
  card.add_reader("Caf\xc3\xa9");
  card.set_reader_instance_id("Caf\xc3\xa9", "USB\\\xff");
  core::logging::ScopedCapture cap(TREE_LOGGER);
  const auto map = _get_scard_reader_map(card);
  EXPECT_EQ(map, (std::map<std::string, std::string>{
                     {"USB\\VID_1915&PID_520B&MI_01\\1-1:1.1", "Talvenor CCID 00 00"},
                     {"USB\\X", "Twin B"},
                     {"USB\\\xef\xbf\xbd", "Caf\xef\xbf\xbd\xef\xbf\xbd"}}));
  // Counts the contexts still open after the call, which must be none.
  EXPECT_EQ(card.open_contexts(), 0);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(UsbTreeReaders, NoServiceOrNoReadersGivesAnEmptyMap) {
  // A running service without readers. The context is opened and then has to be released on the
  // early return, which the count checks.
  sc::FakeSmartCard none;
  EXPECT_TRUE(_get_scard_reader_map(none).empty());
  EXPECT_EQ(none.open_contexts(), 0);
  sc::FakeSmartCard stopped;
  // The reader is added so that the empty map can only come from the stopped service.
  stopped.add_reader("R");
  stopped.set_service(false);
  core::logging::ScopedCapture cap(TREE_LOGGER);
  EXPECT_TRUE(_get_scard_reader_map(stopped).empty());
  // A status other than success is an ordinary outcome and stays silent; the debug message is kept
  // for exceptions.
  EXPECT_TRUE(cap.messages().empty());
}

// ---- Hub query

TEST(UsbTreeDescriptors, RequestBuffersHaveTheWindowsLayout) {
  // The port number fills the first four bytes, low byte first. The rest of the 512 bytes is room
  // for the reply.
  const auto conn = _connection_request(3);
  EXPECT_EQ(conn.size(), 512u);
  EXPECT_EQ(std::vector<std::uint8_t>(conn.begin(), conn.begin() + 4), (std::vector<std::uint8_t>{3, 0, 0, 0}));
  const auto req = _descriptor_request(3);
  EXPECT_EQ(req.size(), 4096u);
  // Four bytes of port are followed by the eight-byte USB setup packet. Its length field, 0xF4
  // 0x0F, is 0x0FF4 or 4084, which is the 4096-byte buffer less these 12 header bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(req.begin(), req.begin() + 12),
            (std::vector<std::uint8_t>{0x03, 0x00, 0x00, 0x00, 0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xF4, 0x0F}));
  EXPECT_TRUE(std::all_of(req.begin() + 12, req.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(UsbTreeDescriptors, ConnectionInfoNeedsMoreThan23Bytes) {
  // The byte count alone decides whether the reply is used: at 23 the record keeps its defaults,
  // at 24 it is filled. An unlisted speed code such as 4 reads "Unknown" with 0 Mbit/s, yet the
  // device version is still taken. Low speed, 1.5 Mbit/s, is stored as the whole number 2.
  const struct {
    std::size_t size;
    std::uint8_t speed;
    const char* name;
    int mbps;
    std::uint16_t bcd;
  } cases[] = {{23, 2, "Unknown", 0, 0},     {24, 2, "High", 480, 0x0200}, {35, 0, "Low", 2, 0x0200},
               {35, 3, "Super", 5000, 0x0200}, {35, 4, "Unknown", 0, 0x0200}, {35, 1, "Full", 12, 0x0200}};
  for (const auto& c : cases) {
    // A fresh record per case, so that values from the previous case cannot pass for defaults.
    UsbDescriptorInfo info;
    const auto reply = hub::connection_reply(c.size, c.speed, 0x0200);
    _apply_connection_info(info, reply, static_cast<std::uint32_t>(c.size));
    EXPECT_EQ(info.speed, c.name) << c.size << "/" << int(c.speed);
    EXPECT_EQ(info.speed_mbps, c.mbps);
    EXPECT_EQ(info.bcd_device, c.bcd);
  }
  // The lookup itself reports no name for an unlisted code; the word "Unknown" comes from the
  // record.
  EXPECT_EQ(_speed_name(4), std::nullopt);
}

// Two interfaces with three endpoints. The HID descriptor sits between interface 0 and its
// endpoint, so the walk has to step over a type it does not use without losing the current
// interface.
std::vector<std::uint8_t> sample_config() {
  return {9, 2, 48, 0, 2, 1, 0, 0x80, 50,                    // configuration
          9, 4, 0, 0, 1, 3, 0, 0, 0,                         // interface 0
          9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x22, 0,          // HID descriptor
          7, 5, 0x81, 0x03, 64, 0, 1,                        // endpoint 0x81 interrupt
          9, 4, 1, 0, 2, 0xFF, 0, 0, 0,                      // interface 1
          7, 5, 0x02, 0x02, 64, 0, 4,                        // endpoint 0x02 bulk
          7, 5, 0x82, 0x02, 64, 0, 0};                       // endpoint 0x82 bulk
}

TEST(UsbTreeDescriptors, WalkListsEndpointsWithTheirInterfaces) {
  const auto eps = _walk_descriptors(sample_config());
  // Each entry holds interface number, address, direction, transfer type, packet size and
  // interval. The top bit of the address gives the direction, so 0x81 is IN and 0x02 is OUT.
  EXPECT_EQ(eps, (std::vector<UsbEndpoint>{{0, 0x81, "IN", "Interrupt", 64, 1},
                                           {1, 0x02, "OUT", "Bulk", 64, 4},
                                           {1, 0x82, "IN", "Bulk", 64, 0}}));
  UsbDescriptorInfo info;
  info.endpoints = eps;
  EXPECT_EQ(info.get_binterval(), 1);
  // The direction defaults to IN, so interface 1 answers with the 0 of endpoint 0x82 and not the 4
  // of 0x02. That 0 is a real value and differs from the missing value for interface 2.
  EXPECT_EQ(info.get_binterval(1), 0);
  EXPECT_EQ(info.get_binterval(1, "OUT"), 4);
  EXPECT_EQ(info.get_binterval(2), std::nullopt);
  // Directions are compared exactly, so the lower-case word matches no endpoint.
  EXPECT_EQ(info.get_binterval(0, "in"), std::nullopt);
}

TEST(UsbTreeDescriptors, WalkEdgeCases) {
  // An endpoint needs its seven bytes in the buffer, so six give nothing. A length of zero has to
  // stop the walk, because it would not move forward. A length byte of 3 on an interface still
  // sets interface 1 when enough bytes follow, and the walk then moves on by 3 to the endpoint.
  const struct {
    const char* what;
    std::vector<std::uint8_t> data;
    // Expected values show the bit handling: attributes 0xFF keep their low two bits, 3, which
    // means Interrupt, and the size bytes 0x00 0x02 are read low byte first as 0x0200, or 512.
    std::vector<UsbEndpoint> want;
  } cases[] = {
      {"endpoint before any interface", {7, 5, 0x83, 0x01, 0x00, 0x02, 9}, {{0, 0x83, "IN", "Isochronous", 512, 9}}},
      {"zero length ends the walk", {0, 4, 7, 5, 0x81, 3, 8, 0, 1}, {}},
      {"endpoint cut short", {7, 5, 0x81, 3, 8, 0}, {}},
      {"interface cut short at the end",
       {9, 4, 2, 0, 1, 3, 0, 0, 0, 7, 5, 0x81, 0xFF, 0xFF, 0xFF, 7, 9, 4, 5, 0, 0, 0, 0},
       {{2, 0x81, "IN", "Interrupt", 0xFFFF, 7}}},
      {"fields read whatever the length byte says", {3, 4, 1, 7, 5, 0x81, 3, 8, 0, 1},
       {{1, 0x81, "IN", "Interrupt", 8, 1}}},
      {"control endpoint", {7, 5, 0x00, 0x00, 8, 0, 0}, {{0, 0x00, "OUT", "Control", 8, 0}}},
      {"one byte", {7}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_walk_descriptors(c.data), c.want) << c.what;
}

// The smallest arrangement the hub query can work on: one hub with one device on port 3. Replies
// for the port are left to each test.
struct HubRig {
  platform::FakeDeviceTree tree;
  hub::FakeUsbHub hubs;
  std::string dev_id = "USB\\VID_1915&PID_520B\\S1";
  HubRig() {
    auto& root = tree.add(DeviceNodeKind::usb_device, "USB\\VID_1D6B&PID_0002\\R");
    // This path links the two fakes. It has to equal the one passed to add_hub below, or the hub
    // found in the tree cannot be opened.
    root.interface_paths[std::string(_GUID_USB_HUB)] = {"/hub/usb1"};
    // The address of a device is its port number on the parent hub, so the tests set their replies
    // for port 3.
    tree.add(DeviceNodeKind::usb_device, dev_id, "USB\\VID_1D6B&PID_0002\\R").address = 3;
    hubs.add_hub("/hub/usb1");
  }
};

TEST(UsbTreeDescriptors, HubQueryReadsSpeedAndEndpoints) {
  HubRig rig;
  const auto cfg = sample_config();
  // The first reply answers the connection request and the second the descriptor request.
  rig.hubs.set_port("/hub/usb1", 3, {hub::connection_reply(35, 2, 0x0102), cfg});
  ConfigManager cm(rig.tree);
  // The device's parent names the hub to open, and the device's address names the port to ask
  // about.
  const auto info = _read_usb_descriptors(cm, rig.hubs, rig.dev_id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->speed, "High");
  EXPECT_EQ(info->speed_mbps, 480);
  EXPECT_EQ(info->bcd_device, 0x0102);
  EXPECT_EQ(info->endpoints.size(), 3u);
  // The order is fixed: connection information first, then the descriptor. The single open and
  // close checked below show that both requests share one hub handle.
  const auto reqs = rig.hubs.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].code, _IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
  EXPECT_EQ(reqs[0].buffer.size(), 512u);
  EXPECT_EQ(reqs[1].code, _IOCTL_USB_GET_DESCRIPTOR);
  const auto golden = _descriptor_request(3);
  // Compares the 12 header bytes, which carry the port and the setup packet.
  EXPECT_TRUE(std::equal(golden.begin(), golden.begin() + 12, reqs[1].buffer.begin()));
  EXPECT_EQ(rig.hubs.opened(), 1);
  EXPECT_EQ(rig.hubs.closed(), 1);
}

TEST(UsbTreeDescriptors, FailedRequestsLeaveDefaults) {
  HubRig rig;
  // The missing second reply makes the descriptor request fail. The speed already read from the
  // first one must survive that.
  rig.hubs.set_port("/hub/usb1", 3, {hub::connection_reply(35, 1, 0x0100), std::nullopt});
  ConfigManager cm(rig.tree);
  auto info = _read_usb_descriptors(cm, rig.hubs, rig.dev_id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->speed, "Full");
  EXPECT_TRUE(info->endpoints.empty());

  // Now the connection request fails and the descriptor reply carries no data. A record is still
  // returned with its defaults, because the hub could be opened.
  rig.hubs.set_port("/hub/usb1", 3, {std::nullopt, std::vector<std::uint8_t>{}});
  info = _read_usb_descriptors(cm, rig.hubs, rig.dev_id);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, UsbDescriptorInfo{});  // a count of 12 gives no data
  EXPECT_EQ(rig.hubs.opened(), rig.hubs.closed());
}

TEST(UsbTreeDescriptors, NoWalkToAnOpenHubGivesNoRecord) {
  // Each case breaks one link on the way from device to hub in a rig that otherwise works. The
  // result must be no record at all, unlike the default record that failed requests leave.
  const struct {
    const char* what;
    std::function<void(HubRig&)> spoil;
  } cases[] = {
      {"device absent", [](HubRig& r) { r.tree.remove(r.dev_id); }},
      {"no address", [](HubRig& r) {
         // Adding the device again without an address leaves that property unset.
         r.tree.remove(r.dev_id);
         r.tree.add(DeviceNodeKind::usb_device, r.dev_id, "USB\\VID_1D6B&PID_0002\\R");
       }},
      {"address 0", [](HubRig& r) {
         // USB ports count from 1, so address 0 names no port and is treated like a missing one.
         r.tree.remove(r.dev_id);
         r.tree.add(DeviceNodeKind::usb_device, r.dev_id, "USB\\VID_1D6B&PID_0002\\R").address = 0;
       }},
      {"no parent", [](HubRig& r) {
         // The port is valid here, but without a parent there is no hub to ask.
         r.tree.remove(r.dev_id);
         r.tree.add(DeviceNodeKind::usb_device, r.dev_id).address = 3;
       }},
      {"hub without hub interface", [](HubRig& r) {
         r.tree.remove("USB\\VID_1D6B&PID_0002\\R");
         r.tree.add(DeviceNodeKind::usb_device, "USB\\VID_1D6B&PID_0002\\R");
         r.tree.add(DeviceNodeKind::usb_device, r.dev_id, "USB\\VID_1D6B&PID_0002\\R").address = 3;
       }},
      {"hub cannot open", [](HubRig& r) {
         r.tree.remove("USB\\VID_1D6B&PID_0002\\R");
         // The hub node names a path that was not added to the hub fake, so the walk gets as far
         // as opening it and fails there.
         r.tree.add(DeviceNodeKind::usb_device, "USB\\VID_1D6B&PID_0002\\R")
             .interface_paths[std::string(_GUID_USB_HUB)] = {"/hub/gone"};
         r.tree.add(DeviceNodeKind::usb_device, r.dev_id, "USB\\VID_1D6B&PID_0002\\R").address = 3;
       }},
  };
  for (const auto& c : cases) {
    HubRig rig;
    // The port has valid replies in each case, so a missing record can only come from the spoiled
    // tree.
    rig.hubs.set_port("/hub/usb1", 3, {hub::connection_reply(35, 2, 0), sample_config()});
    c.spoil(rig);
    ConfigManager cm(rig.tree);
    EXPECT_EQ(_read_usb_descriptors(cm, rig.hubs, rig.dev_id), std::nullopt) << c.what;
    // The walk has to stop before anything is sent to a hub.
    EXPECT_TRUE(rig.hubs.requests().empty()) << c.what;
  }
}

TEST(UsbTreeRoles, ClassifierTable) {
  // The rows fix the order of the rules. The class SmartCardReader outweighs the word "fido" in
  // the name, and within HIDClass "keyboard" outweighs "fido". The interface number counts only
  // for a HIDClass interface whose name gives no hint. Words in names match in any case and
  // anywhere, whereas services and classes must match whole: "USBSER" is accepted, "usbser2" and
  // "hidclass2" are not.
  const struct {
    int mi;
    const char* name;
    const char* cls;
    const char* service;
    InterfaceRole want;
  } cases[] = {
      {0, "HID Interface", "HIDClass", "", InterfaceRole::FIDO_HID},
      {1, "HID Interface", "HIDClass", "", InterfaceRole::DEBUG_HID},
      {2, "HID Interface", "HIDClass", "", InterfaceRole::KEYBOARD_HID},
      {3, "HID Interface", "HIDClass", "", InterfaceRole::UNKNOWN},
      {0, "Talvenor Keyboard", "HIDClass", "", InterfaceRole::KEYBOARD_HID},
      {1, "FIDO keyboard", "HIDClass", "", InterfaceRole::KEYBOARD_HID},
      {2, "anything fido", "SmartCardReader", "", InterfaceRole::CCID},
      {5, "My CCID", "USBDevice", "", InterfaceRole::CCID},
      {5, "My FiDo", "Other", "", InterfaceRole::FIDO_HID},
      {0, "Disk", "DiskDrive", "", InterfaceRole::MSC},
      {4, "USB Mass Storage", "", "", InterfaceRole::MSC},
      {4, "Serial", "Ports", "USBSER", InterfaceRole::CDC_ACM},
      {4, "Serial", "Ports", "cdc_acm", InterfaceRole::CDC_ACM},
      {4, "Talvenor COM Port", "Ports", "", InterfaceRole::CDC_ACM},
      {4, "Serial", "Ports", "usbser2", InterfaceRole::UNKNOWN},
      {0, "x", "hidclass2", "", InterfaceRole::UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_classify_interface(c.mi, c.name, c.cls, c.service), c.want) << c.mi << " " << c.name << " " << c.cls;
  }
}

// ---- Enumeration over a sysfs tree laid out as the kernel does

struct SysfsRig {
  // The order of these members matters: tree is built from sysfs.root(), so sysfs has to be
  // constructed before it.
  testing::UsbSysfs sysfs;
  platform::SysfsDeviceTree tree{sysfs.root()};
  sc::FakeSmartCard card;
  // Paths of the hidraw nodes, filled by the constructor so that tests can compare them with the
  // paths found by the enumeration.
  std::string badge_hid0, badge_hid2, gen_hid;

  SysfsRig() {
    using D = testing::UsbSysfs::Device;
    using I = testing::UsbSysfs::Interface;
    using E = testing::UsbSysfs::Endpoint;
    // The complete device, plugged into port 1 and therefore named "1-1" below. Its three
    // interfaces cover the FIDO, smart card and keyboard roles and have five endpoints between
    // them.
    D badge;
    badge.vid = 0x1915;
    badge.pid = 0x520B;
    badge.serial = "A1B2C3";
    badge.product = "Cofferon";
    badge.manufacturer = "Talvenor";
    badge.interfaces = {I{0, 0x03, "HID Interface", "usbhid", {E{0x81, 3, 64, 1}, E{0x01, 3, 64, 1}}},
                        I{1, 0x0B, "CCID Interface", "usbfs", {E{0x82, 2, 64, 0}, E{0x02, 2, 64, 0}}},
                        I{2, 0x03, "Keyboard", "usbhid", {E{0x83, 3, 8, 10}}}};
    sysfs.plug_device("", 1, badge);
    badge_hid0 = sysfs.add_hidraw("1-1", 0, 0, FIDO_RD);
    badge_hid2 = sysfs.add_hidraw("1-1", 2, 1, KEYBOARD_RD);
    card.add_reader("Talvenor CCID 00 00");
    // Given in lower case, while the tree has this interface in upper case. The two meet because
    // the reader map converts its keys.
    card.set_reader_instance_id("Talvenor CCID 00 00", "usb\\vid_1915&pid_520b&mi_01\\1-1:1.1");

    D gen;  // no serial: a generated instance part, with "&"
    gen.vid = 0x1915;
    gen.pid = 0x520B;
    // A speed without a name in the speed table, so this device is expected to report "Unknown"
    // with 0 Mbit/s.
    gen.speed = "10000";
    // Interface 1 would be the debug interface by its number. The second one is numbered 0x0A to
    // tell hexadecimal ids from decimal output.
    gen.interfaces = {I{1, 0x03, "Debug", "usbhid", {E{0x84, 3, 64, 5}}}, I{0x0A, 0xFF, "Vendor", "", {}}};
    sysfs.plug_device("", 2, gen);
    gen_hid = sysfs.add_hidraw("1-2", 1, 2, FIDO_RD);

    D other;
    // Same product id under another vendor id, so it must be missing from the result.
    other.vid = 0x1916;
    other.pid = 0x520B;
    other.serial = "OTHER";
    other.interfaces = {I{0, 0x03, "HID", "usbhid", {}}};
    sysfs.plug_device("", 3, other);

    // The hub has a foreign vendor id and is not listed itself, but the device behind it must
    // still be found.
    D hub_dev;
    hub_dev.vid = 0x1A40;
    hub_dev.pid = 0x0101;
    hub_dev.device_class = 9;
    hub_dev.product = "USB 2.0 Hub";
    hub_dev.interfaces = {I{0, 0x09, "", "hub", {E{0x81, 3, 1, 12}}}};
    sysfs.plug_device("", 4, hub_dev);

    D boot;
    boot.vid = 0x1915;
    boot.pid = 0x520F;
    boot.serial = "BOOT1";
    boot.speed = "12";
    boot.interfaces = {I{0, 0xFF, "DFU", "", {}}};
    // Port 2 of the hub "1-4", so its speed has to be asked of that hub and not of the root hub.
    sysfs.plug_device("1-4", 2, boot);
  }

  // The pointers refer to members of this rig, so the rig must outlive the returned value. The hub
  // service is the system's own and not a fake.
  TreeServices services() { return {&tree, &card, &hub::system_usb_hub()}; }
};

std::string role_col(const char* r) {
  std::string s(r);
  // Pads to the 15-character role column of the printed tree. The maximum keeps a longer name from
  // being cut.
  s.resize(std::max<std::size_t>(15, s.size()), ' ');
  return s;
}

TEST(UsbTreeEnumerate, BuildsDevicesFromTheSysfsTree) {
  SysfsRig rig;
  core::logging::ScopedCapture cap(TREE_LOGGER);
  const auto devices = enumerate_devices(rig.services());
  // Five devices are plugged in; the foreign one and the hub drop out. The rest keep their port
  // order, which the indexing below relies on.
  ASSERT_EQ(devices.size(), 3u);

  const auto& badge = devices[0];
  EXPECT_EQ(badge.serial, "A1B2C3");
  EXPECT_EQ(badge.composite_device_id, "USB\\VID_1915&PID_520B\\A1B2C3");
  EXPECT_EQ(badge.device_type, DeviceType::BADGE);
  EXPECT_EQ(badge.connection_type, ConnectionType::DIRECT_USB);
  EXPECT_EQ(badge.usb_speed, "High");
  EXPECT_EQ(badge.usb_speed_mbps, 480);
  ASSERT_EQ(badge.interfaces.size(), 3u);
  const auto& fido = badge.interfaces[0];
  EXPECT_EQ(fido.role, InterfaceRole::FIDO_HID);
  EXPECT_EQ(fido.device_instance_id, "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0");
  EXPECT_EQ(fido.pnp_class, "HIDClass");
  EXPECT_EQ(fido.service, "usbhid");
  EXPECT_EQ(fido.name, "HID Interface");
  EXPECT_EQ(fido.hid_path, rig.badge_hid0);
  EXPECT_EQ(fido.hid_children, (std::vector<std::string>{"HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B.0000"}));
  EXPECT_EQ(badge.interfaces[1].role, InterfaceRole::CCID);
  EXPECT_EQ(badge.interfaces[1].pnp_class, "SmartCardReader");
  // The name comes from the reader map, looked up by the instance id of this interface.
  EXPECT_EQ(badge.interfaces[1].scard_reader_name, "Talvenor CCID 00 00");
  EXPECT_EQ(badge.interfaces[2].role, InterfaceRole::KEYBOARD_HID);
  EXPECT_EQ(badge.interfaces[2].hid_path, rig.badge_hid2);
  ASSERT_TRUE(badge._usb_descriptors);
  EXPECT_EQ(badge._usb_descriptors->bcd_device, 0x0100);
  // Two endpoints each on interfaces 0 and 1 and one on interface 2.
  EXPECT_EQ(badge._usb_descriptors->endpoints.size(), 5u);

  const auto& gen = devices[1];
  const std::string gen_id = gen.composite_device_id;
  // The search starts behind the prefix, which contains an "&" of its own. An "&" after it marks a
  // generated instance part, which is not usable as a serial.
  EXPECT_NE(gen_id.find('&', std::string("USB\\VID_1915&PID_520B\\").size()), std::string::npos);
  EXPECT_EQ(gen.serial, platform::container_id_of(gen_id));  // the container id stands in
  EXPECT_EQ(gen.serial.front(), '{');
  EXPECT_EQ(gen.device_type, DeviceType::BADGE);  // its debug interface's HID node is FIDO
  ASSERT_EQ(gen.interfaces.size(), 2u);
  // By number this would be the debug interface; the report descriptor of its HID node decides
  // otherwise.
  EXPECT_EQ(gen.interfaces[0].role, InterfaceRole::FIDO_HID);
  EXPECT_EQ(gen.interfaces[1].interface_number, 10);
  EXPECT_EQ(gen.interfaces[1].role, InterfaceRole::UNKNOWN);
  EXPECT_EQ(gen.usb_speed, "Unknown");
  EXPECT_EQ(gen.usb_speed_mbps, 0);

  const auto& boot = devices[2];
  EXPECT_EQ(boot.serial, "BOOT1");
  EXPECT_EQ(boot.pid, 0x520F);
  // None of its interfaces has the FIDO role, so the device is not taken for a badge.
  EXPECT_EQ(boot.device_type, DeviceType::UNKNOWN);
  EXPECT_EQ(boot.usb_speed, "Full");  // read through the nested hub

  // One message per device, in the order of the result, and nothing else on this logger.
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"Found device: " + badge.repr(), "Found device: " + gen.repr(),
                                                      "Found device: " + boot.repr()}));

  std::ostringstream out;
  print_tree(devices, out);
  // The star stands on the FIDO lines. Interface numbers are printed in decimal, so 0x0A appears
  // as MI_10 although its instance id says MI_0A. An interval of 0 is printed, whereas an
  // interface without endpoints shows no interval at all.
  const std::string want = "\nBADGE [1915:520B] serial=A1B2C3  High Speed\n"
                           "  USB\\VID_1915&PID_520B\\A1B2C3\n"
                           "  * MI_00  " + role_col("FIDO_HID") + "  HID Interface  [HID]  bInterval=1\n"
                           "    MI_01  " + role_col("CCID") +
                           "  CCID Interface  [SCard: \"Talvenor CCID 00 00\"]  bInterval=0\n"
                           "    MI_02  " + role_col("KEYBOARD_HID") + "  Keyboard  [HID]  bInterval=10\n"
                           "\nBADGE [1915:520B] serial=" + gen.serial + "  Unknown Speed\n"
                           "  " + gen_id + "\n"
                           "  * MI_01  " + role_col("FIDO_HID") + "  Debug  [HID]  bInterval=5\n"
                           "    MI_10  " + role_col("UNKNOWN") + "  Vendor\n"
                           "\nUNKNOWN [1915:520F] serial=BOOT1  Full Speed\n"
                           "  USB\\VID_1915&PID_520F\\BOOT1\n"
                           "    MI_00  " + role_col("UNKNOWN") + "  DFU\n";
  EXPECT_EQ(out.str(), want);
}

TEST(UsbTreeEnumerate, ContainerIdsAreUuid5OfTheUpperCaseId) {
  if (!testing::python_has("uuid")) GTEST_SKIP() << "python3 missing";
  // The first two ids differ only in case and must yield the same container id, since the text is
  // upper-cased before hashing.
  const std::vector<std::string> ids = {"USB\\VID_1915&PID_520B\\A1B2C3", "usb\\vid_1915&pid_520b\\a1b2c3",
                                        "USB\\VID_1D6B&PID_0002\\0000:00:14.0"};
  std::string input;
  for (const auto& id : ids) input += id + "\n";
  const auto lines = testing::python_lines(R"PY(
import sys, uuid
ns = uuid.UUID("5c1e6b0a-934f-4d2e-a731-0c8e52d41976")
for line in open(sys.argv[1]).read().splitlines():
    print("{" + str(uuid.uuid5(ns, line.upper())).upper() + "}")
)PY", input);
  // Guards the indexing below against a script that printed too few lines.
  ASSERT_EQ(lines.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(platform::container_id_of(ids[i]), lines[i]) << ids[i];
}

TEST(UsbTreeEnumerate, NothingOfTheMakersPrintsTheNoDeviceLine) {
  testing::UsbSysfs sysfs;
  // The product id matches one of the maker's, but the vendor id does not.
  sysfs.plug(1, 0x1916, 0x520B, "X", {{0, 0x03}});
  platform::SysfsDeviceTree tree(sysfs.root());
  sc::FakeSmartCard card;
  const TreeServices s{&tree, &card, &hub::system_usb_hub()};
  EXPECT_TRUE(enumerate_devices(s).empty());
  std::ostringstream out;
  // Without a device list print_tree enumerates by itself through the given services. An empty
  // list passed in, as below, must lead to the same line.
  print_tree(std::nullopt, out, s);
  EXPECT_EQ(out.str(), "No Talvenor USB devices found.\n");
  std::ostringstream given;
  print_tree(std::vector<TalvenorDevice>{}, given, s);
  EXPECT_EQ(given.str(), "No Talvenor USB devices found.\n");
}

// ---- Grouping rules over a fake tree (any listing order)

platform::DeviceNode& add_node(platform::FakeDeviceTree& t, DeviceNodeKind k, const std::string& id,
                               const std::string& container, const std::string& cls = "HIDClass",
                               const std::string& desc = "") {
  // No parent is given, so nodes can only be grouped by their container id. The returned reference
  // is valid until the next node is added.
  auto& n = t.add(k, id);
  n.container_id = container;
  n.setup_class = cls;
  n.description = desc;
  return n;
}

TEST(UsbTreeEnumerate, GroupsByContainerAndOrdersInterfaces) {
  platform::FakeDeviceTree t;
  const std::string c1 = "{00000000-0000-0000-0000-000000000001}";
  const std::string c2 = "{00000000-0000-0000-0000-000000000002}";
  // The nodes are added as interface 2, interface 0, the device and interface 1, so neither the
  // grouping nor the order of interfaces can lean on the listing order.
  add_node(t, DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_02\\i2", c1);
  add_node(t, DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_00\\i0", c1);
  add_node(t, DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\S1", c1, "USB");
  add_node(t, DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_01\\i1", c1);
  // Another vendor's node in the same container takes no part.
  add_node(t, DeviceNodeKind::usb_interface, "USB\\VID_1916&PID_520B&MI_03\\x", c1);
  // A HID node with both words: FIDO wins; one without an interface number matches none.
  add_node(t, DeviceNodeKind::hid, "HID\\VID_1915&PID_520B&MI_02\\h2", c1, "HIDClass", "FIDO keyboard");
  add_node(t, DeviceNodeKind::hid, "HID\\VID_1915&PID_520B\\hx", c1, "HIDClass", "fido");
  // A container without a parent (interfaces only) and a node without container.
  add_node(t, DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_00\\orphan", c2);
  add_node(t, DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520F\\NOCONTAINER", "", "USB");
  sc::FakeSmartCard card;
  hub::FakeUsbHub hubs;
  const auto devices = enumerate_devices({&t, &card, &hubs});
  // The group without a device node and the node without a container both yield no device.
  ASSERT_EQ(devices.size(), 1u);
  const auto& d = devices[0];
  EXPECT_EQ(d.serial, "S1");
  std::vector<int> numbers;
  for (const auto& i : d.interfaces) numbers.push_back(i.interface_number);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(d.interfaces[0].role, InterfaceRole::FIDO_HID);
  // No HID node belongs to interface 1, so the role given by its number stands.
  EXPECT_EQ(d.interfaces[1].role, InterfaceRole::DEBUG_HID);
  // Its number would make this a keyboard, but the description of its HID node contains "FIDO".
  // The same text as an interface name would give the keyboard role in the classifier.
  EXPECT_EQ(d.interfaces[2].role, InterfaceRole::FIDO_HID);
  // The HID node without an interface number is not attached, though it shares the container.
  EXPECT_EQ(d.interfaces[2].hid_children, (std::vector<std::string>{"HID\\VID_1915&PID_520B&MI_02\\h2"}));
  EXPECT_FALSE(d.interfaces[2].hid_path);  // the HID node lists no path
  // These nodes have no address and no parent, so the hub query gives no record. The speed is then
  // absent, not "Unknown".
  EXPECT_FALSE(d._usb_descriptors);
  EXPECT_FALSE(d.usb_speed);
  EXPECT_EQ(d.device_type, DeviceType::BADGE);
}

TEST(UsbTreeEnumerate, DebugInterfaceStaysDebugWithoutAFidoNode) {
  platform::FakeDeviceTree t;
  const std::string c = "{00000000-0000-0000-0000-000000000003}";
  add_node(t, DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\S2", c, "USB");
  add_node(t, DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_01\\i1", c);
  // The class makes this the smart card interface. Its number alone would have made it a keyboard
  // within HIDClass.
  add_node(t, DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_02\\i2", c, "SmartCardReader", "CCID");
  sc::FakeSmartCard card;
  hub::FakeUsbHub hubs;
  const auto devices = enumerate_devices({&t, &card, &hubs});
  ASSERT_EQ(devices.size(), 1u);
  // The badge type depends on an interface with the FIDO role; a debug and a smart card interface
  // are not enough.
  EXPECT_EQ(devices[0].device_type, DeviceType::UNKNOWN);
  EXPECT_EQ(devices[0].interfaces[0].role, InterfaceRole::DEBUG_HID);
  EXPECT_EQ(devices[0].interfaces[1].role, InterfaceRole::CCID);
  // The card fake has no readers, so the role is known but no name can be attached.
  EXPECT_FALSE(devices[0].interfaces[1].scard_reader_name);
  std::ostringstream out;
  print_tree(devices, out);
  // Absent values leave no placeholder: the header ends after the serial and no interval or reader
  // is shown. The empty interface name still keeps its two leading spaces, so that line ends in
  // blanks.
  EXPECT_EQ(out.str(), "\nUNKNOWN [1915:520B] serial=S2\n  USB\\VID_1915&PID_520B\\S2\n    MI_01  " +
                           role_col("DEBUG_HID") + "  \n    MI_02  " + role_col("CCID") + "  CCID\n");
}

}  // namespace
}  // namespace talvenor::devices::usb
