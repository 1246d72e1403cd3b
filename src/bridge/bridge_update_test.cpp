#include "bridge/bridge_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/bridge_fw_trust.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "platform/hid.h"
#include "platform/serial_ports_fake.h"
#include "tests/fixtures/scratch.h"
#include "update/firmware_source.h"
#include "update/release_catalog.h"

namespace talvenor::bridge {
namespace {
namespace fs = std::filesystem;
namespace cbor = core::cbor;
using json = nlohmann::json;
using ::testing::HasSubstr;

cbor::Value bytes(std::string s) { return cbor::Value::bytes(std::move(s)); }

TEST(BridgeUpdateInfo, DecodeIntAndStr) {
  struct C {
    cbor::Value v;
    std::optional<std::int64_t> want;
  };
  std::vector<C> cases;
  cases.push_back({cbor::Value(7), 7});
  cases.push_back({cbor::Value(true), 1});
  cases.push_back({bytes(""), std::nullopt});
  cases.push_back({bytes("42"), 42});
  cases.push_back({bytes(std::string("\x01\x02", 2)), 258});
  cases.push_back({bytes(std::string(9, '\x01')), std::nullopt});
  cases.push_back({bytes(std::string("\x80\0\0\0\0\0\0\0", 8)), std::nullopt});
  cases.push_back({cbor::Value(" -12 "), -12});
  cases.push_back({cbor::Value("x1"), std::nullopt});
  cases.push_back({cbor::Value("99999999999999999999"), std::nullopt});
  cases.push_back({cbor::Value(1.5), std::nullopt});
  cases.push_back({cbor::Value::unsigned_int(UINT64_MAX), std::nullopt});
  for (const auto& c : cases) EXPECT_EQ(_decode_int(&c.v), c.want) << cbor::diagnostic(c.v);
  EXPECT_FALSE(_decode_int(nullptr));

  cbor::Value bad = bytes("ab\xff" "c");
  EXPECT_EQ(_decode_str(&bad), "abc");
  cbor::Value n(12);
  EXPECT_EQ(_decode_str(&n), "12");
  cbor::Value t("2.0.1");
  EXPECT_EQ(_decode_str(&t), "2.0.1");
  EXPECT_FALSE(_decode_str(nullptr));
}

std::string info_map(std::vector<std::pair<cbor::Value, cbor::Value>> entries) {
  cbor::Map m;
  for (auto& e : entries) m.emplace_back(std::move(e.first), std::move(e.second));
  return cbor::encode(cbor::Value(std::move(m)));
}

TEST(BridgeUpdateInfo, GetInfoRetriesGarbageAndFallsBackToVersionOne) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  core::logging::ScopedCapture cap("talvenor_durer.bridge_update");
  std::vector<std::string> replies = {cbor::encode(cbor::Value("junk")),
                                      info_map({{cbor::Value(99), cbor::Value(1)}}),
                                      info_map({{cbor::Value(1), bytes("B-1")},
                                                {cbor::Value(2), cbor::Value("2.0.1")},
                                                {cbor::Value(5), bytes(std::string("\0\1", 2))},
                                                {cbor::Value(10), cbor::Value(4)},
                                                {cbor::Value(12), cbor::Value(true)}})};
  int v1 = 0, v2 = 0;
  InfoIo io;
  io.v2_eligible = [] { return true; };
  io.v2_get_info_cbor = [&]() -> std::string {
    ++v2;
    throw std::runtime_error("v2 down");
  };
  io.v1_get_ctap_info = [&] { return replies.at(v1++); };
  io.sleeper = &sleeper;
  auto info = get_info(io);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->device_id, "B-1");
  EXPECT_EQ(info->fw_version, "2.0.1");
  EXPECT_TRUE(info->pin_set);
  EXPECT_EQ(info->bl_version, 4);
  EXPECT_EQ(info->crash_available, true);
  EXPECT_EQ(info->api_version, 0);
  EXPECT_FALSE(info->_old_device);
  // The map the bridge service keeps: the same keys, absent values null.
  const nlohmann::ordered_json map = info->to_map();
  EXPECT_EQ(map.dump(),
            R"({"device_id":"B-1","fw_version":"2.0.1","hw_version":null,"hw_version_integer":null,"pin_set":true,)"
            R"("bl_version":4,"crash_available":true,"api_version":0,"api_features":0})");
  EXPECT_EQ(v1, 3);
  EXPECT_EQ(v2, 3);
  EXPECT_EQ(sleeper.sleeps().size(), 2u);
  EXPECT_TRUE(cap.contains("CTAP info attempt 1/3: Response is not a dict (got str = \"junk\"). This is likely garbage data."));
}

