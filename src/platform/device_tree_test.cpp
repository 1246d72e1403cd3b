/*
 * Checks the sysfs device tree against folders built in a temporary directory, the pure id
 * functions against tables of texts, and the fake tree against the same ids. SysfsTree lays out
 * the links and attribute files; tests then change files between queries and expect the next query
 * to see it. Switch writes are observed in two ways: SwitchSpy puts a FIFO in place of the
 * attribute so the real write runs, while FlakySwitch replaces the write and pause functions, so
 * failures can be scripted and no time is spent waiting.
 */
#include "platform/device_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device_tree_fake.h"
#include "platform/hid.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::platform {
namespace {
namespace fs = std::filesystem;

// These ids must match what SysfsTree writes: hex attributes are lower case there and upper case
// here, while the serial and the sysfs name after the last backslash are taken over unchanged.
constexpr const char* BRIDGE = "USB\\VID_1915&PID_520B\\C0FFEE123456";
constexpr const char* BRIDGE_MI00 = "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0";
constexpr const char* BRIDGE_MI01 = "USB\\VID_1915&PID_520B&MI_01\\1-1:1.1";
constexpr const char* BRIDGE_HID = "HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B.0001";
// A root hub's serial is the PCI address of its controller, so it supplies the instance part like
// any other usable serial.
constexpr const char* ROOT_HUB = "USB\\VID_1D6B&PID_0002\\0000:00:14.0";
constexpr const char* ROOT_HUB_MI00 = "USB\\VID_1D6B&PID_0002&MI_00\\1-0:1.0";
constexpr const char* OTHER = "USB\\VID_046D&PID_C52B\\4C2B0E";
constexpr const char* UNCONFIGURED = "USB\\VID_1915&PID_520B\\AAAABBBBCCCC";

// A small sysfs: a root hub with a composite bridge (MI_00 with a hidraw,
// MI_01 without a driver), a bridge without serial, another vendor's
// device, an unconfigured bridge and a device whose descriptors failed.
class SysfsTree {
 public:
  SysfsTree() {
    usb1_ = dir_.path() / "devices/pci0000:00/0000:00:14.0/usb1";
    // The bus and class folders come first, because the helpers below create links inside them and
    // would throw without them.
    fs::create_directories(dir_.path() / "bus/usb/devices");
    fs::create_directories(dir_.path() / "bus/usb/drivers/usbhid");
    fs::create_directories(dir_.path() / "class/hidraw");
    device("usb1", usb1_, "1d6b", "0002", "0515", "0000:00:14.0");
    interface(usb1_, "1-0:1.0", "00", true);
    const fs::path bridge = usb1_ / "1-1";
    device("1-1", bridge, "1915", "520b", "0100", "C0FFEE123456");
    // The returned folder is where the HID node goes, since a HID node sits below its interface in
    // sysfs.
    const fs::path mi00 = interface(bridge, "1-1:1.0", "00", true);
    interface(bridge, "1-1:1.1", "01", false);
    hid(mi00, "0003:1915:520B.0001", "hidraw3");
    // No serial file at all, so this device gets a generated instance part made from "1-2".
    device("1-2", usb1_ / "1-2", "1915", "520b", "0100", std::nullopt);
    device("1-3", usb1_ / "1-3", "046d", "c52b", "1211", "4C2B0E");
    // A device with readable ids but no interface folders, the picture of one that has no active
    // configuration.
    device("1-4", usb1_ / "1-4", "1915", "520b", "0100", "AAAABBBBCCCC");
    fs::create_directories(usb1_ / "1-5");  // descriptors failed: no ids
    // The link is there but idVendor, idProduct and bcdDevice are not, so nodes() has to skip the
    // entry; no test expects a row for it.
    fs::create_directory_symlink(usb1_ / "1-5", dir_.path() / "bus/usb/devices/1-5");
  }

  const fs::path& root() const { return dir_.path(); }
  const fs::path& usb1() const { return usb1_; }

  // Writes one device folder and its link under bus/usb/devices, the place where the devices are
  // listed. The texts end in a newline as in real sysfs. Without a serial no file is written,
  // which differs from an empty one. Each name can be used once, as creating a link that exists
  // throws.
  void device(const std::string& name, const fs::path& dir, const char* vid, const char* pid,
              const char* rev, std::optional<std::string> serial) {
    fs::create_directories(dir);
    put(dir / "idVendor", std::string(vid) + "\n");
    put(dir / "idProduct", std::string(pid) + "\n");
    put(dir / "bcdDevice", std::string(rev) + "\n");
    put(dir / "authorized", "1\n");
    if (serial) put(dir / "serial", *serial + "\n");
    fs::create_directory_symlink(dir, dir_.path() / "bus/usb/devices" / name);
  }

