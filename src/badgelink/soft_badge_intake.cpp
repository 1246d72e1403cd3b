// What the badge takes in from its organisation: clock envelopes.

#include "badgelink/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

std::optional<badge_clock::ClockOutcome> SoftBadge::_take_clock(ByteView blob) {
  try {
    const clock::ClockEnvelope env = clock::ClockEnvelope::decode(blob);
    if (!owner) throw StateError("badge is not claimed");
    env.verify(owner->anchor_pub);
    if (env.org_id() != owner->org_id) throw CredentialError("clock envelope for another org");
    return clock.apply(env);
  } catch (const BadgeLinkError&) {
    return std::nullopt;
  }
}

}  // namespace talvenor::badgelink::soft_badge
