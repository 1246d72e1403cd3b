// The badge's local clock and its signed time.

#include "badgelink/protocol/time_authority.h"
#include "badgelink/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

bool SoftBadge::needs_signed_time() const {
  if (!_time_signed_mono) return true;
  return static_cast<Seconds>(_clock()) - *_time_signed_mono >= static_cast<Seconds>(time_authority::REFRESH_SEC);
}

}  // namespace talvenor::badgelink::soft_badge