TEST(BridgeUpdateInfo, OldDeviceAndNoAnswer) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  core::logging::ScopedCapture cap("talvenor_durer.bridge_update");
  InfoIo io;
  io.sleeper = &sleeper;
  io.v1_get_ctap_info = [] { return cbor::encode(cbor::Value(0)); };
  auto old = get_info(io);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->_old_device);
  EXPECT_FALSE(old->api_version);
  EXPECT_EQ(old->to_map().dump(),
            R"({"device_id":null,"fw_version":null,"hw_version":null,"hw_version_integer":null,"pin_set":false,)"
            R"("bl_version":null,"_old_device":true})");

  io.v1_get_ctap_info = []() -> std::string { throw std::invalid_argument("short reply"); };
  EXPECT_FALSE(get_info(io, 2));
  EXPECT_TRUE(cap.contains("CTAP info attempt 2/2: short reply"));
  EXPECT_TRUE(cap.contains("Failed to get valid CTAP info after 2 attempts. Last error: short reply. Returning None "
                           "to indicate unknown device state."));
  io.v1_get_ctap_info = [] { return std::string("\xff\xff"); };
  EXPECT_FALSE(get_info(io, 1));
  EXPECT_EQ(sleeper.sleeps().size(), 1u);
}

// A bridge pulled while its information is read answers no retry, and its going
// is no error: one read, no pause, an INFO line, the state unknown.
TEST(BridgeUpdateInfo, ABridgeThatLeftIsNotAskedAgainAndLogsNoError) {
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "v2" : "v1");
    core::FakeClock clock;
    core::FakeSleeper sleeper(clock);
    core::logging::ScopedCapture cap("talvenor_durer.bridge_update");
    int reads = 0;
    InfoIo io;
    io.sleeper = &sleeper;
    io.v2_eligible = [v2] { return v2; };
    io.v2_get_info_cbor = [&]() -> std::string {
      ++reads;
      throw platform::OsError(ENODEV, "read /dev/hidraw0: No such device");
    };
    io.v1_get_ctap_info = io.v2_get_info_cbor;
    EXPECT_FALSE(get_info(io));
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(sleeper.sleeps().empty());
    EXPECT_TRUE(cap.contains("CTAP info attempt 1/3: the bridge left (read /dev/hidraw0: No such device); its state "
                             "stays unknown"));
    for (const auto& r : cap.records()) EXPECT_LT(r.level, core::logging::WARNING) << r.message;
  }
}

TEST(BridgeUpdateRetries, BackOffDoublesToADayAndSuccessClears) {
  std::vector<std::int64_t> want = {600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400, 86400};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(_DfuRetries::backoff_sec(static_cast<int>(i + 1)), want[i]);
  EXPECT_EQ(_DfuRetries::backoff_sec(INT64_MAX), 86400);

  core::FakeClock clock;
  _DfuRetries r(&clock);
  DfuKey k{"B-1", "abc"};
  EXPECT_FALSE(r.blocked(k));
  r.failed(k);
  EXPECT_TRUE(r.blocked(k));
  clock.advance(std::chrono::seconds(600));
  EXPECT_FALSE(r.blocked(k));
  r.failed(k);
  clock.advance(std::chrono::seconds(1199));
  EXPECT_TRUE(r.blocked(k));
  r.succeeded(k);
  EXPECT_FALSE(r.blocked(k));

  update::FirmwareInfo fw;
  fw.filepath = "a/b.zip";
  BridgeCtapInfo info;
  EXPECT_EQ(_dfu_key(info, fw), (DfuKey{"unknown", "a/b.zip"}));
  fw.sha256_digest = "dd";
  info.device_id = "X";
  EXPECT_EQ(_dfu_key(info, fw), (DfuKey{"X", "dd"}));
}

