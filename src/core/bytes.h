#pragma once

// Byte helpers: hexadecimal, base64 (RFC 4648 §4) and base64url (§5), UUID v4.
// Byte strings travel in std::string; decoders return nullopt on malformed input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvenor::core {

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::string_view data);
std::string hex_encode(std::span<const std::uint8_t> data);
// Even number of hex digits, either case, nothing else (no spaces, no "0x").
std::optional<std::string> hex_decode(std::string_view text);

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view data);
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: only the standard alphabet, length a multiple of 4, "=" only as the final
// padding of the last group. Empty text gives empty bytes.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), with "=" padding.
std::string base64url_encode(std::string_view data);
std::string base64url_encode(std::span<const std::uint8_t> data);
// URL-safe alphabet without the trailing "=".
std::string base64url_encode_nopad(std::string_view data);
std::string base64url_encode_nopad(std::span<const std::uint8_t> data);
// URL-safe alphabet, with or without the trailing padding. Refuses characters outside
// the alphabet, a length of 1 mod 4 (no whole byte), and padding anywhere but the end
// of the last group.
std::optional<std::string> base64url_decode(std::string_view text);

// Python's non-validating b64decode: characters outside the alphabet are
// skipped, decoding stops at the "=" that completes a group, and a dangling
// group fails. The URL-safe mode also takes "+" and "/". Text holding a byte
// outside ASCII fails too. On failure `bytes` is empty and `reason` holds
// Python's text ("Incorrect padding", ...).
enum class Base64Alphabet { kStandard, kUrlSafe };
struct LenientBase64 {
  std::optional<std::string> bytes;
  std::string reason;
};
LenientBase64 base64_decode_lenient(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::kStandard);

// A random (version 4) UUID, lower case 8-4-4-4-12, from the kernel's random source.
// Throws std::system_error when the source fails.
std::string uuid4();

// Bytes from the kernel's random source (getrandom); throws std::system_error on failure.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace talvenor::core
