#pragma once

// The enrollment link: a badge's Bluetooth MAC and bootstrap point in one
// text, base + "#" + 12 lowercase hex digits + "." + the 65-byte point in
// unpadded base64url (87 characters).

#include <string>
#include <string_view>
#include <utility>

#include "badgelink/protocol/crypto.h"

namespace talvenor::badgelink::enroll_link {

using crypto::Bytes;
using crypto::ByteView;

inline constexpr std::string_view DEFAULT_BASE = "https://enroll.talvenor.invalid/";
inline constexpr std::size_t MAC_LEN = 6;

// WireFormatError "mac must be 6 bytes", "bootstrap_pub must be a 65-byte
// point" (its form is not examined). The base is copied unchanged.
std::string build_enroll_link(ByteView mac, ByteView bootstrap_pub, std::string_view base = DEFAULT_BASE);

// (MAC, point bytes). WireFormatError "no fragment in enroll link",
// "fragment missing mac.pub separator", "mac is not hex", "mac must be 6
// bytes", "bad base64url in enroll link" (Python's message as detail), and
// load_public's WireFormatError / CryptoError, checked in that order.
std::pair<Bytes, Bytes> parse_enroll_link(std::string_view url);

// base64url without the trailing "=".
std::string _b64u_encode(ByteView data);
// Python's base64.urlsafe_b64decode after padding to a multiple of four:
// "+/" taken as "-_", other ASCII outside the alphabet skipped, decoding ends
// at a complete pad. WireFormatError "bad base64url in enroll link" for
// non-ASCII text, 4k+1 data characters or an incomplete last group.
Bytes _b64u_decode(std::string_view text);

}  // namespace talvenor::badgelink::enroll_link