  // Adds an interface folder below `dev` and links it in the bus list next to the devices, as the
  // kernel does. With `bound` false the `driver` link is left out, which is what gives the node
  // problem 28. No bInterfaceClass is written, so a test that needs one puts it there itself.
  fs::path interface(const fs::path& dev, const std::string& name, const char* number,
                     bool bound) {
    const fs::path dir = dev / name;
    fs::create_directories(dir);
    put(dir / "bInterfaceNumber", std::string(number) + "\n");
    put(dir / "authorized", "1\n");
    if (bound) fs::create_directory_symlink(dir_.path() / "bus/usb/drivers/usbhid", dir / "driver");
    fs::create_directory_symlink(dir, dir_.path() / "bus/usb/devices" / name);
    return dir;
  }

  // Builds the HID node folder with its hidraw child and the class/hidraw link, which is the way
  // in from a name such as hidraw3 to the node.
  void hid(const fs::path& iface, const std::string& name, const std::string& hidraw) {
    const fs::path node = iface / name / "hidraw" / hidraw;
    fs::create_directories(node);
    put(iface / name / "uevent", "HID_ID=0003:00001915:0000520B\nHID_NAME=Bridge\n");
    // The target is relative to the folder holding the link: from <iface>/<name>/hidraw/hidraw3,
    // three steps up reach <iface>, and `name` leads back to the HID node.
    fs::create_directory_symlink("../../../" + name, node / "device");
    fs::create_directory_symlink(node, dir_.path() / "class/hidraw" / hidraw);
  }

  // Replaces the whole file, so a test can call it again to change an attribute. Binary mode keeps
  // NUL and other descriptor bytes as given.
  static void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  testing::TempDir dir_{"devtree"};
  fs::path usb1_;
};

// Compares the full list in order. Devices come by name, so "usb1" follows "1-4" and the root hub
// is listed after its own children: parent ids must not depend on the parent having been seen
// first. Each HID node comes right after its interface, before the next interface.
TEST(DeviceTreeSysfs, ListsEveryPresentNodeWithIdsParentsAndProblems) {
  SysfsTree t;
  SysfsDeviceTree tree(t.root());
  const auto nodes = tree.nodes();
  struct Row {
    std::string id;
    DeviceNodeKind kind;
    std::string parent;
    int problem;
    std::string hardware_id;
  };
  // Only the place of the generated part is checked here; its form has its own test below.
  const std::string generated = "USB\\VID_1915&PID_520B\\" + generated_instance_part("1-2");
  const std::vector<Row> want = {
      {BRIDGE, DeviceNodeKind::usb_device, ROOT_HUB, 0, "USB\\VID_1915&PID_520B&REV_0100"},
      {BRIDGE_MI00, DeviceNodeKind::usb_interface, BRIDGE, 0,
       "USB\\VID_1915&PID_520B&REV_0100&MI_00"},
      {BRIDGE_HID, DeviceNodeKind::hid, BRIDGE_MI00, 0, "HID\\VID_1915&PID_520B&REV_0100&MI_00"},
      {BRIDGE_MI01, DeviceNodeKind::usb_interface, BRIDGE, 28,
       "USB\\VID_1915&PID_520B&REV_0100&MI_01"},
      {generated, DeviceNodeKind::usb_device, ROOT_HUB, 0, "USB\\VID_1915&PID_520B&REV_0100"},
      {OTHER, DeviceNodeKind::usb_device, ROOT_HUB, 0, "USB\\VID_046D&PID_C52B&REV_1211"},
      {UNCONFIGURED, DeviceNodeKind::usb_device, ROOT_HUB, 0, "USB\\VID_1915&PID_520B&REV_0100"},
      {ROOT_HUB, DeviceNodeKind::usb_device, "", 0, "USB\\VID_1D6B&PID_0002&REV_0515"},
      {ROOT_HUB_MI00, DeviceNodeKind::usb_interface, ROOT_HUB, 0,
       "USB\\VID_1D6B&PID_0002&REV_0515&MI_00"},
  };
  // Must stop the test on a mismatch, because the loop indexes both lists with the same counter.
  ASSERT_EQ(nodes.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(nodes[i].instance_id, want[i].id);
    EXPECT_EQ(nodes[i].kind, want[i].kind);
    EXPECT_EQ(nodes[i].parent_id, want[i].parent);
    EXPECT_EQ(nodes[i].problem, want[i].problem);
    ASSERT_FALSE(nodes[i].hardware_ids.empty());
    EXPECT_EQ(nodes[i].hardware_ids[0], want[i].hardware_id);
  }
  // Nine nodes are listed, so eight ids are expected here.
  EXPECT_EQ(tree.usb_ids().size(), want.size() - 1);  // all but the HID node
}

TEST(DeviceTreeSysfs, ChildrenAndAncestorsFollowTheWindowsShape) {
  SysfsTree t;
  SysfsDeviceTree tree(t.root());
  // Only direct children count: the HID node below MI_00 is not among them.
  EXPECT_EQ(tree.children(BRIDGE), (std::vector<std::string>{BRIDGE_MI00, BRIDGE_MI01}));
  EXPECT_TRUE(tree.children(UNCONFIGURED).empty());  // wedged: no interfaces
  EXPECT_EQ(tree.children(BRIDGE_MI00), (std::vector<std::string>{BRIDGE_HID}));
  EXPECT_TRUE(tree.children(BRIDGE_HID).empty());
  EXPECT_TRUE(tree.children("USB\\VID_1915&PID_520B\\NOPE").empty());

  // Nearest first; the composite device is the second ancestor of a HID node.
  EXPECT_EQ(tree.ancestors(BRIDGE_HID, 3),
            (std::vector<std::string>{BRIDGE_MI00, BRIDGE, ROOT_HUB}));
  // The id is given in lower case, yet the answer carries the ids as the tree lists them. Depth 2
  // cuts off the root hub, which the call above with depth 3 still reaches.
  EXPECT_EQ(tree.ancestors("hid\\vid_1915&pid_520b&mi_00\\0003:1915:520b.0001", 2),
            (std::vector<std::string>{BRIDGE_MI00, BRIDGE}));
  EXPECT_TRUE(tree.ancestors(BRIDGE_HID, 0).empty());
  EXPECT_TRUE(tree.ancestors("HID\\VID_1915&PID_520B&MI_00\\GONE", 3).empty());
  EXPECT_TRUE(tree.ancestors(ROOT_HUB, 3).empty());

  EXPECT_EQ(tree.parent(BRIDGE_MI01), std::optional<std::string>(BRIDGE));
  // The root hub's parent_id is empty, and parent() reports that as nullopt rather than as an
  // empty id.
  EXPECT_EQ(tree.parent(ROOT_HUB), std::nullopt);
  const auto found = tree.locate("usb\\vid_1915&pid_520b\\c0ffee123456");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->instance_id, BRIDGE);  // reported as listed
}

