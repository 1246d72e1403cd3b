/*
 * Connects the logon code to the bridge service, the event hub and the credential-provider
 * supervisor. One part wraps the badge transport in the interface logon expects, passing most
 * calls straight through and converting records to views or JSON. Another part builds the
 * callbacks logon is constructed with; these hold the service and the hub weakly and lock them at
 * each call, so they neither prolong their lives nor fail once they are gone. The last part
 * forwards supervisor queries to the current server and gives an empty answer when there is none.
 */
#include "service/logon_side.h"

#include <stdexcept>
#include <string>

namespace talvenor::service {

using Json = logon::BridgeTransport::Json;

namespace {

// The connection time is copied for a connected slot only; otherwise the view keeps its default,
// so a stale duration in the record is not passed on.
logon::BridgeSlotView slot_view(const devices::ConnSlot& slot) {
  logon::BridgeSlotView out;
  out.connected = slot.connected;
  out.mac_address = slot.mac_address;
  if (slot.connected) out.connected_for_ms = static_cast<double>(slot.connected_for_ms);
  return out;
}

}  // namespace

LogonBridgeTransport::LogonBridgeTransport(std::shared_ptr<badge::BridgeServiceTransport> transport)
    : transport_(std::move(transport)) {
  // Tests the member, since the parameter is empty after the move. The forwarding methods
  // dereference the transport unchecked and rely on this refusal of null.
  if (!transport_) throw std::invalid_argument("no bridge transport");
}

bool LogonBridgeTransport::available() { return transport_->available(); }
void LogonBridgeTransport::acquire_lease() { transport_->acquire_lease(); }
void LogonBridgeTransport::release() { transport_->release(); }

logon::BridgeConnInfoView LogonBridgeTransport::conn_info() {
  const badge::ConnInfo info = transport_->conn_info();
  // A short reply is a failed read, never an empty record: the executor would
  // take the badge for gone from its slot and force-connect it.
  if (!info) throw badge::BridgeError(std::string(badge::SHORT_CONN_INFO));
  logon::BridgeConnInfoView out;
  out.primary = slot_view(info->primary);
  out.secondary = slot_view(info->secondary);
  return out;
}

bool LogonBridgeTransport::holds_primary(const std::string& mac) { return transport_->holds_primary(mac); }
bool LogonBridgeTransport::free_primary_slot(const std::string& keep_mac, double settle_sec) {
  return transport_->free_primary_slot(keep_mac, settle_sec);
}
void LogonBridgeTransport::force_connect_fast(const std::string& mac) { transport_->force_connect_fast(mac); }
void LogonBridgeTransport::cancel_force_connect(const std::string& mac) { transport_->cancel_force_connect(mac); }
bool LogonBridgeTransport::disconnect_badge(const std::string& mac) { return transport_->disconnect_badge(mac); }

// Keeps a missing epoch missing instead of turning it into a number, and otherwise converts it to
// the signed type of the logon interface.
std::optional<std::int64_t> LogonBridgeTransport::bump_card_identity() {
  const auto epoch = transport_->bump_card_identity();
  if (!epoch) return std::nullopt;
  return static_cast<std::int64_t>(*epoch);
}

std::optional<std::string> LogonBridgeTransport::served_bridge_id() { return transport_->served_bridge_id(); }

void LogonBridgeTransport::connect_exclusive(const std::string& mac, double timeout) {
  transport_->connect_exclusive(mac, timeout);
}

Json LogonBridgeTransport::connected_macs() { return connected_json(transport_->connected_macs()); }

// Unlike connected_macs, which turns a null result into an empty object, this returns JSON null. A
// caller can so tell a fresh read that gave nothing from one that found no badge connected.
Json LogonBridgeTransport::connected_macs_fresh() {
  const badge::ConnectedPtr fresh = transport_->connected_macs_fresh();
  if (!fresh) return nullptr;
  return connected_json(fresh);
}

Json LogonBridgeTransport::snapshot() { return observations_json(transport_->snapshot()); }

// Builds an object keyed by MAC address. A null pointer and an empty map both give {}, so a caller
// that must tell them apart has to check the pointer first, as connected_macs_fresh does.
Json connected_json(const badge::ConnectedPtr& connected) {
  Json out = Json::object();
  if (!connected) return out;
  for (const auto& [mac, slot] : connected->items()) out[mac] = slot;
  return out;
}

// Writes each badge as an array of six values whose meaning lies in their position, so the order
// must not change. An unknown version becomes null rather than being left out: without a hardware
// version the row is [mac, null, fw_version, rssi, name, last_seen].
Json observations_json(const std::vector<badge::HeardBadge>& heard) {
  Json out = Json::array();
  for (const auto& b : heard) {
    out.push_back(Json::array({b.mac, b.hw_version ? Json(*b.hw_version) : Json(nullptr),
                               b.fw_version ? Json(*b.fw_version) : Json(nullptr), b.rssi, b.name, b.last_seen}));
  }
  return out;
}

logon::cp_presence_probes::BridgeServiceView logon_bridge_view(std::weak_ptr<bridge::BridgeService> service) {
  logon::cp_presence_probes::BridgeServiceView view;
  view.connected_bridges = [service]() {
    std::vector<Json> entries;
    // The locked pointer keeps the service alive until the loop ends. If the service is already
    // gone, the list is empty.
    auto s = service.lock();
    if (!s) return entries;
    for (const auto& [id, entry] : s->bridge_records()) {
      if (!entry) continue;
      // The nested braces make an object with the single key "info", not an array.
      entries.push_back(Json{{"info", entry->info}});
    }
    return entries;
  };
  view.advertisement_monitors = [service]() {
    auto s = service.lock();
    return s && !s->advertisement_monitors.empty();
  };
  return view;
}

// Without a service, the bridge view and the transport maker keep their defaults, while the hub
// callbacks are still set.
logon::LogonBuildInputs logon_build_inputs(const std::shared_ptr<bridge::BridgeService>& service,
                                           std::weak_ptr<events::EventProcessor> hub,
                                           badge::TransportDeps transport_deps) {
  logon::LogonBuildInputs in;
  if (service) {
    // The callbacks capture this weak copy; capturing the shared pointer would keep the service
    // alive as long as the logon code holds them.
    std::weak_ptr<bridge::BridgeService> weak = service;
    in.bridge_service = logon_bridge_view(weak);
    // Makes a new transport at each call from the captured dependencies. Should the inner creation
    // yield null, the wrapper's constructor throws instead of handing out an unusable transport.
    in.make_transport = [weak, transport_deps]() -> std::shared_ptr<logon::BridgeTransport> {
      return std::make_shared<LogonBridgeTransport>(badge::BridgeServiceTransport::create(weak, transport_deps));
    };
  }
  // An event that arrives after the hub has gone is dropped silently.
  in.add_event = [hub](const Json& event, const std::string& type, const Json& before, const Json& after) {
    if (auto h = hub.lock()) h->add_event(event, type, before, after);
  };
  // The hub's current broker client, read at each publish.
  in.get_mqtt = [hub]() -> std::shared_ptr<cloud::DurerMqtt> {
    // Any missing link, be it the hub or its client, ends in a null pointer, so the publisher has
    // to check the result.
    auto h = hub.lock();
    auto client = h ? h->mqtt() : nullptr;
    return client ? client->durer_client() : nullptr;
  };
  // The telemetry sinks stop storing and publishing when the hub cancels its requests.
  if (auto h = hub.lock()) in.sink_deps.options.cancel = h->request_cancel_token();
  return in;
}

// The server is fetched once into a local, so the null check and the call concern the same one
// even if the supervisor replaces it meanwhile. The two methods below do likewise.
Json HubCpSupervisor::debug_state() {
  const auto server = supervisor_->server();
  return server ? server->debug_state() : Json(nullptr);
}

std::optional<int> HubCpSupervisor::request_cp_dump(const Json& request_id, const Json& reason) {
  const auto server = supervisor_->server();
  if (!server) return std::nullopt;
  return server->request_cp_dump(request_id, reason);
}

// No server gives an empty optional, not 0.0, which would read as a quiet time of zero.
std::optional<double> HubCpSupervisor::logon_screen_quiet_for() {
  const auto server = supervisor_->server();
  if (!server) return std::nullopt;
  return server->logon_screen_quiet_for();
}

}  // namespace talvenor::service
