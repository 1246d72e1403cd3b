// Update pins through the agent: the control pipe server in process, its
// release listings read from a loopback TLS release server, the pins
// located over the real control client, then the release server stopped.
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
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/firmware_channel.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "ui/settings_ui_pins.h"
#include "update/firmware_source.h"
#include "update/release_catalog.h"
#include "update/url_safety.h"

namespace talvenor::ui::settings_ui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

// Each listing request crosses the whole chain: the lister below calls the real client, the client
// asks the in-process pipe server, and that server's release_lister reads from the loopback TLS
// server. SetUp swaps process-wide state (settings singletons, update transport, firmware checks,
// an environment variable) and TearDown takes it away again, so two of these fixtures cannot be
// live in one process at once.
class SettingsUiPinsAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::registry_settings::reset_for_tests();
    settings::local_overrides::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    const auto& pki = talvenor::testing::TestPki::shared();
    release_ = std::make_unique<talvenor::testing::BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    // Only two targets have a listing. Firmware on STABLE and BETA gets the 404, and the search
    // then moves on to ALPHA, whereas an unreachable server ends the search at once.
    release_->set_handler([](const HttpExchange& x) -> HttpReply {
      if (x.target == "/Durer/STABLE/installer_database.json") {
        // 1.0.5 is also the agent's durer_version below, so the agent is located with its first
        // call, on STABLE.
        return {200, {}, R"([{"version": "1.0.4", "filepath": "a.msi"}, {"version": "1.0.5", "filepath": "b.msi"}])"};
      }
      if (x.target == "/Firmware/ALPHA/firmware_database.json") {
        // Version 1.4.90 and hardware 300 repeat what the topology reports for bridge B1; both
        // must stay in step, or the firmware is not found on ALPHA.
        return {200, {}, R"([{"filepath": "bridge_main/p.zip", "app_version": "1.4.90", "hw_version": 300}])"};
      }
      return {404, {}, "not here"};
    });
    talvenor::testing::install_test_ca_update_transport();
    update::FirmwareSourceChecks checks;
    checks.firmware_url_allowed = [](std::optional<std::string_view> u) {
      return update::https_url_on_hosts(u, {"127.0.0.1"});
    };
    checks.require_firmware_url = [](std::string_view u) {
      if (!update::https_url_on_hosts(u, {"127.0.0.1"})) throw update::UntrustedFirmwareSource("refused");
      return std::string(u);
    };
    update::set_firmware_source_checks(checks);

    ::setenv("TALVENOR_PIPE_DIR", dir_.path().c_str(), 1);
    local::control_pipe::Options o;
    o.pipe_name = pipe();
    o.caller_of = [](const platform::pipe::Connection&) { return std::string("PC1\\root"); };
    o.durer_version = "1.0.5";
    o.topology = [] {
      return Json{{"bridges", {{{"device_id", "B1"}, {"fw_version", "1.4.90"}, {"hw_version_integer", 300},
                                {"served", true}, {"present", true}}}}};
    };
    // The address is captured by value, so the lister never touches release_. After the test
    // destroys the server, requests still go to the old address and are refused there.
    const std::string base = release_->base_url();
    o.release_lister = [base](const Json& kind, const Json& channel, const Json& hw,
                              const std::optional<std::string>& url) {
      update::ListingRequest request;
      request.base = base;
      request.url = url;
      // A channel that is not text becomes an empty name instead of raising a JSON type error
      // here.
      const std::string name = channel.is_string() ? channel.get<std::string>() : std::string();
      // Only a firmware listing carries a hardware version; the agent's request leaves it unset.
      if (kind == update::KIND_BRIDGE) {
        request.hw_version = hw;
        return update::list_bridge_releases(name, request);
      }
      return update::list_durer_releases(name, request);
    };
    server_ = std::make_unique<local::control_pipe::ControlPipeServer>(std::move(o));
    ASSERT_TRUE(server_->start());
    // The client connects right after SetUp, so this waits for the pipe's path to appear, for at
    // most 500 x 5 ms = 2.5 s.
    for (int i = 0; i < 500 && !fs::exists(pipe()); ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    // The pipe server stops first because its release_lister depends on the release server. The
    // test may have reset release_ already; resetting it again does nothing.
    server_->stop();
    server_.reset();
    release_.reset();
    // Empty values drop the test transport and the loopback checks, so later tests in this process
    // do not inherit them.
    update::set_transport({});
    update::set_firmware_source_checks({});
    settings::local_overrides::reset_for_tests();
    settings::registry_settings::reset_for_tests();
    settings::settings_cache::reset_for_tests();
    ::unsetenv("TALVENOR_PIPE_DIR");
  }
  std::string pipe() const { return (dir_.path() / "TalvenorDurerControl").string(); }
  // The returned lister holds the client by reference and this fixture by pointer, so both must
  // outlive it.
  Lister lister(const local::control_client::ControlClient& client) {
    return [&client, this](std::string_view kind, std::string_view channel, const Json& hw) {
      // Counted before the request goes out, so a call that throws is counted too; the second half
      // of the test relies on that.
      ++calls_;
      // A hardware value that is not an integer, such as null for the agent, is passed on as no
      // version.
      const std::optional<std::int64_t> hw_version =
          hw.is_number_integer() ? std::optional<std::int64_t>(hw.get<std::int64_t>()) : std::nullopt;
      return client.list_releases(std::string(kind), std::string(channel), hw_version);
    };
  }

  // Members are destroyed in reverse order, so the servers go before the scratch directory, the
  // environment value and the registry they were set up with.
  platform::TempRegistry hive_{true};
  talvenor::testing::ScopedEnv hosts_{"TALVENOR_DURER_UPDATE_HOSTS", "127.0.0.1"};
  talvenor::testing::TempDir dir_{"settings-ui-pins"};
  std::unique_ptr<talvenor::testing::BeastHttpServer> release_;
  std::unique_ptr<local::control_pipe::ControlPipeServer> server_;
  core::logging::ScopedCapture quiet_{""};
  int calls_ = 0;
};

