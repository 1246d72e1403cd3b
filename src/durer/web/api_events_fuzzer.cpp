// libFuzzer target: bytes as client text messages of the event WebSocket:
// the classification (pong, error reply, ignore, end), and a whole session
// through the socket-free test client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "durer/web/api_events.h"
#include "durer/web/web_app_fake.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::web_app_log {
void server_exception(std::string_view) {}
void line(std::string_view, int, std::string_view) {}
}  // namespace talvenor::durer::web_app_log

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvenor::durer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const api_events::Classified c = api_events::classify_client_message(input);
  if (c.action == api_events::MessageAction::kEnd && c.error.empty()) std::abort();

  static web_app::Application* app = [] {
    auto* a = new web_app::Application;
    a->include_router(api_events::router(), "/v1");
    return a;
  }();
  web_app::testing::TestClient client(*app);
  auto ws = client.websocket("/v1/events");
  // Messages split on NUL; the last byte picks text or binary for the first.
  std::size_t start = 0;
  while (ws->reading() && start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string message(input.substr(start, end - start));
    if (start == 0 && !input.empty() && (input.back() & 1)) ws->client_binary(message);
    else ws->client_text(message);
    start = end + 1;
  }
  if (ws->reading()) ws->client_close();
  api_events::detail::reset_connections();
  return 0;
}
