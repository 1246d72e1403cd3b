// libFuzzer target: bodies and query strings through the session routes
// (start, finish, read, consent). Every answer is a status; a made session
// can always be read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "durer/web/api_session.h"
#include "durer/web/web_app_fake.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::web_app_log {
// Empty definitions for the log functions the routes call, so fuzzing writes no log lines.
void server_exception(std::string_view) {}
void line(std::string_view, int, std::string_view) {}
void line_outside(std::string_view, int, std::string_view, std::initializer_list<std::string_view>) {}
}  // namespace talvenor::durer::web_app_log

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer;
  // The first byte picks the route, so there must be one.
  if (size == 0) return 0;
  static web_app::Application* app = [] {
    auto* a = new web_app::Application;
    a->include_router(api_session::router(), "/v1");
    return a;
  }();
  web_app::testing::TestClient client(*app);
  // The rest is the body, path part or query. The bytes 01 7B 7D, for example, post "{}" to the
  // finish route.
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  web_app::Response r;
  switch (data[0] % 4) {
    case 0:
      r = client.request("POST", "/v1/session/start", {{"Origin", "http://localhost:3000"}}, input);
      if (r.status == 200) {
        const auto id = web_app::Json::parse(r.body)["session_id"].get<std::string>();
        // The record was stored before the answer was built, so a failed read here means the table
        // lost it.
        if (client.get("/v1/session/" + id).status != 200) std::abort();
      }
      break;
    case 1:
      r = client.request("POST", "/v1/session/finish", {}, input);
      break;
    case 2:
      r = client.get("/v1/session/" + input);
      break;
    default:
      r = client.get("/v1/consent?" + input);
      break;
  }
  if (r.status < 200 || r.status > 599) std::abort();
  // Each input begins with an empty table, which lets a crash be repeated from its input alone.
  api_session::detail::reset_sessions();
  return 0;
}
