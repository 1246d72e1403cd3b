// Any answer bytes through the CTAP1 status split and classification.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/protocol/ctap1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::devices;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  try {
    const ApduResponse r = split_apdu_response(answer);
    if (r.data.size() + 2 != size) std::abort();
    const auto sw = static_cast<std::uint16_t>((data[size - 2] << 8) | data[size - 1]);
    if (r.sw != sw) std::abort();
    try {
      if (check_apdu_response(answer) != r.data || sw != SW_SUCCESS) std::abort();
    } catch (const ApduError& e) {
      if (e.sw() != sw || sw == SW_SUCCESS || e.data() != r.data) std::abort();
    }
  } catch (const Ctap1ResponseError&) {
    if (size >= 2) std::abort();
  }
  return 0;
}
