// The settings model over the agent's own state: the control pipe server in
// process with a temporary hive and pipe folder, layers written the way the
// agent writes them, the state read back through the real client.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "local/control_client.h"
#include "local/control_pipe.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "settings/local_overrides.h"
#include "settings/registry_settings.h"
#include "settings/settings_cache.h"
#include "tests/fixtures/scratch.h"
#include "ui/settings_ui_presets.h"

namespace talvenor::ui::settings_ui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The result points into the caller's vector, which must outlive it. An absent row throws with its
// key, so the test log says which setting was not found.
const Row& row_of(const std::vector<Row>& rows, std::string_view section, std::string_view key) {
  for (const auto& r : rows) {
    if (r.field->section == section && r.field->key == key) return r;
  }
  throw std::runtime_error("no row " + std::string(key));
}

// Each test gets its own hive, pipe folder and running server. The settings stores are shared by
// the whole process, so they are cleared on both sides of a test to keep one test's layers out of
// the next.
class SettingsUiAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::setenv("TALVENOR_PIPE_DIR", dir_.path().c_str(), 1);
    local::control_pipe::Options o;
    o.pipe_name = (dir_.path() / "TalvenorDurerControl").string();
    // Every connection gets the same caller name, so the result does not depend on the account
    // that runs the test.
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    // Waits up to 500 times 5 ms, 2.5 seconds, for the pipe to appear in the folder, since clients
    // open it by that path.
    for (int i = 0; i < 500 && !fs::exists(dir_.path() / "TalvenorDurerControl"); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    // The server stops before the stores are reset, so no request is served from stores that are
    // being cleared.
    server_->stop();
    server_.reset();
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  // Opens a new client on each call and asks the server again, so a state read after a write shows
  // that write.
  Json state() {
    local::control_client::ControlClient client((dir_.path() / "TalvenorDurerControl").string());
    return client.get_state();
  }

  // Members are destroyed in reverse order, so the hive and the folder outlast the server.
  platform::TempRegistry hive_{true};
  talvenor::testing::TempDir dir_{"settings-ui-agent"};
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  core::logging::ScopedCapture quiet_{""};
};

TEST_F(SettingsUiAgent, RowsShowWhatEachLayerWroteAndAPresetSavedBackIsReached) {
  // This machine's document, a Group Policy value and a session layer.
  const Json machine = {{"credential_provider", {{"credprov_rssi_min", -55}}},
                        {"bridge_settings", {{"rssi_connect_threshold", -50}}}};
  ASSERT_TRUE(settings::registry_settings::write_local(machine, "test").ok);
  // Sets -60 for the same key where the machine's document has -50, so one row has a value that
  // Group Policy overrules.
  hive_->create_key(platform::HKLM, settings::registry_settings::POLICY_KEY)
      .set_value(std::string(settings::registry_settings::VALUE_NAME),
                 platform::RegistryValue::sz(R"({"bridge_settings": {"rssi_connect_threshold": -60}})"));
  // The policy value went straight into the hive, so the settings must be read again before the
  // agent reports it.
  settings::registry_settings::refresh();
  settings::local_overrides::set_overrides(Json{{"credential_provider", {{"credprov_hysteresis_db", 6}}}}, "test");

  const Json before = state();
  // Kept in a variable because tile, connect and margin refer into it, and connect is used again
  // at the end.
  const auto rows = build_rows(before);
  const Row& tile = row_of(rows, "credential_provider", "credprov_rssi_min");
  EXPECT_EQ(tile.source, "machine");
  EXPECT_EQ(tile.pill(), (Pill{"This PC", "ok"}));
  // Only the machine's document sets this key, so a reset leads to the default. For connect a
  // reset leads to -60 dBm, as Group Policy still applies.
  EXPECT_EQ(tile.reset_target(), "the default, -70 dBm");
  const Row& connect = row_of(rows, "bridge_settings", "rssi_connect_threshold");
  EXPECT_EQ(connect.source, "policy");
  EXPECT_TRUE(connect.shadowed());
  EXPECT_EQ(connect.reset_target(), "-60 dBm, from Group Policy");
  const Row& margin = row_of(rows, "credential_provider", "credprov_hysteresis_db");
  EXPECT_EQ(margin.source, "session");
  EXPECT_TRUE(margin.overridden);

  // The preset saved as this machine's document: on the next state nothing
  // it sets is left to change; Group Policy's distance stays and is named.
  ASSERT_FALSE(preset_changes(before).empty());
  local::control_client::ControlClient client((dir_.path() / "TalvenorDurerControl").string());
  client.set_machine_settings(preset_document(before));
  const Json after = state();
  EXPECT_TRUE(preset_changes(after).empty()) << preset_changes(after).size();
  const auto kept = preset_not_reached(after);
  bool connect_named = false;
  // Looks for the distance setting by its label in the first column and the layer that holds it in
  // the fourth.
  for (const auto& r : kept) connect_named |= r[0] == connect.field->label && r[3] == "Group Policy";
  EXPECT_TRUE(connect_named);
  // The machine's document did not set this key at first, so its new source shows that the saved
  // preset reached the agent.
  EXPECT_EQ(row_of(build_rows(after), "credential_provider", "credprov_logon_method").source, "machine");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
