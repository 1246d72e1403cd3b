// Any bytes as a DER certificate: both operations end in a result or an
// error, never read past the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "monitors/certificate_utils.h"
#include "platform/std_streams.h"

namespace cu = talvenor::monitors::certificate_utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stderr, nullptr);
    return true;
  }();
  (void)quiet;
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  try {
    (void)cu::extract_cert_info(der).repr();
  } catch (const std::exception&) {
  }
  try {
    (void)cu::certificate_to_certinfo(der);
  } catch (const std::exception&) {
  }
  return 0;
}
