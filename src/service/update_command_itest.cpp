// The built TalvenorDurerService's update command, run as a child process
// over a temporary hive whose machine settings name the update policy and a
// loopback channel: a channel it cannot reach is a failure, a policy hold is
// nothing to install.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/atomic_file.h"
#include "core/process.h"
#include "platform/registry.h"
#include "settings/registry_settings.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/update_command_env.h"
#include "update/update_hosts.h"

namespace talvenor::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

class UpdateCommand : public ::testing::Test {
 protected:
  // The update policy in force, as the machine's own saved settings.
  void policy(const Json& durer_update_policy) {
    platform::Registry hive(dir_.path() / "registry.db");
    const std::string key(settings::registry_settings::LOCAL_KEY);
    hive.create_key(platform::HKLM, key);
    hive.set_value(platform::HKLM, key, std::string(settings::registry_settings::VALUE_NAME),
                   platform::RegistryValue::sz(Json{{"durer_update_policy", durer_update_policy}}.dump()));
  }
  core::ProcessResult update() {
    core::ProcessOptions o;
    o.timeout = 60000ms;
    o.cwd = dir_.path();
    o.env_overrides = testing::update_command_env(dir_.path());
    return core::run_process({(fs::path(TALVENOR_BINARY_DIR) / "TalvenorDurerService").string(), "update",
                              "--attempts", "2", "--wait", "0", "--log", (dir_.path() / "update.log").string()},
                             o);
  }
  std::string log() const { return core::read_file(dir_.path() / "update.log"); }

  testing::TempDir dir_{"update-command"};
  // Nothing listens on port 9 of loopback.
  const std::string channel_ = "https://127.0.0.1:9/Durer/STABLE/";
};

TEST_F(UpdateCommand, AChannelItCannotReachIsAFailureNotUpToDate) {
  policy(Json{{"mode", "latest"}, {"channel_url", channel_}});
  const auto r = update();
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const std::string text = log();
  EXPECT_NE(text.find("Failed to load update database from " + channel_ + "installer_database.json"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ERROR - Could not check for an update: the update channel's installer list could not be loaded"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Update check attempt 2/2"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR - Maximum update attempts reached"), std::string::npos) << text;
  EXPECT_EQ(text.find("up to date"), std::string::npos) << text;
}

TEST_F(UpdateCommand, APolicyHoldIsNothingToInstall) {
  policy(Json{{"mode", "hold"}, {"channel_url", channel_}});
  const auto r = update();
  ASSERT_FALSE(r.timed_out) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::string text = log();
  EXPECT_NE(text.find("INFO - No update installed: the update policy holds updates."), std::string::npos) << text;
  EXPECT_EQ(text.find("Update check attempt 2/2"), std::string::npos) << text;
  EXPECT_EQ(text.find("Failed to load update database"), std::string::npos) << text;
}

}  // namespace
}  // namespace talvenor::service
