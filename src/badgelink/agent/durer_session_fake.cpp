/*
 * Plays the badge's half of one handshake, so the PC's responder can be tested against real keys
 * and frames. The messages feed one running transcript, whose hash at successive points salts the
 * sealing of msg2, the sealing of msg3 and finally the session keys. msg1 must run before msg3,
 * which reads the ephemeral key and the encoded bytes that msg1 stored. transport() drives the
 * same calls from incoming requests and then answers management records.
 */
#include "badgelink/agent/durer_session_fake.h"

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/transcript.h"

namespace talvenor::badgelink::durer_session {

namespace m = messages;

namespace {

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// The label's SHA-256 digest serves as the private key, so equal labels give equal keys.
crypto::PrivateKey fixed_key(std::string_view label) {
  return crypto::load_private(crypto::sha256(wire::bytes_of(label)));
}

Bytes TestOrg::issue(credential::CredType type, const Bytes& subject, std::uint64_t not_before,
                     std::uint64_t not_after, credential::Scope scope) const {
  return credential::Credential(type, subject, credential::kid_of(anchor_pub), "acme", scope, not_before, not_after)
      .signed_by(anchor)
      .encode();
}

Bytes TestOrg::clock_envelope(std::uint64_t t_issue, std::uint64_t not_after, const Bytes& nonce) const {
  return clock::ClockEnvelope("acme", credential::kid_of(anchor_pub), 1, t_issue, not_after, nonce)
      .sign_with(anchor)
      .encode();
}

ScriptedBadge::ScriptedBadge(const TestOrg& org, std::string_view owner_label)
    : owner(fixed_key(owner_label)),
      membership(org.issue(credential::CredType::MEMBERSHIP, crypto::public_bytes(owner))) {}

Bytes ScriptedBadge::msg1(wire::Fields extra) {
  eph_ = crypto::generate_p256();
  // Assigned after the caller's fields, so an S_EPHEMERAL in `extra` is overwritten by the fresh
  // key.
  extra[m::S_EPHEMERAL] = crypto::public_bytes(*eph_);
  msg1_ = wire::Frame(m::SESSION_MSG1, std::move(extra)).encode();
  return msg1_;
}

Bytes ScriptedBadge::msg3(const Bytes& msg2) {
  const wire::Frame f = wire::Frame::decode(msg2);
  const crypto::SecretBytes z_raw = crypto::ecdh(*eph_, f.get(m::S_EPHEMERAL));
  transcript::Transcript t(wire::bytes_of(m::SESSION_TRANSCRIPT));
  t.append(msg1_);
  // salt2 covers msg1 and the PC's ephemeral key but not all of msg2, since the ciphertext it
  // opens is itself part of msg2.
  const Bytes salt2 = crypto::sha256(cat({t.hash(), f.get(m::S_EPHEMERAL)}));
  msg2_inner = wire::decode_tlv(
      channel::open_(z_raw, salt2, wire::bytes_of(m::SESSION_HS_INFO), m::SESSION_MSG2, f.get(m::S_CIPHERTEXT)));
  const Bytes& pc_cred = msg2_inner.at(m::S_CRED);
  const auto pc = credential::Credential::decode(pc_cred);
  crypto::ecdsa_verify(pc.subject(), cat({wire::bytes_of(m::SESSION_SIG_CONTEXT), salt2, crypto::sha256(pc_cred)}),
                       msg2_inner.at(m::S_SIG));

  // Appended only after salt2 is taken; salt3 then binds the signature and the sealing to the
  // whole of msg2.
  t.append(msg2);
  const Bytes salt3 = t.hash();
  const Bytes sig =
      crypto::ecdsa_sign(owner, cat({wire::bytes_of(m::SESSION_SIG_CONTEXT), salt3, crypto::sha256(membership)}));
  const Bytes sealed = channel::seal(z_raw, salt3, wire::bytes_of(m::SESSION_HS_INFO), m::SESSION_MSG3,
                                     wire::encode_tlv({{m::S_CRED, membership}, {m::S_SIG, sig}}));
  Bytes out = wire::Frame(m::SESSION_MSG3, {{m::S_CIPHERTEXT, sealed}}).encode();
  // msg3 joins the transcript before the id is taken, so the id and both channel keys depend on
  // all three messages.
  t.append(out);
  session_id = t.hash();
  session.emplace(crypto::hkdf(z_raw, session_id, wire::bytes_of(m::SESSION_RELAY_INFO), 16),
                  crypto::hkdf(z_raw, session_id, wire::bytes_of(m::SESSION_MGMT_INFO), 16), "badge");
  return out;
}

std::function<std::optional<Bytes>(const Bytes&)> ScriptedBadge::transport() {
  return [this](const Bytes& request) -> std::optional<Bytes> {
    sent.push_back(request);
    if (request.empty()) return msg1(msg1_extra);
    // A missing session means the handshake is still open, so the first non-empty request is taken
    // as msg2.
    if (!session) return msg3(request);
    const auto [ch, plain] = session->open(request);
    requests.push_back(plain);
    if (!reply) return std::nullopt;
    const auto [kind, body] = records::decode(plain);
    return seal(reply(kind, body));
  };
}

Bytes ScriptedBadge::seal(const Bytes& record) { return session->seal(record, session::CH_MGMT); }

}  // namespace talvenor::badgelink::durer_session
