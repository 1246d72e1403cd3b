#include "bridge/bridge_usb_reset.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/device_tree_fake.h"

namespace talvenor::bridge {
namespace {

using platform::DeviceNodeKind;
using platform::FakeDeviceTree;
using platform::RestartOutcome;
using Ids = std::vector<std::string>;

constexpr const char* HUB = "USB\\VID_1D6B&PID_0002\\0000:00:14.0";
constexpr const char* HEALTHY = "USB\\VID_1915&PID_520B\\HEALTHY0001";
constexpr const char* WEDGED = "USB\\VID_1915&PID_520B\\WEDGED0001";
constexpr const char* WEDGED_LOWER = "usb\\vid_1915&pid_520b\\wedged0002";
// Both wedged and a descriptor-failed candidate.
constexpr const char* WEDGED_DESC = "USB\\VID_1915&PID_520B\\DESCRIPTOR_FAILURE";
constexpr const char* UNKNOWN = "USB\\VID_0000&PID_0002\\5&1&0&3";

struct Lines {
  Ids lines;
  UsbResetLog sink() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// A hub with a healthy bridge (two interfaces, one without driver), two wedged
// bridges and a device whose descriptors failed.
struct UsbReset : ::testing::Test {
  FakeDeviceTree tree;
  Lines log;

