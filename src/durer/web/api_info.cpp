#include "durer/web/api_info.h"

#include "core/log_escape.h"
#include "durer/config.h"
#include "durer/web/error_broadcaster.h"

namespace talvenor::durer::api_info {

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
