#pragma once

// The clock envelope: a signed statement of an issuer's time (`t_issue`), the
// end of its validity (`not_after`) and the issuer's clock epoch, optionally
// bound to a badge's challenge nonce. Badges set their clocks only from these.
// Also the nonce that ties an enrollment's envelope to that enrollment.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::clock {

using wire::Bytes;
using wire::ByteView;
using credential::Claims;
using credential::Signer;

inline constexpr std::int64_t CLOCK_VERSION = 1;
inline constexpr std::string_view CLOCK_CONTEXT = "talvenor/badgelink/clock/v1";
inline constexpr std::size_t NONCE_LEN = 16;
inline constexpr std::uint64_t MAX_UNCHALLENGED_FORWARD = 604800;  // seconds: seven days

inline constexpr std::int64_t T_VERSION = 1;
inline constexpr std::int64_t T_ORG = 2;
inline constexpr std::int64_t T_ISSUER_KID = 3;
inline constexpr std::int64_t T_EPOCH = 4;
inline constexpr std::int64_t T_ISSUE = 5;
inline constexpr std::int64_t T_NOT_AFTER = 6;
inline constexpr std::int64_t T_NONCE = 7;
inline constexpr std::int64_t T_SIG = 0xFF;
// The tags that are not optional claims.
extern const std::set<std::int64_t> KNOWN;

// An immutable envelope. An empty nonce is an unchallenged envelope (tag 7 is
// then left out). Widths of version and epoch are checked when turned into bytes.
class ClockEnvelope {
 public:
  // CredentialError of check_optional for a bad claim list.
  ClockEnvelope(std::string org_id, Bytes issuer_kid, std::int64_t epoch, std::uint64_t t_issue,
                std::uint64_t not_after, Bytes nonce = {}, Bytes signature = {}, std::int64_t version = CLOCK_VERSION,
                Claims claims = {});

  const std::string& org_id() const noexcept { return org_id_; }
  const Bytes& issuer_kid() const noexcept { return issuer_kid_; }
  std::int64_t epoch() const noexcept { return epoch_; }
  std::uint64_t t_issue() const noexcept { return t_issue_; }
  std::uint64_t not_after() const noexcept { return not_after_; }
  const Bytes& nonce() const noexcept { return nonce_; }
  const Bytes& signature() const noexcept { return signature_; }
  std::int64_t version() const noexcept { return version_; }
  const Claims& claims() const noexcept { return claims_; }

  // The nonce is exactly NONCE_LEN bytes.
  bool fresh() const noexcept { return nonce_.size() == NONCE_LEN; }
  // Every field but the signature, with the claims.
  wire::Fields fields() const;
  // CLOCK_CONTEXT then the TLV of fields().
  Bytes signing_bytes() const;
  // CredentialError "clock envelope is not signed" unless the signature is 64 bytes.
  Bytes encode() const;
  static ClockEnvelope decode(ByteView data);

  ClockEnvelope sign_with(const Signer& signer) const;
  // CredentialError "clock envelope from another issuer", then ecdsa_verify's failures.
  void verify(ByteView anchor_pub) const;

  friend bool operator==(const ClockEnvelope&, const ClockEnvelope&) = default;

 private:
  std::string org_id_;
  Bytes issuer_kid_;
  std::int64_t epoch_;
  std::uint64_t t_issue_;
  std::uint64_t not_after_;
  Bytes nonce_;
  Bytes signature_;
  std::int64_t version_;
  Claims claims_;
};

// HKDF-SHA-256 of the enrollment transcript hash, info "talvenor/badgelink/enroll-clock/v1", 16 bytes.
Bytes enrollment_clock_nonce(ByteView salt_result);

}  // namespace talvenor::badgelink::clock
