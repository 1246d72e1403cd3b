/*
 * Pins down the HID layer's behaviour from raw bytes up to live connections, without real
 * hardware. Error mapping, descriptor parsing and uevent parsing are checked as tables of input
 * and expected result. Enumeration runs over a sysfs tree built in a scratch folder, and
 * connections run over a socket pair, a pipe or the virtual bus. Threaded tests start a blocking
 * call with std::async, pause briefly, then close, stop or feed the connection and look at how the
 * call ended. The closing group runs the same expectations against two backends, so a change to
 * the shared contract has to hold in both.
 */
#include "platform/hid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::platform::hid {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Byte i is seed + i, wrapping at 256, so a shifted, truncated or swapped report differs from the
// expected one. pattern(64, 0x40) runs from 0x40 to 0x7F, and different seeds tell two queued
// reports apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

// ---------------------------------------------------------------- errors

TEST(OsErrorTest, OneTableMapsErrnoToWindowsNumberAndDeviceGone) {
  struct Case {
    int error_number;
    int winerror;  // what a "WinError %d" slot prints
    // Zero when the errno has no Windows counterpart. The winerror slot falls back to the errno
    // itself in that case: EPERM gives EPERM there and 0 here.
    int mapped;
    // Not derivable from the number 1167 alone: ENXIO (433) and EBADF (6) count as gone too, while
    // EACCES (5) does not.
    bool gone;
  };
  const Case cases[] = {
      {ENODEV, 1167, 1167, true},  {EIO, 1167, 1167, true},    {ESHUTDOWN, 1167, 1167, true},
      {ENXIO, 433, 433, true},     {EBADF, 6, 6, true},        {EACCES, 5, 5, false},
      {ENOENT, 2, 2, false},       {ECANCELED, 995, 995, false}, {EBADMSG, 13, 13, false},
      {EPERM, EPERM, 0, false},    {ETIMEDOUT, ETIMEDOUT, 0, false}, {0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // The expectations are shared by the whole table, so the trace is what names the failing row.
    SCOPED_TRACE(c.error_number);
    const OsError e(c.error_number);
    EXPECT_EQ(e.error_number(), c.error_number);
    EXPECT_EQ(e.winerror(), c.winerror);
    EXPECT_EQ(e.mapped_winerror(), c.mapped);
    EXPECT_EQ(e.device_gone(), c.gone);
    // The static form must agree with the object's answer, since callers may hold just an errno.
    EXPECT_EQ(OsError::is_device_gone(c.error_number), c.gone);
  }
}

// A timeout is caught here through its base class. Code that must tell a timeout from other
// failures therefore has to catch TimeoutError before OsError, as later tests in this file do.
TEST(OsErrorTest, TimeoutIsAnOsErrorThatIsNotDeviceGone) {
  try {
    throw TimeoutError("read timed out");
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ETIMEDOUT);
    EXPECT_FALSE(e.device_gone());
    EXPECT_STREQ(e.what(), "read timed out");
  }
  // The arguments are direction (true for a write), bytes expected and bytes moved. 65 is a
  // 64-byte report plus its report ID byte. No errno belongs to a partial transfer, hence error
  // number 0.
  const ShortTransferError s(true, 65, 10);
  EXPECT_EQ(s.error_number(), 0);
  EXPECT_FALSE(s.device_gone());
  EXPECT_EQ(s.expected(), 65u);
  EXPECT_EQ(s.got(), 10u);
}

// ---------------------------------------------------------------- descriptors

// The CTAPHID descriptor of a security key: 64-byte reports both ways.
const Bytes FIDO_DESCRIPTOR = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00,
                               0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21,
                               0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02,
                               0xC0};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the expected result for a descriptor with exactly one top-level collection: the same page
// and usage pair fills both the summary fields and the collection list. Sizes are in bytes and
// leave out the report ID.
ReportDescriptorInfo summary(std::uint16_t page, std::uint16_t usage, std::size_t in,
                             std::size_t out, bool report_ids) {
  ReportDescriptorInfo i;
  i.usage_page = page;
  i.usage = usage;
  i.collections = {{page, usage}};
  i.max_input_size = in;
  i.max_output_size = out;
  i.uses_report_ids = report_ids;
  return i;
}

