// PC pairings: ending one, and the PCs the badge remembers.

#include "badgelink/protocol/channel.h"
#include "badgelink/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

namespace m = messages;

void SoftBadge::_end_pairing(int reason) {
  if (reason != 0 && _pair && _pair->z) {
    const Bytes body = wire::encode_tlv({{m::D_ENDED, wire::u8(reason)}});
    const Bytes sealed =
        channel::seal(*_pair->z, _pair->transcript.hash(), wire::bytes_of(pairing::DONE_INFO), m::PAIR_DONE, body);
    _pair_done = wire::Frame(m::PAIR_DONE, {{m::P_CIPHERTEXT, sealed}}).encode();
  }
  _pair.reset();
  _ks->remove(PAIR_HANDLE);
}

void SoftBadge::forget_all_pcs() noexcept {
  pair_record.generation += 1;
  pair_record.denied.clear();
  paired_recent.clear();
}

}  // namespace talvenor::badgelink::soft_badge
