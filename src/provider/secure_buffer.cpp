#include "provider/secure_buffer.h"

#include "platform/utf8.h"

namespace talvenor::provider {

SecretWide::SecretWide(std::u16string_view text) {
  chars_.reserve(text.size() + 1);
  chars_.append(std::span<const char16_t>(text.data(), text.size()));
  chars_.push_back(u'\0');
}

SecretWide SecretWide::FromUtf8(std::string_view utf8) {
  SecretWide out;
  out.chars_.reserve(utf8.size() + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    char32_t cp = p[i];
    std::size_t len = 1;
    if (cp >= 0x80) {
      const platform::utf8::Decoded d = platform::utf8::decode(p + i, n - i);
      cp = d.valid ? d.cp : 0xFFFD;
      len = d.len;
    }
    if (cp >= 0x10000) {
      out.chars_.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.chars_.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.chars_.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  out.chars_.push_back(u'\0');
  return out;
}

}  // namespace talvenor::provider
