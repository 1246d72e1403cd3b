// USB recovery commands over a fake USB device tree and a fake powercfg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "machine/usb_power_fake.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"
#include "platform/device_tree.h"
#include "platform/device_tree_fake.h"

namespace talvenor::events {
namespace {

using platform::DeviceNodeKind;
using platform::FakeDeviceTree;
using testing::FakeMqttClient;
using testing::PipelineRig;

constexpr const char* HUB = "USB\\VID_1D6B&PID_0002\\0000:00:14.0";
constexpr const char* BRIDGE_A = "USB\\VID_1915&PID_520B\\A0001";
constexpr const char* BRIDGE_B = "USB\\VID_1915&PID_520B\\B0002";
constexpr const char* DESC_FAILED = "USB\\VID_0000&PID_0002\\5&1&0&3";
const std::string EM = "\u2014";

Json obj(std::string_view text) { return Json::parse(text); }

// The test's tree behind the unique pointer the hub asks for.
class TreeRef final : public platform::DeviceTree {
 public:
  explicit TreeRef(FakeDeviceTree& tree) : tree_(tree) {}
  std::vector<platform::DeviceNode> nodes() override { return tree_.nodes(); }
  int reenumerate(std::string_view id) override { return tree_.reenumerate(id); }
  platform::RestartOutcome restart(std::string_view id) override { return tree_.restart(id); }
  std::optional<std::string> path_to_instance_id(std::string_view p) override { return tree_.path_to_instance_id(p); }
  bool listable() override { return tree_.listable(); }

 private:
  FakeDeviceTree& tree_;
};

class UsbRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dependencies d = rig.dependencies();
    d.device_tree = [this]() -> std::unique_ptr<platform::DeviceTree> {
      if (tree_fails) throw std::runtime_error("device tree gone");
      return std::make_unique<TreeRef>(tree);
    };
    hub = rig.make_hub(d);
    client = rig.last_mqtt();
    tree.add(DeviceNodeKind::usb_device, HUB);
  }
  // A bridge composite device; `interfaces` 0 makes it wedged.
  void add_bridge(const std::string& id, int interfaces) {
    tree.add(DeviceNodeKind::usb_device, id, HUB).hardware_ids = {"USB\\VID_1915&PID_520B&REV_0100",
                                                                   "USB\\VID_1915&PID_520B"};
    for (int i = 0; i < interfaces; ++i)
      tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_0" + std::to_string(i) + "\\" + id, id)
          .hardware_ids = {"USB\\VID_1915&PID_520B&MI_0" + std::to_string(i)};
  }
  Json ack_of(const Json& command) { return testing::ack_of(*hub, *client, command); }

  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  FakeDeviceTree tree;
  bool tree_fails = false;
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<FakeMqttClient> client;
};

TEST_F(UsbRecoveryTest, ReenumerateCountsTheBridgeNodes) {
  Json ack = ack_of(obj(R"({"command": "reenumerate_bridges", "request_id": "r1"})"));
  EXPECT_EQ(ack["status"], "ok");
  EXPECT_EQ(ack["count"], 0);
  EXPECT_EQ(ack["message"], "No present Talvenor bridge devnode found");

  add_bridge(BRIDGE_A, 2);  // the composite and its two interfaces
  ack = ack_of(obj(R"({"command": "reenumerate_bridges", "request_id": "r2"})"));
  EXPECT_EQ(ack.dump(), R"({"request_id":"r2","command":"reenumerate_bridges","status":"ok","timestamp":)" +
                            ack["timestamp"].dump() + R"x(,"count":3,"message":"Re-enumerated 3 bridge devnode(s)"})x");
  EXPECT_TRUE(cap.contains("reenumerate_bridges: re-enumerated 3 bridge devnode(s) via MQTT command"));

  tree_fails = true;
  ack = ack_of(obj(R"({"command": "reenumerate_bridges"})"));
  EXPECT_EQ(ack["status"], "error");
  EXPECT_EQ(ack["message"], "device tree gone");
  EXPECT_TRUE(cap.contains("reenumerate_bridges failed: device tree gone"));
}

