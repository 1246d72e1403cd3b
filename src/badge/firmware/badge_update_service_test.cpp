#include "badge/firmware/badge_update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/atomic_file.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "devices/protocol/factory_commands.h"
#include "platform/device_tree_fake.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/usb_sysfs.h"

namespace talvenor::badge {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Handle : BadgeDevice {
  std::optional<ojson> connection;  // none: no connection-info query
  bool throws = false;
  void enter_bootloader() override {}
  bool offers_connection_info() const override { return connection.has_value(); }
  ojson get_connection_info() override {
    if (throws) throw std::runtime_error("query failed");
    return *connection;
  }
};

struct Scripted : BadgeHardwareInterface {
  std::function<std::string()> status_now;  // snapshots for report sequences
  std::vector<DeviceHandle> devices;
  DeviceInfo info = DeviceInfo{{"device_id", "B-1"}, {"fw_version", "1.2.3"}, {"hw_version", "3.0.1"},
                               {"hw_version_integer", 301}};
  std::vector<std::optional<std::string>> bootloader{std::nullopt};  // successive answers, last repeats
  std::size_t bootloader_calls = 0;
  bool enter_result = true;
  std::optional<std::string> enter_error;
  UpdateList pending, applied;
  std::vector<std::string> snapshots;
  struct Flash {
    DeviceHandle device;
    std::optional<json> hw;
    bool force;
  };
  std::vector<Flash> flashes;
  std::function<void(const LogCallback&, const ProgressCallback&)> while_flashing;
  bool db_loads = true;

  std::vector<DeviceHandle> list_devices() override { return devices; }
  DeviceInfo get_device_info(const DeviceHandle&) override { return info; }
  bool enter_bootloader(const DeviceHandle&) override {
    if (enter_error) throw std::runtime_error(*enter_error);
    return enter_result;
  }
  std::optional<std::string> is_bootloader_available() override {
    if (status_now) snapshots.push_back(status_now());
    auto a = bootloader[std::min(bootloader_calls, bootloader.size() - 1)];
    ++bootloader_calls;
    return a;
  }
  UpdateList update_firmware(const DeviceHandle& device, const DatabaseHandle&, bool dry_run, const LogCallback& l,
                             const ProgressCallback& p, std::optional<json> hw, bool force) override {
    if (dry_run) return pending;
    flashes.push_back({device, hw, force});
    if (while_flashing) while_flashing(l, p);
    return applied;
  }
  DatabaseHandle load_firmware_database(const std::string& url) override {
    if (!db_loads) return nullptr;
    MockBadgeHardware mock;
    return mock.load_firmware_database(url);
  }
};

struct Service : ::testing::Test {
  talvenor::testing::TempDir dir{"badge-svc"};
  fs::path ipc = dir.path() / "ch";
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  Scripted* hw = nullptr;
  std::unique_ptr<BadgeUpdateService> svc;
  core::logging::ScopedCapture logs{SERVICE_LOGGER};

