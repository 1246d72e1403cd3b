#pragma once

// Signed management commands: an organisation's instruction to one badge
// (release, relay policy, deny an agent, find, message, extension APDU, vendor
// command), signed with its anchor key. Also the two bodies this module owns
// (deny-agent, relay policy), the command classes, the badge's signed reply
// and the answer sealed to the console's envelope key. Pure: no clock, no
// counter, no key store, no I/O.
//
// Receipts and sealed answers bind SHA-256 of the command bytes exactly as
// sent: keep those bytes, never re-encode them from fields.

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::command {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using credential::Claims;

// --- bodies and classes ---

inline constexpr std::array<std::int64_t, 2> NOTIFY_OPS = {messages::MGMT_FIND, messages::MGMT_SHOW_MESSAGE};
inline constexpr std::size_t MAX_DENIED_AGENTS = 8;
inline constexpr std::size_t DENY_BODY_LEN = 16;

inline constexpr std::int64_t POLICY_ENFORCE = 0x01;
inline constexpr std::int64_t POLICY_WIRED_CLOSED = 0x02;
inline constexpr std::int64_t POLICY_LOCAL_PAIRING = 0x03;

extern const std::set<std::uint8_t> CRITICAL_EXT_INS;
extern const std::set<std::uint8_t> SEALED_EXT_INS;
extern const std::set<std::uint8_t> CRITICAL_VENDOR;
extern const std::set<std::uint8_t> SEALED_VENDOR;

bool is_notify(std::int64_t op) noexcept;

// std::invalid_argument "an agent kid is 8 bytes"; WireFormatError "u64 range"
// is out of reach with an unsigned 64-bit `until`.
Bytes deny_body(ByteView durer_kid, std::uint64_t until);
// std::invalid_argument "a deny command carries a kid and a time, 16 bytes".
std::pair<Bytes, std::uint64_t> parse_deny(ByteView body);

// std::invalid_argument "local_pairing is 0, 1 or 2".
Bytes policy_body(bool enforce, bool wired_closed = false, std::int64_t local_pairing = 0);
// One of the twelve canonical encodings, byte for byte.
bool policy_ok(ByteView body) noexcept;

struct PolicyFields {
  bool enforce = false;
  bool wired_closed = false;
  int local_pairing = 0;
  friend bool operator==(const PolicyFields&, const PolicyFields&) = default;
};
// Lenient: anything that does not decode reads as (false, false, 0).
PolicyFields policy_fields(ByteView policy) noexcept;
Bytes policy_answer(ByteView policy);
bool policy_wired_closed(ByteView policy) noexcept;

bool is_critical(std::int64_t op, ByteView body) noexcept;
bool is_sealed(std::int64_t op, ByteView body) noexcept;

// --- signed commands ---

inline constexpr std::int64_t COMMAND_VERSION = 1;
inline constexpr std::string_view COMMAND_CONTEXT = "talvenor/badgelink/command/v1";
inline constexpr std::size_t NONCE_LEN = 16;
inline constexpr std::uint64_t MAX_COMMAND_WINDOW = 604800;
inline constexpr std::array<std::uint8_t, 1> RELEASE_BODY = {0x00};
inline constexpr std::array<std::int64_t, 7> COMMAND_OPS = {
    messages::MGMT_EXT_APDU,   messages::MGMT_VENDOR, messages::MGMT_RELEASE,      messages::MGMT_SET_POLICY,
    messages::MGMT_DENY_DURER, messages::MGMT_FIND,   messages::MGMT_SHOW_MESSAGE};

inline constexpr std::int64_t _T_VERSION = 0x01;
inline constexpr std::int64_t _T_ORG = 0x02;
inline constexpr std::int64_t _T_ISSUER_KID = 0x03;
inline constexpr std::int64_t _T_BADGE = 0x04;
inline constexpr std::int64_t _T_COUNTER = 0x05;
inline constexpr std::int64_t _T_ISSUE = 0x06;
inline constexpr std::int64_t _T_NOT_AFTER = 0x07;
inline constexpr std::int64_t _T_OP = 0x08;
inline constexpr std::int64_t _T_BODY = 0x09;
inline constexpr std::int64_t _T_NONCE = 0x0A;
inline constexpr std::int64_t _T_SEAL_TO = 0x0B;
inline constexpr std::int64_t _T_SIG = 0xFF;
extern const std::set<std::int64_t> _KNOWN;

// An immutable command. Version and op are held wide so that encode reports
// "u8 range" instead of wrapping; lengths and body rules are checked by decode.
class SignedCommand {
 public:
  // CredentialError "optional claims: unique tags 0x40..0xFE, ascending".
  SignedCommand(std::string org_id, Bytes issuer_kid, Bytes badge_kid, std::uint64_t counter, std::uint64_t t_issue,
                std::uint64_t not_after, std::int64_t op, Bytes body, Bytes signature = {},
                std::int64_t version = COMMAND_VERSION, Bytes nonce = {}, Bytes seal_to = {}, Claims claims = {});

  const std::string& org_id() const noexcept { return org_id_; }
  const Bytes& issuer_kid() const noexcept { return issuer_kid_; }
  const Bytes& badge_kid() const noexcept { return badge_kid_; }
  std::uint64_t counter() const noexcept { return counter_; }
  std::uint64_t t_issue() const noexcept { return t_issue_; }
  std::uint64_t not_after() const noexcept { return not_after_; }
  std::int64_t op() const noexcept { return op_; }
  const Bytes& body() const noexcept { return body_; }
  const Bytes& signature() const noexcept { return signature_; }
  std::int64_t version() const noexcept { return version_; }
  const Bytes& nonce() const noexcept { return nonce_; }
  const Bytes& seal_to() const noexcept { return seal_to_; }
  const Claims& claims() const noexcept { return claims_; }

  wire::Fields _fields() const;
  Bytes signing_bytes() const;
  // CredentialError "command is not signed" unless the signature is 64 bytes.
  Bytes encode() const;
  // Every structural check; never looks at the signature, a clock or the counter.
  static SignedCommand decode(ByteView data);

  // A private key, or a function bound to a key store's sign(handle, data).
  SignedCommand sign_with(const credential::Signer& key) const;
  // CredentialError "command from another issuer", then ecdsa_verify's errors.
  void verify(ByteView anchor_pub) const;

  friend bool operator==(const SignedCommand&, const SignedCommand&) = default;

 private:
  std::string org_id_;
  Bytes issuer_kid_;
  Bytes badge_kid_;
  std::uint64_t counter_;
  std::uint64_t t_issue_;
  std::uint64_t not_after_;
  std::int64_t op_;
  Bytes body_;
  Bytes signature_;
  std::int64_t version_;
  Bytes nonce_;
  Bytes seal_to_;
  Claims claims_;
};

// --- receipts and replies ---

inline constexpr std::string_view RECEIPT_CONTEXT = "talvenor/badgelink/command-receipt/v1";
inline constexpr std::int64_t R_COUNTER = 0x01;
inline constexpr std::int64_t R_RESULT = 0x02;
inline constexpr std::int64_t R_RECEIPT = 0x03;
inline constexpr std::size_t RECEIPT_BYTES_LEN = 101;

struct CommandReceipt {
  std::uint64_t counter;
  Bytes result;
  Bytes signature;

  // std::out_of_range for an empty result (open_reply never returns one).
  std::int64_t kind() const;
  Bytes body() const;

  friend bool operator==(const CommandReceipt&, const CommandReceipt&) = default;
};

Bytes receipt_bytes(ByteView command, ByteView result);
Bytes encode_reply(std::uint64_t counter, ByteView result, ByteView signature);
CommandReceipt open_reply(ByteView owner_pub, ByteView command, ByteView reply);
Bytes release_reply_of(ByteView frame);

// --- sealed answers ---

inline constexpr std::string_view SEAL_LABEL = "talvenor/badgelink/sealed-answer/v1";
inline constexpr std::size_t SEAL_OVERHEAD = 80;
inline constexpr std::int64_t SA_EPH = 0x01;
inline constexpr std::int64_t SA_CIPHERTEXT = 0x02;

// Takes the 65-byte ephemeral point, answers the ECDH secret of the seal_to key.
using Ecdh = std::function<Bytes(ByteView)>;

// `eph_pub` and `z` are the caller's: a fresh ephemeral key for every sealing.
Bytes seal_answer(ByteView eph_pub, ByteView z, ByteView command, ByteView answer);
Bytes open_sealed(const Ecdh& ecdh, ByteView command, ByteView sealed);

}  // namespace talvenor::badgelink::command
