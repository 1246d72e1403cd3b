#pragma once

// The software badge: the badge end of the badge link, in software. It can be
// claimed by an organisation, pair with PCs, hold secure sessions on two links
// at once and keep the organisation's signed clock and a local clock of its own.
//
// One caller at a time: the badge takes no lock and starts no thread. Its
// driver selects the slot of a link and hands it that link's frame as one step.
//
// Session-bound state lives in `_slots`; the seven slot accessors reach the
// slot at `_cur` on every call, so no caller keeps a slot reference across a
// selection. Private keys live only in the key store, reached by handle.
// Nothing is stored across restarts: the embedder keeps what it wants to.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "badgelink/peers/applets.h"
#include "badgelink/agent/badge_clock.h"
#include "badgelink/agent/keystore.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/pairing.h"
#include "badgelink/protocol/session.h"
#include "badgelink/protocol/status.h"
#include "badgelink/protocol/transcript.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::soft_badge {

using wire::Bytes;
using wire::ByteView;
using badge_clock::Seconds;
using crypto::SecretBytes;

// Key-store handles of the badge's key pairs.
inline constexpr std::string_view DEVICE_HANDLE = "device_identity";
inline constexpr std::string_view OWNER_HANDLE = "owner";
inline constexpr std::string_view BOOTSTRAP_HANDLE = "bootstrap";
inline constexpr std::string_view SESSION_HANDLE = "session_eph";  // slot n > 0 appends n
inline constexpr std::string_view PAIR_HANDLE = "pair_eph";
// Links on which the badge holds a session at once (not the management HID's limit).
inline constexpr std::int64_t MAX_SESSIONS = 2;
// Seconds a credential's or ticket's start may lie ahead of the badge's time.
inline constexpr std::int64_t CRED_SKEW = 300;
// Bounds of an attest-status nonce, in bytes, both inclusive.
inline constexpr std::size_t STATUS_NONCE_MIN = status::NONCE_MIN;
inline constexpr std::size_t STATUS_NONCE_MAX = status::NONCE_MAX;
// PCs forgotten one by one before the badge forgets all of them.
inline constexpr std::size_t MAX_DENIED = 8;

enum class BadgeState : std::uint8_t {
  UNCLAIMED,
  ENROLL_AWAIT_HELLO,
  ENROLL_AWAIT_RESULT,
  ENROLL_AWAIT_CONFIRM,
  CLAIMED,
};

// "claimed": what the status record carries.
std::string_view value_of(BadgeState state) noexcept;
// "BadgeState.CLAIMED": what error texts name.
std::string qualified_name(BadgeState state);

using DenyList = std::vector<std::pair<Bytes, std::uint64_t>>;

struct OwnerRecord {
  OwnerRecord(std::string org_id_, Bytes anchor_pub_, Bytes membership_cred_, std::int64_t owner_epoch_,
              Bytes policy_ = {}, Bytes advert_keys_ = {})
      : org_id(std::move(org_id_)),
        anchor_pub(std::move(anchor_pub_)),
        membership_cred(std::move(membership_cred_)),
        owner_epoch(owner_epoch_),
        policy(std::move(policy_)),
        advert_keys(std::move(advert_keys_)) {}

  std::string org_id;
  Bytes anchor_pub;
  Bytes membership_cred;
  std::int64_t owner_epoch;
  Bytes policy;
  Bytes advert_keys;
  std::int64_t cmd_counter = 0;
  // (agent key identifier, second until which it is denied), in the order
  // the entries were made: that order decides which gives way when full.
  DenyList denied_agents;

  friend bool operator==(const OwnerRecord&, const OwnerRecord&) = default;
};

struct PairRecord {
  std::int64_t generation = 0;
  Seconds floor = 0;  // lowest value the local clock may show
  // PC key identifier -> end of its forgotten ticket (wall seconds).
  std::map<Bytes, Seconds> denied;
};

// Who is on the other end of a slot's session.
using PeerCred = std::variant<credential::Credential, pairing::PairedPeer>;

// The badge's half of a session handshake in progress.
struct SessionCtx {
  transcript::Transcript transcript{wire::bytes_of(messages::SESSION_TRANSCRIPT)};
  bool ticket = false;
};

// The badge end of an EDHOC handshake, supplied by an outside component.
class EdhocHandshake {
 public:
  virtual ~EdhocHandshake() = default;
  // The first message to send, given the clock hint's nonce and flags.
  virtual Bytes start(ByteView time_nonce, std::uint8_t clock_flags) = 0;
  virtual std::optional<Bytes> handle_msg2(ByteView raw) = 0;
  virtual std::optional<Bytes> handle_msg4(ByteView raw) = 0;
};

class SoftBadge;
using EdhocFactory = std::function<std::unique_ptr<EdhocHandshake>(SoftBadge&)>;

