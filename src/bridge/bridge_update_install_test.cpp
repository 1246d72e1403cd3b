/*
 * Drives the manual install job with its network, device, flashing and reporting operations
 * replaced by in-memory lambdas. The fixture's options() gives the job a fixed firmware list, a
 * bridge on 2.0.1 and a fake tool, and the lambdas write what they were asked to do into the
 * fixture's fields. The tests compare those fields and the job's recorded progress with the
 * expected ladder, the refusal messages and the behaviour under a held flash lock.
 */
#include "bridge/bridge_update_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/bridge_fw_trust.h"
#include "bridge/bridge_update_install_fake.h"
#include "tests/fixtures/scratch.h"
#include "update/firmware_source.h"

namespace talvenor::bridge {
namespace {
using json = nlohmann::json;
using ::testing::HasSubstr;

using FakeJob = RecordingJob;

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PROGRAMDATA", dir_.path().c_str(), 1);
    ::setenv("TALVENOR_NRFUTIL_SHA256", std::string(64, 'b').c_str(), 1);
    install_firmware_source_checks();
    info_.device_id = "BR-7";
    info_.fw_version = "2.0.1";
    info_.bl_version = 4;
    info_.hw_version_integer = 52;
  }
  void TearDown() override {
    ::unsetenv("TALVENOR_NRFUTIL_SHA256");
    // The checks are set through a free function and outlive the fixture, so they are cleared here
    // before another test runs.
    update::set_firmware_source_checks({});
  }
  InstallOptions options() {
    InstallOptions o;
    // The row has an unknown key and the list ends in a bare string; the job must still find 2.1.0
    // in it.
    o.fetch = [](const std::string& url) {
      EXPECT_EQ(url, std::string(update::RELEASE_BASE) + "/Firmware/BETA/firmware_database.json");
      return nlohmann::ordered_json::parse(R"([
        {"filepath": "app-2.1.0.zip", "app_version": "2.1.0", "hw_version": 52, "sd_version": "7.0.0",
         "sha256_digest": ")" + std::string(64, 'a') + R"(", "size": 2048,
         "nrf_util_path": "nrfutil", "nrf_util_sha256_digest": ")" + std::string(64, 'b') + R"(", "extra": 1},
        "not a row"])");
    };
    o.download = [this](const std::string& url, const std::string& dest, const std::string&,
                        std::optional<std::uint64_t> size, const update::Progress& progress) {
      downloads_.push_back(url);
      // For the package, 1024 of its stated 2048 bytes gives the step text "1 of 2 KB".
      if (progress) progress(1024, size);
      return dest;
    };
    // The file ending picks the digest: 64 'a' for the package and 64 'b' for anything else, which
    // match the list row and TALVENOR_NRFUTIL_SHA256. With tamper_ set the package gives 64 'c'
    // and no longer matches.
    o.hash_file = [this](const std::string& path) {
      return std::string(64, path.ends_with(".zip") ? (tamper_ ? 'c' : 'a') : 'b');
    };
    o.find_bridge = [this](const std::string& id) -> std::optional<FoundBridge> {
      // Compared in normalised form, so "br-7" and "BR-7" both find the bridge.
      if (_norm_serial(id) != "BR7") return std::nullopt;
      FoundBridge b;
      b.info = info_;
      b.close = [this] { ++closed_; };
      return b;
    };
    o.enter_dfu = [](const FoundBridge&, const std::string&) { return std::optional<std::string>("/dev/ttyACM3"); };
    o.flash = [this](const std::vector<std::string>& cmd, const OnLine& on_line) {
      cmd_ = cmd;
      on_line("[##] 50%");
      on_line("Done");
    };
    o.bridge_records = [] { return json::object(); };
    o.wait_return = [](const std::string&, const std::string& v, const BridgeRecords&, double) {
      return std::optional<std::string>(v);
    };
    o.report = [this](const std::string&, const std::optional<std::string>&, const std::string&, const std::string& r,
                      const std::optional<std::string>& e) { reports_.push_back(r + (e ? ": " + *e : "")); };
    return o;
  }

 public:
  // Public because the refusal cases change these through an Install&, and a derived test class
  // may not reach protected members through a reference to its base.
  talvenor::testing::TempDir dir_{"install"};
  BridgeCtapInfo info_;
  std::vector<std::string> downloads_, reports_;
  std::vector<std::string> cmd_;
  bool tamper_ = false;
  int closed_ = 0;
};