// The stand-in flashing tool: records its arguments, prints what it is told.
class StandInTool {
 public:
  StandInTool() {
    script_ = dir_.write("nrfutil", R"(#!/usr/bin/env python3
import os, sys, time
open(os.environ.get("ARGS_FILE", "/dev/null"), "w").write("\n".join(sys.argv[1:]))
mode = os.environ.get("MODE", "ok")
if mode == "ok":
    for p in range(0, 101, 10):
        sys.stdout.write("\r[####] %d%%" % p); sys.stdout.flush()
    sys.stdout.write("\nDevice programmed.\n")
elif mode == "invalid":
    print("Uploading"); print("Error"); print("Response Code InvalidObject")
    sys.exit(1)
elif mode == "silent":
    sys.exit(2)
elif mode == "hang":
    import subprocess
    print("starting", flush=True)
    subprocess.Popen(["sleep", "30"])
    time.sleep(30)
)");
    fs::permissions(script_, fs::perms::owner_all);
  }
  std::string path() const { return script_.string(); }
  NrfutilResult run(const std::string& mode, OnLine on_line = {}, double timeout = 30) {
    ::setenv("MODE", mode.c_str(), 1);
    auto r = run_nrfutil(flash_command(path(), "/pkg.zip", "/dev/ttyACM0"), on_line, timeout);
    ::unsetenv("MODE");
    return r;
  }

 private:
  talvenor::testing::TempDir dir_{"nrfutil"};
  fs::path script_;
};

TEST(BridgeUpdateTool, RunsTheToolAndKeepsTheTail) {
  StandInTool tool;
  std::vector<std::string> lines;
  auto [status, tail] = tool.run("ok", [&](const std::string& l) {
    lines.push_back(l);
    throw std::runtime_error("listener trouble is ignored");
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(tail.size(), 12u);
  EXPECT_EQ(tail.front(), "[####] 0%");
  EXPECT_EQ(tail.back(), "Device programmed.");
  EXPECT_EQ(lines.size(), 12u);

  try {
    _flash(flash_command(tool.path(), "/p", "/dev/ttyACM0"), {}, [&](auto& cmd, auto& on_line) {
      return tool.run("invalid");
    });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "nrfutil failed (exit 1): the bootloader refused the package (signature or init packet): "
                           "Uploading | Error | Response Code InvalidObject");
  }
  try {
    _flash({}, {}, [&](auto&, auto&) { return tool.run("silent"); });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "nrfutil failed (exit 2): no output");
  }
}

TEST(BridgeUpdateTool, TheTailKeepsFortyLinesAndTheUnfinishedOne) {
  int notified = 0;
  auto [status, tail] = run_nrfutil({"sh", "-c", "for i in $(seq 1 50); do printf ' l%s\\r\\n' $i; done; printf 'caf\\303 end '"},
                                    [&](const std::string&) { ++notified; });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(tail.size(), 41u);
  EXPECT_EQ(tail.front(), "l11");
  EXPECT_EQ(tail[39], "l50");
  EXPECT_EQ(tail.back(), "caf\xEF\xBF\xBD end");
  EXPECT_EQ(notified, 50);
}