// Compares whole summaries. In the numbered case, ID 1 has 8 fields of 8 bits, which is 8 bytes,
// and ID 2 has 3 bytes, so the input maximum is 8 and not the sum 11. The 5 output bits round up
// to 1 byte.
TEST(ReportDescriptorTest, SummarisesTopLevelUsageAndLargestReports) {
  struct Case {
    const char* name;
    Bytes data;
    ReportDescriptorInfo want;
  };
  // A keyboard-like descriptor with two numbered reports: 8 and 3 input bytes.
  const Bytes numbered = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,         // Generic Desktop / Keyboard
                          0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81, 0x00,  // ID 1: 8 in
                          0x85, 0x02, 0x75, 0x08, 0x95, 0x03, 0x81, 0x00,  // ID 2: 3 in
                          0x85, 0x02, 0x75, 0x01, 0x95, 0x05, 0x91, 0x02,  // ID 2: 5 bits out
                          0xC0};
  // Several rows are built so that a parsing slip changes the result. The long item's two data
  // bytes are 0xA1, which would open collections if they were not skipped. The extended usage is
  // little-endian 0xF1DC0002: page in the high half, usage in the low half. In push and pop, Input
  // sees count 32 and Output sees the restored count 4, giving 32 and 4 bytes. Where fields add
  // up, 16 + 32 gives 48.
  const Case cases[] = {
      {"fido", FIDO_DESCRIPTOR, summary(0xF1D0, 0x01, 64, 64, false)},
      {"vendor page", make_report_descriptor(0xF1DC, 0x02, 64, 64),
       summary(0xF1DC, 0x02, 64, 64, false)},
      {"numbered reports, largest wins", numbered, summary(0x01, 0x06, 8, 1, true)},
      // 3 fields of 4 bits: 12 bits take two bytes.
      {"bits rounded up",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x04, 0x95, 0x03, 0x81, 0x02, 0xC0},
       summary(0xFF00, 0x01, 2, 0, false)},
      // Fields of one report add up across Input items.
      {"fields add up",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x10, 0x81, 0x02, 0x95, 0x20,
        0x81, 0x02, 0xC0},
       summary(0xFF00, 0x01, 48, 0, false)},
      // A long item (0xFE, size 2, tag) and a 4-byte Logical Maximum are skipped whole.
      {"long and 4-byte items skipped",
       concat({{0xFE, 0x02, 0x10, 0xA1, 0xA1, 0x27, 0xFF, 0xFF, 0xFF, 0x7F}, FIDO_DESCRIPTOR}),
       summary(0xF1D0, 0x01, 64, 64, false)},
      // A 4-byte Usage carries its own page.
      {"extended usage",
       {0x0B, 0x02, 0x00, 0xDC, 0xF1, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xC0},
       summary(0xF1DC, 0x02, 64, 0, false)},
      // Push/Pop restore the Report Size and Count.
      {"push and pop",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x04, 0xA4, 0x95, 0x20,
        0x81, 0x02, 0xB4, 0x91, 0x02, 0xC0},
       summary(0xFF00, 0x01, 32, 4, false)},
      // Data usages inside the collection do not change the top-level pair.
      {"inner usages ignored",
       concat({{0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x05, 0x01, 0x09, 0x30, 0xA1, 0x00, 0x75,
                0x08, 0x95, 0x02, 0x81, 0x02, 0xC0, 0xC0}}),
       summary(0x0C, 0x01, 2, 0, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_report_descriptor(c.data), c.want);
  }
}

// Usage Page is a global item and persists, while Usage is local and is used up by the next main
// item. The last collection therefore reports usage 0 on page 0xFF00, set two collections earlier.
// The page 0x000C inside the 4-byte Usage applies to that usage alone and does not replace the
// global page.
TEST(ReportDescriptorTest, ListsEveryTopLevelCollectionInOrder) {
  // FIDO, then a vendor collection holding a nested one, then a collection
  // named by a 4-byte Usage, then one without any Usage.
  const Bytes data = concat({FIDO_DESCRIPTOR,
                             {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0xA1, 0x02, 0x75, 0x08,
                              0x95, 0x08, 0x81, 0x02, 0xC0, 0xC0},
                             {0x0B, 0x05, 0x00, 0x0C, 0x00, 0xA1, 0x01, 0xC0},
                             {0xA1, 0x01, 0xC0}});
  const auto info = parse_report_descriptor(data);
  // The single-pair fields repeat the first top-level collection, even when others follow.
  EXPECT_EQ(info.usage_page, 0xF1D0);
  EXPECT_EQ(info.usage, 0x01);
  EXPECT_EQ(info.collections,
            (std::vector<CollectionUsage>{{0xF1D0, 0x01}, {0xFF00, 0x01}, {0x000C, 0x05}, {0xFF00, 0x00}}));
}

