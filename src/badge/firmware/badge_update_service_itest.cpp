// The badge update service end to end: in-process with a scripted badge
// update module over the serial-port fake, the firmware channel on loopback
// TLS and the python stand-in flashing tool; and the real program on its
// quick roads (exit, broken JSON, the lock, no administrator rights).
#include "badge/firmware/badge_update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bridge/bridge_fw_trust.h"
#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/process.h"
#include "platform/serial_ports_fake.h"
#include "tests/fixtures/bridge_flash_peers.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/release_catalog.h"

namespace talvenor::badge {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using ::testing::HasSubstr;

// A badge on direct USB whose reboot command unplugs it and shows a DFU port.
struct UsbBadge : BadgeDevice {
  // Not owned and given no initial value: the test must set it before the service can call
  // enter_bootloader.
  platform::FakeSerialPorts* ports;
  // Atomic because the service's thread counts up while the test's thread reads.
  std::atomic<int> reboots{0};
  // The port is added before the throw, since nothing after it would run. The test still expects
  // the state "bootloader" afterwards, so the error from the vanishing device must not count as a
  // failed reboot.
  void enter_bootloader() override {
    ++reboots;
    ports->add("1915", "521F", "/dev/ttyACM0");
    throw std::runtime_error("[WinError 1167] The device is not connected.");
  }
  bool offers_connection_info() const override { return true; }
  ojson get_connection_info() override { return {{"is_direct_usb", true}}; }
};

// The service runs on a second thread, and once it has started the test steers it through
// commands.json and status.json alone, as an outside client would.
TEST(BadgeUpdateServiceEndToEnd, DetectUpdateVerifyWithTheRealLayer) {
  talvenor::testing::TempDir dir("badge-e2e");
  const fs::path record = dir.path() / "runs.jsonl";
  talvenor::testing::ScopedEnv hosts("TALVENOR_FIRMWARE_HOSTS", "127.0.0.1");
  talvenor::testing::ScopedEnv rec("FAKE_NRFUTIL_RECORD", record.string());
  talvenor::testing::ScopedEnv mode("FAKE_NRFUTIL_MODE", "badge_ok");
  // The same script is served by the channel, pinned in the environment and named in the database
  // row, so all three digests have to agree.
  const std::string tool = core::read_file(talvenor::testing::fake_nrfutil_script());
  const std::string digest = update::sha256_of(talvenor::testing::fake_nrfutil_script());
  talvenor::testing::ScopedEnv pin("TALVENOR_NRFUTIL_SHA256", digest);
  const std::string package = "badge app 1.3.0";
  talvenor::testing::FirmwareChannel channel;
  bridge::install_firmware_source_checks();
  channel.put("/fw/app-1.3.0.zip", package);
  channel.put("/fw/tools/nrfutil", tool);
  // Paths in the row are relative to the service's URL: "tools/nrfutil" under "/fw/" is the
  // "/fw/tools/nrfutil" put on the channel above. The package is written to a scratch file first
  // because sha256_of hashes a file.
  json rows = json::array({{{"filepath", "app-1.3.0.zip"},
                            {"app_version", "1.3.0"},
                            {"sd_version", "7.0.0"},
                            {"hw_version", 301},
                            {"sha256_digest", update::sha256_of(dir.write("p", package))},
                            {"nrf_util_path", "tools/nrfutil"},
                            {"nrf_util_sha256_digest", digest}}});
  channel.put("/fw/firmware_database.json", rows.dump(4));

  platform::FakeSerialPorts ports;
  auto badge = std::make_shared<UsbBadge>();
  badge->ports = &ports;
  // The badge's version follows from the tool's record: with no file or no first line it is 1.2.3,
  // and after one recorded run it is 1.3.0. A flash thus changes what the badge reports.
  auto fw_now = [&] {
    std::ifstream in(record);
    std::string line;
    return std::getline(in, line) ? std::string("1.3.0") : std::string("1.2.3");
  };
  BadgeUpdateModule module;
  // An empty list means up to date. With force the entry comes back even when the version is
  // already 1.3.0.
  module.do_update = [&](const DeviceHandle&, const DatabaseHandle&, bool, const LogCallback&,
                         const std::optional<json>&, bool force) -> std::optional<UpdateList> {
    if (fw_now() == "1.3.0" && !force) return UpdateList{};
    return UpdateList{"APP update from " + fw_now() + " to 1.3.0"};
  };
  module.get_info = [&](const DeviceHandle&) {
    return std::optional<DeviceInfo>(
        DeviceInfo{{"device_id", "B-42"}, {"fw_version", fw_now()}, {"hw_version", "3.0.1"}, {"hw_version_integer", 301}});
  };
  // Reads the fake ports on each call, so the list is empty until the reboot adds /dev/ttyACM0.
  module.dfu_serial_port_available = [&]() -> json {
    json out = json::array();
    for (const auto& p : ports.query("1915", "521F")) out.push_back({{"DeviceID", p.device_id}});
    return out;
  };

  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  const fs::path ipc = dir.path() / "talvenor_badge_update";
  prepare_ipc_dir(ipc);
  ServiceOptions options;
  options.ipc_dir = ipc;
  options.clock = &clock;
  options.sleeper = &sleeper;
  // The lambda holds references to locals of this test, so the service thread must be joined
  // before they go out of scope.
  options.make_hardware = [&] {
    RealBadgeHardwareOptions o;
    o.module = module;
    o.list_badges = [&] { return std::vector<DeviceHandle>{badge}; };
    o.sleeper = &sleeper;
    o.local_cache_dir = (dir.path() / ".firmware_cache").string();
    o.write_trace = [](const std::string&) {};
    return std::make_unique<RealBadgeHardware>(std::move(o));
  };
  ProgramArgs args;
  args.url = channel.url("/fw/");
  args.log_path = (dir.path() / "service.log").string();

  // Starts at -1 so that a run that never returned cannot pass for 0; it is read only after the
  // join.
  int rc = -1;
  std::thread program([&] { rc = run_program(args, std::move(options), [] { return true; }); });
  // A missing or unparsable file gives an empty object, so pollers can use value() with a default.
  auto status = [&] {
    auto t = core::read_file_if_exists(ipc / "status.json");
    return t && ojson::accept(*t) ? ojson::parse(*t) : ojson::object();
  };
  // Polls in real time, at least 3000 x 5 ms = 15 s before giving up, because only the service's
  // own sleeps are fake. A state that comes and goes between two polls is missed, so wait only for
  // states that last.
  auto wait_state = [&](const std::string& state) {
    for (int i = 0; i < 3000; ++i) {
      if (status().value("state", "") == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // Waits until the service has taken the previous command, as writing earlier would replace it
  // unread. After about 10 s it writes anyway.
  auto command = [&](const std::string& text) {
    for (int i = 0; i < 2000 && fs::exists(ipc / "commands.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    core::atomic_write(ipc / "commands.json", text);
  };
  // No command has been sent yet: detection and the first update check belong to the service's
  // start.
  ASSERT_TRUE(wait_state("device_found")) << status();
  EXPECT_EQ(status()["updates"], json::array({"APP update from 1.2.3 to 1.3.0"}));
  command(R"({"type": "enter_bootloader"})");
  // Polls the message because wait_state compares only the state; a timeout is left to the checks
  // below.
  for (int i = 0; i < 3000 && status().value("message", "") != "Device found in bootloader mode"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(status()["state"], "bootloader");
  EXPECT_EQ(status()["progress"], 100);
  command(R"({"type": "update_firmware", "force_update": true})");
  ASSERT_TRUE(wait_state("complete")) << status();
  EXPECT_EQ(status()["message"], "Update completed successfully! New firmware version: 1.3.0");
  // Still one: the update finds the badge already in its bootloader and must not reboot it again.
  EXPECT_EQ(badge->reboots, 1);
  auto runs = talvenor::testing::tool_runs(record);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"][5], "/dev/ttyACM0");
  EXPECT_EQ(runs[0]["package"], package);
  command(R"({"type": "exit"})");
  program.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status()["state"], "exit");
  const std::string log = core::read_file(args.log_path);
  EXPECT_THAT(log, HasSubstr(" - talvenor_durer.badge_update.badge_update_service - INFO - Progress update: 42%"));
  EXPECT_THAT(log, HasSubstr("C++ runtime: GCC "));
  // The bootloader waits, the retry pauses and the verification pause were fake.
  EXPECT_GE(sleeper.total_slept(), std::chrono::seconds(5));
  // Clears the checks installed above, which would otherwise stay in force for later tests in this
  // process.
  update::set_firmware_source_checks({});
}

// ---------------------------------------------------------------- the program

struct Program : ::testing::Test {
  talvenor::testing::TempDir dir{"badge-prog"};
  // Must match the folder the program derives from TEMP, which run() sets to dir; dir is declared
  // first because this initialiser uses it.
  fs::path ipc = dir.path() / "talvenor_badge_update";
  std::string binary = std::string(TALVENOR_BINARY_DIR) + "/src/badge/firmware/badge_update_service";

  core::ProcessResult run(std::chrono::milliseconds limit, std::vector<std::string> prefix = {}) {
    core::ProcessOptions o;
    o.env_overrides["TEMP"] = dir.path().string();
    // The default log path is relative, so the working folder decides where
    // badge_update_service.log lands.
    o.cwd = dir.path();
    o.timeout = limit;
    // Time for the stop steps after the limit's SIGTERM, before the process is killed.
    o.kill_grace = std::chrono::milliseconds(3000);
    o.separate_error = true;
    prefix.push_back(binary);
    prefix.push_back("--url");
    // Names under .invalid never resolve, so loading the database fails without reaching any
    // server.
    prefix.push_back("https://fw.invalid/Firmware/STABLE/");
    return core::run_process(prefix, o);
  }
  ojson status() { return ojson::parse(core::read_file(ipc / "status.json")); }
};

TEST_F(Program, ExitCommandEndsTheRunUnavailable) {
  // The mode is then set outright because create_directory follows the umask: 002 would give 0775,
  // which the service refuses as writable by group.
  fs::create_directory(ipc);
  ::chmod(ipc.c_str(), 0700);
  core::atomic_write(ipc / "commands.json", R"({"type": "exit"})");
  auto r = run(std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(status()["state"], "exit");
  EXPECT_EQ(status()["message"], "Service stopped");
  // Released, not deleted (a waiting service may hold it open), its pid gone.
  EXPECT_EQ(core::read_file_if_exists(ipc / "service.lock"), std::optional<std::string>(""));
  // LOCK_NB makes a lock that is still held fail at once instead of hanging the test.
  const int fd = ::open((ipc / "service.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_THAT(r.error_output, HasSubstr("Error importing badge_update functionality: "));
  EXPECT_THAT(r.error_output, HasSubstr("Failed to load firmware database"));
  EXPECT_THAT(r.error_output, HasSubstr("No devices found"));
  EXPECT_THAT(core::read_file(dir.path() / "badge_update_service.log"), HasSubstr("Exit command received"));
}

TEST_F(Program, BrokenJsonStaysAndAnArrayIsAnError) {
  fs::create_directory(ipc);
  ::chmod(ipc.c_str(), 0700);
  core::atomic_write(ipc / "commands.json", "{broken");
  // Nothing tells this run to end, so reaching the limit is the expected outcome.
  auto r = run(std::chrono::milliseconds(1500));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.error_output;  // SIGTERM: the stop steps ran
  // Text that does not parse is left in place, while the valid JSON "[1]" below is removed even
  // though it is no usable command.
  EXPECT_TRUE(fs::exists(ipc / "commands.json"));
  EXPECT_THAT(r.error_output, HasSubstr("Error in service loop: "));
  EXPECT_EQ(status()["state"], "exit");

  core::atomic_write(ipc / "commands.json", "[1]");
  r = run(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(ipc / "commands.json"));
  EXPECT_THAT(r.error_output, HasSubstr("Error processing command: 'list' object has no attribute 'get'"));
}

TEST_F(Program, SecondInstanceAndNonRootEndWithStatusOne) {
  fs::create_directory(ipc);
  ::chmod(ipc.c_str(), 0700);
  // flock(1) holds the lock as a running service does.
  core::ProcessOptions hold;
  pid_t holder = core::launch_detached({"flock", (ipc / "service.lock").string(), "sleep", "20"}, hold);
  // Waits up to about 2 s for the holder to get the lock, or the service could take it first.
  // Without O_CREAT the open fails until the file exists, and a probe that wins the lock gives it
  // back on close.
  for (int i = 0; i < 200; ++i) {
    int fd = ::open((ipc / "service.lock").c_str(), O_RDONLY);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    if (held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto r = run(std::chrono::seconds(20));
  ::kill(-holder, SIGTERM);  // flock and its sleep
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.error_output, HasSubstr("Another badge update service is running"));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // Opened to everyone below, so that user 65534 can create the channel folder and log in it.
  talvenor::testing::TempDir other("badge-nobody");
  ::chmod(other.path().c_str(), 0777);
  core::ProcessOptions o;
  o.env_overrides["TEMP"] = other.path().string();
  o.cwd = other.path();
  o.timeout = std::chrono::seconds(20);
  o.separate_error = true;
  auto n = core::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary}, o);
  EXPECT_EQ(n.exit_code, 1) << n.error_output;
  EXPECT_EQ(n.output, "This script requires administrator privileges.\n");
  // The folder exists although the run was turned away, so it is made before the administrator
  // check ends the program.
  EXPECT_TRUE(fs::is_directory(other.path() / "talvenor_badge_update"));
}

}  // namespace
}  // namespace talvenor::badge