// The state is fetched once and used for both halves, so the only thing that changes between a pin
// and a hold is whether the release server can be reached.
TEST_F(SettingsUiPinsAgent, PinsTheAgentOnStableAndTheFirmwareOnAlphaThenHoldsWithoutTheServer) {
  const local::control_client::ControlClient client(pipe());
  const Json state = client.get_state();
  const Json located = locate_pins(state, lister(client));
  EXPECT_EQ(calls_, 4);  // the agent on STABLE; the firmware on STABLE, BETA and ALPHA
  EXPECT_EQ(located["durer"]["channel"], "STABLE");
  EXPECT_EQ(located["fw"]["channel"], "ALPHA");
  const Json pins = pin_updates(state, located);
  // The whole object is compared, so an extra or missing key in the pin fails as well as a wrong
  // value.
  EXPECT_EQ(pins["durer_update_policy"], (Json{{"mode", "pinned"},
                                               {"target_version", "1.0.5"},
                                               {"channel_url", update::channel_url("durer", "STABLE")}}));
  EXPECT_EQ(pins["fw_policy"]["channel_url"], update::channel_url("bridge", "ALPHA"));
  EXPECT_EQ(pin_lines(pins, located),
            (std::vector<std::string>{"- Durer: pinned to 1.0.5 on the STABLE channel",
                                      "- Bridge firmware: pinned to 1.4.90 on the ALPHA channel. A bridge plugged in "
                                      "later with older firmware is updated to it."}));

  release_.reset();  // closes the listening socket too: connections are refused
  // Counting starts again, so the next figure covers only the calls made without a server.
  calls_ = 0;
  const Json failed = locate_pins(state, lister(client));
  // The first request, for the agent on STABLE, fails, and no other channel is tried. The firmware
  // then carries the same error text without a request of its own.
  EXPECT_EQ(calls_, 1);
  const std::string error = failed["durer"]["error"].get<std::string>();
  EXPECT_NE(error.find("The release server could not be reached"), std::string::npos) << error;
  EXPECT_EQ(failed["fw"]["error"], error);
  // With errors in place of channels, pin_updates gives holds, and each line names the running
  // version and the reason.
  const auto lines = pin_lines(pin_updates(state, failed), failed);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "- Durer: held at 1.0.5. The release channels could not be checked (" + error +
                          "), so updates are held at it instead of pinned.");
  // rfind with position 0 can match only at the start, so this is a prefix test; the error text
  // after it is left open.
  EXPECT_EQ(lines[1].rfind("- Bridge firmware: held at 1.4.90. The release channels could not be checked (", 0), 0u);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
