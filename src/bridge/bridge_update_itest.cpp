// Bridge firmware updates against real peers: a firmware channel over TLS on
// 127.0.0.1, the python stand-in flashing tool run as a downloaded file, and
// a v1 bridge on the virtual HID bus that drops into its bootloader (a DFU
// serial port appears) and comes back with what the tool flashed. Clocks and
// sleepers are fake; only the tool's own runs take real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "bridge/bridge_fw_trust.h"
#include "bridge/bridge_update.h"
#include "bridge/bridge_update_install.h"
#include "bridge/bridge_update_install_fake.h"
#include "bridge/bridge_update_monitor.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/hid_debug.h"
#include "devices/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "platform/serial_ports_fake.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "update/firmware_source.h"
#include "update/release_catalog.h"

namespace talvenor::bridge {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using talvenor::testing::ScopedEnv;

const fs::path kTool = fs::path(TALVENOR_SOURCE_DIR) / "tests/fixtures/fake_nrfutil.py";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tool's runs so far, one JSON object each.
std::vector<nlohmann::json> tool_runs(const fs::path& record) {
  std::vector<nlohmann::json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The device-information map a bridge answers, encoded by python3-cbor2.
std::string device_info_cbor(const std::string& serial, const std::string& fw, int bl) {
  const std::string hex = talvenor::testing::shell_output(
      "/usr/bin/python3 -c " +
      talvenor::testing::shell_quote("import cbor2,sys; sys.stdout.write(cbor2.dumps({1: '" + serial + "', 2: '" + fw +
                                     "', 3: 'nRF52840', 4: 52, 10: " + std::to_string(bl) + "}).hex())"));
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// A v1 bridge that behaves as hardware does across a flash: its bootloader
// command unplugs it and a DFU serial port shows; a run of the flashing tool
// on that port brings it back, upgraded when the run succeeded, on its old
// firmware otherwise (the bootloader gives up and starts the application).
class DfuBridge {
 public:
  DfuBridge(platform::hid::VirtualHidBus& bus, platform::FakeSerialPorts& ports, fs::path record, std::string serial)
      : bus_(bus), ports_(ports), record_(std::move(record)), serial_(std::move(serial)) {}

  void plug(const std::string& fw) {
    devices::HidDebugFakeOptions o;
    o.v2_bridge = false;
    fake_ = std::make_unique<devices::HidDebugFake>(bus_, o);
    fake_->set_device_info(device_info_cbor(serial_, fw, 4));
    fw_ = fw;
  }
  bool plugged() const { return fake_ != nullptr; }
  int bootloader_entries() const { return bootloader_entries_; }

  // After the agent sent the bootloader command to this bridge.
  void after_bootloader_command() {
    if (!fake_ || fake_->reboots() == 0) return;
    fake_->unplug();
    fake_.reset();
    ++bootloader_entries_;
    ports_.add("1915", "521f", port_);
  }

  // Takes the tool's runs on this bridge's port.
  void settle() {
    auto runs = tool_runs(record_);
    for (; seen_runs_ < runs.size(); ++seen_runs_) {
      const auto& run = runs[seen_runs_];
      if (fake_ || run["argv"].size() < 6 || run["argv"][5] != port_) continue;
      ports_.remove(port_);
      std::string fw = fw_;
      if (run["mode"] == "ok" && run["package"].is_string())
        fw = nlohmann::json::parse(run["package"].get<std::string>())["app_version"].get<std::string>();
      plug(fw);
    }
  }

  // The bridge service's records: the bridge's information read over its
  // debug channel while it is plugged.
  nlohmann::json records() {
    settle();
    if (!fake_) return nlohmann::json::object();
    auto conn = std::make_shared<devices::DebugConnection>(fake_->open());
    auto info = get_info(conn, 1, 0);
    if (!info) return nlohmann::json::object();
    return {{fake_->path(), {{"info", info->to_map()}}}};
  }

  // Finds the bridge on the bus as the install job does.
  std::optional<FoundBridge> find(const std::string& device_id) {
    if (!fake_) return std::nullopt;
    auto hid = std::shared_ptr<devices::DebugHidDevice>(fake_->open());
    auto conn = std::make_shared<devices::DebugConnection>(hid);
    auto info = get_info(conn, 1, 0);
    if (!info || _norm_serial(info->device_id) != _norm_serial(device_id)) return std::nullopt;
    FoundBridge b;
    b.info = *info;
    b.enter_bootloader = [this, conn] {
      conn->enter_bootloader();
      after_bootloader_command();
    };
    b.close = [hid] { hid->close(); };
    return b;
  }

 private:
  platform::hid::VirtualHidBus& bus_;
  platform::FakeSerialPorts& ports_;
  fs::path record_;
  std::string serial_, fw_;
  std::string port_ = "/dev/ttyACM4";
  std::unique_ptr<devices::HidDebugFake> fake_;
  std::size_t seen_runs_ = 0;
  int bootloader_entries_ = 0;
};

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::python3_available()) GTEST_SKIP() << "no /usr/bin/python3";
    install_firmware_source_checks();
    tool_ = read_file(kTool);
    tool_digest_ = update::sha256_of(kTool);
    nrfutil_env_.emplace("TALVENOR_NRFUTIL_SHA256", tool_digest_);
    package_ = R"({"app_version": "2.1.0"})";
    const std::string digest = update::sha256_of(dir_.write("pkg", package_));
    ch_.put("/ch/firmware_database.json",
            nlohmann::json::array({{{"filepath", "app-2.1.0.zip"},
                                    {"app_version", "2.1.0"},
                                    {"sd_version", "7.0.0"},
                                    {"hw_version", 52},
                                    {"sha256_digest", digest},
                                    {"size", package_.size()},
                                    {"nrf_util_path", "tools/nrfutil"},
                                    {"nrf_util_sha256_digest", tool_digest_}}})
                .dump());
    ch_.put("/ch/app-2.1.0.zip", package_);
    ch_.put("/ch/tools/nrfutil", tool_);
    bridge_.plug("2.0.1");
    sources_.effective_fw_policy = [] { return Json{{"mode", "pinned"}, {"target_version", "2.1.0"}}; };
    sources_.damage = [](std::string_view) { return std::optional<std::string>(); };
    sources_.document_states = [](std::string_view) { return Json(); };
    sources_.strays = [](std::string_view) { return std::optional<std::string>(); };
    sources_.effective_bridge_settings = [] { return std::optional<Json>(); };
    sources_.console_settings = [] { return std::optional<Json>(); };
  }
  void TearDown() override {
    // The back-off table is process-wide: leave nothing behind.
    _dfu_retries().succeeded({serial_, update::sha256_of(dir_.write("pkg", package_))});
    update::set_firmware_source_checks({});
  }

