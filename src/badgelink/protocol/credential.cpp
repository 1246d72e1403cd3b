/*
 * Builds, signs, encodes, decodes and checks credentials that tie a subject's public key to an
 * organisation, a scope and a time window. A new credential goes through signed_by, which signs
 * the bytes made from body_fields, and then encode, which adds the signature to those same fields.
 * A received one enters through decode, which checks its form but not its signature; verify then
 * tests it against an issuer key and the clock, and require_scope against a wanted permission.
 * Signature checks reuse public keys from a small per-thread cache.
 */
#include "badgelink/protocol/credential.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "badgelink/protocol/errors.h"
#include "core/crypto.h"
#include "core/p256.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::badgelink::credential {

Bytes kid_of(ByteView public_key) {
  Bytes digest = core::crypto::sha256(public_key);
  digest.resize(8);
  return digest;
}

void check_optional(const Claims& claims) {
  // Starting one below the range lets a single comparison catch low, repeated and descending tags:
  // after 0x40 and 0x42, a second 0x42 fails because it is not above `last`.
  std::int64_t last = OPTIONAL_CLAIM_MIN - 1;
  for (const auto& [tag, value] : claims) {
    if (tag <= last || tag >= T_SIG) throw CredentialError("optional claims: unique tags 0x40..0xFE, ascending");
    last = tag;
  }
}

// Refuses unknown low tags but does not notice missing ones; the caller finds those when it reads
// its fields.
Claims split_optional(const wire::Fields& fields, const std::set<std::int64_t>& required, const std::string& what) {
  for (const auto& [tag, value] : fields) {
    if (tag < OPTIONAL_CLAIM_MIN && !required.contains(tag)) {
      throw CredentialError(what + " carries unknown required field " + std::to_string(tag));
    }
  }
  Claims claims;
  for (const auto& [tag, value] : fields) {
    if (tag >= OPTIONAL_CLAIM_MIN && tag < T_SIG) claims.emplace_back(tag, value);
  }
  // A std::map walks in ascending order already; kept explicit for any map.
  std::stable_sort(claims.begin(), claims.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return claims;
}

std::string to_text(Scope s) {
  static const std::pair<Scope, const char*> kMembers[] = {{Scope::RELAY, "RELAY"},
                                                           {Scope::OBSERVE, "OBSERVE"},
                                                           {Scope::OPS, "OPS"},
                                                           {Scope::ENROLL_RELAY, "ENROLL_RELAY"},
                                                           {Scope::PRESENCE, "PRESENCE"}};
  const auto value = static_cast<std::uint32_t>(s);
  if (value == 0) return "<Scope.NONE: 0>";
  std::string names;
  // `rest` keeps the bits no member has claimed: 37 gives RELAY and OPS, leaves 32, and prints as
  // "<Scope.RELAY|OPS|32: 37>".
  std::uint32_t rest = value;
  for (const auto& [member, name] : kMembers) {
    if (any(s & member)) {
      if (!names.empty()) names += "|";
      names += name;
      rest &= ~static_cast<std::uint32_t>(member);
    }
  }
  if (rest != 0) {
    if (!names.empty()) names += "|";
    names += std::to_string(rest);
  }
  return "<Scope." + names + ": " + std::to_string(value) + ">";
}

bool pc_name_ok(ByteView value) noexcept {
  if (value.empty() || value.size() > PC_NAME_MAX) return false;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto d = platform::utf8::decode(value.data() + i, value.size() - i);
    if (!d.valid) return false;
    // Tested on the code point, not on bytes: 0x80 to 0x9F also occur as continuation bytes of
    // ordinary characters.
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return false;
    i += d.len;
  }
  return true;
}

Bytes pc_name_claim(std::string_view name) {
  const std::string_view stripped = core::pytext::strip(name);
  // The cut counts bytes and may split a character: 31 ASCII letters and a two-byte letter are cut
  // to 32 bytes, then the loop drops the stray lead byte and leaves 31. A control character inside
  // the name likewise ends it there, so "ab", a tab and "cd" become "ab".
  Bytes out(stripped.begin(), stripped.begin() + std::min(stripped.size(), PC_NAME_MAX));
  while (!out.empty() && !pc_name_ok(out)) out.pop_back();
  if (out.empty()) throw std::invalid_argument("not a showable computer name: " + core::pytext::repr_str(name));
  return out;
}

namespace {

std::shared_ptr<const crypto::PrivateKey> share(const crypto::PrivateKey& key) {
  // The added reference belongs to the second wrapper made below around the same EVP_PKEY, so it
  // must be taken before that wrapper exists.
  if (key.get() == nullptr || EVP_PKEY_up_ref(key.get()) != 1) throw std::invalid_argument("signer without a key");
  return std::make_shared<const crypto::PrivateKey>(key.get());
}

}  // namespace

