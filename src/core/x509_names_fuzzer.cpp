// Any bytes as a DER certificate: nullopt or names, never a crash.
#include <cstddef>
#include <cstdint>

#include "core/x509_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto names = talvenor::core::x509_names::read_names({data, size});
  if (names && (names->upn.size() > 4 * 511 || names->simple_display_name.size() > 4 * 511)) __builtin_trap();
  return 0;
}
