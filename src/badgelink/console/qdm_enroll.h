#pragma once

// The console's side of claiming a badge for an organisation: the finished
// badge identity, the enrollment session (hello, the badge's identity frame,
// the typed claim code, the sealed result, the badge's receipt), its saved
// state, and the store-backed service that runs many enrollments and keeps
// none in memory between calls.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "badgelink/protocol/attestation.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/transcript.h"
#include "badgelink/protocol/wire.h"
#include "badgelink/console/qdm_ca.h"
#include "badgelink/console/qdm_store.h"

namespace talvenor::badgelink::qdm_enroll {

using crypto::Bytes;
using crypto::ByteView;
using qdm_ca::Clock;
using qdm_ca::OrgCA;
using qdm_store::EnrollmentStore;
using Trust = std::shared_ptr<const attestation::AttestationTrust>;

// ---------------------------------------------------------------- records

inline constexpr std::uint8_t STATE_VERSION = 2;

// Stored by number: the values are not in the order of the flow.
enum class _Phase : std::uint8_t { INIT = 0, AWAIT_ID = 1, AWAIT_RECEIPT = 2, DONE = 3, AWAIT_CODE = 4, FAILED = 5 };
// "AWAIT_ID" and so on.
std::string_view phase_name(_Phase phase);
// AWAIT_ID, AWAIT_CODE, AWAIT_RECEIPT and FAILED; INIT and DONE have no entry.
const std::map<_Phase, std::string_view>& PHASE_STATUS();

// Saved-state tags.
inline constexpr std::int64_t _S_VERSION = 1;
inline constexpr std::int64_t _S_PHASE = 2;
inline constexpr std::int64_t _S_MAC = 3;
inline constexpr std::int64_t _S_BOOTSTRAP = 4;
inline constexpr std::int64_t _S_TRANSCRIPT = 5;
inline constexpr std::int64_t _S_Z = 6;
inline constexpr std::int64_t _S_POLICY = 7;
inline constexpr std::int64_t _S_ADVERT = 8;
inline constexpr std::int64_t _S_OWNER = 9;
inline constexpr std::int64_t _S_DEVICE = 10;
inline constexpr std::int64_t _S_MEMBERSHIP = 11;
inline constexpr std::int64_t _S_ORG_NAME = 12;
inline constexpr std::int64_t _S_ATTEMPTS = 13;
inline constexpr std::int64_t _S_RESULT = 14;
inline constexpr std::int64_t _S_ASSURANCE = 15;
inline constexpr std::int64_t _S_FAILURE = 16;

// Associated data of a sealed state, followed by the enrollment identifier.
// Changing it makes every stored state unreadable.
inline constexpr std::string_view _STATE_AAD = "talvenor/badgelink/enroll-state/v1";
inline constexpr std::string_view _PENDING = "pending:";
inline constexpr std::string_view _DONE = "done:";

// An enrolled badge.
struct BadgeIdentity {
  std::string org_id;
  Bytes mac;
  Bytes owner_pub;
  Bytes device_pub;
  Bytes membership_cred;
  std::uint64_t enrolled_at = 0;
  std::string assurance{attestation::ASSURANCE_RETROFIT};

  // First 8 bytes of SHA-256(owner_pub).
  Bytes owner_kid() const;
  // TLV of all seven fields, tags 1..7. WireFormatError for a value over
  // 65535 bytes or non-ASCII assurance.
  Bytes encode() const;
  // All seven tags required; other tags ignored; nothing checked beyond encodings.
  static BadgeIdentity decode(ByteView data);

  friend bool operator==(const BadgeIdentity&, const BadgeIdentity&) = default;
};

// Each chunk as a 2-byte big-endian length and its bytes.
Bytes _pack_chunks(const std::vector<Bytes>& chunks);
std::vector<Bytes> _unpack_chunks(ByteView data);

// ---------------------------------------------------------------- session

struct SessionOptions {
  Bytes policy;
  // Absent: 32 fresh random bytes (an empty string counts as given).
  std::optional<Bytes> advert_keys;
  // Absent: the wall clock in whole seconds.
  Clock clock;
  std::optional<std::string> org_name;
  // Absent: attestation not checked.
  Trust attestation;
};

// One enrollment run on the console side. Not safe for concurrent use; holds
// the CA and the attestation trust without owning them.
class EnrollmentSession {
 public:
  // WireFormatError / CryptoError for a bootstrap point that does not load.
  EnrollmentSession(const OrgCA& ca, Bytes mac, Bytes bootstrap_pub, SessionOptions options = {});

  // StateError "nothing to persist before start()" in INIT.
  Bytes to_state() const;
  // Trusts the content (the service has authenticated it). std::invalid_argument
  // "<n> is not a valid _Phase" for a phase byte above 5.
  static EnrollmentSession from_state(const OrgCA& ca, ByteView state, Clock clock = {}, Trust attestation = {});

