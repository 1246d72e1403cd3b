/*
 * Builds applications over fake providers and a fake orchestrator, runs their start-up and
 * shutdown, and compares the "durer.main" log lines, the application's state and the fakes'
 * counters. A case applies its settings first, then creates the application, then starts it,
 * because settings are read at both later steps. The fixture shields the tests from the shell's
 * own DURER_ variables and puts the root logger's handlers back afterwards. The factories point
 * into the fixture's fakes, so a flag changed between cases takes effect at the next start-up.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "durer/web/app.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/wallet/wallet_provider_fake.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::durer {
namespace {

// Factories over fakes; each counts its constructions.
struct Fakes {
  // The name given here is what class_name returns, and so what the "Using wallet provider" line
  // shows.
  std::shared_ptr<FakeWalletProvider> hardware = make_fake_wallet_provider("HardwareWalletProvider");
  std::shared_ptr<FakeWalletProvider> software = make_fake_wallet_provider("VirtualWalletProvider");
  std::shared_ptr<FakeWalletProvider> pkcs11 = make_fake_wallet_provider("Pkcs11TokenProvider");
  std::shared_ptr<FakeOrchestrator> orchestrator = std::make_shared<FakeOrchestrator>();
  // Read when the factory is called, not when it is made, so a test may set it at any time before
  // the start-up.
  bool hardware_throws = false;
  int orchestrators_made = 0;

  // The switches leave a slot empty, which the lifespan tells apart by testing the function object
  // itself. The lambdas hold this, so the Fakes object must outlive the applications built from
  // it.
  ProviderFactories factories(bool with_hardware = true, bool with_orchestrator = true) {
    ProviderFactories f;
    if (with_hardware) {
      f.hardware = [this]() -> std::shared_ptr<WalletProvider> {
        if (hardware_throws) throw DeviceError("FIDO2 hardware modules not available");
        return hardware;
      };
    }
    f.software = [this] { return software; };
    f.pkcs11 = [this] { return pkcs11; };
    if (with_orchestrator) {
      f.orchestrator = [this](const boost::asio::any_io_executor&, std::stop_token) {
        // The same orchestrator is returned on each call, so its start and stop counts add up over
        // the applications of one test.
        ++orchestrators_made;
        return orchestrator;
      };
    }
    return f;
  }
};

// The process environment beats the overlay the tests set: a DURER_PORT or
// DURER_HOST of the shell running them is taken away for each test.
std::vector<std::unique_ptr<talvenor::testing::ScopedEnv>> without_durer_environment() {
  // Names are gathered first and unset afterwards, since changing the environment may move the
  // very array the loop is walking.
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    // Skips entries without "=" and names shorter than the six characters of the prefix: in
    // "PATH=/bin" the sign is at index 4.
    if (eq == std::string::npos || eq < 6) continue;
    std::string head = entry.substr(0, 6);
    // Only the copy is upper-cased. "durer_port" is thus recognised too, but is unset under its
    // real spelling.
    for (char& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (head == "DURER_") names.push_back(entry.substr(0, eq));
  }
  std::vector<std::unique_ptr<talvenor::testing::ScopedEnv>> unset;
  // A guard works as long as it lives, so the caller must keep the returned vector for the whole
  // test.
  for (const std::string& name : names) unset.push_back(std::make_unique<talvenor::testing::ScopedEnv>(name, std::nullopt));
  return unset;
}

class DurerLifespan : public ::testing::Test {
 protected:
  // create_app may add a stream handler to the process-wide root logger; the saved list lets
  // TearDown undo that.
  void SetUp() override { root_handlers = core::logging::root_logger().handlers(); }
  void TearDown() override {
    core::logging::root_logger().clear_handlers();
    for (const auto& h : root_handlers) core::logging::root_logger().add_handler(h);
  }
  // Settings are memoised, so the memo is dropped for the new values to be read. The overlay
  // replaces the previous one: a variable not named again goes back to its default.
  void settings(std::map<std::string, std::string> env) {
    detail::reset_settings_memo();
    set_environment_overlay(std::move(env));
  }
  // Captures the start-up alone; whatever was logged while the application was built is not in the
  // result.
  std::vector<std::string> start(web_app::Application& application) {
    core::logging::ScopedCapture cap("durer.main");
    application.startup();
    return cap.messages();
  }

  std::vector<core::logging::HandlerPtr> root_handlers;
  // Members are built in this order and destroyed in reverse, so the variables are gone before the
  // settings guard is made and return after it has ended.
  std::vector<std::unique_ptr<talvenor::testing::ScopedEnv>> unset_env = without_durer_environment();
  testing::ScopedSettingsReset reset;
  Fakes fakes;
};

TEST_F(DurerLifespan, ProviderChoice) {
  // The "auto" row with -1 expects two warnings, since a failed enumeration then counts as an
  // empty list. In the row whose hardware throws, the device count plays no part because the
  // constructor fails first.
  struct Case {
    std::string choice;
    int devices;  // -1: list_devices raises
    bool hardware_throws;
    std::string chosen;
    std::vector<std::string> lines;  // lines between the binding line and "Using wallet provider"
  } cases[] = {
      {"HARDWARE", 0, false, "HardwareWalletProvider", {"Hardware wallet provider initialised"}},
      {"Auto", 2, false, "HardwareWalletProvider",
       {"Hardware wallet provider initialised", "Detected 2 hardware wallet(s); using hardware provider"}},
      {"auto", 0, false, "VirtualWalletProvider",
       {"Hardware wallet provider initialised",
        "No hardware wallets detected in auto mode. Falling back to virtual provider for development/testing."}},
      {"auto", -1, false, "VirtualWalletProvider",
       {"Hardware wallet provider initialised",
        "Failed to enumerate hardware wallets (hid gone). Falling back to virtual provider.",
        "No hardware wallets detected in auto mode. Falling back to virtual provider for development/testing."}},
      {"auto", 1, true, "VirtualWalletProvider",
       {"Hardware wallet unavailable (FIDO2 hardware modules not available). Falling back to virtual provider. On "
        "macOS and Linux you may need elevated privileges or HID permissions."}},
      {"virtual", 0, false, "VirtualWalletProvider", {}},
      {"", 0, false, "VirtualWalletProvider", {}},
      {"nonsense", 0, false, "VirtualWalletProvider", {}},
      {"Pkcs11", 0, false, "Pkcs11TokenProvider", {}},
  };
  for (const auto& c : cases) {
    // The password manager is off, so each start-up ends with the hint about enabling it.
    settings({{"DURER_WALLET_PROVIDER", c.choice}, {"DURER_PASSWORD_MANAGER_ENABLED", "false"}});
    fakes.hardware_throws = c.hardware_throws;
    if (c.devices < 0) {
      fakes.hardware->fail("list_devices", [] { throw DeviceError("hid gone"); });
    } else {
      WalletJson list = WalletJson::array();
      for (int i = 0; i < c.devices; ++i) list.push_back({{"device_id", std::to_string(i)}});
      fakes.hardware->answer("list_devices", list);
    }
    auto application = create_app(fakes.factories());
    const auto lines = start(*application);
    ASSERT_GE(lines.size(), 3u) << c.choice;
    EXPECT_EQ(lines[0], "Starting QCM2 Durer v1.1.0");
    EXPECT_EQ(lines[1], "\u2713 Durer binding to loopback only: 127.0.0.1:17620");
    // The first two and the last two lines are common to all rows; what lies between shows the
    // choice. "Auto" with two devices logs six lines, of which indexes 2 and 3 are compared here.
    std::vector<std::string> middle(lines.begin() + 2, lines.end() - 2);
    EXPECT_EQ(middle, c.lines) << c.choice;
    EXPECT_EQ(lines[lines.size() - 2], "Using wallet provider: " + c.chosen) << c.choice;
    ASSERT_TRUE(application->state.wallet_provider) << c.choice;
    EXPECT_EQ(application->state.wallet_provider->class_name(), c.chosen);
    // "hardware" never enumerates.
    if (c.choice == "HARDWARE") {
      // The fakes are shared by all rows, so this relies on the "HARDWARE" row standing before
      // those that enumerate.
      EXPECT_EQ(fakes.hardware->count("list_devices"), 0u);
    }
  }
}

TEST_F(DurerLifespan, FailuresThatEndTheStartUp) {
  settings({{"DURER_WALLET_PROVIDER", "hardware"}});
  fakes.hardware_throws = true;
  auto application = create_app(fakes.factories());
  // The start helper returns its lines only if startup does, so a start-up expected to throw needs
  // a capture of its own.
  core::logging::ScopedCapture cap("durer.main");
  EXPECT_THROW(application->startup(), DeviceError);
  EXPECT_TRUE(cap.handler_ptr()->contains(
      "Failed to initialise hardware wallet provider: FIDO2 hardware modules not available"));
  // The exception came before anything was stored in the state.
  EXPECT_FALSE(application->state.wallet_provider);

  settings({{"DURER_WALLET_PROVIDER", "pkcs11"}});
  ProviderFactories none;
  auto bare = create_app(none);
  // Written out because the message is checked as well as the type. FAIL returns from the test, so
  // it cannot land in the catch below.
  try {
    bare->startup();
    FAIL() << "a PKCS#11 choice without the provider must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PKCS#11 provider not built");
  }
}

TEST_F(DurerLifespan, EmptySlots) {
  // No hardware slot: "hardware" and "auto" take the software wallet silently.
  for (const char* choice : {"hardware", "auto"}) {
    settings({{"DURER_WALLET_PROVIDER", choice}, {"DURER_PASSWORD_MANAGER_ENABLED", "true"}});
    auto application = create_app(fakes.factories(false, false));
    const auto lines = start(*application);
    // Enabled without an orchestrator slot logs nothing, which leaves the provider line as the
    // last one.
    EXPECT_EQ(lines.back(), "Using wallet provider: VirtualWalletProvider") << choice;
    EXPECT_FALSE(application->state.pwm_orchestrator);
  }
  // No software slot: a warning and no provider.
  settings({{"DURER_WALLET_PROVIDER", "virtual"}, {"DURER_PASSWORD_MANAGER_ENABLED", "false"}});
  ProviderFactories none;
  auto application = create_app(none);
  const auto lines = start(*application);
  // Searched for and not indexed, because the place of the line is not the point here.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "No software wallet built"), lines.end());
  EXPECT_FALSE(application->state.wallet_provider);
}

TEST_F(DurerLifespan, RemoteAccessWarnings) {
  settings({{"DURER_ALLOW_REMOTE_ACCESS", "true"}, {"DURER_HOST", "0.0.0.0"}, {"DURER_PASSWORD_MANAGER_ENABLED", "false"}});
  auto application = create_app(fakes.factories());
  const auto lines = start(*application);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "\u26a0\ufe0f  SECURITY WARNING: Remote access is enabled (allow_remote_access=true). Ensure you have "
            "proper security measures in place (mTLS, reverse proxy, etc.)");
  EXPECT_EQ(lines[2], "\u26a0\ufe0f  Durer binding to: 0.0.0.0:17620");

  settings({{"DURER_HOST", "0.0.0.0"}, {"DURER_PASSWORD_MANAGER_ENABLED", "false"}});
  auto local = create_app(fakes.factories());
  EXPECT_EQ(start(*local)[1], "\u2713 Durer binding to loopback only: 127.0.0.1:17620");
}

TEST_F(DurerLifespan, OrchestratorStartStopAndFailures) {
  // The password manager is not mentioned, which shows that it is on by default.
  settings({{"DURER_WALLET_PROVIDER", "virtual"}});
  auto application = create_app(fakes.factories());
  auto lines = start(*application);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting Password Manager orchestrator (user resolved from wallet)"),
            lines.end());
  EXPECT_EQ(fakes.orchestrator->starts, 1);
  EXPECT_EQ(application->state.pwm_orchestrator, fakes.orchestrator);
  {
    // The block ends this capture before the later part of the test opens its own.
    core::logging::ScopedCapture cap("durer.main");
    application->shutdown();
    EXPECT_EQ(cap.messages(), std::vector<std::string>{"Shutting down QCM2 Durer"});
  }
  EXPECT_EQ(fakes.orchestrator->stops, 1);

  // A start that raises: the error line, no state entry, yet the shutdown
  // stops that orchestrator; a stop that raises is logged before the goodbye.
  auto failing = create_app(fakes.factories());
  fakes.orchestrator->on_start = [] { throw std::runtime_error("broker down"); };
  fakes.orchestrator->on_stop = [] { throw std::runtime_error("still down"); };
  lines = start(*failing);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to start Password Manager orchestrator: broker down"),
            lines.end());
  EXPECT_FALSE(failing->state.pwm_orchestrator);
  core::logging::ScopedCapture cap("durer.main");
  failing->shutdown();
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"Error stopping PWM orchestrator: still down", "Shutting down QCM2 Durer"}));
  // The second stop counts although it threw: one from the first application, one from the failing
  // one.
  EXPECT_EQ(fakes.orchestrator->stops, 2);

  // Disabled: the hint, no orchestrator made.
  settings({{"DURER_WALLET_PROVIDER", "virtual"}, {"DURER_PASSWORD_MANAGER_ENABLED", "false"}});
  auto disabled = create_app(fakes.factories());
  lines = start(*disabled);
  EXPECT_EQ(lines.back(), "Password Manager is disabled (set DURER_PASSWORD_MANAGER_ENABLED=true to enable)");
  // Two of the three start-ups asked for an orchestrator; the disabled one did not call the
  // factory.
  EXPECT_EQ(fakes.orchestrators_made, 2);
}

}  // namespace
}  // namespace talvenor::durer