  DfuIo dfu() {
    DfuIo d;
    d.ports = ports_;
    d.clock = &clock_;
    d.sleeper = &sleeper_;
    d.warn = [this](const std::string& id, int) { warnings_.push_back(id + (bridge_.plugged() ? " plugged" : " gone")); };
    return d;  // run_tool empty: the real runner
  }

  std::shared_ptr<BridgeUpdateMonitor> monitor() {
    BridgeUpdateMonitor::Options o;
    o.update_url = ch_.url("/ch/");
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    o.sources = sources_;
    o.firmware_event_handler = [this](const Json& e) { events_.push_back(e); };
    o.bridge_records = [this] { return bridge_.records(); };
    o.pass_io = hid_pass_io(bus_);
    auto list = o.pass_io.list_devices;
    o.pass_io.list_devices = [this, list] {
      auto devices = list();
      for (auto& d : devices) {
        d.harvest = {};  // no crash reporter in this build: nothing to read
        d.open = [this, open = d.open] {
          UpdateIo u = open();
          u.enter_bootloader = [this, enter = u.enter_bootloader] {
            enter();
            bridge_.after_bootloader_command();
          };
          return u;
        };
      }
      return devices;
    };
    o.pass_io.dfu = dfu();
    return BridgeUpdateMonitor::create(o);
  }

  talvenor::testing::TempDir dir_{"bridge-update-itest"};
  ScopedEnv hosts_env_{"TALVENOR_FIRMWARE_HOSTS", "127.0.0.1"};
  ScopedEnv programdata_env_{"PROGRAMDATA", dir_.path().string()};
  ScopedEnv record_env_{"FAKE_NRFUTIL_RECORD", (dir_.path() / "runs.jsonl").string()};
  ScopedEnv mode_env_{"FAKE_NRFUTIL_MODE", "ok"};
  std::optional<ScopedEnv> nrfutil_env_;
  talvenor::testing::FirmwareChannel ch_;
  std::string tool_, tool_digest_, package_;
  static inline int serials_ = 0;
  std::string serial_ = "BR-" + std::to_string(::getpid()) + "-" + std::to_string(++serials_);
  core::FakeClock clock_;
  core::FakeSleeper sleeper_{clock_};
  platform::hid::VirtualHidBus bus_;
  std::shared_ptr<platform::FakeSerialPorts> ports_ = std::make_shared<platform::FakeSerialPorts>();
  DfuBridge bridge_{bus_, *ports_, dir_.path() / "runs.jsonl", serial_};
  PolicySources sources_;
  std::vector<Json> events_;
  std::vector<std::string> warnings_;
  core::logging::ScopedCapture cap_{"talvenor_durer.bridge_update"};
};


