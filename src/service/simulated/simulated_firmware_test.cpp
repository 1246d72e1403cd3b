#include "service/simulated/simulated_firmware_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_info.h"
#include "bridge/bridge_update.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/process.h"
#include "devices/protocol/commands.h"
#include "devices/protocol/fido_hid.h"
#include "devices/upkeep/fw_push_session.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/hid_fake.h"
#include "service/simulated/simulated_machine_fake.h"
#include "tests/fixtures/bridge_flash_peers.h"
#include "tests/fixtures/fw_update_target.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service::simulated {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kBridge = R"({"bridges": [{"serial": "BR0001", "generation": 2, "firmware": "2.0.1",
    "hw_version": 52, "bl_version": 4, "settings": "0102",
    "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "firmware": "2.0.200"}]}]})";

Json device_of(Machine& m, const std::string& serial) {
  const Json list = m.command({{"cmd", "list"}});
  for (const Json& d : list["devices"])
    if (d["serial"] == serial) return d;
  return Json();
}

// The bridge's debug interface at `path` on the machine's bus, opened.
std::shared_ptr<devices::DebugConnection> debug_at(Machine& m, const std::string& path) {
  auto listing = devices::list_devices(*m.bus());
  while (auto d = listing.next()) {
    if (d->descriptor().path != path) continue;
    return std::make_shared<devices::DebugConnection>(std::shared_ptr<devices::DebugHidDevice>(std::move(d)));
  }
  return nullptr;
}

// The stand-in flashing tool run as the agent runs it, in `mode`.
core::ProcessResult run_tool(const fs::path& package, const std::string& port, const std::string& mode) {
  std::vector<std::string> argv = bridge::flash_command(testing::fake_nrfutil_script().string(), package.string(), port);
  argv.insert(argv.begin(), "/usr/bin/python3");
  core::ProcessOptions o;
  o.env_overrides = {{"FAKE_NRFUTIL_MODE", mode}, {"FAKE_NRFUTIL_RECORD", ""}};
  o.timeout = 20s;
  return core::run_process(argv, o);
}

TEST(SimulatedFirmware, PackagesNameTheirApplicationVersion) {
  EXPECT_EQ(package_app_version(R"({"app_version": "2.1.0"})"), "2.1.0");
  for (const char* refused : {"PK\x03\x04", R"({"app_version": 210})", R"({"app_version": ""})", "[]"})
    EXPECT_EQ(package_app_version(refused), std::nullopt) << refused;
}

// A bridge told to enter its bootloader leaves the HID bus and the device tree
// and shows a DFU port; the flashing tool's package brings it back on the
// package's version, with its settings and its badges.
TEST(SimulatedFirmware, ABridgeInItsBootloaderTakesTheFlashingToolsPackageAndComesBackUpgraded) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  testing::TempDir dir("sim-dfu");
  Machine m;
  m.set_dfu_folder(dir.path());
  m.load(Json::parse(kBridge));
  const Json before = device_of(m, "BR0001");
  EXPECT_EQ(before["firmware"], "2.0.1");
  EXPECT_EQ(before["bootloader"], false);

  // A reset is not a bootloader entry.
  debug_at(m, before["path"])->nvic_reset();
  EXPECT_EQ(m.settle(), 0u);
  auto conn = debug_at(m, before["path"]);
  ASSERT_TRUE(conn);
  const auto info = bridge::get_info(conn, 1, 0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->hw_version_integer, 52);
  EXPECT_EQ(info->bl_version, 4);
  conn->enter_bootloader();
  EXPECT_EQ(m.settle(), 1u);
  EXPECT_EQ(m.settle(), 0u);  // nothing written to the port yet

  const Json waiting = device_of(m, "BR0001");
  EXPECT_EQ(waiting["bootloader"], true);
  ASSERT_TRUE(waiting["dfu_port"].is_string()) << waiting.dump();
  const std::string port = waiting["dfu_port"];
  EXPECT_TRUE(fs::path(port).parent_path().parent_path() == dir.path()) << port;
  EXPECT_FALSE(m.bus()->device(before["path"])) << "the application's node is gone";
  const auto ports = m.serial_ports()->query(bridge::DFU_VID, bridge::DFU_PID);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].device_id, port);
  // A bridge in its bootloader holds no badge and cannot be stalled.
  EXPECT_FALSE(m.command({{"cmd", "stall"}, {"serial", "BR0001"}, {"mode", "silent"}}).value("ok", true));
  EXPECT_THAT(m.command({{"cmd", "badge_in_range"}, {"bridge", "BR0001"},
                         {"badge", {{"serial", "BG0009"}, {"mac", "C0:FF:EE:00:00:09"}}}})
                  .value("error", ""),
              ::testing::HasSubstr("waits in its bootloader"));

  const fs::path package = dir.write("app-2.1.0.zip", R"({"app_version": "2.1.0"})");
  const core::ProcessResult ran = run_tool(package, port, "ok");
  ASSERT_TRUE(ran.ok()) << ran.output;
  EXPECT_EQ(m.settle(), 1u);

  const Json after = device_of(m, "BR0001");
  EXPECT_EQ(after["bootloader"], false);
  EXPECT_EQ(after["firmware"], "2.1.0");
  EXPECT_EQ(after["flashes"], 1);
  EXPECT_EQ(after["settings"], "0102");  // kept in flash across the flash
  ASSERT_EQ(after["slots"].size(), 1u) << after.dump();
  EXPECT_EQ(after["slots"][0]["serial"], "BG0001");
  EXPECT_FALSE(fs::exists(port));
  EXPECT_TRUE(m.serial_ports()->query(bridge::DFU_VID, bridge::DFU_PID).empty());
  auto back = debug_at(m, after["path"]);
  ASSERT_TRUE(back);
  const auto new_info = bridge::get_info(back, 1, 0);
  ASSERT_TRUE(new_info);
  EXPECT_EQ(new_info->device_id, "BR0001");
  EXPECT_EQ(new_info->fw_version, "2.1.0");
}

