/*
 * Obtains PIN/UV tokens from an authenticator over authenticatorClientPIN. Each token request
 * first fetches the device's key-agreement key and derives a shared secret from a new ephemeral
 * key. It then sends the platform's public key, with the encrypted PIN hash when a PIN is used,
 * and decrypts the returned token with that same secret. The protocol objects hide how keys are
 * derived and laid out, so the client code is the same for versions 1 and 2. Malformed replies
 * surface as exceptions, never as an empty token.
 */
#include "devices/protocol/ctap2_pin.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/p256.h"

namespace talvenor::devices {

namespace cbor = core::cbor;

namespace {

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
template <class C>
std::string to_string(const C& bytes) {
  // The length is passed explicitly because these are binary bytes that may contain zeros.
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

constexpr std::size_t AES_BLOCK = 16;

// Missing, not a byte string and wrong length are all refused alike. The exact 32 bytes matter
// because the caller joins x and y by position, and a shorter x would shift y.
std::string coord(const cbor::Value& key, int label) {
  const cbor::Value* v = key.find(label);
  if (v == nullptr || v->as_bytes() == nullptr || v->as_bytes()->size() != 32) {
    throw std::invalid_argument("Key agreement is not a P-256 COSE key");
  }
  return *v->as_bytes();
}

}  // namespace

std::string aes256_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                       std::string_view input) {
  if (key.size() != 32) throw std::invalid_argument("AES-256 key must be 32 bytes");
  if (iv.size() != AES_BLOCK) throw std::invalid_argument("AES-CBC IV must be 16 bytes");
  // Padding is switched off below, so a partial block could not be finished; it is refused here
  // with a clear error.
  if (input.size() % AES_BLOCK != 0) throw std::invalid_argument("AES-CBC data must be whole 16-byte blocks");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw std::runtime_error("AES context allocation failed");
  // One spare block leaves room for the cipher calls; the string is cut to the real length at the
  // end. For 32 bytes of input the buffer is 48 and the result 32.
  std::string out(input.size() + AES_BLOCK, '\0');
  int n1 = 0;
  int n2 = 0;
  // The chain stops at the first failing call. Padding is turned off after the init and before any
  // data, and the final call writes behind the n1 bytes already produced.
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                       reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  // Freed before the result is checked, so the throwing path releases the context too.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // When decrypting, the buffer may already hold part of the plaintext, so it is wiped before
    // the exception leaves.
    OPENSSL_cleanse(out.data(), out.size());
    throw std::runtime_error("AES-256-CBC failed: " + core::openssl_error_text());
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

RandomSource system_random() {
  return [](std::span<std::uint8_t> out) { core::random_bytes(out); };
}

// ---------------------------------------------------------------- protocols

PinProtocol::Encapsulation PinProtocol::encapsulate(const cbor::Value& peer_cose_key) const {
  if (peer_cose_key.as_map() == nullptr) throw std::invalid_argument("Key agreement is not a COSE key map");
  const cbor::Value* kty = peer_cose_key.find(1);
  const cbor::Value* crv = peer_cose_key.find(-1);
  // In COSE terms kty 2 is an elliptic curve key with x and y, and crv 1 is P-256. A member that
  // is not an integer fails the comparison as well.
  if (kty == nullptr || kty->as_int64() != 2 || crv == nullptr || crv->as_int64() != 1) {
    throw std::invalid_argument("Key agreement is not a P-256 COSE key");
  }
  // The uncompressed point form: 0x04, then x and y, 1 + 32 + 32 = 65 bytes.
  std::string point = "\x04" + coord(peer_cose_key, -2) + coord(peer_cose_key, -3);
  // The lambda lets peer be initialised in one step while every load failure is turned into
  // std::invalid_argument, the one type callers are promised for a bad key.
  core::p256::PublicKey peer = [&] {
    try {
      return core::p256::load_point(view(point));
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("Key agreement point refused: ") + e.what());
    }
  }();
  const core::p256::PrivateKey mine = core::p256::generate();
  const core::SecretBytes z = core::p256::ecdh(mine, peer);
  const core::p256::Bytes own = core::p256::point(mine);
  cbor::Map key;
  // Members are added in CTAP2's canonical key order: 1, 3, -1, -2, -3. The algorithm -25 is the
  // value CTAP2 prescribes for this key.
  key.emplace_back(1, 2);
  key.emplace_back(3, -25);
  key.emplace_back(-1, 1);
  // own has the same 65-byte layout: byte 0 is the 0x04 prefix, x is bytes 1 to 32 and y is bytes
  // 33 to 64.
  key.emplace_back(-2, cbor::Value::bytes(std::string(reinterpret_cast<const char*>(own.data()) + 1, 32)));
  key.emplace_back(-3, cbor::Value::bytes(std::string(reinterpret_cast<const char*>(own.data()) + 33, 32)));
  // kdf is virtual, so the protocol decides the secret's size: 32 bytes for version 1, 64 for
  // version 2.
  return {std::move(key), kdf(z)};
}

// Takes the token by value so that a refused one can be wiped here before the throw.
std::string PinProtocol::validate_token(std::string token) const {
  if (token.size() != 16 && token.size() != 32) {
    OPENSSL_cleanse(token.data(), token.size());
    throw std::invalid_argument("PIN/UV token must be 16 or 32 bytes");
  }
  return token;
}

// The single 32-byte digest serves as the key for both encryption and authentication in this
// protocol.
core::SecretBytes PinProtocolV1::kdf(std::span<const std::uint8_t> z) const {
  const core::crypto::Bytes digest = core::crypto::sha256(z);
  core::SecretBytes out(digest.begin(), digest.end());
  return out;
}

std::string PinProtocolV1::encrypt(std::span<const std::uint8_t> key, std::string_view plaintext) const {
  // Protocol 1 sends no IV along, so both directions have to use the same fixed one.
  static const std::array<std::uint8_t, AES_BLOCK> zero_iv{};
  return aes256_cbc(true, key, zero_iv, plaintext);
}

std::string PinProtocolV1::decrypt(std::span<const std::uint8_t> key, std::string_view ciphertext) const {
  static const std::array<std::uint8_t, AES_BLOCK> zero_iv{};
  return aes256_cbc(false, key, zero_iv, ciphertext);
}

std::string PinProtocolV1::authenticate(std::span<const std::uint8_t> key, std::string_view message) const {
  const core::crypto::Bytes mac = core::crypto::hmac_sha256(key, view(message));
  // Only the first 16 of the 32 HMAC bytes are sent in protocol 1.
  return std::string(reinterpret_cast<const char*>(mac.data()), 16);
}

// Derives two independent 32-byte keys from the same input by using different info strings. The
// HMAC key comes first and the AES key second; v2_part and authenticate rely on that order.
core::SecretBytes PinProtocolV2::kdf(std::span<const std::uint8_t> z) const {
  static constexpr std::string_view HMAC_INFO = "CTAP2 HMAC key";
  static constexpr std::string_view AES_INFO = "CTAP2 AES key";
  // An empty salt is HKDF's 32 zero bytes.
  core::SecretBytes out = core::crypto::hkdf_sha256(z, {}, view(HMAC_INFO), 32);
  const core::SecretBytes aes = core::crypto::hkdf_sha256(z, {}, view(AES_INFO), 32);
  out.insert(out.end(), aes.begin(), aes.end());
  return out;
}

namespace {
// Picks half of the 64-byte secret: bytes 0 to 31 for HMAC, 32 to 63 for AES. The size check also
// refuses a protocol 1 secret passed by mistake.
std::span<const std::uint8_t> v2_part(std::span<const std::uint8_t> key, bool aes) {
  if (key.size() != 64) throw std::invalid_argument("PIN protocol 2 shared secret must be 64 bytes");
  return key.subspan(aes ? 32 : 0, 32);
}
}  // namespace

std::string PinProtocolV2::encrypt(std::span<const std::uint8_t> key, std::string_view plaintext) const {
  std::array<std::uint8_t, AES_BLOCK> iv{};
  // The IV must be drawn anew for each message and before it is used, since it both starts the
  // cipher and is sent in front. A 16-byte PIN hash therefore becomes 32 bytes.
  random_(iv);
  return to_string(iv) + aes256_cbc(true, v2_part(key, true), iv, plaintext);
}

std::string PinProtocolV2::decrypt(std::span<const std::uint8_t> key, std::string_view ciphertext) const {
  // Exactly 16 bytes is an IV with no data and decrypts to an empty string; anything shorter
  // cannot even hold the IV. A 48-byte input splits into 16 bytes of IV and 32 of data.
  if (ciphertext.size() < AES_BLOCK) throw std::invalid_argument("Ciphertext shorter than its IV");
  return aes256_cbc(false, v2_part(key, true), view(ciphertext.substr(0, AES_BLOCK)), ciphertext.substr(AES_BLOCK));
}

std::string PinProtocolV2::authenticate(std::span<const std::uint8_t> key, std::string_view message) const {
  // Protocol 2 authenticates with the HMAC half; a 32-byte token is used whole.
  const std::span<const std::uint8_t> hmac_key = key.size() == 64 ? key.subspan(0, 32) : key;
  return to_string(core::crypto::hmac_sha256(hmac_key, view(message)));
}

// ---------------------------------------------------------------- helpers

namespace pin_detail {

// Protocol (1) and subcommand (2) go first and the callers add their members by rising key, which
// keeps the whole map in ascending order.
std::optional<cbor::Value> send_client_pin(Ctap2& ctap, int protocol, std::uint8_t subcommand, cbor::Map members,
                                           const CancelEvent* event, const OnKeepalive& on_keepalive) {
  cbor::Map body;
  body.emplace_back(client_pin::KEY_PROTOCOL, protocol);
  body.emplace_back(client_pin::KEY_SUBCOMMAND, subcommand);
  for (auto& m : members) body.push_back(std::move(m));
  return ctap.send_cbor(CTAP_CLIENT_PIN, cbor::Value(std::move(body)), event, on_keepalive);
}

// The 16 bytes are exactly one AES block, so the hash can be encrypted without padding.
std::string pin_hash(const std::string& pin) {
  const core::crypto::Bytes digest = core::crypto::sha256(view(pin));
  return std::string(reinterpret_cast<const char*>(digest.data()), 16);
}

// No reply, a reply that is not a map and a missing key all end in the same error. The returned
// reference points into reply, so callers keep the reply in a local variable while they use it.
const cbor::Value& member(const std::optional<cbor::Value>& reply, int key, const char* what) {
  const cbor::Value* v = (reply && reply->as_map() != nullptr) ? reply->find(key) : nullptr;
  if (v == nullptr) throw MissingMemberError(std::string("Reply lacks ") + what);
  return *v;
}

std::string token_bytes(const cbor::Value& v) {
  if (v.as_bytes() == nullptr) throw std::invalid_argument("pinUvAuthToken is not a byte string");
  return *v.as_bytes();
}

// Anything but a present boolean true gives false: no options map, no such option, or a value of
// another type.
bool option_true(const Info& info, const char* name) {
  if (info.options.as_map() == nullptr) return false;
  const cbor::Value* v = info.options.find(name);
  return v != nullptr && v->as_bool().value_or(false);
}

}  // namespace pin_detail

// ---------------------------------------------------------------- client

bool ClientPin::is_supported(const Info& info) {
  // Only the option's presence counts. In CTAP2 clientPin set to false means that PINs are
  // supported but none has been set yet.
  return info.options.as_map() != nullptr && info.options.find("clientPin") != nullptr;
}

// Keeps a reference to ctap, which must outlive this object. The random source is used only when
// protocol 2 is chosen here; a protocol passed in brings its own.
ClientPin::ClientPin(Ctap2& ctap, std::shared_ptr<const PinProtocol> protocol, RandomSource random) : ctap_(ctap) {
  const Info& info = ctap.info();
  if (!is_supported(info)) throw std::invalid_argument("Authenticator does not support ClientPin");
  if (protocol) {
    protocol_ = std::move(protocol);
  } else {
    bool v1 = false;
    bool v2 = false;
    // The whole list is scanned before choosing, so the device's order does not matter: both [2,
    // 1] and [1, 2] give protocol 2. A missing list or unknown numbers leave both flags false.
    if (const cbor::Array* list = info.pin_uv_protocols.as_array()) {
      for (const cbor::Value& p : *list) {
        if (p.as_int64() == 1) v1 = true;
        if (p.as_int64() == 2) v2 = true;
      }
    }
    if (v2) {
      protocol_ = std::make_shared<PinProtocolV2>(std::move(random));
    } else if (v1) {
      protocol_ = std::make_shared<PinProtocolV1>();
    } else {
      throw std::invalid_argument("No compatible PIN/UV protocols supported!");
    }
  }
  // Decides in get_pin_token between the older token subcommand and the one that takes
  // permissions.
  supports_permissions_ = pin_detail::option_true(info, "pinUvAuthToken");
}

// Each call asks the device again and creates a new ephemeral key, so nothing is reused between
// token requests.
PinProtocol::Encapsulation ClientPin::get_shared_secret() {
  const auto reply = pin_detail::send_client_pin(ctap_, protocol_->version(), client_pin::GET_KEY_AGREEMENT);
  return protocol_->encapsulate(pin_detail::member(reply, client_pin::RESULT_KEY_AGREEMENT, "keyAgreement"));
}

std::string ClientPin::get_pin_token(const std::string& pin, std::optional<std::uint8_t> permissions,
                                     const std::optional<std::string>& permissions_rpid) {
  PinProtocol::Encapsulation shared = get_shared_secret();
  std::string hash = pin_detail::pin_hash(pin);
  cbor::Map members;
  members.emplace_back(client_pin::KEY_KEY_AGREEMENT, cbor::Value(shared.key_agreement));
  members.emplace_back(client_pin::KEY_PIN_HASH_ENC, cbor::Value::bytes(protocol_->encrypt(shared.shared_secret, hash)));
  // The plain hash is no longer needed once its encrypted form is in the request, so it is wiped
  // before anything is sent.
  OPENSSL_cleanse(hash.data(), hash.size());
  std::uint8_t subcommand = client_pin::GET_PIN_TOKEN;
  // Permissions are sent only if the device supports them and the set is not zero. Otherwise the
  // older subcommand is used, and both the permissions and the RP ID are left out. CREDENTIAL_MGMT
  // (0x04) thus goes out with subcommand 0x09 on a device that reports pinUvAuthToken, and with
  // 0x05 without permissions on others.
  if (supports_permissions_ && permissions && *permissions != 0) {
    subcommand = client_pin::GET_TOKEN_USING_PIN_WITH_PERMISSIONS;
    members.emplace_back(client_pin::KEY_PERMISSIONS, static_cast<std::int64_t>(*permissions));
    if (permissions_rpid) members.emplace_back(client_pin::KEY_RP_ID, cbor::Value::text(*permissions_rpid));
  }
  const auto reply = pin_detail::send_client_pin(ctap_, protocol_->version(), subcommand, std::move(members));
  const std::string enc =
      pin_detail::token_bytes(pin_detail::member(reply, client_pin::RESULT_PIN_UV_TOKEN, "pinUvAuthToken"));
  // The secret must be the one whose public key went into this request. With protocol 2 a 32-byte
  // token arrives as 48 bytes, and the length is checked after decryption.
  return protocol_->validate_token(protocol_->decrypt(shared.shared_secret, enc));
}

// The device verifies the user itself, so no PIN hash is sent. That can take as long as the user
// does, hence the cancel event and keepalive callback are passed on. Permissions are sent whenever
// given, without looking at supports_permissions_.
std::string ClientPin::get_uv_token(std::optional<std::uint8_t> permissions,
                                    const std::optional<std::string>& permissions_rpid, const CancelEvent* event,
                                    const OnKeepalive& on_keepalive) {
  PinProtocol::Encapsulation shared = get_shared_secret();
  cbor::Map members;
  members.emplace_back(client_pin::KEY_KEY_AGREEMENT, cbor::Value(shared.key_agreement));
  if (permissions) members.emplace_back(client_pin::KEY_PERMISSIONS, static_cast<std::int64_t>(*permissions));
  if (permissions_rpid) members.emplace_back(client_pin::KEY_RP_ID, cbor::Value::text(*permissions_rpid));
  const auto reply = pin_detail::send_client_pin(ctap_, protocol_->version(),
                                                 client_pin::GET_TOKEN_USING_UV_WITH_PERMISSIONS, std::move(members),
                                                 event, on_keepalive);
  const std::string enc =
      pin_detail::token_bytes(pin_detail::member(reply, client_pin::RESULT_PIN_UV_TOKEN, "pinUvAuthToken"));
  return protocol_->validate_token(protocol_->decrypt(shared.shared_secret, enc));
}

// Needs no shared secret, because the request carries nothing but protocol and subcommand.
std::pair<std::int64_t, std::optional<cbor::Value>> ClientPin::get_pin_retries() {
  const auto reply = pin_detail::send_client_pin(ctap_, protocol_->version(), client_pin::GET_PIN_RETRIES);
  const cbor::Value& retries = pin_detail::member(reply, client_pin::RESULT_PIN_RETRIES, "pinRetries");
  const auto n = retries.as_int64();
  if (!n) throw std::invalid_argument("pinRetries is not an integer");
  std::optional<cbor::Value> state;
  // reply can be dereferenced here because member() has already thrown if there was none. The
  // state is copied out, as the reply ends with this call.
  if (const cbor::Value* s = reply->find(client_pin::RESULT_POWER_CYCLE_STATE)) state = *s;
  return {*n, state};
}

}  // namespace talvenor::devices