  void SetUp() override {
    prepare_ipc_dir(ipc);
    clock.set_time(1700000000.0);
    make();
  }
  void make(bool db_loads = true, core::Sleeper* with_sleeper = nullptr) {
    ServiceOptions o;
    o.ipc_dir = ipc;
    o.clock = &clock;
    o.sleeper = with_sleeper ? with_sleeper : &sleeper;
    o.make_hardware = [this, db_loads] {
      auto h = std::make_unique<Scripted>();
      h->db_loads = db_loads;
      h->status_now = [this] { return status_text(); };
      hw = h.get();
      return h;
    };
    svc = std::make_unique<BadgeUpdateService>("https://fw.invalid/Firmware/STABLE/", std::move(o));
  }
  std::string status_text() { return core::read_file_if_exists(ipc / "status.json").value_or(""); }
  // The lock file is there and nobody holds it.
  ::testing::AssertionResult lock_left_free() {
    int fd = ::open((ipc / "service.lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ::testing::AssertionFailure() << "no lock file: " << std::strerror(errno);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (!free) return ::testing::AssertionFailure() << "lock still held";
    return ::testing::AssertionSuccess();
  }
  ojson status() { return ojson::parse(status_text()); }
  std::shared_ptr<Handle> attach(std::optional<ojson> connection = std::nullopt) {
    auto h = std::make_shared<Handle>();
    h->connection = connection;
    hw->devices.push_back(h);
    return h;
  }
};

std::string python_dumps(const std::string& text) {
  core::ProcessOptions o;
  o.input = text;
  auto r = core::run_process(
      {"python3", "-c", "import json,sys; sys.stdout.write(json.dumps(json.loads(sys.stdin.read())))"}, o);
  return r.output;
}

TEST_F(Service, StatusWritesKeepKeyOrderAndPythonsForm) {
  svc->update_status("updating", std::nullopt, 40);
  svc->update_status(std::nullopt, "Schl\xc3\xbc" "ssel \xf0\x9f\x94\x91");
  const std::string text = status_text();
  EXPECT_EQ(text, R"({"timestamp": 1700000000.0, "message": "Schl\u00fcssel \ud83d\udd11", "state": "updating", )"
                  R"("progress": 40})");
  EXPECT_EQ(python_dumps(text), text);
  svc->update_status("", "m", 7, DeviceInfo{{"fw_version", "1.3.0"}}, UpdateList{});
  EXPECT_EQ(status_text(), R"({"timestamp": 1700000000.0, "state": "", "message": "m", "progress": 7, )"
                           R"("device_info": {"fw_version": "1.3.0"}, "updates": []})");
  EXPECT_EQ(svc->current_state, "");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(ipc), fs::directory_iterator()), 1);
}

TEST_F(Service, ConcurrentStatusWritesAreWholeObjects) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto t = status_text();
      if (!t.empty()) {
        EXPECT_TRUE(ojson::accept(t)) << t;
      }
    }
  });
  std::thread a([&] { for (int i = 0; i < 50; ++i) svc->update_status(std::nullopt, "from a"); });
  for (int i = 0; i < 50; ++i) svc->update_status(std::nullopt, "Updating firmware... 5%", i % 100);
  a.join();
  done = true;
  reader.join();
}