TEST(ReportDescriptorTest, RefusesWhatDoesNotParse) {
  struct Case {
    const char* name;
    Bytes data;
  };
  Bytes too_long = FIDO_DESCRIPTOR;
  too_long.resize(MAX_REPORT_DESCRIPTOR_SIZE + 1, 0x00);  // padding of zero-size main items
  // The pair 0xA1 0x00 is one complete Collection item, so these 200 bytes open 100 nested
  // collections and close none.
  Bytes deep(200, 0xA1);
  for (std::size_t i = 1; i < deep.size(); i += 2) deep[i] = 0x00;
  // Each row breaks one rule. In the cut-off item, 0x06 announces two data bytes and one follows.
  // In the huge report the field size times the count, taken modulo 2^32, would be 1, so a 32-bit
  // product would pass as a one-bit report. In the last row the count bytes 0x01 0x40 mean 0x4001,
  // which is 16385 one-byte fields, one byte more than 16384.
  const Case cases[] = {
      {"empty", {}},
      {"cut-off item", {0x06, 0xD0}},
      {"cut-off long item", {0xFE, 0x05, 0x10, 0x00}},
      {"no collection", {0x06, 0xD0, 0xF1, 0x09, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02}},
      {"end without collection", {0xC0}},
      {"pop without push", {0xB4, 0xA1, 0x01, 0xC0}},
      {"report id zero", {0x85, 0x00, 0xA1, 0x01, 0xC0}},
      {"over 4096 bytes", too_long},
      {"collections too deep", deep},
      // 0xFFFFFFFF fields of 0xFFFFFFFF bits: refused, not wrapped.
      {"huge report",
       {0xA1, 0x01, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}},
      {"report over the kernel's limit",
       {0xA1, 0x01, 0x75, 0x08, 0x96, 0x01, 0x40, 0x81, 0x02, 0xC0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse_report_descriptor(c.data), ReportDescriptorError);
  }
  // Exactly 4096 bytes is accepted.
  Bytes max = FIDO_DESCRIPTOR;
  max.resize(MAX_REPORT_DESCRIPTOR_SIZE, 0x00);
  EXPECT_EQ(parse_report_descriptor(max).max_input_size, 64u);
}

// ---------------------------------------------------------------- uevent

TEST(UeventTest, ParsesKeyValueLines) {
  // Seven lines go in and five entries come out. The line without an equals sign and the one with
  // an empty key are dropped, an empty value is kept, and the last line counts although no newline
  // ends it.
  const auto m = parse_uevent(
      "DRIVER=hid-generic\nHID_ID=0003:00001915:0000520F\nHID_NAME=Talvenor Bridge\n"
      "HID_UNIQ=\nnoequals\n=novalue\nMODALIAS=hid:b0003g0001v00001915p0000520F");
  EXPECT_EQ(m.at("HID_ID"), "0003:00001915:0000520F");
  EXPECT_EQ(m.at("HID_NAME"), "Talvenor Bridge");
  EXPECT_EQ(m.at("HID_UNIQ"), "");
  EXPECT_EQ(m.at("MODALIAS"), "hid:b0003g0001v00001915p0000520F");
  EXPECT_EQ(m.size(), 5u);
}

TEST(UeventTest, HidIdFieldsAreHexAndRangeChecked) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint16_t, 3>> want;
  };
  // 0x11915 cut to 16 bits would become 0x1915 and pass for a different vendor, so it must be
  // refused rather than truncated. The 12-digit field holds a value that would fit, so the digit
  // limit alone rejects it. A minus sign is refused as well, which a strtoul-style parser would
  // accept.
  const Case cases[] = {
      {"0003:00001915:0000520F", std::array<std::uint16_t, 3>{3, 0x1915, 0x520F}},
      {"0005:0000F1DC:00000001", std::array<std::uint16_t, 3>{5, 0xF1DC, 1}},
      {"0003:00011915:0000520F", std::nullopt},  // vendor over 16 bits
      {"0003:1915", std::nullopt},
      {"0003:00001915:", std::nullopt},
      {"0003:0000191G:0000520F", std::nullopt},
      {"0003:-0001915:0000520F", std::nullopt},
      {"0003:000000001915:0000520F", std::nullopt},  // over 8 digits
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = parse_hid_id(c.text);
    // Has to be ASSERT rather than EXPECT: it stops the test on a mismatch, so c.want is known to
    // hold a value when it is dereferenced below.
    ASSERT_EQ(id.has_value(), c.want.has_value());
    if (id) {
      EXPECT_EQ(id->bus, (*c.want)[0]);
      EXPECT_EQ(id->vid, (*c.want)[1]);
      EXPECT_EQ(id->pid, (*c.want)[2]);
    }
  }
}

// ---------------------------------------------------------------- enumeration

// A sysfs tree as the kernel lays it out: class/hidraw/hidrawN/device links
// to the HID device, whose parent is the USB interface and grandparent the
// USB device.
class FakeSysfs {
 public:
  fs::path root() const { return dir_.path() / "sys"; }

