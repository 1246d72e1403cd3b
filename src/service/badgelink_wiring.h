// Wires the badge link console client into the service: enrollment's hooks
// (the enrollment store and every token response), logon's view of the
// client, the event hub as its event sink, and its stop.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "badge/firmware/badge_fw_push_service.h"
#include "devices/protocol/badge_tunnel.h"

namespace talvenor::events {
class EventProcessor;
}

namespace talvenor::service::badgelink_wiring {

// Installs enrollment's two hooks and logon's `plugin_installed`, `mode`,
// `pairing_enabled` and `pairing_in_settings`.
void install();
// The pairing listing as the control pipe shows it: one record per ticket.
nlohmann::ordered_json pairings();
// The hub's add_event and force_connect_badge become the client's event sink,
// each through a weak reference to the hub.
void attach_events(const std::shared_ptr<events::EventProcessor>& hub);
// The badge time push's and settings cache's carrier source: extension APDUs
// over the badge's live session relayed through that bridge.
devices::CarrierFor carrier_source();
// The firmware push service's view of the client: `current`, the console's
// firmware authorization and the carriage's delivery of it.
badge::badge_fw_push_service::BadgeLinkHooks fw_push_hooks();
// After the threads are joined: stops the client's event worker and
// silent-hold reporter.
void shutdown();

}  // namespace talvenor::service::badgelink_wiring
