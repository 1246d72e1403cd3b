// Any bytes as the certificate worker's output: false, a list, or one of the
// listing's errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitors/monitor_certificates.h"

namespace mc = talvenor::monitors::monitor_certificates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const mc::CertificateList r = mc::decode_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r) (void)mc::encode_answer(r);
  } catch (const mc::ContainerNameError&) {
  } catch (const mc::CertificateListingError&) {
  }
  return 0;
}