// Uses one tree object before and after the unplug, so an answer kept from the first query would
// make it fail.
TEST(DeviceTreeSysfs, UnpluggedDeviceIsGoneFromTheNextQuery) {
  SysfsTree t;
  SysfsDeviceTree tree(t.root());
  ASSERT_TRUE(tree.locate(BRIDGE_HID));
  // Removes only the link; the real folder goes in the next step. The links of its interfaces and
  // of hidraw3 stay behind with no target, and they must not yield nodes or an id.
  fs::remove(t.root() / "bus/usb/devices/1-1");
  fs::remove_all(t.usb1() / "1-1");
  EXPECT_FALSE(tree.locate(BRIDGE));
  EXPECT_FALSE(tree.locate(BRIDGE_HID));
  EXPECT_EQ(tree.path_to_instance_id("/dev/hidraw3"), std::nullopt);
}

// Accepts "hidraw" followed by decimal digits, with or without "/dev/". Everything else must give
// nullopt, including a well-formed name for which no hidraw exists.
TEST(DeviceTreeSysfs, HidrawPathMapsToItsHidNode) {
  SysfsTree t;
  SysfsDeviceTree tree(t.root());
  const struct {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"/dev/hidraw3", BRIDGE_HID},
      {"hidraw3", BRIDGE_HID},
      {"/dev/hidraw4", std::nullopt},          // no such node
      {"/dev/hidraw", std::nullopt},
      {"/dev/hidraw3x", std::nullopt},
      {"/dev/hidraw-3", std::nullopt},
      {"/dev/hidraw3/", std::nullopt},
      {std::string("/dev/hidraw3\0", 13), std::nullopt},
      {"/dev/hidraw\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tree.path_to_instance_id(c.path), c.want);
  }
}

// The HID layer and the device tree read the same sysfs root on their own. Callers carry a path
// from one to the other, so both must agree on the path text and on the resolved folder.
TEST(DeviceTreeSysfs, HidLayerRecordsMapToTheirHidNode) {
  SysfsTree t;
  SysfsDeviceTree tree(t.root());
  const auto records = hid::enumerate_hidraw(t.root(), "/dev");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "/dev/hidraw3");
  const auto id = tree.path_to_instance_id(records[0].path);
  ASSERT_EQ(id, std::optional<std::string>(BRIDGE_HID));
  const auto node = tree.locate(*id);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->sysfs_path, records[0].sysfs_path);
}

