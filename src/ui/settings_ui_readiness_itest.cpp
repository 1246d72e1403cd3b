// The readiness list over the system report as the agent builds it on this
// machine: pcscd with the vpcd driver, a temporary sysfs tree with a bridge,
// python-dbusmock's systemd on a private bus and a registry hive in a
// temporary file. What a Debian machine shows for the Windows-only checks is
// what the Linux probes report.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "local/hklm.h"
#include "local/legacy_cp.h"
#include "local/local_probes_machine.h"
#include "local/local_probes_signin.h"
#include "local/local_system.h"
#include "platform/device_tree_fake.h"
#include "platform/registry.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/systemd_unit_mock.h"
#include "tests/fixtures/usb_sysfs.h"
#include "ui/settings_ui_readiness.h"

namespace talvenor::ui::settings_ui {
namespace {
namespace ls = local::local_setup;
using talvenor::testing::PcscdPeer;
using talvenor::testing::UsbSysfs;

const std::string kSystemdScript = std::string(TALVENOR_SOURCE_DIR) + "/tests/fixtures/systemd_unit_mock.py";

// CTAPHID's collection: usage page F1D0.
const std::vector<std::uint8_t> FIDO_COLLECTION = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00,
                                                   0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x21,
                                                   0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02,
                                                   0xC0};

const Check& titled(const std::vector<Check>& lines, std::string_view title) {
  for (const Check& line : lines)
    if (line.title == title) return line;
  throw std::runtime_error("no line " + std::string(title));
}

// The agent's probes over a hive of their own; the FIDO probe reads `tree`.
struct Machine {
  talvenor::testing::TempDir dir{"settings-ui-readiness"};
  std::shared_ptr<platform::Registry> hive = std::make_shared<platform::Registry>(dir.path() / "registry.db");
  ls::Machine machine{std::make_shared<local::HiveHklm>(hive), {}, {}, {}};
  std::shared_ptr<const local::legacy_cp::Registry> legacy = std::make_shared<const local::legacy_cp::Registry>(machine.hklm);
  platform::DeviceTree* tree = nullptr;

