/*
 * Exercises the USB badge code from its plain functions up to the running thread: serial and MAC
 * forms, the badge-or-bridge rule, enumeration over fake device and HID trees, the polling
 * watcher, and its installation. The watcher tests script its inputs through Sources and move a
 * FakeClock by hand, so settling, retry and spacing times are exact. Data goes from the
 * enumeration to the badge set, then to the reader map and the release of a linked badge. Steps
 * matter: a poll judges only the time that was advanced before it. The thread tests also use
 * bounded real waits, so that a broken build fails instead of hanging.
 */
#include "logon/presence/cp_usb_badges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "platform/device_tree_fake.h"
#include "platform/hid_fake.h"
#include "platform/smartcard_fake.h"

namespace talvenor::logon::cp_usb_badges {
namespace {

namespace sc = platform::smartcard;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using platform::DeviceNodeKind;

constexpr const char* kLogger = "talvenor_durer.cp_usb_badges";

// ---- identities ------------------------------------------------------------------------

TEST(UsbIdentityTest, SerialToMac) {
  // Outer whitespace is stripped, and colons and hyphens may stand anywhere, but what is left must
  // be exactly twelve hex digits. An inner space therefore rejects the serial. The last two rows
  // guard the length check: an embedded NUL brings the string to twelve bytes, and a two-byte
  // UTF-8 letter brings it to twelve characters, yet neither is a hex digit.
  const struct {
    std::optional<std::string> serial;
    std::optional<std::string> mac;
  } cases[] = {
      {"A1B2C3D4E5F6", "A1:B2:C3:D4:E5:F6"},
      {" a1:b2-c3d4e5f6 ", "A1:B2:C3:D4:E5:F6"},
      {"\ta1b2c3d4e5f6\n", "A1:B2:C3:D4:E5:F6"},
      {"A1 B2 C3 D4 E5 F6", std::nullopt},
      {"A1B2C3D4E5", std::nullopt},
      {"A1B2C3D4E5F6A7", std::nullopt},
      {"A1B2C3D4E5G6", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {std::string("A1B2C3D4E5F\0", 12), std::nullopt},
      {"A1B2C3D4E5F\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serial_to_mac(c.serial), c.mac) << c.serial.value_or("<none>");
    // The serial is stripped here first because mac_to_serial keeps outer spaces, while
    // serial_to_mac drops them. Without the strip the padded rows would differ.
    if (c.mac) { EXPECT_EQ(mac_to_serial(*c.mac), mac_to_serial(std::string(core::pytext::strip(*c.serial)))); }
  }
}

// Both functions are total: they reshape whatever they get and do not validate it. Reversal works
// on the groups between colons, however many there are, so "a1:b2" gives "b2:a1", and a hyphenated
// string is a single group that comes back unchanged. Empty outer groups survive too, which is why
// ":A1:" maps to itself. A missing value becomes an empty string.
TEST(UsbIdentityTest, MacToSerialAndReversed) {
  EXPECT_EQ(mac_to_serial("a1-b2-c3-d4-e5-f6"), "A1B2C3D4E5F6");
  EXPECT_EQ(mac_to_serial(std::nullopt), "");
  EXPECT_EQ(mac_to_serial(" a1:b2 "), " A1B2 ");
  EXPECT_EQ(reversed_mac("A1:B2:C3:D4:E5:F6"), "F6:E5:D4:C3:B2:A1");
  EXPECT_EQ(reversed_mac("a1:b2"), "b2:a1");
  EXPECT_EQ(reversed_mac("A1-B2-C3"), "A1-B2-C3");
  EXPECT_EQ(reversed_mac(""), "");
  EXPECT_EQ(reversed_mac(":A1:"), ":A1:");
  EXPECT_EQ(reversed_mac(std::nullopt), "");
}

// Rows are classes by interface number, then whether the HID list was read, then the management
// usage. Usage 1 or 2 decides alone; any other value, such as 3 or 7, falls through to the class
// of interface 1. There "HIDClass", compared without case or outer spaces, means a bridge only if
// the HID list was not read. If it was read and showed no usage, the answer stays open. Another
// class, even an empty one, means a badge, and no interface 1 means no answer.
TEST(UsbIdentityTest, LooksLikeBridge) {
  const auto hid = [](std::string cls) { return std::map<int, std::string>{{0, "HIDClass"}, {1, std::move(cls)}}; };
  const struct {
    Interfaces in;
    std::optional<bool> want;
  } cases[] = {
      {{{{1, "SmartCardReader"}}, std::nullopt, 1}, true},
      {{hid("HIDClass"), std::nullopt, 2}, false},
      {{{{0, "HIDClass"}}, std::nullopt, 3}, std::nullopt},
      {{}, std::nullopt},
      {{{{0, "HIDClass"}}, true, std::nullopt}, std::nullopt},
      {{hid(" hidclass "), std::nullopt, std::nullopt}, true},
      {{hid("HIDCLASS"), true, std::nullopt}, std::nullopt},
      {{hid("HIDClass"), false, std::nullopt}, true},
      {{hid("SmartCardReader"), true, std::nullopt}, false},
      {{hid(""), std::nullopt, std::nullopt}, false},
      {{hid(""), true, 7}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_bridge(c.in), c.want) << i++;
  }
}

// ---- enumeration --------------------------------------------------------------------------

constexpr const char* kBadge = "USB\\VID_1915&PID_520B\\A1B2C3D4E5F6";
constexpr const char* kBridge = "USB\\VID_1915&PID_520B\\C0FFEE123456";

class EnumerationTest : public ::testing::Test {
 protected:
  // Builds the composite device with its two interfaces as children and a HID node below interface
  // 0. The parent ids must match exactly the ids added before, since the tree is tied together by
  // them. Interface 0 is a HID interface in every device made here, so only cls1 varies: 0x0B is
  // read back as "SmartCardReader", 0x03 as "HIDClass", and no value as an empty class.
  void add_device(const std::string& id, const std::string& sysfs, std::optional<std::uint8_t> cls1) {
    tree.add(DeviceNodeKind::usb_device, id);
    tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_00\\" + sysfs + ":1.0", id).interface_class =
        0x03;
    tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_01\\" + sysfs + ":1.1", id).interface_class =
        cls1;
    tree.add(DeviceNodeKind::hid, "HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B." + sysfs,
             "USB\\VID_1915&PID_520B&MI_00\\" + sysfs + ":1.0");
  }
  // The HID node is joined to the USB device by serial number alone, not by tree position, so the
  // serial must match the last part of the device id, though its case may differ.
  void plug_hid(const std::string& serial, std::uint16_t usage, std::uint16_t page = MGMT_USAGE_PAGE) {
    platform::hid::HidNodeRecord rec;
    rec.vid = 0x1915;
    rec.pid = 0x520B;
    rec.serial_number = serial;
    bus.plug(rec, platform::hid::make_report_descriptor(page, usage, 64, 64));
  }

  platform::FakeDeviceTree tree;
  platform::hid::VirtualHidBus bus;
};

// Two of the four USB devices survive. The result is keyed by the upper-case serial even where the
// id or the HID serial was lower case. A device whose last id part is not twelve hex digits is
// dropped, as are one of another vendor and an interface that has no parent to attach to.
TEST_F(EnumerationTest, DevicesWithClassesAndUsages) {
  add_device(kBadge, "1-1", 0x0B);
  add_device("usb\\vid_1915&pid_520b\\c0ffee123456", "1-2", 0x03);  // found in lower case
  add_device("USB\\VID_1915&PID_520B\\5&1A2B3C4D&0&3", "1-3", 0x0B);  // no usable serial
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_046D&PID_C52B\\4C2B0E1234AB");
  tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_02\\orphan:1.2");  // no parent
  plug_hid("A1B2C3D4E5F6", 2);
  plug_hid("c0ffee123456", 1);
  plug_hid("A1B2C3D4E5F6", 2, 0xF1D0);  // another page: not a management node

  const DeviceMap got = cofferon_usb_devices(tree, bus);
  const DeviceMap want = {
      {"A1B2C3D4E5F6", {{{0, "HIDClass"}, {1, "SmartCardReader"}}, true, 2}},
      {"C0FFEE123456", {{{0, "HIDClass"}, {1, "HIDClass"}}, true, 1}},
  };
  EXPECT_EQ(got, want);
}

// Two management nodes with one serial but different usages cancel out: mgmt_usages records 0 for
// the serial, and the device then carries no usage at all. This keeps the outcome independent of
// the order in which the nodes are listed.
TEST_F(EnumerationTest, UnreadableClassConflictingUsagesAndAFailedHidList) {
  add_device(kBadge, "1-1", std::nullopt);
  tree.add(DeviceNodeKind::usb_device, kBridge);  // composite without interfaces
  plug_hid("A1B2C3D4E5F6", 1);
  plug_hid("A1B2C3D4E5F6", 2);
  DeviceMap got = cofferon_usb_devices(tree, bus);
  EXPECT_EQ(got.at("A1B2C3D4E5F6"), (Interfaces{{{0, "HIDClass"}, {1, ""}}, true, std::nullopt}));
  EXPECT_EQ(got.at("C0FFEE123456"), (Interfaces{{}, true, std::nullopt}));
  EXPECT_EQ(mgmt_usages(bus), (UsageMap{{"A1B2C3D4E5F6", 0}}));

  struct Failing : platform::hid::HidBackend {
    std::vector<platform::hid::HidDeviceInfo> enumerate() override { throw platform::OsError(EACCES); }
    std::unique_ptr<platform::hid::ReportConnection> open(const std::string&, std::size_t, bool) override {
      return nullptr;
    }
  } failing;
  core::logging::ScopedCapture cap(kLogger);
  got = cofferon_usb_devices(tree, failing);
  // The missing second field records that the HID list could not be read, unlike the true above.
  // looks_like_bridge depends on the difference: with the list unread it may fall back on the
  // class of interface 1.
  EXPECT_EQ(got.at("A1B2C3D4E5F6"), (Interfaces{{{0, "HIDClass"}, {1, ""}}, std::nullopt, std::nullopt}));
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "usb_badges: HID usage read failed");
  EXPECT_NE(cap.records()[0].exc_text.find("SetupDiGetClassDevs(HID) failed"), std::string::npos);

  // A device list that cannot be read must throw and not return an empty map. The watcher counts
  // an empty map as a missed poll, but keeps its last answer after an error.
  tree.set_listable(false);
  try {
    cofferon_usb_devices(tree, bus);
    FAIL() << "no error";
  } catch (const platform::OsError& e) {
    EXPECT_STREQ(e.what(), "SetupDiGetClassDevs failed");
  }
}

// Readers are tied to a badge by the serial of their parent device, and the maker's name is
// matched without case. The "EXT" reader is passed over although it is listed first for its
// serial, and of the two plain readers left, "Cofferon 1" is kept. A reader without a parent
// serial cannot be assigned and is left out.
TEST(UsbReaderMapTest, MakerReadersByParentSerial) {
  sc::FakeSmartCard api;
  api.add_reader("ACME Reader 0", "0000AAAA0000");
  api.add_reader("TALVENOR Cofferon 0", "A1B2C3D4E5F6");
  api.add_reader("Talvenor Cofferon EXT 1", "C0FFEE123456");
  api.add_reader("Talvenor Cofferon 1", "C0FFEE123456");
  api.add_reader("Talvenor Cofferon 2", "C0FFEE123456");
  api.add_reader("Talvenor Cofferon 3");  // no parent serial
  EXPECT_EQ(usb_reader_map(api),
            (ReaderMap{{"A1B2C3D4E5F6", "TALVENOR Cofferon 0"}, {"C0FFEE123456", "Talvenor Cofferon 1"}}));
  EXPECT_EQ(api.open_contexts(), 0);

  // An empty map and no map are different answers. No readers, or no smart card service, gives an
  // empty map; a failed listing gives nullopt, which the watcher retries at its next poll instead
  // of waiting. The context must be closed on the failure path as well.
  sc::FakeSmartCard none;
  EXPECT_EQ(usb_reader_map(none), ReaderMap{});
  none.add_reader("Talvenor Cofferon 1", "C0FFEE123456");
  none.fail_next_list(sc::SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(usb_reader_map(none), std::nullopt);
  EXPECT_EQ(none.open_contexts(), 0);
  none.set_service(false);
  EXPECT_EQ(usb_reader_map(none), ReaderMap{});
}

// ---- watcher --------------------------------------------------------------------------------

const Interfaces kBadgeIf{{{0, "HIDClass"}, {1, "SmartCardReader"}}, true, 2};
const Interfaces kBridgeIf{{{0, "HIDClass"}, {1, "HIDClass"}}, true, 1};
// The HID list was read, yet there is neither a usage nor an interface 1, so looks_like_bridge
// gives no verdict. Such a device must be reported as neither badge nor bridge.
const Interfaces kUndecided{{{0, "HIDClass"}}, true, std::nullopt};

// The watcher's sources, scripted by the test.
struct Sources {
  // Held by the scripted callbacks, because in the thread tests the poll thread runs them while
  // the test reads the counters.
  std::mutex mu;
  DeviceMap devices;
  bool enum_fails = false;
  int enum_calls = 0;
  std::optional<ReaderMap> readers = ReaderMap{};
  bool readers_fail = false;
  int reader_calls = 0;
  std::set<std::string> bridges;
  std::map<std::string, std::string> linked;
  std::vector<std::string> released;
  ReleaseResult release_result{true, ""};

  // The returned callback points back at this object, so Sources has to outlive the watcher that
  // holds it. The same goes for the other callbacks below.
  UsbBadgeWatcher::Enumerate enumerate() {
    return [this]() -> std::optional<DeviceMap> {
      std::lock_guard lk(mu);
      ++enum_calls;
      if (enum_fails) throw std::runtime_error("SetupDiGetClassDevs failed");
      return devices;
    };
  }
  // Scripts three outcomes: a map, nullopt for no answer, and an exception. The call is counted
  // before it can throw, so failed attempts show up in reader_calls too.
  UsbBadgeWatcher::ReaderMapFn reader_map() {
    return [this]() -> std::optional<ReaderMap> {
      std::lock_guard lk(mu);
      ++reader_calls;
      if (readers_fail) throw std::runtime_error("no winscard");
      return readers;
    };
  }
  UsbBadgeWatcher::BridgeSerials bridge_serials() {
    return [this]() -> std::optional<std::set<std::string>> {
      std::lock_guard lk(mu);
      return bridges;
    };
  }
  void releaser(UsbBadgeWatcher& w) {
    w.set_releaser(
        [this]() -> std::optional<std::map<std::string, std::string>> {
          std::lock_guard lk(mu);
          return linked;
        },
        [this](const std::string& mac) {
          std::lock_guard lk(mu);
          released.push_back(mac);
          return release_result;
        });
  }
};

class WatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<UsbBadgeWatcher> make() {
    return std::make_unique<UsbBadgeWatcher>(src.bridge_serials(), src.enumerate(), src.reader_map(), clock);
  }
  void tick(double sec = 1.5) {
    clock.advance(std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(sec)));
  }
  Sources src;
  core::FakeClock clock;
};

// Asking for the badges before any poll runs one enumeration on the spot and keeps the result, so
// later queries do not enumerate again. The bridge list and a lookup of an empty or missing
// address do not trigger it. This first answer never reads the reader map, hence the empty reader
// name.
TEST_F(WatcherTest, FirstAnswerBeforeThePollAndQueries) {
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}, {"C0FFEE123456", kBridgeIf}, {"0A0B0C0D0E0F", kUndecided},
                 {"BADBADBADBAD", kBadgeIf}};
  src.bridges = {"ba:db:ad:ba:db:ad"};
  src.readers = ReaderMap{{"A1B2C3D4E5F6", "Talvenor Cofferon 0"}};
  auto w = make();
  EXPECT_EQ(w->bridge_macs(), std::set<std::string>{});
  EXPECT_FALSE(w->has(""));
  EXPECT_FALSE(w->has(std::nullopt));
  EXPECT_EQ(src.enum_calls, 0);
  EXPECT_EQ(w->badges(), (BadgeMap{{"A1:B2:C3:D4:E5:F6", ""}}));
  EXPECT_EQ(src.enum_calls, 1);
  EXPECT_EQ(src.reader_calls, 0);
  EXPECT_TRUE(w->has("a1-b2-c3-d4-e5-f6"));
  // The lookup evens out case and hyphens but does not insert separators, so a bare serial does
  // not match.
  EXPECT_FALSE(w->has("A1B2C3D4E5F6"));
  EXPECT_EQ(w->macs(), std::set<std::string>{"A1:B2:C3:D4:E5:F6"});
  EXPECT_EQ(src.enum_calls, 1);

