// Bytes as a device-registration report: the parser gives a record for any
// text, and hybrid never stands without joined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/machine/entra_status.h"

using namespace talvenor::cloud::entra_status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const EntraStatus s = parse_dsregcmd_output(text);
  if (s.is_hybrid_joined && !s.is_azure_ad_joined) std::abort();
  for (const auto* v : {&s.device_id, &s.tenant_id, &s.tenant_name, &s.device_cert_thumbprint,
                        &s.device_cert_valid_from, &s.device_cert_valid_to}) {
    if (v->has_value() && (*v)->empty()) std::abort();
  }
  return 0;
}
