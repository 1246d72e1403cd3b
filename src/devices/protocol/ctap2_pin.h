#pragma once

// CTAP2 authenticatorClientPIN (0x06): the two PIN/UV auth protocols and the
// client that obtains pinUvAuthTokens with them.
//
//   devices::Ctap2 ctap(device, devices::Ctap2Mode::checked);
//   devices::ClientPin pin(ctap);                       // protocol 2 when listed, else 1
//   std::string token = pin.get_pin_token("1234", devices::ClientPin::CREDENTIAL_MGMT);
//
// Protocol 1: ECDH on P-256, shared secret SHA-256(x), AES-256-CBC with a zero
// IV, HMAC-SHA-256 cut to 16 bytes. Protocol 2: HKDF-SHA-256 into an HMAC key
// and an AES key, AES-256-CBC with a random IV in front, the full HMAC.
// Ephemeral keys come from OpenSSL's generator; IVs from an injectable source.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/cbor.h"
#include "core/secret_bytes.h"
#include "devices/protocol/ctap2_client.h"

namespace talvenor::devices {

// Fills a buffer with random bytes (the kernel's source in the program).
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
RandomSource system_random();

// AES-256-CBC without padding: a 32-byte key, a 16-byte IV and whole blocks
// (std::invalid_argument otherwise).
std::string aes256_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                       std::string_view input);

// The authenticatorClientPIN command byte and its subcommands.
inline constexpr std::uint8_t CTAP_CLIENT_PIN = 0x06;
namespace client_pin {
inline constexpr std::uint8_t GET_PIN_RETRIES = 0x01;
inline constexpr std::uint8_t GET_KEY_AGREEMENT = 0x02;
inline constexpr std::uint8_t SET_PIN = 0x03;
inline constexpr std::uint8_t CHANGE_PIN = 0x04;
inline constexpr std::uint8_t GET_PIN_TOKEN = 0x05;
inline constexpr std::uint8_t GET_TOKEN_USING_UV_WITH_PERMISSIONS = 0x06;
inline constexpr std::uint8_t GET_UV_RETRIES = 0x07;
inline constexpr std::uint8_t GET_TOKEN_USING_PIN_WITH_PERMISSIONS = 0x09;
// Request members.
inline constexpr int KEY_PROTOCOL = 0x01;
inline constexpr int KEY_SUBCOMMAND = 0x02;
inline constexpr int KEY_KEY_AGREEMENT = 0x03;
inline constexpr int KEY_PIN_UV_AUTH_PARAM = 0x04;
inline constexpr int KEY_NEW_PIN_ENC = 0x05;
inline constexpr int KEY_PIN_HASH_ENC = 0x06;
inline constexpr int KEY_PERMISSIONS = 0x09;
inline constexpr int KEY_RP_ID = 0x0A;
// Reply members.
inline constexpr int RESULT_KEY_AGREEMENT = 0x01;
inline constexpr int RESULT_PIN_UV_TOKEN = 0x02;
inline constexpr int RESULT_PIN_RETRIES = 0x03;
inline constexpr int RESULT_POWER_CYCLE_STATE = 0x04;
inline constexpr int RESULT_UV_RETRIES = 0x05;
}  // namespace client_pin

// A reply without a member the exchange needs (the failed key look-up).
class MissingMemberError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class PinProtocol {
 public:
  struct Encapsulation {
    core::cbor::Map key_agreement;  // the platform's COSE_Key
    core::SecretBytes shared_secret;
  };

  virtual ~PinProtocol() = default;
  virtual int version() const noexcept = 0;
  // A fresh ephemeral key agreed with the authenticator's COSE_Key;
  // std::invalid_argument when that is no usable P-256 key.
  Encapsulation encapsulate(const core::cbor::Value& peer_cose_key) const;
  virtual core::SecretBytes kdf(std::span<const std::uint8_t> z) const = 0;
  // Block-aligned plaintext only (std::invalid_argument otherwise).
  virtual std::string encrypt(std::span<const std::uint8_t> key, std::string_view plaintext) const = 0;
  virtual std::string decrypt(std::span<const std::uint8_t> key, std::string_view ciphertext) const = 0;
  virtual std::string authenticate(std::span<const std::uint8_t> key, std::string_view message) const = 0;
  // The token unchanged when 16 or 32 bytes long; std::invalid_argument otherwise.
  std::string validate_token(std::string token) const;
};

