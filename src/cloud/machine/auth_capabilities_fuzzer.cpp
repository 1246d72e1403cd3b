// The capability checks' output readers over arbitrary bytes (as dsregcmd,
// `azcmagent show`, the certificate query and klist output): they never
// crash, the method array stays well formed, and output that is valid UTF-8
// gives a record that writes as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/machine/auth_capabilities.h"
#include "platform/utf8.h"

using namespace talvenor::cloud::auth_capabilities;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AuthCapabilities caps;
  caps.is_domain_joined = size % 2 == 1;
  _parse_dsregcmd(caps, text);
  _parse_arc_show(caps, text);
  _parse_cert_query(caps, text);
  _parse_klist(caps, std::string(text));
  _summarize(caps);
  if (caps.available_auth_methods.empty() || caps.available_auth_methods.size() > 4) std::abort();
  if (caps.is_hybrid_joined && !caps.is_entra_joined) std::abort();
  if (caps.is_domain_joined && !caps.can_obtain_kerberos_ticket) std::abort();
  if (talvenor::platform::utf8::is_valid(text)) (void)caps.to_json().dump();
  return 0;
}
