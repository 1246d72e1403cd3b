// The application's lifespan: the wallet provider choice and the
// password-manager orchestrator around the time the server serves.

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "durer/web/app.h"
#include "durer/config.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer {

namespace {

constexpr std::string_view kLogger = "durer.main";

void log(int level, const std::string& text) { web_app_log::line(kLogger, level, text); }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// What outlives one start-up: the orchestrator the most recent start-up made
// (kept, never cleared, so a later shutdown stops it again).
struct LifespanState {
  // Kept because the start-up runs long after the caller's factories argument is gone.
  ProviderFactories factories;
  std::shared_ptr<PwmOrchestrator> pwm_orchestrator;
};

// An empty slot yields null, not an exception; the start-up then goes on without a wallet
// provider.
std::shared_ptr<WalletProvider> software_wallet(const ProviderFactories& f) {
  if (!f.software) {
    log(web_app_log::WARNING, "No software wallet built");
    return nullptr;
  }
  return f.software();
}

// How strict the choice is depends on the name. "pkcs11" fails if it cannot be had, "hardware"
// fails if its constructor throws, "auto" falls back to software, and any other text means
// software. With no hardware slot, "hardware" and "auto" also reach the last return.
std::shared_ptr<WalletProvider> choose_provider(const Settings& settings, const ProviderFactories& f) {
  const std::string choice = lower(settings.wallet_provider);
  if (choice == "pkcs11") {
    if (!f.pkcs11) throw std::runtime_error("PKCS#11 provider not built");
    return f.pkcs11();
  }
  if ((choice == "hardware" || choice == "auto") && f.hardware) {
    try {
      std::shared_ptr<WalletProvider> hardware = f.hardware();
      log(web_app_log::INFO, "Hardware wallet provider initialised");
      // An explicit choice is honoured before any enumeration, so it holds even when no device is
      // plugged in.
      if (choice == "hardware") return hardware;
      WalletJson devices = WalletJson::array();
      // A failed enumeration is treated as an empty list, so in that case both this warning and
      // the one for no devices are logged.
      try {
        devices = hardware->list_devices();
      } catch (const std::exception& e) {
        log(web_app_log::WARNING,
            std::string("Failed to enumerate hardware wallets (") + e.what() + "). Falling back to virtual provider.");
        devices = WalletJson::array();
      }
      if (devices.empty()) {
        log(web_app_log::WARNING,
            "No hardware wallets detected in auto mode. Falling back to virtual provider for development/testing.");
        return software_wallet(f);
      }
      log(web_app_log::INFO,
          "Detected " + std::to_string(devices.size()) + " hardware wallet(s); using hardware provider");
      return hardware;
    } catch (const std::exception& e) {
      if (choice == "hardware") {
        log(web_app_log::ERROR, std::string("Failed to initialise hardware wallet provider: ") + e.what());
        // Rethrows the same exception, type included, and so ends the start-up: a user who asked
        // for hardware is not silently given another wallet.
        throw;
      }
      log(web_app_log::WARNING, std::string("Hardware wallet unavailable (") + e.what() +
                                    "). Falling back to virtual provider. On macOS and Linux you may need elevated "
                                    "privileges or HID permissions.");
      return software_wallet(f);
    }
  }
  return software_wallet(f);
}

// Provider errors leave this function and stop the start-up, while orchestrator errors are logged
// and the service runs on without it.
void start_up(web_app::Application& application, LifespanState& state) {
  const std::shared_ptr<const Settings> settings = get_settings();
  log(web_app_log::INFO, "Starting QCM2 Durer v" + settings->version);
  const std::string binding = settings->host + ":" + std::to_string(settings->port);
  if (settings->allow_remote_access) {
    log(web_app_log::WARNING,
        "\u26a0\ufe0f  SECURITY WARNING: Remote access is enabled (allow_remote_access=true). Ensure you have proper "
        "security measures in place (mTLS, reverse proxy, etc.)");
    log(web_app_log::WARNING, "\u26a0\ufe0f  Durer binding to: " + binding);
  } else {
    log(web_app_log::INFO, "\u2713 Durer binding to loopback only: " + binding);
  }

  if (std::shared_ptr<WalletProvider> provider = choose_provider(*settings, state.factories)) {
    // The name has to be read before the pointer is moved into the application's state.
    log(web_app_log::INFO, "Using wallet provider: " + provider->class_name());
    application.state.wallet_provider = std::move(provider);
  }

  // Enabled but with an empty slot matches neither branch, so nothing is started and nothing is
  // logged.
  if (settings->password_manager_enabled && state.factories.orchestrator) {
    try {
      log(web_app_log::INFO, "Starting Password Manager orchestrator (user resolved from wallet)");
      // Stored in the lifespan state before start is called, so the shutdown also stops an
      // orchestrator whose start threw. The application's own state gets it only after start has
      // returned.
      state.pwm_orchestrator = state.factories.orchestrator(application.executor, application.state.stopping);
      state.pwm_orchestrator->start();
      application.state.pwm_orchestrator = state.pwm_orchestrator;
    } catch (const std::exception& e) {
      log(web_app_log::ERROR, std::string("Failed to start Password Manager orchestrator: ") + e.what());
    }
  } else if (!settings->password_manager_enabled) {
    log(web_app_log::INFO, "Password Manager is disabled (set DURER_PASSWORD_MANAGER_ENABLED=true to enable)");
  }
}

void shut_down(LifespanState& state) {
  if (state.pwm_orchestrator) {
    // A stop that throws must not prevent the closing log line or leave the shutdown callback.
    try {
      state.pwm_orchestrator->stop();
    } catch (const std::exception& e) {
      log(web_app_log::ERROR, std::string("Error stopping PWM orchestrator: ") + e.what());
    }
  }
  log(web_app_log::INFO, "Shutting down QCM2 Durer");
}

}  // namespace

void install_lifespan(web_app::Application& application, ProviderFactories factories) {
  // Both callbacks hold this one object; that is how the shutdown finds the orchestrator the
  // start-up made.
  auto state = std::make_shared<LifespanState>();
  state->factories = std::move(factories);
  // The application owns both halves, so the reference stays valid.
  application.startup = [&application, state] { start_up(application, *state); };
  application.shutdown = [state] { shut_down(*state); };
}

}  // namespace talvenor::durer