Signer::Signer(const crypto::PrivateKey& key) : form_(share(key)) {}

Signer::Signer(std::shared_ptr<const crypto::PrivateKey> key) : form_(std::move(key)) {
  if (!std::get<0>(form_)) throw std::invalid_argument("signer without a key");
}

Signer::Signer(SignFunction sign) : form_(std::move(sign)) {
  if (!std::get<1>(form_)) throw std::invalid_argument("signer without a signing function");
}

Bytes Signer::sign(ByteView data) const {
  // The constructors refuse a null key, which is why the pointer is dereferenced without a test.
  if (const auto* key = std::get_if<0>(&form_)) return crypto::ecdsa_sign(**key, data);
  return std::get<1>(form_)(data);
}

// Slots are refilled in turn, and a hit does not change that turn: a fifth distinct point replaces
// the first even if that one was just used. The shared pointer keeps a returned key alive after
// its slot is refilled. Being thread_local, the cache needs no lock.
std::shared_ptr<const crypto::PublicKey> cached_public(ByteView point) {
  struct Entry {
    Bytes point;
    std::shared_ptr<const crypto::PublicKey> key;
  };
  constexpr std::size_t kEntries = 4;
  thread_local std::array<Entry, kEntries> cache;
  thread_local std::size_t next = 0;
  for (const Entry& e : cache) {
    // A null key marks an unused slot; without that test an empty point would match one and return
    // null.
    if (e.key && std::equal(e.point.begin(), e.point.end(), point.begin(), point.end())) return e.key;
  }
  // Loaded before a slot is touched, so a point that fails to load evicts nothing.
  auto key = std::make_shared<const crypto::PublicKey>(crypto::load_public(point));
  Entry& slot = cache[next];
  next = (next + 1) % kEntries;
  slot.point.assign(point.begin(), point.end());
  slot.key = key;
  return key;
}

void ecdsa_verify_cached(ByteView point, ByteView data, ByteView sig) {
  // The length is tested first, so a missing signature fails before the point is loaded.
  if (sig.size() != crypto::SIG_LEN) throw CryptoError("signature must be " + std::to_string(crypto::SIG_LEN) + " bytes");
  if (!core::p256::verify(*cached_public(point), data, sig)) throw CryptoError("ECDSA verification failed");
}

// Listing T_SIG does not make it mandatory: decode turns an absent signature into an empty one.
const std::set<std::int64_t> REQUIRED_TAGS = {T_VERSION, T_TYPE,     T_SUBJECT,   T_ISSUER_KID,  T_ORG,
                                              T_SCOPE,   T_NOT_BEFORE, T_NOT_AFTER, T_SUBJECT_KID, T_SIG};

Credential::Credential(CredType cred_type, Bytes subject, Bytes issuer_kid, std::string org_id, Scope scope,
                       std::uint64_t not_before, std::uint64_t not_after, Bytes signature, std::int64_t version,
                       Claims claims)
    : cred_type_(cred_type),
      subject_(std::move(subject)),
      issuer_kid_(std::move(issuer_kid)),
      org_id_(std::move(org_id)),
      scope_(scope),
      not_before_(not_before),
      not_after_(not_after),
      signature_(std::move(signature)),
      version_(version),
      claims_(std::move(claims)) {
  // Checks the member, since the parameter has been moved from.
  check_optional(claims_);
}