  // Returns the HID device folder.
  fs::path add(int number, const fs::path& hid_dir, const std::string& uevent,
               const std::optional<Bytes>& descriptor) {
    const fs::path dev = root() / "devices" / hid_dir;
    fs::create_directories(dev);
    write(dev / "uevent", uevent);
    // Without a descriptor the file is not created at all, which differs from an empty file. That
    // is how a test produces ENOENT for this node.
    if (descriptor) write(dev / "report_descriptor", std::string(descriptor->begin(), descriptor->end()));
    const fs::path node = root() / "class" / "hidraw" / ("hidraw" + std::to_string(number));
    // The node folder must exist before the link is placed inside it. It is a real folder here,
    // and only its device entry is a link into the devices tree.
    fs::create_directories(node);
    fs::create_directory_symlink(dev, node / "device");
    return dev;
  }
  // An absent product or serial leaves the file out. Values end in a newline as in sysfs, while
  // the tests expect strings without it, so the reader has to strip it.
  void usb_device(const fs::path& usb_dir, std::optional<std::string> product,
                  std::optional<std::string> serial) {
    const fs::path d = root() / "devices" / usb_dir;
    fs::create_directories(d);
    write(d / "idVendor", "1915\n");
    if (product) write(d / "product", *product + "\n");
    if (serial) write(d / "serial", *serial + "\n");
  }
  void usb_interface(const fs::path& dir) {
    fs::create_directories(root() / "devices" / dir);
    write(root() / "devices" / dir / "bInterfaceNumber", "00\n");
  }
  // ASSERT_NE returns from this helper only, and needs a void function. After a failed open the
  // calling test goes on, but is already marked as failed.
  static void write(const fs::path& p, const std::string& s) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
  }

 private:
  testing::TempDir dir_{"hid-sysfs"};
};

// Nodes are added as 10, 2, 3, so neither creation order nor text order gives the expected list:
// as text, hidraw10 sorts before hidraw2. The /dev prefix only builds path strings, and no such
// nodes are set up.
TEST(EnumerationTest, ReadsNodesInNumberOrderWithoutOpeningThem) {
  FakeSysfs sys;
  // hidraw10: a USB bridge with strings on the USB device.
  sys.usb_device("usb1/1-1", "Talvenor Bridge", "C0FFEE01");
  sys.usb_interface("usb1/1-1/1-1:1.0");
  sys.add(10, "usb1/1-1/1-1:1.0/0003:1915:520F.0001",
          "HID_ID=0003:00001915:0000520F\nHID_NAME=Talvenor Talvenor Bridge\nHID_UNIQ=uniq10\n",
          make_report_descriptor(0xF1DC, 0x01, 64, 64));
  // hidraw2: Bluetooth, no USB parent; the interface-like folder above must not be read.
  sys.usb_device("bt", "Controller", "not-ours");
  // This tree has the same depth as the USB ones, with product and serial files two levels above
  // the HID device. Only the bus number 5 in HID_ID sets it apart, so the result must be HID_NAME
  // and HID_UNIQ instead of "Controller" and "not-ours".
  sys.usb_interface("bt/hci0");
  sys.add(2, "bt/hci0/0005:1915:0001.0002", "HID_ID=0005:00001915:00000001\nHID_NAME=Badge\nHID_UNIQ=aa:bb\n",
          FIDO_DESCRIPTOR);
  // hidraw3: a USB device without a serial string falls back to HID_UNIQ.
  sys.usb_device("usb1/1-2", "Key", std::nullopt);
  sys.usb_interface("usb1/1-2/1-2:1.1");
  sys.add(3, "usb1/1-2/1-2:1.1/0003:1050:0407.0003", "HID_ID=0003:00001050:00000407\nHID_NAME=Yubi Key\nHID_UNIQ=\n",
          FIDO_DESCRIPTOR);
  // An entry whose name is not hidraw plus a number is passed over; the list still has three
  // items.
  fs::create_directories(sys.root() / "class" / "hidraw" / "not-a-node");

  const auto list = enumerate_hidraw(sys.root(), "/dev");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "/dev/hidraw2");
  EXPECT_EQ(list[1].path, "/dev/hidraw3");
  EXPECT_EQ(list[2].path, "/dev/hidraw10");

  const auto& bt = list[0];
  EXPECT_EQ(bt.bus, 5);
  EXPECT_EQ(bt.product_name, "Badge");
  EXPECT_EQ(bt.serial_number, "aa:bb");
  EXPECT_EQ(bt.usage_page, 0xF1D0);
  EXPECT_EQ(bt.error, 0);

  const auto& key = list[1];
  EXPECT_EQ(key.vid, 0x1050);
  EXPECT_EQ(key.pid, 0x0407);
  // The USB product string wins over HID_NAME when both exist.
  EXPECT_EQ(key.product_name, "Key");
  // An empty HID_UNIQ counts as no serial at all, not as an empty string.
  EXPECT_EQ(key.serial_number, std::nullopt);  // neither serial file nor HID_UNIQ
  EXPECT_EQ(key.report_size_in, 64u);
  EXPECT_EQ(key.report_size_out, 64u);

  const auto& bridge = list[2];
  EXPECT_EQ(bridge.number, 10);
  EXPECT_EQ(bridge.vid, 0x1915);
  EXPECT_EQ(bridge.pid, 0x520F);
  EXPECT_EQ(bridge.product_name, "Talvenor Bridge");
  EXPECT_EQ(bridge.serial_number, "C0FFEE01");
  EXPECT_EQ(bridge.usage_page, 0xF1DC);
  EXPECT_EQ(bridge.usage, 0x01);
  EXPECT_FALSE(bridge.uses_report_ids);
  // The path is the resolved device folder rather than the link under class/hidraw, hence the
  // canonical() on the expected side.
  EXPECT_EQ(bridge.sysfs_path,
            fs::canonical(sys.root() / "devices/usb1/1-1/1-1:1.0/0003:1915:520F.0001").string());
}

