// What the badge takes in from its organisation and its PCs: find and
// message requests and their outcomes, membership renewals, clock envelopes.

#include "badgelink/protocol/notify.h"
#include "badgelink/protocol/records.h"
#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

namespace m = messages;
namespace n = notify;

namespace {
// A refused notification answers with the generic badge link status word.
constexpr std::uint16_t SW_NOT_TAKEN = BadgeLinkError::CODE;
}  // namespace

// An op other than MGMT_FIND is read as a message, so the caller must pass only these two. Parse
// errors are not turned into an answer here; they reach the caller as exceptions.
Bytes SoftBadge::_notify(std::int64_t op, ByteView body) {
  if (op == m::MGMT_FIND) {
    const n::Find find = n::parse_find(body);
    // The notifier is asked before anything is recorded, so a refusal leaves the previous find and
    // its time in place.
    if (!notifier->find(find.seconds, find.flags)) return records::error(m::MGMT_ERROR, SW_NOT_TAKEN);
    // Zero seconds is the request to stop: it is recorded as FIND_STOPPED, and no outcome can be
    // reported for it later.
    _last_find = std::pair<std::int64_t, std::int64_t>{find.seconds != 0 ? n::FIND_RUNNING : n::FIND_STOPPED, _clock()};
    return records::encode(m::MGMT_FIND, wire::u8(find.seconds));
  }
  const n::Message message = n::parse_message(body);
  if (!notifier->show_message(message.msg_id, message.flags, message.text)) {
    return records::error(m::MGMT_ERROR, SW_NOT_TAKEN);
  }
  _last_message = std::tuple<std::int64_t, std::int64_t, std::int64_t>{message.msg_id, n::MESSAGE_SHOWN, _clock()};
  return records::encode(m::MGMT_SHOW_MESSAGE, wire::u32(message.msg_id));
}

bool SoftBadge::notify_event(std::int64_t op, std::int64_t outcome, std::optional<std::int64_t> msg_id) {
  const std::int64_t now = _clock();
  if (op == m::MGMT_FIND && (outcome == n::FIND_FOUND || outcome == n::FIND_ENDED)) {
    // Only a running find can get an outcome. Once FOUND is stored, a later ENDED returns false
    // and changes nothing.
    if (_last_find && _last_find->first == n::FIND_RUNNING) {
      _last_find = std::pair<std::int64_t, std::int64_t>{outcome, now};
      return true;
    }
    return false;
  }
  if (op == m::MGMT_SHOW_MESSAGE && outcome == n::MESSAGE_READ && msg_id && *msg_id != 0) {
    // The id must be that of the latest message and still unread, so a late report for a replaced
    // message, or a second one, is dropped.
    if (_last_message && std::get<0>(*_last_message) == *msg_id && std::get<1>(*_last_message) == n::MESSAGE_SHOWN) {
      _last_message = std::tuple<std::int64_t, std::int64_t, std::int64_t>{*msg_id, n::MESSAGE_READ, now};
      return true;
    }
  }
  return false;
}

Bytes SoftBadge::_install_membership(ByteView blob) {
  try {
    const credential::Credential cred = credential::Credential::decode(blob);
    if (cred.cred_type() != credential::CredType::MEMBERSHIP) throw CredentialError("not a membership credential");
    if (cred.subject() != _ks->public_key(OWNER_HANDLE)) throw CredentialError("membership is for another badge");
    cred.verify(owner->anchor_pub, static_cast<std::uint64_t>(_security_now()), CRED_SKEW);
    const credential::Credential current = credential::Credential::decode(owner->membership_cred);
    // The end must be strictly later, so sending the stored credential again is refused.
    if (cred.not_after() <= current.not_after()) throw CredentialError("membership does not extend the current one");
  } catch (const BadgeLinkError&) {
    return records::error(m::MGMT_ERROR, m::SW_CMD_REFUSED);
  }
  // Reached only after all the checks, so a refused blob leaves the stored membership untouched.
  owner->membership_cred = Bytes(blob.begin(), blob.end());
  return records::encode(m::MGMT_INSTALL_MEMBERSHIP);
}

std::optional<badge_clock::ClockOutcome> SoftBadge::_take_clock(ByteView blob) {
  try {
    const clock::ClockEnvelope env = clock::ClockEnvelope::decode(blob);
    // The signature is checked before the organisation name, and both come before apply, so a
    // rejected envelope cannot move the clock.
    env.verify(owner->anchor_pub);
    if (env.org_id() != owner->org_id) throw CredentialError("clock envelope for another org");
    return clock.apply(env);
  } catch (const BadgeLinkError&) {
    return std::nullopt;
  }
}

}  // namespace talvenor::badgelink::soft_badge