// Reads what the layer wrote into a FIFO standing in for `authorized`.
class SwitchSpy {
 public:
  // A FIFO keeps the bytes in order, whereas a plain file would show only the last write.
  // O_NONBLOCK lets the read end open before there is a writer, and keeping it open means that the
  // writer neither blocks on opening nor fails for lack of a reader.
  explicit SwitchSpy(const fs::path& file) {
    fs::remove(file);
    if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    fd_ = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~SwitchSpy() { ::close(fd_); }
  // Drains the FIFO, so each call returns what was written since the one before. The loop ends on
  // 0 (no writer has it open) as well as on -1 (nothing to read yet).
  std::string written() {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(DeviceTreeSysfs, ReenumerateAndRestartToggleTheAuthorizedSwitch) {
  SysfsTree t;
  SysfsDeviceTree tree(t.root());
  // Placed after SysfsTree has written its plain `authorized` files, which the spies remove and
  // replace.
  SwitchSpy device_switch(t.usb1() / "1-1" / "authorized");
  SwitchSpy iface_switch(t.usb1() / "1-1" / "1-1:1.1" / "authorized");

  EXPECT_EQ(tree.reenumerate("usb\\vid_1915&pid_520b\\c0ffee123456"), CR_SUCCESS);
  // "0" switches the device off and "1" on again; the FIFO runs the two writes together as "01".
  EXPECT_EQ(device_switch.written(), "01");
  EXPECT_EQ(tree.restart(BRIDGE), (RestartOutcome{true, "restarted"}));
  EXPECT_EQ(device_switch.written(), "01");
  // An interface is switched by the `authorized` file in its own folder, not by that of its
  // device.
  EXPECT_EQ(tree.reenumerate(BRIDGE_MI01), CR_SUCCESS);
  EXPECT_EQ(iface_switch.written(), "01");
}

// Each cause has its own result code, and restart reports the same cause as OS error text. A HID
// node is present but has no `authorized` file, so it differs from an unknown id in both code and
// text.
TEST(DeviceTreeSysfs, SwitchFailuresHaveTheirOwnCodes) {
  SysfsTree t;
  SysfsDeviceTree tree(t.root());
  const struct {
    std::string id;
    int code;
    std::string detail;
  } cases[] = {
      {"USB\\VID_1915&PID_520B\\NOPE", CR_NO_SUCH_DEVNODE, "launch failed: No such device"},
      // An id shaped like a path is looked up, never followed.
      {"USB\\VID_1915&PID_520B\\..\\..\\1-1", CR_NO_SUCH_DEVNODE, "launch failed: No such device"},
      {"../../devices/pci0000:00/0000:00:14.0/usb1/1-1", CR_NO_SUCH_DEVNODE,
       "launch failed: No such device"},
      {BRIDGE_HID, CR_NOT_SUPPORTED, "launch failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(tree.reenumerate(c.id), c.code);
    EXPECT_EQ(tree.restart(c.id), (RestartOutcome{false, c.detail}));
  }
  // A switch that is a folder refuses the write.
  fs::remove(t.usb1() / "1-3" / "authorized");
  fs::create_directory(t.usb1() / "1-3" / "authorized");
  // Opening a folder for writing fails with EISDIR. That is neither a missing switch nor a refusal
  // by permissions, so it ends up in CR_FAILURE.
  EXPECT_EQ(tree.reenumerate(OTHER), CR_FAILURE);
  EXPECT_EQ(tree.restart(OTHER), (RestartOutcome{false, "launch failed: Is a directory"}));
}

// A switch whose "1" fails a number of times (every time with -1) after "0"
// went through; records every write and pause.
struct FlakySwitch {
  // Counts down with every failed "1". At 0 writes succeed; a negative value is never changed, so
  // the failure lasts.
  int failing_ons = 0;
  std::vector<std::string> writes;
  std::vector<std::chrono::milliseconds> pauses;

  // The functions hold `this`, so the FlakySwitch must outlive the tree that gets them and must
  // not be moved meanwhile.
  SysfsDeviceTree::SwitchIo io() {
    return {[this](const fs::path& p, std::string_view text) {
              EXPECT_EQ(p.filename(), "authorized");
              // Recorded before the result is decided, so failed tries count. With failing_ons 1
              // the first "1" returns EIO and lowers it to 0, the second succeeds, and `writes`
              // ends as "0", "1", "1".
              writes.emplace_back(text);
              if (text != "1" || failing_ons == 0) return 0;
              if (failing_ons > 0) --failing_ons;
              return EIO;
            },
            [this](std::chrono::milliseconds d) { pauses.push_back(d); }};
  }
};

// Runs each case through reenumerate and restart, which must write and pause alike and differ only
// in how they report the result.
TEST(DeviceTreeSysfs, SwitchingBackOnIsRetriedAndAFailureThatLeavesTheDeviceOffHasItsOwnCode) {
  using std::chrono::milliseconds;
  const std::vector<std::string> off_on_once = {"0", "1"};
  // One first try plus AUTHORIZE_RETRIES (3) retries make four "1" writes, with a pause before
  // each retry and so three pauses of 100 ms. "0" is written once and not repeated.
  const std::vector<std::string> off_on_four = {"0", "1", "1", "1", "1"};
  const std::vector<milliseconds> three_pauses(3, milliseconds(100));
  const struct {
    const char* name;
    int failing_ons;
    int code;
    std::string detail;
    std::vector<std::string> writes;
    std::vector<milliseconds> pauses;
  } cases[] = {
      {"on at once", 0, CR_SUCCESS, "restarted", off_on_once, {}},
      {"on at the second try", 1, CR_SUCCESS, "restarted", {"0", "1", "1"}, {milliseconds(100)}},
      {"on at the last retry", 3, CR_SUCCESS, "restarted", off_on_four, three_pauses},
      {"never on again", -1, CR_LEFT_DISABLED, "launch failed: device left switched off: Input/output error",
       off_on_four, three_pauses},
  };
  SysfsTree t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(restart ? "restart" : "reenumerate");
      // A new switch for every run, because failing_ons is used up and the records grow. The sysfs
      // folder can be shared, since these writes touch no file.
      FlakySwitch sw{c.failing_ons};
      SysfsDeviceTree tree(t.root(), sw.io());
      if (restart) {
        EXPECT_EQ(tree.restart(BRIDGE), (RestartOutcome{c.code == CR_SUCCESS, c.detail}));
      } else {
        EXPECT_EQ(tree.reenumerate(BRIDGE), c.code);
      }
      EXPECT_EQ(sw.writes, c.writes);
      EXPECT_EQ(sw.pauses, c.pauses);
    }
  }
  // A switch that refuses "0" leaves the device as it was: nothing to retry.
  SysfsDeviceTree tree(t.root(), {[](const fs::path&, std::string_view) { return EACCES; },
                                  [](std::chrono::milliseconds) { ADD_FAILURE() << "no pause"; }});
  EXPECT_EQ(tree.reenumerate(BRIDGE), CR_ACCESS_DENIED);
  EXPECT_EQ(tree.restart(BRIDGE), (RestartOutcome{false, "launch failed: Permission denied"}));
}

// One to four hex digits of either case, with at most one trailing newline. Signs, a "0x" prefix,
// inner blanks, a fifth digit and an empty text are refused.
TEST(DeviceTreeIds, HexAttributes) {
  const struct {
    std::string text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"1915\n", 0x1915}, {"520b", 0x520B}, {"b", 0xB},          {"FFFF\n", 0xFFFF},
      {"", std::nullopt}, {"\n", std::nullopt}, {"12345", std::nullopt}, {"19 5", std::nullopt},
      {"1915\n\n", std::nullopt}, {"0x19", std::nullopt}, {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex16(c.text), c.want);
  }
}

TEST(DeviceTreeIds, SerialDecidesTheInstancePart) {
  const std::string generated = generated_instance_part("1-1.4");
  const struct {
    std::optional<std::string> serial;
    std::string instance_part;
  } cases[] = {
      {"C0FFEE123456", "C0FFEE123456"},
      {"c0ffee123456", "c0ffee123456"},
      {"!~", "!~"},
      {std::nullopt, generated},
      {"", generated},
      {"AB CD", generated},
      {"AB\\CD", generated},
      {"AB,CD", generated},
      {"AB\x7f", generated},
      {"\xc3\xa9t\xc3\xa9", generated},
      {std::string("A\0B", 3), generated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial.value_or("<none>"));
    // The product "b" has a single digit and must be padded to PID_000B in every id.
    const auto ids = usb_device_ids({"1-1.4", "1915", "b", "0100", c.serial});
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->instance_id, "USB\\VID_1915&PID_000B\\" + c.instance_part);
    EXPECT_EQ(ids->hardware_ids,
              (std::vector<std::string>{"USB\\VID_1915&PID_000B&REV_0100", "USB\\VID_1915&PID_000B"}));
  }
  // Missing vendor, missing release and a product that is no hex number each leave no ids at all,
  // even though the serial is usable.
  EXPECT_FALSE(usb_device_ids({"1-1", std::nullopt, "520b", "0100", "X"}));
  EXPECT_FALSE(usb_device_ids({"1-1", "1915", "520b", std::nullopt, "X"}));
  EXPECT_FALSE(usb_device_ids({"1-1", "1915", "zz", "0100", "X"}));
}

