// PIN and UV authorisation for credential management, and the texts of CTAP
// statuses for the user.
#include <cstdlib>
#include <exception>
#include <set>

#include "durer/wallet/cofferon_client_pin.h"
#include "durer/wallet/hardware_wallet.h"

namespace talvenor::durer {

namespace {

using devices::CtapError;

// The library's permission set is CTAP 2.1's: it has no pre-release
// credential-management member, so the one candidate is cm.
constexpr std::uint8_t PERMISSION_CANDIDATES[] = {devices::ClientPin::CREDENTIAL_MGMT};

// The two statuses that the token requests below handle themselves. 0x2C moves obtain_pin_token on
// to its next candidate, and 0x35 ends both the PIN and the UV path with a text of its own.
constexpr std::uint8_t ERR_INVALID_OPTION = 0x2C;
constexpr std::uint8_t ERR_PIN_NOT_SET = 0x35;

// Used for the debug log. The absent case must come first, since the last return reads through the
// optional; a permission of 1 would come out as "1".
std::string permission_text(std::optional<std::uint8_t> p) {
  if (!p) return "None";
  return p == devices::ClientPin::CREDENTIAL_MGMT ? "Permission.CREDENTIAL_MGMT" : std::to_string(*p);
}

}  // namespace

// The library's client is tried first, and its constructor throws when the key does not announce
// PIN support. Just then is the device tested for the Cofferon wrapper, so a Cofferon that does
// announce it still gets the library's client.
std::unique_ptr<devices::PinTokenClient> HardwareWalletProvider::create_client_pin(devices::Ctap2& ctap,
                                                                                   const devices::Info* /*info*/,
                                                                                   const WalletJson& device_info) {
  // Outside the try block, so this text reaches the caller as it is and does not set off the
  // fallback.
  if (!facilities_.client_pin) throw std::runtime_error("Client PIN module not available");
  try {
    return std::make_unique<devices::ClientPin>(ctap, nullptr, random_);
  } catch (const std::exception& e) {
    hw::detail::log_debug(std::string("ClientPin initialisation failed: ") + e.what());
    if (looks_like_cofferon(ctap, device_info)) {
      hw::detail::log_debug("Falling back to Cofferon-specific ClientPin wrapper");
      return std::make_unique<CofferonClientPin>(ctap, facilities_.pin_protocol_v1);
    }
    // Must run inside the handler: that is how the library's exception is attached as the nested
    // cause.
    std::throw_with_nested(
        std::runtime_error("Authenticator does not expose the PIN/UV protocol required for credential management."));
  }
}

std::optional<std::string> HardwareWalletProvider::get_pin() const {
  std::optional<std::string> pin;
  // Settings win over the environment, and an empty value in either counts as not set. Blanks are
  // kept, so two spaces are a PIN. The variable is read on each call, so a change takes effect at
  // once.
  if (settings_ && !settings_->hardware_wallet_pin.empty()) {
    pin = settings_->hardware_wallet_pin;
  } else if (const char* env = std::getenv("DURER_HARDWARE_PIN"); env != nullptr && *env != '\0') {
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    pin = std::string(env);
  }
  hw::detail::log_debug(std::string("Hardware wallet PIN configured: ") + (pin ? "Yes" : "No"));
  return pin;
}

// With a PIN, each candidate permission is tried until one yields a token; without one, the first
// pass hands over to obtain_uv_token. Exceptions other than CtapError leave unchanged.
std::string HardwareWalletProvider::obtain_pin_token(devices::PinTokenClient& client_pin) {
  const std::optional<std::string> pin = get_pin();
  hw::detail::log_debug(std::string("Hardware wallet PIN configured: ") + (pin ? "Yes" : "No"));
  hw::detail::log_debug("Attempting to obtain PIN token for credential management");
  for (const std::uint8_t candidate : PERMISSION_CANDIDATES) {
    hw::detail::log_debug("Trying permission: " + permission_text(candidate) +
                          ", PIN available: " + (pin ? "True" : "False"));
    if (!pin) return obtain_uv_token(client_pin, candidate);
    try {
      return client_pin.get_pin_token(*pin, candidate);
    } catch (const CtapError& e) {
      // With a single candidate, one 0x2C ends the loop and leads to the final throw, which runs
      // outside a handler and so carries no nested cause.
      if (e.code() == ERR_INVALID_OPTION) continue;
      if (e.code() == ERR_PIN_NOT_SET) {
        std::throw_with_nested(std::runtime_error("Hardware wallet PIN must be initialised before managing passkeys."));
      }
      std::throw_with_nested(map_pin_error(e));
    }
  }
  throw std::runtime_error("Hardware wallet PIN is incorrect or the authenticator rejected the PIN token request.");
}

// Tries the given permission, then cm, then none, and lets the last failure choose the text. For
// permission 0x04 the list is 0x04, 0x04, none, and the device is asked twice: for 0x04 and for
// none.
std::string HardwareWalletProvider::obtain_uv_token(devices::PinTokenClient& client_pin,
                                                    std::optional<std::uint8_t> permission) {
  std::vector<std::optional<std::uint8_t>> candidates;
  if (permission) candidates.push_back(permission);
  candidates.emplace_back(devices::ClientPin::CREDENTIAL_MGMT);
  candidates.emplace_back(std::nullopt);
  std::set<std::optional<std::uint8_t>> tried;
  enum class Last { none, ctap, runtime, value } last = Last::none;
  std::optional<CtapError> last_ctap;
  std::exception_ptr last_runtime;
  for (const auto& candidate : candidates) {
    // An absent permission is a key of its own in the set, distinct from each number, so the
    // request without permissions is not taken for a duplicate.
    if (!tried.insert(candidate).second) continue;
    try {
      return client_pin.get_uv_token(candidate);
    } catch (const CtapError& e) {
      // No other permission can help a key without a PIN, so this status stops the loop at once.
      if (e.code() == ERR_PIN_NOT_SET) {
        std::throw_with_nested(
            std::runtime_error("Hardware wallet requires initial PIN setup before managing passkeys."));
      }
      last = Last::ctap;
      // Copied, since the caught object ends with its handler and the status is needed after the
      // loop.
      last_ctap = e;
    } catch (const std::invalid_argument&) {
      last = Last::value;
    } catch (const std::runtime_error&) {
      last = Last::runtime;
      last_runtime = std::current_exception();
    }
  }
  if (last == Last::ctap) throw map_pin_error(*last_ctap);
  if (last == Last::runtime) {
    // Rethrown so that there is a current exception again for throw_with_nested to attach.
    try {
      std::rethrow_exception(last_runtime);
    } catch (const std::exception&) {
      std::throw_with_nested(std::runtime_error(
          "Hardware wallet could not provide a UV authorisation token. Configure a PIN or manage credentials "
          "directly on the device."));
    }
  }
  // Reached when the last attempt ended in invalid_argument, even if an earlier one failed with a
  // CTAP status.
  throw std::runtime_error("Hardware wallet does not expose UV token support for credential management operations.");
}

// Returns the exception rather than throwing it, so the PIN path can nest the CTAP error while the
// UV path throws it bare. Both paths catch 0x35 before coming here; that row serves
// translate_ctap_error.
std::runtime_error HardwareWalletProvider::map_pin_error(const CtapError& exc) {
  switch (exc.code()) {
    case 0x31: return std::runtime_error("Hardware wallet PIN is incorrect.");
    case 0x32: return std::runtime_error("Hardware wallet PIN is blocked. Reset the device to continue.");
    case 0x34: return std::runtime_error("PIN authentication is temporarily blocked. Reconnect the device.");
    case 0x35: return std::runtime_error("Set a PIN on the hardware wallet before listing passkeys.");
    case 0x38: return std::runtime_error("PIN token expired. Reconnect the device and try again.");
    case 0x2C: return std::runtime_error("Authenticator rejected the credential-management permission request.");
    case 0x40: return std::runtime_error("Authenticator denied credential-management permissions.");
    default:
      return std::runtime_error("Credential management PIN operation failed: " +
                                devices::ctap_status_display(exc.code()));
  }
}

// The codes grouped at the top share the PIN texts. A code added to map_pin_error must be added
// here too, or this function gives it the general "returned error" text.
std::runtime_error HardwareWalletProvider::translate_ctap_error(const CtapError& exc) {
  switch (exc.code()) {
    case 0x31:
    case 0x32:
    case 0x34:
    case 0x35:
    case 0x38:
    case 0x2C:
    case 0x40: return map_pin_error(exc);
    case 0x2B: return std::runtime_error("Authenticator does not support credential management.");
    case 0x22: return std::runtime_error("The hardware wallet rejected the credential identifier.");
    case 0x2F: return std::runtime_error("Timed out while waiting for confirmation on the hardware wallet.");
    case 0x3A: return std::runtime_error("Hardware wallet operation timed out.");
    case 0x2D: return std::runtime_error("Hardware wallet cancelled the operation.");
    default: return std::runtime_error("Hardware wallet returned error: " + devices::ctap_status_display(exc.code()));
  }
}

}  // namespace talvenor::durer
