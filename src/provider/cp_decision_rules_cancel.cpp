// Who owns a running FIDO ceremony, when leaving a tile cancels it, when a
// finished sign-in marks its tile as failed, and whether the user turned to
// another badge meanwhile.
#include "provider/cp_decision_rules.h"

namespace talvenor::provider {

bool TileOwnsCeremony(bool ceremony_running, bool ceremony_badge_is_tiles, bool tile_armed_ceremony) noexcept {
  return ceremony_running ? ceremony_badge_is_tiles : tile_armed_ceremony;
}

bool CancelOnDeselect(bool ceremony_started_here, bool tile_owns_ceremony) noexcept {
  return ceremony_started_here || tile_owns_ceremony;
}

bool MarkTileFailure(platform::HRESULT result, bool forced) noexcept {
  return forced || result != HRESULT_OPERATION_ABORTED;
}

bool OtherBadgeConnectSince(std::u16string_view record_badge, std::uint64_t record_requested_tick,
                            std::u16string_view tile_badge, std::uint64_t sign_in_start_tick) noexcept {
  if (record_badge.empty() || record_badge == tile_badge) return false;
  return record_requested_tick >= sign_in_start_tick;
}

}  // namespace talvenor::provider
