// The claim on the badge's side (link, hello, result), its confirmation and
// cancellation, release, factory reset, power loss, and the clock reads that
// sessions and security checks use.

#include "badgelink/agent/enroll_link.h"
#include "badgelink/protocol/attestation.h"
#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/claim.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

namespace m = messages;
using wire::bytes_of;

namespace {

// Both directions of the claim pass this same info, so the sealed messages differ in frame type
// and transcript hash. The static is built on the first call and handed out by reference.
const Bytes& enroll_key_info() {
  static const Bytes info = bytes_of(m::ENROLL_KEY_INFO);
  return info;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// A repeat call while waiting for the hello replaces the bootstrap key and the context, so an
// earlier link stops working. Later claim states and a claimed badge are refused before any key is
// touched.
std::string SoftBadge::begin_enrollment(std::optional<std::string_view> base) {
  if (state != BadgeState::UNCLAIMED && state != BadgeState::ENROLL_AWAIT_HELLO) {
    throw StateError("cannot enroll from " + qualified_name(state));
  }
  // The hello handler creates the owner key without permission to overwrite, so a key left by a
  // failed hello or a power loss would block it.
  _ks->remove(OWNER_HANDLE);
  const Bytes bootstrap_pub = _ks->generate(BOOTSTRAP_HANDLE, true);
  _enroll.emplace();
  _release_reply.reset();
  _pair_done.reset();
  state = BadgeState::ENROLL_AWAIT_HELLO;
  // An empty base counts as absent: both "" and nullopt give DEFAULT_BASE.
  return enroll_link::build_enroll_link(mac, bootstrap_pub, base && !base->empty() ? *base : enroll_link::DEFAULT_BASE);
}

// Needs the context made by begin_enrollment, and raw must be the exact bytes frame was decoded
// from, since the transcript hashes them.
Bytes SoftBadge::_enroll_handle_hello(const wire::Frame& frame, ByteView raw) {
  EnrollCtx& ctx = *_enroll;
  const Bytes& eph = frame.get(m::E_EPHEMERAL);
  // Called for its exception, the result being unused. A bad key must fail before the transcript
  // grows, so that another hello can still be handled.
  crypto::load_public(eph);
  SecretBytes z = _ks->ecdh(BOOTSTRAP_HANDLE, eph);
  ctx.transcript.append(raw);
  ctx.z = z;
  const Bytes hello_hash = ctx.transcript.hash();

  const Bytes owner_pub = _ks->generate(OWNER_HANDLE, false);
  const Bytes device_pub = _ks->public_key(DEVICE_HANDLE);
  const Bytes pop_owner = _ks->sign(OWNER_HANDLE, concat({bytes_of(m::POP_OWNER_CONTEXT), hello_hash}));
  const Bytes pop_device = _ks->sign(DEVICE_HANDLE, concat({bytes_of(m::POP_DEVICE_CONTEXT), hello_hash}));
  wire::Fields inner = {
      {m::E_OWNER_PUB, owner_pub},
      {m::E_DEVICE_PUB, device_pub},
      {m::E_POP_OWNER, pop_owner},
      {m::E_POP_DEVICE, pop_device},
  };
  if (_attestation) {
    inner[m::E_ATTEST_REF] = attestation::cert_ref(_attestation->cert_der);
    inner[m::E_ATTEST_SIG] =
        attestation::sign_claim(*_attestation->key, attestation::claim_digest(hello_hash, owner_pub, device_pub));
  }
  // The reply is sealed under the hash up to the hello, because it cannot be part of its own hash.
  // The code comes after the append and so covers both messages.
  const Bytes sealed = channel::seal(z, hello_hash, enroll_key_info(), m::ENROLL_ID, wire::encode_tlv(inner));
  Bytes out = wire::Frame(m::ENROLL_ID, {{m::E_CIPHERTEXT, sealed}}).encode();
  ctx.transcript.append(out);
  ctx.code = claim::claim_code(z, ctx.transcript.hash());
  state = BadgeState::ENROLL_AWAIT_RESULT;
  return out;
}

// The transcript and state change after the last check, so a refused result leaves the claim
// waiting and a corrected one can follow.
void SoftBadge::_enroll_handle_result(const wire::Frame& frame, ByteView raw) {
  EnrollCtx& ctx = *_enroll;
  const Bytes reply_hash = ctx.transcript.hash();
  const Bytes plain = channel::open_(*ctx.z, reply_hash, enroll_key_info(), m::ENROLL_RESULT, frame.get(m::E_CIPHERTEXT));
  const wire::TlvFields fields = wire::decode_tlv(plain);
  std::string org_id = wire::read_text(fields.at(m::E_ORG));
  const Bytes& root_pub = fields.at(m::E_ROOT_PUB);
  const Bytes& membership = fields.at(m::E_MEMBERSHIP);

  // The envelope goes first because its issue time is the clock for checking the membership. Its
  // nonce must derive from this claim's reply hash, which rules out an envelope from another
  // claim.
  clock::ClockEnvelope env = clock::ClockEnvelope::decode(fields.at(m::E_CLOCK));
  env.verify(root_pub);
  if (env.org_id() != org_id || env.nonce() != clock::enrollment_clock_nonce(reply_hash)) {
    throw CredentialError("enrollment clock envelope is not bound to this claim");
  }
  const credential::Credential cred = credential::Credential::decode(membership);
  if (cred.cred_type() != credential::CredType::MEMBERSHIP) {
    throw CredentialError("result credential is not a membership cred");
  }
  if (cred.subject() != _ks->public_key(OWNER_HANDLE)) {
    throw CredentialError("membership subject is not our owner key");
  }
  cred.verify(root_pub, env.t_issue(), CRED_SKEW);

  ctx.clock_env = env;
  const auto name_field = fields.find(m::E_ORG_NAME);
  std::optional<std::string> org_name =
      claim::read_org_name(name_field == fields.end() ? std::nullopt : std::optional<ByteView>(name_field->second));
  auto opt = [&](std::int64_t tag) {
    const auto it = fields.find(tag);
    return it == fields.end() ? Bytes{} : it->second;
  };
  // The next epoch lives in the pending record until confirm, so a cancelled claim uses up no
  // number.
  OwnerRecord pending(std::move(org_id), root_pub, membership, _owner_epoch + 1, opt(m::E_POLICY),
                      opt(m::E_ADVERT_KEYS));
  ctx.org_name = std::move(org_name);
  ctx.pending = std::move(pending);
  ctx.result_hash = crypto::sha256(membership);
  ctx.transcript.append(raw);
  state = BadgeState::ENROLL_AWAIT_CONFIRM;
}

// Signing and sealing come before the first lasting change, so a key store failure leaves the
// claim pending and confirm can be called again.
Bytes SoftBadge::confirm() {
  if (state != BadgeState::ENROLL_AWAIT_CONFIRM) throw StateError("nothing awaiting confirmation");
  EnrollCtx& ctx = *_enroll;
  const Bytes th = ctx.transcript.hash();
  const Bytes sig = _ks->sign(OWNER_HANDLE, concat({bytes_of(m::RECEIPT_CONTEXT), th, *ctx.result_hash}));
  const Bytes body = wire::encode_tlv({{m::E_RECEIPT_SIG, sig}, {m::E_RESULT_HASH, *ctx.result_hash}});
  const Bytes sealed = channel::seal(*ctx.z, th, enroll_key_info(), m::ENROLL_RECEIPT, body);
  Bytes out = wire::Frame(m::ENROLL_RECEIPT, {{m::E_CIPHERTEXT, sealed}}).encode();

  owner = std::move(*ctx.pending);
  _owner_epoch = owner->owner_epoch;
  // Copied because the context is destroyed below. The nonce was derived from the transcript and
  // not issued by the clock, so it is armed by hand before apply.
  const clock::ClockEnvelope env = *ctx.clock_env;
  clock.forget_org();
  clock.arm_nonce(env.nonce());
  clock.apply(env);
  _ks->remove(BOOTSTRAP_HANDLE);
  _enroll.reset();
  state = BadgeState::CLAIMED;
  _forget_notify();
  return out;
}

void SoftBadge::cancel_enrollment() {
  if (state != BadgeState::ENROLL_AWAIT_HELLO && state != BadgeState::ENROLL_AWAIT_RESULT &&
      state != BadgeState::ENROLL_AWAIT_CONFIRM) {
    return;
  }
  _ks->remove(BOOTSTRAP_HANDLE);
  _ks->remove(OWNER_HANDLE);
  _enroll.reset();
  state = BadgeState::UNCLAIMED;
}

// _owner_epoch and _release_reply stay: the next claim counts on from the old epoch, and the
// receipt can still be fetched until a new enrolment begins.
void SoftBadge::release() {
  _releasing = false;
  end_all_sessions();
  _ks->remove(OWNER_HANDLE);
  owner.reset();
  clock.forget_org();
  state = BadgeState::UNCLAIMED;
  forget_all_pcs();
  _forget_notify();
}

std::optional<Bytes> SoftBadge::release_receipt() const {
  if (!_release_reply) return std::nullopt;
  return wire::Frame(m::RELEASE_RECEIPT, {{m::RR_REPLY, *_release_reply}}).encode();
}

// Cancelling first turns a claim in progress into UNCLAIMED and does nothing to a claimed badge.
// Either branch then forgets the PCs once, since release does so itself.
void SoftBadge::factory_reset() {
  cancel_enrollment();
  if (state == BadgeState::CLAIMED) {
    release();
  } else {
    forget_all_pcs();
  }
}

// The owner record and its epoch survive. A claim in progress does not, but its keys stay in the
// store until begin_enrollment clears or replaces them.
void SoftBadge::power_loss() {
  end_all_sessions();
  clock.power_loss();
  _pair.reset();
  _pair_done.reset();
  _pair_anchor.reset();
  _time_signed_mono.reset();
  local_time_source = "none";
  _time_prop.reset();
  paired_recent.clear();
  _forget_notify();
  if (_enroll) {
    _enroll.reset();
    state = BadgeState::UNCLAIMED;
  }
}

void SoftBadge::_forget_notify() {
  _notify_counter = 0;
  _last_find.reset();
  _last_message.reset();
}

Seconds SoftBadge::_security_now() {
  const std::optional<Seconds> now = clock.now();
  if (!now) throw StateError("badge clock unknown: needs a fresh clock envelope");
  return *now;
}

// Each call issues a new nonce that supersedes the one before, so an answer to an older hint is no
// longer accepted.
std::pair<Bytes, std::uint8_t> SoftBadge::_clock_hint() {
  if (state != BadgeState::CLAIMED) {
    Bytes nonce = clock.new_nonce();
    return {std::move(nonce), needs_signed_time() ? badge_clock::FLAG_NEEDS_FRESH : std::uint8_t{0}};
  }
  std::uint8_t flags = clock.flags;
  if (!clock.now()) flags |= badge_clock::FLAG_NEEDS_FRESH;
  return {clock.new_nonce(), flags};
}

}  // namespace talvenor::badgelink::soft_badge
