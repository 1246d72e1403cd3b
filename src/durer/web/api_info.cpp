#include "durer/web/api_info.h"

#include <string>

#include "core/log_escape.h"
#include "durer/config.h"
#include "durer/web/error_broadcaster.h"
#include "durer/web/web_app_log.h"

namespace talvenor::durer::api_info {
namespace {

constexpr std::string_view LOGGER = "durer.api.info";

// Any local program may call the route, and each notice reaches every
// console's page: a user sends a few a minute; the rest are answered 429,
// and the refusal is a line of that user's share.
void take_notice_share(const web_app::Request& request) {
  if (request.state == nullptr || !request.state->test_notices) return;
  const auto verdict = request.state->test_notices->take(request.peer_user);
  if (verdict.write) return;
  if (const auto more = web_app::client_line(request, LOGGER, web_app_log::INFO)) {
    web_app_log::line(LOGGER, web_app_log::INFO,
                      "Test notice refused for user " +
                          (request.peer_user ? std::to_string(*request.peer_user) : std::string("unknown")) +
                          ": more than " + std::to_string(web_app::TEST_NOTICES_PER_MINUTE) + " a minute" + *more);
  }
  throw web_app::HttpError(429, web_app::Json("Too many test notices"));
}

}  // namespace

web_app::Json DurerInfo::to_json() const {
  web_app::Json j = web_app::Json::object();
  j["version"] = version;
  j["status"] = status;
  j["capabilities"] = capabilities;
  return j;
}

web_app::Response get_info(web_app::Context&) {
  DurerInfo info;
  info.version = get_settings()->version;
  return web_app::json_response(info.to_json());
}

web_app::Response test_error(web_app::Context& context) {
  // Query only: a body is never read.
  const std::string severity = context.request.query_param("severity").value_or("error");
  const std::string message = context.request.query_param("message").value_or("Test error message");
  take_notice_share(context.request);
  // Any local program may call this route, and the notice reaches every console: its text
  // carries no control character of the caller's choosing.
  const std::string notice = core::logging::outside(message);
  if (severity == "warning") {
    error_broadcaster::broadcast_warning(context, "Test Source", notice, "This is a test warning from the agent");
  } else if (severity == "info") {
    error_broadcaster::broadcast_info(context, "Test Source", notice, "This is a test info message from the agent");
  } else {
    error_broadcaster::broadcast_error(context, "Test Source", notice, "This is a test error from the agent", "error");
  }
  web_app::Json answer = web_app::Json::object();
  answer["status"] = "error broadcasted";
  answer["severity"] = severity;
  answer["message"] = message;
  return web_app::json_response(answer);
}

const web_app::Router& router() {
  static const web_app::Router r = [] {
    web_app::Router out;
    out.get("/info", get_info);
    out.post("/test-error", test_error);
    return out;
  }();
  return r;
}

}  // namespace talvenor::durer::api_info
