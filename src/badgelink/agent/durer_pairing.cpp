/*
 * Builds and consumes the PC's frames for a pairing and for a later ticket handshake, and derives
 * session keys from a shared secret and the frames exchanged. In both flows a transcript takes the
 * raw frames in wire order, and its hash at each stage feeds the signatures, the sealing and the
 * final keys, so an append out of place breaks agreement with the badge. The calls must run as
 * hello, reveal, finish, or as handle_msg1, handle_msg3. The secret kept in z_ or ctx_ gates the
 * last call; a refused last frame normally leaves it in place, while success clears it.
 */
#include "badgelink/agent/durer_pairing.h"

#include <cstdio>

#include "badgelink/agent/badge_clock.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::durer_pairing {

namespace m = messages;

namespace {

// Joins the parts with no lengths or separators, so their order is part of what gets hashed or
// signed. Temporaries such as tr.hash() may be passed, since they live until the calling
// expression ends and the bytes are copied before that.
Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes label(std::string_view s) { return wire::bytes_of(s); }

std::string ended_text(std::int64_t reason) {
  switch (reason) {
    case pairing::ENDED_DECLINED: return "the pairing was declined on the badge";
    case pairing::ENDED_WRONG_CODES: return "three wrong codes were typed on the badge";
    case pairing::ENDED_TIMED_OUT: return "the code was not entered on the badge in time";
    case pairing::ENDED_LINK_LOST: return "the badge's link dropped during the pairing: pair it again";
    default: return "the badge ended the pairing (" + std::to_string(reason) + ")";
  }
}

}  // namespace

PairingEnded::PairingEnded(std::int64_t reason) : StateError(NAME, ended_text(reason), {}), reason_(reason) {}

std::string error_text(const std::exception& e) {
  const auto* b = dynamic_cast<const BadgeLinkError*>(&e);
  return std::string(b ? b->class_name() : "Exception") + ": " + e.what();
}

// `time_error` is written only on failure, so a source that returns none leaves no text behind.
// Nothing thrown by the source escapes, which keeps a broken time source from stopping the
// handshake.
std::optional<Bytes> _ask_time(const TimeSource& time_source, ByteView nonce,
                               std::optional<std::string>& time_error) {
  if (!time_source) return std::nullopt;
  try {
    return time_source(Bytes(nonce.begin(), nonce.end()));
  } catch (const std::exception& e) {
    // The pairing or session goes on without signed time; the failure is kept as text.
    time_error = error_text(e);
  } catch (...) {
    time_error = "Exception: unknown error";
  }
  return std::nullopt;
}

// Decodes the ticket again on each call and lets a decoding error through. Tickets placed here by
// finish have already passed that decoding once.
std::uint64_t PairingResult::not_after() const {
  if (!ticket || ticket->empty()) return 0;
  return pairing::Ticket::decode(*ticket).not_after;
}

// --- pairing initiator ---

DurerPairing::DurerPairing(Signer signer, Bytes machine_pub, PairingOptions options)
    : signer_(std::move(signer)),
      machine_pub_(std::move(machine_pub)),
      name_(options.name.begin(),
            options.name.begin() + static_cast<std::ptrdiff_t>(std::min(options.name.size(), pairing::MAX_NAME))),
      clock_(options.clock ? std::move(options.clock) : NowFunction(durer_session::system_now)),
      eph_(crypto::generate_p256()),
      nonce_(crypto::random_bytes(pairing::NONCE_LEN)),
      tr_(label(pairing::PAIR_TRANSCRIPT)),
      time_source_(std::move(options.time_source)) {}

// Sends a commitment to the ephemeral key and nonce instead of the values themselves, so the badge
// chooses its key without seeing them and the PC cannot change them later. Call it once per
// attempt, because each call appends another frame to the transcript.
Bytes DurerPairing::hello() {
  const Bytes eph_pub = crypto::public_bytes(eph_);
  Bytes frame = wire::Frame(m::PAIR_HELLO, {{m::P_MACHINE_PUB, machine_pub_},
                                            {m::P_COMMIT, pairing::commit(eph_pub, nonce_)},
                                            {m::P_NAME, name_},
                                            {m::P_TIME, wire::u64(clock_())}})
                    .encode();
  tr_.append(frame);
  return frame;
}

