// The logon side's assembly: from the bridge service and the event hub's
// telemetry ties, everything that serves the credential provider over the
// logon pipe: the bridge transport, the badge name cache, the hint roster with
// the small sources that feed it, the connect executor, the pipe server with
// its telemetry sinks, and the optional pieces around them (name warmer, PIV
// identity probe, USB badge path, presence lock). The server comes back
// unstarted; the pipe-server supervisor starts and stops it.
//
// The logon side never reaches the bridges' own code: the service hands in
// a view of the bridge service and a factory for the bridge transport.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logon/pipe/bridge_connect_executor.h"
#include "logon/names/cp_badge_names.h"
#include "logon/names/cp_badge_piv_identity.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_transport.h"
#include "logon/telemetry/cp_event_telemetry.h"
#include "logon/pipe/cp_hint_roster.h"
#include "logon/pipe/cp_presence_probes.h"
#include "logon/presence/cp_usb_badges.h"

namespace talvenor::logon {

// How long the assembly's caches keep their answers (seconds, monotonic).
inline constexpr double LOCAL_MACS_CACHE_SEC = 10.0;
inline constexpr double PRESENT_USB_CACHE_SEC = 2.0;

struct LogonBuildInputs {
  // The running bridge service; none: no bridge service in this process.
  std::optional<cp_presence_probes::BridgeServiceView> bridge_service;
  // Builds a bridge transport over that service; empty or throwing: none.
  std::function<std::shared_ptr<BridgeTransport>()> make_transport;
  // The event hub's store and MQTT client, for the telemetry sinks.
  StoreEvent add_event;
  MqttGetter get_mqtt;
  CpSinkDependencies sink_deps;

  // The server's settings that the assembly does not fill (pipe name, access
  // rule, clock, thread starter, ...); observe, executor, roster, version and
  // name warmer are set by build_server.
  CpBridgeServer::Options server;
  // Where the pieces find what they read; each empty member is the real one.
  cp_badge_names::BadgeNameCache::Options names;
  cp_badge_names::BadgeNameCache::ApiCall resolve_names;  // the console call of the warmer
  cp_badge_piv_identity::PivIdentityProbe::Options piv;
  cp_usb_badges::WatcherSources usb;
  std::optional<std::string> presence_store_path;
  std::function<std::set<std::string>()> present_usb_serials;  // serials of the maker's present devices
  platform::DeviceTree* device_tree = nullptr;                  // own-MAC probe; null: the process's tree
  const core::Clock* clock = nullptr;                           // the caches' clock; null: the system clock
  // The connect executor's clock and sleeper (its deadlines and poll pauses);
  // null members: the system's.
  BridgeConnectExecutor::Options executor;
  // Presence lock collaborators (tests); empty: the machine's.
  CpBridgeServer::PresenceAttach presence;
};

// The logon side ready to start, or null when there is no bridge service or
// no transport. Failures of an essential piece propagate; optional pieces are
// logged and left out.
std::shared_ptr<CpBridgeServer> build_server(LogonBuildInputs inputs,
                                             std::optional<cp_hint_roster::RosterConfig> config = std::nullopt,
                                             std::string durer_version = "");

// The same from an effective-settings document's "logon_badge_hints"; null
// when that configuration is not enabled.
std::shared_ptr<CpBridgeServer> build_from_durer(LogonBuildInputs inputs, const Json& settings = nullptr,
                                                 std::string durer_version = "");

}  // namespace talvenor::logon
