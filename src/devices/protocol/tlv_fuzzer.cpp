// libFuzzer target: the TLV reader takes any bytes, stays inside the buffer, and the
// entries it produces pack back to the buffer's prefix they came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devices/protocol/tlv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::devices;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string repacked;
  for (const TlvEntry& e : tlv_iter(in)) {
    if (e.value.data() < in.data() || e.value.data() + e.value.size() > in.data() + size) {
      std::abort();
    }
    repacked += tlv_pack(e.tag, e.value);
  }
  if (in.substr(0, repacked.size()) != repacked) std::abort();
  // What is left is one truncated entry at most: too short for a header, or a value cut.
  const std::string_view rest = in.substr(repacked.size());
  if (rest.size() >= 3) {
    const std::size_t len = (std::size_t{static_cast<unsigned char>(rest[1])} << 8) |
                            static_cast<unsigned char>(rest[2]);
    if (rest.size() - 3 >= len) std::abort();
  }
  return 0;
}
