// The session's saved state: one canonical TLV record, version 2.

#include <algorithm>
#include <stdexcept>

#include "badgelink/protocol/errors.h"
#include "badgelink/console/qdm_enroll.h"

namespace talvenor::badgelink::qdm_enroll {

namespace {

const Bytes* find(const wire::TlvFields& fields, std::int64_t tag) {
  auto it = fields.find(tag);
  return it == fields.end() ? nullptr : &it->second;
}

}  // namespace

// The returned record holds the channel secret in the clear, so the caller must seal it and wipe
// its copy, as the service's create and _save do. The clock, the attestation trust and the
// finished identity are not included.
Bytes EnrollmentSession::to_state() const {
  if (_phase == _Phase::INIT) throw StateError("nothing to persist before start()");
  wire::Fields fields;
  fields[_S_VERSION] = wire::u8(STATE_VERSION);
  fields[_S_PHASE] = wire::u8(static_cast<std::int64_t>(_phase));
  fields[_S_MAC] = _mac;
  fields[_S_BOOTSTRAP] = _bootstrap_pub;
  // The transcript's chunks are stored rather than one hash, so a reloaded session can append
  // further frames and go on hashing.
  fields[_S_TRANSCRIPT] = _pack_chunks(_tr.chunks());
  if (!_z) throw WireFormatError("tag 6 value is not bytes");
  fields[_S_Z] = Bytes(_z->begin(), _z->end());
  fields[_S_POLICY] = _policy;
  fields[_S_ADVERT] = _advert_keys;
  fields[_S_ORG_NAME] = _org_name;
  fields[_S_ATTEMPTS] = wire::u8(_attempts);
  // from_state reads these texts back as ascii, so other bytes are refused when writing instead of
  // making the record unreadable later.
  for (unsigned char c : _assurance) {
    if (c > 0x7F) throw WireFormatError("field is not valid ascii");
  }
  fields[_S_ASSURANCE] = wire::bytes_of(_assurance);
  if (_failure && !_failure->empty()) {
    for (unsigned char c : *_failure) {
      if (c > 0x7F) throw WireFormatError("field is not valid ascii");
    }
    fields[_S_FAILURE] = wire::bytes_of(*_failure);
  }
  // Fields not yet known are left out. A missing tag is how from_state tells that a step has not
  // happened.
  if (_owner_pub) fields[_S_OWNER] = *_owner_pub;
  if (_device_pub) fields[_S_DEVICE] = *_device_pub;
  if (_membership) fields[_S_MEMBERSHIP] = *_membership;
  if (_result) fields[_S_RESULT] = *_result;
  Bytes out = wire::encode_tlv(fields);
  // The record holds the ECDH secret: wipe the map's copy.
  Bytes& z_copy = fields[_S_Z];
  std::fill(z_copy.begin(), z_copy.end(), 0);
  return out;
}

// Rebuilds a session without running the public constructor. The caller supplies the CA, which
// must outlive the session, and the clock and trust for this step; a null clock selects the
// default one.
EnrollmentSession EnrollmentSession::from_state(const OrgCA& ca, ByteView state, Clock clock, Trust attestation) {
  const wire::TlvFields f = wire::decode_tlv(state);
  // Checked before the other tags are read, since their meaning depends on the version. The
  // service's status and describe treat this StateError like an unknown enrollment.
  if (wire::read_u8(f.at(_S_VERSION)) != STATE_VERSION) {
    throw StateError("enrollment state from an incompatible version");
  }
  EnrollmentSession s;
  s._ca = &ca;
  s._mac = f.at(_S_MAC);
  s._bootstrap_pub = f.at(_S_BOOTSTRAP);
  s._policy = f.at(_S_POLICY);
  s._advert_keys = f.at(_S_ADVERT);
  s._clock = clock ? std::move(clock) : Clock(qdm_ca::_default_clock);
  const std::uint8_t phase = wire::read_u8(f.at(_S_PHASE));
  // FAILED is the highest phase value accepted; the check must come before the cast, so that no
  // number outside the enum reaches the phase comparisons.
  if (phase > static_cast<std::uint8_t>(_Phase::FAILED)) {
    throw std::invalid_argument(std::to_string(phase) + " is not a valid _Phase");
  }
  s._phase = static_cast<_Phase>(phase);
  s._tr = transcript::Transcript::from_chunks(_unpack_chunks(f.at(_S_TRANSCRIPT)));
  s._z = core::secret_copy(f.at(_S_Z));
  // Owner, device, membership, result, assurance and failure may be absent and then keep their
  // defaults.
  if (const Bytes* b = find(f, _S_OWNER)) s._owner_pub = *b;
  if (const Bytes* b = find(f, _S_DEVICE)) s._device_pub = *b;
  if (const Bytes* b = find(f, _S_MEMBERSHIP)) s._membership = *b;
  s._org_name = f.at(_S_ORG_NAME);
  s._attempts = wire::read_u8(f.at(_S_ATTEMPTS));
  if (const Bytes* b = find(f, _S_RESULT)) s._result = *b;
  s._attest = std::move(attestation);
  if (const Bytes* b = find(f, _S_ASSURANCE)) s._assurance = wire::read_text(*b, "ascii");
  if (const Bytes* b = find(f, _S_FAILURE)) s._failure = wire::read_text(*b, "ascii");
  return s;
}

}  // namespace talvenor::badgelink::qdm_enroll
