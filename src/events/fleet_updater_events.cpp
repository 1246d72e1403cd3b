#include "events/fleet_updater_events.h"

#include "events/badge_fw_push.h"

namespace talvenor::events::fleet_updater_events {

void bind(badge::FleetHost& host, std::weak_ptr<EventProcessor> hub, const Engine* engine) {
  host.publish_event = [hub](const std::string& type, const Json& event) {
    const auto p = hub.lock();
    return p && p->_mqtt_publish_event(type, event);
  };
  // The same unsent row the push service's kept ends become.
  host.keep_undelivered = badge_fw_push::keeper(std::move(hub), engine);
}

}  // namespace talvenor::events::fleet_updater_events
