#include "cloud/enrollment/enrollment_lib_codes.h"

#include <array>

#include "core/bytes.h"
#include "core/crypto.h"

namespace talvenor::cloud::enrollment_lib::codes {

std::string generate_approval_code() {
  static_assert(APPROVAL_CODE_ALPHABET.size() == 31);
  // Rejection sampling keeps every character equally likely: 248 = 8 * 31.
  constexpr unsigned kLimit = 256 - 256 % APPROVAL_CODE_ALPHABET.size();
  std::string code;
  while (code.size() < APPROVAL_CODE_LENGTH) {
    std::array<std::uint8_t, 16> buf{};
    core::random_bytes(buf);
    for (const std::uint8_t b : buf) {
      if (b >= kLimit || code.size() == APPROVAL_CODE_LENGTH) continue;
      code.push_back(APPROVAL_CODE_ALPHABET[b % APPROVAL_CODE_ALPHABET.size()]);
    }
  }
  return code;
}

std::string normalize_approval_code(std::optional<std::string_view> code) {
  std::string out;
  for (const char c : code.value_or("")) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }  // everything else, non-ASCII bytes included, is dropped
  }
  return out;
}

std::string format_approval_code(std::string_view code) {
  const std::string normal = normalize_approval_code(code);
  const std::size_t split = APPROVAL_CODE_LENGTH / 2;
  if (normal.size() <= split) return normal + "-";
  return normal.substr(0, split) + "-" + normal.substr(split);
}

std::string hash_approval_code(std::string_view code) {
  const std::string normal = normalize_approval_code(code);
  return core::hex_encode(core::crypto::sha256(
      core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(normal.data()), normal.size())));
}

bool is_valid_shape(std::string_view code) {
  const std::string normal = normalize_approval_code(code);
  if (normal.size() != APPROVAL_CODE_LENGTH) return false;
  return normal.find_first_not_of(APPROVAL_CODE_ALPHABET) == std::string::npos;
}

}  // namespace talvenor::cloud::enrollment_lib::codes