TEST_F(UsbRecoveryTest, UsbResetMessagesFollowTheReport) {
  // Nothing on the bus.
  Json ack = ack_of(obj(R"({"command": "usb_reset_bridges", "request_id": "a"})"));
  EXPECT_EQ(ack["status"], "ok");
  EXPECT_EQ(ack["force"], false);
  EXPECT_EQ(ack["include_descriptor_failed"], false);
  for (const char* k : {"present", "wedged", "descriptor_failed", "targeted", "restarted", "results"})
    EXPECT_EQ(ack[k], Json::array()) << k;
  EXPECT_EQ(ack["message"], "No Talvenor bridge on the USB bus (no composite, no descriptor-failed node) " + EM +
                                " dongle is off-bus; needs a physical replug / reboot");
  // Member order of the answer.
  std::vector<std::string> keys;
  for (auto it = ack.begin(); it != ack.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "command", "status", "timestamp", "force",
                                            "include_descriptor_failed", "present", "wedged", "descriptor_failed",
                                            "targeted", "restarted", "results", "message"}));

  // One healthy bridge.
  add_bridge(BRIDGE_A, 1);
  ack = ack_of(obj(R"({"command": "usb_reset_bridges"})"));
  EXPECT_EQ(ack["message"], "1 present, none wedged " + EM + " nothing to reset (pass force=true to restart present bridges)");

  // A descriptor-failed node, not asked for.
  tree.add(DeviceNodeKind::usb_device, DESC_FAILED, HUB, 43);
  ack = ack_of(obj(R"({"command": "usb_reset_bridges"})"));
  EXPECT_EQ(ack["message"], "1 descriptor-failed (VID_0000/Code-43) bridge node(s) present " + EM +
                                " pass include_descriptor_failed=true to reset them");
  EXPECT_TRUE(tree.restarted().empty());
}

TEST_F(UsbRecoveryTest, UsbResetOfTargetsThatRestartOrFail) {
  add_bridge(BRIDGE_A, 1);
  add_bridge(BRIDGE_B, 1);
  // force as the text "false" is a non-empty text: true.
  Json ack = ack_of(obj(R"({"command": "usb_reset_bridges", "force": "false"})"));
  EXPECT_EQ(ack["force"], true);
  EXPECT_EQ(ack["restarted"], Json::array({BRIDGE_A, BRIDGE_B}));
  EXPECT_EQ(ack["message"], "USB-reset issued on 2 device(s) " + EM + " watch /advertisements");
  EXPECT_EQ(ack["results"][0], obj(R"({"instance_id": "USB\\VID_1915&PID_520B\\A0001", "method": "restart-device",
                                       "ok": true, "detail": "restarted"})"));

  tree.set_restart_outcome(BRIDGE_B, {true, "[reboot-required] restarted"});
  ack = ack_of(obj(R"({"command": "usb_reset_bridges", "force": 1})"));
  EXPECT_EQ(ack["message"], "USB-reset issued on 2 device(s) but a REBOOT is required to complete " + EM +
                                " the bridge will not re-enumerate until the PC reboots");

  // Both fail: the first with an empty detail, the second with a text.
  tree.set_restart_outcome(BRIDGE_A, {false, ""});
  tree.set_restart_outcome(BRIDGE_B, {false, "launch failed: denied"});
  ack = ack_of(obj(R"({"command": "usb_reset_bridges", "force": true})"));
  EXPECT_EQ(ack["message"], "2 target(s), all recovery attempts failed: launch failed: denied");
  tree.set_restart_outcome(BRIDGE_B, {false, ""});
  ack = ack_of(obj(R"({"command": "usb_reset_bridges", "force": true})"));
  EXPECT_EQ(ack["message"], "2 target(s), all recovery attempts failed");
  EXPECT_TRUE(cap.contains("USB-RESET: USB-reset: 2 target(s)"));
}