TEST_F(Install, ReportsItsProgressLadderAndFlashesTheExactVersion) {
  FakeJob job;
  auto result = install_bridge_firmware(job, "br-7", "beta", "2.1.0", options());
  EXPECT_EQ(result.dump(), R"({"device_id":"br-7","from":"2.0.1","to":"2.1.0","channel":"BETA","package":"app-2.1.0.zip"})");
  std::vector<double> percents;
  for (auto& [p, s] : job.ladder) percents.push_back(p);
  // The 15 belongs to the half-done download and the 60 to the tool's "50%" line.
  EXPECT_EQ(percents, (std::vector<double>{2, 5, 15, 23, 28, 30, 60, 92, 100}));
  EXPECT_EQ(job.ladder[0].second, "Reading the BETA firmware list");
  EXPECT_EQ(job.ladder[2].second, "Downloading 2.1.0 (1 of 2 KB)");
  EXPECT_EQ(job.ladder.back().second, "Bridge br-7 now runs 2.1.0");
  // Index 0 is the tool itself and index 5 the "-p" switch, so index 6 is the port that enter_dfu
  // returned.
  EXPECT_EQ(cmd_.at(6), "/dev/ttyACM3");
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(reports_, std::vector<std::string>{"success"});
  EXPECT_THAT(job.lines, ::testing::Contains("nrfutil: Done"));
}

TEST_F(Install, RefusalsAreReportedAndNothingIsFlashed) {
  struct C {
    std::string id, version;
    std::function<void(Install&)> setup;
    std::string message;
  };
  std::vector<C> cases = {
      {"--", "2.1.0", [](Install&) {}, "Bridge -- is not a bridge identifier."},
      {"BR-8", "2.1.0", [](Install&) {}, "Bridge BR-8 is not connected to this machine."},
      {"BR-7", "2.0.1", [](Install&) {}, "Bridge BR-7 already runs 2.0.1."},
      {"BR-7", "2.0.0", [](Install&) {}, "2.0.0 is older than the 2.0.1 on the bridge. Confirm the downgrade to install it."},
      {"BR-7", "3.0.0", [](Install&) {}, "3.0.0 is on the 3.x firmware line and the bridge runs 2.0.1 on the 2.x line. "
                                         "A bridge never changes firmware line: there is no way back. Not flashing."},
      {"BR-7", "2.2.0", [](Install&) {}, "The BETA channel has no 2.2.0 package for bridge hardware 52."},
      {"BR-7", "2.1.0", [](Install& t) { t.info_.bl_version = 3; },
       "This bridge's bootloader (v3) must be updated first, which only the automatic update does. Set the bridge "
       "firmware policy to 'latest' once, then install from here."},
      {"BR-7", "2.1.0", [](Install& t) { t.tamper_ = true; }, "app-2.1.0.zip changed on disk after it was verified; not flashing."},
  };
  for (auto& c : cases) {
    // Cases share one fixture, so a bootloader version lowered to 3 by one case must be put back
    // to 4 before the next.
    SetUp();
    tamper_ = false;
    cmd_.clear();
    reports_.clear();
    c.setup(*this);
    FakeJob job;
    try {
      install_bridge_firmware(job, c.id, "BETA", c.version, options());
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(cmd_.empty()) << c.message;
    // The malformed identifier is left out of the report count; the other refusals must report
    // exactly once.
    if (c.id != "--") { EXPECT_EQ(reports_.size(), 1u) << c.message; }
  }
}

TEST_F(Install, ABusyFlashLockRefusesTheJob) {
  // Held until after the join, so a job that waited for the lock instead of refusing would hang
  // the test. The job needs its own thread, since a mutex's owner cannot contend with itself.
  std::unique_lock lock(DFU_LOCK());
  FakeJob job;
  std::thread t([&] {
    EXPECT_THROW(install_bridge_firmware(job, "BR-7", "BETA", "2.1.0", options()), InstallError);
  });
  t.join();
}

}  // namespace
}  // namespace talvenor::bridge