  core::logging::ScopedCapture cap(kLogger);
  w->poll_once();
  // The adopted bridge counts as a bridge whatever its interfaces say.
  EXPECT_EQ(w->bridge_macs(), (std::set<std::string>{"BA:DB:AD:BA:DB:AD", "C0:FF:EE:12:34:56"}));
  EXPECT_EQ(w->badges(), (BadgeMap{{"A1:B2:C3:D4:E5:F6", ""}}));
  EXPECT_TRUE(cap.messages().empty());  // known from the first answer: no arrival line
  // The reader was first seen in the poll just before, and its name is published once it has been
  // there for 4 s. The first answer did not start that time, as it read no readers.
  tick(4.0);
  w->poll_once();
  EXPECT_EQ(w->badges(), (BadgeMap{{"A1:B2:C3:D4:E5:F6", "Talvenor Cofferon 0"}}));
  EXPECT_EQ(cap.messages(),
            std::vector<std::string>{"usb_badges: badge A1:B2:C3:D4:E5:F6 reader is Talvenor Cofferon 0"});
}

// Follows one badge through its life. It arrives at 1.5 s; at 5.4 s its reader is 3.9 s old and
// still withheld, and at 5.5 s the name appears. The reader map key is lower case here, so
// matching it to the badge must ignore case. The expected log has a single arrival line, since a
// badge that comes back after one missed poll was never dropped, but two reader lines, since its
// reader settles anew.
TEST_F(WatcherTest, ArrivalSettlingMissedPollAndDeparture) {
  auto w = make();
  core::logging::ScopedCapture cap(kLogger);
  w->poll_once();
  EXPECT_EQ(src.reader_calls, 0);  // no badge: no reader map
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  src.readers = ReaderMap{{"a1b2c3d4e5f6", "Talvenor Cofferon 0"}};
  tick();
  w->poll_once();
  EXPECT_EQ(w->badges(), (BadgeMap{{"A1:B2:C3:D4:E5:F6", ""}}));
  tick(3.9);
  w->poll_once();
  EXPECT_EQ(w->badges().at("A1:B2:C3:D4:E5:F6"), "");
  tick(0.1);
  w->poll_once();
  EXPECT_EQ(w->badges().at("A1:B2:C3:D4:E5:F6"), "Talvenor Cofferon 0");

  // One missed poll keeps the badge with its reader; a return resettles the reader.
  src.devices.clear();
  tick();
  w->poll_once();
  EXPECT_EQ(w->badges(), (BadgeMap{{"A1:B2:C3:D4:E5:F6", "Talvenor Cofferon 0"}}));
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  tick();
  w->poll_once();
  EXPECT_EQ(w->badges().at("A1:B2:C3:D4:E5:F6"), "");
  tick(4.0);
  w->poll_once();
  // Two misses in a row: gone.
  src.devices.clear();
  tick();
  w->poll_once();
  tick();
  w->poll_once();
  EXPECT_TRUE(w->badges().empty());
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "usb_badges: badge A1:B2:C3:D4:E5:F6 plugged in by USB (reader not up yet)",
                                "usb_badges: badge A1:B2:C3:D4:E5:F6 reader is Talvenor Cofferon 0",
                                "usb_badges: badge A1:B2:C3:D4:E5:F6 reader is Talvenor Cofferon 0",
                                "usb_badges: badge A1:B2:C3:D4:E5:F6 unplugged from USB",
                            }));
}

