// The service's ties to the logon side: the bridge service transport seen
// through the logon side's transport interface, the bridge service as the
// logon side's probes read it, the inputs of build_server, and the pipe-server
// supervisor as the event hub's settings consumer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "badge/badge_fleet_transport.h"
#include "bridge/bridge_service.h"
#include "events/event_processor.h"
#include "logon/pipe/cp_bridge_server_build.h"
#include "logon/pipe/cp_bridge_transport.h"
#include "logon/pipe/cp_server_supervisor.h"

namespace talvenor::service {

// The bridge transport behind the logon side's interface; it offers every
// optional operation.
class LogonBridgeTransport final : public logon::BridgeTransport {
 public:
  explicit LogonBridgeTransport(std::shared_ptr<badge::BridgeServiceTransport> transport);

  bool offers(logon::TransportOp) const override { return true; }
  bool available() override;
  void acquire_lease() override;
  void release() override;
  logon::BridgeConnInfoView conn_info() override;
  bool holds_primary(const std::string& mac) override;
  bool free_primary_slot(const std::string& keep_mac, double settle_sec = 3.0) override;
  void force_connect_fast(const std::string& mac) override;
  void cancel_force_connect(const std::string& mac) override;
  bool disconnect_badge(const std::string& mac) override;
  std::optional<std::int64_t> bump_card_identity() override;
  std::optional<std::string> served_bridge_id() override;
  void connect_exclusive(const std::string& mac, double timeout) override;
  Json connected_macs() override;
  Json connected_macs_fresh() override;
  Json snapshot() override;

  const std::shared_ptr<badge::BridgeServiceTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<badge::BridgeServiceTransport> transport_;
};

// The connected-badges map as the logon side reads it: {mac: slot}.
logon::BridgeTransport::Json connected_json(const badge::ConnectedPtr& connected);
// One observation per heard badge: [mac, hw, fw, rssi, name, last_seen].
logon::BridgeTransport::Json observations_json(const std::vector<badge::HeardBadge>& heard);

// The bridge service as the logon side's probes read it: copies of its
// connected bridges' entries and whether an advertisement monitor runs. The
// service is held weakly; a gone service has no bridges.
logon::cp_presence_probes::BridgeServiceView logon_bridge_view(std::weak_ptr<bridge::BridgeService> service);

// build_server's inputs over the running bridge service and the event hub
// (both held weakly); no bridge service gives inputs without one.
logon::LogonBuildInputs logon_build_inputs(const std::shared_ptr<bridge::BridgeService>& service,
                                           std::weak_ptr<events::EventProcessor> hub,
                                           badge::TransportDeps transport_deps = {});

// The pipe-server supervisor as the hub's settings consumer.
class HubCpSupervisor final : public events::SettingsCpSupervisor {
 public:
  explicit HubCpSupervisor(std::shared_ptr<logon::cp_server_supervisor::CpServerSupervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}
  std::string on_settings() override { return supervisor_->on_settings(); }
  int repair_registry() override { return supervisor_->repair_registry(); }
  bool server_running() override { return static_cast<bool>(supervisor_->server()); }
  std::optional<double> logon_screen_quiet_for() override;
  events::Json debug_state() override;
  std::optional<int> request_cp_dump(const events::Json& request_id, const events::Json& reason) override;

 private:
  std::shared_ptr<logon::cp_server_supervisor::CpServerSupervisor> supervisor_;
};

}  // namespace talvenor::service
