// Bridge firmware updates against real peers: a firmware channel over TLS on
// 127.0.0.1, the python stand-in flashing tool run as a downloaded file, and
// a v1 bridge on the virtual HID bus that drops into its bootloader (a DFU
// serial port appears) and comes back with what the tool flashed. Clocks and
// sleepers are fake; only the tool's own runs take real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bridge/bridge_update.h"
#include "bridge/bridge_update_install.h"
#include "bridge/bridge_update_install_fake.h"
#include "bridge/bridge_update_monitor.h"
#include "core/logging_fake.h"
#include "tests/fixtures/bridge_flash_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::bridge {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using talvenor::testing::ScopedEnv;

class RealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!talvenor::testing::python3_available()) GTEST_SKIP() << "no /usr/bin/python3";
    p_.emplace();
  }
  std::shared_ptr<BridgeUpdateMonitor> monitor() {
    return BridgeUpdateMonitor::create(p_->monitor_options([this](const Json& e) { events_.push_back(e); }));
  }
  std::optional<talvenor::testing::BridgeFlashPeers> p_;
  std::vector<Json> events_;
};

// The stand-in tool through the real runner: its nine arguments, its
// CR-redrawn percentages as lines, its failures, and a hang whose child
// keeps the output pipe open.
TEST_F(RealPeers, TheToolRunnerOverTheStandInTool) {
  const fs::path tool = p_->dir.write("nrfutil", p_->tool);
  ::chmod(tool.c_str(), 0700);
  const fs::path pkg = p_->dir.write("app.zip", p_->package);
  const auto cmd = flash_command(tool.string(), pkg.string(), "/dev/ttyACM9");

  std::vector<std::string> lines;
  auto [status, tail] = run_nrfutil(cmd, [&](const std::string& l) { lines.push_back(l); }, 60);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(lines, ::testing::IsSupersetOf({"Upgrading target on /dev/ttyACM9:   0%",
                                              "Upgrading target on /dev/ttyACM9:  50%",
                                              "Upgrading target on /dev/ttyACM9: 100%", "Device programmed."}));
  auto runs = p_->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], nlohmann::json({"dfu", "usb-serial", "-pkg", pkg.string(), "-p", "/dev/ttyACM9", "-b", "115200"}));
  EXPECT_EQ(runs[0]["package"], p_->package);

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
      if (std::string(c.mode) == "invalid") { EXPECT_THAT(e.what(), HasSubstr("Response Code InvalidObject")); }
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
  EXPECT_EQ(events_[0].dump(), R"({"bridge_id":")" + p_->serial +
                                   R"(","previous_version":"2.0.1","target_version":"2.1.0","result":"success","error":null,"step":"application","package":"app-2.1.0.zip"})");
  EXPECT_EQ(p_->warnings, std::vector<std::string>{p_->serial + " plugged"});  // warned before the bootloader
  EXPECT_EQ(p_->bridge.bootloader_entries(), 1);
  auto runs = p_->runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0]["argv"].size(), 8u);
  EXPECT_EQ(runs[0]["argv"][5], "/dev/ttyACM4");
  EXPECT_EQ(runs[0]["package"], p_->package);
  // The run's private folder went with it.
  const std::string pkg_arg = runs[0]["argv"][3];
  EXPECT_FALSE(fs::exists(pkg_arg));
  EXPECT_EQ(p_->bridge.records().begin()->at("info")["fw_version"], "2.1.0");

  // The next cycle finds nothing to do.
  m->_monitor_cycle();
  EXPECT_EQ(p_->runs().size(), 1u);
  EXPECT_EQ(events_.size(), 1u);
}

// Faults of the channel: each ends the pass before the bridge is touched,
// with a failure record, and nothing is run.
TEST_F(RealPeers, ChannelFaultsNeverSendTheBridgeToItsBootloader) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::string away = "https://localhost:" + std::to_string(p_->channel.server().port()) + "/ch/app-2.1.0.zip";
  const Case cases[] = {
      {"package 404", [&] { p_->channel.reply("/ch/app-2.1.0.zip", {404, {}, "gone"}); }},
      {"tool 403", [&] { p_->channel.reply("/ch/tools/nrfutil", {403, {}, "no"}); }},
      {"package redirected off the host", [&] { p_->channel.reply("/ch/app-2.1.0.zip", {302, {{"Location", away}}, ""}); }},
      {"package with a wrong digest", [&] { p_->channel.put("/ch/app-2.1.0.zip", R"({"app_version": "6.6.6"})"); }},
      {"tool with a wrong digest", [&] { p_->channel.put("/ch/tools/nrfutil", p_->tool + "\n# changed\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p_->channel.put("/ch/app-2.1.0.zip", p_->package);
    p_->channel.put("/ch/tools/nrfutil", p_->tool);
    c.arrange();
    events_.clear();
    auto m = monitor();
    m->_monitor_cycle();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0]["result"], "failure");
    EXPECT_EQ(p_->bridge.bootloader_entries(), 0);
    EXPECT_TRUE(p_->bridge.plugged());
    EXPECT_TRUE(p_->warnings.empty());
    EXPECT_TRUE(p_->runs().empty());
    _dfu_retries().succeeded(p_->key());
  }
}