struct SessionSlot {
  std::optional<session::SecureSession> session;
  std::optional<Bytes> session_id;
  std::optional<PeerCred> peer_cred;
  bool relay_confirmed = false;
  std::optional<SessionCtx> session_ctx;
  std::shared_ptr<EdhocHandshake> edhoc;
  std::optional<Bytes> cmd_nonce;
};

// The claim under way.
struct EnrollCtx {
  transcript::Transcript transcript{wire::bytes_of(messages::ENROLL_TRANSCRIPT)};
  std::optional<SecretBytes> z;
  std::optional<std::string> code;
  std::optional<clock::ClockEnvelope> clock_env;
  std::optional<std::string> org_name;
  std::optional<OwnerRecord> pending;
  std::optional<Bytes> result_hash;
};

// The PC pairing under way.
struct PairCtx {
  std::string phase;  // "reveal", "code", "choose"
  std::int64_t started = 0;
  int allows = 0;
  Bytes machine_pub;
  Bytes commit;
  std::string name;
  std::uint64_t durer_time = 0;
  transcript::Transcript transcript{wire::bytes_of(pairing::PAIR_TRANSCRIPT)};
  int wrong = 0;
  Bytes time_nonce;
  std::optional<SecretBytes> z;  // agreed with the PC at the reveal
  std::optional<std::string> code;
  // Present when the reveal of an unclaimed badge carried a signed time:
  // whether it was taken.
  std::optional<bool> signed_time;
};

// A proposed local time waiting for the owner's decision.
struct TimeProposal {
  Seconds t = 0;                  // the PC's time
  std::int64_t mono = 0;          // badge second of the proposal
  std::optional<Bytes> session;   // the session that proposed it
};

// What the owner is shown of a pending proposal.
struct TimeProposalView {
  Seconds proposed = 0;
  std::optional<Seconds> current;
  friend bool operator==(const TimeProposalView&, const TimeProposalView&) = default;
};

// What the owner is shown while a PC pairing waits for them.
struct PairingPrompt {
  std::string name;
  int allows = 0;
  std::string phase;
  int tries_left = 0;
  std::optional<Seconds> remember_until;
  friend bool operator==(const PairingPrompt&, const PairingPrompt&) = default;
};

struct RememberedPc {
  Bytes kid;
  std::string name;
  Seconds not_after = 0;
};

// The attestation pair: certificate DER and its signing key.
struct Attestation {
  Bytes cert_der;
  std::shared_ptr<const crypto::PrivateKey> key;
};

// The named arguments of the constructor after the key store and MAC.
struct SoftBadgeOptions {
  std::function<std::int64_t()> clock;                   // empty: monotonic whole seconds
  std::shared_ptr<applets::RelayHandlers> applets;       // empty: new SimulatedApplets
  std::optional<std::string> handshake;                  // empty: BADGELINK_HANDSHAKE, else "custom"
  std::function<bool()> commit;                          // empty: none
  std::optional<std::map<Bytes, Bytes>> time_keys;       // empty: the built-in time-authority keys
  bool require_signed_time = false;
  std::optional<Attestation> attestation;
  std::shared_ptr<applets::NotifyHandlers> notifier;
  EdhocFactory edhoc_factory;                            // empty: an "edhoc" start is unavailable
};

class SoftBadge {
 public:
  using Clock = std::function<std::int64_t()>;

  // StateError "mac must be 6 bytes" / "unknown handshake '<h>'" before the
  // key store is touched; a key store error while making the device key.
  SoftBadge(std::shared_ptr<KeyStore> keystore, ByteView mac, SoftBadgeOptions options = {});

  SoftBadge(const SoftBadge&) = delete;
  SoftBadge& operator=(const SoftBadge&) = delete;

  // --- session slots ---
  // StateError "no session slot <n>"; nothing changes then.
  void select_session(std::int64_t slot);
  std::int64_t current_session() const noexcept { return _cur; }

  // Makes a slot current for its lifetime and reselects the previous one on
  // every exit. A failing selection throws from the constructor.
  class SlotGuard {
   public:
    SlotGuard(SoftBadge& badge, std::int64_t slot);
    ~SlotGuard();
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

   private:
    SoftBadge& badge_;
    std::int64_t prev_;
  };
  [[nodiscard]] SlotGuard _on_slot(std::int64_t slot) { return SlotGuard(*this, slot); }

  std::string _session_handle() const;
  void end_session();
  void end_all_sessions();