// Three intervals decide when the reader map is read. With no answer it is asked at each poll.
// With an answer that lacks the badge's reader it is asked every 3 s, here at 0, 3.0 and 6.0. Once
// the reader is known it is asked every 30 s.
TEST_F(WatcherTest, ReaderMapSchedule) {
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  src.readers = std::nullopt;  // never answers
  auto w = make();
  for (int i = 0; i < 3; ++i) {
    w->poll_once();
    tick();
  }
  EXPECT_EQ(src.reader_calls, 3);
  src.readers = ReaderMap{};  // answers, but without our reader: retried every 3 s
  src.reader_calls = 0;
  for (int i = 0; i < 5; ++i) {  // t = 0, 1.5, 3.0, 4.5, 6.0
    w->poll_once();
    tick();
  }
  EXPECT_EQ(src.reader_calls, 3);
  src.readers = ReaderMap{{"A1B2C3D4E5F6", "R"}};
  tick(3.0);
  w->poll_once();
  src.reader_calls = 0;
  // Nineteen steps of 1.5 s make 28.5 s, just short of the refresh; the twentieth poll below
  // reaches 30 s and reads the map once.
  for (int i = 0; i < 19; ++i) {  // reader known: only the 30 s refresh
    tick();
    w->poll_once();
  }
  EXPECT_EQ(src.reader_calls, 0);
  tick();
  w->poll_once();
  EXPECT_EQ(src.reader_calls, 1);
  // A failing reader map keeps the last one.
  core::logging::ScopedCapture cap(kLogger);
  src.readers_fail = true;
  // A new badge makes a read due at once, even though the last one was only 1.5 s ago and the
  // retry interval is 3 s. That read fails, and the older badge must keep the reader name from the
  // last good map.
  src.devices["0A0B0C0D0E0F"] = kBadgeIf;
  tick();
  w->poll_once();
  EXPECT_TRUE(cap.contains("usb_badges: reader map failed"));
  EXPECT_EQ(w->badges().at("A1:B2:C3:D4:E5:F6"), "R");
}

