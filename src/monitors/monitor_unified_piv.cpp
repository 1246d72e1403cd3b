// The monitor's PC/SC side: the maker's PIV card and the reader listing.
#include <exception>

#include "monitors/monitor_unified.h"

namespace talvenor::monitors::monitor_unified {

bool is_talvenor_piv_atr(std::span<const std::uint8_t> atr) {
  return pcsc_cards::to_hex_compact(atr) == TALVENOR_PIV_ATR;
}

std::vector<pcsc_cards::Reader> get_smartcard_readers(core::logging::Logger& logger, pcsc_cards::Library& library) {
  try {
    return library.list_readers();
  } catch (const pcsc_cards::ListReadersError&) {
    logger.debug("PCSC context appears stale, resetting context and retrying...");
  }
  library.reset_context();
  return library.list_readers();
}

}  // namespace talvenor::monitors::monitor_unified
