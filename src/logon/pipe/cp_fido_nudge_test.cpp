#include "logon/pipe/cp_fido_nudge.h"

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/device_tree_fake.h"
#include "platform/registry_fake.h"

namespace talvenor::logon::cp_fido_nudge {
namespace {

using namespace std::chrono_literals;
using platform::DeviceNodeKind;

constexpr const char* kLogger = "talvenor_durer.cp_fido_nudge";
constexpr const char* kDev = "USB\\VID_1915&PID_520B\\C0FFEE123456";
constexpr const char* kMi00 = "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0";
constexpr const char* kMi02 = "USB\\VID_1915&PID_520B&MI_02\\1-1:1.2";

class NudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt_in(platform::RegistryValue::dword(1));
    tree.add(DeviceNodeKind::usb_device, kDev);
    tree.add(DeviceNodeKind::usb_interface, kMi00, kDev);
    tree.add(DeviceNodeKind::usb_interface, kMi02, kDev);
  }
  void opt_in(const platform::RegistryValue& v) {
    reg->create_key(platform::HKLM, REG_PATH).set_value(REG_VALUE, v);
  }
  FidoNudge make(bool present = true) {
    Environment env;
    env.hive = &reg.hive();
    env.tree = &tree;
    env.clock = &clock;
    env.fido_provider_present = [present] { return present; };
    env.note_nudge = [this](std::string_view r) {
      if (note_throws) throw std::runtime_error("attribution gone");
      notes.emplace_back(r);
    };
    return FidoNudge(env);
  }

  platform::TempRegistry reg;
  platform::FakeDeviceTree tree;
  core::FakeClock clock{core::Clock::WallTime{}, core::Clock::MonoTime{} + 5s};  // monotonic below 30 s
  std::vector<std::string> notes;
  bool note_throws = false;
};

TEST_F(NudgeTest, RestartsTheMi02FunctionOnceAndHoldsTheCooldown) {
  core::logging::ScopedCapture cap(kLogger);
  FidoNudge n = make();
  EXPECT_TRUE(n.nudge_fido_after_connect("badge DD:EE:FF connected"));
  EXPECT_EQ(tree.restarted(), std::vector<std::string>{kMi02});
  EXPECT_EQ(notes, std::vector<std::string>{"badge DD:EE:FF connected"});
  EXPECT_TRUE(cap.contains("cp_fido_nudge: badge DD:EE:FF connected - restarting " + std::string(kMi02) +
                           " to raise a CTAP device-arrival for fidocredprov"));
  EXPECT_TRUE(cap.contains("cp_fido_nudge: restart _1915&PID_520B&MI_02\\1-1:1.2 -> ok"));

  clock.advance(10s);
  cap.clear();
  EXPECT_FALSE(n.nudge_fido_after_connect("badge AA:BB:CC connected"));
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0],
            "cp_fido_nudge: within the 30s cooldown (20.0s left) - NOT nudging, this connect gets no auto-start "
            "(badge AA:BB:CC connected)");
  EXPECT_EQ(cap.records()[0].level, core::logging::WARNING);
  EXPECT_EQ(notes.size(), 1u);
  clock.advance(20s);
  EXPECT_TRUE(n.nudge_fido_after_connect("again"));
}

TEST_F(NudgeTest, FailedRestartIsAFailureWhateverItsTextSays) {
  // The tree says it failed, with a text that reads like success: the
  // verdict decides, and the claim is given back.
  tree.set_restart_outcome(kMi02, {false, "restarted"});
  core::logging::ScopedCapture cap(kLogger);
  FidoNudge n = make();
  EXPECT_FALSE(n.nudge_fido_after_connect());
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(cap.contains("cp_fido_nudge: restart _1915&PID_520B&MI_02\\1-1:1.2 -> FAILED"));
  EXPECT_TRUE(cap.contains("cp_fido_nudge: restart of _1915&PID_520B&MI_02\\1-1:1.2 said 'restarted'"));
  tree.set_restart_outcome(kMi02, {true, "done"});
  EXPECT_TRUE(n.nudge_fido_after_connect());  // at once: the failed claim was given back
}

TEST_F(NudgeTest, OnlyTheMi02FunctionIsEverRestarted) {
  platform::FakeDeviceTree only00;
  only00.add(DeviceNodeKind::usb_device, kDev);
  only00.add(DeviceNodeKind::usb_interface, kMi00, kDev);
  Environment env;
  env.hive = &reg.hive();
  env.tree = &only00;
  env.clock = &clock;
  env.fido_provider_present = [] { return true; };
  env.note_nudge = [](std::string_view) {};
  FidoNudge n(env);
  core::logging::ScopedCapture cap(kLogger);
  EXPECT_FALSE(n.nudge_fido_after_connect());
  EXPECT_TRUE(cap.contains("cp_fido_nudge: no bridge HID function devnode found - nothing to do"));
  EXPECT_TRUE(only00.restarted().empty());
  only00.add(DeviceNodeKind::usb_interface, kMi02, kDev);
  EXPECT_TRUE(n.nudge_fido_after_connect());  // the claim was given back
}