// Three failing polls in a row would be enough to drop a badge if they counted as misses; they do
// not, so the badge stays. The warning is given once per run of failures, and the single good poll
// in between arms it again, which makes two.
TEST_F(WatcherTest, FailingEnumerationKeepsTheAnswerAndWarnsOncePerRun) {
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  auto w = make();
  w->poll_once();
  core::logging::ScopedCapture cap(kLogger);
  src.enum_fails = true;
  for (int i = 0; i < 3; ++i) {
    tick();
    w->poll_once();
  }
  EXPECT_EQ(w->badges(), (BadgeMap{{"A1:B2:C3:D4:E5:F6", ""}}));
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING).size(), 1u);
  src.enum_fails = false;
  w->poll_once();
  src.enum_fails = true;
  w->poll_once();
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING).size(), 2u);
}

// The bridge may list the badge with its bytes reversed and with hyphens. The release must name
// the address in the bridge's byte order, in upper case with colons, while the log keeps the
// badge's own address.
TEST_F(WatcherTest, ReleasesALinkedBadgeUnderItsLinkedForm) {
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  src.linked = {{"f6-e5-d4-c3-b2-a1", "primary"}};  // reversed byte order, hyphens
  auto w = make();
  w->poll_once();  // no releaser yet
  EXPECT_TRUE(src.released.empty());
  src.releaser(*w);
  core::logging::ScopedCapture cap(kLogger);
  tick();
  w->poll_once();
  EXPECT_EQ(src.released, std::vector<std::string>{"F6:E5:D4:C3:B2:A1"});
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "usb_badges: A1:B2:C3:D4:E5:F6 is plugged in by USB AND linked to the bridge (primary "
                                "slot) -- releasing the BLE link so Windows sees one card through one reader",
                                "usb_badges: release of A1:B2:C3:D4:E5:F6 done"}));
  // Still linked: again only after 20 s; a failed release is spaced the same.
  src.release_result = {false, "Bridge busy"};
  tick(18.0);
  w->poll_once();
  EXPECT_EQ(src.released.size(), 1u);
  tick(2.0);
  w->poll_once();
  EXPECT_EQ(src.released.size(), 2u);
  EXPECT_TRUE(cap.contains("usb_badges: release of A1:B2:C3:D4:E5:F6 did not complete (Bridge busy)"));
  // Unplugged (two misses) and plugged again: released at once.
  src.devices.clear();
  // No time passes between these two polls: misses are counted in polls, not seconds. Dropping the
  // badge also forgets when it was last released, so the release after replugging comes 1.5 s
  // after the previous one and not 20 s.
  w->poll_once();
  w->poll_once();
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  tick();
  w->poll_once();
  EXPECT_EQ(src.released.size(), 3u);
}

