/*
 * Plays the badge's half of a pairing and of a ticket handshake, keeping transcripts in the same
 * order as the PC so that both ends reach equal codes and session keys. For a pairing, key_frame
 * comes first, then accept_reveal, and only then done and session_after, which use the secret and
 * hash saved there. For a ticket session, msg1 must precede msg3, which redoes the PC's derivation
 * from the stored msg1 and the received msg2.
 */
#include "badgelink/agent/durer_pairing_fake.h"

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"

namespace talvenor::badgelink::durer_pairing {

namespace m = messages;

namespace {

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes label(std::string_view s) { return wire::bytes_of(s); }

}  // namespace

PairingBadge::PairingBadge(std::int64_t allows_value)
    : allows(allows_value), tr_(label(pairing::PAIR_TRANSCRIPT)) {}

Bytes PairingBadge::key_frame(const Bytes& hello, wire::Fields extra) {
  hello_ = hello;
  tr_.append(hello);
  wire::Fields f{{m::P_EPHEMERAL, crypto::public_bytes(eph)}, {m::P_NONCE, nonce}, {m::P_ALLOWS, wire::u8(allows)}};
  // Replacement works by tag, so an extra P_ALLOWS of 7 takes the place of the default 2. The
  // altered frame is what enters the transcript, which keeps both ends in step.
  for (auto& [tag, value] : extra) f[tag] = std::move(value);
  Bytes frame = wire::Frame(m::PAIR_KEY, f).encode();
  tr_.append(frame);
  return frame;
}

void PairingBadge::accept_reveal(const Bytes& reveal) {
  const wire::Frame h = wire::Frame::decode(hello_);
  const wire::Frame r = wire::Frame::decode(reveal);
  const Bytes& pc_eph = r.get(m::P_EPHEMERAL);
  const Bytes& pc_nonce = r.get(m::P_NONCE);
  if (pairing::commit(pc_eph, pc_nonce) != h.get(m::P_COMMIT)) throw CredentialError("commitment does not open");
  // Verified against the hash before the reveal is appended, since that is the state in which the
  // PC signed.
  crypto::ecdsa_verify(h.get(m::P_MACHINE_PUB), pairing::reveal_signing_bytes(tr_.hash(), pc_eph, pc_nonce),
                       r.get(m::P_SIG));
  time_envelope = r.get_opt(m::P_CLOCK);
  tr_.append(reveal);
  th_reveal_ = tr_.hash();
  z_ = crypto::ecdh(eph, pc_eph);
  code = pairing::pair_code(z_, th_reveal_);
}

// Leaves the transcript alone, so a test can make several done frames in one attempt;
// session_after then takes the one the PC accepted.
Bytes PairingBadge::done(const wire::Fields& inner, std::optional<Bytes> z_override) {
  const crypto::SecretBytes z = z_override ? crypto::SecretBytes(z_override->begin(), z_override->end()) : z_;
  const Bytes ct = channel::seal(z, th_reveal_, label(pairing::DONE_INFO), m::PAIR_DONE, wire::encode_tlv(inner));
  return wire::Frame(m::PAIR_DONE, {{m::P_CIPHERTEXT, ct}}).encode();
}

// Needs the stored hello for the machine key. Each call draws a new ticket key and overwrites
// `ticket` and `k_ticket`, which tests compare with the PC's result.
wire::Fields PairingBadge::remembered(std::int64_t days, std::uint64_t now) {
  const Bytes machine_pub = wire::Frame::decode(hello_).get(m::P_MACHINE_PUB);
  pairing::Ticket t{credential::kid_of(crypto::public_bytes(eph)), credential::kid_of(machine_pub), now,
                    now + static_cast<std::uint64_t>(days) * pairing::DAY, 1, 0};
  ticket = t.encode();
  k_ticket = crypto::random_bytes(16);
  return {{m::D_DAYS, wire::u32(days)}, {m::D_TICKET, ticket}, {m::D_K_TICKET, k_ticket}};
}

session::SecureSession PairingBadge::session_after(const Bytes& done_frame) const {
  transcript::Transcript t = tr_;
  t.append(done_frame);
  auto [k_relay, k_mgmt] = pairing::session_keys(z_, t.hash());
  return session::SecureSession(std::move(k_relay), std::move(k_mgmt), "badge");
}

Bytes TicketBadge::msg1(wire::Fields extra) {
  eph_ = crypto::generate_p256();
  // Set after the extras, so a case cannot override the ephemeral key that msg3 relies on.
  extra[m::S_EPHEMERAL] = crypto::public_bytes(*eph_);
  msg1_ = wire::Frame(m::SESSION_MSG1, std::move(extra)).encode();
  return msg1_;
}

// Passing "durer" as the role yields a MAC with the right key but the wrong label, which the PC
// must refuse. The transcript is rebuilt on each call, so the same msg2 can be answered again
// under another role.
Bytes TicketBadge::msg3(const Bytes& msg2, std::string_view role) {
  const wire::Frame f = wire::Frame::decode(msg2);
  const crypto::SecretBytes z = crypto::ecdh(*eph_, f.get(m::S_EPHEMERAL));
  transcript::Transcript t(label(m::SESSION_TRANSCRIPT));
  t.append(msg1_);
  const Bytes salt2 = crypto::sha256(cat({t.hash(), f.get(m::S_EPHEMERAL)}));
  msg2_inner = wire::decode_tlv(
      channel::open_(z, salt2, label(m::SESSION_HS_INFO), m::SESSION_MSG2, f.get(m::S_CIPHERTEXT)));
  const Bytes signed_bytes = cat({label(m::SESSION_SIG_CONTEXT), salt2, crypto::sha256(msg2_inner.at(m::S_TICKET))});
  if (!crypto::ct_equal(msg2_inner.at(m::S_MAC), pairing::session_mac(k_ticket_, label("durer"), signed_bytes))) {
    throw CredentialError("the PC did not prove the ticket's key");
  }
  crypto::ecdsa_verify(msg2_inner.at(m::S_SUBJECT), signed_bytes, msg2_inner.at(m::S_SIG));
  t.append(msg2);
  const Bytes salt3 = t.hash();
  const Bytes inner = wire::encode_tlv({{m::S_MAC, pairing::session_mac(k_ticket_, label(role), salt3)}});
  Bytes out = wire::Frame(m::SESSION_MSG3, {{m::S_CIPHERTEXT, channel::seal(z, salt3, label(m::SESSION_HS_INFO),
                                                                            m::SESSION_MSG3, inner)}})
                  .encode();
  t.append(out);
  session_id = t.hash();
  auto [k_relay, k_mgmt] = pairing::session_keys(z, session_id);
  // Replaces the session from an earlier call, so `session` and `session_id` belong to the latest
  // msg3.
  session.emplace(std::move(k_relay), std::move(k_mgmt), "badge");
  return out;
}

}  // namespace talvenor::badgelink::durer_pairing