  // Slot accessors over `_slots[_cur]`.
  std::optional<session::SecureSession>& session() { return _slots[_cur].session; }
  std::optional<Bytes>& session_id() { return _slots[_cur].session_id; }
  std::optional<PeerCred>& peer_cred() { return _slots[_cur].peer_cred; }
  bool& relay_confirmed() { return _slots[_cur].relay_confirmed; }
  std::optional<SessionCtx>& _session_ctx() { return _slots[_cur].session_ctx; }
  std::shared_ptr<EdhocHandshake>& _edhoc() { return _slots[_cur].edhoc; }
  std::optional<Bytes>& _cmd_nonce() { return _slots[_cur].cmd_nonce; }

  // --- claim ---
  // The enrollment link; StateError "cannot enroll from BadgeState.<S>".
  std::string begin_enrollment(std::optional<std::string_view> base = std::nullopt);
  Bytes _enroll_handle_hello(const wire::Frame& frame, ByteView raw);
  void _enroll_handle_result(const wire::Frame& frame, ByteView raw);

  // --- confirmation, release, reset, power loss ---
  // The ENROLL_RECEIPT frame; StateError "nothing awaiting confirmation".
  Bytes confirm();
  void cancel_enrollment();
  void release();
  // The RELEASE_RECEIPT frame carrying the last signed release's reply.
  std::optional<Bytes> release_receipt() const;
  void factory_reset();
  void power_loss();
  void _forget_notify();
  // The organisation time; StateError "badge clock unknown: ..." without one.
  Seconds _security_now();
  // (fresh clock nonce, clock-state flags) for session message 1.
  std::pair<Bytes, std::uint8_t> _clock_hint();

  // --- agent credentials ---
  // Decodes and checks a PC's DURER credential against the owner's anchor at
  // the badge's time, its relay scope and the deny list.
  credential::Credential _verify_durer_cred(ByteView blob);
  // The same checks without the time ...
  credential::Credential _check_durer_cred(ByteView blob);
  // ... and those that need it.
  void _check_durer_cred_time(const credential::Credential& durer_cred);
  // CredentialError "the organisation denied this machine" while denied.
  void _refuse_denied(const credential::Credential& durer_cred, Seconds now) const;
  // The deny list after merging one deny command's body; stores nothing.
  DenyList _deny_durer(ByteView body);

  // --- session start and handshakes ---
  // Message 1 (or the EDHOC object's first message). StateError "a remembered
  // PC comes on the primary link" / "this badge does not accept remembered
  // PCs" / "badge is not claimed", before the slot's session is ended; an
  // "edhoc" start without a factory ends it, then HandshakeUnavailable.
  Bytes start_session(bool ticket = false);
  Bytes _session_msg1();
  // Message 3, or the EDHOC object's answer.
  Bytes handle_session_msg2(ByteView raw);
  std::optional<Bytes> handle_session_msg4(ByteView raw);
  Bytes _ticket_msg2(SessionCtx& ctx, ByteView raw, const wire::TlvFields& bf, ByteView z, ByteView salt2);
  void _open_session(ByteView z, ByteView th, PeerCred peer);
  SecretBytes _badge_key();
  // Applies an owner-signed clock envelope; none, with no effect, when it
  // does not decode, verify or name the owner's organisation.
  std::optional<badge_clock::ClockOutcome> _take_clock(ByteView blob);

  // --- intake ---
  // Carries out a checked find or message request; the answer record.
  Bytes _notify(std::int64_t op, ByteView body);
  // A find answered or ended, or a message read; false when ignored.
  bool notify_event(std::int64_t op, std::int64_t outcome, std::optional<std::int64_t> msg_id = std::nullopt);
  // A renewed membership for the owner key; the answer record.
  Bytes _install_membership(ByteView blob);

  // --- views: computed anew on each read ---
  std::optional<Bytes> owner_pubkey();
  bool relay_enforced() const;
  bool policy_enforces() const;
  bool wired_closed() const;
  int local_pairing() const;
  std::optional<PairingPrompt> pairing_prompt();
  // Ends a timed-out pairing first; the last PAIR_DONE frame, kept.
  std::optional<Bytes> pairing_result();
  std::int64_t owner_epoch() const noexcept { return _owner_epoch; }
  std::optional<std::string> pending_org() const;
  std::optional<std::string> pending_org_name() const;
  std::optional<std::string> claim_code() const;
  // The PC of slot 0's full session, whichever slot is current.
  std::optional<std::string> peer_pc_name() const;

  // --- local time ---
  std::optional<Seconds> _local_now() const;
  // Moves the local clock forward to a PC's time, at most `bound` ahead.
  void _local_clock_forward(Seconds t, std::optional<Seconds> bound);
  bool needs_signed_time() const;
  bool local_time_signed() const noexcept { return _time_signed_mono.has_value(); }
  // An authority envelope; `nonce` given: it must answer that nonce, else the
  // nonce armed for the current slot. False, changing nothing, when refused.
  bool _take_local_time(ByteView blob, std::optional<ByteView> nonce = std::nullopt);
  std::int64_t _propose_time(Seconds t);
  // May let a proposal lapse (counted as declined).
  std::optional<TimeProposalView> time_proposal();
  // StateError "no date waiting for the owner".
  void time_decide(bool accept);
  // The organisation clock when claimed, else the local clock; may raise the
  // organisation clock's persisted floor.
  std::optional<Seconds> _pair_now();
  std::optional<Seconds> pairing_now() { return _pair_now(); }
  std::optional<Seconds> _remember_preview();
  bool _pair_expired() const;

