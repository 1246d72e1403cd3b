#include "service/monitor_all_update.h"

#include "service/service_entry.h"
#include "update/monitor_msi_manual.h"

namespace talvenor::service {

namespace {

// The hub's MQTT client as the monitor's event connection.
class HubEventClient final : public update::UpdateEventClient {
 public:
  explicit HubEventClient(events::EventMqttClientPtr client) : client_(std::move(client)) {}
  bool enabled() override { return client_->enabled(); }
  void publish_event(const nlohmann::ordered_json& event) override { client_->publish_event(event); }

 private:
  events::EventMqttClientPtr client_;
};

}  // namespace

MsiMonitorComponent::MsiMonitorComponent(std::unique_ptr<update::MsiVersionMonitor> monitor)
    : monitor_(std::move(monitor)) {}

void MsiMonitorComponent::run() { monitor_->run(); }
void MsiMonitorComponent::stop() { monitor_->stop(); }
void MsiMonitorComponent::wake() { monitor_->wake(); }
void MsiMonitorComponent::check_new_version() { (void)monitor_->check_new_version(); }
nlohmann::ordered_json MsiMonitorComponent::last_check_state() { return monitor_->last_check_state(); }

std::shared_ptr<MsiMonitorComponent> make_msi_monitor(const std::shared_ptr<events::EventProcessor>& hub) {
  update::MsiVersionMonitorOptions o;
  o.check_interval = MSI_MONITOR_CHECK_INTERVAL_SEC;
  std::weak_ptr<events::EventProcessor> weak = hub;
  // Read afresh at each event: the hub replaces its client on reconnects.
  o.mqtt_source = [weak]() -> std::shared_ptr<update::UpdateEventClient> {
    auto h = weak.lock();
    if (!h) return nullptr;
    auto client = h->mqtt();
    if (!client) return nullptr;
    return std::make_shared<HubEventClient>(std::move(client));
  };
  return std::make_shared<MsiMonitorComponent>(std::make_unique<update::MsiVersionMonitor>(std::move(o)));
}

void attach_msi_monitor(const std::shared_ptr<events::EventProcessor>& hub,
                        const std::shared_ptr<MsiMonitorComponent>& monitor) {
  if (hub && monitor) hub->set_msi_monitor(monitor);
}

void install_update_mode() {
  set_manual_update([](int attempts, int wait) { return update::run_manual_update(attempts, wait); });
}

}  // namespace talvenor::service