// The part has the form "<n>&<8 hex>&0&<port>". Offsets 0 and 1 hold "6&", 2 to 9 the hash and the
// rest starts at 10, which is what the substr calls rely on.
TEST(DeviceTreeIds, GeneratedInstancePartNamesHubAndPort) {
  const std::string a = generated_instance_part("1-1.4");
  EXPECT_EQ(a.size(), std::string("6&12345678&0&4").size());
  EXPECT_EQ(a.substr(0, 2), "6&");
  EXPECT_EQ(a.substr(10), "&0&4");
  for (const char c : a.substr(2, 8)) EXPECT_TRUE(std::isxdigit(c) && !std::islower(c)) << a;
  // Same hub: same hash, other port. Other hub: other hash.
  EXPECT_EQ(generated_instance_part("1-1.7").substr(0, 10), a.substr(0, 10));
  EXPECT_NE(generated_instance_part("2-1.4").substr(2, 8), a.substr(2, 8));
  // "1-3" sits one level higher than "1-1.4", so its number is 5 where the other has 6.
  EXPECT_EQ(generated_instance_part("1-3").substr(0, 2), "5&");
  EXPECT_TRUE(generated_instance_part("1-3").ends_with("&0&3"));
  // A root hub has no port, and 0 is put in its place.
  EXPECT_TRUE(generated_instance_part("usb1").ends_with("&0&0"));
  // Same depth and same port 4, but different hubs, so the hash alone has to keep the two devices
  // apart.
  EXPECT_NE(generated_instance_part("1-1.4"), generated_instance_part("1-2.4"));
}

