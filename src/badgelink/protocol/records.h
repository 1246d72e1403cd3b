#pragma once

// Channel records: the plaintext of one session data frame, a kind byte then a
// kind-specific body. Besides the general record: the status-word record with
// which a role refuses a request, and the relayed CTAP record. No operation
// checks a kind; the caller compares it after decode and before reading the body.

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::records {

using wire::Bytes;
using wire::ByteView;

inline constexpr std::array<std::int64_t, 4> RELAY_KINDS = {messages::RELAY_CTAP, messages::RELAY_CCID,
                                                             messages::RELAY_CONFIRM, messages::RELAY_ERROR};
inline constexpr std::array<std::int64_t, 14> MGMT_KINDS = {
    messages::MGMT_GET_STATUS,    messages::MGMT_EXT_APDU,      messages::MGMT_VENDOR,
    messages::MGMT_INSTALL_MEMBERSHIP, messages::MGMT_CLOCK_CHALLENGE, messages::MGMT_SET_CLOCK,
    messages::MGMT_SIGNED_CMD,    messages::MGMT_RELEASE,       messages::MGMT_CMD_CHALLENGE,
    messages::MGMT_SEALED_ANSWER, messages::MGMT_ATTEST_STATUS, messages::MGMT_SET_POLICY,
    messages::MGMT_PROPOSE_TIME,  messages::MGMT_ERROR};

namespace detail {
constexpr bool disjoint() {
  for (const auto r : RELAY_KINDS) {
    if (std::find(MGMT_KINDS.begin(), MGMT_KINDS.end(), r) != MGMT_KINDS.end()) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::disjoint(), "relay and management kinds must stay disjoint");

Bytes encode(std::uint8_t kind, ByteView body = {});
// (kind, body); fails with "empty record".
std::pair<std::int64_t, Bytes> decode(ByteView plaintext);
// A status-word record: kind, then `sw` big-endian.
Bytes error(std::uint8_t kind, std::uint16_t sw);
// The status word of a status-word record's body; fails unless exactly two bytes.
std::uint16_t read_sw(ByteView body);
// A RELAY_CTAP record: the command byte (checked by wire::u8), then the payload.
Bytes ctap(std::int64_t cmd, ByteView payload);
// (cmd, payload) of a RELAY_CTAP record's body.
std::pair<std::int64_t, Bytes> split_ctap(ByteView body);

}  // namespace talvenor::badgelink::records
