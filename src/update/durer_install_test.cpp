#include "update/durer_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/clock_fake.h"
#include "core/crypto.h"
#include "core/job_context_fake.h"
#include "core/process.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/update_marker_fake.h"

namespace talvenor::update {
namespace {

namespace fs = std::filesystem;
namespace marker = update_marker;
using nlohmann::ordered_json;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;

// Three MiB and five bytes, so the last progress call differs from the one at 3 MiB although both
// read "3 of 3 MB".
const std::string kBody(3 * 1048576 + 5, 'i');

class DurerInstallTest : public ::testing::Test {
 protected:
  // The row has the shape the listing step returns. Tests change it in place to offer another
  // version or path.
  DurerInstallTest() {
    row_ = {{"version", "1.0.800"},
            {"filepath", "durer.msi"},
            {"sha256", core::crypto::sha256_hex(kBody)},
            {"size", kBody.size()},
            {"signature", "c2ln"},
            {"signed_at", nullptr}};
  }
  // Built from row_ at the time of the call, so a change to row_ still counts after ops() has been
  // made.
  ordered_json listing(const std::string& channel, const std::string& url) {
    return {{"kind", "durer"}, {"channel", channel}, {"url", url}, {"releases", ordered_json::array({row_})}};
  }
  InstallOps ops() {
    InstallOps o;
    o.list_releases = [this](std::optional<std::string> channel, std::optional<std::string> url) {
      listed_.emplace_back(channel, url);
      // For a custom address the address serves as both the channel name and the base of the
      // download.
      if (url) return listing(*url, *url);
      return listing("BETA", "https://releases.talvenor.invalid/Durer/BETA/");
    };
    o.download = [this](const std::string& url, const fs::path& dest, const std::string& sha,
                        std::optional<std::uint64_t> size, const Progress& progress) {
      downloads_.push_back(url);
      EXPECT_EQ(sha, core::crypto::sha256_hex(kBody));
      EXPECT_EQ(size, kBody.size());
      std::ofstream(dest, std::ios::binary) << kBody;
      // Reports at 1, 2 and 3 MiB, then once more at the full size. The first call gives about 30
      // percent, the last exactly 80.
      for (std::uint64_t done = 1048576; done < kBody.size(); done += 1048576) progress(done, size);
      progress(kBody.size(), size);
      return dest;
    };
    o.verify = [this](const std::string& sha, std::optional<std::string> sig) {
      verified_.emplace_back(sha, sig.value_or("<none>"));
      return verify_answer_;
    };
    o.pid_alive = [this](std::int64_t pid) {
      pids_asked_.push_back(pid);
      return alive_(pid);
    };
    o.launch = [this](const std::vector<std::string>& argv) -> std::int64_t {
      // Recorded before the error is thrown, so launched_ counts attempts and not successes.
      launched_.push_back(argv);
      if (launch_error_) throw core::ProcessError(*launch_error_, 2);
      return 4242;
    };
    o.sleep = [this](double s) {
      sleeps_.push_back(s);
      // Moves the same clock the wait loop reads its deadline from; without this a window that
      // stays open would keep the loop running forever.
      clock_.advance(std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(s)));
    };
    o.prepare_dir = [this](const fs::path&) {
      // Each install gets the next number, so upd-1 belongs to the first. The count is not reset
      // within a test.
      const fs::path d = tmp_.path() / ("upd-" + std::to_string(++dirs_));
      fs::create_directories(d);
      return d;
    };
    o.clock = &clock_;
    return o;
  }
  InstallArgs args(std::string version = "1.0.800") {
    InstallArgs a;
    a.channel = "beta";
    a.version = std::move(version);
    a.current_version = "1.0.692";
    return a;
  }
  // Turns any std::exception into its text. An install that goes through gives "<no error>", which
  // then fails the comparison.
  std::string refusal(const InstallArgs& a, InstallOps o) {
    try {
      install_durer(job_, a, std::move(o));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  // The environment entry below uses this path in its initialiser, so the order of these two
  // matters.
  TempDir tmp_{"durer-install"};
  platform::TempRegistry hive_{true};
  ScopedEnv programdata_{"PROGRAMDATA", tmp_.path().string()};
  marker::ScopedMemoryStore marker_;
  core::FakeClock clock_;
  core::RecordingJob job_;
  ordered_json row_;
  bool verify_answer_ = true;
  std::function<bool(std::int64_t)> alive_ = [](std::int64_t) { return false; };
  std::optional<std::string> launch_error_;
  int dirs_ = 0;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> listed_;
  std::vector<std::string> downloads_;
  std::vector<std::pair<std::string, std::string>> verified_;
  std::vector<std::int64_t> pids_asked_;
  std::vector<std::vector<std::string>> launched_;
  std::vector<double> sleeps_;
};

TEST_F(DurerInstallTest, NamedChannelRunsThePlanAndStartsTheInstaller) {
  // The fourth part makes the spelling differ from the row's 1.0.800. The two still match, and the
  // requested spelling is the one expected in the result, the log name and the marker.
  auto a = args("1.0.800.0");
  a.wait_pid = 77;
  const ordered_json result = install_durer(job_, a, ops());
  const fs::path folder = tmp_.path() / "upd-1";
  const fs::path msi = folder / "durer.msi";
  const fs::path log = folder / "install_1.0.800.0.log";
  EXPECT_EQ(result, ordered_json({{"version", "1.0.800.0"},
                                  {"from", "1.0.692"},
                                  {"msi", msi.string()},
                                  {"log", log.string()},
                                  {"installer_pid", 4242},
                                  {"channel", "BETA"}}));
  ASSERT_EQ(listed_.size(), 1u);
  // The channel reaches the listing as the caller wrote it, although the progress text shows it in
  // capitals.
  EXPECT_EQ(listed_[0].first, "beta");
  EXPECT_EQ(downloads_, std::vector<std::string>{"https://releases.talvenor.invalid/Durer/BETA/durer.msi"});
  EXPECT_EQ(verified_, (std::vector<std::pair<std::string, std::string>>{{core::crypto::sha256_hex(kBody), "c2ln"}}));
  // The percentages are compared exactly. That works because they are worked out here with the
  // same operations in the same order as in the install.
  const std::vector<std::pair<double, std::string>> plan = {
      {2, "Reading the BETA agent releases"},
      {5 + 75.0 * 1048576 / kBody.size(), "Downloading 1.0.800.0 (1 of 3 MB)"},
      {5 + 75.0 * 2097152 / kBody.size(), "Downloading 1.0.800.0 (2 of 3 MB)"},
      {5 + 75.0 * 3145728 / kBody.size(), "Downloading 1.0.800.0 (3 of 3 MB)"},
      {80, "Downloading 1.0.800.0 (3 of 3 MB)"},
      {82, "Waiting for the settings window to close"},
      {90, "Starting the installer"},
      {95, "Installing 1.0.800.0 - the agent restarts in a minute"},
  };
  EXPECT_EQ(job_.ladder, plan);
  EXPECT_EQ(job_.lines, (std::vector<std::string>{"Signature of durer.msi verified (release key, ECDSA P-256)",
                                                  "Downloaded and verified " + msi.string(),
                                                  "msiexec started (pid 4242), log " + log.string()}));
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], (std::vector<std::string>{(tmp_.path() / "Windows" / "System32" / "msiexec.exe").string(),
                                                    "/i", msi.string(), "/qn", "/norestart", "/L*vx", log.string()}));
  const auto m = marker_->values();
  ASSERT_TRUE(m);
  EXPECT_EQ(*marker::find(*m, "State"), marker::Value(std::string("installing")));
  EXPECT_EQ(*marker::find(*m, "TargetVersion"), marker::Value(std::string("1.0.800.0")));
  EXPECT_EQ(*marker::find(*m, "FromVersion"), marker::Value(std::string("1.0.692")));
  // The window is already gone at the first check, so the waiting step is announced but no pause
  // follows.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(DurerInstallTest, RefusalsCarryTheirTexts) {
  // Copies row_ for each version and path, so digest, size and signature stay valid and only the
  // tested field can cause the refusal.
  const auto rows = [this](std::vector<std::pair<std::string, std::string>> version_and_path) {
    ordered_json out = ordered_json::array();
    for (const auto& [v, p] : version_and_path) {
      ordered_json r = row_;
      r["version"] = v;
      r["filepath"] = p;
      out.push_back(r);
    }
    return out;
  };
  // An empty current version skips the downgrade check and lets the case reach the name checks.
  // The last case needs "1.0.a/b" to compare equal to "1.0.beta"; its log path then ends in
  // "b.log" inside a subfolder.
  struct Case {
    std::string version;
    std::string current;
    ordered_json releases;
    bool verifies;
    std::string text;
  } cases[] = {
      {"1.0.900", "1.0.692", rows({{"1.0.800", "durer.msi"}}), true, "Durer 1.0.900 is not on the BETA channel."},
      {"1.0.692", "1.0.692", rows({{"1.0.692", "durer.msi"}}), true,
       "Durer 1.0.692 is not newer than the running 1.0.692. The installer refuses downgrades; uninstall the agent "
       "first to go back."},
      {"1.0.600", "1.0.692", rows({{"1.0.600", "durer.msi"}}), true,
       "Durer 1.0.600 is not newer than the running 1.0.692. The installer refuses downgrades; uninstall the agent "
       "first to go back."},
      {"1.0.800", "1.0.692", rows({{"1.0.800", "durer.msi"}}), false,
       "The release database's signature for 1.0.800 does not verify against the key built into this agent. Not "
       "installing it."},
      {"1.0.800", "", rows({{"1.0.800", "x/.."}}), true,
       "The installer's name '..' would leave the private update folder. Not downloading it."},
      {"1.0.800", "", rows({{"1.0.800", "dir/"}}), true,
       "The installer's name '' would leave the private update folder. Not downloading it."},
      {"1.0.800", "", rows({{"1.0.800", "a\\."}}), true,
       "The installer's name '.' would leave the private update folder. Not downloading it."},
      {"1.0.a/b", "", rows({{"1.0.beta", "durer.msi"}}), true,
       "The installer's log name 'b.log' would leave the private update folder. Not installing it."},
  };
  for (const auto& k : cases) {
    verify_answer_ = k.verifies;
    row_["version"] = k.releases[0]["version"];
    row_["filepath"] = k.releases[0]["filepath"];
    auto a = args(k.version);
    a.current_version = k.current;
    EXPECT_EQ(refusal(a, ops()), k.text);
    EXPECT_TRUE(launched_.empty());
    // All cases share one marker store. It has to be empty after each of them, because every
    // refusal here comes before the marker is begun.
    EXPECT_FALSE(marker_->values()) << k.text;
  }
  // Only the log name case got as far as the download.
  EXPECT_EQ(downloads_.size(), 1u);
}

TEST_F(DurerInstallTest, InstallerNamesFromRowsStayInThePrivateFolder) {
  // "sub/durer.msi" and "C:\x\win.msi" are cut to their last part. "C:evil.msi" has no separator,
  // so the whole text becomes the file name.
  for (const std::string path : {"sub/durer.msi", "C:evil.msi", "C:\\x\\win.msi"}) {
    row_["filepath"] = path;
    const auto result = install_durer(job_, args(), ops());
    const fs::path msi = result["msi"].get<std::string>();
    EXPECT_EQ(msi.parent_path(), tmp_.path() / ("upd-" + std::to_string(dirs_))) << path;
  }
  // The address still carries the full path of the row, with the colon as %3A and each backslash
  // as %5C.
  EXPECT_EQ(downloads_.back(), "https://releases.talvenor.invalid/Durer/BETA/C%3A%5Cx%5Cwin.msi");
}

TEST_F(DurerInstallTest, CustomAddressIsListedByAddressAndNamed) {
  // The custom address is on this host, so the host is named as an update host for the length of
  // the test.
  ScopedEnv hosts("TALVENOR_DURER_UPDATE_HOSTS", "mirror.example.invalid");
  auto a = args();
  a.channel.reset();
  a.channel_url = "https://mirror.example.invalid/agent/";
  EXPECT_EQ(refusal(args("1.1"), [&] {
              auto o = ops();
              o.list_releases = [](auto, auto) { return ordered_json{{"channel", "BETA"}, {"releases", ordered_json::array()}}; };
              return o;
            }()),
            "Durer 1.1 is not on the BETA channel.");
  // Clears the progress step left by the refusal, so that front() belongs to the next install.
  job_ = {};
  install_durer(job_, a, ops());
  ASSERT_EQ(listed_.size(), 1u);
  EXPECT_EQ(listed_[0].first, std::nullopt);
  EXPECT_EQ(listed_[0].second, "https://mirror.example.invalid/agent/");
  EXPECT_EQ(job_.ladder.front(), std::make_pair(2.0, std::string("Reading the agent releases at "
                                                                     "https://mirror.example.invalid/agent/")));
  EXPECT_EQ(downloads_.back(), "https://mirror.example.invalid/agent/durer.msi");
  a.version = "2.0";
  EXPECT_EQ(refusal(a, ops()), "Durer 2.0 is not on the channel at https://mirror.example.invalid/agent/.");
}

TEST_F(DurerInstallTest, WaitForTheSettingsWindow) {
  // The window closes after three pauses: the next check ends the wait.
  int checks = 0;
  // Checks one to three say the window is open, and each is followed by a pause. The fourth ends
  // the loop and the fifth is the one made after it, which gives three pauses and five questions.
  alive_ = [&](std::int64_t) { return ++checks <= 3; };
  auto a = args();
  // The pid is given as text here; the install turns it into 77 at each check.
  a.wait_pid = "77";
  install_durer(job_, a, ops());
  EXPECT_EQ(sleeps_, (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_EQ(pids_asked_, (std::vector<std::int64_t>{77, 77, 77, 77, 77}));
  EXPECT_EQ(std::count(job_.lines.begin(), job_.lines.end(),
                       "The settings window is still open; installing anyway (a restart may be needed to finish)."),
            0);

  // A window that never closes: 90 s of pauses, one more check, then on.
  sleeps_.clear();
  job_ = {};
  alive_ = [](std::int64_t) { return true; };
  install_durer(job_, a, ops());
  // 90 s in steps of 0.5 s. At exactly 90 s the clock is no longer before the deadline, so there
  // is no 181st pause.
  EXPECT_EQ(sleeps_.size(), 180u);
  EXPECT_EQ(std::count(job_.lines.begin(), job_.lines.end(),
                       "The settings window is still open; installing anyway (a restart may be needed to finish)."),
            1);
  EXPECT_EQ(launched_.size(), 2u);

  // 0 means no wait; a text that is no number fails after the download.
  sleeps_.clear();
  a.wait_pid = 0;
  install_durer(job_, a, ops());
  EXPECT_TRUE(sleeps_.empty());
  // Text that is not empty counts as a pid, so the wait begins and the conversion throws at the
  // first check. The launch count therefore stays at three.
  a.wait_pid = "abc";
  EXPECT_EQ(refusal(a, ops()), "invalid literal for int() with base 10: 'abc'");
  EXPECT_EQ(launched_.size(), 3u);
}

TEST_F(DurerInstallTest, ChangedFileAndFailedLaunch) {
  auto o = ops();
  o.hash_file = [](const fs::path&) { return std::string(64, '0'); };
  EXPECT_EQ(refusal(args(), o), "durer.msi changed on disk after it was verified; not installing it.");
  EXPECT_FALSE(marker_->values());
  o = ops();
  o.hash_file = [](const fs::path&) { return std::string(); };
  EXPECT_EQ(refusal(args(), o), "durer.msi changed on disk after it was verified; not installing it.");

  launch_error_ = "cannot start msiexec.exe: No such file or directory";
  // Caught by its own type and not through refusal(), to show that the launch error is passed on
  // unchanged and not wrapped.
  try {
    install_durer(job_, args(), ops());
    FAIL();
  } catch (const core::ProcessError& e) {
    EXPECT_STREQ(e.what(), "cannot start msiexec.exe: No such file or directory");
  }
  // Unlike the digest refusals above, this failure comes after the marker was begun, so the marker
  // has to end as failed and carry the reason.
  const auto m = marker_->values();
  ASSERT_TRUE(m);
  EXPECT_EQ(*marker::find(*m, "State"), marker::Value(std::string("failed")));
  EXPECT_EQ(*marker::find(*m, "Result"),
            marker::Value(std::string("msiexec did not start: cannot start msiexec.exe: No such file or directory")));
}

}  // namespace
}  // namespace talvenor::update
