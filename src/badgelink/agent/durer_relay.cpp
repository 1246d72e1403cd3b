/*
 * Copies frames in either direction byte for byte, counting them per direction and recording each
 * one's message type. Neither forwarding method calls the cleartext check: assert_opaque is
 * static, touches no Relay state, and has to be run separately by a caller that wants a frame
 * vetted first.
 */
#include "badgelink/agent/durer_relay.h"

#include <cstdio>
#include <exception>

#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::durer_relay {

namespace {

namespace m = messages;

bool is_enroll(std::int64_t type) {
  return type == m::ENROLL_HELLO || type == m::ENROLL_ID || type == m::ENROLL_RESULT || type == m::ENROLL_RECEIPT;
}

// Python's text of a set of small integers, ascending.
std::string set_text(const wire::TlvFields& fields) {
  if (fields.empty()) return "set()";
  std::string out = "{";
  for (const auto& [tag, value] : fields) {
    // The opening brace is already in the text, so a size above 1 means a tag has been written:
    // {1, 3} gets one separator.
    if (out.size() > 1) out += ", ";
    out += std::to_string(tag);
  }
  return out + "}";
}

}  // namespace

Bytes Relay::forward_to_badge(ByteView frame) {
  ++to_badge_count;
  _note(frame);
  return Bytes(frame.begin(), frame.end());
}

Bytes Relay::forward_to_qdm(ByteView frame) {
  ++to_qdm_count;
  _note(frame);
  return Bytes(frame.begin(), frame.end());
}

void Relay::_note(ByteView frame) noexcept {
  std::int64_t type = -1;
  try {
    type = wire::Frame::decode(frame).msg_type();
  } catch (const std::exception&) {
    // Any frame that does not decode is noted as -1; noting never fails.
  }
  // Kept in its own try because push_back can throw on allocation, and an exception leaving a
  // noexcept function would terminate the process.
  try {
    seen.push_back(type);
  } catch (const std::exception&) {
    // Out of memory: the tally is informational, the frame still passes.
  }
}

void Relay::assert_opaque(ByteView frame) {
  // Decoding comes before the type test, so a malformed frame throws whatever type it claims.
  const wire::Frame f = wire::Frame::decode(frame);
  const std::int64_t type = f.msg_type();
  if (!is_enroll(type)) return;
  const auto& fields = f.fields();
  if (type == m::ENROLL_HELLO) {
    for (const auto& [tag, value] : fields) {
      if (tag != m::E_EPHEMERAL && tag != m::E_NONCE) throw AssertionError("HELLO carries unexpected fields");
    }
    return;
  }
  // The ciphertext must be the sole field; its length is not examined.
  if (fields.size() == 1 && fields.begin()->first == m::E_CIPHERTEXT) return;
  char kind[3];
  std::snprintf(kind, sizeof kind, "%02x", static_cast<unsigned>(type));
  throw AssertionError("frame 0x" + std::string(kind) + " exposes cleartext fields " + set_text(fields));
}

}  // namespace talvenor::badgelink::durer_relay
