#pragma once

// "/info" (the agent's version and capabilities) and "/test-error" (a test
// notice through the error broadcaster).

#include <string>
#include <vector>

#include "durer/web/web_app.h"

namespace talvenor::durer::api_info {

struct DurerInfo {
  std::string version;
  std::string status = "running";
  std::vector<std::string> capabilities = {"webauthn", "talvenor_wallet", "session_management", "device_operations"};
  web_app::Json to_json() const;
};

web_app::Response get_info(web_app::Context& context);
web_app::Response test_error(web_app::Context& context);
// GET "/info", POST "/test-error".
const web_app::Router& router();

}  // namespace talvenor::durer::api_info
