#pragma once

// The badge link credential: a record signed by an organisation's issuing key
// that binds a subject's P-256 key to an organisation, a type, a scope set and a
// validity window, with optional claims. Also what every signed record shares:
// the key id of a public key, the optional claim rules, the PC-name claim and
// the signer (a private key or a key store's signing function).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::credential {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Claims = std::vector<std::pair<std::int64_t, Bytes>>;

inline constexpr std::int64_t OPTIONAL_CLAIM_MIN = 0x40;
inline constexpr std::int64_t T_SIG = 0xFF;  // signature tag; claims stay below it

// First 8 bytes of SHA-256 of exactly `public_key`; checks nothing.
Bytes kid_of(ByteView public_key);

// CredentialError "optional claims: unique tags 0x40..0xFE, ascending".
void check_optional(const Claims& claims);
// The claims (tags 0x40..0xFE, ascending) of a decoded record whose own tags
// are `required`; a tag below 0x40 outside `required` fails with CredentialError
// "<what> carries unknown required field <tag>". Tag 0xFF is never a claim.
Claims split_optional(const wire::Fields& fields, const std::set<std::int64_t>& required,
                      const std::string& what = "credential");

// What a paired PC may do: flags combined with | and tested with &.
enum class Scope : std::uint32_t {
  NONE = 0,
  RELAY = 1,
  OBSERVE = 2,
  OPS = 4,
  ENROLL_RELAY = 8,
  PRESENCE = 16,
};

constexpr Scope operator|(Scope a, Scope b) noexcept {
  return static_cast<Scope>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr Scope operator&(Scope a, Scope b) noexcept {
  return static_cast<Scope>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr bool any(Scope s) noexcept { return s != Scope::NONE; }

// "<Scope.RELAY|OBSERVE: 3>": members in ascending bit order, then bits
// without a member in decimal ("<Scope.RELAY|32: 33>"); "<Scope.NONE: 0>".
std::string to_text(Scope s);

inline constexpr std::int64_t CLAIM_PC_NAME = 0x40;
inline constexpr std::size_t PC_NAME_MAX = 32;  // bytes of UTF-8

// 1 to PC_NAME_MAX bytes of strict UTF-8 without C0 controls, DEL or C1 controls.
bool pc_name_ok(ByteView value) noexcept;
// The claim value for a computer name: stripped of white space, cut to
// PC_NAME_MAX bytes and then back to its longest showable head.
// std::invalid_argument "not a showable computer name: '<name>'" when nothing is left.
Bytes pc_name_claim(std::string_view name);

// Signs data with ECDSA P-256 over SHA-256, raw r‖s: either a private key
// (deterministic nonces) or a function the caller binds to a key store's
// signing, e.g. [&store, handle](ByteView d) { return store.sign(handle, d); }.
class Signer {
 public:
  using SignFunction = std::function<Bytes(ByteView)>;

  // Shares the key (its reference count), so the signer may outlive `key`.
  Signer(const crypto::PrivateKey& key);  // NOLINT: a key is a signer
  Signer(std::shared_ptr<const crypto::PrivateKey> key);  // NOLINT
  Signer(SignFunction sign);  // NOLINT: so is a key store's signing

  // The 64-byte signature of `data`; the signing function's errors pass through.
  Bytes sign(ByteView data) const;
  bool is_key() const noexcept { return std::holds_alternative<std::shared_ptr<const crypto::PrivateKey>>(form_); }

 private:
  std::variant<std::shared_ptr<const crypto::PrivateKey>, SignFunction> form_;
};

// load_public of `point` (its errors too), remembered per thread for the last
// few points: loading a point costs about a third of a signature check, and
// verifiers check many records against the same anchor.
std::shared_ptr<const crypto::PublicKey> cached_public(ByteView point);
// crypto::ecdsa_verify, same order and failures, over cached_public.
void ecdsa_verify_cached(ByteView point, ByteView data, ByteView sig);

enum class CredType : std::uint8_t {
  DEVICE = 1,
  MEMBERSHIP = 2,
  DURER = 3,
  BRIDGE = 4,
};

inline constexpr std::int64_t T_VERSION = 0x01;
inline constexpr std::int64_t T_TYPE = 0x02;
inline constexpr std::int64_t T_SUBJECT = 0x03;
inline constexpr std::int64_t T_ISSUER_KID = 0x04;
inline constexpr std::int64_t T_ORG = 0x05;
inline constexpr std::int64_t T_SCOPE = 0x06;
inline constexpr std::int64_t T_NOT_BEFORE = 0x07;
inline constexpr std::int64_t T_NOT_AFTER = 0x08;
inline constexpr std::int64_t T_SUBJECT_KID = 0x09;
inline constexpr std::int64_t CRED_VERSION = 1;
// The credential's own tags; 0x0A..0x3F are refused on decode.
extern const std::set<std::int64_t> REQUIRED_TAGS;

// An immutable credential. Times are whole Unix seconds; `not_after` is the
// first second no longer valid. Widths of version and scope are checked when
// the record is turned into bytes ("u8 range", "u32 range").
class Credential {
 public:
  // CredentialError "optional claims: unique tags 0x40..0xFE, ascending".
  Credential(CredType cred_type, Bytes subject, Bytes issuer_kid, std::string org_id, Scope scope,
             std::uint64_t not_before, std::uint64_t not_after, Bytes signature = {},
             std::int64_t version = CRED_VERSION, Claims claims = {});

  CredType cred_type() const noexcept { return cred_type_; }
  const Bytes& subject() const noexcept { return subject_; }
  const Bytes& issuer_kid() const noexcept { return issuer_kid_; }
  const std::string& org_id() const noexcept { return org_id_; }
  Scope scope() const noexcept { return scope_; }
  std::uint64_t not_before() const noexcept { return not_before_; }
  std::uint64_t not_after() const noexcept { return not_after_; }
  const Bytes& signature() const noexcept { return signature_; }
  std::int64_t version() const noexcept { return version_; }
  const Claims& claims() const noexcept { return claims_; }

  // Among the claims only: a body tag or 0xFF gives nullopt.
  std::optional<Bytes> claim(std::int64_t tag) const;
  // Claim 0x40 as text when pc_name_ok accepts it.
  std::optional<std::string> pc_name() const;
  Bytes subject_kid() const;

  Bytes signing_bytes() const;
  // CredentialError "credential is not signed" unless the signature is 64 bytes.
  Bytes encode() const;
  static Credential decode(ByteView data);

  Credential signed_by(const Signer& signer) const;
  void verify(ByteView issuer_pubkey, std::uint64_t now, std::int64_t not_before_skew = 0) const;
  // CredentialExpired "credential not yet valid" / "credential expired".
  void check_validity(std::uint64_t now, std::int64_t not_before_skew = 0) const;
  void verify_signature(ByteView issuer_pubkey) const;
  // ScopeDenied "credential lacks scope <Scope...>".
  void require_scope(Scope needed) const;

  friend bool operator==(const Credential&, const Credential&) = default;

 private:
  wire::Fields body_fields() const;

  CredType cred_type_;
  Bytes subject_;
  Bytes issuer_kid_;
  std::string org_id_;
  Scope scope_;
  std::uint64_t not_before_;
  std::uint64_t not_after_;
  Bytes signature_;
  std::int64_t version_;
  Claims claims_;
};

}  // namespace talvenor::badgelink::credential