// What a run leaves on the port decides how the bridge comes back.
TEST(SimulatedFirmware, AFailedRunLeavesTheBridgeWaitingAndAForeignPackageBringsItBackAsItWas) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* mode;
    const char* package;
    bool waiting;
    const char* firmware;
  };
  const Case cases[] = {
      {"invalid", R"({"app_version": "2.1.0"})", true, "2.0.1"},
      {"silent", R"({"app_version": "2.1.0"})", true, "2.0.1"},
      {"ok", "not a package of ours", false, "2.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::TempDir dir("sim-dfu");
    Machine m;
    m.set_dfu_folder(dir.path());
    m.load(Json::parse(kBridge));
    debug_at(m, device_of(m, "BR0001")["path"])->enter_bootloader();
    ASSERT_EQ(m.settle(), 1u);
    const std::string port = device_of(m, "BR0001")["dfu_port"];
    (void)run_tool(dir.write("pkg.zip", c.package), port, c.mode);
    (void)m.settle();
    const Json d = device_of(m, "BR0001");
    EXPECT_EQ(d["bootloader"], c.waiting) << d.dump();
    EXPECT_EQ(d["firmware"], c.firmware);
    EXPECT_EQ(d["flashes"], 0);
    if (c.waiting) {
      // Unplugged there, the port goes with it.
      ASSERT_TRUE(m.command({{"cmd", "unplug"}, {"serial", "BR0001"}}).value("ok", false));
      EXPECT_FALSE(fs::exists(port));
      EXPECT_TRUE(m.serial_ports()->query(bridge::DFU_VID, bridge::DFU_PID).empty());
    }
  }
}

// A force connect fills the debug channel's slot record only for a badge in
// range of the bridge (whose slot the record shows already), and the record
// goes when the badge leaves.
TEST(SimulatedBridgeLink, AForceConnectOfABadgeInRangeShowsInTheSlotRecordsUntilItLeaves) {
  Machine m;
  m.load(Json::parse(kBridge));
  auto conn = debug_at(m, device_of(m, "BR0001")["path"]);
  ASSERT_TRUE(conn);
  auto primary = [&] {
    const std::string reply = conn->get_bridge_conn_info();  // its instruction byte first
    const auto info = devices::parse_bridge_conn_info(std::string_view(reply).substr(std::min<std::size_t>(1, reply.size())));
    return info ? info->primary : devices::ConnSlot{};
  };
  conn->bridge_force_connect("C0:FF:EE:00:00:09", 1, 10000);  // nobody in range
  EXPECT_EQ(m.settle(), 0u);
  EXPECT_NE(primary().mac_address, "C0:FF:EE:00:00:09");
  conn->bridge_force_connect("C0:FF:EE:00:00:01", 1, 10000);
  EXPECT_EQ(m.settle(), 1u);
  const devices::ConnSlot slot = primary();
  EXPECT_TRUE(slot.connected);
  EXPECT_EQ(slot.mac_address, "C0:FF:EE:00:00:01");
  EXPECT_EQ(m.settle(), 0u) << "one force connect fills the record once";
  ASSERT_TRUE(m.command({{"cmd", "badge_out_of_range"}, {"bridge", "BR0001"}, {"badge", "BG0001"}}).value("ok", false));
  EXPECT_FALSE(primary().connected);
}

