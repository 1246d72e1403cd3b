/*
 * Checks the Windows form of HID paths, their match to a USB id and the loading of the initial
 * state, all over fakes. `ListedHid` supplies the nodes and the fake tree maps their paths to
 * instance ids; the code under test joins the two. `InitialFixture` wires these and a canned query
 * output into a monitor. A test therefore sets output, nodes and mappings first, then loads, then
 * reads the records, the captured log lines and the handler's calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/logging_fake.h"
#include "monitors/monitor_enhanced.h"
#include "platform/device_tree_fake.h"
#include "platform/pnp_devices_fake.h"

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
    // Counted before the throw, so a failing listing counts as a call too.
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

// Four nodes give two paths: hidraw1 has an instance id but another vendor, and hidraw2 has no
// mapping at all. The two that stay keep the order of the listing.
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

  // Both sides are upper-cased before the search, so `PID_C10A` is found in a lower-case path. The
  // id may match any part of the path: the second call matches the last part, while the serial in
  // the third stands in neither path.
  EXPECT_EQ(correlate_usb_to_hid_paths(std::string("PID_C10A"), hid, tree), expected[1]);
  EXPECT_EQ(correlate_usb_to_hid_paths(std::string("1-2:1.0"), hid, tree), expected[0]);
  EXPECT_EQ(correlate_usb_to_hid_paths(std::string("0123456789AB"), hid, tree), std::nullopt);
  const int before = hid.calls;
  EXPECT_EQ(correlate_usb_to_hid_paths(std::nullopt, hid, tree), std::nullopt);
  EXPECT_EQ(correlate_usb_to_hid_paths(std::string(), hid, tree), std::nullopt);
  EXPECT_EQ(hid.calls, before) << "no enumeration for an absent or empty id";
}

// The exception must end inside the listing function: the caller sees an empty list and the cause
// is left in one debug line.
TEST(EnhancedHidPaths, FailingEnumerationIsLoggedAndGivesNoPaths) {
  ListedHid hid;
  hid.fail = true;
  platform::FakeDeviceTree tree;
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_TRUE(get_hid_device_paths_only(hid, tree).empty());
  EXPECT_EQ(cap.handler().messages_at(core::logging::DEBUG),
            std::vector<std::string>{"Error enumerating HID devices: hidraw listing failed"});
}

// ----------------------------------------------------------- initial state

struct InitialFixture {
  // The fakes stand before the monitor because it is given their addresses: they are built first
  // and destroyed last. The handler captures `this`, so a fixture has to stay where it was built.
  platform::pnp::FakePnpDevices pnp;
  ListedHid hid;
  platform::FakeDeviceTree tree;
  core::logging::ScopedCapture cap{LOGGER_NAME};
  std::vector<std::pair<Json, Json>> calls;
  EnhancedDeviceMonitor monitor{[this](const Json& s, const Json& c) { calls.emplace_back(s, c); }, 10.0, true,
                                false, core::system_clock(), &pnp, &hid, &tree};
  // Compares line ends, since each captured line begins with a time stamp that differs from run to
  // run.
  bool logged(std::string_view tail) const {
    for (const auto& m : cap.messages()) {
      if (m.ends_with(tail)) return true;
    }
    return false;
  }
};

TEST(EnhancedInitialState, QueryDevicesBecomeRecordsWithHidPaths) {
  InitialFixture f;
  f.pnp.add_instance("VID_1915&PID_520B", "0123456789AB", "USB", "USB Composite Device");
  // Of six entries three pass the filter. GONE falls to its status `Unknown`, LOWER to the
  // case-sensitive filter and the 046D device to its vendor. The status `unknown` in lower case
  // passes, and so does an entry with no status.
  f.pnp.set_query_output({0, R"([
    {"InstanceId": "USB\\VID_1915&PID_520B\\0123456789AB", "FriendlyName": "Badge", "Description": "d",
     "Manufacturer": "Maker", "Status": "OK", "Class": "USB"},
    {"InstanceId": "USB\\VID_1915&PID_520B\\GONE", "Status": "Unknown"},
    {"InstanceId": "USB\\vid_1915&pid_520b\\LOWER", "Status": "OK"},
    {"InstanceId": "USB\\VID_046D&PID_C52B\\X", "Status": "OK"},
    {"InstanceId": "USB\\VID_1915&PID_520B&MI_00\\AA&1", "Status": "unknown"},
    {"InstanceId": "USB\\VID_1915&PID_520B\\AA&1"}
  ])"});
  f.hid.nodes = {node(0)};
  f.tree.map_path("/dev/hidraw0", "HID\\VID_1915&PID_520B&MI_00\\AA&1&0000");
  // An entry left from before the load, to show that loading empties the pending events.
  f.monitor.pending_usb_events.put(std::string("old"), Json::object());
  f.monitor.load_initial_state();

  EXPECT_TRUE(f.monitor.pending_usb_events.empty());
  ASSERT_EQ(f.monitor.connected_devices.size(), 2u);
  const Json& first = f.monitor.connected_devices.rows()[0].record;
  // The missing serial and the null instance path come from looking up a bare instance id; the
  // null connection type is then stored as `UNKNOWN`.
  EXPECT_EQ(first.dump(), Json({{"device_id", "0123456789AB"},
                                {"interface_type", "USB_INITIAL"},
                                {"connection_type", "UNKNOWN"},
                                {"usb_instance_path", nullptr},
                                {"device_path", "USB\\VID_1915&PID_520B\\0123456789AB"},
                                {"vid_pid", {"1915", "520B"}},
                                {"serial", nullptr},
                                {"friendly_name", "Badge"},
                                {"description", "d"},
                                {"manufacturer", "Maker"},
                                {"correlation_method", "INITIAL_POWERSHELL"}})
                              .dump());
  // Two devices share the id "AA&1": the later one's record, counted twice.
  const Json& second = f.monitor.connected_devices.rows()[1].record;
  EXPECT_EQ(second["device_path"], "USB\\VID_1915&PID_520B\\AA&1");
  EXPECT_TRUE(second["friendly_name"].is_null());
  // The id `AA&1` is found in the upper-cased HID path as part of `AA&1&0000`. The first device's
  // serial is in no path, so its record lacks the member altogether instead of holding null.
  EXPECT_EQ(second["hid_device_path"], "\\\\?\\hid#vid_1915&pid_520b&mi_00#aa&1&0000#" + std::string(HID_INTERFACE_GUID));
  EXPECT_FALSE(first.contains("hid_device_path"));
  EXPECT_TRUE(f.logged("USB: PowerShell returned 6 USB devices"));
  EXPECT_TRUE(f.logged("USB: Found 3 devices matching filter criteria"));
  EXPECT_TRUE(f.logged("CORR: Found 1 HID device paths"));
  EXPECT_TRUE(f.logged("CORR: Correlated HID path for device AA&1"));
  EXPECT_TRUE(f.logged("STATE: Initial state loaded: 2 devices"));

  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].second, Json({{"change", "INITIAL_STATE"}}));
  EXPECT_EQ(f.calls[0].first["connected_devices"].size(), 2u);
}

TEST(EnhancedInitialState, QueryFailuresAndALoneObject) {
  struct Case {
    platform::pnp::QueryOutput out;
    const char* line;
    std::size_t records;
  };
  // Empty output fails even with exit code 0, hence the line with code 0. The bare object is
  // treated as a list of one. In the list ending in 5, the first device is stored before the 5
  // throws, so one record remains. A `FriendlyName` of 5 is copied as it stands and never read as
  // text, so both devices of the last case count.
  const std::vector<Case> cases = {
      {{0, ""}, "ERROR: PowerShell command failed with return code 0", 0},
      {{1, "[]"}, "ERROR: PowerShell command failed with return code 1", 0},
      {{0, "not json"}, "ERROR: Error getting USB devices via PowerShell", 0},
      {{0, R"({"InstanceId": "USB\\VID_1915&PID_520B\\0123456789AB"})"}, "USB: Found 1 devices matching filter criteria",
       1},
      {{0, R"([{"InstanceId": "USB\\VID_1915&PID_520B\\1"}, 5])"}, "ERROR: Error getting USB devices via PowerShell", 1},
      {{0, R"([{"InstanceId": "USB\\VID_1915&PID_520B\\1", "FriendlyName": 5}, {"InstanceId": "USB\\VID_1915&PID_520B\\2"}])"},
       "USB: Found 2 devices matching filter criteria", 2},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so that lines and calls of an earlier case cannot satisfy a later
    // one.
    InitialFixture f;
    f.pnp.set_query_output(c.out);
    f.monitor.load_initial_state();
    EXPECT_TRUE(f.logged(c.line)) << c.out.output;
    EXPECT_EQ(f.monitor.connected_devices.size(), c.records) << c.out.output;
    EXPECT_TRUE(f.logged("STATE: Initial state loaded: " + std::to_string(c.records) + " devices"));
    // The handler is told only when at least one record was stored, even if the query ended in an
    // error after it.
    EXPECT_EQ(f.calls.size(), c.records ? 1u : 0u);
    if (!c.records) {
      EXPECT_TRUE(f.logged("DEBUG: No event handler or no devices to report in initial state"));
    }
  }
}

}  // namespace
}  // namespace talvenor::monitors::monitor_enhanced