std::optional<Bytes> Credential::claim(std::int64_t tag) const {
  for (const auto& [t, value] : claims_) {
    if (t == tag) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Credential::pc_name() const {
  for (const auto& [t, value] : claims_) {
    if (t == CLAIM_PC_NAME) {
      // Claims given to the constructor or decoded have not passed through pc_name_claim, so the
      // bytes are tested here; a bad name reads as absent and does not invalidate the credential.
      if (!pc_name_ok(value)) return std::nullopt;
      return std::string(value.begin(), value.end());
    }
  }
  return std::nullopt;
}

Bytes Credential::subject_kid() const { return kid_of(subject_); }

// Leaves the signature out, as it cannot cover itself. Claims cannot overwrite a body field,
// because the constructor keeps their tags at 0x40 or above.
wire::Fields Credential::body_fields() const {
  wire::Fields f;
  f[T_VERSION] = wire::u8(version_);
  f[T_TYPE] = wire::u8(static_cast<std::int64_t>(cred_type_));
  f[T_SUBJECT] = subject_;
  f[T_ISSUER_KID] = issuer_kid_;
  f[T_ORG] = wire::bytes_of(org_id_);
  f[T_SCOPE] = wire::u32(static_cast<std::int64_t>(static_cast<std::uint32_t>(scope_)));
  f[T_NOT_BEFORE] = wire::u64(not_before_);
  f[T_NOT_AFTER] = wire::u64(not_after_);
  f[T_SUBJECT_KID] = kid_of(subject_);
  for (const auto& [tag, value] : claims_) f[tag] = value;
  return f;
}

Bytes Credential::signing_bytes() const { return wire::encode_tlv(body_fields()); }

Bytes Credential::encode() const {
  if (signature_.size() != crypto::SIG_LEN) throw CredentialError("credential is not signed");
  wire::Fields f = body_fields();
  f[T_SIG] = signature_;
  return wire::encode_tlv(f);
}

namespace {

std::optional<CredType> cred_type_of(std::uint8_t v) {
  // Relies on the enumerators being contiguous: 0 and 5 are refused.
  if (v >= static_cast<std::uint8_t>(CredType::DEVICE) && v <= static_cast<std::uint8_t>(CredType::BRIDGE)) {
    return static_cast<CredType>(v);
  }
  return std::nullopt;
}

}  // namespace

Credential Credential::decode(ByteView data) {
  wire::TlvFields fields = wire::decode_tlv(data);
  Claims claims = split_optional(fields, REQUIRED_TAGS);
  const std::uint8_t version = wire::read_u8(fields.at(T_VERSION));
  // Comes after split_optional, so a record of version 2 that also carries tag 0x0A fails on the
  // tag.
  if (version != CRED_VERSION) throw UnsupportedVersion("credential version " + std::to_string(version));
  const std::uint8_t type_byte = wire::read_u8(fields.at(T_TYPE));
  const auto type = cred_type_of(type_byte);
  if (!type) throw CredentialError("malformed credential field", std::to_string(type_byte) + " is not a valid CredType");
  Bytes& subject = fields.at(T_SUBJECT);
  Bytes& issuer_kid = fields.at(T_ISSUER_KID);
  std::string org = wire::read_text(fields.at(T_ORG));
  const auto scope = static_cast<Scope>(wire::read_u32(fields.at(T_SCOPE)));
  const std::uint64_t not_before = wire::read_u64(fields.at(T_NOT_BEFORE));
  const std::uint64_t not_after = wire::read_u64(fields.at(T_NOT_AFTER));
  const auto sig = fields.find(T_SIG);
  // The values move out of the field map; only the subject kid is read after this.
  Credential cred(*type, std::move(subject), std::move(issuer_kid), std::move(org), scope, not_before, not_after,
                  sig == fields.end() ? Bytes{} : std::move(sig->second), version, std::move(claims));
  if (cred.subject_.size() != crypto::PUBKEY_LEN) throw CredentialError("bad subject key length");
  const auto kid = fields.find(T_SUBJECT_KID);
  // The received kid is only compared, not stored; body_fields derives it again from the subject.
  if (kid == fields.end() || kid->second != kid_of(cred.subject_)) throw CredentialError("subject kid mismatch");
  return cred;
}

// issuer_kid_ must already be the kid of the signer's public key, or verify_signature will refuse
// the result. An earlier signature is replaced.
Credential Credential::signed_by(const Signer& signer) const {
  Credential out = *this;
  out.signature_ = signer.sign(signing_bytes());
  return out;
}

void Credential::verify(ByteView issuer_pubkey, std::uint64_t now, std::int64_t not_before_skew) const {
  verify_signature(issuer_pubkey);
  check_validity(now, not_before_skew);
}

// The skew moves only the start: with not_before 1000 and a skew of 10, 990 is accepted and 989 is
// not. The end stays exact: with not_after 2000, 1999 passes and 2000 fails.
void Credential::check_validity(std::uint64_t now, std::int64_t not_before_skew) const {
  // 128-bit so that a skew near the ends of the range neither wraps nor overflows.
  const __int128 start = static_cast<__int128>(now) + not_before_skew;
  if (start < static_cast<__int128>(not_before_)) throw CredentialExpired("credential not yet valid");
  if (now >= not_after_) throw CredentialExpired("credential expired");
}

void Credential::verify_signature(ByteView issuer_pubkey) const {
  // Reports a wrong issuer key as such, before any curve arithmetic.
  if (kid_of(issuer_pubkey) != issuer_kid_) throw CredentialError("issuer kid does not match issuer key");
  // The signed bytes are encoded afresh from the members, so any change to body_fields or its
  // encoding invalidates existing signatures.
  ecdsa_verify_cached(issuer_pubkey, signing_bytes(), signature_);
}

void Credential::require_scope(Scope needed) const {
  // Every needed bit must be present: holding RELAY (1) when RELAY|OPS (5) is needed gives 1, not
  // 5, and is denied. Needing NONE always passes.
  if ((scope_ & needed) != needed) throw ScopeDenied("credential lacks scope " + to_text(needed));
}

}  // namespace talvenor::badgelink::credential
