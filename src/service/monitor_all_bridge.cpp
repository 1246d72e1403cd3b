// The supervisor's bridge service pieces: the settings callback it hands the
// service, the service as the pipeline sees it, the bridge list of the
// settings window, and the service built over the pipeline.
#include <cstdlib>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "badge/firmware/badge_fw_push_service.h"
#include "bridge/adv_other.h"
#include "bridge/bridge_advertisement_monitor_service.h"
#include "bridge/bridge_service.h"
#include "bridge/bridge_update.h"
#include "bridge/bridge_update_monitor.h"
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
    s.fetch = [](const std::string& id, std::stop_token cancel) {
      return settings::settings_client::get_effective_bridge_settings(id, std::move(cancel));
    };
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

// The firmware update monitor as the bridge service drives it.
class FirmwareUpdateMonitor final : public bridge::UpdateMonitor {
 public:
  explicit FirmwareUpdateMonitor(std::shared_ptr<bridge::BridgeUpdateMonitor> monitor)
      : monitor_(std::move(monitor)) {}
  void start() override { monitor_->start(); }
  void stop() override { monitor_->stop(); }
  void wake() override { monitor_->wake(); }
  FirmwareEventFn firmware_event() override {
    std::weak_ptr<bridge::BridgeUpdateMonitor> weak = monitor_;
    return [weak](const std::string& bridge_id, const std::optional<std::string>& previous, const std::string& target,
                  const std::string& result, const std::optional<std::string>& error) {
      if (const auto m = weak.lock()) m->_emit_firmware_update_event(bridge_id, previous, target, result, error);
    };
  }

 private:
  std::shared_ptr<bridge::BridgeUpdateMonitor> monitor_;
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
                                                             const BridgeSettingsSources& given,
                                                             std::stop_token cancel) {
  try {
    const BridgeSettingsSources src = with_defaults(given);
    std::optional<nlohmann::ordered_json> settings;
    const std::optional<nlohmann::ordered_json> cached = src.cached();
    if (cached && cached->is_object() && !cached->empty()) {
      log().info("Using cached effective bridge settings from push response (keys=%d)", cached->size());
      settings = *cached;
    } else if (!cancel.stop_requested() && src.allowed()) {  // once stopped, no new request
      const std::optional<nlohmann::ordered_json> fetched = src.fetch(src.machine_id(), std::move(cancel));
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

bridge::UpdateMonitorFactory firmware_update_monitor_factory(bridge::PassIo pass_io) {
  return [pass_io = std::move(pass_io)](bridge::UpdateMonitorArgs args) -> bridge::UpdateMonitorPtr {
    bridge::BridgeUpdateMonitor::Options o;
    o.update_url = std::move(args.update_url);
    o.check_interval = args.check_interval;
    o.firmware_event_handler = std::move(args.firmware_event_handler);
    // The return check looks for the bridge's new version in the service's table.
    o.bridge_records = [records = std::move(args.bridge_records)]() -> nlohmann::json {
      nlohmann::json out = nlohmann::json::object();
      if (!records) return out;
      for (const auto& [key, entry] : records()) {
        if (entry) out[key] = {{"info", nlohmann::json::parse(entry->info.dump())}};
      }
      return out;
    };
    o.sign_in_busy = std::move(args.sign_in_busy);
    o.pass_io = pass_io;
    return std::make_shared<FirmwareUpdateMonitor>(bridge::BridgeUpdateMonitor::create(std::move(o)));
  };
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
  // Called on the service's threads (its loop, its advertisement monitors):
  // the service's stop ends a console fetch under way.
  o.settings_callback = [cancel = deps.cancel.get_token()](const std::optional<std::string>& device_id) {
    return _fetch_bridge_settings(device_id, {}, cancel);
  };
  // The firmware update monitor holds off while a sign-in may need the bridge.
  o.sign_in_busy = [weak]() -> std::optional<std::string> {
    auto hub = weak.lock();
    return hub ? hub->sign_in_in_progress() : std::nullopt;
  };
  // One advertisement monitor per bridge, feeding the pipeline's advertisement handler.
  o.enable_advertisement_monitoring = true;
  o.advertisement_handler = [weak](const nlohmann::ordered_json& record) {
    if (auto hub = weak.lock()) hub->event_handler_advertisement(record);
  };
  if (!deps.get_info) {
    deps.get_info = [](const bridge::ConnectionPtr& connection) -> std::optional<nlohmann::ordered_json> {
      const std::optional<bridge::BridgeCtapInfo> info = bridge::get_info(connection);
      if (!info) return std::nullopt;
      return info->to_map();
    };
  }
  if (!deps.make_update_monitor) {
    bridge::PassIo io = bridge::hid_pass_io();
    io.is_push_active = [] { return badge::badge_fw_push_service::is_push_active(); };
    deps.make_update_monitor = firmware_update_monitor_factory(std::move(io));
  }
  // The console's other-devices window needs the bridges' advertisements read.
  if (!deps.policy_active) deps.policy_active = [] { return bridge::adv_other::policy().active(); };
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