// One bad node must neither end the enumeration nor vanish from it: five nodes go in and five come
// out, each with its own errno.
TEST(EnumerationTest, ANodeThatCannotBeDescribedCarriesItsError) {
  FakeSysfs sys;
  const std::string uevent = "HID_ID=0003:00001915:0000520F\n";
  Bytes too_long = FIDO_DESCRIPTOR;
  too_long.resize(MAX_REPORT_DESCRIPTOR_SIZE + 1, 0);
  sys.add(0, "a/0003:1915:520F.0001", uevent, too_long);
  sys.add(1, "b/0003:1915:520F.0002", uevent, std::nullopt);
  sys.add(2, "c/0003:1915:520F.0003", uevent, Bytes{0x06, 0xD0});
  // The descriptor is valid here and only the HID_ID is missing. The report size is still expected
  // to be 0, so a node with an error never shows a usable size.
  sys.add(3, "d/0003:1915:520F.0004", "HID_NAME=x\n", FIDO_DESCRIPTOR);
  sys.add(4, "e/0003:1915:520F.0005", uevent, FIDO_DESCRIPTOR);
  // Removed after the link was made, so hidraw4/device points at nothing.
  fs::remove_all(sys.root() / "devices/e");

  const auto list = enumerate_hidraw(sys.root(), "/dev");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].error, EBADMSG);  // over 4096 bytes
  EXPECT_NE(list[0].error_message.find("4096"), std::string::npos);
  EXPECT_EQ(list[1].error, ENOENT);   // no report_descriptor
  EXPECT_EQ(list[1].vid, 0x1915);     // what was read stays
  EXPECT_EQ(list[2].error, EBADMSG);  // cut off
  EXPECT_EQ(list[3].error, EBADMSG);  // no HID_ID
  EXPECT_EQ(list[4].error, ENOENT);   // dangling device link
  for (const auto& d : list) {
    EXPECT_EQ(d.report_size_in, 0u);
    // The two errors used here map to the Windows numbers 2 (ENOENT) and 13 (EBADMSG).
    EXPECT_EQ(OsError::winerror_for(d.error), d.error == ENOENT ? 2 : 13);
  }
}

TEST(EnumerationTest, NoHidrawClassIsAnEmptyList) {
  testing::TempDir dir("hid-empty");
  EXPECT_TRUE(enumerate_hidraw(dir.path(), "/dev").empty());
}

TEST(EnumerationTest, TheLinuxBackendListsItsRootAndOpensByPath) {
  FakeSysfs sys;
  sys.add(4, "x/0003:1915:520F.0001", "HID_ID=0003:00001915:0000520F\n", FIDO_DESCRIPTOR);
  // The folder for device nodes stays empty: listing works from sysfs alone, and the later open
  // fails with ENOENT.
  testing::TempDir dev("hid-dev");
  LinuxHidBackend backend(sys.root(), dev.path());
  const auto list = backend.enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, (dev.path() / "hidraw4").string());
  // No such node in the device folder: not found, not device gone.
  try {
    backend.open(list[0].path, list[0].report_size_in);
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.winerror(), 2);
    EXPECT_FALSE(e.device_gone());
  }
}

// ---------------------------------------------------------------- connections

