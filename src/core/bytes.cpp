/*
 * Turns bytes into hexadecimal and base64 text and back, and draws random bytes for UUIDs. The
 * public base64 functions are thin calls into b64_encode and b64_decode that pick an alphabet and
 * a padding rule; the reverse tables are built at compile time from the same alphabets, so the two
 * directions cannot drift apart. Strict decoders give up with nullopt at the first bad character,
 * while base64_decode_lenient runs its own loop that skips such characters. No state is kept
 * between calls.
 */
#include "core/bytes.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

namespace talvenor::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kStd only at positions 62 and 63, where "-" and "_" stand in for "+" and "/".
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Only a view: the bytes behind the span must outlive its use.
std::string_view as_chars(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. The reserved size is the
// exact padded length: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
std::string b64_encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // Read as unsigned, or bytes from 0x80 up would be negative where char is signed and would spoil
  // the shifts.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second topped up with four zero bits. "f" is 0x66: its
    // upper six bits are 25 = "Z", the rest is binary 100000 = 32 = "g", giving "Zg".
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Maps a byte to its 6-bit value, or to -1 when it is outside the alphabet, "=" included. The fill
// with -1 is needed because 0 is a real value, that of "A". With 256 entries, an index cast to
// unsigned char stays in range.
struct DecodeTable {
  std::array<signed char, 256> v{};
  constexpr explicit DecodeTable(const char* alphabet) {
    for (auto& x : v) x = -1;
    for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);
  }
};

constexpr DecodeTable kStdTable(kStd);
constexpr DecodeTable kUrlTable(kUrl);

// Decodes `text`; `padding_required` demands a length that is a multiple of 4.
// "=" may only close the last group ("xx==" or "xxx="); a lone character in the
// last group (length 1 mod 4) carries no whole byte and is refused.
std::optional<std::string> b64_decode(std::string_view text, const DecodeTable& table, bool padding_required) {
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = 1;
    if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
    // Once padding is present the length must be a multiple of 4, even for callers that accept
    // text without padding.
    if (text.size() % 4 != 0) return std::nullopt;
  } else if (padding_required && text.size() % 4 != 0) {
    return std::nullopt;
  }
  const std::string_view body = text.substr(0, text.size() - pad);
  if (body.size() % 4 == 1) return std::nullopt;
  if (pad && (body.size() % 4) + pad != 4) return std::nullopt;
  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  // acc collects six bits per character and gives up a byte whenever eight are ready; bits counts
  // those not yet written. For "Zg": 25, then 25 * 64 + 32 = 1632 with 12 bits, so 1632 >> 4 = 102
  // = "f" is written and the last four bits are dropped.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    const int v = table.v[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

std::string hex_encode(std::string_view data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xF];
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> data) { return hex_encode(as_chars(data)); }

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    // Both digits are tested before they are combined, since -1 marks a character that is no hex
    // digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::string_view data) { return b64_encode(data, kStd, true); }
std::string base64_encode(std::span<const std::uint8_t> data) { return b64_encode(as_chars(data), kStd, true); }

std::optional<std::string> base64_decode(std::string_view text) { return b64_decode(text, kStdTable, true); }

std::string base64url_encode(std::string_view data) { return b64_encode(data, kUrl, true); }
std::string base64url_encode(std::span<const std::uint8_t> data) { return b64_encode(as_chars(data), kUrl, true); }
std::string base64url_encode_nopad(std::string_view data) { return b64_encode(data, kUrl, false); }
std::string base64url_encode_nopad(std::span<const std::uint8_t> data) {
  return b64_encode(as_chars(data), kUrl, false);
}

std::optional<std::string> base64url_decode(std::string_view text) { return b64_decode(text, kUrlTable, false); }

// quad_pos counts the data characters of the current group, left holds the bits not yet written,
// and pads counts "=" since the last data character.
LenientBase64 base64_decode_lenient(std::string_view text, Base64Alphabet alphabet) {
  // The whole text is scanned first, so a non-ASCII byte fails even when it stands after the
  // padding that would end decoding.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return {std::nullopt, "string argument should contain only ASCII characters"};
  }
  const bool url = alphabet == Base64Alphabet::kUrlSafe;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (const char c : text) {
    if (c == '=') {
      // A "=" completes a group of two or three data characters; stray ones are skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return {std::move(out), {}};
      continue;
    }
    int v = kStdTable.v[static_cast<unsigned char>(c)];
    // The standard table is tried first, which is why URL-safe mode accepts both spellings of
    // values 62 and 63.
    if (url && v < 0) v = kUrlTable.v[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    const auto x = static_cast<unsigned>(v);
    // Data after a "=" reopens the group. In "Zg=x=" the "x" is the third character, so the single
    // "=" after it completes the group.
    pads = 0;
    switch (quad_pos) {
      case 0: left = x; quad_pos = 1; break;
      case 1: out.push_back(static_cast<char>(((left << 2) | (x >> 4)) & 0xFF)); left = x & 0x0F; quad_pos = 2; break;
      case 2: out.push_back(static_cast<char>(((left << 4) | (x >> 2)) & 0xFF)); left = x & 0x03; quad_pos = 3; break;
      default: out.push_back(static_cast<char>(((left << 6) | x) & 0xFF)); left = 0; quad_pos = 0; break;
    }
  }
  // A lone character holds six bits, less than a byte. The message counts the data characters:
  // "Zm9vY" has produced 3 bytes, so 3 / 3 * 4 + 1 = 5.
  if (quad_pos == 1) {
    return {std::nullopt, "Invalid base64-encoded string: number of data characters (" +
                              std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4"};
  }
  if (quad_pos != 0) return {std::nullopt, "Incorrect padding"};
  return {std::move(out), {}};
}

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop continues
// from done until the span is full. An empty span makes no call.
void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string uuid4() {
  std::array<std::uint8_t, 16> b{};
  random_bytes(b);
  // The masks keep the low random bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23;
    // 32 digits and 4 dashes make the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace talvenor::core
