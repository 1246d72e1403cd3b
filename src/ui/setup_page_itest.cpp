// "Set up this PC" over the real control pipe: the agent's server in process with its job
// runner, a temporary hive and a scripted release listing; the window on Xvfb. The old
// provider's removal runs as a local job of the runner (a stand-in work function that
// reports a restart); the machine document is read back from the hive with the sqlite3 CLI.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/logging_fake.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "platform/desktop_metrics_fake.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/xvfb_display.h"
#include "ui/dialogs_fake.h"
#include "ui/settings_ui_vocab.h"
#include "ui/settings_window.h"
#include "update/release_catalog.h"

namespace talvenor::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine document as the sqlite3 command line reads it from the hive.
LinkJson machine_document_in(const fs::path& db) {
  // The path sits in single quotes inside the shell command, so it must not contain one itself.
  // The value is looked up by its upper-case name in name_fold, and the cast turns the stored data
  // into text that can be parsed.
  const std::string cmd = "sqlite3 -readonly '" + db.string() +
                          "' \"SELECT CAST(v.data AS TEXT) FROM reg_values v JOIN reg_keys k ON k.id = v.key_id "
                          "WHERE v.name_fold = 'EFFECTIVESETTINGS'\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // Parsing runs with exceptions off: empty output, as when no row matches, gives a discarded
  // value instead of a throw, and the caller's is_object check then fails the test.
  return LinkJson::parse(out, nullptr, false);
}

