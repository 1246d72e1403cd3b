// The store-backed enrollment service: every call loads, steps and saves.

#include <algorithm>

#include "badgelink/protocol/attestation.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/console/qdm_enroll.h"
#include "core/bytes.h"

namespace talvenor::badgelink::qdm_enroll {

namespace {

std::string pending_key(const std::string& enroll_id) { return std::string(_PENDING) + enroll_id; }
std::string done_key(const std::string& enroll_id) { return std::string(_DONE) + enroll_id; }

// The identifier goes into the authenticated data, so a sealed record opens only under the
// enroll_id it was sealed for. A blob moved to another pending key fails the AES-CCM tag check in
// _open.
Bytes state_aad(const std::string& enroll_id) {
  Bytes aad = wire::bytes_of(_STATE_AAD);
  aad.insert(aad.end(), enroll_id.begin(), enroll_id.end());
  return aad;
}

// 32 lower-case hex digits of a random version-4 UUID.
std::string new_enroll_id() {
  std::string id = core::uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

}  // namespace

EnrollmentService::EnrollmentService(std::shared_ptr<const OrgCA> ca, ServiceOptions options) {
  // The check runs before any member is set. With no kek the constructor draws a random one, which
  // a second service or a restarted process could not repeat, so a store other than
  // MemoryEnrollmentStore must come with its own key. A null store passes, because a fresh
  // in-memory one is made for it.
  if (options.store && !dynamic_cast<qdm_store::MemoryEnrollmentStore*>(options.store.get()) && !options.kek) {
    throw StateError("a shared enrollment store needs an explicit kek");
  }
  if (options.kek && options.kek->size() != crypto::CCM_KEY_LEN) {
    throw StateError("kek must be " + std::to_string(crypto::CCM_KEY_LEN) + " bytes");
  }
  _ca = std::move(ca);
  _store = options.store ? std::move(options.store) : std::make_shared<qdm_store::MemoryEnrollmentStore>();
  if (options.kek) {
    _kek = core::secret_copy(*options.kek);
    // Only the copy held in this by-value options argument is wiped; a key the caller still holds
    // is untouched.
    std::fill(options.kek->begin(), options.kek->end(), 0);
  } else {
    const Bytes fresh = crypto::random_bytes(crypto::CCM_KEY_LEN);
    _kek = core::secret_copy(fresh);
  }
  _ttl = options.ttl_seconds;
  _clock = options.clock ? std::move(options.clock) : Clock(qdm_ca::_default_clock);
  _sink = std::move(options.identity_sink);
  _attest = std::move(options.attestation);
}

// The blob is the 13-byte nonce followed by the AES-CCM output over a two-field TLV body: 1 is
// created_at as eight bytes, 2 is the session state. A 100-byte state gives a 114-byte body (two
// 3-byte field headers and the 8-byte time) and a 135-byte blob with nonce and tag.
Bytes EnrollmentService::_seal(const std::string& enroll_id, std::int64_t created_at, ByteView state) const {
  const Bytes nonce = crypto::random_bytes(crypto::CCM_NONCE_LEN);
  wire::Fields body_fields = {{1, wire::u64(static_cast<std::uint64_t>(created_at))},
                              {2, Bytes(state.begin(), state.end())}};
  Bytes body = wire::encode_tlv(body_fields);
  Bytes out = nonce;
  const Bytes sealed = crypto::ccm_encrypt(_kek, nonce, state_aad(enroll_id), body);
  // Both the encoded body and the field map hold the state, which contains the channel secret, so
  // each copy is cleared once the ciphertext exists.
  std::fill(body.begin(), body.end(), 0);
  std::fill(body_fields[2].begin(), body_fields[2].end(), 0);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::pair<std::int64_t, Bytes> EnrollmentService::_open(const std::string& enroll_id, ByteView blob) const {
  // Taking the smaller length keeps first() and subspan() in range for a blob shorter than a
  // nonce. The cipher call then rejects the short nonce: 12 bytes give "CCM nonce must be 13
  // bytes".
  const std::size_t n = std::min(blob.size(), crypto::CCM_NONCE_LEN);
  const ByteView nonce = blob.first(n);
  const ByteView ciphertext = blob.subspan(n);
  Bytes plain = crypto::ccm_decrypt(_kek, nonce, state_aad(enroll_id), ciphertext);
  const wire::TlvFields fields = wire::decode_tlv(plain);
  std::fill(plain.begin(), plain.end(), 0);
  return {static_cast<std::int64_t>(wire::read_u64(fields.at(1))), fields.at(2)};
}

// Rebuilds the session from its sealed record and hands back created_at and the row version, which
// the caller must pass on unchanged to _save. The clock and attestation trust are not part of the
// record; they come from this service on each load.
std::tuple<EnrollmentSession, std::int64_t, std::int64_t> EnrollmentService::_load(const std::string& enroll_id,
                                                                                    std::int64_t now) {
  std::optional<qdm_store::Row> row = _store->get(pending_key(enroll_id), now);
  // A missing and an expired row give the same error, and status, describe and failure turn this
  // StateError into an empty result.
  if (!row) throw StateError("unknown or expired enrollment");
  auto [created_at, state] = _open(enroll_id, row->first);
  EnrollmentSession session = EnrollmentSession::from_state(*_ca, state, _clock, _attest);
  std::fill(state.begin(), state.end(), 0);
  return {std::move(session), created_at, row->second};
}

void EnrollmentService::_save(const std::string& enroll_id, const EnrollmentSession& session, std::int64_t created_at,
                              std::int64_t version, std::int64_t now) {
  Bytes state = session.to_state();
  const Bytes sealed = _seal(enroll_id, created_at, state);
  std::fill(state.begin(), state.end(), 0);
  // Expiry is counted from created_at and not from now, so steps don't prolong an enrollment:
  // created at 1000 with a ttl of 300, it ends at 1300 even if saved at 1299. The version is the
  // one read by _load; if the row has changed since, the store throws StoreConflict and this step
  // is lost.
  _store->put(pending_key(enroll_id), sealed, created_at + _ttl, now, version);
}

std::pair<std::string, Bytes> EnrollmentService::create(Bytes mac, Bytes bootstrap_pub, CreateOptions options) {
  const std::int64_t now = _clock();
  SessionOptions session_options;
  session_options.policy = std::move(options.policy);
  session_options.advert_keys = std::move(options.advert_keys);
  session_options.clock = _clock;
  session_options.org_name = std::move(options.org_name);
  // An absent option means the service's own trust, while a present but null Trust means no
  // attestation check. The choice reaches this session object only, since later steps reload with
  // _attest.
  session_options.attestation = options.attestation ? *options.attestation : _attest;
  EnrollmentSession session(*_ca, std::move(mac), std::move(bootstrap_pub), std::move(session_options));
  Bytes hello = session.start();
  std::string enroll_id = new_enroll_id();
  Bytes state = session.to_state();
  const Bytes sealed = _seal(enroll_id, now, state);
  std::fill(state.begin(), state.end(), 0);
  // Nothing is stored until start, to_state and _seal have all succeeded, so an oversized policy
  // fails here without leaving a row behind.
  _store->put(pending_key(enroll_id), sealed, now + _ttl, now, std::nullopt);
  return {std::move(enroll_id), std::move(hello)};
}

std::optional<Bytes> EnrollmentService::handle(const std::string& enroll_id, ByteView frame) {
  const std::int64_t now = _clock();
  auto [session, created_at, version] = _load(enroll_id, now);
  std::optional<Bytes> reply;
  try {
    reply = session.handle(frame);
  } catch (const attestation::AttestationRefused&) {
    // The refusal has moved the session to FAILED. Without this save the stored row would stay in
    // AWAIT_ID and take another identity frame. Other exceptions skip the save and leave the
    // stored row and its version as they were.
    _save(enroll_id, session, created_at, version, now);
    throw;
  }
  if (!session.identity) {
    _save(enroll_id, session, created_at, version, now);
    return reply;
  }
  const BadgeIdentity& identity = *session.identity;
  // The done record is written before the pending one is removed, so there is no moment with
  // neither; while both exist, status looks at the done record first. Its ttl starts at
  // completion, not at create.
  _store->put(done_key(enroll_id), identity.encode(), now + _ttl, now, std::nullopt);
  _store->remove(pending_key(enroll_id));
  {
    // The lock covers just the map update and is released before the sink runs, so a sink may call
    // identities() without deadlock.
    std::lock_guard lock(identities_mu_);
    identities_[identity.owner_kid()] = identity;
  }
  // By now the completion is stored and the pending row gone. If the sink throws, the call fails
  // but the enrollment stays completed, and repeating the frame finds no pending record.
  if (_sink) _sink(identity);
  return reply;
}

Bytes EnrollmentService::enter_code(const std::string& enroll_id, std::string_view code) {
  const std::int64_t now = _clock();
  auto [session, created_at, version] = _load(enroll_id, now);
  Bytes reply;
  try {
    reply = session.enter_code(code);
  } catch (const ClaimCodeError&) {
    // A wrong code must be stored, or the attempt count would start again from the old value on
    // the next load. A StateError for a code out of phase changes nothing and is not saved.
    _save(enroll_id, session, created_at, version, now);
    throw;
  }
  // The result is handed out only once it is stored, so a lost save never
  // leaves two results issued under one channel key.
  _save(enroll_id, session, created_at, version, now);
  return reply;
}

std::optional<std::string> EnrollmentService::status(const std::string& enroll_id) {
  const std::int64_t now = _clock();
  // Completion removes the pending row, so the done record has to be looked up first. Only
  // StateError becomes an empty result: a record that fails to open under this kek still throws
  // CryptoError.
  if (_store->get(done_key(enroll_id), now)) return "claimed";
  try {
    auto [session, created_at, version] = _load(enroll_id, now);
    return session.status();
  } catch (const StateError&) {
    return std::nullopt;
  }
}

std::optional<Description> EnrollmentService::describe(const std::string& enroll_id) {
  const std::int64_t now = _clock();
  try {
    auto [session, created_at, version] = _load(enroll_id, now);
    return Description{session.status(), session.mac(),           created_at,          created_at + _ttl,
                       session.attempts_left(), session.failure(), session.assurance()};
  } catch (const StateError&) {
    return std::nullopt;
  }
}

// Cancelling touches pending records only. A completed enrollment returns false and keeps its done
// record.
bool EnrollmentService::cancel(const std::string& enroll_id) {
  if (!_store->get(pending_key(enroll_id), _clock())) return false;
  _store->remove(pending_key(enroll_id));
  return true;
}

std::optional<std::string> EnrollmentService::failure(const std::string& enroll_id) {
  try {
    auto [session, created_at, version] = _load(enroll_id, _clock());
    return session.failure();
  } catch (const StateError&) {
    return std::nullopt;
  }
}

// Unlike failure and describe, this throws StateError for an unknown identifier. An empty result
// means the enrollment exists but is not waiting for a receipt.
std::optional<Bytes> EnrollmentService::result(const std::string& enroll_id) {
  auto [session, created_at, version] = _load(enroll_id, _clock());
  return session.result_frame();
}

// Reads the stored done record, so it works from another service on the same store until the ttl
// runs out. identities() lists just what this object completed, with one entry per owner kid.
std::optional<BadgeIdentity> EnrollmentService::completion(const std::string& enroll_id) {
  std::optional<qdm_store::Row> row = _store->get(done_key(enroll_id), _clock());
  if (!row) return std::nullopt;
  return BadgeIdentity::decode(row->first);
}

std::map<Bytes, BadgeIdentity> EnrollmentService::identities() const {
  std::lock_guard lock(identities_mu_);
  return identities_;
}

}  // namespace talvenor::badgelink::qdm_enroll
