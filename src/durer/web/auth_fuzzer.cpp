// libFuzzer target: any bytes as the "authorization" value and as the key set
// the backend serves. The result is a token or one of the refusals (401, 403,
// 500 with a text), never a crash or a read past an end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "durer/web/auth.h"
#include "durer/web/error_broadcaster.h"
#include "durer/web/web_app.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::web_app_log {
void server_exception(std::string_view) {}
void line(std::string_view, int, std::string_view) {}
}  // namespace talvenor::durer::web_app_log

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer;
  if (size < 2) return 0;
  const std::size_t cut = 2 + (data[0] * (size - 2)) / 256;
  const std::string header(reinterpret_cast<const char*>(data) + 2, cut - 2);
  const std::string key_set(reinterpret_cast<const char*>(data) + cut, size - cut);
  auth::AuthOptions options;
  options.now = [] { return std::int64_t{1'800'000'000}; };
  options.fetch_key_set = [&](const std::string&) { return key_set; };
  const std::string authorization = (data[1] & 1) ? "Bearer " + header : header;
  try {
    auto token = auth::get_operation_token(authorization, options);
    if (token) {
      // Verified claims: every accessor answers.
      (void)token->scopes();
      (void)token->user_id();
      (void)token->is_self_scoped();
      (void)token->validate_user_context("someone");
      (void)auth::require_scope("devices:read")(token);
    }
  } catch (const web_app::HttpError& e) {
    if (e.status != 401 && e.status != 403 && e.status != 500) std::abort();
    if (!e.detail.is_string()) std::abort();
  }
  error_broadcaster::detail::reset_pending();
  return 0;
}
