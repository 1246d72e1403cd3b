/*
 * Obtains PIN/UV auth tokens from a CTAP2 authenticator with PIN protocol one, and reads its PIN
 * retry counter. Both token methods follow the same path: agree on a new shared secret, send the
 * request with the matching key agreement value, then decrypt and validate the returned token with
 * that secret. The constructor must find the protocol available, and it records whether the PIN
 * route may ask for permissions. Reading the retries needs no shared secret.
 */
#include "durer/wallet/cofferon_client_pin.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace talvenor::durer {

namespace cbor = core::cbor;
namespace cp = devices::client_pin;
using devices::pin_detail::member;
using devices::pin_detail::send_client_pin;
using devices::pin_detail::token_bytes;

CofferonClientPin::CofferonClientPin(devices::Ctap2& ctap, bool protocol_available) : ctap_(ctap) {
  if (!protocol_available) throw std::runtime_error("Pin protocol implementation not available");
  protocol_ = std::make_shared<devices::PinProtocolV1>();
  // The getInfo reply the session already holds; none: no options.
  const std::optional<cbor::Value>& info = ctap.info_value();
  // Key 4 of the getInfo map holds the options. Each level is checked before the next lookup, so a
  // missing or oddly typed reply ends as "not supported" instead of an error.
  const cbor::Value* options = (info && info->as_map() != nullptr) ? info->find(4) : nullptr;
  const cbor::Value* flag = (options != nullptr && options->as_map() != nullptr) ? options->find("pinUvAuthToken")
                                                                               : nullptr;
  supports_permissions_ = flag != nullptr && flag->as_bool().value_or(false);
}

// The two halves belong together: the first goes into the request so that the authenticator can
// derive the second, which stays on this side. Mixing halves of two calls would make the token
// undecryptable.
std::pair<cbor::Map, core::SecretBytes> CofferonClientPin::get_shared_secret() {
  const auto reply = send_client_pin(ctap_, 1, cp::GET_KEY_AGREEMENT);
  devices::PinProtocol::Encapsulation e = protocol_->encapsulate(member(reply, cp::RESULT_KEY_AGREEMENT, "keyAgreement"));
  return {std::move(e.key_agreement), std::move(e.shared_secret)};
}

std::string CofferonClientPin::get_pin_token(const std::string& pin, std::optional<std::uint8_t> permissions,
                                             const std::optional<std::string>& permissions_rpid) {
  auto [key_agreement, shared_secret] = get_shared_secret();
  std::string hash = devices::pin_detail::pin_hash(pin);
  const std::string hash_enc = protocol_->encrypt(shared_secret, hash);
  // The hash is needed only in encrypted form from here on. OPENSSL_cleanse is used because a
  // plain memset before the end of a lifetime may be optimised away.
  OPENSSL_cleanse(hash.data(), hash.size());
  cbor::Map members;
  members.emplace_back(cp::KEY_KEY_AGREEMENT, cbor::Value(std::move(key_agreement)));
  members.emplace_back(cp::KEY_PIN_HASH_ENC, cbor::Value::bytes(hash_enc));
  std::uint8_t subcommand = cp::GET_PIN_TOKEN;
  // Permissions that are absent or 0, or an authenticator without the option, lead to the plain
  // GET_PIN_TOKEN request. The RP ID is then not sent either, since it is added only beside
  // permissions.
  if (supports_permissions_ && permissions && *permissions != 0) {
    subcommand = cp::GET_TOKEN_USING_PIN_WITH_PERMISSIONS;
    members.emplace_back(cp::KEY_PERMISSIONS, static_cast<std::int64_t>(*permissions));
    if (permissions_rpid) members.emplace_back(cp::KEY_RP_ID, cbor::Value::text(*permissions_rpid));
  }
  const auto reply = send_client_pin(ctap_, 1, subcommand, std::move(members));
  const std::string enc = token_bytes(member(reply, cp::RESULT_PIN_UV_TOKEN, "pinUvAuthToken"));
  return protocol_->validate_token(protocol_->decrypt(shared_secret, enc));
}

std::pair<std::int64_t, std::optional<cbor::Value>> CofferonClientPin::get_pin_retries() {
  const auto reply = send_client_pin(ctap_, 1, cp::GET_PIN_RETRIES);
  // A reply that is no map or lacks the counter leaves 0 here, which the caller cannot tell from a
  // real count of 0. A counter of the wrong type throws instead.
  std::int64_t retries = 0;
  std::optional<cbor::Value> state;
  if (reply && reply->as_map() != nullptr) {
    if (const cbor::Value* r = reply->find(cp::RESULT_PIN_RETRIES)) {
      const auto n = r->as_int64();
      if (!n) throw std::invalid_argument("pinRetries is not an integer");
      retries = *n;
    }
    // Copied, because s points into reply, which is gone after the return.
    if (const cbor::Value* s = reply->find(cp::RESULT_POWER_CYCLE_STATE)) state = *s;
  }
  return {retries, state};
}

// No PIN is involved, so no hash is sent. Unlike get_pin_token, this does not consult
// supports_permissions_: permissions are sent whenever given, even 0, and the RP ID independently
// of them. The event and keepalive callback go along with the request.
std::string CofferonClientPin::get_uv_token(std::optional<std::uint8_t> permissions,
                                            const std::optional<std::string>& permissions_rpid,
                                            const devices::CancelEvent* event,
                                            const devices::OnKeepalive& on_keepalive) {
  auto [key_agreement, shared_secret] = get_shared_secret();
  cbor::Map members;
  members.emplace_back(cp::KEY_KEY_AGREEMENT, cbor::Value(std::move(key_agreement)));
  if (permissions) members.emplace_back(cp::KEY_PERMISSIONS, static_cast<std::int64_t>(*permissions));
  if (permissions_rpid) members.emplace_back(cp::KEY_RP_ID, cbor::Value::text(*permissions_rpid));
  const auto reply =
      send_client_pin(ctap_, 1, cp::GET_TOKEN_USING_UV_WITH_PERMISSIONS, std::move(members), event, on_keepalive);
  const cbor::Value* token = (reply && reply->as_map() != nullptr) ? reply->find(cp::RESULT_PIN_UV_TOKEN) : nullptr;
  // A reply without a token gets its own error here, before anything is decrypted.
  if (token == nullptr) throw std::runtime_error("Cofferon did not return a UV token");
  return protocol_->validate_token(protocol_->decrypt(shared_secret, token_bytes(*token)));
}

}  // namespace talvenor::durer