// A socketpair(AF_UNIX, SOCK_SEQPACKET) end stands in for the hidraw node:
// each message is one report, as on the character device.
struct SocketNode {
  // Owned by this struct. The value -1 marks it as closed already, so the destructor does not
  // close a number the process may have reused.
  int peer = -1;
  std::unique_ptr<HidrawConnection> conn;
  // Throws on failure because gtest's ASSERT macros cannot be used in a constructor. sv[0] passes
  // to the connection, which closes it; closing it here too would be a double close.
  explicit SocketNode(std::size_t report_size_in = 64, bool numbered = false) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    peer = sv[1];
    conn = std::make_unique<HidrawConnection>(sv[0], "/dev/hidraw-test", report_size_in, numbered);
  }
  ~SocketNode() {
    if (peer >= 0) ::close(peer);
  }
  void send(const Bytes& b) const { ASSERT_EQ(::write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Waits for one message. Both end of file and a read error come back as an empty vector, so an
  // empty result is how tests see that the connection has let go of its end. The 4096 bytes exceed
  // the largest report read through it, 1001 bytes.
  Bytes receive() const {
    Bytes b(4096);
    const ssize_t n = ::read(peer, b.data(), b.size());
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
  }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
};

TEST(HidrawConnectionTest, WritePrefixesReportIdZeroAndReadReturnsTheReport) {
  SocketNode node;
  const Bytes out = pattern(64, 0);  // starts with 0x00, which must survive
  node.conn->write_report(out);
  // The message is 65 bytes: the report ID 0, then the payload with its own leading 0. Input has
  // no such prefix when reports are unnumbered, so 64 bytes sent are 64 bytes read.
  Bytes want = {0x00};
  want.insert(want.end(), out.begin(), out.end());
  EXPECT_EQ(node.receive(), want);

  const Bytes in = pattern(64, 0x40);
  node.send(in);
  EXPECT_EQ(node.conn->read_report(Clock::now() + 5s), in);
}

TEST(HidrawConnectionTest, ANumberedReportLosesItsIdAndIsPaddedToTheInputSize) {
  // The ID 0x02 is removed and the three payload bytes are filled up with five zeros to the input
  // size 8. Numbered reports can differ in length, so a short one is no error here, unlike in the
  // unnumbered case.
  SocketNode node(8, true);
  node.send({0x02, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(node.conn->read_report(Clock::now() + 5s), (Bytes{0xAA, 0xBB, 0xCC, 0, 0, 0, 0, 0}));
}

TEST(HidrawConnectionTest, ReportsOfTheWrongLengthAreShortReads) {
  for (const std::size_t len : {std::size_t{10}, std::size_t{63}, std::size_t{65}, std::size_t{200}}) {
    SCOPED_TRACE(len);
    SocketNode node;
    node.send(Bytes(len, 0x11));
    try {
      node.conn->read_report(Clock::now() + 5s);
      FAIL() << "no error";
    } catch (const ShortTransferError& e) {
      EXPECT_FALSE(e.is_write());
      EXPECT_EQ(e.expected(), 64u);
      // The read buffer is one byte larger than the report, so 65 already shows that the message
      // was too long. For 200 bytes the rest of the message is cut off and the count stays 65.
      EXPECT_EQ(e.got(), std::min<std::size_t>(len, 65));  // read with one byte of room
      EXPECT_FALSE(e.device_gone());
    }
  }
}

TEST(HidrawConnectionTest, AShortWriteCountsTheReportIdByte) {
  // A pipe of one page takes part of a larger report and reports the count.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  // The kernel may round the size up, so the test works with the returned value. With 4096, the
  // write attempts 4196 payload bytes plus the ID, which is 4197, and 4096 are taken.
  const int size = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  ASSERT_GE(size, 4096);
  // Takes over p[1], so the test itself closes only the read end.
  HidrawConnection conn(p[1], "pipe", 64);
  try {
    conn.write_report(Bytes(static_cast<std::size_t>(size) + 100, 0x22));
    FAIL() << "no error";
  } catch (const ShortTransferError& e) {
    EXPECT_TRUE(e.is_write());
    EXPECT_EQ(e.expected(), static_cast<std::size_t>(size) + 101);
    EXPECT_EQ(e.got(), static_cast<std::size_t>(size));
  }
  ::close(p[0]);
}

TEST(HidrawConnectionTest, AClosedPeerIsDeviceGone) {
  {
    SocketNode node;
    node.close_peer();
    try {
      // End of file brings no errno with it, yet must surface as device gone with 1167.
      node.conn->read_report(Clock::now() + 5s);
      FAIL() << "no error";
    } catch (const OsError& e) {
      EXPECT_TRUE(e.device_gone()) << e.what();
      EXPECT_EQ(e.winerror(), 1167);
    }
    try {
      node.conn->write_report(Bytes(64));
      FAIL() << "no error";
    } catch (const OsError& e) {
      EXPECT_TRUE(e.device_gone()) << e.what();
    }
  }
  {
    // The peer goes while a read waits.
    SocketNode node;
    // A read without a deadline can end only through data, close, a stop or a lost peer. The
    // future is declared after the node, so its destructor waits for the thread before the node is
    // destroyed.
    auto reader = std::async(std::launch::async, [&] { return node.conn->read_report(std::nullopt); });
    // The pause makes it likely, not certain, that the reader is already waiting. If it starts
    // late it meets the closed peer at once, and the expected result is the same.
    std::this_thread::sleep_for(20ms);
    node.close_peer();
    try {
      reader.get();
      FAIL() << "no error";
    } catch (const OsError& e) {
      EXPECT_TRUE(e.device_gone()) << e.what();
    }
  }
}

TEST(HidrawConnectionTest, CloseReleasesTheNodeOnlyAfterTheLastCallReturns) {
  SocketNode node;
  auto reader = std::async(std::launch::async, [&] { return node.conn->read_report(std::nullopt); });
  std::this_thread::sleep_for(20ms);
  node.conn->close();
  try {
    reader.get();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ECANCELED);
    EXPECT_EQ(e.winerror(), 995);
  }
  // The node's descriptor is gone now: the peer sees end of file.
  EXPECT_TRUE(node.receive().empty());
}

// close() on one thread while a read returns on another: the wake-up write and the release are
// ordered (the race checker fails this when the leaving read closes the eventfd under the
// write), and the node is released once, after both.
TEST(HidrawConnectionTest, CloseRacingAReturningCallReleasesOnceAfterBoth) {
  // The pause before close steps through 0, 200, 400, 600 and 800 microseconds, eight rounds each,
  // so close lands at different points of the read's start and wait.
  for (int round = 0; round < 40; ++round) {
    SocketNode node;
    // Holds the reader until the main thread is ready, so that thread start-up time does not
    // swallow the short pauses.
    std::atomic<bool> go{false};
    auto reader = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      try {
        // The deadline bounds a lost wake-up: the read would then end with ETIMEDOUT and fail the
        // comparison below instead of hanging.
        node.conn->read_report(Clock::now() + 5s);
        return 0;
      } catch (const OsError& e) {
        return e.error_number();
      }
    });
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    node.conn->close();
    EXPECT_EQ(reader.get(), ECANCELED);
    // Polling with a limit comes first because receive() would block for good if the connection's
    // end were still open.
    pollfd p{node.peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the node was not released";
    EXPECT_TRUE(node.receive().empty());  // end of file: the connection's end is closed
  }
}

TEST(HidrawConnectionTest, AWriteBlockedOnAFullNodeWakesOnClose) {
  SocketNode node;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(node.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // Fill the node until a write would block.
  auto writer = std::async(std::launch::async, [&] {
    // The count is only an upper bound, about 100 MB in total. The loop is meant to end through
    // the exception that close() causes.
    for (int i = 0; i < 100000; ++i) node.conn->write_report(Bytes(1000, 0x33));
  });
  // A timeout here proves that the writer is stuck: it has neither finished nor failed.
  ASSERT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  node.conn->close();
  try {
    writer.get();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ECANCELED);
  }
}

// A write the device does not take ends at its deadline or at a stop request, as a
// read does; the connection stays open and writes again once the node drains.
TEST(HidrawConnectionTest, AWriteBlockedOnAFullNodeEndsAtItsDeadlineOrStop) {
  SocketNode node;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(node.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // Fill the node until a write would wait.
  int queued = 0;
  // Counts the reports that were accepted. The write that times out is not counted and must leave
  // nothing in the node.
  for (; queued < 100000; ++queued) {
    try {
      node.conn->write_report(Bytes(1000, 0x33), Clock::now() - 1s);  // a past deadline still tries once
    } catch (const TimeoutError&) {
      break;
    }
  }
  ASSERT_GT(queued, 0);
  // Shows that the loop ended through a timeout and not by running out of rounds.
  ASSERT_LT(queued, 100000);

  auto start = Clock::now();
  EXPECT_THROW(node.conn->write_report(Bytes(1000, 0x44), start + 50ms), TimeoutError);
  EXPECT_GE(Clock::now() - start, 50ms);

  std::stop_source stop;
  auto writer = std::async(std::launch::async, [&] {
    node.conn->write_report(Bytes(1000, 0x55), std::nullopt, stop.get_token());
  });
  ASSERT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  start = Clock::now();
  stop.request_stop();
  try {
    writer.get();
    // TimeoutError derives from OsError, so its handler has to come first; otherwise a timeout
    // would be judged by the ECANCELED check alone.
    FAIL() << "no error";
  } catch (const TimeoutError& e) {
    FAIL() << e.what();
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ECANCELED) << e.what();
  }
  EXPECT_LT(Clock::now() - start, 2s);
  // A stop already requested writes nothing.
  try {
    node.conn->write_report(Bytes(1000, 0x66), std::nullopt, stop.get_token());
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ECANCELED) << e.what();
  }
  // Drains exactly the accepted reports, each 1000 bytes plus the ID. The next report must then be
  // the 0x77 one, which proves that the timed-out and stopped writes queued neither whole nor
  // partial reports.
  for (int i = 0; i < queued; ++i) ASSERT_EQ(node.receive().size(), 1001u);
  node.conn->write_report(Bytes(1000, 0x77), Clock::now() + 5s);
  EXPECT_EQ(node.receive(), [] {
    Bytes b(1001, 0x77);
    b[0] = 0;
    return b;
  }());
}

