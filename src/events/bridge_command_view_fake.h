// A bridge service as the console commands see it, without bridges: records
// whose links record every bridge call (with the quiet holds open at that
// moment), monitors that record their stop, and the table removals.
//
//   auto bridges = std::make_shared<events::testing::FakeBridgeService>();
//   auto link = bridges->add("BR-1", "c1");
//   hub->set_bridge_service(bridges);
//
// And the command view over a real bridge service, with the hub's own
// settings, update monitor and harvesting left out:
//
//   hub->set_bridge_service(std::make_shared<events::testing::ServiceCommandView>(service, &channel));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/bridge_command_view.h"
#include "events/event_processor.h"

namespace talvenor::events::testing {

class FakeBridgeService;

class ServiceCommandView final : public BridgeServiceCommandView {
 public:
  using BridgeServiceCommandView::BridgeServiceCommandView;
  bool set_settings_wake_event() override { return false; }
  std::shared_ptr<SettingsWakeable> update_monitor() override { return nullptr; }
  std::optional<bool> should_harvest_advertisements() override { return std::nullopt; }
};

class FakeBridgeLink final : public BridgeLinkView {
 public:
  explicit FakeBridgeLink(FakeBridgeService& owner) : owner_(owner) {}
  // Calls read "force <mac> <type> <timeout>", "silent <hex> <type>",
  // "route <id> <timeout>" and "mac <hex> <timeout>".
  void bridge_force_connect(const std::string& mac, std::int64_t addr_type, std::int64_t timeout_ms) override;
  bool has_hid_device() override { return hid; }
  std::optional<std::string> hid_path() override;
  bool request_silent(const std::string& mac_bytes, std::int64_t addr_type) override;
  void disconnect_route(std::int64_t route_id, double timeout_s) override;
  void disconnect_mac(const std::string& mac_bytes, double timeout_s) override;

  bool hid = true;
  std::optional<std::string> path;  // none: a link of the path chain is missing
  bool path_throws = false;
  bool silent_answer = true;
  std::optional<std::string> fail;  // every bridge call throws this text
  std::vector<std::string> calls;
  std::vector<int> holds_during;

 private:
  void record(const std::string& call);
  FakeBridgeService& owner_;
};

class FakeBridgeMonitor final : public BridgeMonitorView {
 public:
  void stop() override;
  bool stop_throws = false;
  int stops = 0;
};

class FakeBridgeService final : public PipelineBridgeService {
 public:
  bool set_settings_wake_event() override { return false; }
  std::shared_ptr<SettingsWakeable> update_monitor() override { return nullptr; }
  std::optional<bool> should_harvest_advertisements() override { return std::nullopt; }
  std::vector<BridgeRecordView> connected_bridge_records() override;
  void quiet_bridges(const void* holder) override;
  void release_bridges(const void* holder) override;
  bool has_registry_hook() override { return registry_hook; }
  void registry_event(const std::string& evt, const Json& payload) override;
  std::shared_ptr<BridgeMonitorView> pop_advertisement_monitor(const std::string& connection_id) override;
  std::optional<BridgeRecordView> pop_connected_bridge(const std::string& connection_id) override;
  bool pop_persistent_connection(const std::string& path) override;
  void pop_connection_meta(const std::string& connection_id) override;

  // Appends a record (info {"device_id": id}, or {} for a discarded id) with a fresh link.
  std::shared_ptr<FakeBridgeLink> add(const Json& device_id, const std::string& connection_id);

  std::vector<BridgeRecordView> records;
  std::vector<std::pair<std::string, std::shared_ptr<FakeBridgeMonitor>>> monitors;
  std::vector<std::string> persistent;  // paths with a held connection
  std::vector<std::string> meta;        // connection ids in the information cache
  bool records_fail = false;
  bool registry_hook = true;
  std::vector<std::pair<std::string, Json>> registry_events;
  int holds = 0;  // quiet holds open now
  std::vector<const void*> holders;  // every hold taken, in order
  int release_mismatches = 0;        // releases of a holder other than the last taken
};

}  // namespace talvenor::events::testing
