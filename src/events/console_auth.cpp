// Credentials of console requests: the bearer header and the machine proofs.
// Neither ever fails towards its caller; a failure means that credential is
// left out. No token or proof is ever logged.
#include <exception>

#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "settings/settings_client.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

core::http::Headers _auth_headers(const std::function<std::optional<std::string>()>& token_source) {
  core::http::Headers headers;
  std::optional<std::string> token;
  try {
    token = token_source ? token_source() : settings::settings_client::_get_auth_token();
  } catch (...) {
    return headers;
  }
  if (!token || token->empty()) return headers;
  headers.set("Authorization", "Bearer " + *token);
  return headers;
}

core::http::Headers EventProcessor::_auth_headers() const {
  return events::_auth_headers(deps_.auth_token);
}

Json EventProcessor::_get_auth_proofs() {
  try {
    const Json caps = pd::get(machine_info_, "auth_capabilities", Json::object());
    const Json mid = pd::get(machine_info_, "machine_id", "");
    const Json hostname = pd::get(machine_info_, "netbios", "");
    if (!deps_.generate_auth_proofs) throw std::runtime_error("machine proofs are not available");
    Json proofs = deps_.generate_auth_proofs(pd::py_str(mid), pd::py_str(hostname), caps);
    if (!proofs.is_array()) proofs = Json::array();
    auth_proofs_.store(std::make_shared<const Json>(proofs));
    return proofs;
  } catch (const std::exception& e) {
    pd::log().debug("Auth proof generation failed: %s", std::string(e.what()));
  }
  auth_proofs_.store(std::make_shared<const Json>(Json::array()));
  return Json::array();
}

Json EventProcessor::_auth_proofs() const { return *auth_proofs_.load(); }

Json& EventProcessor::_inject_auth_proofs(Json& payload) {
  try {
    const Json proofs = _get_auth_proofs();
    if (proofs.empty()) return payload;
    if (payload.is_object()) {
      payload["auth_proofs"] = proofs;
    } else if (payload.is_array() && !payload.empty() && payload.front().is_object()) {
      payload.front()["auth_proofs"] = proofs;
    }
  } catch (...) {
    // a body without proofs still goes out; the console decides
  }
  return payload;
}

}  // namespace talvenor::events
