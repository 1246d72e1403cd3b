// Read-only views of owner, policy, claim, pairing and the primary link's PC.

#include "badgelink/protocol/command.h"
#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

// Needs both the owner record and the stored key; either one missing means no owner key.
std::optional<Bytes> SoftBadge::owner_pubkey() {
  if (!owner || !_ks->exists(OWNER_HANDLE)) return std::nullopt;
  return _ks->public_key(OWNER_HANDLE);
}

// An unclaimed badge or an empty policy enforces nothing; the policy is parsed again on each call,
// so a changed one takes effect at once.
bool SoftBadge::policy_enforces() const {
  if (state != BadgeState::CLAIMED || !owner || owner->policy.empty()) return false;
  return command::policy_fields(owner->policy).enforce;
}

bool SoftBadge::relay_enforced() const { return local_enforce || policy_enforces(); }

bool SoftBadge::wired_closed() const {
  if (state != BadgeState::CLAIMED || !owner) return false;
  return command::policy_wired_closed(owner->policy);
}

// The owner's own switch is tested first and overrides both state and policy. The enrolment states
// fall through to no pairing.
int SoftBadge::local_pairing() const {
  if (owner_pairing_off) return pairing::ALLOW_NONE;
  if (state == BadgeState::UNCLAIMED) return pairing::ALLOW_REMEMBER;
  if (state == BadgeState::CLAIMED && owner) return command::policy_fields(owner->policy).local_pairing;
  return pairing::ALLOW_NONE;
}

// An expired pairing is hidden but left in place; pairing_result() is what ends it.
std::optional<PairingPrompt> SoftBadge::pairing_prompt() {
  if (!_pair || (_pair->phase != "code" && _pair->phase != "choose") || _pair_expired()) return std::nullopt;
  return PairingPrompt{_pair->name, _pair->allows, _pair->phase, pairing::MAX_CODE_ATTEMPTS - _pair->wrong,
                       _remember_preview()};
}

std::optional<Bytes> SoftBadge::pairing_result() {
  // Ending the pairing here fills _pair_done before it is returned, so the first read after the
  // time-out already carries the result.
  if (_pair && _pair_expired()) _end_pairing(pairing::ENDED_TIMED_OUT);
  return _pair_done;
}

std::optional<std::string> SoftBadge::pending_org() const {
  if (state != BadgeState::ENROLL_AWAIT_CONFIRM || !_enroll || !_enroll->pending) return std::nullopt;
  return _enroll->pending->org_id;
}

std::optional<std::string> SoftBadge::pending_org_name() const {
  if (state != BadgeState::ENROLL_AWAIT_CONFIRM || !_enroll) return std::nullopt;
  return _enroll->org_name;
}

// The code stays visible from the await-result state through the owner's confirmation.
std::optional<std::string> SoftBadge::claim_code() const {
  if ((state != BadgeState::ENROLL_AWAIT_RESULT && state != BadgeState::ENROLL_AWAIT_CONFIRM) || !_enroll) {
    return std::nullopt;
  }
  return _enroll->code;
}

std::optional<std::string> SoftBadge::peer_pc_name() const {
  // Reads slot 0 whichever session is selected.
  const auto& peer = _slots[0].peer_cred;
  if (!peer) return std::nullopt;
  // The slot may hold another kind of peer, for which get_if gives null and no name is reported.
  const auto* cred = std::get_if<credential::Credential>(&*peer);
  if (!cred || cred->cred_type() != credential::CredType::DURER) return std::nullopt;
  return cred->pc_name();
}

}  // namespace talvenor::badgelink::soft_badge
