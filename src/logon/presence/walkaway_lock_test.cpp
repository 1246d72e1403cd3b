/*
 * Pins down how a device path becomes a badge serial, and where two defaults come from. A HID path
 * is first turned into a device instance id, by text alone or through the device tree; the id's
 * ancestors are then walked nearest first, and the first one shaped like the maker's composite
 * device yields its 12-digit serial. The early tests take these steps one at a time, later ones
 * run them chained, over a fake tree or with scripted ancestor lists. The last two change
 * process-wide state, the environment and the settings cache, and put it back at their end.
 */
#include "logon/presence/walkaway_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "platform/device_tree_fake.h"
#include "settings/settings_cache.h"

namespace talvenor::logon::walkaway_lock {
namespace {

using platform::DeviceNodeKind;
using platform::FakeDeviceTree;
using Opt = std::optional<std::string>;

constexpr const char* HUB = "USB\\VID_1D6B&PID_0002\\0000:00:14.0";
// The last part is 12 hex digits, which is what the serial tests expect back. The interface and
// HID ids below end in other shapes and carry &MI_00, so neither can pass for the device itself.
constexpr const char* BADGE = "USB\\VID_1915&PID_520B\\C0FFEE12AB34";
constexpr const char* BADGE_MI00 = "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0";
constexpr const char* BADGE_HID = "HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B.0001";
constexpr const char* BRIDGE = "USB\\VID_1915&PID_520B\\0123456789AB";
constexpr const char* BRIDGE_MI00 = "USB\\VID_1915&PID_520B&MI_00\\1-2:1.0";
constexpr const char* BRIDGE_HID = "HID\\VID_1915&PID_520B&MI_00\\0003:1915:520B.0002";
// Also ends in 12 hex digits, so only its vendor and product part can rule it out.
constexpr const char* OTHER = "USB\\VID_046D&PID_C52B\\4C2B0E0D0C0B";
constexpr const char* OTHER_MI00 = "USB\\VID_046D&PID_C52B&MI_00\\1-3:1.0";
constexpr const char* OTHER_HID = "HID\\VID_046D&PID_C52B&MI_00\\0003:046D:C52B.0003";

constexpr const char* WIN_PATH =
    "\\\\?\\hid#vid_1915&pid_520b&mi_00#7&2b1e5c3c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// What WIN_PATH must become: the four-character prefix and the class GUID dropped, each '#' turned
// into a backslash, and the rest upper-cased.
constexpr const char* WIN_ID = "HID\\VID_1915&PID_520B&MI_00\\7&2B1E5C3C&0&0000";

// A hub with the maker's composite badge, a bridge and another vendor's
// device, each with its MI_00 interface and HID node behind a hidraw.
struct Tree {
  FakeDeviceTree fake;
  Tree() {
    fake.add(DeviceNodeKind::usb_device, HUB);
    const struct {
      const char *dev, *iface, *hid, *hidraw;
    } devices[] = {{BADGE, BADGE_MI00, BADGE_HID, "/dev/hidraw3"},
                   {BRIDGE, BRIDGE_MI00, BRIDGE_HID, "/dev/hidraw4"},
                   {OTHER, OTHER_MI00, OTHER_HID, "/dev/hidraw5"}};
    // Each HID node hangs under its interface, the interface under its device and the device under
    // HUB. A walk up from BADGE_HID therefore meets BADGE_MI00, BADGE and HUB, and /dev/hidraw3 is
    // the path that leads to BADGE_HID.
    for (const auto& d : devices) {
      fake.add(DeviceNodeKind::usb_device, d.dev, HUB);
      fake.add(DeviceNodeKind::usb_interface, d.iface, d.dev);
      fake.add(DeviceNodeKind::hid, d.hid, d.iface);
      fake.map_path(d.hidraw, d.hid);
    }
  }
};

TEST(WalkawayIdentity, WindowsPathShapes) {
  // With no nodes or mapped paths in the tree, every id expected below has to come from the text
  // of the path.
  FakeDeviceTree empty;
  const std::string bare = "hid#vid_1915&pid_520b&mi_00#7&2b1e5c3c&0&0000";
  const struct {
    std::optional<std::string> path;
    Opt want;
  } cases[] = {
      {WIN_PATH, WIN_ID},
      {"\\\\.\\" + std::string(WIN_PATH + 4), WIN_ID},  // the other prefix
      {" \t" + std::string(WIN_PATH) + "\r\n", WIN_ID},  // white space at both ends
      {"\\\\?\\" + bare, WIN_ID},                        // no class GUID
      {bare, WIN_ID},                                    // no prefix at all
      {"\\\\?\\" + bare + "#", std::nullopt},            // trailing '#': empty fourth part
      {"\\\\?\\hid#vid_1915&pid_520b", std::nullopt},    // two parts
      {"\\\\?\\" + bare + "#extra", std::nullopt},       // fourth part not a GUID
      {"\\\\?\\" + bare + "#x#{guid}", std::nullopt},    // five parts
      {"\\\\?\\hid##7&2b1e5c3c&0&0000#{guid}", std::nullopt},  // adjacent '#'
      {"\\\\?\\\\\\?\\" + bare, "\\\\?\\" + std::string(WIN_ID)},  // one prefix removed only
      {"{a}#b#c", "{A}\\B\\C"},                          // only the last part is a GUID candidate
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Keeps a missing path apart from an empty one. The view borrows the string held in the case,
    // which outlives the call.
    const auto view = c.path ? std::optional<std::string_view>(*c.path) : std::nullopt;
    EXPECT_EQ(hid_path_to_instance_id(view, empty), c.want) << c.path.value_or("<null>");
  }
  // Converting these paths must not have caused a re-enumeration of the tree.
  EXPECT_TRUE(empty.reenumerated().empty());
}

// These paths hold no '#' parts to convert, so the id is the one the tree maps them to. White
// space is trimmed before the lookup: "  /dev/hidraw4\n" still finds BRIDGE_HID.
TEST(WalkawayIdentity, HidLayerPathsResolveThroughTheTree) {
  Tree t;
  const struct {
    const char* path;
    Opt want;
  } cases[] = {
      {"/dev/hidraw3", BADGE_HID},
      {"  /dev/hidraw4\n", BRIDGE_HID},
      {"/dev/hidraw9", std::nullopt},  // no such node
  };
  for (const auto& c : cases) EXPECT_EQ(hid_path_to_instance_id(c.path, t.fake), c.want) << c.path;
}

// The starting node is never part of its own list, and depth caps how many ancestors come back: 1
// gives the interface alone, 0 gives nothing. A lower-case id finds the same node, and the
// ancestors come back in the tree's spelling.
TEST(WalkawayIdentity, AncestorsFollowTheWindowsShape) {
  Tree t;
  const struct {
    std::string id;
    std::size_t depth;
    std::vector<std::string> want;
  } cases[] = {
      {BADGE_HID, PARENT_DEPTH, {BADGE_MI00, BADGE, HUB}},  // interface, then device
      {"hid\\vid_1915&pid_520b&mi_00\\0003:1915:520b.0001", PARENT_DEPTH, {BADGE_MI00, BADGE, HUB}},
      {BADGE_HID, 1, {BADGE_MI00}},
      {BADGE_HID, 0, {}},
      {BADGE_HID, 10, {BADGE_MI00, BADGE, HUB}},  // the walk ends at the top
      {"HID\\VID_1915&PID_520B&MI_00\\GONE", PARENT_DEPTH, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_cm_ancestors(t.fake, c.id, c.depth), c.want) << c.id << " depth " << c.depth;
  }
  t.fake.remove(BADGE);  // unplugged: no longer present
  // The removed device sits two levels above the HID node, yet the result is empty and not just
  // the interface.
  EXPECT_TRUE(_cm_ancestors(t.fake, BADGE_HID).empty());
}

// The whole id has to match: USB enumerator, the maker's vendor and product without an interface
// suffix, then exactly 12 hex digits. Even a trailing line feed is refused here, although the path
// conversion trims one.
TEST(WalkawayIdentity, CompositeSerial) {
  const struct {
    const char* id;
    Opt want;
  } cases[] = {
      {BADGE, "C0FFEE12AB34"},
      {"usb\\vid_1915&pid_520b\\c0ffee12ab34", "C0FFEE12AB34"},  // any case in, upper out
      {BADGE_MI00, std::nullopt},                                // the interface node
      {"USB\\VID_1915&PID_520B&MI_00\\C0FFEE12AB34", std::nullopt},
      {"USB\\VID_1915&PID_520B\\C0FFEE12AB3", std::nullopt},    // 11 digits
      {"USB\\VID_1915&PID_520B\\C0FFEE12AB345", std::nullopt},  // 13 digits
      {"USB\\VID_1915&PID_520B\\C0FFEE12AB3G", std::nullopt},   // beyond F
      {"USB\\VID_1915&PID_520B\\C0FFEE12AB34\n", std::nullopt},
      {OTHER, std::nullopt},
      {"HID\\VID_1915&PID_520B\\C0FFEE12AB34", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(composite_serial(c.id), c.want) << c.id;
}

TEST(WalkawayIdentity, SerialFromHidLayerPathOverTheTree) {
  Tree t;
  // Walks the same tree that resolves the path, at the default depth. For /dev/hidraw3 the steps
  // are BADGE_HID, then BADGE_MI00, BADGE and HUB, of which BADGE gives C0FFEE12AB34.
  const auto walk = [&](std::string_view id) { return _cm_ancestors(t.fake, id); };
  const struct {
    const char* path;
    Opt want;
  } cases[] = {
      {"/dev/hidraw3", "C0FFEE12AB34"},
      {"/dev/hidraw4", "0123456789AB"},
      {"/dev/hidraw5", std::nullopt},  // another vendor's device
      {"/dev/hidraw9", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usb_serial_for_device_path(std::string_view(c.path), t.fake, walk), c.want) << c.path;
  }
  // The path that gave a serial a moment ago gives none once its device is gone, so a caller has
  // to resolve it while the badge is still plugged in.
  t.fake.remove(BADGE);
  EXPECT_EQ(usb_serial_for_device_path(std::string_view("/dev/hidraw3"), t.fake, walk), std::nullopt);
}

TEST(WalkawayIdentity, SerialFromScriptedAncestorLists) {
  FakeDeviceTree tree;
  const std::vector<std::string> none;
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> up;
    Opt want;
    // How often the ancestor walk may run. It is 0 where the path's own id already fails, by
    // vendor or by shape: those cases list BADGE as an ancestor, so a walk made by mistake would
    // also produce a serial.
    int calls;
  } cases[] = {
      {"composite grandparent", WIN_PATH, {BADGE_MI00, "usb\\vid_1915&pid_520b\\abcdef012345", HUB}, "ABCDEF012345", 1},
      {"upper-case marker", "\\\\?\\HID#VID_1915&PID_520B&MI_00#7&1&0&0000", {BADGE_MI00, BADGE}, "C0FFEE12AB34", 1},
      {"first match wins", WIN_PATH, {BADGE, BRIDGE}, "C0FFEE12AB34", 1},
      {"only the interface", WIN_PATH, {BADGE_MI00, "USB\\VID_1915&PID_520B&MI_00\\C0FFEE12AB34"}, std::nullopt, 1},
      {"empty entry", WIN_PATH, {"", BADGE}, "C0FFEE12AB34", 1},
      {"no ancestors", WIN_PATH, none, std::nullopt, 1},
      {"other device", "\\\\?\\hid#vid_046d&pid_c52b#7&1&0&0000", {BADGE}, std::nullopt, 0},
      {"marker but bad shape", "\\\\?\\hid#vid_1915&pid_520b", {BADGE}, std::nullopt, 0},
      {"HID-layer id of another vendor", "/dev/hidraw5", {BADGE}, std::nullopt, 0},
  };
  // The path text names no vendor, so this case is refused only if the check looks at the resolved
  // id.
  tree.map_path("/dev/hidraw5", OTHER_HID);
  for (const auto& c : cases) {
    int calls = 0;
    std::string seen;
    // Returns the scripted list whatever id it is asked about, and records the call count and the
    // id for the checks below.
    const Ancestors fake = [&](std::string_view id) {
      ++calls;
      seen = id;
      return c.up;
    };
    EXPECT_EQ(usb_serial_for_device_path(std::string_view(c.path), tree, fake), c.want) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    // The id is recorded only when the walk ran; it must then be the converted instance id and not
    // the raw path.
    if (calls) {
      EXPECT_EQ(seen, hid_path_to_instance_id(std::string_view(c.path), tree)) << c.name;
    }
  }
  EXPECT_EQ(usb_serial_for_device_path(std::nullopt, tree, Ancestors{}), std::nullopt);
}

TEST(WalkawayIdentity, FailingWalkIsLoggedAtDebugAndGivesNone) {
  // Has to exist before the call under test, and its name must equal the one the log function asks
  // for, or the record is not captured.
  core::logging::ScopedCapture cap("talvenor_durer.walkaway_lock");
  FakeDeviceTree tree;
  // The exception must not reach the caller: it ends as no serial plus one debug record.
  const Ancestors failing = [](std::string_view) -> std::vector<std::string> {
    throw std::runtime_error("cfgmgr gone");
  };
  EXPECT_EQ(usb_serial_for_device_path(std::string_view(WIN_PATH), tree, failing), std::nullopt);
  const auto records = cap.records();
  // Fatal on a mismatch, because the next lines index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::logging::DEBUG);
  EXPECT_EQ(records[0].message, std::string("walkaway: devnode walk failed for ") + WIN_ID);
  EXPECT_NE(records[0].exc_text.find("cfgmgr gone"), std::string::npos);
}

TEST(WalkawayDefaults, StorePathSitsBesideThePresenceLocksFile) {
  const char* old = getenv("PROGRAMDATA");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("PROGRAMDATA", "/tmp/walkid-pd", 1);
  EXPECT_EQ(default_store_path(),
            std::filesystem::path("/tmp/walkid-pd/TalvenorDurer/presence_lock_windows_fido.json"));
  setenv("PROGRAMDATA", "", 1);  // empty: the default folder, same file name
  EXPECT_EQ(default_store_path().filename(), "presence_lock_windows_fido.json");
  EXPECT_EQ(default_store_path().parent_path().filename(), "TalvenorDurer");
  // An unset variable and an empty one are different states, so each is restored as it was.
  if (saved) {
    setenv("PROGRAMDATA", saved->c_str(), 1);
  } else {
    unsetenv("PROGRAMDATA");
  }
}

TEST(WalkawayDefaults, CpSettingsAreTheEffectiveSection) {
  // The cache is shared by the whole process; without the reset, settings left by another test
  // would break the expectation of none that follows.
  settings::settings_cache::reset_for_tests();
  EXPECT_EQ(_effective_cp_settings(), std::nullopt);
  // The second section is there to show that only the contents of "credential_provider" come back,
  // without its key.
  settings::set_effective_settings(nlohmann::ordered_json{
      {"credential_provider", {{"badge_absent_action", "log"}}}, {"bridge", {{"x", 1}}}});
  const auto got = _effective_cp_settings();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (nlohmann::ordered_json{{"badge_absent_action", "log"}}));
  settings::settings_cache::reset_for_tests();
}

}  // namespace
}  // namespace talvenor::logon::walkaway_lock
