/*
 * Carries one management request at a time to the badge and checks the answer. find and
 * show_message build a body; _send seals it as a record, passes it through the transport, opens
 * the reply and returns its body if the kind matches. The caller then checks the size and, for a
 * message, the echoed id, so a reply of the wrong shape ends in a StateError.
 */
#include "badgelink/agent/durer_notify.h"

#include <cstdio>

#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::durer_notify {

namespace m = messages;

namespace {

std::string sw_text(std::uint16_t sw) {
  char buf[8];
  // Padded to four digits, so 0x6A reads 006A; buf has room for those and the terminator.
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(sw));
  return buf;
}

std::int64_t answered_message(session::SecureSession& session, const BadgeTransport& transport, std::int64_t msg_id,
                              const Bytes& body) {
  const Bytes answer = _send(session, transport, m::MGMT_SHOW_MESSAGE, body);
  // The size is tested first, so read_u32 runs only on exactly four bytes.
  if (answer.size() != 4 || static_cast<std::int64_t>(wire::read_u32(answer)) != msg_id) {
    throw StateError("a malformed answer to a message");
  }
  return msg_id;
}

}  // namespace

NotifyRefused::NotifyRefused(std::uint16_t sw)
    : BadgeLinkError(NAME, "the badge refused (SW 0x" + sw_text(sw) + ")", {}), sw_(sw) {
  set_code(sw);
}

Bytes _send(session::SecureSession& session, const BadgeTransport& transport, std::int64_t kind, ByteView body) {
  // Checked before the narrowing cast below, which would turn 256 into kind 0.
  if (kind < 0 || kind > 255) throw std::invalid_argument("record kind must be 0..255");
  const Bytes request = session.seal(records::encode(static_cast<std::uint8_t>(kind), body), session::CH_MGMT);
  const std::optional<Bytes> reply = transport(request);
  if (!reply) throw StateError("the badge sent no answer");
  const auto [rkind, rbody] = records::decode(session.open(*reply).second);
  // Tested before the kind comparison, since a refusal comes under its own kind and would
  // otherwise surface as a StateError that lacks the status word.
  if (rkind == m::MGMT_ERROR) throw NotifyRefused(records::read_sw(rbody));
  if (rkind != kind) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(rkind & 0xFF));
    throw StateError("the badge answered with record 0x" + std::string(buf));
  }
  return rbody;
}

int find(session::SecureSession& session, const BadgeTransport& transport, std::int64_t seconds, std::int64_t flags) {
  const Bytes answer = _send(session, transport, m::MGMT_FIND, notify::find_body(seconds, flags));
  if (answer.size() != 1) throw StateError("a malformed answer to a find");
  return answer[0];
}

std::int64_t show_message(session::SecureSession& session, const BadgeTransport& transport, std::int64_t msg_id,
                          std::string_view text, notify::MessageOptions options) {
  return answered_message(session, transport, msg_id, notify::message_body(msg_id, text, options));
}

std::int64_t show_message(session::SecureSession& session, const BadgeTransport& transport, std::int64_t msg_id,
                          ByteView text, notify::MessageOptions options) {
  return answered_message(session, transport, msg_id, notify::message_body(msg_id, text, options));
}

}  // namespace talvenor::badgelink::durer_notify
