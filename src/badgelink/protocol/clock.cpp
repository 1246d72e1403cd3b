#include "badgelink/protocol/clock.h"

#include <algorithm>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"

namespace talvenor::badgelink::clock {

const std::set<std::int64_t> KNOWN = {T_VERSION, T_ORG, T_ISSUER_KID, T_EPOCH, T_ISSUE, T_NOT_AFTER, T_NONCE, T_SIG};

ClockEnvelope::ClockEnvelope(std::string org_id, Bytes issuer_kid, std::int64_t epoch, std::uint64_t t_issue,
                             std::uint64_t not_after, Bytes nonce, Bytes signature, std::int64_t version,
                             Claims claims)
    : org_id_(std::move(org_id)),
      issuer_kid_(std::move(issuer_kid)),
      epoch_(epoch),
      t_issue_(t_issue),
      not_after_(not_after),
      nonce_(std::move(nonce)),
      signature_(std::move(signature)),
      version_(version),
      claims_(std::move(claims)) {
  credential::check_optional(claims_);
}

wire::Fields ClockEnvelope::fields() const {
  wire::Fields f;
  f[T_VERSION] = wire::u8(version_);
  f[T_ORG] = wire::bytes_of(org_id_);
  f[T_ISSUER_KID] = issuer_kid_;
  f[T_EPOCH] = wire::u32(epoch_);
  f[T_ISSUE] = wire::u64(t_issue_);
  f[T_NOT_AFTER] = wire::u64(not_after_);
  if (!nonce_.empty()) f[T_NONCE] = nonce_;
  for (const auto& [tag, value] : claims_) f[tag] = value;
  return f;
}

Bytes ClockEnvelope::signing_bytes() const {
  const Bytes tlv = wire::encode_tlv(fields());
  Bytes out(CLOCK_CONTEXT.size() + tlv.size());
  std::copy(CLOCK_CONTEXT.begin(), CLOCK_CONTEXT.end(), out.begin());
  std::copy(tlv.begin(), tlv.end(), out.begin() + static_cast<std::ptrdiff_t>(CLOCK_CONTEXT.size()));
  return out;
}

Bytes ClockEnvelope::encode() const {
  if (signature_.size() != crypto::SIG_LEN) throw CredentialError("clock envelope is not signed");
  wire::Fields f = fields();
  f[T_SIG] = signature_;
  return wire::encode_tlv(f);
}

ClockEnvelope ClockEnvelope::decode(ByteView data) {
  wire::TlvFields items = wire::decode_tlv(data);
  Claims claims = credential::split_optional(items, KNOWN, "clock envelope");
  const std::uint8_t version = wire::read_u8(items.at(T_VERSION));
  if (version != CLOCK_VERSION) throw UnsupportedVersion("clock envelope version " + std::to_string(version));
  std::string org = wire::read_text(items.at(T_ORG));
  Bytes& kid = items.at(T_ISSUER_KID);
  const std::uint32_t epoch = wire::read_u32(items.at(T_EPOCH));
  const std::uint64_t t_issue = wire::read_u64(items.at(T_ISSUE));
  const std::uint64_t not_after = wire::read_u64(items.at(T_NOT_AFTER));
  const auto nonce = items.find(T_NONCE);
  Bytes& sig = items.at(T_SIG);
  ClockEnvelope env(std::move(org), std::move(kid), epoch, t_issue, not_after,
                    nonce == items.end() ? Bytes{} : std::move(nonce->second), std::move(sig), version,
                    std::move(claims));
  if (!env.nonce_.empty() && env.nonce_.size() != NONCE_LEN) {
    throw CredentialError("clock nonce has the wrong length");
  }
  if (not_after < t_issue) throw CredentialError("clock window ends before it starts");
  return env;
}

ClockEnvelope ClockEnvelope::sign_with(const Signer& signer) const {
  return ClockEnvelope(org_id_, issuer_kid_, epoch_, t_issue_, not_after_, nonce_, signer.sign(signing_bytes()),
                       version_, claims_);
}

void ClockEnvelope::verify(ByteView anchor_pub) const {
  if (credential::kid_of(anchor_pub) != issuer_kid_) throw CredentialError("clock envelope from another issuer");
  credential::ecdsa_verify_cached(anchor_pub, signing_bytes(), signature_);
}

Bytes enrollment_clock_nonce(ByteView salt_result) {
  static constexpr std::string_view kInfo = "talvenor/badgelink/enroll-clock/v1";
  const auto out = crypto::hkdf(salt_result, {},
                                ByteView(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()), NONCE_LEN);
  return Bytes(out.begin(), out.end());
}

}  // namespace talvenor::badgelink::clock