TEST(DeviceTreeIds, InterfaceAndHidIds) {
  const auto dev = usb_device_ids({"1-1", "1915", "520B", "0100", "S1"});
  ASSERT_TRUE(dev);
  // The attribute is hexadecimal while the sysfs name ends in a decimal number, so interface 10 is
  // "0a" in one and ".10" in the other. The id takes MI_0A from the attribute and copies the name
  // unchanged.
  const auto mi = interface_ids(*dev, "0a\n", "1-1:1.10");
  ASSERT_TRUE(mi);
  EXPECT_EQ(mi->instance_id, "USB\\VID_1915&PID_520B&MI_0A\\1-1:1.10");
  EXPECT_EQ(mi->hardware_ids[1], "USB\\VID_1915&PID_520B&MI_0A");
  EXPECT_EQ(hid_ids(*mi, "0003:1915:520B.0002").instance_id,
            "HID\\VID_1915&PID_520B&MI_0A\\0003:1915:520B.0002");
  // "100" would pass as a 16-bit hex value, but an interface number has to fit in one byte, so no
  // ids are made.
  EXPECT_FALSE(interface_ids(*dev, "100", "1-1:1.0"));
  EXPECT_FALSE(interface_ids(*dev, "", "1-1:1.0"));
}

TEST(DeviceTreeIds, HidClassIdsNameEveryTopLevelCollection) {
  // FIDO (F1D0/01), then a vendor page collection (FF00/01).
  const std::vector<std::uint8_t> two = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0xC0,
                                         0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0};
  EXPECT_EQ(hid_class_ids(two), (std::vector<std::string>{"HID_DEVICE_UP:F1D0_U:0001",
                                                          "HID_DEVICE_UP:FF00_U:0001", "HID_DEVICE"}));
  EXPECT_EQ(hid_class_ids({}), std::vector<std::string>{"HID_DEVICE"});
  // The first two bytes of the descriptor above, cut off inside an item: the result is HID_DEVICE
  // alone, not a partial or guessed collection id.
  const std::vector<std::uint8_t> cut = {0x06, 0xD0};
  EXPECT_EQ(hid_class_ids(cut), std::vector<std::string>{"HID_DEVICE"});
}

TEST(DeviceTreeSysfs, HidNodesCarryTheClassIdsOfTheirReportDescriptor) {
  SysfsTree t;
  const fs::path hid = t.usb1() / "1-1" / "1-1:1.0" / "0003:1915:520B.0001";
  // Builds a new tree and looks the node up by id on each call, so it picks up the descriptor
  // written just before. A node that is not found gives an empty list, which makes the comparison
  // fail without reading a missing value.
  auto hid_node_ids = [&] {
    SysfsDeviceTree tree(t.root());
    const auto node = tree.locate(BRIDGE_HID);
    return node ? node->hardware_ids : std::vector<std::string>{};
  };
  const std::vector<std::string> usb_ids = {"HID\\VID_1915&PID_520B&REV_0100&MI_00", "HID\\VID_1915&PID_520B&MI_00"};
  // The USB-style ids stay in front whatever the descriptor says; only the tail varies.
  auto with = [&](std::vector<std::string> tail) {
    auto ids = usb_ids;
    ids.insert(ids.end(), tail.begin(), tail.end());
    return ids;
  };
  // No descriptor to read: a HID device all the same.
  EXPECT_EQ(hid_node_ids(), with({"HID_DEVICE"}));

  SysfsTree::put(hid / "report_descriptor", std::string("\x06\xd0\xf1\x09\x01\xa1\x01\xc0"
                                                        "\x05\x01\x09\x06\xa1\x01\xc0", 16));
  EXPECT_EQ(hid_node_ids(), with({"HID_DEVICE_UP:F1D0_U:0001", "HID_DEVICE_UP:0001_U:0006", "HID_DEVICE"}));

  // A descriptor longer than the HID layer takes names no collection.
  std::string too_long(hid::MAX_REPORT_DESCRIPTOR_SIZE + 1, '\0');
  // Starts with a complete, valid collection, so length is the only reason for the missing class
  // id: the file is one byte over the limit.
  too_long.replace(0, 8, "\x06\xd0\xf1\x09\x01\xa1\x01\xc0", 8);
  SysfsTree::put(hid / "report_descriptor", too_long);
  EXPECT_EQ(hid_node_ids(), with({"HID_DEVICE"}));
}