// ---------------------------------------------------------------- one contract

// Hidraw and the virtual bus keep the same contract; each rig gives a
// connection and a way to feed it.
struct Rig {
  std::unique_ptr<ReportConnection> conn;
  std::function<void(const Bytes&)> push;
  // Only holds ownership of whatever stands behind the connection. The shared pointer remembers
  // the real deleter, so one field serves both backends.
  std::shared_ptr<void> keep;
};

Rig socket_rig() {
  auto node = std::make_shared<SocketNode>();
  Rig r;
  // The connection moves out to the rig, while the node stays behind to own the peer end.
  r.conn = std::move(node->conn);
  // The raw pointer is valid only as long as keep holds the node, so push must not be used after
  // the rig is gone.
  r.push = [n = node.get()](const Bytes& b) { n->send(b); };
  r.keep = node;
  return r;
}

Rig bus_rig() {
  auto bus = std::make_shared<VirtualHidBus>();
  auto dev = bus->plug({.vid = 0x1915, .pid = 0x520F}, make_report_descriptor(0xF1DC, 1, 64, 64));
  Rig r;
  // The input size 64 matches the descriptor given to plug(). The push function shares ownership
  // of the device, and keep holds the bus.
  r.conn = bus->open(dev->path(), 64);
  r.push = [dev](const Bytes& b) { dev->push_input(b); };
  r.keep = bus;
  return r;
}

