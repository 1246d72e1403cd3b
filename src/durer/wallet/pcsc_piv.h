#pragma once

// PIV over PC/SC: the card application of a hardware wallet behind a
// smart-card reader.
//
//   durer::PcscPivConnection piv("Talvenor");   // reader name pattern
//   piv.connect();                               // context, readers, SELECT
//   piv.verify_pin("123456");
//   std::string sig = piv.sign("9c", piv::KEY_TYPE_ECCP256, digest);
//   piv.disconnect();                            // also done by the destructor
//
// A connection is used by one thread at a time. The card stays shared (no
// PC/SC transaction); the hardware wallet serialises its own card sequences.
// A card reset met by a transmission is recovered on a fixed ladder of
// reconnects, then the command is sent once more.
//
// Byte strings are std::string.

#include <array>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/x509v3.h>

#include "core/clock.h"
#include "core/pkey.h"
#include "durer/wallet/wallet_provider.h"
#include "platform/smartcard.h"

namespace talvenor::durer {

namespace piv {

inline constexpr const char* LOGGER = "durer.providers.pcsc_piv";

inline constexpr std::array<std::uint8_t, 5> PIV_AID = {0xA0, 0x00, 0x00, 0x03, 0x08};
inline constexpr std::uint8_t INS_VERIFY = 0x20;
inline constexpr std::uint8_t INS_GENERATE_ASYMMETRIC = 0x47;
inline constexpr std::uint8_t INS_AUTHENTICATE = 0x87;
inline constexpr std::uint8_t INS_GET_DATA = 0xCB;
inline constexpr std::uint8_t INS_PUT_DATA = 0xDB;
inline constexpr std::uint8_t INS_GET_VERSION = 0xFD;
inline constexpr std::uint8_t PIN_P2 = 0x80;
inline constexpr std::uint8_t SLOT_CARD_MANAGEMENT = 0x9B;
inline constexpr std::uint8_t MGMT_KEY_TDES = 0x03;

inline constexpr std::uint8_t KEY_TYPE_RSA2048 = 0x07;
inline constexpr std::uint8_t KEY_TYPE_RSA4096 = 0x16;
inline constexpr std::uint8_t KEY_TYPE_ECCP256 = 0x11;
inline constexpr std::uint8_t KEY_TYPE_ECCP384 = 0x14;

// Ordered tables (look-ups are exact).
inline constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> ALGO_TO_KEY_TYPE = {{
    {"RSA2048", KEY_TYPE_RSA2048},
    {"RSA4096", KEY_TYPE_RSA4096},
    {"ECCP256", KEY_TYPE_ECCP256},
    {"ECCP384", KEY_TYPE_ECCP384},
}};
inline constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> SLOT_TO_BYTE = {{
    {"9a", 0x9A},
    {"9c", 0x9C},
    {"9d", 0x9D},
    {"9e", 0x9E},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> SLOT_TO_OBJECT_ID = {{
    {"9a", "\x5F\xC1\x05"},
    {"9c", "\x5F\xC1\x0A"},
    {"9d", "\x5F\xC1\x0B"},
    {"9e", "\x5F\xC1\x01"},
}};

std::optional<std::uint8_t> key_type_for(std::string_view upper_name);
std::optional<std::uint8_t> slot_byte(std::string_view slot);
std::optional<std::string_view> slot_object_id(std::string_view slot);

// The code that counts as a card reset: the platform's SCARD_W_RESET_CARD.
// SCARD_E_NOT_TRANSACTED (0x80100016) is an ordinary failure.
inline constexpr platform::smartcard::Status SCARD_W_RESET_CARD = platform::smartcard::SCARD_W_RESET_CARD;

// Bounds of the GET RESPONSE chain of one command.
inline constexpr int MAX_GET_RESPONSE_EXCHANGES = 64;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 64 * 1024;

// ---------------------------------------------------------------- BER-TLV

using TlvList = std::vector<std::pair<std::uint32_t, std::string>>;

// Tag in one to three bytes, length in short or 81/82/83 form.
// std::out_of_range for a tag of 2^24 or more or a value of 2^24 bytes or more.
std::string tlv_encode(std::uint32_t tag, std::string_view value);
// Top-level elements. Lengths past the end take what remains. std::out_of_range
// when the input ends inside a tag or before a length byte, or for a tag of
// more than three bytes.
TlvList tlv_decode(std::string_view data);
std::optional<std::string> tlv_find(std::string_view data, std::uint32_t tag);

// ---------------------------------------------------------------- errors

// A card refused a command: "PIV error SW=6A82 (INS=0xcb)".
class PivError : public DeviceError {
 public:
  PivError(int sw1, int sw2, int ins = 0);
  int sw1 = 0;
  int sw2 = 0;
  int sw = 0;
  int ins = 0;
};

// A card that reset did not come back.
class CardResetRecoveryError : public DeviceError {
 public:
  explicit CardResetRecoveryError(const std::string& message, std::optional<std::string> reader = std::nullopt);
  std::optional<std::string> reader;
};

// ---------------------------------------------------------------- DER

std::string der_length(std::size_t length);  // std::overflow_error from 2^24
std::string der_wrap(std::uint8_t tag, std::string_view value);
std::string der_sequence(std::string_view contents);
// Big-endian unsigned magnitude (leading zero bytes allowed) as a DER INTEGER.
std::string der_integer(std::string_view magnitude);
std::string der_integer(std::uint64_t value);
std::string der_bitstring(std::string_view data);
std::string der_null();
// std::invalid_argument for a non-numeric arc or fewer than two arcs.
std::string der_oid_bytes(std::string_view oid_str);
std::string der_context_constructed(int tag_num, std::string_view value);
// 0x0C, the DER length, the bytes (long form above 127 bytes).
std::string der_utf8_string(std::string_view text);

std::string sig_algorithm_identifier(std::string_view algorithm);
core::pkey::Digest hash_for_algorithm(std::string_view algorithm);
std::string build_digest_info(std::string_view algorithm, std::string_view digest);
// SEQUENCE { SEQUENCE { hash OID, NULL }, OCTET STRING digest }.
std::string digest_info(std::string_view hash_oid, std::string_view digest);
// SHA-1/256/384/512 of `data`.
std::string digest(core::pkey::Digest kind, std::string_view data);
// Python's str.encode("ascii") refusal, as std::invalid_argument.
void require_ascii(std::string_view text);

// The public key of a GENERATE response (7F 49 template); DeviceError for a
// missing element, std::invalid_argument for an unknown name, core::pkey::PkeyError
// for what OpenSSL refuses.
core::pkey::Key parse_public_key_from_generate_response(std::string_view resp_data, std::string_view algorithm);

// Names for the certificate-request builder.
struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct GeneralNamesDeleter {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesDeleter>;
// Appends a UTF8String attribute ("2.5.4.3", value); throws DeviceError when
// OpenSSL refuses it.
void add_name_attribute(X509_NAME* name, const char* oid, std::string_view value);
// The user principal name otherName, its value a UTF8String with a DER length.
void add_upn(GENERAL_NAMES* names, std::string_view upn);
void add_email(GENERAL_NAMES* names, std::string_view email);
void add_dns(GENERAL_NAMES* names, std::string_view dns);

}  // namespace piv

// Anything that signs with a key it holds: the PIV card, a PKCS#11 token.
// For RSA the message is a DigestInfo and the result the finished PKCS#1 v1.5
// signature; for EC the message is the digest and the result DER.
class PivSigner {
 public:
  virtual ~PivSigner() = default;
  virtual std::string sign(const std::string& slot, int key_type, std::string_view message) = 0;
};

namespace piv {
// A PKCS#10 request signed by `signer` (called once). `san_names` may be
// null; an empty password adds no attribute. std::invalid_argument for a
// non-ASCII password or an unknown algorithm (before the signer is asked).
std::string build_csr_with_piv(PivSigner& piv, const std::string& slot, std::string_view algorithm,
                               const core::pkey::Key& public_key, const X509_NAME* subject_name,
                               const GENERAL_NAMES* san_names = nullptr,
                               const std::optional<std::string>& challenge_password = std::nullopt);
}  // namespace piv

class PcscPivConnection final : public PivSigner {
 public:
  static constexpr int MAX_RESET_RETRIES = 6;
  static constexpr std::uint8_t PIN_POLICY_TAG = 0xAA;
  static constexpr std::uint8_t TOUCH_POLICY_TAG = 0xAB;
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 3> PIN_POLICIES = {{
      {"never", 1}, {"once", 2}, {"always", 3}}};
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 3> TOUCH_POLICIES = {{
      {"never", 1}, {"always", 2}, {"cached", 3}}};

  explicit PcscPivConnection(std::string reader_pattern = "",
                             platform::smartcard::SmartCardApi& api = platform::smartcard::system_smartcard(),
                             core::Sleeper& sleeper = core::system_sleeper());
  ~PcscPivConnection() override;
  PcscPivConnection(const PcscPivConnection&) = delete;
  PcscPivConnection& operator=(const PcscPivConnection&) = delete;

  // `claim` runs for each reader tried, after SCardConnect and before its
  // SELECT: a caller serialising card sequences takes the reader's lock there.
  void connect(const std::function<void(const std::string& reader)>& claim = {});
  void disconnect() noexcept;

  std::vector<std::string> candidate_readers(const std::vector<std::string>& readers) const;
  struct Answer {
    std::string data;
    int sw1 = 0;
    int sw2 = 0;
  };
  Answer transmit(std::string_view apdu, bool retried = false);
  std::string send_apdu(int cla, int ins, int p1, int p2, std::string_view data = {},
                        std::optional<int> le = std::nullopt);
  void select_piv();
  void recover_from_card_reset();
  std::string describe_reset_failure() const;

  // Card commands.
  void verify_pin(std::string_view pin);
  void authenticate_mgmt_key(std::string_view key_hex);
  std::string generate_key_pair(const std::string& slot, const std::string& algorithm,
                                const std::string& pin_policy = "default", const std::string& touch_policy = "default");
  std::optional<std::string> get_certificate(const std::string& slot);
  void put_certificate(const std::string& slot, std::string_view cert_der);
  void delete_certificate(const std::string& slot);
  std::string sign(const std::string& slot, int key_type, std::string_view message) override;

  const std::string& reader_pattern() const noexcept { return reader_pattern_; }
  bool last_apdu_was_keygen() const noexcept { return last_apdu_was_keygen_; }
  std::optional<platform::smartcard::Context> hcontext() const noexcept { return hcontext_; }
  std::optional<platform::smartcard::CardHandle> hcard() const noexcept { return hcard_; }
  const std::optional<std::string>& reader_name() const noexcept { return reader_name_; }

 private:
  enum class OnReset { kRecoverAndResend, kRecoverAndFail };
  Answer transmit_impl(std::string_view apdu, bool retried, OnReset on_reset);
  std::string send_one(std::string_view apdu, int ins, OnReset on_reset);
  platform::smartcard::Protocol protocol() const noexcept;

  std::string reader_pattern_;
  bool last_apdu_was_keygen_ = false;
  std::optional<platform::smartcard::Context> hcontext_;
  std::optional<platform::smartcard::CardHandle> hcard_;
  std::optional<std::string> reader_name_;
  // The protocol the last connect or reconnect settled on; every transmit uses it.
  std::uint32_t active_protocol_ = static_cast<std::uint32_t>(platform::smartcard::Protocol::T1);
  platform::smartcard::SmartCardApi& api_;
  core::Sleeper& sleeper_;
};

namespace piv::detail {
// Log lines of the module (pcsc_piv_log.cpp).
void log_debug(const std::string& message);
void log_info(const std::string& message);
void log_warning(const std::string& message);
}  // namespace piv::detail

}  // namespace talvenor::durer
