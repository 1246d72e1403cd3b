#pragma once

// The password manager's door to the hardware authenticators: a probe for the
// credential an authenticator holds for a relying party, and an assertion
// over the broker's challenge, delivered as raw bytes and as one JSON
// document in the shape of a WebAuthn authentication response.
//
//   auto badge = pwm::get_badge_interface();
//   badge->initialize();
//   std::optional<std::string> id = badge->probe_credential(DEFAULT_RP_ID);
//   pwm::Fido2Assertion a = badge->get_assertion(challenge, DEFAULT_RP_ID);
//
// The plain calls block on the caller's thread (a touch wait included). The
// async_ forms run the same calls one at a time on the interface's own
// "pwm-badge" thread and post each result to the executor given, so a touch
// wait never holds the event loop:
//
//   badge->async_probe_credential(DEFAULT_RP_ID, loop.get_executor(),
//                                 [](std::optional<std::string> id) { ... });
//
// async_close runs after the calls queued before it and joins the thread
// (a later async call starts a new one). Neither the probe's challenge nor
// the assertion is logged.

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "devices/protocol/ctap2_pin.h"
#include "durer/wallet/wallet_provider.h"

namespace talvenor::durer::pwm {

inline constexpr const char* BADGE_LOGGER = "durer.pwm.badge";

struct Fido2Assertion {
  std::string assertion_data;  // the UTF-8 assertion document
  std::string credential_id;
  std::string authenticator_data;
  std::string signature;
  std::string client_data_json;
};

class BadgeInterface {
 public:
  using ProviderFactory = std::function<std::shared_ptr<WalletProvider>()>;
  using Executor = boost::asio::any_io_executor;
  // The error of the call, or null and the assertion.
  using AssertionHandler = std::function<void(std::exception_ptr, std::optional<Fido2Assertion>)>;

  // Unset factory: the process's hardware wallet provider.
  explicit BadgeInterface(ProviderFactory factory = {}, devices::RandomSource random = devices::system_random());
  // Joins the worker after its call in flight; calls still queued are dropped
  // without their handlers.
  ~BadgeInterface();
  BadgeInterface(const BadgeInterface&) = delete;
  BadgeInterface& operator=(const BadgeInterface&) = delete;

  // A fresh provider; false (and nothing changed) when it cannot be built.
  bool initialize();
  bool ready() const;
  WalletJson list_devices();
  // Only the records whose "rp_id" equals `rp_id` when it is given and not empty.
  WalletJson list_credentials(const std::optional<std::string>& rp_id = std::nullopt);
  // The credential id (base64url text) that answered, or nullopt on any failure.
  std::optional<std::string> probe_credential(const std::string& rp_id);
  // std::runtime_error "Badge interface not initialized" when not ready;
  // the provider's errors unchanged.
  Fido2Assertion get_assertion(const std::string& challenge, const std::string& rp_id,
                               const std::optional<std::string>& credential_id = std::nullopt);
  void close();

  // The calls above on the worker; each handler is posted to `ex` once.
  void async_initialize(Executor ex, std::function<void(bool)> done);
  void async_probe_credential(std::string rp_id, Executor ex, std::function<void(std::optional<std::string>)> done);
  void async_get_assertion(std::string challenge, std::string rp_id, std::optional<std::string> credential_id,
                           Executor ex, AssertionHandler done);
  void async_close(Executor ex, std::function<void()> done);

 private:
  struct Worker;
  // The provider when ready, else null.
  std::shared_ptr<WalletProvider> ready_wallet() const;
  // Queues `run` on the worker, starting one when none runs; the completion
  // it returns is posted to `ex`. A closing job ends the worker when nothing
  // else is queued, and its completion joins the worker first.
  void submit(Executor ex, bool closes, std::function<std::function<void()>()> run);

  ProviderFactory factory_;
  devices::RandomSource random_;
  mutable std::mutex state_mu_;  // guards initialized_, wallet_ (never held across a provider call)
  bool initialized_ = false;
  std::shared_ptr<WalletProvider> wallet_;
  std::shared_ptr<Worker> worker_;
};

// The shared interface, made on first use and not initialised.
std::shared_ptr<BadgeInterface> get_badge_interface();

namespace badge_detail {
// base64url with its padding restored, decoded leniently; std::invalid_argument
// when it does not decode.
std::string b64url_decode(std::string_view s);
// The assertion document of a provider answer (", " and ": ", ASCII escapes).
std::string assertion_document(const WalletJson& answer);
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message);
void log_error(const std::string& message);
}  // namespace badge_detail

}  // namespace talvenor::durer::pwm