TEST_F(Service, CommandResultsAndForceFlag) {
  struct Case {
    json command;
    json result;
    bool force;
  } cases[] = {
      {json::object(), false, false},
      {{{"type", "dance"}, {"force_update", "yes"}}, false, true},
      {{{"type", 5}}, false, false},
      {{{"type", "check_updates"}, {"force_update", json::array({0})}}, nullptr, true},
      {{{"type", "check_updates"}, {"force_update", 0.0}}, nullptr, false},
      {{{"type", "exit"}, {"force_update", json::object()}}, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(svc->process_command(c.command), c.result) << c.command;
    EXPECT_EQ(svc->force_update, c.force) << c.command;
  }
  EXPECT_TRUE(svc->stop_flag);
  EXPECT_TRUE(logs.contains("Processing command: None"));
  EXPECT_TRUE(logs.contains("Unknown command: None"));
  EXPECT_TRUE(logs.contains("Unknown command: 5"));

  EXPECT_EQ(svc->process_command(json::array({1})), false);
  EXPECT_EQ(status()["state"], "error");
  EXPECT_EQ(status()["message"], "Error processing command: 'list' object has no attribute 'get'");
}

TEST_F(Service, DetectionOutcomes) {
  // Nothing attached.
  EXPECT_FALSE(svc->detect_devices());
  EXPECT_EQ(status()["state"], "init");
  EXPECT_EQ(status()["message"], "No devices found");

  // A bootloader wins over attached badges; the list is not read.
  attach(ojson{{"is_direct_usb", true}});
  hw->bootloader = {"COM9"};
  EXPECT_TRUE(svc->detect_devices());
  EXPECT_EQ(status()["message"], "Device found in bootloader mode: COM9");
  EXPECT_EQ(svc->device, nullptr);
  hw->bootloader = {std::nullopt};
  hw->bootloader_calls = 0;

  // Bridged: need_usb with the information, no update check.
  hw->devices.clear();
  attach(ojson{{"is_direct_usb", false}});
  attach(ojson{{"is_direct_usb", true}});
  EXPECT_TRUE(svc->detect_devices());
  EXPECT_EQ(status()["state"], "need_usb");
  EXPECT_EQ(status()["device_info"]["device_id"], "B-1");
  EXPECT_FALSE(status().contains("updates"));
  EXPECT_EQ(svc->device, hw->devices[0]);
  // The USB check takes the second, direct one.
  hw->pending = {"APP update from 1.2.3 to 1.3.0"};
  EXPECT_TRUE(svc->check_for_usb_connection());
  EXPECT_EQ(svc->device, hw->devices[1]);
  EXPECT_EQ(status()["message"], "Direct USB connection detected! Device: B-1");
  EXPECT_EQ(status()["updates"], json::array({"APP update from 1.2.3 to 1.3.0"}));

  struct Case {
    std::optional<ojson> connection;
    bool throws;
    const char* line;
  } cases[] = {
      {std::nullopt, false, "Device does not support connection type detection. Assuming direct connection."},
      {ojson{{"is_direct_usb", 1}}, false, "Checking for available updates..."},
      {ojson{{"is_direct_usb", true}}, true, "Error checking connection type: query failed"},
      {ojson{{"is_direct_usb", true}}, false, "Device connected directly via USB. Ready for updates."},
  };
  for (const auto& c : cases) {
    hw->devices.clear();
    attach(c.connection)->throws = c.throws;
    logs.clear();
    hw->pending.clear();
    EXPECT_TRUE(svc->detect_devices());
    EXPECT_EQ(status()["state"], "device_found");
    EXPECT_EQ(status()["updates"], json::array());
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
    EXPECT_TRUE(logs.contains("No updates available. Device firmware is up to date."));
  }
  // The number 1 is not a direct link for the USB check.
  hw->devices.clear();
  attach(ojson{{"is_direct_usb", 1}});
  EXPECT_FALSE(svc->check_for_usb_connection());

  hw->info = DeviceInfo::object();
  EXPECT_FALSE(svc->detect_devices());
  EXPECT_EQ(status()["message"], "Could not get device information");
}

TEST_F(Service, UpdateCheckNeedsDeviceAndDatabase) {
  EXPECT_EQ(svc->check_for_updates(), std::nullopt);
  EXPECT_EQ(status_text(), "");
  make(false);
  svc->device = attach();
  EXPECT_EQ(svc->check_for_updates(), std::nullopt);
  make();
  svc->device = attach();
  hw->pending = {"APP update", "BL update"};
  logs.clear();
  EXPECT_EQ(svc->check_for_updates(true), true);
  EXPECT_THAT(logs.messages(), ElementsAre("Checking for available updates...",
                                           "Force update enabled - will update even if version is the same",
                                           "Updates available:", "- APP update", "- BL update"));
  EXPECT_EQ(status_text(), "");
}

TEST_F(Service, BootloaderEntryAndWait) {
  EXPECT_FALSE(svc->enter_bootloader());
  EXPECT_EQ(status()["message"], "No device connected");

  svc->device = attach();
  hw->enter_result = false;
  EXPECT_FALSE(svc->enter_bootloader());
  EXPECT_EQ(status()["message"], "Failed to enter bootloader mode");

  // A reboot that drops the badge off the bus leads to the wait; found on the third poll.
  hw->enter_error = "[WinError 1167] The device is not connected";
  hw->bootloader = {std::nullopt, std::nullopt, "COM3"};
  EXPECT_TRUE(svc->enter_bootloader());
  EXPECT_TRUE(logs.contains("Error entering bootloader mode: [WinError 1167] The device is not connected"));
  EXPECT_TRUE(logs.contains("Device disconnected as expected when entering bootloader mode"));
  EXPECT_EQ(status()["message"], "Device found in bootloader mode");
  EXPECT_EQ(status()["progress"], 100);
  EXPECT_EQ(ojson::parse(hw->snapshots[0])["message"], "Waiting for bootloader mode... (60 seconds remaining)");
  EXPECT_EQ(ojson::parse(hw->snapshots[2])["message"], "Waiting for bootloader mode... (59 seconds remaining)");
  EXPECT_EQ(ojson::parse(hw->snapshots[2])["progress"], 1);

  hw->enter_error = "winerror 1167";
  EXPECT_FALSE(svc->enter_bootloader());
  EXPECT_EQ(status()["message"], "Error entering bootloader mode: winerror 1167");
}

TEST_F(Service, WaitThatNeverFindsTheBootloader) {
  hw->snapshots.clear();
  EXPECT_FALSE(svc->wait_for_bootloader());
  ASSERT_EQ(hw->snapshots.size(), 60u);
  EXPECT_EQ(ojson::parse(hw->snapshots.back())["message"], "Waiting for bootloader mode... (2 seconds remaining)");
  EXPECT_EQ(ojson::parse(hw->snapshots.back())["progress"], 96);
  EXPECT_EQ(status()["message"], "Could not find device in bootloader mode");
  EXPECT_EQ(sleeper.total_slept(), std::chrono::seconds(60));

  EXPECT_FALSE(svc->wait_for_bootloader(0));
  EXPECT_TRUE(logs.contains("Waiting for bootloader mode (max 0 seconds)..."));
  svc->stop_flag = true;
  hw->bootloader_calls = 0;
  EXPECT_FALSE(svc->wait_for_bootloader());
  EXPECT_EQ(hw->bootloader_calls, 0u);
}

TEST_F(Service, FlashThenVerify) {
  EXPECT_FALSE(svc->update_firmware());
  EXPECT_EQ(status()["message"], "No device found for update");
  EXPECT_TRUE(hw->flashes.empty());

  // Only a bootloader: flashed with no handle.
  hw->bootloader = {"COM4"};
  hw->applied = {};
  EXPECT_FALSE(svc->update_firmware(true));
  ASSERT_EQ(hw->flashes.size(), 1u);
  EXPECT_EQ(hw->flashes[0].device, nullptr);
  EXPECT_EQ(hw->flashes[0].hw, std::nullopt);
  EXPECT_TRUE(hw->flashes[0].force);
  EXPECT_EQ(status()["state"], "no_update");

  svc->device = attach();
  svc->device_info = hw->info;
  hw->applied = {"APP update"};
  hw->info["fw_version"] = "1.3.0";
  std::vector<std::string> seen;
  hw->while_flashing = [&](const LogCallback& l, const ProgressCallback& p) {
    p(42);
    seen.push_back(status_text());
    l("[####----]   42%");
    seen.push_back(status_text());
  };
  EXPECT_TRUE(svc->update_firmware());
  EXPECT_EQ(hw->flashes[1].hw, json(301));
  EXPECT_EQ(ojson::parse(seen[0])["message"], "Updating firmware... 42%");
  EXPECT_EQ(ojson::parse(seen[0])["state"], "updating");
  EXPECT_EQ(ojson::parse(seen[1])["progress"], 42);
  EXPECT_TRUE(logs.contains("Progress update: 42%"));
  EXPECT_EQ(sleeper.sleeps().back(), std::chrono::seconds(5));
  auto final_status = status();
  std::vector<std::string> keys;
  for (auto it = final_status.begin(); it != final_status.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("timestamp", "state", "message", "device_info", "progress"));
  EXPECT_EQ(final_status["message"], "Update completed successfully! New firmware version: 1.3.0");

  hw->devices.clear();
  EXPECT_FALSE(svc->update_firmware());
  EXPECT_EQ(status()["message"], "Device not found after update");
}

TEST_F(Service, LoopRunsCommandsAndStopsOnExit) {
  // A broken command file stays and is tried again each cycle; an exit then
  // ends the run with its stop steps.
  (void)dir.write("ch/commands.json", "{broken");
  int rc = -1;
  std::thread loop([&] { rc = svc->run(); });
  auto failures = [&] {
    auto m = logs.messages();
    return std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.starts_with("Error in service loop: "); });
  };
  for (int i = 0; i < 1000 && failures() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(failures(), 5);
  EXPECT_TRUE(fs::exists(ipc / "commands.json"));
  core::atomic_write(ipc / "commands.json", R"({"type": "exit"})");
  loop.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(ipc / "commands.json"));
  EXPECT_TRUE(lock_left_free());
  EXPECT_EQ(status()["state"], "exit");
  EXPECT_EQ(status()["message"], "Service stopped");
  EXPECT_TRUE(logs.contains("Exit command received"));
  EXPECT_TRUE(logs.contains("Badge Update Service stopping"));
}