  void SetUp() override {
    tree.add(DeviceNodeKind::usb_device, HUB);
    tree.add(DeviceNodeKind::usb_device, HEALTHY, HUB);
    tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0", HEALTHY);
    tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_01\\1-1:1.1", HEALTHY, 28);
    tree.add(DeviceNodeKind::hid, "HID\\VID_1915&PID_520B&MI_00\\1-1.00",
             "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0");
    tree.add(DeviceNodeKind::usb_device, WEDGED, HUB);
    tree.add(DeviceNodeKind::usb_device, WEDGED_LOWER, HUB);
    tree.add(DeviceNodeKind::usb_device, UNKNOWN, HUB, 43);
  }
};

TEST_F(UsbReset, ListingCountsAndWedgedBridges) {
  EXPECT_EQ(present_bridge_instance_ids(tree), (Ids{HEALTHY, WEDGED, WEDGED_LOWER}));
  EXPECT_EQ(find_wedged_bridges(tree), (Ids{WEDGED, WEDGED_LOWER}));
  EXPECT_EQ(child_count(tree, HEALTHY), 2);
  EXPECT_EQ(child_count(tree, WEDGED), 0);
  EXPECT_EQ(child_count(tree, "USB\\VID_1915&PID_520B\\GONE"), -1);

  const std::string big = "USB\\VID_1915&PID_520B\\BIG";
  tree.add(DeviceNodeKind::usb_device, big, HUB);
  for (int i = 0; i < 40; ++i) {
    tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_00\\B" + std::to_string(i), big);
  }
  EXPECT_EQ(child_count(tree, big), 33);

  const auto report = bridge_usb_report(tree).to_json();
  EXPECT_EQ(report.dump(),
            R"({"available":true,"present_count":4,"present":[)"
            R"({"instance_id":"USB\\VID_1915&PID_520B\\HEALTHY0001","child_count":2,"wedged":false},)"
            R"({"instance_id":"USB\\VID_1915&PID_520B\\WEDGED0001","child_count":0,"wedged":true},)"
            R"({"instance_id":"usb\\vid_1915&pid_520b\\wedged0002","child_count":0,"wedged":true},)"
            R"({"instance_id":"USB\\VID_1915&PID_520B\\BIG","child_count":33,"wedged":false}],)"
            R"("wedged":["USB\\VID_1915&PID_520B\\WEDGED0001","usb\\vid_1915&pid_520b\\wedged0002"]})");
}

TEST_F(UsbReset, ResetWedgedRestartsEachWithoutTouchingParents) {
  tree.set_restart_outcome(WEDGED_LOWER, {false, "launch failed: Permission denied"});
  EXPECT_EQ(reset_wedged_bridges(tree, false, log.sink()), (Ids{WEDGED, WEDGED_LOWER}));
  EXPECT_EQ(tree.restarted(), (Ids{WEDGED, WEDGED_LOWER}));
  EXPECT_TRUE(tree.reenumerated().empty());
  EXPECT_EQ(log.lines,
            (Ids{"USB-reset: 2 wedged bridge(s) detected",
                 "usb_restart_device 1915&PID_520B\\WEDGED0001: ok (restarted)",
                 "usb_restart_device 1915&pid_520b\\wedged0002: FAILED (launch failed: "
                 "Permission denied)"}));

  Lines dry;
  tree.remove(WEDGED_LOWER);
  EXPECT_EQ(reset_wedged_bridges(tree, true, dry.sink()), (Ids{WEDGED}));
  EXPECT_EQ(dry.lines, (Ids{"USB-reset: 1 wedged bridge(s) detected (dry-run)",
                            std::string("  would restart ") + WEDGED}));
  EXPECT_EQ(tree.restarted().size(), 2u);
}

TEST_F(UsbReset, NothingPluggedInDoesNothing) {
  FakeDeviceTree empty;
  const auto r = reset_bridges(empty, {.force = true, .include_descriptor_failed = true}, log.sink());
  EXPECT_TRUE(r.present.empty() && r.wedged.empty() && r.targeted.empty() &&
              r.restarted.empty() && r.results.empty());
  EXPECT_TRUE(reset_wedged_bridges(empty, false, log.sink()).empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(empty.restarted().empty());
  const auto report = bridge_usb_report(empty);
  EXPECT_TRUE(report.available);
  EXPECT_EQ(report.to_json()["present_count"], 0);
}

TEST_F(UsbReset, TargetChoice) {
  tree.add(DeviceNodeKind::usb_device, WEDGED_DESC, HUB, 43);
  const Ids both_wedged{WEDGED, WEDGED_LOWER, WEDGED_DESC};
  struct Case {
    const char* name;
    ResetBridgesOptions options;
    Ids targeted;
    std::string header;
  };
  const Case cases[] = {
      {"wedged", {}, both_wedged, "USB-reset: 3 target(s) (wedged only)"},
      {"empty explicit list", {.instance_ids = Ids{}}, both_wedged,
       "USB-reset: 3 target(s) (wedged only)"},
      {"force", {.force = true}, {HEALTHY, WEDGED, WEDGED_LOWER, WEDGED_DESC},
       "USB-reset: 4 target(s) (all present, force)"},
      {"descriptor-failed once", {.include_descriptor_failed = true},
       {WEDGED, WEDGED_LOWER, WEDGED_DESC, UNKNOWN},
       "USB-reset: 4 target(s) (wedged only + descriptor-failed)"},
      {"explicit", {.force = true, .include_descriptor_failed = true,
                    .instance_ids = Ids{"X\\NOT_A_BRIDGE", HEALTHY, HEALTHY}},
       {"X\\NOT_A_BRIDGE", HEALTHY, HEALTHY}, "USB-reset: 3 target(s) (explicit instance_ids)"},
  };
  for (const auto& c : cases) {
    Lines lines;
    const auto r = reset_bridges(tree, c.options, lines.sink());
    EXPECT_EQ(r.targeted, c.targeted) << c.name;
    ASSERT_EQ(r.results.size(), c.targeted.size()) << c.name;
    ASSERT_FALSE(lines.lines.empty()) << c.name;
    EXPECT_EQ(lines.lines.front(), c.header) << c.name;
    EXPECT_EQ(r.present, (Ids{HEALTHY, WEDGED, WEDGED_LOWER, WEDGED_DESC})) << c.name;
    EXPECT_EQ(r.wedged, both_wedged) << c.name;
    EXPECT_EQ(r.descriptor_failed, (Ids{UNKNOWN, WEDGED_DESC})) << c.name;
  }
}

TEST_F(UsbReset, DryRunStartsNothing) {
  Lines lines;
  const auto r = reset_bridges(tree, {.dry_run = true}, lines.sink());
  EXPECT_EQ(r.results, (std::vector<UsbResetEntry>{{WEDGED, "dry_run", std::nullopt, ""},
                                                   {WEDGED_LOWER, "dry_run", std::nullopt, ""}}));
  EXPECT_TRUE(r.restarted.empty());
  EXPECT_EQ(lines.lines, (Ids{std::string("  would restart ") + WEDGED,
                              std::string("  would restart ") + WEDGED_LOWER}));
  EXPECT_TRUE(tree.restarted().empty());
  const auto j = r.to_json();
  EXPECT_TRUE(j["results"][0]["ok"].is_null());
  EXPECT_EQ(j["dry_run"], true);
}

TEST_F(UsbReset, FailedRestartOfADescriptorFailedTargetReenumeratesItsParent) {
  tree.set_restart_outcome(UNKNOWN, {false, "launch failed: Input/output error"});
  tree.set_restart_outcome(WEDGED, {false, "launch failed: No such device"});
  tree.set_reenumerate_result(HUB, 3);
  Lines lines;
  const auto r = reset_bridges(tree, {.include_descriptor_failed = true}, lines.sink());
  // Only the descriptor-failed target escalates; the wedged bridge's failure stays one.
  EXPECT_EQ(tree.reenumerated(), (Ids{HUB}));
  EXPECT_EQ(r.results,
            (std::vector<UsbResetEntry>{
                {WEDGED, "restart-device", false, "launch failed: No such device"},
                {WEDGED_LOWER, "restart-device", true, "restarted"},
                {UNKNOWN, "restart-device+parent-reenum", false,
                 "restart[launch failed: Input/output error] | parent CM_Reenumerate CR=3"}}));
  EXPECT_EQ(r.restarted, (Ids{WEDGED_LOWER}));
  EXPECT_EQ(lines.lines,
            (Ids{"USB-reset: 3 target(s) (wedged only + descriptor-failed)",
                 "  1915&PID_520B\\WEDGED0001: method=restart-device ok=False (launch failed: "
                 "No such device)",
                 "  1915&pid_520b\\wedged0002: method=restart-device ok=True (restarted)",
                 "reenumerate_parent 000&PID_0002\\5&1&0&3: CR=3",
                 "  ID_0000&PID_0002\\5&1&0&3: method=restart-device+parent-reenum ok=False "
                 "(restart[launch failed: Input/output error] | parent CM_Reenumerate CR=3)"}));

  // A descriptor-failed target whose restart succeeds is not escalated.
  tree.set_restart_outcome(UNKNOWN, {true, "restarted"});
  const auto again = reset_bridges(tree, {.include_descriptor_failed = true});
  EXPECT_EQ(again.results.back(), (UsbResetEntry{UNKNOWN, "restart-device", true, "restarted"}));
  EXPECT_EQ(tree.reenumerated().size(), 1u);
}

TEST_F(UsbReset, ParentReenumerationOutcomes) {
  Lines lines;
  EXPECT_EQ(reenumerate_parent(tree, "USB\\GONE\\1", lines.sink()),
            (RestartOutcome{false, "locate devnode failed"}));
  EXPECT_EQ(reenumerate_parent(tree, HUB, lines.sink()),
            (RestartOutcome{false, "CM_Get_Parent failed"}));
  EXPECT_TRUE(lines.lines.empty());
  const std::string short_id = "USB\\VID_1\\SHORT";  // 15 characters: shown whole
  tree.add(DeviceNodeKind::usb_device, short_id, HUB);
  EXPECT_EQ(reenumerate_parent(tree, short_id, lines.sink()),
            (RestartOutcome{true, "parent CM_Reenumerate CR=0"}));
  EXPECT_TRUE(usb_restart_device(tree, short_id, lines.sink()));
  EXPECT_EQ(lines.lines, (Ids{"reenumerate_parent USB\\VID_1\\SHORT: ok",
                              "usb_restart_device USB\\VID_1\\SHORT: ok (restarted)"}));
}

TEST_F(UsbReset, RestartDetailIsCut) {
  tree.set_restart_outcome(WEDGED, {false, "launch failed: " + std::string(500, 'x')});
  const auto outcome = restart_device(tree, WEDGED);
  EXPECT_EQ(outcome.detail.size(), RESTART_DETAIL_MAX);
  EXPECT_TRUE(outcome.detail.starts_with("launch failed: xxx"));
}

TEST_F(UsbReset, ProblemRowsAndDescriptorFailedCandidates) {
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_0000&PID_0002\\5&1&0&4", HUB, 28);
  tree.add(DeviceNodeKind::usb_device, "usb\\vid_0000&pid_0002\\5&1&0&5", HUB, 10);
  tree.add(DeviceNodeKind::usb_interface, "USB\\VID_0000&PID_0002&MI_00\\X", UNKNOWN, 43);
  tree.add(DeviceNodeKind::usb_device, "USB\\VID_1234&PID_0001\\P", HUB, 31);
  const auto rows = usb_problem_devices(tree);
  Ids ids;
  for (const auto& row : rows) ids.push_back(row.instance_id);
  EXPECT_EQ(ids, (Ids{"USB\\VID_1915&PID_520B&MI_01\\1-1:1.1", UNKNOWN,
                      "USB\\VID_0000&PID_0002\\5&1&0&4", "usb\\vid_0000&pid_0002\\5&1&0&5",
                      "USB\\VID_0000&PID_0002&MI_00\\X", "USB\\VID_1234&PID_0001\\P"}));
  EXPECT_EQ(rows[0].to_json().dump(),
            R"({"instance_id":"USB\\VID_1915&PID_520B&MI_01\\1-1:1.1","problem":28,)"
            R"j("problem_name":"FAILED_INSTALL / no driver (Code 28)","is_talvenor_bridge":true,)j"
            R"("is_interface":true})");
  EXPECT_EQ(rows.back().problem_name, "CM_PROB_31");
  EXPECT_EQ(problem_label(43), "FAILED_POST_START \xE2\x80\x94 device reported failure (Code 43)");
  EXPECT_EQ(descriptor_failed_bridge_candidates(tree),
            (Ids{UNKNOWN, "usb\\vid_0000&pid_0002\\5&1&0&5"}));

  // The scan examines only the first max_devices USB nodes (HID nodes do not count).
  EXPECT_EQ(usb_problem_devices(tree, 4).size(), 1u);
  EXPECT_EQ(usb_problem_devices(tree, 7).size(), 2u);
  EXPECT_TRUE(usb_problem_devices(tree, 0).empty());
}

// A tree that cannot be read.
struct BrokenTree final : platform::DeviceTree {
  std::vector<platform::DeviceNode> nodes() override { throw std::runtime_error("sysfs gone"); }
  int reenumerate(std::string_view) override { return platform::CR_FAILURE; }
  RestartOutcome restart(std::string_view) override { return {}; }
  std::optional<std::string> path_to_instance_id(std::string_view) override { return {}; }
};

TEST(UsbResetBroken, ReportGivesItsFailureFormAndResetsPropagate) {
  BrokenTree tree;
  EXPECT_EQ(bridge_usb_report(tree).to_json().dump(),
            R"({"available":false,"reason":"listing failed: sysfs gone","present":[],"wedged":[]})");
  EXPECT_THROW(reset_bridges(tree), std::runtime_error);
  EXPECT_THROW(reset_wedged_bridges(tree), std::runtime_error);
}

}  // namespace
}  // namespace talvenor::bridge
