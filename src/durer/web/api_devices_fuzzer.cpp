// libFuzzer target: path texts and device records of any JSON shape through
// the devices routes. Every answer is a status.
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
      {"GET", "/v1/devices", "list_devices"},
      {"GET", "/v1/devices/{}", "get_device"},
  };
  talvenor::durer::testing::fuzz_device_routes(routes, data, size);
  return 0;
}