// The stand-in tool through the real runner: its nine arguments, its
// CR-redrawn percentages as lines, its failures, and a hang whose child
// keeps the output pipe open.
TEST_F(RealPeers, TheToolRunnerOverTheStandInTool) {
  const fs::path tool = dir_.write("nrfutil", tool_);
  ::chmod(tool.c_str(), 0700);
  const fs::path pkg = dir_.write("app.zip", package_);
  const auto cmd = flash_command(tool.string(), pkg.string(), "/dev/ttyACM9");

  std::vector<std::string> lines;
  auto [status, tail] = run_nrfutil(cmd, [&](const std::string& l) { lines.push_back(l); }, 60);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(lines, ::testing::IsSupersetOf({"Upgrading target on /dev/ttyACM9:   0%",
                                              "Upgrading target on /dev/ttyACM9:  50%",
                                              "Upgrading target on /dev/ttyACM9: 100%", "Device programmed."}));
  auto runs = tool_runs(dir_.path() / "runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], nlohmann::json({"dfu", "usb-serial", "-pkg", pkg.string(), "-p", "/dev/ttyACM9", "-b", "115200"}));
  EXPECT_EQ(runs[0]["package"], package_);

  struct Case {
    const char* mode;
    const char* error;
  };
  for (const Case& c : {Case{"invalid", "nrfutil failed (exit 1)"}, Case{"silent", "nrfutil failed (exit 2)"}}) {
    ScopedEnv mode("FAKE_NRFUTIL_MODE", c.mode);
    try {
      _flash(cmd);
      ADD_FAILURE() << c.mode;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.mode;
      if (std::string(c.mode) == "invalid") EXPECT_THAT(e.what(), HasSubstr("Response Code InvalidObject"));
    }
  }

  ScopedEnv mode("FAKE_NRFUTIL_MODE", "hang");
  auto t0 = std::chrono::steady_clock::now();
  auto hung = run_nrfutil(cmd, {}, 1.0);
  EXPECT_EQ(hung.first, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// Pinned 2.1.0, a bridge on 2.0.1 with bootloader 4: one cycle reads the
// list over TLS, fetches and checks the package and the tool, warns, sends
// the bridge to its bootloader, flashes on the DFU port it shows, sees the
// bridge return on 2.1.0 and reports success.
TEST_F(RealPeers, OnePassFlashesThePinnedVersionAndTheBridgeReturns) {
  auto m = monitor();
  m->_monitor_cycle();

  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].dump(), R"({"bridge_id":")" + serial_ +
                                   R"(","previous_version":"2.0.1","target_version":"2.1.0","result":"success","error":null,"step":"application","package":"app-2.1.0.zip"})");
  EXPECT_EQ(warnings_, std::vector<std::string>{serial_ + " plugged"});  // warned before the bootloader
  EXPECT_EQ(bridge_.bootloader_entries(), 1);
  auto runs = tool_runs(dir_.path() / "runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0]["argv"].size(), 8u);
  EXPECT_EQ(runs[0]["argv"][5], "/dev/ttyACM4");
  EXPECT_EQ(runs[0]["package"], package_);
  // The run's private folder went with it.
  const std::string pkg_arg = runs[0]["argv"][3];
  EXPECT_FALSE(fs::exists(pkg_arg));
  EXPECT_EQ(bridge_.records().begin()->at("info")["fw_version"], "2.1.0");

  // The next cycle finds nothing to do.
  m->_monitor_cycle();
  EXPECT_EQ(tool_runs(dir_.path() / "runs.jsonl").size(), 1u);
  EXPECT_EQ(events_.size(), 1u);
}

// The tool refuses the package: a failure record naming the step and the
// package, and the package backs off for 600 s while the bridge is back on
// its old firmware.
TEST_F(RealPeers, AFailingToolGivesAFailureRecordAndABackOff) {
  ScopedEnv mode("FAKE_NRFUTIL_MODE", "invalid");
  auto m = monitor();
  m->_monitor_cycle();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["result"], "failure");
  EXPECT_EQ(events_[0]["step"], "application");
  EXPECT_EQ(events_[0]["package"], "app-2.1.0.zip");
  EXPECT_EQ(events_[0]["previous_version"], "2.0.1");
  EXPECT_THAT(events_[0]["error"].get<std::string>(), HasSubstr("Response Code InvalidObject"));
  EXPECT_TRUE(cap_.contains("again for 600 s (failure 1)"));

  bridge_.settle();
  ASSERT_TRUE(bridge_.plugged());
  m->_monitor_cycle();
  EXPECT_EQ(tool_runs(dir_.path() / "runs.jsonl").size(), 1u);  // backing off
  EXPECT_EQ(bridge_.bootloader_entries(), 1);
  EXPECT_TRUE(_dfu_retries().blocked({serial_, update::sha256_of(dir_.write("pkg", package_))}));
}

