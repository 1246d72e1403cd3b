#include "devices/manager/device_registry_v2_adapter.h"

#include <exception>
#include <utility>

#include "core/logging.h"
#include "core/pytext.h"
#include "core/structlog.h"
#include "platform/device_tree.h"

namespace talvenor::devices {

namespace adapter = device_registry_v2_adapter;
namespace py = core::pytext;
using Json = nlohmann::ordered_json;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(adapter::LOGGER); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------- module functions

bool device_registry_v2_adapter::is_enabled(const EnvReader& env) {
  const std::string name(ENV_FLAG);
  const std::optional<std::string> raw = env ? env(name.c_str()) : process_env(name.c_str());
  if (!raw) return true;
  const std::string v = py::lower(py::strip(*raw));
  return !(v == "0" || v == "false" || v == "off" || v == "no");
}

void device_registry_v2_adapter::configure_structlog_bridge() {
  try {
    if (core::structlog::is_configured()) return;  // someone else's configuration stays
    if (!core::structlog::configure(core::structlog::render_key_value_repr)) return;
    log().info("structlog routed into stdlib logging for durer_v2 device manager");
  } catch (...) {
    try {
      log().exception("structlog -> stdlib wiring failed; durer_v2 device manager logs may be lost");
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------- lifecycle

DeviceRegistryV2Adapter::Registry::~Registry() {
  if (dm && dm->started()) dm->stop();
  if (bus) bus->shutdown(true);  // its workers call into the manager
  dm.reset();
  bus.reset();
}

DeviceRegistryV2Adapter::DeviceRegistryV2Adapter(UnifiedHandler unified_handler,
                                                 std::shared_ptr<named_pipe::Server> named_pipe_server,
                                                 DeviceRegistryV2AdapterOptions options)
    : unified_handler_(std::move(unified_handler)),
      named_pipe_server_(std::move(named_pipe_server)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &core::system_clock()) {
  if (!options_.instance_id_of) {
    options_.instance_id_of = [](std::string_view path) -> std::optional<std::string> {
      return platform::process_device_tree().path_to_instance_id(path);
    };
  }
}

DeviceRegistryV2Adapter::~DeviceRegistryV2Adapter() {
  stop();
  std::lock_guard life(lifecycle_mu_);
  if (auto reg = registry()) {
    // Joined while the registry is still published (a worker still running reads
    // it) and before our reference goes, so the last one never drops on a worker.
    reg->bus->shutdown(true);
    registry_.store(nullptr);
  }
}

void DeviceRegistryV2Adapter::wait_for_stop() {
  std::unique_lock lock(stop_mu_);
  stop_cv_.wait(lock, [&] { return stopped_; });
}

std::shared_ptr<DeviceManager> DeviceRegistryV2Adapter::manager() const {
  auto reg = registry();
  return reg ? reg->dm : nullptr;
}

void DeviceRegistryV2Adapter::run() {
  if (!adapter::is_enabled(options_.env)) {
    log().warning(
        "device_registry_v2_adapter opted out via %s=0; v1 UnifiedDeviceMonitor + BridgeDeviceRegistryMonitor are "
        "authoritative.",
        std::string(adapter::ENV_FLAG));
    wait_for_stop();
    return;
  }
  adapter::configure_structlog_bridge();
  {
    std::lock_guard life(lifecycle_mu_);
    // A run after a failed one: the earlier manager stops and its bus goes first, so
    // that never two monitors scan and command the same devices.
    if (auto old = registry()) {
      if (old->dm) old->dm->stop();
      if (old->bus) old->bus->shutdown(true);
      registry_.store(nullptr);
    }
    {
      std::lock_guard lock(stop_mu_);
      if (stopped_) return;
    }
    auto reg = std::make_shared<Registry>();
    reg->bus = std::make_unique<EventBus>(options_.bus_workers);
    DeviceManagerOptions mo;
    if (options_.manager_options) {
      mo = options_.manager_options();
    } else {
      mo.links = options_.links;
      mo.enumeration = std::make_shared<DeviceEnumeration>();
    }
    reg->dm = std::make_shared<DeviceManager>(*reg->bus, std::move(mo));
    if (auto gate = pending_fido_gate_.load()) {
      try {
        reg->dm->set_fido_gate(*gate);
      } catch (...) {
        log().exception("device_registry_v2_adapter: set_fido_gate failed");
      }
    }
    reg->bus->subscribe<DeviceConnected>("DeviceRegistryV2Adapter._on_connected", "device_registry_v2_adapter",
                                         [this](const DeviceConnected& e) { _on_connected(e); });
    reg->bus->subscribe<DeviceDisconnected>("DeviceRegistryV2Adapter._on_disconnected", "device_registry_v2_adapter",
                                            [this](const DeviceDisconnected& e) { _on_disconnected(e); });
    reg->bus->subscribe<DeviceInfoUpdated>("DeviceRegistryV2Adapter._on_updated", "device_registry_v2_adapter",
                                           [this](const DeviceInfoUpdated& e) { _on_updated(e); });
    registry_.store(reg);
    reg->dm->start();
    started_.store(true);
  }
  log().info("device_registry_v2_adapter started (flag=%s)", std::string(adapter::ENV_FLAG));
  wait_for_stop();
}

void DeviceRegistryV2Adapter::stop() {
  emitting_.store(false);
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  std::lock_guard life(lifecycle_mu_);
  auto reg = registry();
  if (!reg) return;
  try {
    reg->dm->stop();
  } catch (...) {
    log().exception("device_registry_v2_adapter DeviceManager.stop failed");
  }
  try {
    reg->bus->shutdown(false);
  } catch (...) {
    log().exception("device_registry_v2_adapter EventBus.shutdown failed");
  }
}

void DeviceRegistryV2Adapter::set_fido_gate(FidoGate is_in_progress_fn) {
  pending_fido_gate_.store(is_in_progress_fn ? std::make_shared<const FidoGate>(is_in_progress_fn) : nullptr);
  if (auto dm = manager()) {
    try {
      dm->set_fido_gate(std::move(is_in_progress_fn));
    } catch (...) {
      log().exception("device_registry_v2_adapter: live set_fido_gate failed");
    }
  }
}

void DeviceRegistryV2Adapter::invalidate_fw_state(const std::string& badge_serial) {
  auto dm = manager();
  if (!dm) return;
  try {
    dm->invalidate_fw_state(badge_serial);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "invalidate_fw_state forward failed");
  }
}

std::optional<Json> DeviceRegistryV2Adapter::snapshot() const {
  if (!started_.load() || !registry()) return std::nullopt;
  Json out = Json::object();
  out["unified"] = _build_unified_state();
  out["bridges"] = _build_bridge_state();
  return out;
}

// ---------------------------------------------------------------- mapping

std::string DeviceRegistryV2Adapter::_badge_transport(DeviceType type) {
  if (type == DeviceType::BADGE_VIA_BRIDGE) return "ble";
  if (type == DeviceType::BADGE) return "usb";
  return "";
}

std::string DeviceRegistryV2Adapter::windows_interface_path(const std::string& path) const {
  std::string form = path;
  if (path.rfind("/dev/", 0) == 0) {
    // A Linux node: the rule reads the Windows form of its instance id.
    std::optional<std::string> id;
    try {
      id = options_.instance_id_of(path);
    } catch (...) {
      id.reset();  // an unreadable tree types the path "unknown"
    }
    if (!id) return {};
    form = *id;
    for (char& c : form) {
      if (c == '\\') c = '#';
    }
  }
  return py::lower(form);
}

std::string DeviceRegistryV2Adapter::_v205_interface_type(const TalvenorDevice& d) const {
  const std::string& path = !d.ctap_device_path.empty() ? d.ctap_device_path : d.device_path;
  const std::string p = windows_interface_path(path);
  if (contains(p, "hid#") && contains(p, "mi_00")) return "CTAP";
  if (contains(p, "usb#") && contains(p, "vid_1915&pid_520b")) return "CCID";
  return "unknown";
}

Json DeviceRegistryV2Adapter::_device_to_unified_dict(const TalvenorDevice& d) const {
  Json r = Json::object();
  // Room for every member up front: a growing member list copies the values
  // it holds (its keys are const).
  r.get_ref<Json::object_t&>().reserve(27);
  r["device_id"] = d.serial;
  r["fw_version"] = d.fw_version;
  r["hw_version"] = d.hw_version;
  r["hw_version_integer"] = d.hw_version_int;
  r["pin_set"] = d.pin_set;
  r["fingerprint_templates"] = d.fingerprint_templates;
  r["crash_available"] = d.crash_available;
  r["usb_instance_path"] = !d.device_path.empty() ? d.device_path : d.ctap_device_path;
  r["transport"] = _badge_transport(d.device_type);
  r["device_path"] = d.device_path;
  r["ctap_device_path"] = d.ctap_device_path;
  r["ccid_device_path"] = d.ccid_device_path;
  r["interface_type"] = _v205_interface_type(d);
  const bool via_bridge = d.bridge_serial && !d.bridge_serial->empty();
  r["connection_type"] = via_bridge ? "bridge" : "usb";
  Json paths = Json::object();
  if (!d.ctap_device_path.empty()) paths["CTAP"] = d.ctap_device_path;
  if (!d.ccid_device_path.empty()) paths["CCID"] = d.ccid_device_path;
  if (!paths.empty()) r["interface_paths"] = std::move(paths);
  if (d.battery_voltage_mv) r["battery_voltage_mv"] = *d.battery_voltage_mv;
  if (d.battery_level) r["battery_level"] = *d.battery_level;
  if (d.battery_level_full) r["battery_level_full"] = *d.battery_level_full;
  if (d.battery_charging) r["battery_charging"] = *d.battery_charging;
  if (d.bl_version != 0) r["bl_version"] = d.bl_version;
  if (!d.bl_pk_prefix.empty()) r["bl_pk_prefix"] = d.bl_pk_prefix;
  if (d.fw_update_state) r["fw_update_state"] = *d.fw_update_state;
  if (!d.reader_name.empty()) r["reader_name"] = d.reader_name;
  if (via_bridge) r["bridge_serial"] = *d.bridge_serial;
  if (d.badge_settings) r["badge_settings"] = *d.badge_settings;
  return r;
}

Json DeviceRegistryV2Adapter::_device_to_bridge_dict(const TalvenorDevice& d) {
  Json r = Json::object();
  r["device_id"] = d.serial;
  r["fw_version"] = d.fw_version;
  r["hw_version"] = d.hw_version;
  r["hw_version_integer"] = d.hw_version_int;
  r["crash_available"] = d.crash_available;
  r["device_path"] = d.device_path;
  r["transport"] = "usb";
  return r;
}

Json DeviceRegistryV2Adapter::_build_unified_state() const {
  auto dm = manager();
  if (!dm) throw std::logic_error("no device manager");
  Json list = Json::array();
  for (const auto& d : dm->devices()) {
    if (d->device_type != DeviceType::BRIDGE) list.push_back(_device_to_unified_dict(*d));
  }
  Json state = Json::object();
  state["connected_devices"] = std::move(list);
  return state;
}

Json DeviceRegistryV2Adapter::_build_bridge_state() const {
  auto dm = manager();
  if (!dm) throw std::logic_error("no device manager");
  Json list = Json::array();
  for (const auto& d : dm->devices()) {
    if (d->device_type == DeviceType::BRIDGE) list.push_back(_device_to_bridge_dict(*d));
  }
  Json state = Json::object();
  const auto count = list.size();
  state["bridges"] = std::move(list);
  state["count"] = count;
  return state;
}

// ---------------------------------------------------------------- emissions

void DeviceRegistryV2Adapter::_on_connected(const DeviceConnected& event) { _dispatch(event.device, "PLUGGED_IN"); }

void DeviceRegistryV2Adapter::_on_updated(const DeviceInfoUpdated& event) { _dispatch(event.device, "DEVICE_UPDATED"); }

void DeviceRegistryV2Adapter::_on_disconnected(const DeviceDisconnected& event) {
  if (event.device_type == DeviceType::BRIDGE || !emitting_.load()) return;
  try {
    _emit_unified_disconnect(event.serial);
  } catch (...) {
    log().exception("device_registry_v2_adapter disconnect dispatch failed");
  }
}

void DeviceRegistryV2Adapter::_dispatch(const DevicePtr& device, std::string_view change) noexcept {
  // Events still queued when the stop came are dropped: the pipeline may be
  // stopping too, and the manager goes once the bus has drained.
  if (!device || device->device_type == DeviceType::BRIDGE || !emitting_.load()) return;
  try {
    _emit_unified(*device, change);
  } catch (...) {
    try {
      log().exception("device_registry_v2_adapter dispatch failed");
    } catch (...) {
    }
  }
}

void DeviceRegistryV2Adapter::_emit_unified(const TalvenorDevice& device, std::string_view change) {
  bool run_pushes = false;
  {
    std::lock_guard lock(emit_lock_);
    if (!emitting_.load()) return;  // the stop came while this waited for the one before
    const Json state = _build_unified_state();
    Json info = Json::object();
    Json record = _device_to_unified_dict(device);
    info.get_ref<Json::object_t&>().reserve(record.size() + 1);
    info["change"] = change;
    for (auto& [k, v] : record.items()) info[k] = std::move(v);
    if (unified_handler_) unified_handler_(state, info);
    Json pipe = Json::object();
    pipe["device_id"] = device.serial;
    pipe["change"] = change;
    run_pushes = _push_to_pipe(state, std::move(pipe));
  }
  if (run_pushes) _run_pipe_pushes();
}

void DeviceRegistryV2Adapter::_emit_unified_disconnect(const std::string& serial) {
  bool run_pushes = false;
  {
    std::lock_guard lock(emit_lock_);
    if (!emitting_.load()) return;
    const Json state = _build_unified_state();
    Json info = Json::object();
    info["change"] = "PLUGGED_OUT";
    info["device_id"] = serial;
    if (unified_handler_) unified_handler_(state, info);
    Json pipe = Json::object();
    pipe["device_id"] = serial;
    pipe["change"] = "PLUGGED_OUT";
    run_pushes = _push_to_pipe(state, std::move(pipe));
  }
  if (run_pushes) _run_pipe_pushes();
}

bool DeviceRegistryV2Adapter::_push_to_pipe(const Json& state, Json event_info) noexcept {
  if (!named_pipe_server_) return false;
  try {
    // Stamped now: the time of the change, not of the push.
    event_info["timestamp"] = clock_->time();
    PipePush push{state.at("connected_devices"), std::move(event_info)};
    std::lock_guard lock(pipe_mu_);
    pipe_queue_.push_back(std::move(push));
    return !std::exchange(pipe_running_, true);
  } catch (...) {
    try {
      log().exception("device_registry_v2_adapter: named-pipe push failed");
    } catch (...) {
    }
    return false;
  }
}

void DeviceRegistryV2Adapter::_run_pipe_pushes() noexcept {
  for (;;) {
    PipePush push;
    {
      std::lock_guard lock(pipe_mu_);
      // Pushes still queued at the stop are dropped, as queued events are.
      if (pipe_queue_.empty() || !emitting_.load()) {
        pipe_queue_.clear();
        pipe_running_ = false;
        return;
      }
      push = std::move(pipe_queue_.front());
      pipe_queue_.pop_front();
    }
    try {
      named_pipe_server_->update_devices_direct(push.devices, push.event_info);
    } catch (...) {
      try {
        log().exception("device_registry_v2_adapter: named-pipe push failed");
      } catch (...) {
      }
    }
  }
}

}  // namespace talvenor::devices
