// libFuzzer target: any answer bytes either fail to decode with the CBOR or the
// record's own error, or give a record whose raw map is the whole answer map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/cbor.h"
#include "devices/protocol/device_info.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  core::cbor::Value answer;
  try {
    answer = core::cbor::decode(in);
  } catch (const core::cbor::DecodeError&) {
    return 0;
  }
  try {
    const devices::DeviceInfo info = devices::decode_talvenor_info(answer);
    if (!answer.as_map() || core::cbor::Value(info.raw) != answer) std::abort();
    (void)info.repr();
    if (info.supports_fw_push() && !info.api_features) std::abort();
  } catch (const devices::DeviceInfoError&) {
  }
  return 0;
}