// Faults of the channel: each ends the pass before the bridge is touched,
// with a failure record, and nothing is run.
TEST_F(RealPeers, ChannelFaultsNeverSendTheBridgeToItsBootloader) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::string away = "https://localhost:" + std::to_string(ch_.server().port()) + "/ch/app-2.1.0.zip";
  const Case cases[] = {
      {"package 404", [&] { ch_.reply("/ch/app-2.1.0.zip", {404, {}, "gone"}); }},
      {"tool 403", [&] { ch_.reply("/ch/tools/nrfutil", {403, {}, "no"}); }},
      {"package redirected off the host", [&] { ch_.reply("/ch/app-2.1.0.zip", {302, {{"Location", away}}, ""}); }},
      {"package with a wrong digest", [&] { ch_.put("/ch/app-2.1.0.zip", R"({"app_version": "6.6.6"})"); }},
      {"tool with a wrong digest", [&] { ch_.put("/ch/tools/nrfutil", tool_ + "\n# changed\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ch_.put("/ch/app-2.1.0.zip", package_);
    ch_.put("/ch/tools/nrfutil", tool_);
    c.arrange();
    events_.clear();
    auto m = monitor();
    m->_monitor_cycle();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0]["result"], "failure");
    EXPECT_EQ(bridge_.bootloader_entries(), 0);
    EXPECT_TRUE(bridge_.plugged());
    EXPECT_TRUE(warnings_.empty());
    EXPECT_TRUE(tool_runs(dir_.path() / "runs.jsonl").empty());
    _dfu_retries().succeeded({serial_, update::sha256_of(dir_.write("pkg", package_))});
  }
}

// The manual install job from the channel: its progress ladder to the job's
// context, a success report, and a second install that takes both files
// from the cache.
TEST_F(RealPeers, TheInstallJobReportsItsLadderAndReusesCachedFiles) {
  std::vector<std::string> reports;
  InstallOptions o;
  o.channel_url = ch_.url("/ch/");
  o.dfu = dfu();
  o.bridge_records = [this] { return bridge_.records(); };
  o.find_bridge = [this](const std::string& id) { return bridge_.find(id); };
  o.report = [&](const std::string& id, const std::optional<std::string>& prev, const std::string& target,
                 const std::string& result, const std::optional<std::string>& error) {
    reports.push_back(id + " " + prev.value_or("-") + " " + target + " " + result + " " + error.value_or(""));
  };
  ports_->add("1915", "521F", "/dev/ttyACM0");  // a stranded bridge is not ours

  RecordingJob job;
  auto result = install_bridge_firmware(job, serial_, std::nullopt, "2.1.0", o);
  EXPECT_EQ(result["from"], "2.0.1");
  EXPECT_EQ(result["to"], "2.1.0");
  EXPECT_EQ(result["package"], "app-2.1.0.zip");
  EXPECT_EQ(reports, std::vector<std::string>{serial_ + " 2.0.1 2.1.0 success "});

  std::vector<double> percents;
  for (const auto& [p, step] : job.ladder) percents.push_back(p);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_THAT(percents, ::testing::IsSupersetOf({2.0, 5.0, 23.0, 28.0, 30.0, 45.0, 60.0, 75.0, 90.0, 92.0, 100.0}));
  EXPECT_EQ(job.ladder.front().second, "Reading the firmware list at " + ch_.url("/ch/"));
  EXPECT_EQ(job.ladder.back().second, "Bridge " + serial_ + " now runs 2.1.0");
  EXPECT_THAT(job.lines, ::testing::Contains("Bootloader on /dev/ttyACM4"));
  EXPECT_EQ(bridge_.bootloader_entries(), 1);
  auto runs = tool_runs(dir_.path() / "runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"][5], "/dev/ttyACM4");

  // The bridge is put back on 2.0.1; the next install reads the list again
  // and flashes from the files already verified in the cache.
  bridge_.plug("2.0.1");
  RecordingJob again;
  install_bridge_firmware(again, serial_, std::nullopt, "2.1.0", o);
  EXPECT_EQ(ch_.requests_for("/ch/firmware_database.json"), 2u);
  EXPECT_EQ(ch_.requests_for("/ch/app-2.1.0.zip"), 1u);
  EXPECT_EQ(ch_.requests_for("/ch/tools/nrfutil"), 1u);
  EXPECT_EQ(tool_runs(dir_.path() / "runs.jsonl").size(), 2u);

  // A refusing tool: the job fails with the tool's words and reports it.
  bridge_.settle();
  bridge_.plug("2.0.1");
  ScopedEnv mode("FAKE_NRFUTIL_MODE", "invalid");
  RecordingJob failing;
  EXPECT_THROW(install_bridge_firmware(failing, serial_, std::nullopt, "2.1.0", o), std::runtime_error);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_THAT(reports[2], HasSubstr("failure nrfutil failed (exit 1)"));
}

}  // namespace
}  // namespace talvenor::bridge
