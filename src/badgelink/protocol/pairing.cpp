/*
 * Derives the pairing values and turns tickets into bytes and back. A pairing's code and session
 * keys all come from the same z and th through HKDF, kept apart by their info labels. For a
 * remembered PC the keys form a chain: badge_key feeds ticket_key, which mixes in the encoded
 * ticket, and the result keys session_mac. Both ends must feed identical bytes in identical order,
 * or their results differ.
 */
#include "badgelink/protocol/pairing.h"

#include <cstdio>

#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::pairing {

// Computed from PAIR_BASE_SEED and PAIR_BASE_COUNTER; the tests recompute it.
const std::array<std::uint8_t, crypto::PUBKEY_LEN> PAIR_BASE = {
    0x04, 0x38, 0x28, 0xe6, 0x7e, 0x48, 0xdb, 0x7f, 0xd4, 0xca, 0x04, 0xb4, 0x07, 0x9d, 0xf0, 0x28, 0x50,
    0xd8, 0xb9, 0xf8, 0x86, 0x37, 0xa0, 0x45, 0xfa, 0xb9, 0x8e, 0x9e, 0x68, 0x49, 0xaa, 0xb0, 0x57,
    0xd1, 0x5b, 0x60, 0xdf, 0x68, 0x23, 0x34, 0x6b, 0x7c, 0xb9, 0x09, 0xe9, 0x59, 0x0e, 0x65, 0x2b,
    0x3c, 0x10, 0x1f, 0xa8, 0x5f, 0xac, 0x18, 0xd9, 0xa8, 0xcb, 0x67, 0x3c, 0x28, 0xbf, 0xd6, 0x30};

namespace {

ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Joins the parts end to end with no lengths between them, so the order in which a caller lists
// them is part of the format.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

Bytes commit(ByteView eph_pub, ByteView nonce) { return crypto::sha256(concat({view(COMMIT_CONTEXT), eph_pub, nonce})); }

Bytes reveal_signing_bytes(ByteView th_key, ByteView eph_pub, ByteView nonce) {
  return concat({view(SIG_CONTEXT), th_key, eph_pub, nonce});
}

std::string pair_code(ByteView z, ByteView th) {
  const auto d = crypto::hkdf(z, th, view(CODE_INFO), 4);
  const std::uint32_t n = wire::read_u32(d);
  // The remainder keeps six digits and %06u pads with zeros: n = 4294967295 gives "967295" and n =
  // 1000042 gives "000042". Six digits and the final NUL fit in the eight bytes.
  char out[8];
  std::snprintf(out, sizeof out, "%06u", n % 1000000U);
  return out;
}

std::pair<crypto::SecretBytes, crypto::SecretBytes> session_keys(ByteView z, ByteView th) {
  return {crypto::hkdf(z, th, view(messages::SESSION_RELAY_INFO), 16),
          crypto::hkdf(z, th, view(messages::SESSION_MGMT_INFO), 16)};
}

crypto::SecretBytes badge_key(ByteView device_base_secret, std::int64_t generation, std::int64_t owner_epoch) {
  // Each number takes four fixed bytes, so a change in either one gives a new badge key and with
  // it new ticket keys.
  const Bytes info = concat({view(BADGE_KEY_INFO), wire::u32(generation), wire::u32(owner_epoch)});
  return crypto::hkdf(device_base_secret, {}, info, 32);
}

crypto::SecretBytes ticket_key(ByteView k_badge, ByteView ticket) {
  const Bytes mac = crypto::hmac_sha256(k_badge, concat({view(TICKET_CONTEXT), ticket}));
  // HMAC-SHA256 gives 32 bytes, of which the first 16 become the key.
  return crypto::SecretBytes(mac.begin(), mac.begin() + 16);
}

Bytes session_mac(ByteView k_ticket, ByteView role, ByteView salt) {
  return crypto::hmac_sha256(k_ticket, concat({view(TICKET_MAC_CONTEXT), role, salt}));
}

Bytes Ticket::encode() const {
  wire::Fields f;
  f[_T_VERSION] = wire::u8(version);
  f[_T_BADGE] = badge_kid;
  f[_T_DURER] = durer_kid;
  // The seven values take 1 + 8 + 8 + 8 + 8 + 4 + 4 = 41 bytes when both kids have 8, and the TLV
  // framing brings that to TICKET_LEN, 62.
  f[_T_NOT_BEFORE] = wire::u64(not_before);
  f[_T_NOT_AFTER] = wire::u64(not_after);
  f[_T_GENERATION] = wire::u32(generation);
  f[_T_EPOCH] = wire::u32(owner_epoch);
  return wire::encode_tlv(f);
}

Ticket Ticket::decode(ByteView data) {
  const wire::TlvFields f = wire::decode_tlv(data);
  Ticket t;
  t.badge_kid = f.at(_T_BADGE);
  t.durer_kid = f.at(_T_DURER);
  t.not_before = wire::read_u64(f.at(_T_NOT_BEFORE));
  t.not_after = wire::read_u64(f.at(_T_NOT_AFTER));
  t.generation = wire::read_u32(f.at(_T_GENERATION));
  t.owner_epoch = wire::read_u32(f.at(_T_EPOCH));
  t.version = wire::read_u8(f.at(_T_VERSION));
  if (t.version != TICKET_VERSION || t.badge_kid.size() != 8 || t.durer_kid.size() != 8) {
    throw CredentialError("not a ticket this badge issues");
  }
  // Encoding the parsed fields again must give back the input, lengths included, so one ticket has
  // one accepted spelling. That matters because ticket_key is computed over the bytes, not the
  // fields.
  const Bytes again = t.encode();
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) {
    throw CredentialError("ticket is not canonical");
  }
  return t;
}

void PairedPeer::require_scope(Scope needed) const {
  // Every needed bit must be held, not just one of them: a peer with RELAY and OBSERVE passes for
  // either or both, but not for one of these joined with a scope it lacks.
  if ((scope & needed) != needed) {
    throw ScopeDenied("paired PCs have scope " + credential::to_text(scope) + ", not " + credential::to_text(needed));
  }
}

}  // namespace talvenor::badgelink::pairing