Bytes DurerPairing::reveal(ByteView key_frame) {
  const wire::Frame key = wire::Frame::decode(key_frame);
  if (key.msg_type() != m::PAIR_KEY) throw StateError("expected PAIR_KEY");
  const Bytes& badge_eph = key.get(m::P_EPHEMERAL);
  // Called for its check alone: a malformed point throws here, before `allows` or the transcript
  // changes.
  crypto::load_public(badge_eph);
  allows = wire::read_u8(key.get(m::P_ALLOWS));
  tr_.append(key_frame);
  const Bytes eph_pub = crypto::public_bytes(eph_);
  // The signature covers the hash of hello and the key frame. The reveal cannot be included,
  // because it carries the signature; the badge must therefore verify before appending the reveal.
  wire::Fields fields{{m::P_EPHEMERAL, eph_pub},
                      {m::P_NONCE, nonce_},
                      {m::P_SIG, durer_session::_sign(signer_, pairing::reveal_signing_bytes(tr_.hash(), eph_pub, nonce_))}};
  const Bytes time_nonce = time_authority::pair_time_nonce(key.get(m::P_NONCE));
  // An empty envelope still counts as one, because the test is whether the source returned a
  // value. The envelope is added before encoding, so the transcript covers it and the code and
  // session keys depend on it.
  if (auto env = _ask_time(time_source_, time_nonce, time_error)) {
    fields[m::P_CLOCK] = std::move(*env);
    brought_time = true;
  }
  Bytes frame = wire::Frame(m::PAIR_REVEAL, std::move(fields)).encode();
  tr_.append(frame);
  // Setting z_ is what lets finish proceed. The code is computed after the reveal was appended, so
  // it depends on all three frames, and a difference in any of them shows as different codes.
  z_ = crypto::ecdh(eph_, badge_eph);
  code = pairing::pair_code(*z_, tr_.hash());
  return frame;
}

PairingResult DurerPairing::finish(ByteView done_frame) {
  if (!z_) throw StateError("no code shown yet");
  const wire::Frame done = wire::Frame::decode(done_frame);
  if (done.msg_type() != m::PAIR_DONE) throw StateError("expected PAIR_DONE");
  // Hash over hello, key and reveal, which the badge also used when sealing. The done frame joins
  // the transcript later, for the session keys.
  const Bytes th_reveal = tr_.hash();
  const wire::TlvFields inner = wire::decode_tlv(
      channel::open_(*z_, th_reveal, label(pairing::DONE_INFO), m::PAIR_DONE, done.get(m::P_CIPHERTEXT)));
  if (const auto ended = inner.find(m::D_ENDED); ended != inner.end()) {
    // Cleared before the reason is read, so the attempt closes even if the reason is malformed: a
    // two-byte reason throws a width error, and a further finish then reports that no code is
    // shown.
    z_.reset();
    throw PairingEnded(wire::read_u8(ended->second));
  }
  const std::int64_t days = wire::read_u32(inner.at(m::D_DAYS));
  std::optional<Bytes> ticket, k_ticket;
  // With 0 days a ticket or key in the frame is ignored and the result carries neither. With more,
  // both are required and the key must be 16 bytes.
  if (days > 0) {
    if (const auto t = inner.find(m::D_TICKET); t != inner.end()) ticket = t->second;
    if (const auto k = inner.find(m::D_K_TICKET); k != inner.end()) k_ticket = k->second;
    if (!ticket || !k_ticket || k_ticket->size() != 16) {
      throw CredentialError("a remembered pairing without its ticket");
    }
    pairing::Ticket::decode(*ticket);
  }
  // Works on a copy so that a frame refused above, or a failure in key derivation, leaves tr_ and
  // z_ as they were and the right frame can still be tried.
  transcript::Transcript tr = tr_;
  tr.append(done_frame);
  const Bytes th = tr.hash();
  auto [k_relay, k_mgmt] = pairing::session_keys(*z_, th);
  tr_ = std::move(tr);
  z_.reset();
  PairingResult result;
  result.days = days;
  result.session = std::make_shared<session::SecureSession>(std::move(k_relay), std::move(k_mgmt), "durer");
  result.session_id = th;
  result.ticket = std::move(ticket);
  result.k_ticket = std::move(k_ticket);
  return result;
}

// --- ticket sessions ---

TicketSession::TicketSession(Bytes ticket, Bytes k_ticket, Signer signer, Bytes machine_pub, TicketOptions options)
    : ticket_(std::move(ticket)),
      k_ticket_(core::secret_take(k_ticket)),
      signer_(std::move(signer)),
      machine_pub_(std::move(machine_pub)),
      clock_(options.clock ? std::move(options.clock) : NowFunction(durer_session::system_now)),
      time_source_(std::move(options.time_source)) {}