// The server's callbacks capture this fixture and share two members with the test: old_provider_,
// which the removal job clears and system_info reports, and asked_, which logs each release
// look-up. That ties the server's life to the fixture's, so TearDown ends it explicitly.
class SetupOverThePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips come before any process-wide state is touched. gtest still calls TearDown after a
    // skip, which is why that one checks server_ for null.
    if (!talvenor::testing::XvfbDisplay::shared(96).ok()) GTEST_SKIP() << "Xvfb did not start";
    if (std::system("sqlite3 -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 is not installed";
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::setenv("TALVENOR_PIPE_DIR", dir_.path().c_str(), 1);
    local::control_pipe::Options o;
    o.pipe_name = (dir_.path() / "TalvenorDurerControl").string();
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    o.durer_version = "1.0.5";
    o.topology = [] { return LinkJson{{"bridges", LinkJson::array()}}; };
    // The flag is read at each call, so a query made after the removal job has run reports the
    // provider as absent.
    o.system_info = [this] {
      return LinkJson{{"legacy_cp", {{"present", old_provider_.load()}, {"summary", "CP2 provider"}}}};
    };
    o.jobs = std::make_shared<local::local_jobs::JobRunner>();
    o.job_factories["remove_legacy_cp"] = [this](const LinkJson&, const std::string&) {
      // The work function only clears the flag and asks for a restart; the test later looks for
      // RESTART_TO_FINISH in the report.
      return local::control_pipe::JobSpec{"Remove the old credential provider", [this](local::local_jobs::JobContext&) {
                                            old_provider_ = false;
                                            return LinkJson{{"reboot_needed", true}};
                                          }};
    };
    o.release_lister = [this](const LinkJson& kind, const LinkJson& channel, const LinkJson&,
                              const std::optional<std::string>&) -> LinkJson {
      asked_.push_back(kind.get<std::string>() + " " + channel.get<std::string>());
      // An empty STABLE channel makes the set-up go on to BETA, where 1.0.5 is listed, the same
      // version as durer_version above.
      if (channel == "STABLE") throw update::NothingPublished("Nothing is published there");
      return LinkJson{{"releases", {{{"version", "1.0.5"}}}}};
    };
    // The name is copied out first because the options are moved into the server on the next line.
    pipe_ = o.pipe_name;
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    // Polls for the socket file for at most 500 x 5 ms, about 2.5 s, so that the client does not
    // connect before it exists.
    for (int i = 0; i < 500 && !fs::exists(pipe_); ++i) std::this_thread::sleep_for(5ms);
  }
  // The window goes first, while its server still runs. The server must then be gone before the
  // members are destroyed: old_provider_ and asked_ are declared after server_, so they would
  // otherwise die before the callbacks that use them.
  void TearDown() override {
    window_.reset();
    if (server_) server_->stop();
    server_.reset();
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  // Drives the window's event loop from the test thread until the condition holds or the time is
  // up. The condition is evaluated once more at the end, so one that becomes true during the last
  // sleep still counts. Needs window_ to be set.
  template <class P>
  bool run_until(P pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      window_->interp().update();
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }

  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir dir_{"setup-page"};
  std::string pipe_;
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  core::logging::ScopedCapture quiet_{""};
  std::atomic<bool> old_provider_{true};
  std::vector<std::string> asked_;  // by the worker; read once its look-up has been handed back
  // Not owned: the window owns the dialogs, so this pointer is dangling once window_ is reset.
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<SettingsWindow> window_;
};

TEST_F(SetupOverThePipe, RemovesThenStoresPresetAndPinsInOneWrite) {
  // This machine's document before: an unrelated section, a credential-provider key the
  // preset does not name and an agent policy with a key the pin drops.
  const LinkJson before = {
      {"credential_provider", {{"credprov_max_tiles", 3}}},
      {"durer_update_policy", {{"mode", "latest"}, {"channel_url", update::channel_url("durer", "ALPHA")}}},
      {"bridge_settings", {{"smartcard_bridge_aux_enabled", true}}}};
  // Written before the link fetches its first state, so the window starts from a machine that
  // already has these settings.
  ASSERT_TRUE(settings::registry_settings::write_local(before, "test").ok);

  auto link = std::make_shared<PipeControlLink>(local::control_client::ControlClient(pipe_));
  auto dialogs = std::make_unique<FakeDialogs>();
  // The raw pointer is taken before the move below hands the dialogs to the window.
  dialogs_ = dialogs.get();
  window_ = std::make_unique<SettingsWindow>(link, link->get_state(), std::move(dialogs));
  auto metrics = platform::FakeDesktopMetrics::full_hd();
  window_->_start(metrics);
  // The yes is queued before the set-up starts, so it is there when the question comes.
  dialogs_->answers = {true};
  window_->_set_up_pc();
  ASSERT_TRUE(run_until([&] { return !dialogs_->of("ask_yes_no").empty(); }));
  EXPECT_EQ(asked_, (std::vector<std::string>{"durer STABLE", "durer BETA"}));  // ALPHA is not asked
  // Waiting for either dialog lets a failed set-up end the wait at once and show its own message,
  // instead of running into the 10 s limit.
  ASSERT_TRUE(run_until([&] { return !dialogs_->of("info").empty() || !dialogs_->of("error").empty(); }));
  ASSERT_TRUE(dialogs_->of("error").empty()) << dialogs_->of("error")[0].message;
  const std::string report = dialogs_->of("info").back().message;
  // rfind from position 0 matches only at the start, so this fixes the order of the first two
  // steps: removal, then saving.
  EXPECT_EQ(report.rfind("This PC is set up:\n- Removed the old credential provider.\n- Saved the smartcard", 0), 0u)
      << report;
  EXPECT_NE(report.find("Pinned the durer to 1.0.5 on the BETA channel."), std::string::npos) << report;
  EXPECT_NE(report.find(std::string(settings_ui::RESTART_TO_FINISH)), std::string::npos);
  EXPECT_FALSE(old_provider_.load());

  // Read by a separate process straight from the hive's file, so the checks see what was stored
  // and not a value cached in this process.
  const LinkJson stored = machine_document_in(hive_.path());
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  // The hive keeps its keys sorted: compared as sets of keys.
  EXPECT_EQ(
      nlohmann::json(stored["durer_update_policy"]),
      nlohmann::json(LinkJson{
          {"mode", "pinned"}, {"target_version", "1.0.5"}, {"channel_url", update::channel_url("durer", "BETA")}}));
  // The preset is merged into its sections: the tile limit of 3 and the aux flag from before
  // survive beside the added keys.
  EXPECT_EQ(stored["credential_provider"]["credprov_max_tiles"], 3);
  EXPECT_EQ(stored["credential_provider"]["credprov_logon_method"], "smartcard");
  EXPECT_EQ(stored["bridge_settings"]["smartcard_bridge_aux_enabled"], true);
  EXPECT_EQ(stored["bridge_settings"]["smartcard_bridge_enabled"], true);
  // The state the window holds must match the stored document too, so it has taken in its own
  // save.
  EXPECT_EQ(nlohmann::json(window_->held.state["registry"]["local"]["overlay"]), nlohmann::json(stored));
}

}  // namespace
}  // namespace talvenor::ui