  std::optional<std::string> failure() const;
  const std::string& assurance() const noexcept { return _assurance; }
  const Bytes& mac() const noexcept { return _mac; }
  std::string status() const;
  std::optional<Bytes> result_frame() const;
  int attempts_left() const noexcept;
  _Phase phase() const noexcept { return _phase; }

  // The ENROLL_HELLO frame.
  Bytes start();
  // ENROLL_ID in AWAIT_ID, ENROLL_RECEIPT in AWAIT_RECEIPT; nothing to send back.
  std::optional<Bytes> handle(ByteView raw);
  // The ENROLL_RESULT frame for the right code; ClaimCodeError otherwise.
  Bytes enter_code(std::string_view code);

  void _handle_id(const wire::Frame& f, ByteView raw);
  Bytes _issue_result();
  void _handle_receipt(const wire::Frame& f);

  std::optional<BadgeIdentity> identity;

  const OrgCA* _ca;
  Bytes _mac;
  Bytes _bootstrap_pub;
  Bytes _policy;
  Bytes _org_name;
  int _attempts = 0;
  std::optional<Bytes> _result;
  Bytes _advert_keys;
  Clock _clock;
  _Phase _phase = _Phase::INIT;
  transcript::Transcript _tr;
  std::optional<crypto::SecretBytes> _z;
  std::optional<Bytes> _owner_pub;
  std::optional<Bytes> _device_pub;
  std::optional<Bytes> _membership;
  Trust _attest;
  std::string _assurance{attestation::ASSURANCE_RETROFIT};
  std::optional<std::string> _failure;

 private:
  EnrollmentSession() = default;
};

// ---------------------------------------------------------------- service

struct ServiceOptions {
  // Absent: a MemoryEnrollmentStore of the service's own.
  std::shared_ptr<EnrollmentStore> store;
  // Absent: 16 random bytes kept in memory. Required for any store but a
  // memory store.
  std::optional<Bytes> kek;
  std::int64_t ttl_seconds = 300;
  Clock clock;
  std::function<void(const BadgeIdentity&)> identity_sink;
  Trust attestation;
};

// The session options `create` passes on; the service supplies the clock.
struct CreateOptions {
  Bytes policy;
  std::optional<Bytes> advert_keys;
  std::optional<std::string> org_name;
  // Not named: the service's trust. Named (even as null): that trust, for the
  // creating call's session only.
  std::optional<Trust> attestation;
};

// What describe() reports of a pending enrollment.
struct Description {
  std::string status;
  Bytes mac;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  int attempts_left = 0;
  std::optional<std::string> failure;
  std::string assurance;
};

// Runs enrollments side by side, each under its identifier, loading the
// session from the store for every call and saving it back sealed under the
// kek with the version it read, so of two concurrent steps only one lands.
// Any number of threads may call one object.
class EnrollmentService {
 public:
  // StateError "a shared enrollment store needs an explicit kek" / "kek must be 16 bytes".
  EnrollmentService(std::shared_ptr<const OrgCA> ca, ServiceOptions options = {});

  // (identifier, hello frame). Nothing is stored when the session refuses.
  std::pair<std::string, Bytes> create(Bytes mac, Bytes bootstrap_pub, CreateOptions options = {});
  std::optional<Bytes> handle(const std::string& enroll_id, ByteView frame);
  Bytes enter_code(const std::string& enroll_id, std::string_view code);
  // "claimed" for a live done record, else the pending session's status word.
  std::optional<std::string> status(const std::string& enroll_id);
  std::optional<Description> describe(const std::string& enroll_id);
  bool cancel(const std::string& enroll_id);
  std::optional<std::string> failure(const std::string& enroll_id);
  // StateError "unknown or expired enrollment" when nothing is pending.
  std::optional<Bytes> result(const std::string& enroll_id);
  std::optional<BadgeIdentity> completion(const std::string& enroll_id);

  // Every identity this object completed, by owner_kid: a copy.
  std::map<Bytes, BadgeIdentity> identities() const;
  const std::shared_ptr<EnrollmentStore>& store() const noexcept { return _store; }

  Bytes _seal(const std::string& enroll_id, std::int64_t created_at, ByteView state) const;
  std::pair<std::int64_t, Bytes> _open(const std::string& enroll_id, ByteView blob) const;
  std::tuple<EnrollmentSession, std::int64_t, std::int64_t> _load(const std::string& enroll_id, std::int64_t now);
  void _save(const std::string& enroll_id, const EnrollmentSession& session, std::int64_t created_at,
             std::int64_t version, std::int64_t now);

 private:
  std::shared_ptr<const OrgCA> _ca;
  std::shared_ptr<EnrollmentStore> _store;
  crypto::SecretBytes _kek;
  std::int64_t _ttl;
  Clock _clock;
  std::function<void(const BadgeIdentity&)> _sink;
  Trust _attest;
  mutable std::mutex identities_mu_;  // guards identities_
  std::map<Bytes, BadgeIdentity> identities_;
};

}  // namespace talvenor::badgelink::qdm_enroll
