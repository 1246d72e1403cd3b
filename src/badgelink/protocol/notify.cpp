/*
 * Builds and reads the find and message bodies and decodes the two status values. Both builders
 * lay out the bytes and then run the matching parser on them, so the content rules live in the
 * parsers and a returned body has already passed them. The status decoders check the length alone
 * and hand the outcome byte on as it came.
 */
#include "badgelink/protocol/notify.h"

#include <stdexcept>

#include "badgelink/protocol/wire.h"
#include "platform/utf8.h"

namespace talvenor::badgelink::notify {

namespace {

constexpr const char* kFindBounds = "a find is at most a minute, with known flags";
constexpr const char* kMessageText = "a message is at most 600 bytes of UTF-8 a screen can show";
static_assert(MESSAGE_MAX_TEXT == 600, "kMessageText spells the limit out");

}  // namespace

Find parse_find(ByteView body) {
  if (body.size() != 2) throw std::invalid_argument("a find is two bytes");
  const int seconds = body[0];
  const int flags = body[1];
  if (seconds > FIND_MAX_SECONDS || (flags & ~FIND_FLAGS) != 0) throw std::invalid_argument(kFindBounds);
  // Both bytes are zero or neither is: {0, 0} is a stop and {30, 7} a find, while {0, 7} and {30,
  // 0} are refused.
  if ((seconds == 0) != (flags == 0)) throw std::invalid_argument("a find runs with a flag, a stop has none");
  return {seconds, flags};
}

Bytes find_body(std::int64_t seconds, std::int64_t flags) {
  // The range test comes before the casts because a byte wraps: 300 seconds would turn into 44,
  // which parse_find accepts.
  if (seconds < 0 || seconds > 255 || flags < 0 || flags > 255) throw std::invalid_argument(kFindBounds);
  Bytes body{static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(flags)};
  parse_find(body);
  return body;
}

bool text_ok(ByteView text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = platform::utf8::decode(text.data() + i, text.size() - i);
    if (!d.valid) return false;
    // Tested on the code point, not on bytes: C2 85 decodes to U+0085 and is refused, while C2 A0
    // gives U+00A0 and passes.
    if (d.cp != U'\n' && (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F))) return false;
    i += d.len;
  }
  return true;
}

Bytes message_body(std::int64_t msg_id, ByteView text, MessageOptions options) {
  const int flags = (options.needs_ack ? MESSAGE_NEEDS_ACK : 0) | (options.urgent ? MESSAGE_URGENT : 0);
  Bytes body = wire::u32(msg_id);
  body.push_back(static_cast<std::uint8_t>(flags));
  body.insert(body.end(), text.begin(), text.end());
  parse_message(body);
  return body;
}

Bytes message_body(std::int64_t msg_id, std::string_view text, MessageOptions options) {
  return message_body(msg_id, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

Message parse_message(ByteView body) {
  // Four id bytes, one of flags and at least one of text, so an empty text is refused here before
  // the id is looked at.
  if (body.size() < 6) throw std::invalid_argument("a message is an id, flags and some text");
  const std::uint32_t msg_id = wire::read_u32(body.first(4));
  const int flags = body[4];
  if (msg_id == 0 || (flags & ~MESSAGE_FLAGS) != 0) throw std::invalid_argument("a message has an id and known flags");
  const ByteView text = body.subspan(5);
  if (text.size() > MESSAGE_MAX_TEXT || !text_ok(text)) throw std::invalid_argument(kMessageText);
  return {msg_id, flags, Bytes(text.begin(), text.end())};
}

FindStatus find_status(ByteView value) {
  if (value.size() != 5) throw std::invalid_argument("ST_FIND is five bytes");
  return {value[0], wire::read_u32(value.subspan(1))};
}

MessageStatus message_status(ByteView value) {
  if (value.size() != 9) throw std::invalid_argument("ST_MESSAGE is nine bytes");
  return {wire::read_u32(value.first(4)), value[4], wire::read_u32(value.subspan(5))};
}

}  // namespace talvenor::badgelink::notify
