// The enhanced monitor over a temporary sysfs tree (device tree, Enum keys,
// USB-class query, hidraw walk) with udev notices on the device-change
// fake, and its name parsers against python3's re.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "monitors/monitor_enhanced.h"
#include "monitors/monitor_enhanced_fake.h"
#include "monitors/monitor_usb.h"
#include "platform/device_change_fake.h"
#include "platform/device_tree.h"
#include "platform/hid.h"
#include "platform/pnp_devices.h"
#include "platform/usb_device_events.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::monitors::monitor_enhanced {
namespace {

namespace dc = platform::device_change;
namespace logging = core::logging;

const std::string kSerial = "0123456789AB";
const std::vector<std::uint8_t> kFidoDescriptor = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0xC0};

// Two devices share the maker's vendor and product numbers and a third belongs to another vendor.
// Only `badge` gets a hidraw node. The tests below therefore expect two records but a single HID
// path.
struct Machine {
  testing::UsbSysfs sysfs;
  std::string badge, second, other;
  Machine() {
    testing::UsbSysfs::Device composite;
    composite.vid = 0x1915;
    composite.pid = 0x520B;
    composite.serial = kSerial;
    composite.product = "Talvenor Badge";
    composite.manufacturer = "Talvenor";
    composite.interfaces = {{0, 0x03}, {1, 0x0B}};
    badge = sysfs.plug_device("", 1, composite);
    sysfs.add_hidraw(badge, 0, 0, kFidoDescriptor);

    // Copied from the badge, so it differs only in serial and interfaces; its own serial keeps the
    // two records apart.
    testing::UsbSysfs::Device single = composite;
    single.serial = "FEDCBA987654";
    single.interfaces = {{0, 0x03}};
    second = sysfs.plug_device("", 2, single);
    other = sysfs.plug(3, 0x046D, 0xC52B, "4C2B0E0D0C0B", {{0, 0x03}});
  }
};

// Member order matters. The tree and the HID backend read the sysfs directory of `m`, `pnp` holds
// the tree's address, the sleeper refers to the clock, and the monitor receives pointers to nearly
// all of them. Being last, the monitor is destroyed first.
struct Fixture {
  Machine m;
  platform::SysfsDeviceTree tree{m.sysfs.root()};
  std::unique_ptr<platform::pnp::PnpDevices> pnp = platform::pnp::tree_pnp_devices(&tree);
  platform::hid::LinuxHidBackend hid{m.sysfs.root(), "/dev"};
  core::FakeClock clock;
  PassSleeper sleeper{clock};
  dc::FakeDeviceChange layer;
  logging::ScopedCapture cap{LOGGER_NAME};
  std::vector<std::pair<Json, Json>> calls;
  EnhancedDeviceMonitor monitor{[this](const Json& s, const Json& c) { calls.emplace_back(s, c); },
                                10.0,
                                true,
                                false,
                                clock,
                                pnp.get(),
                                &hid,
                                &tree,
                                &layer,
                                &sleeper};

  // The slash in front makes the whole last path part match: `1-1` must not be found in a path
  // ending in `/21-1`. A missing node marks the test as failed but does not stop it, and the empty
  // id is returned.
  std::string instance_of(const std::string& sysfs_name) {
    for (const auto& n : tree.nodes()) {
      if (n.kind == platform::DeviceNodeKind::usb_device && n.sysfs_path.ends_with("/" + sysfs_name)) {
        return n.instance_id;
      }
    }
    ADD_FAILURE() << "no node " << sysfs_name;
    return {};
  }
  std::vector<std::string> lines() const { return unstamped_lines(cap); }
  // The first line ending in `tail` (event ids are minted per line), or the line count.
  std::size_t index_of(std::string_view tail) const {
    // The line count lies beyond every real index. A missing line on the smaller side of an
    // `EXPECT_LT` therefore fails the check, and `has` can tell a hit from a miss.
    const auto all = lines();
    return static_cast<std::size_t>(
        std::find_if(all.begin(), all.end(), [&](const std::string& l) { return l.ends_with(tail); }) - all.begin());
  }
  bool has(std::string_view tail) const { return index_of(tail) < lines().size(); }
};