// Errors from either bridge callback are logged and end only that step of the poll. A failed read
// of the links does not start the 20 s spacing, so the release is already tried at the next poll,
// 1.5 s later.
TEST_F(WatcherTest, FailingLinkReaderOrReleaseKeepsPolling) {
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  auto w = make();
  int calls = 0;
  w->set_releaser([&]() -> std::optional<std::map<std::string, std::string>> {
    if (++calls == 1) throw std::runtime_error("transport gone");
    return std::map<std::string, std::string>{{"A1:B2:C3:D4:E5:F6", "secondary"}};
  }, [](const std::string&) -> ReleaseResult { throw std::runtime_error("executor gone"); });
  core::logging::ScopedCapture cap(kLogger);
  w->poll_once();
  EXPECT_TRUE(cap.contains("usb_badges: connected read failed"));
  tick();
  w->poll_once();
  EXPECT_TRUE(cap.contains("usb_badges: releasing A1:B2:C3:D4:E5:F6 failed"));
  EXPECT_EQ(w->badges().size(), 1u);
}

// The same failure has two outcomes. The first answer, made on request, gives up and is empty,
// while a poll goes on with an empty set of bridges and still finds the badge.
TEST_F(WatcherTest, FailingBridgeListCountsAsNoBridges) {
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  UsbBadgeWatcher w([]() -> std::optional<std::set<std::string>> { throw std::runtime_error("no service"); },
                    src.enumerate(), src.reader_map(), clock);
  core::logging::ScopedCapture cap(kLogger);
  EXPECT_TRUE(w.badges().empty());  // the first answer fails as a whole
  EXPECT_TRUE(cap.contains("usb_badges: first enumeration failed"));
  w.poll_once();
  EXPECT_TRUE(cap.contains("usb_badges: bridge list unavailable"));
  EXPECT_EQ(w.badges().size(), 1u);
}

