// Any bytes through parse_find, parse_message, text_ok, find_status and
// message_status: text_ok agrees with a plain strict decoder written here
// plus the screen rule, accepted bodies rebuild byte for byte through
// find_body and message_body, and every refusal is std::invalid_argument.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "badgelink/protocol/notify.h"

using namespace talvenor::badgelink;
using notify::Bytes;

namespace {

// RFC 3629 by its table of well-formed sequences, then the screen rule.
bool reference_text_ok(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    std::uint32_t cp;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b <= 0x7F) {
      cp = b, len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F, len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F, len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07, len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t c = p[i + k];
      if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp != 0x0A && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) return false;
    i += len;
  }
  return true;
}

template <class F>
bool ok(F&& f) {
  try {
    f();
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const notify::ByteView in(data, size);
  if (notify::text_ok(in) != reference_text_ok(data, size)) std::abort();
  notify::Find find{};
  if (ok([&] { find = notify::parse_find(in); })) {
    if (notify::find_body(find.seconds, find.flags) != Bytes(in.begin(), in.end())) std::abort();
  }
  notify::Message message{};
  if (ok([&] { message = notify::parse_message(in); })) {
    const Bytes rebuilt = notify::message_body(
        message.msg_id, notify::ByteView(message.text),
        {.needs_ack = (message.flags & notify::MESSAGE_NEEDS_ACK) != 0,
         .urgent = (message.flags & notify::MESSAGE_URGENT) != 0});
    if (rebuilt != Bytes(in.begin(), in.end()) || !notify::text_ok(message.text)) std::abort();
  }
  if (ok([&] { notify::find_status(in); }) != (size == 5)) std::abort();
  if (ok([&] { notify::message_status(in); }) != (size == 9)) std::abort();
  return 0;
}
