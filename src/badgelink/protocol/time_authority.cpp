/*
 * Checks signed time envelopes against a set of time authority keys, and derives the nonce used
 * for time during pairing. The built-in key arrives as hex in a macro, is validated and decoded at
 * compile time, and reaches verify_time through TIME_KEYS, which is indexed by key id. The
 * overload taking a map lets a caller supply other keys.
 */
#include "badgelink/protocol/time_authority.h"

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"

#ifndef TALVENOR_TIME_AUTHORITY_KEY
#error "TALVENOR_TIME_AUTHORITY_KEY must name the time authority's public point"
#endif

namespace talvenor::badgelink::time_authority {

namespace {

constexpr std::string_view kKeyHex = TALVENOR_TIME_AUTHORITY_KEY;

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Has to hold before key_bytes runs, since hex_digit returns -1 for other characters and that
// would be mixed into a byte.
constexpr bool valid_key_hex() {
  if (kKeyHex.size() != 2 * crypto::PUBKEY_LEN || kKeyHex[0] != '0' || kKeyHex[1] != '4') return false;
  for (const char c : kKeyHex) {
    if (hex_digit(c) < 0) return false;
  }
  return true;
}
static_assert(valid_key_hex(), "TALVENOR_TIME_AUTHORITY_KEY: 130 hex digits of an uncompressed point (04...)");

constexpr std::array<std::uint8_t, crypto::PUBKEY_LEN> key_bytes() {
  std::array<std::uint8_t, crypto::PUBKEY_LEN> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // High digit first: "3f" gives 3 * 16 + 15 = 63.
    out[i] = static_cast<std::uint8_t>(hex_digit(kKeyHex[2 * i]) * 16 + hex_digit(kKeyHex[2 * i + 1]));
  }
  return out;
}

constexpr auto kKey = key_bytes();

}  // namespace

const Bytes& STAGING_1() {
  static const Bytes key(kKey.begin(), kKey.end());
  return key;
}

const KeyMap& TIME_KEYS() {
  // Built on first call, so there is no dependence on the initialisation order of other files.
  static const KeyMap keys = keys_from({STAGING_1()});
  return keys;
}

KeyMap keys_from(std::initializer_list<Bytes> pubs) {
  KeyMap out;
  // Keys with the same id collapse into one entry, the later one winning.
  for (const Bytes& pub : pubs) out[credential::kid_of(pub)] = pub;
  return out;
}

clock::ClockEnvelope verify_time(ByteView blob) { return verify_time(blob, TIME_KEYS()); }

clock::ClockEnvelope verify_time(ByteView blob, const KeyMap& map) {
  clock::ClockEnvelope env = clock::ClockEnvelope::decode(blob);
  if (env.org_id() != TIME_ORG) throw CredentialError("not a time authority envelope");
  // The envelope's key id only selects a candidate; the signature is then checked against the key
  // from the map.
  const auto it = map.find(env.issuer_kid());
  if (it == map.end()) throw CredentialError("a time authority key this badge does not know");
  env.verify(it->second);
  if (!env.fresh()) throw CredentialError("a time authority envelope must answer a nonce");
  return env;
}

Bytes pair_time_nonce(ByteView badge_nonce) {
  static constexpr std::string_view kInfo = "talvenor/badgelink/pair-time/v1";
  // The length is checked before derivation because HKDF takes input of any length and would hide
  // a wrong one behind a well-sized result.
  if (badge_nonce.size() != clock::NONCE_LEN) throw CredentialError("pairing nonce has the wrong length");
  // Deterministic, so two sides holding the same badge nonce get the same value, while kInfo keeps
  // it distinct from other uses of that nonce.
  const auto out = crypto::hkdf(badge_nonce, {},
                                ByteView(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()),
                                clock::NONCE_LEN);
  return Bytes(out.begin(), out.end());
}

}  // namespace talvenor::badgelink::time_authority