TEST(EnhancedMonitorSysfs, InitialStateFromTheUsbQuery) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 is not installed";
  Fixture f;
  const auto out = f.pnp->usb_class_query();
  ASSERT_EQ(out.exit_code, 0);
  testing::TempDir dir("enhanced-query");
  const auto file = dir.write("query.json", out.output);
  // Python reads the query's output and prints it again with sorted keys, no spaces and unescaped
  // non-ASCII text. That is how `nlohmann::json` dumps by default, so equal text means both
  // parsers read the same data; the added newline is the one `print` writes.
  const std::string oracle = testing::shell_output(
      "python3 -c \"import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), "
      "sort_keys=True, separators=(',', ':'), ensure_ascii=False))\" " +
      testing::shell_quote(file.string()));
  EXPECT_EQ(nlohmann::json::parse(out.output).dump() + "\n", oracle);

  f.monitor.load_initial_state();
  const auto& rows = f.monitor.connected_devices.rows();
  // The third device is in the tree as well, but its vendor does not pass the name filter.
  ASSERT_EQ(rows.size(), 2u);
  const Json& badge = rows[0].record;
  EXPECT_EQ(rows[0].id, kSerial);
  EXPECT_EQ(badge["interface_type"], "USB_INITIAL");
  EXPECT_EQ(badge["friendly_name"], "Talvenor Badge");
  EXPECT_EQ(badge["manufacturer"], "Talvenor");
  EXPECT_EQ(badge["device_path"], "USB\\VID_1915&PID_520B\\" + kSerial);
  // An instance id has no backslash after its serial: no serial, so UNKNOWN.
  EXPECT_EQ(badge["serial"], nullptr);
  EXPECT_EQ(badge["connection_type"], "UNKNOWN");
  // HID instance parts are sysfs names: no HID path holds the USB serial.
  EXPECT_FALSE(badge.contains("hid_device_path"));
  EXPECT_EQ(rows[1].id, "FEDCBA987654");
  EXPECT_TRUE(f.has("CORR: Found 1 HID device paths"));
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].second, Json({{"change", "INITIAL_STATE"}}));
  EXPECT_EQ(f.calls[0].first["connected_devices"].size(), 2u);

  // The HID walk gives the Windows form of the badge's MI_00 node.
  const auto paths = get_hid_device_paths_only(f.hid, f.tree);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].starts_with("\\\\?\\hid#vid_1915&pid_520b&mi_00#")) << paths[0];
  EXPECT_TRUE(paths[0].ends_with("#{4d1e55b2-f16f-11cf-88cb-001111000030}")) << paths[0];
}