std::unique_ptr<devices::fido_hid::CtapHidDevice> node_at(platform::hid::VirtualHidBus& bus, const std::string& path) {
  auto listing = devices::fido_hid::list_devices(bus, true, false);
  while (auto d = listing.next())
    if (d->descriptor().path == path) return d;
  return nullptr;
}

// A firmware push through the bridge's tunnel reaches the badge's update
// target; once applied the badge runs and reports the image's version.
TEST(SimulatedFirmware, ABadgesFirmwareTargetTakesAPushThroughItsSlotAndReportsTheAppliedVersion) {
  Machine m;
  m.load(Json::parse(kBridge));
  const Json bridge = device_of(m, "BR0001");
  ASSERT_EQ(bridge["slots"].size(), 1u);
  EXPECT_EQ(bridge["slots"][0]["firmware"], "2.0.200");
  EXPECT_EQ(bridge["slots"][0]["firmware_update"]["state"], "IDLE");

  auto node = node_at(*m.bus(), bridge["path"].get<std::string>());
  ASSERT_TRUE(node);
  devices::MgmtHidClient client(*m.bus(), *node);
  auto session = std::make_optional(client.session());
  const auto routes = (*session)->list_routes();
  ASSERT_EQ(routes.size(), 1u);
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  devices::TunnelFwPushSession push(client, routes[0].route_id(), {.clock = &clock, .sleeper = &sleeper});
  // The init packet names 2.1.5 (major * 10000 + minor * 100 + patch, 7 bits a byte).
  const std::string init = std::string("\x12\x50", 2) + std::string("\x89\x9d\x01", 3);
  const std::string image = testing::fw_image(3000, 7);
  const devices::FwPushStatus pushed = push.push(init, image, {.version = "2.1.5"});
  EXPECT_EQ(pushed.state, devices::commands::FwUpdateState::READY);
  EXPECT_EQ(device_of(m, "BR0001")["slots"][0]["firmware_update"]["staged_version"], "2.1.5");
  EXPECT_EQ(device_of(m, "BR0001")["slots"][0]["firmware"], "2.0.200") << "staged, not yet applied";
  EXPECT_EQ(m.settle(), 0u);

  push.apply(0);
  const Json applied = device_of(m, "BR0001")["slots"][0];
  EXPECT_EQ(applied["firmware"], "2.1.5");
  EXPECT_EQ(applied["firmware_update"]["applies"], 1);
  // Its device information follows once the machine settles.
  EXPECT_EQ(m.settle(), 1u);
  const devices::TunnelCallResult info = (*session)->tunnel_get_talvenor_info(routes[0].route_id());
  ASSERT_TRUE(info.inner && info.inner->ok());
  const core::cbor::Value map = core::cbor::decode(info.inner->payload);
  const core::cbor::Value* version = map.find(2);
  ASSERT_TRUE(version && version->as_text());
  EXPECT_EQ(*version->as_text(), "2.1.5");
  // The badge keeps it out of range and back.
  ASSERT_TRUE(m.command({{"cmd", "badge_out_of_range"}, {"bridge", "BR0001"}, {"badge", "BG0001"}}).value("ok", false));
  ASSERT_TRUE(m.command({{"cmd", "badge_in_range"}, {"bridge", "BR0001"},
                         {"badge", {{"serial", "BG0001"}, {"mac", "C0:FF:EE:00:00:01"}, {"firmware", "2.0.200"}}}})
                  .value("ok", false));
  EXPECT_EQ(device_of(m, "BR0001")["slots"][0]["firmware"], "2.1.5");
  session.reset();
  client.close();
}

}  // namespace
}  // namespace talvenor::service::simulated
