// libFuzzer target: any bytes as a vendor information reply (0xC9) go through
// the maker test and the identifier decode, which answer or refuse bad UTF-8
// with std::invalid_argument only; any bytes as a crash record give a hash of
// 64 lowercase hex digits and an unpadded base64url report address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/cbor.h"
#include "core/pytext.h"
#include "durer_v2/devices/crash_harvester.h"

namespace talvenor::durer_v2 {
// Silent here: the target runs a million times.
const core::structlog::Logger& crash_harvester_log() {
  static const auto logger = core::structlog::get_logger("fuzz.silent");
  return logger;
}
}  // namespace talvenor::durer_v2

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::optional<core::cbor::Value> reply;
  try {
    reply = core::cbor::decode(bytes);
  } catch (const std::exception&) {
    reply.reset();  // what the device layer refuses never reaches the maker test
  }
  try {
    const std::optional<std::string> id = durer_v2::maker_identifier(reply);
    if (id && reply && reply->find(1)->as_bytes() && !core::pytext::is_valid_utf8(*id)) std::abort();
  } catch (const std::invalid_argument&) {
    // bad UTF-8 under key 1: the harvest's own error
  }

  const std::string hash = durer_v2::_crash_hash(bytes, bytes);
  if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
  const std::string payload = durer_v2::_base64url_nopad(bytes);
  if (payload.find_first_of("=+/") != std::string::npos) std::abort();
  if (payload.size() != (size * 4 + 2) / 3) std::abort();
  return 0;
}
