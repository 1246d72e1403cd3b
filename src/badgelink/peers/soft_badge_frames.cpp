// Frame entry: the link's frames routed by message type, and the side-effect
// free fast-path test a link asks before it delivers one.

#include <cstdio>
#include <stdexcept>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/records.h"
#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

namespace m = messages;

namespace {

// Only the low byte is printed, as two lowercase digits, so 0x20 gives "20" and a value of 5 gives
// "05".
std::string hex2(std::int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(v & 0xFF));
  return buf;
}

bool primary_only(std::int64_t type) {
  return type == m::PAIR_HELLO || type == m::PAIR_REVEAL || type == m::PAIR_SESSION || type == m::ENROLL_HELLO ||
         type == m::ENROLL_RESULT;
}

}  // namespace

// Only session frames are picked off here. Handshake messages 1 and 3 fall to handle_frame like
// any other type, and it refuses them as unexpected.
std::optional<Bytes> SoftBadge::on_ble_frame(ByteView raw) {
  if (raw.empty()) return start_session();
  const std::int64_t type = wire::FrameView::decode(raw).msg_type();
  switch (type) {
    case m::SESSION_MSG2:
    case m::EDHOC_MSG2: return handle_session_msg2(raw);
    case m::EDHOC_MSG4: handle_session_msg4(raw); return std::nullopt;
    case m::SESSION_DATA: return handle_record(raw);
    default: return handle_frame(raw);
  }
}

std::optional<Bytes> SoftBadge::handle_frame(ByteView raw) {
  const wire::Frame f = wire::Frame::decode(raw);
  const std::int64_t type = f.msg_type();
  // Tested before any state, so a pairing or claim frame on another slot gets this error whether
  // or not the badge is claimed, and no handler has run.
  if (_cur != 0 && primary_only(type)) throw StateError("pairing and the claim come on the primary link");
  if (type == m::PAIR_HELLO) return _pair_hello(f, raw);
  if (type == m::PAIR_REVEAL) {
    _pair_reveal(f, raw);
    return std::nullopt;
  }
  if (type == m::PAIR_SESSION) return start_session(true);
  // The state is part of the match: an enrollment hello on a claimed badge skips this branch and
  // ends at the throw below.
  if (type == m::ENROLL_HELLO && state == BadgeState::ENROLL_AWAIT_HELLO) return _enroll_handle_hello(f, raw);
  if (type == m::ENROLL_RESULT && state == BadgeState::ENROLL_AWAIT_RESULT) {
    _enroll_handle_result(f, raw);
    return std::nullopt;
  }
  throw StateError("unexpected frame 0x" + hex2(type) + " in state " + qualified_name(state));
}

bool SoftBadge::frame_fast(ByteView raw) {
  if (raw.empty()) return false;
  Bytes record;
  try {
    if (wire::FrameView::decode(raw).msg_type() != m::SESSION_DATA) return false;
    // Comes before the channel test, so with no session even a relay frame counts as fast.
    if (!session()) return true;
    if (session::peek_channel(raw) != session::CH_MGMT) return false;
    // peek leaves the receive sequence where it was, so the same frame can still be delivered
    // afterwards.
    record = session()->peek(raw).second;
  } catch (const BadgeLinkError&) {
    return true;
  } catch (const std::invalid_argument&) {
    return true;
  }
  if (record.empty()) return false;
  const std::int64_t kind = record[0];
  if (kind == m::MGMT_SIGNED_CMD) {
    try {
      return command::is_notify(command::SignedCommand::decode(ByteView(record).subspan(1)).op());
    } catch (const BadgeLinkError&) {
      // Unlike the outer handlers, this one answers false: the record opened, but the command
      // after its kind byte did not decode.
      return false;
    } catch (const std::invalid_argument&) {
      return false;
    }
  }
  return kind == m::MGMT_GET_STATUS || kind == m::MGMT_ATTEST_STATUS || kind == m::MGMT_FIND ||
         kind == m::MGMT_SHOW_MESSAGE;
}

}  // namespace talvenor::badgelink::soft_badge