TEST(BridgeUpdateTool, AHangingToolIsKilledWithItsChildrenAndExitsOne) {
  StandInTool tool;
  auto start = std::chrono::steady_clock::now();
  auto [status, tail] = tool.run("hang", {}, 3);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(tail, std::vector<std::string>{"starting"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_THROW(run_nrfutil({"/nonexistent/nrfutil"}), core::ProcessError);
}

TEST(BridgeUpdatePort, WaitTakesOnlyANewPortAndGivesUpAtTheLimit) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  auto ports = std::make_shared<platform::FakeSerialPorts>();
  DfuIo io;
  io.ports = ports;
  io.clock = &clock;
  io.sleeper = &sleeper;
  ports->add("1915", "521f", "/dev/ttyACM0");
  EXPECT_EQ(wait_for_serial_port(io), "/dev/ttyACM0");
  EXPECT_FALSE(wait_for_serial_port(io, DFU_VID, DFU_PID, 5, {"/dev/ttyACM0"}));
  EXPECT_EQ(sleeper.sleeps().size(), 5u);
  ports->add("1915", "521F", "/dev/ttyACM1");
  EXPECT_EQ(wait_for_serial_port(io, DFU_VID, DFU_PID, 5, {"/dev/ttyACM0"}), "/dev/ttyACM1");
  ports->fail_with("sysfs gone");
  EXPECT_FALSE(dfu_serial_port_available(io));
  EXPECT_TRUE(dfu_ports_now(io).empty());
}

// A bridge in a box: a channel served by a fake transport, a stand-in tool
// run, the DFU port that appears when the bridge enters its bootloader.
class BootloaderFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVENOR_FIRMWARE_HOSTS", "rel.test", 1);
    ::setenv("TALVENOR_NRFUTIL_SHA256", update::sha256_of(dir_.write("t", tool_)).c_str(), 1);
    install_firmware_source_checks();
    update::set_transport([this](const std::string& url, const update::GetRequest&) {
      asked_.push_back(url);
      core::http::Response r;
      r.status_code = 200;
      if (url == "https://rel.test/ch/bl.zip") r.content = package_;
      else if (url == "https://rel.test/ch/nrfutil") r.content = tool_;
      else if (unreachable_) throw core::http::ConnectionError("unreachable");
      else r.status_code = 404;
      return r;
    });
    db_.remote_root_endpoint = "https://rel.test/ch/";
    fw_.filepath = "bl.zip";
    fw_.bl_version = 5;
    fw_.sha256_digest = update::sha256_of(dir_.write("p", package_));
    fw_.nrf_util_path = "nrfutil";
    fw_.nrf_util_sha256_digest = update::sha256_of(dir_.write("t", tool_));
    info_.device_id = "B-" + std::to_string(counter_++);
    io_.ports = ports_;
    io_.clock = &clock_;
    io_.sleeper = &sleeper_;
    io_.warn = [this](const std::string&, int) { ++warnings_; };
    io_.run_tool = [this](const std::vector<std::string>& cmd, const OnLine&) {
      commands_.push_back(cmd);
      ports_->remove(cmd.at(6));  // the bridge restarts into its application
      return NrfutilResult{0, {"done"}};
    };
  }
  void TearDown() override {
    update::set_transport({});
    update::set_firmware_source_checks({});
    ::unsetenv("TALVENOR_FIRMWARE_HOSTS");
    ::unsetenv("TALVENOR_NRFUTIL_SHA256");
  }
  EnterBootloader enter() {
    return [this] {
      ++entered_;
      ports_->add("1915", "521F", "/dev/ttyACM5");
    };
  }
  std::string cache() { return (dir_.path() / "cache").string(); }

  static inline int counter_ = 0;
  talvenor::testing::TempDir dir_{"bl-flash"};
  std::string package_ = "bootloader package";
  std::string tool_ = "#!/bin/sh\nexit 0\n";
  bool unreachable_ = false;
  std::vector<std::string> asked_;
  update::FirmwareDatabase db_;
  update::FirmwareInfo fw_;
  BridgeCtapInfo info_;
  core::FakeClock clock_;
  core::FakeSleeper sleeper_{clock_};
  std::shared_ptr<platform::FakeSerialPorts> ports_ = std::make_shared<platform::FakeSerialPorts>();
  DfuIo io_;
  int entered_ = 0, warnings_ = 0;
  std::vector<std::vector<std::string>> commands_;
};