// The parameter is a factory function rather than a finished rig, so each test gets a fresh, open
// connection.
class ConnectionContractTest : public ::testing::TestWithParam<Rig (*)()> {};

// Passes only for error 995 / ECANCELED. A timeout is caught first to give a clear message, and
// exceptions that are not OsError go through to the caller.
void expect_cancelled(const std::function<void()>& f) {
  try {
    f();
    FAIL() << "no error";
  } catch (const TimeoutError& e) {
    FAIL() << "timed out: " << e.what();
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), ECANCELED) << e.what();
    EXPECT_EQ(e.winerror(), 995);
    EXPECT_FALSE(e.device_gone());
  }
}

TEST_P(ConnectionContractTest, CloseWakesAWaitingReadAndFailsLaterCalls) {
  Rig rig = GetParam()();
  auto reader = std::async(std::launch::async, [&] { return rig.conn->read_report(std::nullopt); });
  std::this_thread::sleep_for(20ms);
  rig.conn->close();
  expect_cancelled([&] { reader.get(); });
  // The deadline has passed as well, but a closed connection must report cancellation and not a
  // timeout.
  expect_cancelled([&] { rig.conn->read_report(Clock::now()); });
  expect_cancelled([&] { rig.conn->write_report(Bytes(64)); });
  rig.conn->close();  // a second close does nothing
}

TEST_P(ConnectionContractTest, AStopRequestedBeforeAWriteFailsItAndLeavesTheConnectionOpen) {
  Rig rig = GetParam()();
  std::stop_source stop;
  stop.request_stop();
  // The deadline is still five seconds away and nothing blocks the write, so only the stop request
  // can make it fail. The second write shows that the stop belonged to that call and not to the
  // connection.
  expect_cancelled([&] { rig.conn->write_report(Bytes(64), Clock::now() + 5s, stop.get_token()); });
  std::stop_source fresh;
  rig.conn->write_report(Bytes(64), Clock::now() + 5s, fresh.get_token());
}

TEST_P(ConnectionContractTest, CancellationWakesOnlyItsOwnRead) {
  Rig rig = GetParam()();
  std::stop_source stop;
  auto reader = std::async(std::launch::async, [&] { return rig.conn->read_report(std::nullopt, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  expect_cancelled([&] { reader.get(); });
  // A stop already requested fails at once; the connection itself stays open.
  expect_cancelled([&] { rig.conn->read_report(std::nullopt, stop.get_token()); });
  // A cancelled read must not leave its wake-up pending, or this read with a fresh token would
  // fail instead of returning the report.
  rig.push(pattern(64, 9));
  std::stop_source fresh;
  EXPECT_EQ(rig.conn->read_report(Clock::now() + 5s, fresh.get_token()), pattern(64, 9));
}

TEST_P(ConnectionContractTest, DeadlineTimesOutButAQueuedReportIsStillReturned) {
  Rig rig = GetParam()();
  const auto start = Clock::now();
  EXPECT_THROW(rig.conn->read_report(start + 30ms), TimeoutError);
  EXPECT_GE(Clock::now() - start, 30ms);
  // A past deadline drains what is queued, in order, then times out.
  rig.push(pattern(64, 1));
  rig.push(pattern(64, 2));
  // Queued data is looked at before the deadline. With the order reversed, a reader that polls
  // with a past deadline would never receive anything.
  EXPECT_EQ(rig.conn->read_report(Clock::now() - 1s), pattern(64, 1));
  EXPECT_EQ(rig.conn->read_report(Clock::now()), pattern(64, 2));
  EXPECT_THROW(rig.conn->read_report(Clock::now()), TimeoutError);
}

TEST_P(ConnectionContractTest, AReportPushedWhileReadingWakesTheReader) {
  Rig rig = GetParam()();
  auto reader = std::async(std::launch::async, [&] { return rig.conn->read_report(Clock::now() + 5s); });
  std::this_thread::sleep_for(10ms);
  rig.push(pattern(64, 7));
  EXPECT_EQ(reader.get(), pattern(64, 7));
}

// The names follow the order of Values: index 0 is the socket rig, and any other index becomes
// "bus". A third backend needs its own name here, because gtest requires unique test names.
INSTANTIATE_TEST_SUITE_P(Backends, ConnectionContractTest, ::testing::Values(&socket_rig, &bus_rig),
                         [](const auto& info) { return info.index == 0 ? std::string("hidraw") : std::string("bus"); });

}  // namespace
}  // namespace talvenor::platform::hid
