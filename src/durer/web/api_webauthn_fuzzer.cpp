// libFuzzer target: creation options, path texts and provider results of any
// JSON shape through the WebAuthn routes. Every answer is a status.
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
      {"POST", "/v1/webauthn/make-credential", "make_credential"},
      {"GET", "/v1/webauthn/credentials", "list_credentials"},
      {"DELETE", "/v1/webauthn/credentials/{}", "delete_credential"},
  };
  talvenor::durer::testing::fuzz_device_routes(routes, data, size);
  return 0;
}