TEST_F(WatcherTest, ThreadPollsAndStops) {
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  auto calls_now = [this] {
    std::lock_guard lk(src.mu);
    return src.enum_calls;
  };
  auto w = make();
  w->start();
  w->start();  // already running: nothing
  // A waiter on the fake clock means the poll thread has finished its poll and is sleeping, so the
  // count read next is stable. It cannot poll again until the test advances the clock.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(calls_now(), 1);
  tick();
  for (int i = 0; i < 5000 && calls_now() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls_now(), 2);
  w->stop();
  const int calls = calls_now();
  w->start();  // a new thread over the same state
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(calls_now(), calls + 1);
  w->stop();
}

// Two poll loops must never run at once, even if stop gave up on the first. The callback counts
// how many threads are inside it, and its first call blocks to play the hung poll.
TEST_F(WatcherTest, StartAfterATimedOutStopWaitsForTheOldLoop) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> inside{0}, max_inside{0}, polls{0};
  auto let_go = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };
  auto enumerate = [&]() -> std::optional<DeviceMap> {
    const int n = ++inside;
    max_inside = std::max(max_inside.load(), n);
    if (++polls == 1) {
      // Bounded, so a failing test cannot leave the poll hung for good.
      std::unique_lock lk(mu);
      cv.wait_for(lk, 10s, [&] { return release; });
    }
    --inside;
    return DeviceMap{};
  };
  UsbBadgeWatcher w(src.bridge_serials(), enumerate, src.reader_map(), clock);
  w.start();
  const auto first_poll_by = std::chrono::steady_clock::now() + 10s;
  while (polls.load() == 0 && std::chrono::steady_clock::now() < first_poll_by) std::this_thread::sleep_for(1ms);
  // The gate is opened before the test returns, so that a poll thread that starts late does not
  // sit in the wait while the watcher is being destroyed.
  if (polls.load() == 0) {
    let_go();
    FAIL() << "the poll thread never polled";
  }
  w.stop(0.05);  // the first poll hangs: the stop gives up
  // A second thread has to open the gate, because start blocks this one until the old loop ends.
  // Without it the start would last until the 10 s cap of the hung poll.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    let_go();
  });
  w.start();  // waits for the hung loop to end before the new one polls
  releaser.join();
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(max_inside.load(), 1);
  // One poll from each loop: the old loop must see its stop request after the hung call returns,
  // and not poll again.
  EXPECT_EQ(polls.load(), 2);
  w.stop();
}