// Drives `run` with one step per pass. The hook pushes a notice at the end of a pass and the
// monitor handles it before the next hook call: the arrival, the removal, an unknown removal, then
// the stop. All checks come after `run` has returned.
TEST(EnhancedMonitorSysfs, ArrivalsAndRemovalsFromUdevNotices) {
  Fixture f;
  const std::string badge_id = f.instance_of(f.m.badge);
  ASSERT_EQ(badge_id, "USB\\VID_1915&PID_520B\\" + kSerial);
  // The notices carry the instance id, but the monitor logs and parses this interface link. In the
  // link the serial is followed by a further field, so it can be extracted, and the connection
  // type becomes `USB_DIRECT` instead of the `UNKNOWN` of the initial load.
  const std::string link = platform::device_interface_link(badge_id);
  const auto push = [&](const char* action, const std::string& id) {
    f.layer.events()->push({action, id, "usb_device"});
  };
  std::size_t calls_before_unknown = 0;
  f.sleeper.hook = [&](int pass) {
    if (pass == 1) push("add", badge_id);
    if (pass == 2) push("remove", badge_id);
    if (pass == 3) {
      // Read before the unknown removal is pushed. The value 3 checked below shows that the
      // initial report, the arrival and the removal had each reached the handler by then.
      calls_before_unknown = f.calls.size();
      push("remove", "USB\\VID_1915&PID_520B\\00000000FFFF");
    }
    if (pass == 4) f.monitor.stop();
  };
  f.monitor.run();

  // The leading bracket closes the event id in front of the text, so the match covers the whole
  // message after the id, whatever number the id has.
  const auto raw = f.index_of("] USB: Raw USB ARRIVAL: " + link);
  EXPECT_LT(raw, f.index_of("] USB: Filtered device detected: " + kSerial + " from " + link));
  // Pending, then correlated within the same message, before the removal.
  const auto stored = f.index_of("] CORR: Stored USB event for correlation: " + kSerial);
  const auto correlated = f.index_of("] CORR: Successfully correlated device " + kSerial + " using USB/Registry info");
  EXPECT_LT(raw, stored);
  EXPECT_LT(stored, correlated);
  EXPECT_LT(correlated, f.index_of("] USB: Raw USB REMOVAL: " + link));
  EXPECT_TRUE(f.has("] REG: Connection type: USB_DIRECT"));

  // Asserted, because the checks below index up to `calls[3]`.
  ASSERT_EQ(f.calls.size(), 4u);  // INITIAL_STATE, in, out, unknown out
  const Json& in = f.calls[1].second;
  EXPECT_EQ(in["change"], "PLUGGED_IN");
  EXPECT_EQ(in["device_id"], kSerial);
  EXPECT_EQ(in["device_info"]["interface_type"], "USB");
  EXPECT_EQ(in["device_info"]["connection_type"], "USB_DIRECT");
  EXPECT_EQ(in["device_info"]["usb_instance_path"], "USB\\VID_1915&PID_520B\\" + kSerial);
  EXPECT_EQ(in["device_info"]["vid_pid"], Json({"1915", "520B"}));

  // A removal report names the device by id only; its info is null even for a device whose record
  // was known.
  EXPECT_EQ(f.calls[2].second["change"], "PLUGGED_OUT");
  EXPECT_EQ(f.calls[2].second["device_info"], nullptr);
  EXPECT_TRUE(f.has("] DEV: Removed connected device: " + kSerial));
  // An id the monitor never saw: logged as not found, the handler still told.
  EXPECT_EQ(calls_before_unknown, 3u);
  EXPECT_TRUE(f.has("] DEV: Device 00000000FFFF not found during removal"));
  EXPECT_EQ(f.calls[3].second["device_id"], "00000000FFFF");
  // Removing the badge must leave the other device of the same vendor and product: records are
  // keyed by serial.
  EXPECT_TRUE(f.monitor.connected_devices.contains(std::string("FEDCBA987654")));
  EXPECT_FALSE(f.monitor.connected_devices.contains(kSerial));
}

// Runs the same pending entry down two roads. With a poll every 2 seconds, a poll comes before the
// 5 second expiry and correlates the entry. With 60 seconds between polls the entry expires first
// and gets the fallback record.
TEST(EnhancedMonitorSysfs, LeftPendingEntriesExpireOrCorrelateInAPoll) {
  for (const bool by_poll : {false, true}) {
    Fixture f;
    f.monitor.polling_interval = by_poll ? Seconds{std::int64_t{2}} : Seconds{60.0};
    // Looked up through the interface link, so the pending entry holds a serial and `USB_DIRECT`,
    // as a real arrival would.
    const Json info = get_usb_instance_path_from_event(
        platform::device_interface_link(f.instance_of(f.m.badge)), *f.pnp);
    ASSERT_EQ(info["connection_type"], "USB_DIRECT");
    f.sleeper.hook = [&](int pass) {
      // Put in only after the first pass, because the initial load empties the pending events and
      // would drop an entry made before `run`.
      if (pass == 1) {
        Json pending = {{"usb_info", info}, {"instance_info", info}, {"timestamp", f.clock.time()},
                        {"event_id", "USB900"}};
        // The entry's own `timestamp` is wall-clock time, while the map is given the monotonic
        // time alongside it.
        f.monitor.pending_usb_events.put(kSerial, pending, f.clock.monotonic());
      }
      if (pass == 70) f.monitor.stop();
    };
    const std::size_t initial_calls = 1;
    f.monitor.run();
    // The initial load has already stored this serial, so its presence alone proves little. The
    // correlation method below shows which road replaced the `INITIAL_POWERSHELL` record.
    ASSERT_TRUE(f.monitor.connected_devices.contains(kSerial));
    const Json& rec = *f.monitor.connected_devices.find(kSerial);
    if (by_poll) {
      EXPECT_EQ(rec["correlation_method"], "USB_REGISTRY_ONLY");
      EXPECT_TRUE(f.has("[POLL2] CORR: Successfully correlated device " + kSerial + " using USB/Registry info"));
    } else {
      EXPECT_EQ(rec["correlation_method"], "TIMEOUT_FALLBACK");
      EXPECT_EQ(rec["interface_type"], "USB_BASIC");
      // The fallback record still takes the instance path from the pending entry, so expiry does
      // not lose what was known.
      EXPECT_EQ(rec["usb_instance_path"], "USB\\VID_1915&PID_520B\\" + kSerial);
      EXPECT_TRUE(f.has("CORR: Expired pending event for device " + kSerial + " after 5.0s"));
    }
    // The one call is the initial report.
    EXPECT_EQ(f.calls.size(), initial_calls);  // neither path tells the handler
  }
}

