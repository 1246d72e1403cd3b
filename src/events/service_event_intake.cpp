// Sign-in (WebAuthn), bridge firmware update and service lifecycle events.
#include "events/event_processor.h"
#include "events/event_processor_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

void EventProcessor::event_handler_webauthn(const Json& state, const Json& event) {
  if (event.is_null()) return;
  const Json state_before = state_snapshot();
  const Json state_after = update_state("webauthn_state", state);
  add_event(event, "webauthn", state_before, state_after);
  _mqtt_publish_event("webauthn", event);
  pd::log().info("WebAuthN event: %s error=%s", pd::get(event, "change"), pd::get(event, "error_code", ""));
}

void EventProcessor::event_handler_firmware_update(const Json& event) {
  if (!event.is_object()) return;
  add_event(event, "firmware_update", Json(), Json());
  _mqtt_publish_event("firmware_update", event);
  pd::log().info("Firmware update: bridge=%s %s -> %s result=%s", pd::get(event, "bridge_id"),
                 pd::get(event, "previous_version"), pd::get(event, "target_version"), pd::get(event, "result"));
}

void EventProcessor::event_handler_service(const Json& state, const Json& event) {
  const Json state_before = state_snapshot();
  const Json state_after = update_state("service_state", state);
  add_event(event, "service", state_before, state_after);
  if (pd::truthy(event) && event.is_object()) {
    const Json change = pd::get(event, "change");
    if (change == "SERVICE_STARTED" || change == "SERVICE_STOPPING" || change == "SERVICE_HEARTBEAT")
      pd::log().info("Service event: %s", change);
  }
}

}  // namespace talvenor::events