TEST(DeviceTreeSysfs, InterfaceClassAndAnUnreadableList) {
  SysfsTree t;
  SysfsTree::put(t.usb1() / "1-1" / "1-1:1.0" / "bInterfaceClass", "03\n");
  // Present but not hex: the node stays listed and only its interface_class is left empty.
  SysfsTree::put(t.usb1() / "1-1" / "1-1:1.1" / "bInterfaceClass", "zz\n");
  SysfsDeviceTree tree(t.root());
  EXPECT_TRUE(tree.listable());
  const auto mi00 = tree.locate(BRIDGE_MI00);
  const auto mi01 = tree.locate(BRIDGE_MI01);
  ASSERT_TRUE(mi00 && mi01);
  EXPECT_EQ(mi00->interface_class, std::optional<std::uint8_t>(0x03));
  EXPECT_EQ(mi01->interface_class, std::nullopt);
  // A device node has no interface class, even when its interfaces do.
  EXPECT_EQ(tree.locate(BRIDGE)->interface_class, std::nullopt);

  SysfsDeviceTree missing(t.root() / "nowhere");
  // nodes() is empty here just as it would be with nothing plugged in; listable() is what tells
  // the two apart.
  EXPECT_FALSE(missing.listable());
  EXPECT_TRUE(missing.nodes().empty());
}

TEST(FakeDeviceTree, QueriesRemovalAndRecordedCalls) {
  FakeDeviceTree tree;
  // No root hub is added, so the bridge is a top node and ancestors stops after two entries
  // although three are asked for.
  tree.add(DeviceNodeKind::usb_device, BRIDGE);
  tree.add(DeviceNodeKind::usb_interface, BRIDGE_MI00, BRIDGE);
  tree.add(DeviceNodeKind::hid, BRIDGE_HID, BRIDGE_MI00);
  tree.add(DeviceNodeKind::usb_device, UNCONFIGURED);
  tree.map_path("/dev/hidraw3", BRIDGE_HID);
  tree.set_reenumerate_result(UNCONFIGURED, CR_ACCESS_DENIED);

  EXPECT_EQ(tree.ancestors(BRIDGE_HID, 3), (std::vector<std::string>{BRIDGE_MI00, BRIDGE}));
  EXPECT_EQ(tree.path_to_instance_id("/dev/hidraw3"), std::optional<std::string>(BRIDGE_HID));
  EXPECT_EQ(tree.reenumerate(BRIDGE), CR_SUCCESS);
  EXPECT_EQ(tree.reenumerate(UNCONFIGURED), CR_ACCESS_DENIED);
  EXPECT_EQ(tree.reenumerated(), (std::vector<std::string>{BRIDGE, UNCONFIGURED}));

  // Lower case on purpose, as ids compare without case. The interface and the HID node must go
  // along with the device, leaving only the unrelated one.
  tree.remove("usb\\vid_1915&pid_520b\\c0ffee123456");
  EXPECT_EQ(tree.present_ids(), (std::vector<std::string>{UNCONFIGURED}));
  // No result was set for this id, so the answer follows its presence: success before the removal,
  // CR_NO_SUCH_DEVNODE after it.
  EXPECT_EQ(tree.reenumerate(BRIDGE), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(tree.restart(BRIDGE).ok, false);
}


TEST(DeviceTreeProperties, WindowsPropertiesFromSysfs) {
  testing::UsbSysfs sysfs;
  testing::UsbSysfs::Device d;
  d.vid = 0x1915;
  d.pid = 0x520B;
  d.serial = "A1B2";
  d.product = "Cofferon";
  d.manufacturer = "Talvenor";
  // The class codes cover every setup class of an interface: 03, 0B and 08 have one each, 02 and
  // 0A share Ports, and 0xFF falls through to USBDevice. The last two name no driver, so their
  // service must be empty.
  d.interfaces = {{0, 0x03, "FIDO", "usbhid"}, {1, 0x0B, "CCID", "usbfs"}, {2, 0x08, "", "usb-storage"},
                  {3, 0x02, "", "cdc_acm"}, {4, 0x0A, ""}, {5, 0xFF, ""}};
  const std::string name = sysfs.plug_device("", 4, d);
  const std::string hidraw = sysfs.add_hidraw(name, 0, 5, {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0xC0});
  SysfsDeviceTree tree(sysfs.root());
  const auto nodes = tree.nodes();
  // Matches the id exactly, case included, within the single snapshot taken above. A missing id is
  // reported and answered with a blank node, so the checks that follow fail instead of reading
  // past the end.
  auto find = [&](std::string_view id) {
    const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const DeviceNode& n) { return n.instance_id == id; });
    EXPECT_NE(it, nodes.end()) << id;
    return it == nodes.end() ? DeviceNode{} : *it;
  };
  const auto dev = find("USB\\VID_1915&PID_520B\\A1B2");
  EXPECT_EQ(dev.description, "Cofferon");
  EXPECT_EQ(dev.manufacturer, "Talvenor");
  EXPECT_EQ(dev.service, "usb");
  EXPECT_EQ(dev.setup_class, "USB");
  EXPECT_EQ(dev.address, 4u);
  EXPECT_EQ(dev.device_class, 0);
  // The id is passed in lower case to show that the container id does not depend on case.
  EXPECT_EQ(dev.container_id, container_id_of("usb\\vid_1915&pid_520b\\a1b2"));
  EXPECT_TRUE(dev.interface_paths.empty());
  const struct {
    const char* id;
    const char* cls;
    const char* desc;
    const char* service;
  } interfaces[] = {
      {"USB\\VID_1915&PID_520B&MI_00\\1-4:1.0", "HIDClass", "FIDO", "usbhid"},
      {"USB\\VID_1915&PID_520B&MI_01\\1-4:1.1", "SmartCardReader", "CCID", "usbfs"},
      {"USB\\VID_1915&PID_520B&MI_02\\1-4:1.2", "DiskDrive", "", "usb-storage"},
      {"USB\\VID_1915&PID_520B&MI_03\\1-4:1.3", "Ports", "", "cdc_acm"},
      {"USB\\VID_1915&PID_520B&MI_04\\1-4:1.4", "Ports", "", ""},
      {"USB\\VID_1915&PID_520B&MI_05\\1-4:1.5", "USBDevice", "", ""},
  };
  for (const auto& i : interfaces) {
    const auto n = find(i.id);
    EXPECT_EQ(n.setup_class, i.cls) << i.id;
    EXPECT_EQ(n.description, i.desc) << i.id;
    EXPECT_EQ(n.service, i.service) << i.id;
    // Interfaces take the container id of their device and not one made from their own id; that is
    // how the nodes of one physical device are grouped.
    EXPECT_EQ(n.container_id, dev.container_id) << i.id;
    EXPECT_EQ(n.address, std::nullopt) << i.id;
  }
  const auto hid = find("HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B.0005");
  EXPECT_EQ(hid.setup_class, "HIDClass");
  // The HID node is described by its report descriptor, not by the interface string "FIDO".
  EXPECT_EQ(hid.description, "HID-compliant fido");
  EXPECT_EQ(hid.container_id, dev.container_id);
  // at() throws if the class is missing, so an absent path also fails the test.
  EXPECT_EQ(hid.interface_paths.at(std::string(GUID_DEVINTERFACE_HID)), std::vector<std::string>{hidraw});

  const auto root = find(ROOT_HUB);
  EXPECT_EQ(root.address, std::nullopt);
  EXPECT_EQ(root.device_class, 9);
  // Among device nodes only a hub has an interface path, its sysfs folder; the plain device above
  // has none.
  EXPECT_EQ(root.interface_paths.at(std::string(GUID_DEVINTERFACE_USB_HUB)),
            std::vector<std::string>{sysfs.root_hub().string()});
  EXPECT_EQ(dev.parent_id, ROOT_HUB);
}

