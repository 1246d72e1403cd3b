// libFuzzer target: bodies, path and query texts and provider results of any
// JSON shape through the device-operation routes. Every answer is a status
// with a JSON detail for a refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "durer/web/api_talvenor_fake.h"
#include "durer/web/api_talvenor_log.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::web_app_log {
void server_exception(std::string_view) {}
void line(std::string_view, int, std::string_view) {}
}  // namespace talvenor::durer::web_app_log
namespace talvenor::durer::api_talvenor_log {
void line(std::string_view, int, std::string_view) {}
void exception_line(std::string_view, int, std::string_view) {}
}  // namespace talvenor::durer::api_talvenor_log

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvenor::durer::testing::FuzzRoute;
  static const std::vector<FuzzRoute> routes = {
      {"GET", "/v1/talvenor/passkeys", "list_credentials"},
      {"DELETE", "/v1/talvenor/passkeys/{}", "delete_credential"},
      {"POST", "/v1/talvenor/certificates/csr", "generate_key_and_csr"},
      {"POST", "/v1/talvenor/certificates/csr", "create_csr"},
      {"POST", "/v1/talvenor/certificates/import", "import_certificate"},
      {"GET", "/v1/talvenor/certificates?{}", "list_certificates"},
      {"GET", "/v1/talvenor/certificates/9a?{}", "read_certificate"},
      {"DELETE", "/v1/talvenor/certificates/{}", "delete_certificate"},
      {"POST", "/v1/talvenor/certificates/9a/sign", "sign_data_piv"},
      {"GET", "/v1/talvenor/config", "none"},
      {"POST", "/v1/self/passkeys/approvals/sign", "get_assertion"},
      {"GET", "/v1/self/passkeys", "list_credentials"},
      {"DELETE", "/v1/self/passkeys/{}", "list_credentials"},
  };
  talvenor::durer::testing::fuzz_device_routes(routes, data, size);
  return 0;
}
