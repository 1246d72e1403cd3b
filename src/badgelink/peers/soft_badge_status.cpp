// The status record, built afresh for each request from the badge's state.

#include <algorithm>
#include <limits>

#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

namespace m = messages;

Bytes SoftBadge::_status_tlv() {
  wire::Fields fields{
      {m::ST_STATE, wire::bytes_of(value_of(state))},
      {m::ST_ORG, owner ? wire::bytes_of(owner->org_id) : Bytes{}},
      {m::ST_EPOCH, wire::u32(_owner_epoch)},
      // The primary link's confirmation, whichever slot asks.
      {m::ST_RELAY_ENDPOINT, wire::u8(_slots[0].relay_confirmed ? 1 : 0)},
  };
  // Reading the time may raise the clock's floor.
  const std::optional<Seconds> now = clock.now();
  fields[m::ST_CLOCK_NOW] = wire::u64(static_cast<std::uint64_t>(now ? *now : 0));
  fields[m::ST_CLOCK_EPOCH] = wire::u32(clock.epoch);
  fields[m::ST_CLOCK_FLAGS] = wire::u8(clock.flags);
  fields[m::ST_CMD_COUNTER] = wire::u64(static_cast<std::uint64_t>(owner ? owner->cmd_counter : 0));
  fields.merge(_notify_status());
  return wire::encode_tlv(fields);
}

wire::Fields SoftBadge::_notify_status() const {
  const std::int64_t mono = _clock();
  const auto age = [mono](std::int64_t recorded) {
    // Held to 0..2^32-1: a source that stepped back reads as age 0.
    const std::int64_t since = mono < recorded ? 0 : mono - recorded;
    return wire::u32(std::min<std::int64_t>(since, std::numeric_limits<std::uint32_t>::max()));
  };
  wire::Fields out;
  if (_last_find) {
    Bytes v = wire::u8(_last_find->first);
    const Bytes a = age(_last_find->second);
    v.insert(v.end(), a.begin(), a.end());
    out[m::ST_FIND] = std::move(v);
  }
  if (_last_message) {
    const auto& [msg_id, outcome, recorded] = *_last_message;
    Bytes v = wire::u32(msg_id);
    const Bytes o = wire::u8(outcome);
    v.insert(v.end(), o.begin(), o.end());
    const Bytes a = age(recorded);
    v.insert(v.end(), a.begin(), a.end());
    out[m::ST_MESSAGE] = std::move(v);
  }
  return out;
}

}  // namespace talvenor::badgelink::soft_badge