// Runs the three parsers and a Python script over the same names and compares them field by field.
// The script gives a list per name: serial, vendor and product pair, instance id, with null for no
// match.
TEST(EnhancedNameParsers, AgreeWithPythonRe) {
  if (!testing::python3_available()) GTEST_SKIP() << "python3 is not installed";
  const std::string guid = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  // The names mix letter cases, `#` and backslash separators, serials one digit too long, and text
  // with empty fields or none at all. Each must be valid UTF-8, since `dump` below throws on other
  // bytes.
  const std::vector<std::string> names = {
      "\\\\?\\USB#VID_1915&PID_520B#0123456789AB#" + guid,
      "\\\\?\\usb#vid_1915&pid_520b#0123456789ab#" + guid,
      "\\\\?\\HID#VID_1915&PID_520B&MI_00#7&2a&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
      "X#1&2#Y#ABCDEF012345#Z",         // a twelve-digit field after an "&" field
      "A#0123456789ABC#B",              // thirteen digits
      "A#0123456789AB#0123456789ABC#",  // twelve, then thirteen
      "USB\\VID_1915&PID_520B\\0123456789AB",
      "USB\\VID_1915&PID_520B\\0123456789AB\\x",
      "USB\\VID_1915&PID_520B\\1&2F\\MI",
      "a\\1&F\\b#0123456789AB#",
      "COM3",
      "a#b",
      "a\\b",
      "g#h#",
      "",
      "##AB#",
      "#&#",
      "VID_12&XID_1 VID_AB&PID_CD",
      "vid_1915&PID_520b",
      "VID_12&PID_",
      "VID_VID_1&PID_2",
      "\\\\?\\USB#VID_1915&PID_520B#G123456789AB#" + guid,
      "caf\xC3\xA9#VID_1915&PID_520B#ABCDEF#\xE2\x80\x94",
  };
  testing::TempDir dir("enhanced-names");
  // Passed as a JSON file rather than as arguments, so that backslashes, `&` and `#` do not have
  // to survive the shell.
  const auto file = dir.write("names.json", Json(names).dump());
  const Json oracle = Json::parse(testing::shell_output(
      "python3 " TALVENOR_SOURCE_DIR "/tests/fixtures/device_name_oracle.py " + testing::shell_quote(file.string())));
  // The loop indexes the script's list by name, so a different length must stop the test here.
  ASSERT_EQ(oracle.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& want = oracle[i];
    const auto serial = extract_serial_from_path(names[i]);
    const auto vp = extract_vid_pid(names[i]);
    const auto inst = extract_instance_id(names[i]);
    // An absent result is turned into JSON null, so that "no match" is compared like any other
    // value.
    EXPECT_EQ(serial ? Json(*serial) : Json(nullptr), want[0]) << names[i];
    EXPECT_EQ(vp ? Json({vp->first, vp->second}) : Json(nullptr), want[1]) << names[i];
    EXPECT_EQ(inst ? Json(*inst) : Json(nullptr), want[2]) << names[i];
  }
}

}  // namespace
}  // namespace talvenor::monitors::monitor_enhanced
