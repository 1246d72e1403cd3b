#pragma once

// The password manager's spine: for every login window the detector reports,
// one session on the web agent's loop: wait for a wallet credential, resolve
// the user, open a broker session, sign its challenge on the badge, fetch the
// credentials, inject them and close the broker session.
//
//   auto o = std::make_shared<pwm::SessionOrchestrator>(on_created, on_completed, badge,
//                                                       pwm::SessionOrchestrator::Options{loop.get_executor()});
//   o->start();   // on the loop thread
//   ...
//   o->stop();    // on the loop thread
//
// start and stop are plain calls on the loop thread. Each session is a chain
// of completion handlers on the loop: badge calls run on the badge
// interface's "pwm-badge" thread, broker requests on the two "pwm-work"
// threads, injections on one strand of them, so two never interleave. A
// session that outlives stop keeps the state it uses alive; the loop's
// shutdown ends it. The password is passed to the injector only; neither it
// nor the token is logged.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "durer/config.h"
#include "durer/pwm/badge.h"
#include "durer/pwm/broker.h"
#include "durer/pwm/detection.h"
#include "durer/pwm/injection.h"
#include "durer/pwm/models.h"
#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer::pwm {

inline constexpr const char* ORCHESTRATOR_LOGGER = "durer.pwm.orchestrator";

struct OrchestratorOptions {
  // The loop that start runs on; later work is posted there. Unset: start throws.
  std::optional<boost::asio::any_io_executor> executor;
  std::shared_ptr<BrokerClient> broker;         // unset: one from the settings
  std::stop_token cancel;                       // ends the default broker's requests
  CredentialInjector::Options injector;         // unset members: the system's
  WindowScanner scanner;                        // unset: the build's
  const core::Clock* clock = nullptr;           // unset: the system clock
  std::function<std::shared_ptr<const Settings>()> settings;  // unset: get_settings
  // The pause between two wallet probes.
  std::chrono::milliseconds poll_interval{1000};
};

class SessionOrchestrator : public PwmOrchestrator {
 public:
  using Executor = boost::asio::any_io_executor;
  using SessionCallback = std::function<void(const std::shared_ptr<PwmSession>&)>;

  using Options = OrchestratorOptions;

  static constexpr const char* DEFAULT_RP_ID = durer::DEFAULT_RP_ID;
  static constexpr double DEVICE_POLL_INTERVAL_SECONDS = 1.0;
  static constexpr double DEVICE_POLL_TIMEOUT_SECONDS = 300.0;

  explicit SessionOrchestrator(SessionCallback on_session_created = {}, SessionCallback on_session_completed = {},
                               std::shared_ptr<BadgeInterface> badge = nullptr, Options options = {});
  ~SessionOrchestrator() override;
  SessionOrchestrator(const SessionOrchestrator&) = delete;
  SessionOrchestrator& operator=(const SessionOrchestrator&) = delete;

  void start() override;
  // Waits for the broker request and badge call in flight.
  void stop() override;

  // The detector's callback, on its thread: hands the event to the loop.
  void on_login_detected(const LoginPromptDetected& event);

  bool is_running() const;
  // A new map; the records are shared.
  std::map<std::string, std::shared_ptr<PwmSession>> active_sessions() const;
  const std::shared_ptr<BadgeInterface>& badge() const;
  // The loop start ran on, once it got that far.
  std::optional<Executor> event_loop() const;
  WalletJson list_devices();
  WalletJson list_credentials(const std::optional<std::string>& rp_id = std::nullopt);

  struct State;  // shared with the sessions

 private:
  std::shared_ptr<State> state_;
};

namespace orchestrator_detail {
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
// At error, with the exception being handled attached.
void log_exception(const std::string& message);
}  // namespace orchestrator_detail

}  // namespace talvenor::durer::pwm
