#pragma once

// The wallet provider seam: the one interface through which every device
// operation of the agent's API reaches a hardware wallet, a PKCS#11 token or
// the software wallet, and the slots in which those providers (and the
// password-manager orchestrator) are made available to the lifespan.
//
// Every operation is an ordinary blocking call. The base class answers null
// (JSON) or nothing, so a provider overrides only what it offers.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::core::logging {
class Logger;
}

namespace talvenor::durer {

using WalletJson = nlohmann::ordered_json;

// ---------------------------------------------------------------- errors

// Communication with the device failed, or the device refused.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The provider does not offer the operation (a special device error).
class NotImplementedError : public DeviceError {
 public:
  using DeviceError::DeviceError;
};
// A device, slot content, object or credential that does not exist.
class NotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The provider refuses to act on an object the agent did not create.
class PermissionRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Invalid values are std::invalid_argument.

// A key-storage backup came back with fewer passkeys than the device holds.
class CofferonBackupIncompleteError : public DeviceError {
 public:
  using DeviceError::DeviceError;
};

// A credential needs user verification the device lacks. `uv_state` is the
// device's user-verification description.
class UserVerificationNotConfiguredError : public std::exception {
 public:
  explicit UserVerificationNotConfiguredError(WalletJson uv_state);
  const char* what() const noexcept override { return message_.c_str(); }
  const WalletJson& uv_state() const noexcept { return uv_state_; }

 private:
  WalletJson uv_state_;
  std::string message_;
};

// ---------------------------------------------------------------- shared rules

// The relying party a wallet signs in to when its caller names none.
inline constexpr const char* DEFAULT_RP_ID = "login.microsoftonline.com";

// Largest badge identity blob (the WebAuthn user icon the badge draws its face
// from), in UTF-8 bytes.
inline constexpr std::size_t BADGE_BLOB_MAX_BYTES = 256;

// Refuses (std::invalid_argument) a blob the authenticator would store empty
// or cut short: over BADGE_BLOB_MAX_BYTES, or holding a NUL. Absent or empty
// passes.
void validate_badge_icon(const std::optional<std::string>& icon);

// ---------------------------------------------------------------- lines

// Whether a line an operation writes for its caller may go out now: nullopt
// leaves it out (the gate counts it), else the text to end the line with.
using LineGate = std::function<std::optional<std::string>(std::string_view logger, int level)>;

// While one lives, the INFO and higher lines the providers write on this
// thread pass through `gate`: a caller that may ask at will (a client of the
// local HTTPS service) then pays for them from its own share of the log.
// Every operation runs on its caller's thread, so the scope covers it whole.
// Scopes nest; the innermost holds.
class LineGateScope {
 public:
  explicit LineGateScope(LineGate gate);
  ~LineGateScope();
  LineGateScope(const LineGateScope&) = delete;
  LineGateScope& operator=(const LineGateScope&) = delete;

 private:
  LineGate gate_;
  const LineGate* outer_;
};

// Writes a provider's INFO or higher line on `logger` through this thread's
// gate: as it is with no gate, ended with the gate's text, or left out.
void write_gated(core::logging::Logger& logger, int level, const std::string& text);

// ---------------------------------------------------------------- interface

struct MakeCredentialOptions {
  std::optional<std::string> rp_name;
  std::optional<std::string> display_name;
  std::optional<std::string> icon;
  std::optional<std::string> attestation;
  std::optional<WalletJson> authenticator_selection;
  std::optional<WalletJson> exclude_credentials;
  std::optional<WalletJson> extensions;
  std::optional<std::vector<std::string>> hints;
};

struct AssertionOptions {
  std::optional<std::string> user_verification;
  std::optional<WalletJson> extensions;
};

// Records are JSON values; null stands for "nothing". Bytes are std::string.
class WalletProvider {
 public:
  virtual ~WalletProvider() = default;

  // The class name the lifespan logs ("HardwareWalletProvider", ...).
  virtual std::string class_name() const = 0;