TEST_F(BootloaderFlash, FlashesOnTheNewPortWithVerifiedFiles) {
  ports_->add("1915", "521F", "/dev/ttyACM0");  // a stranded bridge's port
  bool verified = false;
  auto port = _flash_bootloader(enter(), db_, info_, fw_, cache(),
                                [&](const BridgeCtapInfo&, const json& bl) { verified = bl == 5; }, io_);
  EXPECT_FALSE(port);  // the stranded port is still there, but no new one
  EXPECT_TRUE(verified);
  ASSERT_EQ(commands_.size(), 1u);
  const auto& cmd = commands_[0];
  EXPECT_EQ(cmd[6], "/dev/ttyACM5");
  EXPECT_EQ(cmd[4], (fs::path(cache()) / "bl.zip").string());
  EXPECT_EQ(fs::status(cmd[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(entered_, 1);
  EXPECT_EQ(warnings_, 1);
  EXPECT_FALSE(_dfu_retries().blocked(_dfu_key(info_, fw_)));
}

TEST_F(BootloaderFlash, ADownloadFailureNeverEntersTheBootloader) {
  fw_.filepath = "missing.zip";
  unreachable_ = true;
  try {
    _flash_bootloader(enter(), db_, info_, fw_, cache(), {}, io_);
    FAIL();
  } catch (const FirmwareFlashError& e) {
    EXPECT_EQ(e.step, "bootloader");
    EXPECT_EQ(e.package, "missing.zip");
    EXPECT_EQ(e.target, "BL 5");
    EXPECT_THAT(e.what(), HasSubstr("Bootloader update to 5 failed (missing.zip): "));
  }
  EXPECT_EQ(entered_, 0);
  EXPECT_TRUE(commands_.empty());
  EXPECT_TRUE(_dfu_retries().blocked(_dfu_key(info_, fw_)));
}

TEST_F(BootloaderFlash, AnUnpinnedToolOrAFileChangedAfterItsCheckIsNotRun) {
  fw_.nrf_util_sha256_digest = std::string(64, 'a');
  EXPECT_THROW(_flash_bootloader(enter(), db_, info_, fw_, cache(), {}, io_), FirmwareFlashError);
  EXPECT_EQ(entered_, 0);

  SetUp();
  io_.warn = [this](const std::string&, int) {
    // Someone swaps the package after the download was verified.
    std::ofstream(fs::path(cache()) / "bl.zip") << "evil";
  };
  EXPECT_THROW(_flash_bootloader(enter(), db_, info_, fw_, cache(), {}, io_), FirmwareFlashError);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(BootloaderFlash, NoDfuPortIsAFailedFlash) {
  try {
    _flash_bootloader([] {}, db_, info_, fw_, cache(), {}, io_);
    FAIL();
  } catch (const FirmwareFlashError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the bridge showed no DFU serial port"));
  }
}

}  // namespace
}  // namespace talvenor::bridge

namespace talvenor::bridge {
namespace {

// One bridge, its channel and its flashing tool, all fake; the decision runs
// for real on top of them.
class Decision : public BootloaderFlash {
 protected:
  void SetUp() override {
    BootloaderFlash::SetUp();
    update::set_transport([this](const std::string& url, const update::GetRequest&) {
      core::http::Response r;
      r.status_code = 200;
      auto it = files_.find(url);
      if (it == files_.end()) throw core::http::ConnectionError("unreachable");
      r.content = it->second;
      return r;
    });
    files_["https://rel.test/ch/nrfutil"] = tool_;
    add_app("2.1.0", "app-2.1.0.zip");
    add_app("3.0.0", "app-3.0.0.zip");
    info_.fw_version = "2.0.1";
    info_.bl_version = 4;
    info_.hw_version_integer = 52;
    io_.run_tool = [this](const std::vector<std::string>& cmd, const OnLine&) {
      commands_.push_back(cmd);
      ports_->remove(cmd.at(6));
      if (tool_fails_) return NrfutilResult{2, {}};
      return NrfutilResult{0, {"100%"}};
    };
  }
  void add_app(const std::string& version, const std::string& file) {
    std::string body = "application " + version;
    files_["https://rel.test/ch/" + file] = body;
    update::FirmwareInfo f;
    f.filepath = file;
    f.app_version = version;
    f.sd_version = "7.0.0";
    f.hw_version = 52;
    f.sha256_digest = update::sha256_of(dir_.write("a", body));
    f.nrf_util_path = "nrfutil";
    f.nrf_util_sha256_digest = fw_.nrf_util_sha256_digest;
    db_.add_firmware(f);
  }
  UpdateIo uio() {
    UpdateIo u;
    u.dfu = io_;
    u.get_info = [this]() -> std::optional<BridgeCtapInfo> {
      if (no_info_) return std::nullopt;
      return info_;
    };
    u.enter_bootloader = enter();
    u.cache_dir = cache();
    u.notify = [this](const std::string&, const std::string& message, int) { notes_.push_back(message); };
    return u;
  }
  std::map<std::string, std::string> files_;
  bool tool_fails_ = false, no_info_ = false;
  std::vector<std::string> notes_;
};

TEST_F(Decision, PinnedVersionIsFlashedOnTheBridgesLine) {
  auto dry = do_update(uio(), db_, true, "2.1.0");
  ASSERT_EQ(dry.records.size(), 1u);
  EXPECT_THAT(dry.records[0], HasSubstr("APP update from 2.0.1 to FirmwareInfo(sd_version=7.0.0, app_version=2.1.0"));
  EXPECT_TRUE(commands_.empty());

  std::optional<json> verified;
  auto done = do_update(uio(), db_, false, "2.1.0",
                        [&](const BridgeCtapInfo&, const std::optional<json>& app, const std::optional<json>&) { verified = app; });
  EXPECT_EQ(done.step, "application");
  EXPECT_EQ(done.package, "app-2.1.0.zip");
  EXPECT_EQ(done.target, "2.1.0");
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0][4], (fs::path(cache()) / "app-2.1.0.zip").string());
  EXPECT_EQ(verified, json("2.1.0"));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0], "Firmware update completed!\n\nNew version: 2.1.0\n\nThe bridge will restart automatically.");

  // Newest available stays on the 2.x line; 3.0.0 is never offered.
  commands_.clear();
  auto latest = do_update(uio(), db_, true);
  ASSERT_EQ(latest.records.size(), 1u);
  EXPECT_THAT(latest.records[0], HasSubstr("app_version=2.1.0"));
  info_.fw_version = "2.1.0";
  EXPECT_TRUE(do_update(uio(), db_, true, "2.1.0").empty());  // no downgrades, no reflash
  EXPECT_TRUE(do_update(uio(), db_, true, "3.0.0").empty());  // another line: missing here
}

