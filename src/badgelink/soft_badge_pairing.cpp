// PCs the badge remembers, and forgetting them.

#include "badgelink/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

void SoftBadge::forget_all_pcs() noexcept {
  pair_record.generation += 1;
  pair_record.denied.clear();
  paired_recent.clear();
}

}  // namespace talvenor::badgelink::soft_badge
