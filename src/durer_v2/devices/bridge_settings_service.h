// Brings each bridge that connects to the settings the effective-settings
// document asks for: on DeviceConnected of a bridge it reads the bridge's
// settings over the device manager's connection, compares them with the
// "bridge_settings" section and, when they differ, writes the bridge's own
// record with the desired keys laid over it, then publishes
// BridgeSettingsApplied with the desired mapping.
//
// Threads: the handler runs on the bus's workers; it reaches the service
// through a weak handle, so a handler still subscribed after the service is
// gone does nothing. Logger "durer_v2.services.bridge_settings",
// service="bridge_settings".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/structlog.h"
#include "devices/manager/device_protocol.h"
#include "devices/manager/events.h"
#include "durer_v2/orchestrator.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view BRIDGE_SETTINGS_LOGGER = "durer_v2.services.bridge_settings";

class BridgeSettingsService final : public Service, public std::enable_shared_from_this<BridgeSettingsService> {
 public:
  using Json = nlohmann::ordered_json;
  struct Options {
    const devices::DeviceProtocol* protocol = nullptr;  // null: the installed facade
    // The desired section; empty: cloud::durer_v2::get_effective_bridge_settings.
    std::function<std::optional<Json>()> desired_settings;
  };

  BridgeSettingsService();
  explicit BridgeSettingsService(Options options);

  // Needs shared ownership (the handler holds a weak handle).
  void start(const ServiceContext& ctx) override;
  // Logs only: the handler stays subscribed and the context stays set.
  void stop() override;

  void _on_device_connected(const devices::DeviceConnected& event);
  void _apply_settings(const devices::TalvenorDevice& device, const core::structlog::Logger& log);
  std::optional<Json> _get_desired_settings() const;
  // Every desired key equals (Python ==) the current map's value, an absent
  // key counting as null; false for anything that is not two maps.
  static bool _settings_match(const Json& current, const Json& desired);
  // The record to write: the current map with the desired keys the record
  // knows laid over it.
  static Json _merged_settings(const Json& current, const Json& desired);

 private:
  std::optional<ServiceContext> context() const;
  const devices::DeviceProtocol& protocol() const;

  Options options_;
  core::structlog::Logger log_;
  mutable std::mutex mu_;  // guards _ctx
  std::optional<ServiceContext> _ctx;
};

}  // namespace talvenor::durer_v2