Bytes TicketSession::handle_msg1(ByteView raw) {
  const wire::Frame msg1 = wire::Frame::decode(raw);
  if (msg1.msg_type() != m::SESSION_MSG1) throw StateError("expected SESSION_MSG1");
  const Bytes& badge_eph = msg1.get(m::S_EPHEMERAL);
  crypto::load_public(badge_eph);
  clock_flags = wire::read_u8(msg1.get_opt(m::S_CLOCK_STATE, Bytes{0}));
  std::optional<Bytes> env;
  // Both conditions are needed: a clock state of 1 with a nonce asks the source, while 0x0E with a
  // nonce does not, and neither does a state of 1 without one.
  if ((clock_flags & badge_clock::FLAG_NEEDS_FRESH) && msg1.fields().contains(m::S_TIME_NONCE)) {
    env = _ask_time(time_source_, msg1.get(m::S_TIME_NONCE), time_error);
  }
  const crypto::PrivateKey eph = crypto::generate_p256();
  const Bytes eph_pub = crypto::public_bytes(eph);
  crypto::SecretBytes z = crypto::ecdh(eph, badge_eph);
  transcript::Transcript tr(label(m::SESSION_TRANSCRIPT));
  tr.append(raw);
  // Binds msg1 and the PC's new ephemeral key before msg2 exists as a frame. The badge can rebuild
  // it because that key travels in msg2 outside the sealed part.
  const Bytes salt2 = crypto::sha256(cat({tr.hash(), eph_pub}));
  // The signature and the MAC cover these same bytes, so the machine key and the ticket key both
  // vouch for this exchange and, through its hash, for this ticket.
  const Bytes signed_bytes = cat({label(m::SESSION_SIG_CONTEXT), salt2, crypto::sha256(ticket_)});
  wire::Fields inner{{m::S_SIG, durer_session::_sign(signer_, signed_bytes)},
                     {m::S_TICKET, ticket_},
                     {m::S_SUBJECT, machine_pub_},
                     {m::S_MAC, pairing::session_mac(k_ticket_, label("durer"), signed_bytes)},
                     {m::S_DURER_TIME, wire::u64(clock_())}};
  if (env) {
    inner[m::S_CLOCK] = std::move(*env);
    brought_time = true;
  }
  const Bytes ct = channel::seal(z, salt2, label(m::SESSION_HS_INFO), m::SESSION_MSG2, wire::encode_tlv(inner));
  Bytes msg2 = wire::Frame(m::SESSION_MSG2, {{m::S_EPHEMERAL, eph_pub}, {m::S_CIPHERTEXT, ct}}).encode();
  tr.append(msg2);
  // Stored last, so a msg1 that throws leaves an earlier context untouched, while a successful one
  // replaces it.
  ctx_ = Context{std::move(z), std::move(tr)};
  return msg2;
}

Bytes TicketSession::handle_msg3(ByteView raw) {
  if (!ctx_) throw StateError("no session in progress");
  const wire::Frame msg3 = wire::Frame::decode(raw);
  if (msg3.msg_type() != m::SESSION_MSG3) throw StateError("expected SESSION_MSG3");
  const Bytes salt3 = ctx_->tr.hash();
  const wire::TlvFields inner = wire::decode_tlv(
      channel::open_(ctx_->z, salt3, label(m::SESSION_HS_INFO), m::SESSION_MSG3, msg3.get(m::S_CIPHERTEXT)));
  // The "badge" label separates this MAC from the PC's own, which uses "durer", so a MAC made
  // under the PC's role does not pass even with the right key.
  if (!crypto::ct_equal(inner.at(m::S_MAC), pairing::session_mac(k_ticket_, label("badge"), salt3))) {
    throw CredentialError("the badge did not prove the ticket's key");
  }
  // Copied for the same reason as in finish: after a refused msg3 the context can still accept the
  // right one.
  transcript::Transcript tr = ctx_->tr;
  tr.append(raw);
  const Bytes th = tr.hash();
  auto [k_relay, k_mgmt] = pairing::session_keys(ctx_->z, th);
  session.emplace(std::move(k_relay), std::move(k_mgmt), "durer");
  session_id = th;
  // Ends the handshake, so a repeated msg3 is refused until a new msg1 has been handled.
  ctx_.reset();
  return {};
}

int propose_time(session::SecureSession& session, const BadgeTransport& transport, std::uint64_t t) {
  const Bytes request =
      session.seal(records::encode(static_cast<std::uint8_t>(m::MGMT_PROPOSE_TIME), wire::u64(t)), session::CH_MGMT);
  const std::optional<Bytes> reply = transport(request);
  if (!reply) throw StateError("the badge sent no answer to the proposed time");
  // The channel returned by open is dropped, so an answer on either one is accepted.
  const auto [kind, body] = records::decode(session.open(*reply).second);
  if (kind != m::MGMT_PROPOSE_TIME || body.size() != 1) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(kind & 0xFF));
    throw StateError("the badge refused the proposed time (record 0x" + std::string(buf) + ")");
  }
  return body[0];
}

Bytes session_request() { return wire::Frame(m::PAIR_SESSION, {}).encode(); }

}  // namespace talvenor::badgelink::durer_pairing
