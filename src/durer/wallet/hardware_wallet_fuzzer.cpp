// The hardware wallet's input handling: the first byte picks the path, the
// rest is the input. Texts through the base64url decoders, bytes through the
// TLV iterator, CBOR values through the user-verification summary, the 0xC9
// coercions and the assertion result builder. Only the documented errors may
// come out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/cbor.h"
#include "devices/protocol/ctap2_client.h"
#include "durer/wallet/hardware_wallet.h"

namespace talvenor::durer::hw::detail {
bool debug_enabled() { return true; }
void log_debug(const std::string&) {}
void log_info(const std::string&) {}
void log_warning(const std::string&) {}
void log_error(const std::string&) {}
}  // namespace talvenor::durer::hw::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  namespace cbor = core::cbor;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      try {
        durer::hw::b64url_decode(input);
      } catch (const std::invalid_argument&) {
      }
      durer::hw::try_b64url_decode(input);  // never fails
      break;
    }
    case 1: {
      std::size_t used = 0;
      for (const auto& e : durer::hw::tlv_iter(input)) {
        used += 3 + e.value.size();
        if (used > input.size()) std::abort();
      }
      break;
    }
    default: {
      cbor::Value value;
      try {
        value = cbor::decode(input);
      } catch (const cbor::DecodeError&) {
        return 0;
      }
      try {
        durer::hw::describe_user_verification(&value);
      } catch (const std::invalid_argument&) {
        if (value.as_map() != nullptr || value.is_null()) std::abort();
      }
      try {
        durer::hw::talvenor_info_from_reply(value);
      } catch (const std::invalid_argument&) {
      }
      try {
        const devices::AssertionResponse reply = devices::parse_assertion_response(value);
        const cbor::Array allow{cbor::Value(cbor::Map{{cbor::Value("id"), cbor::Value::bytes("x")}})};
        durer::hw::assertion_result(reply, allow, "{}");
        durer::hw::assertion_result(reply, {}, "{}");
      } catch (const std::invalid_argument&) {
      } catch (const cbor::DecodeError&) {
      }
      break;
    }
  }
  return 0;
}