TEST_F(Decision, AFailingToolIsAFailedApplicationFlashWithABackOff) {
  tool_fails_ = true;
  try {
    do_update(uio(), db_, false, "2.1.0");
    FAIL();
  } catch (const FirmwareFlashError& e) {
    EXPECT_EQ(e.step, "application");
    EXPECT_EQ(e.package, "app-2.1.0.zip");
    EXPECT_EQ(e.target, "2.1.0");
    EXPECT_THAT(e.what(), HasSubstr("Application update to 2.1.0 failed (app-2.1.0.zip): nrfutil failed (exit 2): no output"));
  }
  EXPECT_TRUE(do_update(uio(), db_, true, "2.1.0").empty());  // blocked for now
  EXPECT_TRUE(notes_.empty());
}

TEST_F(Decision, RefusesWithoutVersionsAndNeverEntersTheBootloaderBeforeTheFilesAreHere) {
  no_info_ = true;
  EXPECT_TRUE(do_update(uio(), db_, false, "2.1.0").empty());
  no_info_ = false;
  info_ = BridgeCtapInfo{};
  info_.device_id = "B-empty";
  EXPECT_TRUE(do_update(uio(), db_, false).empty());

  SetUp();
  files_.erase("https://rel.test/ch/app-2.1.0.zip");
  EXPECT_THROW(do_update(uio(), db_, false, "2.1.0"), FirmwareFlashError);
  EXPECT_EQ(entered_, 0);
}

TEST_F(Decision, OldBridgeGetsTheBootloaderFirst) {
  info_ = BridgeCtapInfo{};
  info_._old_device = true;
  info_.device_id = "B-old";
  update::FirmwareInfo bl4;
  bl4.filepath = "bl4.zip";
  bl4.bl_version = 4;
  bl4.hw_version = 200;
  db_.add_firmware(bl4);
  auto r = do_update(uio(), db_, true);
  ASSERT_FALSE(r.records.empty());
  EXPECT_EQ(r.records[0], "BL update from 3 to FirmwareInfo(hw_version=200, bl_version=4)");
}

}  // namespace
}  // namespace talvenor::bridge