  virtual WalletJson list_devices() { return nullptr; }
  virtual WalletJson get_device(const std::string& /*device_id*/) { return nullptr; }
  virtual WalletJson generate_key(const std::string& /*device_id*/, const std::string& /*slot*/,
                                  const std::string& /*algorithm*/, const std::string& /*pin_policy*/ = "default",
                                  const std::string& /*touch_policy*/ = "default") {
    return nullptr;
  }
  virtual WalletJson create_csr(const std::string& /*device_id*/, const std::string& /*slot*/,
                                const WalletJson& /*subject*/, const WalletJson& /*san*/,
                                const std::optional<std::string>& /*challenge_password*/ = std::nullopt,
                                const std::optional<std::string>& /*public_key_pem*/ = std::nullopt) {
    return nullptr;
  }
  virtual WalletJson import_certificate(const std::string& /*device_id*/, const std::string& /*slot*/,
                                        const std::string& /*cert_pem*/,
                                        const std::optional<std::vector<std::string>>& /*chain_pem*/ = std::nullopt) {
    return nullptr;
  }
  virtual WalletJson list_certificates(const std::string& /*device_id*/) { return nullptr; }
  virtual WalletJson read_certificate(const std::string& /*device_id*/, const std::string& /*slot*/) {
    return nullptr;
  }
  virtual void delete_certificate(const std::string& /*device_id*/, const std::string& /*slot*/) {}
  virtual std::optional<std::string> sign_data_piv(const std::string& /*device_id*/, const std::string& /*slot*/,
                                                   const std::string& /*data*/, const std::string& /*algorithm*/) {
    return std::nullopt;
  }
  virtual WalletJson make_credential(const std::optional<std::string>& /*rp_id*/,
                                     const std::optional<std::string>& /*user_id*/,
                                     const std::optional<std::string>& /*user_name*/,
                                     const std::string& /*challenge*/, const WalletJson& /*algorithms*/,
                                     const MakeCredentialOptions& /*options*/ = {}) {
    return nullptr;
  }
  virtual WalletJson list_credentials() { return nullptr; }
  virtual std::optional<bool> delete_credential(const std::string& /*credential_id*/) { return std::nullopt; }
  virtual WalletJson get_assertion(const std::string& /*rp_id*/, const std::string& /*challenge*/,
                                   const std::optional<WalletJson>& /*allow_credentials*/ = std::nullopt,
                                   const AssertionOptions& /*options*/ = {}) {
    return nullptr;
  }
};

// Offered by some providers besides the interface; callers look it up with
// dynamic_cast before use.
class KeyAndCsrGenerator {
 public:
  virtual ~KeyAndCsrGenerator() = default;
  virtual WalletJson generate_key_and_csr(const std::string& device_id, const std::string& slot,
                                          const std::string& algorithm, const WalletJson& subject,
                                          const WalletJson& san, const std::string& pin_policy,
                                          const std::string& touch_policy,
                                          const std::optional<std::string>& challenge_password) = 0;
};

// The password manager's session orchestrator as the lifespan drives it:
// plain calls on the loop thread while nothing else runs there. Its later
// work reaches the loop by posting on the executor the application hands out.
class PwmOrchestrator {
 public:
  virtual ~PwmOrchestrator() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// ---------------------------------------------------------------- slots

// The providers the lifespan can construct. An empty slot is a component this
// build does not have: hardware and orchestrator then count as unavailable,
// pkcs11 fails its construction with "PKCS#11 provider not built", and
// software stores no provider (after the warning "No software wallet built").
struct ProviderFactories {
  std::function<std::shared_ptr<WalletProvider>()> hardware;
  std::function<std::shared_ptr<WalletProvider>()> pkcs11;
  std::function<std::shared_ptr<WalletProvider>()> software;
  // Given the loop its later work is posted to, and the server's stop, which
  // ends its broker requests.
  std::function<std::shared_ptr<PwmOrchestrator>(const boost::asio::any_io_executor&, std::stop_token)> orchestrator;
};

}  // namespace talvenor::durer