  Json system() {
    ls::SystemInfoProbes p;
    p.legacy_detect = [&] {
      return local::legacy_cp::detect({legacy, [](const std::string&) { return false; }, "/s32"});
    };
    p.domain = [&] { return ls::domain_membership(machine); };
    p.entra = [&](const Json& d) { return ls::entra_join(d, machine); };
    p.windows = [&] { return ls::windows_version(machine); };
    p.security_key = [&] { return ls::security_key_signin(machine); };
    if (tree != nullptr) p.fido = [&] { return ls::fido_interfaces(*tree); };
    return ls::system_info(p);
  }
};

class SettingsUiReadinessPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    if (!talvenor::testing::SystemdUnitMock::available()) GTEST_SKIP() << "python3-dbusmock is not installed";
    if (const char* outside = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) outside_bus_ = outside;
    bus_ = std::make_unique<talvenor::testing::LogindPeer>();
    systemd_ = std::make_unique<talvenor::testing::SystemdUnitMock>(kSystemdScript);
    systemd_->unit("pcscd.socket", "loaded", "active", "enabled");
  }
  // The system report once `done` holds for its readers, or the last one after 10 s.
  Json system_when(Machine& m, const std::function<bool(const Json&)>& done) {
    Json got;
    for (int i = 0; i < 200; ++i) {
      got = m.system();
      if (done(got["readers"])) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
  // pcscd asks the system bus about its clients: it keeps the bus it had
  // before the test's private one, which has no such service.
  void start(PcscdPeer& peer) {
    talvenor::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", outside_bus_);
    peer.start();
  }
  std::optional<std::string> outside_bus_;
  std::unique_ptr<talvenor::testing::LogindPeer> bus_;
  std::unique_ptr<talvenor::testing::SystemdUnitMock> systemd_;
};

TEST_F(SettingsUiReadinessPeers, SmartCardListFollowsPcscdAndTheServiceManager) {
  Machine m;
  PcscdPeer peer;
  start(peer);
  Json state = {{"system", system_when(m, [](const Json& r) { return r.is_array() && r.size() == 2; })}};
  auto lines = readiness(state, std::string("smartcard"));
  EXPECT_EQ(titled(lines, "Old credential provider"), Check("ok", "Old credential provider", "Not installed."));
  EXPECT_EQ(titled(lines, "Credential provider (CP3)").detail, "Not registered. Reinstall the agent.");
  EXPECT_EQ(titled(lines, "Smart card reader"),
            Check("ok", "Smart card reader", "Talvenor Test Reader 00 00, Talvenor Test Reader 00 01"));
  EXPECT_EQ(titled(lines, "Smart Card service"), Check("ok", "Smart Card service", "running, starts automatic."));
  EXPECT_EQ(titled(lines, "Domain"), Check("unknown", "Domain", "Could not be checked."));
  EXPECT_EQ(titled(lines, "Bridge").detail, "This agent does not report its devices.");

  // pcscd gone: the probe reports no readers, the line says so.
  peer.stop();
  state["system"] = system_when(m, [](const Json& r) { return r == Json::array(); });
  EXPECT_EQ(titled(readiness(state, std::string("smartcard")), "Smart card reader"),
            Check("bad", "Smart card reader", "No Talvenor reader. It appears when the bridge is in smart card mode."));

  // The socket unit switched off.
  systemd_->unit("pcscd.socket", "masked", "inactive", "masked");
  state["system"] = m.system();
  EXPECT_EQ(titled(readiness(state, std::string("smartcard")), "Smart Card service").detail,
            "SCardSvr is disabled. Set it to Manual or Automatic.");

  // Auxiliary readers only.
  PcscdPeer aux("Talvenor ext Reader");
  start(aux);
  state["system"] = system_when(m, [](const Json& r) { return r.is_array() && r.size() == 2; });
  ASSERT_EQ(state["system"]["readers"].size(), 2u);
  EXPECT_EQ(titled(readiness(state, std::string("smartcard")), "Smart card reader").status, "bad");
}

TEST(SettingsUiReadinessTree, FidoInterfaceFollowsTheDeviceTree) {
  Machine m;
  UsbSysfs sys;
  const std::string bridge = sys.plug_cofferon(1, "C0FFEE01", 0x0B);
  sys.add_hidraw(bridge, 0, 0, FIDO_COLLECTION);
  platform::SysfsDeviceTree tree(sys.root());
  m.tree = &tree;
  Json state = {{"system", m.system()},
                {"topology",
                 {{"bridges", {{{"device_id", "c0ffee-01"}, {"mode", "fido"}, {"served", true}, {"fw_version", "1.4.90"}}}}}}};
  auto lines = readiness(state, std::string("aad_fido"));
  EXPECT_EQ(titled(lines, "FIDO interface"), Check("ok", "FIDO interface", "Windows has the bridge's FIDO interface."));
  // What Linux reports for the Windows-only probes.
  EXPECT_EQ(titled(lines, "Microsoft Entra").status, "bad");
  EXPECT_EQ(titled(lines, "Microsoft Entra").detail.rfind("Not joined to Microsoft Entra ID.", 0), 0u);
  for (const Check& line : lines) EXPECT_NE(line.title, "Windows");
  EXPECT_EQ(titled(lines, "Windows security key").detail,
            "Windows' own security-key tile is off here (no policy turns it on). The preset does not change this "
            "policy.");

  // Unplugged: no interface for the bridge, which is in FIDO mode.
  sys.unplug(bridge);
  state["system"] = m.system();
  EXPECT_EQ(titled(readiness(state, std::string("aad_fido")), "FIDO interface").detail.rfind(
                "The bridge is in FIDO mode, but Windows has not started its FIDO interface.", 0),
            0u);

  // A node with a problem code, as a device tree reports it.
  platform::FakeDeviceTree fake;
  fake.add(platform::DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\C0FFEE01");
  fake.add(platform::DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_00\\6&1&0000",
           "USB\\VID_1915&PID_520B\\C0FFEE01");
  fake.add(platform::DeviceNodeKind::hid, "HID\\VID_1915&PID_520B&MI_00\\7&2&0&0000",
           "USB\\VID_1915&PID_520B&MI_00\\6&1&0000", 10)
      .hardware_ids = {"HID_DEVICE_UP:F1D0_U:0001"};
  m.tree = &fake;
  state["system"] = m.system();
  EXPECT_EQ(titled(readiness(state, std::string("aad_fido")), "FIDO interface").detail,
            "Present but not working (problem code 10). Unplug the bridge and plug it back in.");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
