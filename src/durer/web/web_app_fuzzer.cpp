// libFuzzer target: bytes through Beast's request parser (the server's head
// and body limits) and then dispatched through an application with a route of
// every kind. The answer is a status, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "durer/web/web_app.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::web_app_log {
// These bodies satisfy the linker in place of web_app_log.cpp; linking both into one target would
// define the functions twice.
void server_exception(std::string_view) {}
void line(std::string_view, int, std::string_view) {}
}  // namespace talvenor::durer::web_app_log

namespace {
using namespace talvenor::durer::web_app;
namespace http = boost::beast::http;

Application& fuzz_app() {
  // Built on the first call and deliberately never deleted: every input runs against the same
  // routes and layer, and no destructor runs at exit.
  static Application* app = [] {
    auto* a = new Application;
    Router r;
    // `text` has to be present; `n` and `b` may be absent and then take null and false.
    const Model model{{Field{"text", FieldType::kText, true, false, nullptr},
                       Field{"n", FieldType::kInteger, false, true, nullptr},
                       Field{"b", FieldType::kBoolean, false, false, false}}};
    r.get("/plain", [](Context&) { return json_response(Json{{"ok", true}}); });
    r.get("/item/{id}", [](Context& c) { return json_response(Json{{"id", c.request.path_params["id"]}}); });
    r.post("/body", [model](Context& c) { return json_response(validate_body(model, c.request.body)); });
    r.get("/query", [model](Context& c) { return json_response(validate_query(model, c.request)); });
    r.post("/raise", [](Context&) -> Response { throw HttpError(409, "conflict"); });
    r.post("/crash", [](Context&) -> Response { throw std::runtime_error("x"); });
    r.post("/deferred", [](Context& c) {
      // The operation completes inside its own call, so the deferred answer is ready before
      // handle() returns. One completed later would leave the status at 0 for the check below.
      c.await([](Done d) { d(); });
      c.defer([] { return text_response("late", 202); });
      return Response{};
    });
    r.websocket("/ws", [](std::shared_ptr<WebSocket>) {});
    a->include_router(r, "/v1");
    CorsConfig cors;
    cors.allow_origins = {"https://ok.invalid"};
    // A preflight is answered here without calling `next`, so no route sees it. Other requests go
    // on, and their answers get the CORS headers on the way out.
    a->add_layer([cors](std::shared_ptr<Request> req, const Next& next, ResponseDone done) {
      if (auto pre = cors_preflight(cors, *req)) {
        done(std::move(*pre));
        return;
      }
      next(req, [cors, req, done](Response resp) {
        cors_simple(cors, *req, resp);
        done(std::move(resp));
      });
    });
    return a;
  }();
  return *app;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(MAX_HEAD_BYTES);
  parser.body_limit(MAX_BODY_BYTES);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;  // the server answers 400, 413 or 431
  const auto& msg = parser.get();
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->set_target(std::string_view(msg.target().data(), msg.target().size()));
  for (const auto& field : msg)
    req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req->body = msg.body();
  // Zero is outside the accepted range, so the check below catches an answer that never came as
  // well as a wrong status.
  int status = 0;
  fuzz_app().handle(req, [&](Response r) { status = r.status; });
  // abort() makes libFuzzer report the input as a crash and keep it.
  if (status < 100 || status > 599) std::abort();
  // The WebSocket lookup goes by path alone, so it is tried for each parsed request whatever its
  // method. The result is dropped because only a crash would matter.
  std::map<std::string, std::string> params;
  (void)fuzz_app().websocket_route(req->path, &params);
  return 0;
}