  // --- pairing ---
  // The PAIR_KEY answer to a PC's hello.
  Bytes _pair_hello(const wire::Frame& f, ByteView raw);
  void _pair_reveal(const wire::Frame& f, ByteView raw);
  // Drops the pairing in progress; a non-zero reason after the key agreement
  // leaves a PAIR_DONE frame carrying it.
  void _end_pairing(int reason = 0);
  // The owner's decisions. StateError when no pairing waits for them.
  bool pair_enter_code(std::string_view typed);
  void pair_decline();
  void pair_link_lost();
  // 0: this session only; 1 to 90: remembered with a ticket.
  void pair_choose(std::int64_t days);
  // Forgets one PC's ticket until `not_after`; a full list forgets all PCs.
  void forget_pc(ByteView durer_kid, Seconds not_after);

  // --- frame entry ---
  // The single entry of a BLE-like link: an empty frame starts a session, a
  // handshake or session data frame goes to its handler, the rest to
  // handle_frame. Refusals are raised; the badge then answers nothing.
  std::optional<Bytes> on_ble_frame(ByteView raw);
  // Pairing, ticket-session start and claim frames; StateError "pairing and
  // the claim come on the primary link" / "unexpected frame 0x.. in state ..".
  std::optional<Bytes> handle_frame(ByteView raw);
  // Whether a frame takes the link's fast path; changes nothing.
  bool frame_fast(ByteView raw);

  // --- session records ---
  // Opens a SESSION_DATA frame, answers its record on the same channel and
  // then carries out a release that a signed command scheduled.
  Bytes handle_record(ByteView raw);
  Bytes _relay(std::int64_t kind, ByteView body);
  Bytes _mgmt(std::int64_t kind, ByteView body);
  bool _has_scope(credential::Scope needed) const;

  // --- signed commands ---
  Bytes _new_command_nonce();
  Bytes _signed_command(ByteView body);
  // The answer sealed to `seal_to`, or MGMT_ERROR 0x6F00 when no sealing key
  // could be set up.
  Bytes _seal_answer(ByteView seal_to, ByteView command_bytes, ByteView answer);

  // --- status record ---
  Bytes _status_tlv();
  wire::Fields _notify_status() const;

  // --- remembered PCs ---
  // Raises the pairing generation: every ticket issued before is refused.
  void forget_all_pcs() noexcept;

  // Fields, in the order the constructor sets them. Public: the badge's
  // driver and its tests read them as the badge's state.
  std::vector<SessionSlot> _slots;
  std::int64_t _cur = 0;
  std::string handshake;
  std::shared_ptr<KeyStore> _ks;
  Bytes mac;
  Clock _clock;
  badge_clock::BadgeClock clock;
  std::shared_ptr<applets::RelayHandlers> applets;
  std::function<bool()> _commit;
  std::shared_ptr<applets::NotifyHandlers> notifier;
  std::int64_t _notify_counter = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> _last_find;
  std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> _last_message;
  bool local_enforce = false;
  bool owner_pairing_off = false;
  bool _releasing = false;
  std::optional<Bytes> _release_reply;
  BadgeState state = BadgeState::UNCLAIMED;
  std::optional<OwnerRecord> owner;
  std::int64_t _owner_epoch = 0;
  std::optional<EnrollCtx> _enroll;
  PairRecord pair_record;
  std::optional<PairCtx> _pair;
  std::int64_t _pair_locked_until = 0;
  std::optional<std::pair<Bytes, std::int64_t>> _pair_declined;
  std::vector<std::int64_t> _pair_declines;
  std::optional<Bytes> _pair_done;
  std::optional<std::pair<Seconds, std::int64_t>> _pair_anchor;
  std::vector<RememberedPc> paired_recent;
  std::optional<Attestation> _attestation;
  std::optional<std::map<Bytes, Bytes>> _time_keys;
  std::optional<std::int64_t> _time_signed_mono;
  bool require_signed_time = false;
  std::string local_time_source = "none";
  std::optional<TimeProposal> _time_prop;
  std::optional<Bytes> _time_prop_declined;
  EdhocFactory _edhoc_factory;
};

// Monotonic whole seconds of the host, the fraction dropped.
std::int64_t monotonic_seconds();

}  // namespace talvenor::badgelink::soft_badge
