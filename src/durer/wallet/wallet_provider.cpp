/*
 * Builds the refusals the wallet layer shares and decides whether a provider's log line goes out.
 * The user-verification error turns the device's state into advice once, at construction, and
 * keeps both. Log lines are routed by a per-thread pointer that each LineGateScope sets and later
 * puts back, so scopes on one thread must end in the reverse order of their creation.
 */
#include "durer/wallet/wallet_provider.h"

#include <utility>

#include "core/json.h"
#include "core/logging.h"

namespace talvenor::durer {

namespace {

// The innermost gate of this thread's scopes (LineGateScope).
thread_local const LineGate* current_gate = nullptr;

std::string uv_hint(const WalletJson& uv_state) {
  const WalletJson* supported = core::json::member(uv_state, "supported");
  if (supported == nullptr || !core::json::truthy(*supported)) {
    return "This device does not support user verification at all.";
  }
  const WalletJson* methods = core::json::member(uv_state, "available_methods");
  if (methods == nullptr || !methods->is_array() || methods->empty()) {
    return "No user verification method is available on this device.";
  }
  // A single method of another name, or a longer list in whatever order, falls through to the
  // general advice.
  if (methods->size() == 1 && (*methods)[0] == "fingerprint") return "Enrol a fingerprint on the device, then try again.";
  if (methods->size() == 1 && (*methods)[0] == "pin") return "Set a PIN on the device, then try again.";
  return "Enrol a fingerprint or set a PIN on the device, then try again.";
}

}  // namespace

// The hint reads uv_state_, since the parameter has been moved from by then; this needs uv_state_
// declared before message_.
UserVerificationNotConfiguredError::UserVerificationNotConfiguredError(WalletJson uv_state)
    : uv_state_(std::move(uv_state)),
      message_("This passkey requires user verification, but the device has none configured. " +
               uv_hint(uv_state_)) {}

LineGateScope::LineGateScope(LineGate gate) : gate_(std::move(gate)), outer_(current_gate) {
  // The pointer leads into this object, so the scope must stay where it was built.
  current_gate = &gate_;
}

LineGateScope::~LineGateScope() { current_gate = outer_; }

void write_gated(core::logging::Logger& logger, int level, const std::string& text) {
  // A disabled line returns before the gate is asked, so it costs the caller nothing.
  if (!logger.enabled_for(level)) return;
  // Calling an empty gate would throw std::bad_function_call, so it counts as no gate, even inside
  // an outer scope that has one.
  if (current_gate == nullptr || !*current_gate || level <= core::logging::DEBUG) {
    logger.log(level, "%s", text);
    return;
  }
  if (const std::optional<std::string> end = (*current_gate)(logger.name(), level))
    logger.log(level, "%s%s", text, *end);
}

void validate_badge_icon(const std::optional<std::string>& icon) {
  if (!icon || icon->empty()) return;
  if (icon->size() > BADGE_BLOB_MAX_BYTES) {
    throw std::invalid_argument("Badge identity blob is " + std::to_string(icon->size()) + " bytes, over the " +
                                std::to_string(BADGE_BLOB_MAX_BYTES) +
                                "-byte CTAP limit. The authenticator would silently store an empty field and the "
                                "badge face would render blank.");
  }
  if (icon->find('\0') != std::string::npos) {
    throw std::invalid_argument(
        "Badge identity blob contains a NUL byte; it is stored as a C string on the device, so everything after "
        "the NUL would be lost.");
  }
}

}  // namespace talvenor::durer
