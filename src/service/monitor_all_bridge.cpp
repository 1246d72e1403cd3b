// The supervisor's bridge service pieces: the settings callback it hands the
// service, the service as the pipeline sees it, the bridge list of the
// settings window, and the service built over the pipeline.
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "bridge/bridge_advertisement_monitor_service.h"
#include "bridge/bridge_service.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "events/bridge_command_view.h"
#include "events/event_processor.h"
#include "machine/computer_info.h"
#include "service/monitor_all.h"
#include "settings/qdm_gate.h"
#include "settings/settings_cache.h"
#include "settings/settings_client.h"

namespace talvenor::service {

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(SUPERVISOR_LOGGER);
  return logger;
}

BridgeSettingsSources with_defaults(BridgeSettingsSources s) {
  if (!s.cached) s.cached = [] { return settings::settings_cache::get_effective_bridge_settings(); };
  if (!s.allowed) s.allowed = [] { return settings::allowed(); };
  if (!s.machine_id) s.machine_id = [] { return machine::get_machine_uuid(); };
  if (!s.fetch)
    s.fetch = [](const std::string& id) { return settings::settings_client::get_effective_bridge_settings(id); };
  if (!s.getenv)
    s.getenv = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  return s;
}

// The update monitor as the settings unit wakes it.
class UpdateMonitorWake final : public events::SettingsWakeable {
 public:
  explicit UpdateMonitorWake(bridge::UpdateMonitorPtr monitor) : monitor_(std::move(monitor)) {}
  void wake() override { monitor_->wake(); }

 private:
  bridge::UpdateMonitorPtr monitor_;
};

// The console commands' table operations come with the command view.
class PipelineBridgeView final : public events::BridgeServiceCommandView,
                                 public events::StoppableComponent,
                                 public events::ConnectedBridgesView {
 public:
  explicit PipelineBridgeView(std::shared_ptr<bridge::BridgeService> service)
      : events::BridgeServiceCommandView(service), service_(std::move(service)) {}
  bool set_settings_wake_event() override {
    service_->set_settings_wake_event();
    return true;
  }
  std::shared_ptr<events::SettingsWakeable> update_monitor() override {
    bridge::UpdateMonitorPtr m = service_->update_monitor();
    return m ? std::make_shared<UpdateMonitorWake>(std::move(m)) : nullptr;
  }
  std::optional<bool> should_harvest_advertisements() override { return service_->_should_harvest_advertisements(); }
  void stop() override { service_->stop(); }
  std::size_t connected_bridges_count() override { return service_->connected_bridges.size(); }

 private:
  std::shared_ptr<bridge::BridgeService> service_;
};

}  // namespace

std::optional<nlohmann::ordered_json> _fetch_bridge_settings(const std::optional<std::string>& /*device_id*/,
                                                             const BridgeSettingsSources& given) {
  try {
    const BridgeSettingsSources src = with_defaults(given);
    std::optional<nlohmann::ordered_json> settings;
    const std::optional<nlohmann::ordered_json> cached = src.cached();
    if (cached && cached->is_object() && !cached->empty()) {
      log().info("Using cached effective bridge settings from push response (keys=%d)", cached->size());
      settings = *cached;
    } else if (src.allowed()) {
      const std::optional<nlohmann::ordered_json> fetched = src.fetch(src.machine_id());
      if (fetched && fetched->is_object() && !fetched->empty()) {
        log().info("Fetched effective bridge settings from API");
        settings = *fetched;
      }
    }
    if (!settings) settings = nlohmann::ordered_json::object();
    if (src.getenv("TALVENOR_FORCE_HARVEST_ADV").value_or("0") == "1") {
      const auto it = settings->find("harvest_advertisements");
      if (it == settings->end() || !bridge::json_truthy(*it)) {
        log().warning("TALVENOR_FORCE_HARVEST_ADV=1: forcing harvest_advertisements=True (server says %r)",
                      it == settings->end() ? core::pytext::PyValue() : core::pytext::PyValue(*it));
      }
      (*settings)["harvest_advertisements"] = true;
    }
    if (settings->empty()) return std::nullopt;
    return settings;
  } catch (const std::exception& e) {
    log().error("Error in settings callback: %s", e.what());
    return std::nullopt;
  }
}

nlohmann::ordered_json _bridge_snapshot(const bridge::BridgeService* service) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (!service) return out;
  for (const auto& [key, entry] : service->bridge_records()) {
    const nlohmann::ordered_json info = entry->info.is_object() ? entry->info : nlohmann::ordered_json::object();
    const auto value = [&](const char* k) {
      const auto it = info.find(k);
      return it == info.end() ? nlohmann::ordered_json() : *it;
    };
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    rec["connection_id"] = key;
    rec["device_id"] = value("device_id");
    rec["fw_version"] = value("fw_version");
    rec["hw_version"] = value("hw_version");
    rec["hw_version_integer"] = value("hw_version_integer");
    rec["bl_version"] = value("bl_version");
    rec["settings"] = entry->settings ? entry->settings->to_dict() : nlohmann::ordered_json();
    rec["last_seen"] = entry->last_seen;
    out.push_back(std::move(rec));
  }
  return out;
}

std::shared_ptr<bridge::BridgeService> make_bridge_service(const std::shared_ptr<events::EventProcessor>& ep,
                                                           bridge::BridgeServiceDeps deps) {
  if (!ep) return nullptr;
  std::weak_ptr<events::EventProcessor> weak = ep;
  bridge::BridgeServiceOptions o;
  o.send_keepalives = true;
  o.update_check_interval = 3600;  // the default update URL stays
  o.event_handler = [weak](const nlohmann::ordered_json& state, const nlohmann::ordered_json& event) {
    if (auto hub = weak.lock()) hub->event_handler_bridge(state, event);
  };
  o.firmware_event_handler = [weak](const nlohmann::ordered_json& event) {
    if (auto hub = weak.lock()) hub->event_handler_firmware_update(event);
  };
  o.settings_callback = [](const std::optional<std::string>& device_id) { return _fetch_bridge_settings(device_id); };
  // One advertisement monitor per bridge, feeding the pipeline's advertisement handler.
  o.enable_advertisement_monitoring = true;
  o.advertisement_handler = [weak](const nlohmann::ordered_json& record) {
    if (auto hub = weak.lock()) hub->event_handler_advertisement(record);
  };
  if (!deps.make_adv_monitor) {
    bridge::AdvMonitorDeps monitor_deps;
    monitor_deps.harvest_crash = deps.harvest_crash;
    deps.make_adv_monitor = bridge::make_adv_monitor_factory(std::move(monitor_deps));
  }
  return std::make_shared<bridge::BridgeService>(std::move(o), std::move(deps));
}

std::shared_ptr<events::PipelineBridgeService> pipeline_bridge_view(std::shared_ptr<bridge::BridgeService> service) {
  return service ? std::make_shared<PipelineBridgeView>(std::move(service)) : nullptr;
}

}  // namespace talvenor::service
