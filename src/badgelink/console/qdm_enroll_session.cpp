// One enrollment on the console side: hello, identity frame, claim code,
// sealed result, receipt.

#include <cstdio>

#include "badgelink/protocol/channel.h"
#include "badgelink/protocol/claim.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/console/qdm_enroll.h"

namespace talvenor::badgelink::qdm_enroll {

namespace m = messages;

namespace {

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes& key_info() {
  static const Bytes info = wire::bytes_of(m::ENROLL_KEY_INFO);
  return info;
}

// Keeps an absent field distinct from an empty one, so the attestation check can see that the
// badge sent nothing.
std::optional<Bytes> optional_field(const wire::TlvFields& fields, std::int64_t tag) {
  auto it = fields.find(tag);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

}  // namespace

EnrollmentSession::EnrollmentSession(const OrgCA& ca, Bytes mac, Bytes bootstrap_pub, SessionOptions options) {
  (void)crypto::load_public(bootstrap_pub);
  // The session keeps a plain pointer, so the CA must outlive it. In the service this holds
  // because the CA is a shared_ptr member and sessions are local to a call.
  _ca = &ca;
  _mac = std::move(mac);
  _bootstrap_pub = std::move(bootstrap_pub);
  _policy = std::move(options.policy);
  _org_name = claim::org_name_field(options.org_name ? std::optional<std::string_view>(*options.org_name)
                                                     : std::nullopt);
  _attempts = 0;
  // Without supplied keys the session draws 32 random bytes. They go into the saved state, so each
  // reload sends the same keys.
  _advert_keys = options.advert_keys ? std::move(*options.advert_keys) : crypto::random_bytes(32);
  _clock = options.clock ? std::move(options.clock) : Clock(qdm_ca::_default_clock);
  _phase = _Phase::INIT;
  _tr = transcript::Transcript(wire::bytes_of(m::ENROLL_TRANSCRIPT));
  _attest = std::move(options.attestation);
}

std::optional<std::string> EnrollmentSession::failure() const {
  if (_phase == _Phase::FAILED) return _failure;
  return std::nullopt;
}

std::string EnrollmentSession::status() const {
  const auto& table = PHASE_STATUS();
  if (auto it = table.find(_phase); it != table.end()) return std::string(it->second);
  return _phase == _Phase::DONE ? "done" : "pending";
}

std::optional<Bytes> EnrollmentSession::result_frame() const {
  // _result stays set after the receipt, but it is handed out only while the receipt is awaited.
  if (_phase == _Phase::AWAIT_RECEIPT) return _result;
  return std::nullopt;
}

int EnrollmentSession::attempts_left() const noexcept {
  const int left = claim::MAX_CODE_ATTEMPTS - _attempts;
  return left < 0 ? 0 : left;
}

// Agrees on the channel secret with an ephemeral key and the badge's bootstrap key. The ephemeral
// private key ends with this call; what later steps need is kept in _z.
Bytes EnrollmentSession::start() {
  if (_phase != _Phase::INIT) throw StateError("enrollment already started");
  const crypto::PrivateKey eph = crypto::generate_p256();
  crypto::SecretBytes z = crypto::ecdh(eph, _bootstrap_pub);
  Bytes out = wire::Frame(m::ENROLL_HELLO,
                          {{m::E_EPHEMERAL, crypto::public_bytes(eph)}, {m::E_NONCE, crypto::random_bytes(16)}})
                  .encode();
  // Members change only after key agreement and encoding have succeeded, so an exception before
  // this line leaves the session in INIT and start can be called again.
  _z = std::move(z);
  _tr.append(out);
  _phase = _Phase::AWAIT_ID;
  return out;
}

// A frame is accepted only when both its type and the current phase fit. Neither accepted frame
// has an answer: the result leaves through enter_code, after the claim code.
std::optional<Bytes> EnrollmentSession::handle(ByteView raw) {
  const wire::Frame f = wire::Frame::decode(raw);
  if (f.msg_type() == m::ENROLL_ID && _phase == _Phase::AWAIT_ID) {
    _handle_id(f, raw);
    return std::nullopt;
  }
  if (f.msg_type() == m::ENROLL_RECEIPT && _phase == _Phase::AWAIT_RECEIPT) {
    _handle_receipt(f);
    return std::nullopt;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(f.msg_type() & 0xFF));
  throw StateError("unexpected frame 0x" + std::string(hex) + " in phase " + std::string(phase_name(_phase)));
}

void EnrollmentSession::_handle_id(const wire::Frame& f, ByteView raw) {
  // Taken while the transcript holds just the hello. The frame's key, both possession proofs and
  // the attestation digest are bound to this value, so raw may be appended only after they have
  // been checked.
  const Bytes t1 = _tr.hash();
  const Bytes plaintext = channel::open_(*_z, t1, key_info(), m::ENROLL_ID, f.get(m::E_CIPHERTEXT));
  const wire::TlvFields fields = wire::decode_tlv(plaintext);
  const Bytes& owner = fields.at(m::E_OWNER_PUB);
  const Bytes& device = fields.at(m::E_DEVICE_PUB);
  (void)crypto::load_public(owner);
  (void)crypto::load_public(device);
  // Both keys sign the same hash under different context labels, so an owner proof cannot be
  // passed off as a device proof.
  crypto::ecdsa_verify(owner, concat({wire::bytes_of(m::POP_OWNER_CONTEXT), t1}), fields.at(m::E_POP_OWNER));
  crypto::ecdsa_verify(device, concat({wire::bytes_of(m::POP_DEVICE_CONTEXT), t1}), fields.at(m::E_POP_DEVICE));
  // Without a trust object nothing is checked and _assurance keeps its initial value.
  if (_attest) {
    try {
      _assurance = _attest->check(optional_field(fields, m::E_ATTEST_REF), optional_field(fields, m::E_ATTEST_SIG),
                                  attestation::claim_digest(t1, owner, device));
    } catch (const attestation::AttestationRefused& refused) {
      // A refused attestation ends the enrollment. The failures before this point leave phase and
      // transcript untouched, so another identity frame can still be handled.
      _phase = _Phase::FAILED;
      _failure = refused.reason();
      throw;
    }
  }
  _owner_pub = owner;
  _device_pub = device;
  // The raw frame bytes join the transcript, so the claim code depends on the hello and on this
  // very identity frame.
  _tr.append(raw);
  _phase = _Phase::AWAIT_CODE;
}

Bytes EnrollmentSession::enter_code(std::string_view code) {
  if (_phase == _Phase::FAILED) throw ClaimCodeError("too many wrong codes", 0);
  if (_phase != _Phase::AWAIT_CODE) {
    throw StateError("no code expected in phase " + std::string(phase_name(_phase)));
  }
  // The code is never stored; it is derived again from the channel secret and the transcript,
  // which gives the same value after a reload.
  const std::string expected = claim::claim_code(*_z, _tr.hash());
  if (claim::code_matches(code, expected)) {
    _result = _issue_result();
    return *_result;
  }
  _attempts += 1;
  // With a limit of five, the fourth wrong code leaves one attempt. The fifth brings _attempts to
  // 5, sets FAILED and throws with 0 left, after which even the right code is turned down.
  if (_attempts >= claim::MAX_CODE_ATTEMPTS) {
    _phase = _Phase::FAILED;
    _failure = "codes";
  }
  throw ClaimCodeError("wrong claim code", attempts_left());
}

// Issues the membership and a clock envelope, seals them with the organisation's data and moves to
// AWAIT_RECEIPT. The phase changes last, so if the CA or the sealing throws, the session still
// waits for the code.
Bytes EnrollmentSession::_issue_result() {
  const Bytes membership = _ca->issue_membership(*_owner_pub).encode();
  _membership = membership;
  // Covers the hello and the identity frame. The clock nonce and the result's seal both use it, so
  // it must be taken before the result frame is appended.
  const Bytes t2 = _tr.hash();
  qdm_ca::ClockOptions clock_options;
  clock_options.nonce = clock::enrollment_clock_nonce(t2);
  const clock::ClockEnvelope envelope = _ca->issue_clock(clock_options);
  wire::Fields fields = {
      {m::E_ORG, wire::bytes_of(_ca->org_id)}, {m::E_ROOT_PUB, _ca->anchor_pub()},
      {m::E_MEMBERSHIP, membership},           {m::E_POLICY, _policy},
      {m::E_ADVERT_KEYS, _advert_keys},        {m::E_CLOCK, envelope.encode()},
  };
  // An empty name is left out entirely rather than sent as an empty field.
  if (!_org_name.empty()) fields[m::E_ORG_NAME] = _org_name;
  const Bytes ciphertext = channel::seal(*_z, t2, key_info(), m::ENROLL_RESULT, wire::encode_tlv(fields));
  Bytes out = wire::Frame(m::ENROLL_RESULT, {{m::E_CIPHERTEXT, ciphertext}}).encode();
  _tr.append(out);
  _phase = _Phase::AWAIT_RECEIPT;
  return out;
}

void EnrollmentSession::_handle_receipt(const wire::Frame& f) {
  // Now covers the hello, the identity frame and the result, so a receipt made for any other
  // exchange does not open.
  const Bytes t3 = _tr.hash();
  const Bytes plaintext = channel::open_(*_z, t3, key_info(), m::ENROLL_RECEIPT, f.get(m::E_CIPHERTEXT));
  const wire::TlvFields fields = wire::decode_tlv(plaintext);
  const Bytes& rh = fields.at(m::E_RESULT_HASH);
  // The badge must return the hash of the membership issued here. _membership is compared as
  // stored bytes, which is why the saved state has to carry it.
  if (!_membership || rh != crypto::sha256(*_membership)) {
    throw CredentialError("receipt result-hash does not match issued membership");
  }
  // The owner key signs the context label, the transcript hash and the result hash together.
  crypto::ecdsa_verify(*_owner_pub, concat({wire::bytes_of(m::RECEIPT_CONTEXT), t3, rh}),
                       fields.at(m::E_RECEIPT_SIG));
  BadgeIdentity id;
  id.org_id = _ca->org_id;
  id.mac = _mac;
  id.owner_pub = *_owner_pub;
  id.device_pub = *_device_pub;
  id.membership_cred = *_membership;
  id.enrolled_at = static_cast<std::uint64_t>(_clock());
  id.assurance = _assurance;
  // Setting identity is what tells the service's handle that the enrollment is complete. It
  // happens only after every check, so a bad receipt leaves the phase at AWAIT_RECEIPT.
  identity = std::move(id);
  _phase = _Phase::DONE;
}

}  // namespace talvenor::badgelink::qdm_enroll