TEST_F(NudgeTest, DevnodesKeyedUpperFirstListedWins) {
  platform::FakeDeviceTree t;
  t.add(DeviceNodeKind::usb_device, "usb\\vid_1915&pid_520b\\aaaaaaaaaaaa");
  t.add(DeviceNodeKind::usb_interface, "usb\\vid_1915&pid_520b&mi_02\\1-2:1.2", "usb\\vid_1915&pid_520b\\aaaaaaaaaaaa");
  t.add(DeviceNodeKind::usb_device, kDev);
  t.add(DeviceNodeKind::usb_interface, kMi02, kDev);
  t.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520F&MI_01\\1-3:1.1");
  Environment env;
  env.tree = &t;
  env.hive = &reg.hive();
  env.fido_provider_present = [] { return true; };
  FidoNudge n(env);
  EXPECT_EQ(n.bridge_function_devnodes(),
            (std::map<std::string, std::string>{{"MI_02", "usb\\vid_1915&pid_520b&mi_02\\1-2:1.2"}}));
  EXPECT_EQ(n.pick_trigger_devnode(), "usb\\vid_1915&pid_520b&mi_02\\1-2:1.2");
  t.set_listable(false);
  EXPECT_TRUE(n.bridge_function_devnodes().empty());
}

TEST_F(NudgeTest, OptInValuesAndTheInterlock) {
  const struct {
    std::optional<platform::RegistryValue> value;
    bool on;
  } cases[] = {
      {platform::RegistryValue::dword(1), true},
      {platform::RegistryValue::sz("1"), false},
      {platform::RegistryValue::dword(2), false},
      {platform::RegistryValue::dword(0), false},
      {platform::RegistryValue::qword(1), false},
  };
  for (const auto& c : cases) {
    opt_in(*c.value);
    EXPECT_EQ(make().enabled(), c.on) << c.value->type;
  }
  reg->delete_tree(platform::HKLM, "SOFTWARE\\Talvenor");
  core::logging::ScopedCapture cap(kLogger);
  FidoNudge n = make();
  EXPECT_FALSE(n.nudge_fido_after_connect());
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"cp_fido_nudge: disabled (registry opt-in absent)"});

  opt_in(platform::RegistryValue::dword(1));
  reg->create_key(platform::HKLM, CP_KEYS[0]).set_dword(CP_VALUE, 0);
  reg->create_key(platform::HKLM, CP_KEYS[1]).set_dword(CP_VALUE, 1);
  cap.clear();
  EXPECT_FALSE(n.nudge_fido_after_connect());
  EXPECT_FALSE(n.nudge_fido_after_connect());
  const auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].rfind("cp_fido_nudge: CpFidoNudge=1 but the credential provider's AadFidoLogon path is enabled", 0),
            0u);
  EXPECT_EQ(msgs[1], "cp_fido_nudge: disabled (registry opt-in absent)");
  EXPECT_EQ(msgs[2], "cp_fido_nudge: disabled (registry opt-in absent)");
  EXPECT_TRUE(tree.restarted().empty());
}

TEST_F(NudgeTest, UnreadableHiveIsOff) {
  platform::Registry denied(reg.path(), {.read_only = true, .vfs = platform::access_denied_vfs()});
  Environment env;
  env.hive = &denied;
  env.tree = &tree;
  env.fido_provider_present = [] { return true; };
  core::logging::ScopedCapture cap(kLogger);
  EXPECT_FALSE(FidoNudge(env).nudge_fido_after_connect());
  EXPECT_TRUE(cap.contains("cp_fido_nudge: registry probe failed"));
}

TEST_F(NudgeTest, WithoutAWindowsFidoProviderNothingIsNudged) {
  EXPECT_FALSE(windows_fido_provider_present());
  FidoNudge n = make(false);
  EXPECT_FALSE(n.enabled());
  EXPECT_TRUE(n.bridge_function_devnodes().empty());
  EXPECT_FALSE(n.nudge_fido_after_connect());
  EXPECT_TRUE(tree.restarted().empty());
}

TEST_F(NudgeTest, FailingAttributionGivesTheClaimBack) {
  note_throws = true;
  core::logging::ScopedCapture cap(kLogger);
  FidoNudge n = make();
  EXPECT_FALSE(n.nudge_fido_after_connect());
  EXPECT_EQ(tree.restarted().size(), 1u);  // the device was restarted all the same
  EXPECT_TRUE(cap.contains("cp_fido_nudge: unexpected failure - ignoring"));
  note_throws = false;
  EXPECT_TRUE(n.nudge_fido_after_connect());
}

}  // namespace
}  // namespace talvenor::logon::cp_fido_nudge
