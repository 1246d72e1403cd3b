/*
 * Runs the answering side of a three-message handshake with a badge and ends with two session
 * keys. handle_msg1 replies with a fresh ephemeral key and a sealed credential and signature, and
 * leaves the shared secret and transcript in ctx_. handle_msg3 needs that ctx_, opens and checks
 * the peer's sealed credential and signature, then fills session, session_id and peer_cred. Salts
 * come from the running transcript, so raw messages must be appended unaltered and in order.
 */
#include "badgelink/agent/durer_session.h"

#include <chrono>
#include <cstdlib>

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"
#include "core/pytext.h"

namespace talvenor::badgelink::durer_session {

namespace m = messages;

namespace {

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes label(std::string_view s) { return wire::bytes_of(s); }

// SESSION_SIG_CONTEXT ‖ salt ‖ SHA-256(credential): what each side signs.
Bytes auth_bytes(ByteView salt, ByteView cred) {
  return concat({label(m::SESSION_SIG_CONTEXT), salt, crypto::sha256(cred)});
}

}  // namespace

std::uint64_t system_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned time; it
  // becomes 0 instead.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Credential verify_membership(ByteView blob, ByteView anchor_pub, std::uint64_t now) {
  Credential cred = Credential::decode(blob);
  if (cred.cred_type() != credential::CredType::MEMBERSHIP) {
    throw CredentialError("peer credential is not a MEMBERSHIP credential");
  }
  cred.verify(anchor_pub, now, static_cast<std::int64_t>(clock::MAX_UNCHALLENGED_FORWARD));
  return cred;
}

Bytes _sign(const Signer& signer, ByteView data) { return signer.sign(data); }

// An empty clock falls back to system_now, while an empty clock_source stays empty and handle_msg1
// then skips asking for a clock field.
DurerSession::DurerSession(Bytes durer_cred, Signer signer, Bytes anchor_pub, SessionOptions options)
    : cred_(std::move(durer_cred)),
      signer_(std::move(signer)),
      anchor_(std::move(anchor_pub)),
      clock_(options.clock ? std::move(options.clock) : NowFunction(system_now)),
      clock_source_(std::move(options.clock_source)) {}

Bytes DurerSession::handle_msg1(ByteView raw) {
  const wire::Frame msg1 = wire::Frame::decode(raw);
  if (msg1.msg_type() != m::SESSION_MSG1) throw StateError("expected SESSION_MSG1");
  const Bytes& badge_eph = msg1.get(m::S_EPHEMERAL);
  crypto::load_public(badge_eph);

  const crypto::PrivateKey eph = crypto::generate_p256();
  const Bytes eph_pub = crypto::public_bytes(eph);
  crypto::SecretBytes z = crypto::ecdh(eph, badge_eph);

  transcript::Transcript t(label(m::SESSION_TRANSCRIPT));
  t.append(raw);
  // This salt is needed to seal msg2, so it cannot cover the finished message; the hash so far is
  // joined with the new ephemeral key instead.
  const Bytes salt2 = crypto::sha256(concat({t.hash(), eph_pub}));
  wire::Fields inner{{m::S_CRED, cred_}, {m::S_SIG, _sign(signer_, auth_bytes(salt2, cred_))}};

  const Bytes nonce = msg1.get_opt(m::S_TIME_NONCE);
  const Bytes state = msg1.get_opt(m::S_CLOCK_STATE);
  // Only a one-byte state counts: a single byte 2 gives 2, while two bytes give 0.
  clock_flags = state.size() == 1 ? state[0] : 0;
  if (clock_source_) {
    std::optional<Bytes> env = clock_source_(nonce, clock_flags);
    if (env && !env->empty()) inner[m::S_CLOCK] = std::move(*env);
  }

  const Bytes sealed =
      channel::seal(z, salt2, label(m::SESSION_HS_INFO), m::SESSION_MSG2, wire::encode_tlv(inner));
  Bytes msg2 = wire::Frame(m::SESSION_MSG2, {{m::S_EPHEMERAL, eph_pub}, {m::S_CIPHERTEXT, sealed}}).encode();
  t.append(msg2);
  // Stored only once msg2 is complete, so a throw above leaves an earlier ctx_ in place, and a
  // repeated msg1 that succeeds replaces it.
  ctx_ = Context{std::move(z), std::move(t)};
  return msg2;
}

Bytes DurerSession::handle_msg3(ByteView raw) {
  if (!ctx_) throw StateError("no session in progress");
  const wire::Frame msg3 = wire::Frame::decode(raw);
  if (msg3.msg_type() != m::SESSION_MSG3) throw StateError("expected SESSION_MSG3");
  // Covers msg1 and msg2 but not msg3, whose own ciphertext is opened with it.
  const Bytes salt3 = ctx_->transcript.hash();
  const Bytes plain =
      channel::open_(ctx_->z, salt3, label(m::SESSION_HS_INFO), m::SESSION_MSG3, msg3.get(m::S_CIPHERTEXT));
  const wire::TlvFields inner = wire::decode_tlv(plain);
  const Bytes& cred_bytes = inner.at(m::S_CRED);
  // The signature below is checked with the key inside this credential, so it proves nothing until
  // the credential itself has been verified against the anchor.
  Credential membership = verify_membership(cred_bytes, anchor_, clock_());
  crypto::ecdsa_verify(membership.subject(), auth_bytes(salt3, cred_bytes), inner.at(m::S_SIG));

  // Works on a copy, so the stored transcript never includes a msg3 and ctx_ is unchanged if a
  // later step throws.
  transcript::Transcript t = ctx_->transcript;
  t.append(raw);
  const Bytes th = t.hash();
  // Both 16-byte keys share the same secret and the hash of all three messages; only the info
  // label sets them apart.
  crypto::SecretBytes k_relay = crypto::hkdf(ctx_->z, th, label(m::SESSION_RELAY_INFO), 16);
  crypto::SecretBytes k_mgmt = crypto::hkdf(ctx_->z, th, label(m::SESSION_MGMT_INFO), 16);
  session.emplace(std::move(k_relay), std::move(k_mgmt), "durer");
  session_id = th;
  peer_cred = std::move(membership);
  // Drops the handshake secret; another msg3 now throws StateError until a new msg1 has been
  // handled.
  ctx_.reset();
  return {};
}

std::unique_ptr<DurerSession> new_durer_session(Bytes durer_cred, Signer signer, Bytes anchor_pub,
                                                const std::optional<std::string>& handshake,
                                                SessionOptions options) {
  std::string name;
  // A non-empty argument wins over the environment variable, which wins over "custom". An empty
  // argument counts as absent.
  if (handshake && !handshake->empty()) {
    name = *handshake;
  } else if (const char* env = std::getenv(HANDSHAKE_ENV)) {
    name = env;
  } else {
    name = "custom";
  }
  // This name has its own exception type, so a caller can tell an unavailable handshake from an
  // unknown one.
  if (name == "edhoc") throw HandshakeUnavailable("handshake 'edhoc' is not available");
  if (name != "custom") throw std::invalid_argument("unknown handshake " + core::pytext::repr_str(name));
  return std::make_unique<DurerSession>(std::move(durer_cred), std::move(signer), std::move(anchor_pub),
                                        std::move(options));
}

}  // namespace talvenor::badgelink::durer_session
