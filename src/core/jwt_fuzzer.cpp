// Any bytes as a token: the header read and decode with fixed ES256 and RS256
// keys throw only the library's own errors; the lenient base64 decoder never
// gives more than three bytes per four characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/bytes.h"
#include "core/jwt.h"

using namespace talvenor::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pkey::Key ec = pkey::generate_ec();
  static const pkey::Key rsa = pkey::generate_rsa(2048);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    (void)jwt::get_unverified_header(text);
  } catch (const jwt::InvalidTokenError&) {
  }
  for (const pkey::Key* key : {&ec, &rsa}) {
    try {
      jwt::DecodeArgs args;
      args.now = 1700000000;
      args.audience = std::vector<std::string>{"a"};
      args.issuer = "i";
      (void)jwt::decode(text, *key, {"ES256", "RS256"}, args);
    } catch (const jwt::PyJWTError&) {
    }
  }
  for (const auto mode : {Base64Alphabet::kStandard, Base64Alphabet::kUrlSafe}) {
    const auto r = base64_decode_lenient(text, mode);
    if (r.bytes ? (r.bytes->size() > size / 4 * 3 + 3 || !r.reason.empty()) : r.reason.empty()) std::abort();
  }
  return 0;
}
