// The on-demand install end to end: a TLS release channel on 127.0.0.1, the
// real listing, download, pid check and detached launch of a script standing
// at the mapped msiexec.exe, and the marker in a real hive.
#include "update/durer_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/job_context_fake.h"
#include "core/pkey.h"
#include "platform/processes.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "update/update_hosts.h"
#include "update/update_marker.h"

namespace talvenor::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;

// Serves a listing and an installer over TLS and leaves every operation but the signature check at
// its default. That check runs the same verifier with the public half of a key made for the test.
class InstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = talvenor::testing::TestPki::shared();
    srv_ = std::make_unique<BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    talvenor::testing::install_test_ca_update_transport();
    const std::string signature = core::base64_encode(core::pkey::sign(key_, installer_));
    // These are the field names of the published database. The listing step turns them into the
    // "sha256" and "signature" that install_durer reads.
    const ordered_json db = ordered_json::array(
        {{{"arch", "x64"},
          {"version", "1.0.800"},
          {"filepath", "durer.msi"},
          {"sha256_digest", core::crypto::sha256_hex(installer_)},
          {"size", installer_.size()},
          {"digital_signature", signature}}});
    // db is captured by value because it is local to SetUp, while the handler answers requests
    // later.
    srv_->set_handler([this, db](const HttpExchange& x) -> HttpReply {
      if (x.target == "/agent/installer_database.json") return {200, {}, db.dump()};
      if (x.target == "/agent/durer.msi") return {200, {}, installer_};
      return {404, {}, "no"};
    });
    msiexec_ = tmp_.path() / "Windows" / "System32" / "msiexec.exe";
  }
  void TearDown() override {
    // The transport is set for the whole process, so it is put back before the server goes away
    // and the next test starts.
    set_transport({});
    srv_->stop();
  }
  // Writes a shell script that stands in for msiexec and records its arguments, one per line. It
  // fills args.part first and then renames it, so a reader polling for args.txt does not find it
  // half written.
  void put_script() {
    fs::create_directories(msiexec_.parent_path());
    std::ofstream(msiexec_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (tmp_.path() / "args.part").string()
                            << "\nmv " << (tmp_.path() / "args.part").string() << " "
                            << (tmp_.path() / "args.txt").string() << "\n";
    fs::permissions(msiexec_, fs::perms::owner_all);
  }
  InstallOps ops() {
    InstallOps o;
    const std::string pem = core::pkey::public_pem(key_);
    o.verify = [pem](const std::string& sha, std::optional<std::string> sig) {
      return verify_msi_signature(sha, sig, pem);
    };
    return o;
  }
  InstallArgs args() {
    InstallArgs a;
    a.version = "1.0.800";
    a.current_version = "1.0.692";
    a.channel_url = srv_->base_url() + "/agent/";
    return a;
  }
  std::string marker_text(std::string_view name) {
    const auto v = hive_->find_value(platform::HKLM, update_marker::KEY, name);
    return v && v->is_string() ? v->as_string() : "<none>";
  }

  // Must stay ahead of the environment entries, whose initialisers use its path.
  TempDir tmp_{"install-e2e"};
  platform::TempRegistry hive_{true};
  ScopedEnv programdata_{"PROGRAMDATA", tmp_.path().string()};
  ScopedEnv local_{"LOCALAPPDATA", (tmp_.path() / "local").string()};
  ScopedEnv hosts_{std::string(UPDATE_HOSTS_ENV), "127.0.0.1"};
  std::unique_ptr<BeastHttpServer> srv_;
  core::pkey::Key key_ = core::pkey::generate_ec();
  const std::string installer_ = std::string(300000, 'm');
  fs::path msiexec_;
  core::RecordingJob job_;
};

TEST_F(InstallEndToEnd, WaitsForTheWindowThenStartsTheInstallerDetached) {
  put_script();
  // A real child process plays the settings window, so the default pid check has something to look
  // at. Its 30 s of sleep outlast the test's own steps.
  const pid_t window = ::fork();
  ASSERT_GE(window, 0);
  if (window == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int steps = 0;
  auto o = ops();
  // Returns without pausing for the first two calls and ends the child on the third, so the wait
  // loop should pause exactly three times.
  o.sleep = [&](double) {
    if (++steps == 3) {
      ::kill(window, SIGKILL);
      // The signal takes effect a little later, so this allows up to 2 s (400 times 5 ms) for the
      // pid check to see it. The pid cannot be reused meanwhile, as the child is not reaped until
      // the waitpid after the install.
      for (int i = 0; i < 400 && platform::process_running(window); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto a = args();
  a.wait_pid = static_cast<std::int64_t>(window);
  const ordered_json result = install_durer(job_, a, o);
  ::waitpid(window, nullptr, 0);
  EXPECT_EQ(steps, 3);

  const fs::path msi = result["msi"].get<std::string>();
  const fs::path log = result["log"].get<std::string>();
  EXPECT_EQ(core::read_file(msi), installer_);
  // The installer lies in a fresh folder of its own, so "updates" is two levels up.
  EXPECT_EQ(msi.parent_path().parent_path(), tmp_.path() / "local" / "TalvenorDurer" / "updates");
  // Only the owner may read or write the downloaded file.
  EXPECT_EQ(fs::status(msi).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(result["channel"], srv_->base_url() + "/agent/");
  EXPECT_GT(result["installer_pid"].get<std::int64_t>(), 0);

  const fs::path recorded = tmp_.path() / "args.txt";
  // install_durer does not wait for the process it starts, so the script may still be running; the
  // test gives it up to 5 s.
  for (int i = 0; i < 1000 && !fs::exists(recorded); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(core::read_file(recorded),
            "/i\n" + msi.string() + "\n/qn\n/norestart\n/L*vx\n" + log.string() + "\n");

  std::vector<std::string> steps_text;
  for (const auto& [p, s] : job_.ladder) steps_text.push_back(s);
  EXPECT_EQ(steps_text.front(), "Reading the agent releases at " + srv_->base_url() + "/agent/");
  EXPECT_NE(std::find(steps_text.begin(), steps_text.end(), "Waiting for the settings window to close"),
            steps_text.end());
  EXPECT_EQ(job_.ladder.back(), std::make_pair(95.0, std::string("Installing 1.0.800 - the agent restarts in a minute")));
  EXPECT_EQ(job_.lines.size(), 3u);  // signature, download, start: the window closed in time
  EXPECT_EQ(marker_text("State"), "installing");
  EXPECT_EQ(marker_text("TargetVersion"), "1.0.800");
  EXPECT_EQ(marker_text("FromVersion"), "1.0.692");
}

// put_script() is not called, so there is nothing to start at the msiexec path. The download and
// both digest checks still pass, which means the marker has already been begun when the launch
// fails.
TEST_F(InstallEndToEnd, WithoutAnInstallerTheMarkerEndsFailed) {
  std::string error;
  try {
    install_durer(job_, args(), ops());
  } catch (const std::exception& e) {
    error = e.what();
  }
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(marker_text("State"), "failed");
  // The marker keeps the launch error behind a fixed opening, while the caller gets the bare text.
  EXPECT_EQ(marker_text("Result"), "msiexec did not start: " + error);
  EXPECT_EQ(marker_text("TargetVersion"), "1.0.800");
}

}  // namespace
}  // namespace talvenor::update
