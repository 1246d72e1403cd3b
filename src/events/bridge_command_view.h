// The console commands' view of a real bridge service: snapshots and
// removals of its tables, each one step under the table's own lock, every
// bridge's debug connection with the management channel beside it, and the
// quiet period of a bridge call taken through the process's counted bridge
// gate (so a command's release never wakes what a longer hold keeps quiet).
//
//   auto view = std::make_shared<BridgeServiceCommandView>(service);
//   hub.set_bridge_service(view);   // through a subclass that adds the rest
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_exclusive_gate.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "events/event_processor.h"

namespace talvenor::events {

// One bridge's debug connection; the management calls go over `channel`.
std::shared_ptr<BridgeLinkView> make_bridge_link(bridge::ConnectionPtr connection, bridge::MgmtChannel& channel);

class BridgeServiceCommandView : public PipelineBridgeService {
 public:
  // `channel` null: the process's management channel. Both outlive the view.
  explicit BridgeServiceCommandView(std::shared_ptr<bridge::BridgeService> service,
                                    bridge::MgmtChannel* channel = nullptr);

  std::vector<BridgeRecordView> connected_bridge_records() override;
  void quiet_bridges(const void* holder) override;
  void release_bridges(const void* holder) override;
  bool has_registry_hook() override { return true; }
  void registry_event(const std::string& evt, const Json& payload) override;
  std::shared_ptr<BridgeMonitorView> pop_advertisement_monitor(const std::string& connection_id) override;
  std::optional<BridgeRecordView> pop_connected_bridge(const std::string& connection_id) override;
  bool pop_persistent_connection(const std::string& path) override;
  bool has_advertisement_handler() override;
  void start_advertisement_monitor(const std::string& connection_id, const std::string& device_id) override;
  void pop_connection_meta(const std::string& connection_id) override;

 protected:
  const std::shared_ptr<bridge::BridgeService>& service() const { return service_; }

 private:
  bridge::QuietLayers quiet_layers() const;
  BridgeRecordView record(const std::string& id, const bridge::BridgeEntryPtr& entry) const;

  std::shared_ptr<bridge::BridgeService> service_;
  bridge::MgmtChannel& channel_;
};

}  // namespace talvenor::events