TEST_F(Service, LoopDetectsEveryTwoSecondsInInit) {
  hw->status_now = [&] {
    if (hw->bootloader_calls == 2) svc->stop_flag = true;
    return std::string();
  };
  auto start = clock.monotonic();
  std::vector<double> at;
  auto old = hw->status_now;
  hw->status_now = [&, old] {
    at.push_back(std::chrono::duration<double>(clock.monotonic() - start).count());
    return old();
  };
  EXPECT_EQ(svc->run(), 0);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_NEAR(at[0], 0.0, 1e-6);
  EXPECT_NEAR(at[1], 2.0, 1e-6);
  EXPECT_NEAR(at[2], 4.0, 1e-6);
}

// A stop raised from another thread (the signal listener's) at any moment of
// the start ends the run with its stop steps and frees the lock.
TEST_F(Service, StopFromAnotherThreadDuringStart) {
  for (int round = 0; round < 20; ++round) {
    svc->stop_flag = false;
    std::thread stopper([&, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 150));
      svc->stop_flag = true;
    });
    EXPECT_EQ(svc->run(), 0);
    stopper.join();
    EXPECT_EQ(status()["state"], "exit");
    EXPECT_TRUE(lock_left_free());
  }
}

// A system time set back (hours) does not silence the periodic checks: the
// device check still comes every two seconds of monotonic time.
TEST_F(Service, PeriodicChecksIgnoreTheWallClockSetBack) {
  // Ends the run after 9 s of fake time, whether or not the checks came.
  struct Bounded : core::Sleeper {
    core::FakeClock& clock;
    std::unique_ptr<BadgeUpdateService>& svc;
    core::Clock::MonoTime end;
    Bounded(core::FakeClock& c, std::unique_ptr<BadgeUpdateService>& s)
        : clock(c), svc(s), end(c.monotonic() + std::chrono::seconds(9)) {}
    bool sleep_for(core::Clock::Duration d) override {
      clock.advance(d);
      if (clock.monotonic() >= end) svc->stop_flag = true;
      return false;
    }
    using core::Sleeper::sleep_for;
  } bounded(clock, svc);
  make(true, &bounded);
  const auto start = clock.monotonic();
  std::vector<double> at;
  hw->status_now = [&] {
    at.push_back(std::chrono::duration<double>(clock.monotonic() - start).count());
    if (at.size() == 1) clock.set_time(clock.time() - 8 * 3600.0);
    return std::string();
  };
  EXPECT_EQ(svc->run(), 0);
  ASSERT_EQ(at.size(), 5u);
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_NEAR(at[i], 2.0 * static_cast<double>(i), 1e-6) << i;
}

