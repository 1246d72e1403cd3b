// UTF-8 decoding and encoding shared by every module that walks text byte by
// byte: the hardened standard streams, the registry's name folding, the
// Python-compatible text and JSON code of core, and the canonical events.
//
// It lives in platform, the lowest layer, so that platform's own users need no
// dependency on core. Header-only: the loops that call it stay inlined.
//
// "Valid" means the well-formed byte sequences of Unicode: no overlong forms,
// no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenor::platform::utf8 {

struct Decoded {
  // The code point when `valid`; the first byte otherwise.
  char32_t cp;
  // Bytes taken: the sequence when valid; for an invalid one, its longest
  // prefix that could still have begun a valid sequence (at least 1), so a
  // decoder that goes on after `len` never skips a byte that starts a
  // sequence of its own.
  std::size_t len;
  bool valid;
};

// Decodes the code point at p[0..n); n must be at least 1.
inline Decoded decode(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong below
    if (c == 0xED) hi = 0x9F;  // surrogates above
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong below
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF above
  } else {
    return {c, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return {c, i, false};
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
    if (!ok) return {c, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Decodes the code point at text[i]; i must be inside the text.
inline Decoded decode(std::string_view text, std::size_t i) noexcept {
  return decode(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
}

// Length of the valid sequence at text[i], or 0 when none starts there.
inline std::size_t sequence_length(std::string_view text, std::size_t i) noexcept {
  const Decoded d = decode(text, i);
  return d.valid ? d.len : 0;
}

// Offset of the first byte that is not part of a valid sequence, or npos.
inline std::size_t first_invalid(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode(p + i, n - i);
    if (!d.valid) return i;
    i += d.len;
  }
  return std::string_view::npos;
}

inline bool is_valid(std::string_view text) noexcept {
  return first_invalid(text) == std::string_view::npos;
}

// Appends the UTF-8 form of `cp` (at most U+10FFFF). Surrogates are encoded
// as they are; callers that must not write them decide before calling.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes read one character per byte (Latin-1), as UTF-8 text.
inline std::string from_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append(out, static_cast<unsigned char>(c));
  return out;
}

// UTF-8 text as UTF-16 (Windows' wide text); an invalid sequence becomes U+FFFD.
inline std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    const char32_t cp = d.valid ? d.cp : U'\uFFFD';
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += d.len;
  }
  return out;
}

// UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
inline std::string from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = U'\uFFFD';
    }
    append(out, cp);
  }
  return out;
}

}  // namespace talvenor::platform::utf8
