/*
 * Brings a bridge's settings in line with the desired ones when it connects. start() stores the
 * context and subscribes to connect events; the handler filters them and passes a bridge on to be
 * read, compared and, only on a difference, written. The write sends the bridge's current settings
 * with the desired values laid over them, and a successful one is announced on the bus. The
 * context is shared between threads and is copied out under the mutex, so no lock is held during
 * device traffic.
 */
#include "durer_v2/devices/bridge_settings_service.h"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

#include "cloud/durer_v2_settings_cache.h"
#include "core/json_values.h"

namespace talvenor::durer_v2 {

namespace structlog = core::structlog;

namespace {

// The fields of the bridge settings record, by their map names.
constexpr std::array<std::string_view, 9> RECORD_KEYS{
    "fido_bridge_enabled",    "smartcard_bridge_enabled",  "smartcard_bridge_aux_enabled", "aux_supported",
    "rssi_connect_threshold", "rssi_disconnect_threshold", "rssi_fastconnect_threshold",   "raw_settings",
    "additional_settings"};

// Decides which desired keys may reach the record; a setting missing from RECORD_KEYS is dropped
// by _merged_settings.
bool record_knows(std::string_view key) {
  for (auto k : RECORD_KEYS)
    if (k == key) return true;
  return false;
}

}  // namespace

BridgeSettingsService::BridgeSettingsService() : BridgeSettingsService(Options{}) {}

BridgeSettingsService::BridgeSettingsService(Options options)
    : options_(std::move(options)),
      log_(structlog::get_logger(BRIDGE_SETTINGS_LOGGER, {{"service", "bridge_settings"}})) {}

// Looked up on each call, so without an override the facade installed at that moment is used. An
// override is not owned and must outlive the service.
const devices::DeviceProtocol& BridgeSettingsService::protocol() const {
  return options_.protocol ? *options_.protocol : devices::device_protocol();
}

// Returns a copy, empty until start() has run, so callers can use it without holding the lock.
std::optional<ServiceContext> BridgeSettingsService::context() const {
  std::lock_guard lock(mu_);
  return _ctx;
}

void BridgeSettingsService::start(const ServiceContext& ctx) {
  // The subscription holds only a weak pointer, so the bus does not keep the service alive and an
  // event after its destruction does nothing. That needs shared ownership, which is checked before
  // anything is stored or subscribed.
  std::weak_ptr<BridgeSettingsService> weak = weak_from_this();
  if (weak.expired()) throw std::logic_error("BridgeSettingsService must be owned by a shared_ptr");
  {
    // Stored before subscribing, because an event may arrive at once and the handler ignores
    // events while there is no context.
    std::lock_guard lock(mu_);
    _ctx = ctx;
  }
  ctx.event_bus->subscribe<devices::DeviceConnected>("BridgeSettingsService._on_device_connected", "bridge_settings",
                                                     [weak](const devices::DeviceConnected& ev) {
                                                       if (auto self = weak.lock()) self->_on_device_connected(ev);
                                                     });
  log_.info("bridge_settings_service_started");
}

void BridgeSettingsService::stop() { log_.info("bridge_settings_service_stopped"); }

void BridgeSettingsService::_on_device_connected(const devices::DeviceConnected& event) {
  if (!event.device || event.device->device_type != devices::DeviceType::BRIDGE) return;
  const auto ctx = context();
  if (!ctx || !ctx->config || !ctx->config->bridge_settings_auto_apply) return;
  const structlog::Logger log = log_.bind({{"bridge_serial", event.device->serial}});
  // Catches everything, so a failed read or lookup is logged under this bridge's serial and does
  // not reach the bus.
  try {
    log.info("bridge_connected_checking_settings");
    _apply_settings(*event.device, log);
  } catch (...) {
    log.exception("bridge_settings_apply_error");
  }
}

void BridgeSettingsService::_apply_settings(const devices::TalvenorDevice& device, const structlog::Logger& log) {
  const devices::DeviceProtocol& p = protocol();
  // The writer is not required here; it is checked only once a write is needed, so a bridge that
  // already matches passes without one.
  if (!p.BridgeSettings || !p.get_bridge_settings) {
    log.debug("bridge_settings_modules_unavailable");
    return;
  }
  const auto ctx = context();
  std::shared_ptr<devices::DebugConnection> conn =
      ctx && ctx->device_manager ? ctx->device_manager->get_connection(device.serial) : nullptr;
  if (!conn) {
    log.debug("bridge_hid_device_not_found");
    return;
  }
  const Json current = p.get_bridge_settings(conn);
  // A failed read can arrive as an object with an "error" key, which must not be merged and
  // written back as settings.
  if (!current.is_object() || current.contains("error")) {
    log.warning("bridge_settings_read_failed");
    return;
  }
  log.debug("bridge_current_settings", {{"settings", current}});
  const std::optional<Json> desired = _get_desired_settings();
  if (!desired) {
    log.debug("no_desired_settings_configured");
    return;
  }
  if (_settings_match(current, *desired)) {
    log.debug("bridge_settings_already_correct");
    return;
  }
  // The bridge keeps what the console does not name.
  const Json record = p.BridgeSettings(_merged_settings(current, *desired));
  try {
    // Thrown inside the try so that a missing writer is logged as a write error, like a writer
    // that throws or returns false.
    if (!p.set_bridge_settings) throw std::runtime_error("no bridge settings writer");
    if (!p.set_bridge_settings(record, conn)) {
      log.error("bridge_settings_write_error");
      return;
    }
    log.info("bridge_settings_applied", {{"settings", *desired}});
    if (ctx && ctx->event_bus)
      ctx->event_bus->publish(std::make_shared<const devices::BridgeSettingsApplied>(device.serial, *desired));
  } catch (...) {
    log.exception("bridge_settings_write_error");
  }
}

std::optional<BridgeSettingsService::Json> BridgeSettingsService::_get_desired_settings() const {
  if (options_.desired_settings) return options_.desired_settings();
  return cloud::durer_v2::get_effective_bridge_settings();
}

// Compares one way only: each desired key must match, and extra current keys are ignored. Current
// {"aux_supported": true, "rssi_connect_threshold": -60} matches desired
// {"rssi_connect_threshold": -60}. An empty desired object matches any object, so nothing is
// written.
bool BridgeSettingsService::_settings_match(const Json& current, const Json& desired) {
  if (!current.is_object() || !desired.is_object()) return false;
  for (const auto& [key, value] : desired.items()) {
    auto it = current.find(key);
    // A key the bridge does not report counts as null, so a desired null matches it. The reference
    // binds to a temporary, which lives until the end of this pass.
    const Json& have = it == current.end() ? Json() : *it;
    if (!core::json::values_equal(have, value)) return false;
  }
  return true;
}

// Starts from the current object, or an empty one, and overwrites only known keys. Current
// {"aux_supported": true, "rssi_connect_threshold": -70} with desired {"rssi_connect_threshold":
// -60, "x": 1} keeps aux_supported, takes -60 and leaves out x.
BridgeSettingsService::Json BridgeSettingsService::_merged_settings(const Json& current, const Json& desired) {
  Json merged = current.is_object() ? current : Json::object();
  if (desired.is_object())
    for (const auto& [key, value] : desired.items())
      if (record_knows(key)) merged[key] = value;
  return merged;
}

}  // namespace talvenor::durer_v2