// Whoever opened the lock file while the running service held it gets the
// lock when it ends, and is then the only holder: the file is released,
// never deleted, so nobody can create a second one beside it.
TEST_F(Service, EndingServiceLeavesOneLockForTheNextOne) {
  int waiting = -1;
  hw->status_now = [&] {
    if (waiting < 0) waiting = ::open((ipc / "service.lock").c_str(), O_RDWR | O_CLOEXEC);
    svc->stop_flag = true;
    return std::string();
  };
  EXPECT_EQ(svc->run(), 0);
  ASSERT_GE(waiting, 0);
  EXPECT_EQ(::flock(waiting, LOCK_EX | LOCK_NB), 0);
  int third = ::open((ipc / "service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(third, 0);
  EXPECT_NE(::flock(third, LOCK_EX | LOCK_NB), 0) << "two holders of the service lock";
  ::close(third);
  ::close(waiting);
  EXPECT_EQ(core::read_file(ipc / "service.lock"), "") << "the pid of an ended service stays behind";
}

TEST_F(Service, SecondServiceStopsWhileTheLockIsHeld) {
  int fd = ::open((ipc / "service.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(svc->run(), 1);
  EXPECT_TRUE(logs.contains("Another badge update service is running"));
  EXPECT_EQ(status_text(), "");
  ::close(fd);
  // A stale file is taken over and holds our pid while the loop runs.
  std::string pid_seen;
  hw->status_now = [&] {
    pid_seen = core::read_file(ipc / "service.lock");
    svc->stop_flag = true;
    return std::string();
  };
  EXPECT_EQ(svc->run(), 0);
  EXPECT_EQ(pid_seen, std::to_string(::getpid()));
}

TEST(BadgeChannelFolder, MadePrivateAndRefusedWhenOthersCanChangeIt) {
  talvenor::testing::TempDir d("badge-ipc");
  fs::path fresh = d.path() / "a" / "talvenor_badge_update";
  prepare_ipc_dir(fresh);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NO_THROW(prepare_ipc_dir(fresh));

  fs::path open = d.path() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0770);
  EXPECT_THROW(prepare_ipc_dir(open), ChannelFolderError);
  fs::path link = d.path() / "link";
  fs::create_directory_symlink(fresh, link);
  EXPECT_THROW(prepare_ipc_dir(link), ChannelFolderError);

  ::setenv("TEMP", "/tmp/x", 1);
  EXPECT_EQ(ipc_dir_from_environment(), fs::path("/tmp/x/talvenor_badge_update"));
  ::setenv("TEMP", "", 1);
  EXPECT_EQ(ipc_dir_from_environment(), fs::path("talvenor_badge_update"));
  ::unsetenv("TEMP");
  EXPECT_EQ(ipc_dir_from_environment(), fs::path(std::getenv("HOME")) / "talvenor_badge_update");
}

// The real hardware layer over key-storage devices on the virtual HID bus: a
// badge first reached through a bridge, then plugged in on USB.
TEST(BadgeUpdateServiceOverTheBus, NeedUsbThenDeviceFoundOnceTheBadgeIsOnUsb) {
  talvenor::testing::KeyStorageEnv env;
  talvenor::testing::UsbSysfs sysfs;
  devices::factory_commands::set_device_tree_for_testing(
      [&] { return std::make_unique<platform::SysfsDeviceTree>(sysfs.root()); });
  struct ResetTree {
    ~ResetTree() { devices::factory_commands::set_device_tree_for_testing(nullptr); }
  } reset_tree;
  // The bridge's and the badge's USB devices are in the tree from the start,
  // so the loop never reads a half-written one; only the HID device comes
  // later. Through the bridge the badge answers with its own serial under
  // the bridge's descriptor serial.
  sysfs.plug(1, 0x1915, 0x520F, "B0B0B0B0B0B0", {{0, 3}});
  sysfs.plug(2, 0x1915, 0x520F, "C0FFEE000001", {{0, 3}});
  talvenor::testing::KeyStorageDevice bridged(env.bus, {.serial = "C0FFEE000001", .descriptor_serial = "B0B0B0B0B0B0"});

  std::mutex mu;  // guards checked: the loop's thread writes it
  std::vector<ojson> checked;  // connection of each handle the update check ran on
  BadgeUpdateModule module;
  module.do_update = [&](const DeviceHandle& d, const DatabaseHandle& db, bool dry, const LogCallback&,
                         const std::optional<json>&, bool) -> std::optional<UpdateList> {
    EXPECT_TRUE(dry);
    EXPECT_NE(db, nullptr);
    std::lock_guard l(mu);
    checked.push_back(d->get_connection_info());
    return UpdateList{"APP update from 1.2.3 to 1.3.0"};
  };
  module.get_info = [](const DeviceHandle&) {
    return std::optional<DeviceInfo>(
        DeviceInfo{{"device_id", "C0FFEE000001"}, {"fw_version", "1.2.3"}, {"hw_version", "3.0.1"}, {"hw_version_integer", 301}});
  };
  module.dfu_serial_port_available = [] { return json(nullptr); };
  // The layer as shipped, with its database read from rows instead of the
  // release folder.
  struct LocalDatabase : RealBadgeHardware {
    using RealBadgeHardware::RealBadgeHardware;
    DatabaseHandle load_firmware_database(const std::string&) override {
      return wrap_database(FirmwareDatabase::from_dict(
          json::array({{{"filepath", "app.zip"}, {"hw_version", 301}, {"app_version", "1.3.0"}}})));
    }
  };

  talvenor::testing::TempDir dir("badge-svc-bus");
  const fs::path ipc = dir.path() / "ch";
  prepare_ipc_dir(ipc);
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  core::logging::ScopedCapture logs(SERVICE_LOGGER);
  ServiceOptions o;
  o.ipc_dir = ipc;
  o.clock = &clock;
  o.sleeper = &sleeper;
  o.make_hardware = [&] {
    RealBadgeHardwareOptions h;
    h.module = module;
    h.sleeper = &sleeper;
    h.write_trace = [](const std::string&) {};
    return std::make_unique<LocalDatabase>(std::move(h));
  };
  BadgeUpdateService svc("https://fw.invalid/Firmware/STABLE/", std::move(o));
  ASSERT_NE(svc.db, nullptr);

  auto status = [&] {
    auto t = core::read_file_if_exists(ipc / "status.json");
    return t && ojson::accept(*t) ? ojson::parse(*t) : ojson::object();
  };
  auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  auto usb_checks = [&] {
    auto m = logs.messages();
    return std::count(m.begin(), m.end(), std::string("Checking for direct USB connection..."));
  };
  // Declared before the loop, so the loop is stopped before it goes.
  std::optional<talvenor::testing::KeyStorageDevice> direct;
  int rc = -1;
  std::thread loop([&] { rc = svc.run(); });
  struct Stop {
    BadgeUpdateService& svc;
    std::thread& loop;
    ~Stop() {
      svc.stop_flag = true;
      if (loop.joinable()) loop.join();
    }
  } stop{svc, loop};

  ASSERT_TRUE(wait_for([&] { return status().value("state", "") == "need_usb"; })) << status();
  EXPECT_EQ(status()["message"], "Device connected via BLE Bridge. USB connection required for updates.");
  EXPECT_EQ(status()["device_info"]["device_id"], "C0FFEE000001");
  EXPECT_FALSE(status().contains("updates"));
  // The bridge alone keeps the service waiting, and no update is checked.
  ASSERT_TRUE(wait_for([&] { return usb_checks() >= 3; }));
  EXPECT_EQ(status()["state"], "need_usb");
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(checked.empty());
  }

  direct.emplace(env.bus, talvenor::testing::KeyStorageDevice::Options{.serial = "C0FFEE000001"});
  ASSERT_TRUE(wait_for([&] { return status().value("state", "") == "device_found"; })) << status();
  EXPECT_EQ(status()["message"], "Direct USB connection detected! Device: C0FFEE000001");
  EXPECT_EQ(status()["updates"], json::array({"APP update from 1.2.3 to 1.3.0"}));
  EXPECT_TRUE(logs.contains("Direct USB connection detected!"));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0]["is_direct_usb"], true);
    EXPECT_EQ(checked[0]["device_id"], "C0FFEE000001");
  }

  core::atomic_write(ipc / "commands.json", R"({"type": "exit"})");
  loop.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(status()["state"], "exit");
  ASSERT_NE(svc.connection_info, std::nullopt);
  EXPECT_EQ((*svc.connection_info)["is_direct_usb"], true);
}

}  // namespace
}  // namespace talvenor::badge