TEST_F(UsbRecoveryTest, ExplicitTargetsFromInstanceIdsOrInstanceId) {
  add_bridge(BRIDGE_A, 1);
  Json ack = ack_of(Json{{"command", "usb_reset_bridges"}, {"instance_ids", Json::array()}, {"instance_id", BRIDGE_B}});
  EXPECT_EQ(ack["targeted"], Json::array({BRIDGE_B}));
  EXPECT_TRUE(cap.contains("force=False incl_df=False explicit=True"));
  ack = ack_of(Json{{"command", "usb_reset_bridges"}, {"instance_ids", Json::array({BRIDGE_A, BRIDGE_A})},
                    {"instance_id", BRIDGE_B}});
  EXPECT_EQ(ack["targeted"], Json::array({BRIDGE_A, BRIDGE_A}));
  EXPECT_EQ(tree.restarted(), (std::vector<std::string>{BRIDGE_B, BRIDGE_A, BRIDGE_A}));

  // Targets that are not texts are refused before anything restarts.
  for (const char* bad : {R"({"instance_ids": "USB\\X"})", R"({"instance_ids": [1]})", R"({"instance_id": 5})",
                          R"({"instance_ids": {"a": 1}})", R"({"instance_id": ["x"]})"}) {
    Json c = obj(bad);
    c["command"] = "usb_reset_bridges";
    ack = ack_of(c);
    EXPECT_EQ(ack["status"], "error") << bad;
    EXPECT_TRUE(ack["message"].get<std::string>().starts_with("instance")) << ack.dump();
  }
  EXPECT_EQ(tree.restarted().size(), 3u);
}

TEST_F(UsbRecoveryTest, EveryJsonKindOfEveryMemberGetsOneAnswer) {
  add_bridge(BRIDGE_A, 0);
  const Json kinds = obj(R"([null, true, false, 0, 1, -1, 1.5, 1e300, 18446744073709551615, -9223372036854775808,
                             "", "x", "false", [], ["a"], [null], {}, {"a": 1}])");
  for (const char* member : {"force", "include_descriptor_failed", "instance_ids", "instance_id"}) {
    for (const Json& v : kinds) {
      Json c = Json{{"command", "usb_reset_bridges"}, {"request_id", member}};
      c[member] = v;
      const Json ack = ack_of(c);
      EXPECT_TRUE(ack["status"] == "ok" || ack["status"] == "error") << c.dump();
      EXPECT_EQ(ack["request_id"], member);
    }
  }
  for (const char* name : {"reenumerate_bridges", "disable_usb_selective_suspend"}) {
    for (const Json& v : kinds) {
      const Json ack = ack_of(Json{{"command", name}, {"request_id", v}, {"force", v}});
      EXPECT_EQ(ack["request_id"], v);
    }
  }
}

TEST_F(UsbRecoveryTest, SelectiveSuspendSwitchedOffOrNot) {
  machine::usb_power::testing::FakePowercfg powercfg;
  powercfg.set_values(1, 1);
  Json ack = ack_of(obj(R"({"command": "disable_usb_selective_suspend", "request_id": 9})"));
  EXPECT_EQ(ack["status"], "ok");
  EXPECT_EQ(ack["applied"], true);
  EXPECT_EQ(ack["before"], obj(R"({"ac": 1, "dc": 1})"));
  EXPECT_EQ(ack["after"], obj(R"({"ac": 0, "dc": 0})"));
  EXPECT_EQ(ack["steps"].size(), 3u);
  EXPECT_EQ(ack["message"], "USB selective suspend disabled (AC+DC) on the active power scheme");
  EXPECT_TRUE(cap.contains("disable_usb_selective_suspend: applied=True before={'ac': 1, 'dc': 1}"));

  // A policy holds AC at 1.
  powercfg.set_values(1, 0);
  powercfg.ignore_writes();
  ack = ack_of(obj(R"({"command": "disable_usb_selective_suspend"})"));
  EXPECT_EQ(ack["applied"], false);
  EXPECT_EQ(ack["message"], "Attempted to disable USB selective suspend but read-back is ac=1 dc=0 (expected 0/0) " +
                                EM + " may be enforced by group policy");
}

TEST_F(UsbRecoveryTest, SelectiveSuspendWithoutThePowerProgram) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "no-powercfg-here";
  std::filesystem::create_directories(empty);
  setenv("PATH", empty.c_str(), 1);
  const Json ack = ack_of(obj(R"({"command": "disable_usb_selective_suspend"})"));
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(ack["status"], "ok");
  EXPECT_EQ(ack["applied"], false);
  EXPECT_TRUE(ack["after"].contains("error")) << ack.dump();
  EXPECT_EQ(ack["message"], "Attempted to disable USB selective suspend but read-back is ac=None dc=None (expected 0/0) " +
                                EM + " may be enforced by group policy");
  EXPECT_TRUE(cap.contains("USB-POWER: "));
}

}  // namespace
}  // namespace talvenor::events