class PinProtocolV1 : public PinProtocol {
 public:
  int version() const noexcept override { return 1; }
  core::SecretBytes kdf(std::span<const std::uint8_t> z) const override;
  std::string encrypt(std::span<const std::uint8_t> key, std::string_view plaintext) const override;
  std::string decrypt(std::span<const std::uint8_t> key, std::string_view ciphertext) const override;
  std::string authenticate(std::span<const std::uint8_t> key, std::string_view message) const override;
};

class PinProtocolV2 : public PinProtocol {
 public:
  explicit PinProtocolV2(RandomSource random = system_random()) : random_(std::move(random)) {}
  int version() const noexcept override { return 2; }
  core::SecretBytes kdf(std::span<const std::uint8_t> z) const override;
  std::string encrypt(std::span<const std::uint8_t> key, std::string_view plaintext) const override;
  std::string decrypt(std::span<const std::uint8_t> key, std::string_view ciphertext) const override;
  std::string authenticate(std::span<const std::uint8_t> key, std::string_view message) const override;

 private:
  RandomSource random_;
};

// The three operations a client-PIN object offers its callers.
class PinTokenClient {
 public:
  virtual ~PinTokenClient() = default;
  virtual std::shared_ptr<const PinProtocol> protocol() const = 0;
  virtual std::string get_pin_token(const std::string& pin, std::optional<std::uint8_t> permissions = std::nullopt,
                                    const std::optional<std::string>& permissions_rpid = std::nullopt) = 0;
  virtual std::string get_uv_token(std::optional<std::uint8_t> permissions = std::nullopt,
                                   const std::optional<std::string>& permissions_rpid = std::nullopt,
                                   const CancelEvent* event = nullptr, const OnKeepalive& on_keepalive = {}) = 0;
  // Retries, and the power-cycle state as sent (nullopt when absent).
  virtual std::pair<std::int64_t, std::optional<core::cbor::Value>> get_pin_retries() = 0;
};

// The client of CTAP 2.1: built only for a device whose getInfo options hold
// clientPin and whose protocols list one it knows (2 preferred, then 1).
class ClientPin : public PinTokenClient {
 public:
  // The CTAP 2.1 permission set.
  static constexpr std::uint8_t MAKE_CREDENTIAL = 0x01;
  static constexpr std::uint8_t GET_ASSERTION = 0x02;
  static constexpr std::uint8_t CREDENTIAL_MGMT = 0x04;
  static constexpr std::uint8_t BIO_ENROLL = 0x08;
  static constexpr std::uint8_t LARGE_BLOB_WRITE = 0x10;
  static constexpr std::uint8_t AUTHENTICATOR_CFG = 0x20;

  static bool is_supported(const Info& info);
  // std::invalid_argument when the device has no clientPin option or lists
  // no protocol this client knows. `protocol` given: used as it is.
  explicit ClientPin(Ctap2& ctap, std::shared_ptr<const PinProtocol> protocol = nullptr,
                     RandomSource random = system_random());

  std::shared_ptr<const PinProtocol> protocol() const override { return protocol_; }
  std::string get_pin_token(const std::string& pin, std::optional<std::uint8_t> permissions = std::nullopt,
                            const std::optional<std::string>& permissions_rpid = std::nullopt) override;
  std::string get_uv_token(std::optional<std::uint8_t> permissions = std::nullopt,
                           const std::optional<std::string>& permissions_rpid = std::nullopt,
                           const CancelEvent* event = nullptr, const OnKeepalive& on_keepalive = {}) override;
  std::pair<std::int64_t, std::optional<core::cbor::Value>> get_pin_retries() override;

  // getKeyAgreement and the protocol's encapsulation.
  PinProtocol::Encapsulation get_shared_secret();

 private:
  Ctap2& ctap_;
  std::shared_ptr<const PinProtocol> protocol_;
  bool supports_permissions_ = false;
};

namespace pin_detail {
// One authenticatorClientPIN request: protocol, subcommand, then the members given.
std::optional<core::cbor::Value> send_client_pin(Ctap2& ctap, int protocol, std::uint8_t subcommand,
                                                 core::cbor::Map members = {}, const CancelEvent* event = nullptr,
                                                 const OnKeepalive& on_keepalive = {});
// The first 16 bytes of SHA-256 over the PIN's UTF-8 bytes.
std::string pin_hash(const std::string& pin);
// The reply's member, or MissingMemberError.
const core::cbor::Value& member(const std::optional<core::cbor::Value>& reply, int key, const char* what);
// The token bytes of a reply member: a byte string, else std::invalid_argument.
std::string token_bytes(const core::cbor::Value& v);
// true when the getInfo options hold `name` as true.
bool option_true(const Info& info, const char* name);
}  // namespace pin_detail

}  // namespace talvenor::devices