// The container id is computed from the instance id alone. With a usable serial that id holds no
// port, so the result is the same wherever the device is plugged in; a generated instance part
// includes the port and changes it.
TEST(DeviceTreeProperties, ContainerIdKeepsToTheSerialAcrossPorts) {
  EXPECT_EQ(container_id_of("USB\\VID_1915&PID_520B\\A1B2"), container_id_of("usb\\vid_1915&pid_520b\\A1b2"));
  EXPECT_NE(container_id_of("USB\\VID_1915&PID_520B\\A1B2"), container_id_of("USB\\VID_1915&PID_520B\\A1B3"));
  const std::string c = container_id_of("X");
  // 36 characters of UUID text plus two braces. The opening brace moves each position up by one:
  // the version digit from 14 to 15, the variant digit from 19 to 20.
  ASSERT_EQ(c.size(), 38u);
  EXPECT_EQ(c[15], '5');  // version 5
  EXPECT_NE(std::string("89AB").find(c[20]), std::string::npos);  // RFC 4122 variant
}

TEST(DeviceTreeProperties, PortsAndHidDescriptions) {
  const std::pair<const char*, std::optional<std::uint32_t>> ports[] = {
      {"1-1.4", 4}, {"1-3", 3}, {"2-1.2.12", 12}, {"usb1", std::nullopt}, {"1-", std::nullopt}, {"1-x", std::nullopt}};
  for (const auto& [name, want] : ports) EXPECT_EQ(port_of(name), want) << name;
  const std::vector<std::uint8_t> keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
  const std::vector<std::uint8_t> mouse = {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0};
  EXPECT_EQ(hid_node_description(keyboard), "HID Keyboard Device");
  // Page 01 alone is not enough: only usage 06 gets the keyboard text, and other usages get the
  // general one, as does an empty descriptor.
  EXPECT_EQ(hid_node_description(mouse), "HID-compliant device");
  EXPECT_EQ(hid_node_description({}), "HID-compliant device");
  EXPECT_EQ(setup_class_of(DeviceNodeKind::usb_interface, std::nullopt), "USBDevice");
}

}  // namespace
}  // namespace talvenor::platform
