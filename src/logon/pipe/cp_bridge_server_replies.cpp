// The payloads the agent answers the provider's requests with. Pure: the
// session's send frames them (compact JSON, non-ASCII escaped, seq 0).
#include <string>

#include "core/pytext.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/telemetry/cp_event_telemetry.h"

namespace talvenor::logon {

std::string hint_text(const Json& hint_id) {
  if (hint_id.is_null()) return {};
  if (hint_id.is_string()) return hint_id.get<std::string>();
  return core::pytext::str(core::pytext::PyValue(hint_id));
}

Json connect_progress_payload(const Json& hint_id, int state, std::string_view message) {
  Json out = Json::object();
  out["hint_id"] = hint_id.is_null() ? Json("") : hint_id;
  out["state"] = state;
  out["message"] = message;
  return out;
}

Json connect_result_payload(const Json& hint_id, bool ok, int error_code, std::string_view message) {
  Json out = Json::object();
  out["hint_id"] = hint_id.is_null() ? Json("") : hint_id;
  out["ok"] = ok;
  out["error_code"] = error_code;
  out["message"] = message;
  return out;
}

Json card_refresh_result_payload(const Json& hint_id, std::string_view outcome, std::string_view message) {
  const bool healed = outcome == "healed";
  Json out = Json::object();
  out["hint_id"] = hint_text(hint_id);
  out["ok"] = healed;
  out["refreshed"] = healed;
  out["outcome"] = outcome;
  out["message"] = message;
  return out;
}

std::optional<Json> cp_dump_request_payload(const Json& request_id, const Json& reason) {
  const Json rid = cp_dump_request_id(request_id);
  if (!rid.is_string()) return std::nullopt;
  const Json clipped = reason.is_string() ? _clip(reason, CP_DUMP_REASON_MAX) : Json(nullptr);
  Json out = Json::object();
  out["request_id"] = rid;
  out["reason"] = clipped.is_string() ? clipped : Json("console");
  return out;
}

}  // namespace talvenor::logon
