// The badge firmware push service's view of the pipeline: the current MQTT
// client as its event sink, and the sign-in monitor as its FIDO activity.
#pragma once

#include <functional>
#include <memory>

#include "badge/firmware/badge_fw_push_service.h"
#include "events/event_processor.h"

namespace talvenor::events::badge_fw_push {

// A getter of `current()` (the pipeline's client, or none) as a publisher.
badge::badge_fw_push_service::MqttGetter mqtt_getter(std::function<EventMqttClientPtr()> current);

// Stores a record the push service could not publish as an unsent event row
// (with the hub's machine information), which the next upload sends; in
// `engine`, or the process-wide database when null.
badge::badge_fw_push_service::Keeper keeper(std::weak_ptr<EventProcessor> hub, const Engine* engine = nullptr);

// The monitor's queries; a monitor that is gone reports no ceremony and none ended.
std::shared_ptr<badge::badge_fw_push_service::FidoActivity> fido_activity(
    std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor);

}  // namespace talvenor::events::badge_fw_push