// A reader listing that hangs until its context is cancelled (or 10 s), as a
// stuck PC/SC call would.
struct StuckListing : sc::FakeSmartCard {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  std::set<sc::Context> cancelled;
  // Cancellation is remembered per context and tested in the wait condition, so a cancel that
  // comes before the wait is not lost. The flag is set under the same mutex, which lets a test
  // know that the call has been entered.
  sc::Status list_readers(sc::Context ctx, std::vector<std::string>& out) override {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return cancelled.contains(ctx); });
    out.clear();
    return sc::SCARD_E_CANCELLED;
  }
  sc::Status cancel(sc::Context ctx) override {
    {
      std::lock_guard lk(mu);
      cancelled.insert(ctx);
    }
    cv.notify_all();
    return sc::SCARD_S_SUCCESS;
  }
};

// Looks the poll thread up by its registered name, so it would also report a thread that another
// watcher had left running.
bool poll_thread_alive() {
  for (const auto& t : core::registered_threads()) {
    if (t.name == "CpUsbBadges") return true;
  }
  return false;
}

// The destructor cancels the PC/SC call the poll thread is in and joins it.
TEST_F(WatcherTest, DestructorCancelsTheReaderMapCallAndJoins) {
  // A badge has to be present, because the watcher does not read the reader map without one and
  // would never enter the stuck listing.
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}};
  StuckListing api;
  // With no reader map function given, the watcher reads through the smart card API passed last.
  // That gives it a context of its own to cancel.
  auto w = std::make_unique<UsbBadgeWatcher>(src.bridge_serials(), src.enumerate(), nullptr, clock, POLL_SEC, &api);
  w->start();
  {
    std::unique_lock lk(api.mu);
    ASSERT_TRUE(api.cv.wait_for(lk, 5s, [&] { return api.inside; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  // Measured in real time. The listing gives up by itself only after 10 s, so ending within 1 s
  // shows that the cancel, and not the cap, freed the thread.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(poll_thread_alive());  // joined, not left behind
  EXPECT_EQ(api.open_contexts(), 0);
  std::lock_guard lk(api.mu);
  EXPECT_EQ(api.cancelled.size(), 1u);
}

// A poll thread inside a call nothing can cancel (the bridge releaser) holds
// the destructor only for the stop time-out, then ends on its own after that
// call.
TEST(UsbWatcherLifetime, DestructorWaitsForAStuckReleaseOnlyWithinItsBound) {
  static core::FakeClock clock;  // outlives the thread left to end on its own
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  // Watches the gate's lifetime without extending it. The releaser holds a strong reference, so
  // once the test drops its own, the gate expires only when the thread has let go of the watcher's
  // state.
  std::weak_ptr<Gate> held = gate;
  auto enumerate = []() -> std::optional<DeviceMap> { return DeviceMap{{"A1B2C3D4E5F6", kBadgeIf}}; };
  // The last argument is the stop time-out of 0.1 s. The destructor waits that long and then
  // leaves the thread behind, so the state the thread uses must not be owned by the watcher object
  // alone.
  auto w = std::make_unique<UsbBadgeWatcher>([]() -> std::optional<std::set<std::string>> { return {}; }, enumerate,
                                             []() -> std::optional<ReaderMap> { return ReaderMap{}; }, clock,
                                             POLL_SEC, nullptr, 0.1);
  w->set_releaser(
      []() -> std::optional<std::map<std::string, std::string>> {
        return std::map<std::string, std::string>{{"A1:B2:C3:D4:E5:F6", "primary"}};
      },
      [gate](const std::string&) {
        std::unique_lock lk(gate->mu);
        gate->inside = true;
        gate->cv.notify_all();
        gate->cv.wait_for(lk, 10s, [&] { return gate->release; });
        return ReleaseResult{true, ""};
      });
  w->start();
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 5s, [&] { return gate->inside; }));
  }
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  {
    std::lock_guard lk(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  gate.reset();
  for (int i = 0; i < 2500 && !held.expired(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(held.expired());  // the thread ended and let go of its state
}

// ---- installation -----------------------------------------------------------------------

TEST(AdoptedTest, DeviceIdsOfTheHeldBridges) {
  // Covers what a bridge entry may hold. A missing or null info, a null entry, and an id of 0 or
  // an empty string are skipped; a numeric id is turned into text, and duplicates merge. Ids are
  // passed on as they are, without checking that they form an address, as "123456" shows.
  const std::vector<Json> entries = {
      Json{{"info", {{"device_id", "C0:FF:EE:12:34:56"}}}},
      Json{{"info", {{"device_id", "C0:FF:EE:12:34:56"}}}},
      Json{{"connection", 1}},
      Json{{"info", nullptr}},
      Json{{"info", {{"device_id", 123456}}}},
      Json{{"info", {{"device_id", 0}}}},
      Json{{"info", {{"device_id", ""}}}},
      Json(),
  };
  EXPECT_EQ(adopted(entries), (std::set<std::string>{"123456", "C0:FF:EE:12:34:56"}));
  EXPECT_EQ(adopted({}), std::set<std::string>{});
  // Null counts as absent, but a value of the wrong type, for an entry or for its info, is an
  // error.
  EXPECT_THROW(adopted({Json{{"info", "x"}}}), std::invalid_argument);
  EXPECT_THROW(adopted({Json("x")}), std::invalid_argument);
}

// Stands in for the receivers that install wires up, and notes the order in which they are set.
// Its callbacks point back at it, so it must outlive the targets made from it.
struct Recorder {
  std::vector<std::string> calls;
  std::shared_ptr<UsbBadgeWatcher> server_watcher;
  std::function<BadgeMap()> usb_source, usb_readers;
  std::function<bool(std::string_view)> usb_check;
  std::vector<std::string> released;

  InstallTargets targets(bool with_transport, bool with_probe) {
    InstallTargets t;
    t.set_server_watcher = [this](std::shared_ptr<UsbBadgeWatcher> w) {
      calls.push_back("server");
      server_watcher = std::move(w);
    };
    t.set_usb_source = [this](std::function<BadgeMap()> f) {
      calls.push_back("roster");
      usb_source = std::move(f);
    };
    t.set_usb_check = [this](std::function<bool(std::string_view)> f) {
      calls.push_back("executor");
      usb_check = std::move(f);
    };
    t.release_from_bridge = [this](const std::string& mac) {
      released.push_back(mac);
      return ReleaseResult{true, ""};
    };
    // Left unset, connected_macs tells install that there is no link to read, and then no release
    // happens even though release_from_bridge is set.
    if (with_transport) {
      t.connected_macs = []() -> std::optional<std::map<std::string, std::string>> {
        return std::map<std::string, std::string>{{"A1:B2:C3:D4:E5:F6", "primary"}};
      };
    }
    if (with_probe) {
      t.set_usb_readers = [this](std::function<BadgeMap()> f) {
        calls.push_back("probe");
        usb_readers = std::move(f);
      };
    }
    // The id is given in lower case without colons, so it matches the enumerated "C0FFEE123456"
    // only if both are brought to one form.
    t.connected_bridges = [] { return std::vector<Json>{Json{{"info", {{"device_id", "c0ffee123456"}}}}}; };
    return t;
  }
};

TEST(InstallTest, WiresEveryReceiverAndStartsNothing) {
  Sources src;
  src.devices = {{"A1B2C3D4E5F6", kBadgeIf}, {"C0FFEE123456", kBadgeIf}};
  core::FakeClock clock;
  for (bool transport : {true, false}) {
    Recorder rec;
    auto w = install(rec.targets(transport, true), {src.enumerate(), src.reader_map(), &clock});
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"roster", "executor", "server", "probe"}));
    EXPECT_EQ(rec.server_watcher, w);
    EXPECT_EQ(clock.waiter_count(), 0u);  // no thread
    // The adopted bridge is no badge even with a badge's interfaces.
    EXPECT_EQ(rec.usb_source(), (BadgeMap{{"A1:B2:C3:D4:E5:F6", ""}}));
    EXPECT_EQ(rec.usb_readers(), rec.usb_source());
    EXPECT_TRUE(rec.usb_check("a1:b2:c3:d4:e5:f6"));
    EXPECT_FALSE(rec.usb_check("C0:FF:EE:12:34:56"));
    w->poll_once();
    EXPECT_EQ(rec.released, transport ? std::vector<std::string>{"A1:B2:C3:D4:E5:F6"} : std::vector<std::string>{});
    // The recorder and the test hold the two strong references. With both gone the stored queries
    // must still be callable and return an empty map.
    rec.server_watcher.reset();
    w.reset();
    EXPECT_TRUE(rec.usb_source().empty());  // the queries do not keep the watcher alive
  }
  Recorder rec;
  InstallTargets t = rec.targets(true, false);
  auto w = install(t, {src.enumerate(), src.reader_map(), &clock});
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"roster", "executor", "server"}));
}

}  // namespace
}  // namespace talvenor::logon::cp_usb_badges