namespace talvenor::bridge {
namespace {

class FakeReporter final : public CrashReporter {
 public:
  std::string crash_hash(const std::string& record, const std::string& serial) override { return "h-" + serial + record; }
  bool is_already_reported(const std::string& hash) override { return reported.count(hash) > 0; }
  std::string build_crash_url(const std::string&, const std::string& serial) override { return "https://crash.test/" + serial; }
  bool submit_crash_url(const std::string& url) override {
    submitted.push_back(url);
    return accept;
  }
  void mark_reported(const std::string& hash, const std::string&, const std::string&) override { reported.insert(hash); }
  void notify_crash_reported(const std::string& serial, const std::string&) override { notified.push_back(serial); }
  bool accept = true;
  std::set<std::string> reported;
  std::vector<std::string> submitted, notified;
};

class Harvest : public ::testing::Test {
 protected:
  CrashHarvestIo io(bool sync = true) {
    CrashHarvestIo h;
    h.sync_allowed = [sync] { return sync; };
    h.reporter = reporter_;
    h.get_ctap_info = [this] {
      ++info_reads_;
      return info_map({{cbor::Value(1), cbor::Value("BR-9")},
                       {cbor::Value(12), cbor::Value(1)},
                       {cbor::Value(13), cbor::Value(api_version_)},
                       {cbor::Value(14), cbor::Value(1)}});
    };
    h.crash_read = [] { return std::optional<std::string>("crash-bytes"); };
    h.crash_clear = [this] { ++cleared_; };
    return h;
  }
  std::shared_ptr<FakeReporter> reporter_ = std::make_shared<FakeReporter>();
  int info_reads_ = 0, cleared_ = 0, api_version_ = 1;
  core::logging::ScopedCapture cap_{"talvenor_durer.bridge_update"};
};

TEST_F(Harvest, AcceptedReportIsErasedMarkedAndAnnounced) {
  _harvest_crash_before_update(io());
  EXPECT_EQ(reporter_->submitted, std::vector<std::string>{"https://crash.test/BR-9"});
  EXPECT_EQ(reporter_->notified, std::vector<std::string>{"BR-9"});
  EXPECT_EQ(cleared_, 1);
  EXPECT_TRUE(cap_.contains("Pre-update crash harvested successfully for BR-9"));
  // The same record again: erased, not sent twice.
  _harvest_crash_before_update(io());
  EXPECT_EQ(reporter_->submitted.size(), 1u);
  EXPECT_EQ(cleared_, 2);
}

TEST_F(Harvest, ARefusedReportIsErasedAndMarkedButNotCalledASuccess) {
  reporter_->accept = false;
  _harvest_crash_before_update(io());
  EXPECT_EQ(cleared_, 1);
  EXPECT_EQ(reporter_->reported.size(), 1u);
  EXPECT_TRUE(reporter_->notified.empty());
  EXPECT_FALSE(cap_.contains("harvested successfully"));
  EXPECT_TRUE(cap_.contains("was not accepted by the crash endpoint"));
}

TEST_F(Harvest, NothingIsReadWithSyncOffWithoutAReporterOrWithoutCrashSupport) {
  _harvest_crash_before_update(io(false));
  auto no_reporter = io();
  no_reporter.reporter.reset();
  _harvest_crash_before_update(no_reporter);
  EXPECT_EQ(info_reads_, 0);
  api_version_ = 0;
  _harvest_crash_before_update(io());
  EXPECT_TRUE(reporter_->submitted.empty());
  EXPECT_TRUE(cap_.contains("Crash available but API doesn't support crash reporting"));
  auto failing = io();
  failing.sync_allowed = []() -> bool { throw std::runtime_error("gate"); };
  EXPECT_THROW(_harvest_crash_before_update(failing), std::runtime_error);
}

}  // namespace
}  // namespace talvenor::bridge
