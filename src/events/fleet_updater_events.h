// The fleet updater's view of the pipeline: its events go out on the live
// connection, and a push's start, refusal or end that no connected session
// took waits in the event database for the next upload.
#pragma once

#include <memory>

#include "badge/firmware/badge_fleet_service.h"
#include "events/event_processor.h"

namespace talvenor::events::fleet_updater_events {

// Sets `host`'s publish_event and keep_undelivered over `hub` (read when
// used); kept records go to `engine`, or the process-wide database when null.
void bind(badge::FleetHost& host, std::weak_ptr<EventProcessor> hub, const Engine* engine = nullptr);

}  // namespace talvenor::events::fleet_updater_events