// A channel that trickles its list (one byte every 500 ms, which no stall bound
// meets): the stop ends the download and joins the thread at once, with nothing
// at WARNING or above.
TEST_F(RealPeers, AStopEndsAListThatTricklesAndJoinsAtOnce) {
  talvenor::testing::HttpReply trickling{200, {{"Content-Type", "application/json"}}, std::string(100000, ' ')};
  trickling.trickle = 500ms;
  p_->channel.reply("/ch/firmware_database.json", trickling);
  core::logging::ScopedCapture cap{"talvenor_durer.bridge_update"};
  auto m = monitor();
  m->start();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (p_->channel.requests_for("/ch/firmware_database.json") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the list was never asked for";
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(600ms);  // into the body's trickle
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m->stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(m->thread_alive());
  for (const int level : {core::logging::WARNING, core::logging::ERROR, core::logging::CRITICAL})
    EXPECT_EQ(cap.handler().messages_at(level), std::vector<std::string>{});
  EXPECT_TRUE(events_.empty());
}

// Hostile lists: paths that leave the cache, an unpinned tool, a package
// longer than its stated size. None gets the bridge into its bootloader, no
// tool runs, and nothing is written outside the agent's folder.
TEST_F(RealPeers, HostileListsRunNothing) {
  const std::string other_tool = p_->tool + "\n# another build\n";
  const std::string other_digest = update::sha256_of(p_->dir.write("other-tool", other_tool));
  p_->channel.put("/ch/other/nrfutil", other_tool);
  p_->channel.put("/outside.zip", p_->package);
  p_->channel.put("/ch/big.zip", p_->package + std::string(1 << 20, ' '));
  struct Case {
    const char* name;
    nlohmann::json changes;
  };
  const Case cases[] = {
      {"package path with ..", {{"filepath", "../outside.zip"}}},
      {"absolute package path", {{"filepath", (p_->dir.path() / "abs.zip").string()}}},
      {"drive path", {{"filepath", "C:\\fw\\app.zip"}}},
      {"NUL in the path", {{"filepath", std::string("app-2.1.0.zip\0.txt", 18)}}},
      {"tool path with ..", {{"nrf_util_path", "../../tools/nrfutil"}}},
      {"unpinned tool", {{"nrf_util_path", "other/nrfutil"}, {"nrf_util_sha256_digest", other_digest}}},
      {"package longer than stated",
       {{"filepath", "big.zip"}, {"size", p_->package.size()}, {"sha256_digest", std::string(64, 'a')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json row = p_->list_row();
    row.update(c.changes);
    p_->publish(nlohmann::json::array({row}));
    events_.clear();
    auto m = monitor();
    m->_monitor_cycle();
    for (const auto& e : events_) EXPECT_NE(e["result"], "success");
    EXPECT_EQ(p_->bridge.bootloader_entries(), 0);
    EXPECT_TRUE(p_->bridge.plugged());
    EXPECT_TRUE(p_->runs().empty());
    EXPECT_FALSE(std::filesystem::exists(p_->dir.path() / "outside.zip"));
    EXPECT_FALSE(std::filesystem::exists(p_->dir.path() / "abs.zip"));
    _dfu_retries().succeeded(p_->key());
  }
}

// The manual install job from the channel: its progress ladder to the job's
// context, a success report, and a second install that takes both files
// from the cache.
TEST_F(RealPeers, TheInstallJobReportsItsLadderAndReusesCachedFiles) {
  std::vector<std::string> reports;
  InstallOptions o = p_->install_options();
    o.report = [&](const std::string& id, const std::optional<std::string>& prev, const std::string& target,
                 const std::string& result, const std::optional<std::string>& error) {
    reports.push_back(id + " " + prev.value_or("-") + " " + target + " " + result + " " + error.value_or(""));
  };
  p_->ports->add("1915", "521F", "/dev/ttyACM0");  // a stranded bridge is not ours

  RecordingJob job;
  auto result = install_bridge_firmware(job, p_->serial, std::nullopt, "2.1.0", o);
  EXPECT_EQ(result["from"], "2.0.1");
  EXPECT_EQ(result["to"], "2.1.0");
  EXPECT_EQ(result["package"], "app-2.1.0.zip");
  EXPECT_EQ(reports, std::vector<std::string>{p_->serial + " 2.0.1 2.1.0 success "});

  std::vector<double> percents;
  for (const auto& [p, step] : job.ladder) percents.push_back(p);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_THAT(percents, ::testing::IsSupersetOf({2.0, 5.0, 23.0, 28.0, 30.0, 45.0, 60.0, 75.0, 90.0, 92.0, 100.0}));
  EXPECT_EQ(job.ladder.front().second, "Reading the firmware list at " + p_->channel.url("/ch/"));
  EXPECT_EQ(job.ladder.back().second, "Bridge " + p_->serial + " now runs 2.1.0");
  EXPECT_THAT(job.lines, ::testing::Contains("Bootloader on /dev/ttyACM4"));
  EXPECT_EQ(p_->bridge.bootloader_entries(), 1);
  auto runs = p_->runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"][5], "/dev/ttyACM4");

  // The bridge is put back on 2.0.1; the next install reads the list again
  // and flashes from the files already verified in the cache.
  p_->bridge.plug("2.0.1");
  RecordingJob again;
  install_bridge_firmware(again, p_->serial, std::nullopt, "2.1.0", o);
  EXPECT_EQ(p_->channel.requests_for("/ch/firmware_database.json"), 2u);
  EXPECT_EQ(p_->channel.requests_for("/ch/app-2.1.0.zip"), 1u);
  EXPECT_EQ(p_->channel.requests_for("/ch/tools/nrfutil"), 1u);
  EXPECT_EQ(p_->runs().size(), 2u);

  // A refusing tool: the job fails with the tool's words and reports it.
  p_->bridge.settle();
  p_->bridge.plug("2.0.1");
  ScopedEnv mode("FAKE_NRFUTIL_MODE", "invalid");
  RecordingJob failing;
  EXPECT_THROW(install_bridge_firmware(failing, p_->serial, std::nullopt, "2.1.0", o), std::runtime_error);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_THAT(reports[2], HasSubstr("failure nrfutil failed (exit 1)"));
}

}  // namespace
}  // namespace talvenor::bridge
