// libFuzzer target: any bytes as a device's descriptors either parse into
// configurations or fail with the descriptor library's UsbError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitors/usb_hub_inventory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::monitors::usb_hub_inventory;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    std::size_t endpoints = 0;
    for (const auto& c : parse_descriptors(bytes)) {
      for (const auto& i : c.interfaces) endpoints += i.endpoints.size();
    }
    if (endpoints > size / 7) std::abort();
  } catch (const UsbError&) {
  }
  return 0;
}
