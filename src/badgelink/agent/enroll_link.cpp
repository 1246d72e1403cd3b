/*
 * Packs a badge's MAC and public point into the fragment of a link and takes them out again.
 * Building checks only the two lengths, while parsing also requires the point to load as a public
 * key. The decoder follows Python's lenient base64 rules, so it skips stray ASCII characters, yet
 * reports groups that cannot be completed.
 */
#include "badgelink/agent/enroll_link.h"

#include <array>
#include <stdexcept>

#include "badgelink/protocol/errors.h"
#include "core/bytes.h"
#include "core/pytext.h"

namespace talvenor::badgelink::enroll_link {

namespace {

constexpr char kPad = '=';

// Values of the standard and URL-safe alphabets together; -1 elsewhere.
constexpr std::array<signed char, 256> decode_table() {
  std::array<signed char, 256> t{};
  // -1 marks characters outside the alphabet, because 0 is a real value, that of 'A'.
  for (auto& v : t) v = -1;
  constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kStd.size(); ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<signed char>(i);
  t[static_cast<unsigned char>('-')] = 62;
  t[static_cast<unsigned char>('_')] = 63;
  return t;
}
constexpr auto kTable = decode_table();

[[noreturn]] void bad_base64(std::string detail) {
  throw WireFormatError("bad base64url in enroll link", std::move(detail));
}

}  // namespace

std::string _b64u_encode(ByteView data) { return core::base64url_encode_nopad(data); }

Bytes _b64u_decode(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) bad_base64("string argument should contain only ASCII characters");
  }
  std::string padded(text);
  // The outer % 4 avoids adding four pads to a length that already fits: 87 characters get one, 88
  // get none. Skipped characters count towards the length too, so "AA" plus a newline gets one pad
  // where two are needed and ends as "Incorrect padding".
  padded.append((4 - padded.size() % 4) % 4, kPad);

  // binascii.a2b_base64 without strict mode.
  Bytes out;
  out.reserve(padded.size() / 4 * 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (const char ch : padded) {
    if (ch == kPad) {
      // After two data characters two pads complete the group, after three one does; anything
      // behind them is ignored. A pad that comes earlier in a group is skipped without being
      // counted.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = kTable[static_cast<unsigned char>(ch)];
    if (v < 0) continue;
    // Only pads with no data character between them add up.
    pads = 0;
    const auto bits = static_cast<unsigned>(v);
    // `left` carries the bits not yet written. For "TWFu" (19, 22, 5, 46) the bytes are 19<<2|1 =
    // 77, 6<<4|1 = 97 and 1<<6|46 = 110.
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left = bits;
        break;
      case 1:
        quad_pos = 2;
        out.push_back(static_cast<std::uint8_t>((left << 2) | (bits >> 4)));
        left = bits & 0x0F;
        break;
      case 2:
        quad_pos = 3;
        out.push_back(static_cast<std::uint8_t>((left << 4) | (bits >> 2)));
        left = bits & 0x03;
        break;
      default:
        quad_pos = 0;
        out.push_back(static_cast<std::uint8_t>((left << 6) | bits));
        left = 0;
        break;
    }
  }
  // One leftover character holds 6 bits, too few for a byte. Each full group gave 3 bytes, so 3
  // bytes out means 4 + 1 = 5 characters.
  if (quad_pos == 1) {
    bad_base64("Invalid base64-encoded string: number of data characters (" + std::to_string(out.size() / 3 * 4 + 1) +
               ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) bad_base64("Incorrect padding");
  return out;
}

std::string build_enroll_link(ByteView mac, ByteView bootstrap_pub, std::string_view base) {
  if (mac.size() != MAC_LEN) throw WireFormatError("mac must be 6 bytes");
  if (bootstrap_pub.size() != crypto::PUBKEY_LEN) throw WireFormatError("bootstrap_pub must be a 65-byte point");
  std::string link(base);
  link += '#';
  link += core::hex_encode(mac);
  link += '.';
  link += _b64u_encode(bootstrap_pub);
  return link;
}

std::pair<Bytes, Bytes> parse_enroll_link(std::string_view url) {
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) throw WireFormatError("no fragment in enroll link");
  const std::string_view fragment = url.substr(hash + 1);
  // Searched only behind the '#', so dots in the base's host name do not matter.
  const auto dot = fragment.find('.');
  if (dot == std::string_view::npos) throw WireFormatError("fragment missing mac.pub separator");
  std::string mac;
  try {
    mac = core::pytext::bytes_fromhex(fragment.substr(0, dot));
  } catch (const std::invalid_argument&) {
    throw WireFormatError("mac is not hex");
  }
  if (mac.size() != MAC_LEN) throw WireFormatError("mac must be 6 bytes");
  Bytes point = _b64u_decode(fragment.substr(dot + 1));
  // Called only for its exceptions, which refuse a point of the wrong length or off the curve.
  crypto::load_public(point);
  return {Bytes(mac.begin(), mac.end()), std::move(point)};
}

}  // namespace talvenor::badgelink::enroll_link
