#include "bridge/bridge_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "bridge/bridge_crash_schedule.h"
#include "bridge/bridge_info.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_usb_reset.h"
#include "bridge/hid_reenumerate.h"
#include "bridge/legacy_name_service.h"
#include "core/cbor.h"
#include "core/json.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/hid_debug.h"
#include "machine/computer_info.h"
#include "platform/device_tree.h"
#include "platform/hid.h"
#include "platform/std_streams.h"
#include "platform/utf8.h"
#include "settings/cloud_sync_config.h"

#include "bridge/bridge_service_detail.h"

namespace talvenor::bridge {

namespace lg = core::logging;
using service_detail::log;

// ---------------------------------------------------------------- helpers

namespace service_detail {

lg::Logger& log() {
  static lg::Logger& logger = lg::get_logger(BRIDGE_SERVICE_LOGGER);
  return logger;
}

void trace_to_stderr() {
  lg::Record r;
  lg::describe_current_exception(r);
  if (!r.exc_text.empty()) platform::print_stderr(r.exc_text);
}

std::string current_exception_type() {
  lg::Record r;
  lg::describe_current_exception(r);
  return r.exc_type;
}

std::string device_id_of(const Json& info, std::string_view fallback) {
  if (info.is_object()) {
    const auto it = info.find("device_id");
    if (it != info.end()) return it->is_string() ? it->get<std::string>() : it->dump();
  }
  return std::string(fallback);
}

Json field_of(const std::optional<BridgeSettings>& s, std::string_view key) {
  return s ? s->field(key) : Json();
}

Json settings_dict(const std::optional<BridgeSettings>& s) { return s ? s->to_dict() : Json(); }

bool adv_capable(const Json& info) {
  if (!info.is_object() || info.empty()) return false;
  const auto it = info.find("fw_version");
  if (it == info.end()) return false;
  core::cbor::Value fw;
  if (it->is_string()) {
    fw = core::cbor::Value(std::string_view(it->get_ref<const std::string&>()));
  } else if (it->is_boolean()) {
    fw = core::cbor::Value(it->get<bool>());
  } else if (it->is_null()) {
    fw = core::cbor::Value(nullptr);
  } else if (it->is_number_integer()) {
    fw = core::cbor::Value(it->get<std::int64_t>());
  } else {
    fw = core::cbor::Value(it->is_number() ? it->get<double>() : 1.0);
  }
  core::cbor::Map m;
  m.emplace_back(core::cbor::Value("fw_version"), std::move(fw));
  return _bridge_supports_adv_monitoring(core::cbor::Value(std::move(m)));
}

std::string min_adv_version_text() {
  std::string out;
  for (std::size_t i = 0; i < MIN_ADV_MONITORING_VERSION.size(); ++i) {
    if (i) out += ".";
    out += std::to_string(MIN_ADV_MONITORING_VERSION[i]);
  }
  return out;
}

long long int_or(const Json& info, std::string_view key, long long fallback) {
  if (!info.is_object()) return fallback;
  const auto it = info.find(std::string(key));
  if (it == info.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(u);
  }
  throw std::invalid_argument("'" + std::string(key) + "' is not a whole number");
}

}  // namespace service_detail

std::string connection_id_of(const ConnectionPtr& connection) {
  return connection ? connection->to_string() : std::string("None");
}

std::optional<std::string> fallback_device_id(std::string_view text) {
  auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i + 13 < text.size(); ++i) {
    if (text[i] != '#' || text[i + 13] != '#') continue;
    if (std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.begin() + static_cast<std::ptrdiff_t>(i) + 13,
                    is_hex)) {
      return std::string(text.substr(i + 1, 12));
    }
  }
  return std::nullopt;
}

bool json_truthy(const Json& v) { return core::json::truthy(v); }

// ---------------------------------------------------------------- WakeEvent

void WakeEvent::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void WakeEvent::clear() {
  std::lock_guard lock(mu_);
  set_ = false;
}

bool WakeEvent::is_set() const {
  std::lock_guard lock(mu_);
  return set_;
}

bool WakeEvent::wait_for(std::chrono::milliseconds timeout, const std::function<bool()>& cancel) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return set_ || (cancel && cancel()); });
  return set_;
}

void WakeEvent::notify() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

// ---------------------------------------------------------------- construction

namespace {

BridgeServiceDeps with_defaults(BridgeServiceDeps d) {
  if (!d.list_devices) d.list_devices = [] { return bridge_device_registry::list_devices(); };
  if (!d.registry_add_listener)
    d.registry_add_listener = [](const RegistryListener& cb) { bridge_device_registry::add_listener(cb); };
  if (!d.registry_remove_listener)
    d.registry_remove_listener = [](const RegistryListener& cb) { bridge_device_registry::remove_listener(cb); };
  if (!d.invalidate_path) d.invalidate_path = [](const std::string& p) { bridge_device_registry::invalidate_path(p); };
  if (!d.invalidated_pending)
    d.invalidated_pending = [] { return bridge_device_registry::registry().invalidated_pending(); };
  if (!d.drop_mgmt_client) d.drop_mgmt_client = [](const std::string& p) { bridge::close_client_for(std::string_view(p)); };
  if (!d.make_connection)
    d.make_connection = [](const RegistryDevice& dev) { return std::make_shared<devices::DebugConnection>(dev); };
  if (!d.read_bridge_settings)
    d.read_bridge_settings = [](const ConnectionPtr& c) { return bridge::read_bridge_settings(c); };
  if (!d.set_bridge_settings)
    d.set_bridge_settings = [](const BridgeSettings& s, const ConnectionPtr& c) {
      return bridge::set_bridge_settings(s, c);
    };
  if (!d.v2_eligible) d.v2_eligible = [](const ConnectionPtr& c) { return bridge::_v2_eligible(c); };
  if (!d.set_computer_name)
    d.set_computer_name = [](const ConnectionPtr& c, const std::string& name) { c->set_computer_name(name); };
  if (!d.computer_name)
    d.computer_name = [] {
      const Json names = machine::get_computer_names();
      const auto it = names.find("dns_hostname");
      return it != names.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
  if (!d.harvest_crash)
    d.harvest_crash = [](const ConnectionPtr& c, const std::string& serial, std::string_view where) {
      bridge_crash_schedule()._harvest_bridge_crash_when_due(CrashRecordChannel::of(*c), serial, where);
    };
  if (!d.disable_legacy_name_service) d.disable_legacy_name_service = [] { disable_TalvenorComputerNameServiceExe(); };
  if (!d.open_power_events) d.open_power_events = [] { return platform::open_logind_power_events(); };
  if (!d.open_usb_device_events) d.open_usb_device_events = [] { return platform::process_usb_device_events(); };
  if (!d.list_ctap_descriptors)
    d.list_ctap_descriptors = [] {
      platform::hid::HidBackend& backend = platform::hid::process_backend();
      return devices::fido_hid_diag::list_descriptors(backend, false);
    };
  if (!d.crash_reboot_bridge) d.crash_reboot_bridge = [](const RebootOptions& o) { return crash_reboot_bridge(o); };
  if (!d.reset_wedged_bridges)
    d.reset_wedged_bridges = [](const RebootLog& l) {
      platform::DeviceTree& tree = platform::process_device_tree();
      return bridge::reset_wedged_bridges(tree, false, l);
    };
  if (!d.reenumerate_bridges)
    d.reenumerate_bridges = [] {
      platform::DeviceTree& tree = platform::process_device_tree();
      return reenumerate_talvenor_bridges(tree);
    };
  if (!d.console) d.console = [](const std::string& line) { platform::print_stdout(line); };
  return d;
}

}  // namespace

BridgeService::BridgeService(BridgeServiceOptions options, BridgeServiceDeps deps)
    : options_(std::move(options)),
      deps_(with_defaults(std::move(deps))),
      clock_(deps_.clock ? *deps_.clock : core::system_clock()),
      sleeper_(deps_.sleeper ? deps_.sleeper : &own_sleeper_),
      watcher_sleeper_(deps_.watcher_sleeper ? deps_.watcher_sleeper : &own_watcher_sleeper_) {
  if (options_.update_url.empty()) options_.update_url = std::string(settings::DEFAULT_FIRMWARE_UPDATE_URL);
  if (options_.enable_advertisement_monitoring) log().info("BLE advertisement monitoring is enabled for bridge service");
}

BridgeService::~BridgeService() {
  RegistryListener cb;
  {
    std::lock_guard lock(registry_cb_mu_);
    cb = std::move(registry_cb_);
  }
  if (cb) {
    try {
      deps_.registry_remove_listener(cb);
    } catch (...) {
      // The registry is going too.
    }
  }
  stop_flag_.store(true);
  deps_.cancel.request_stop();  // as stop() does: a callback's console fetch ends with the service
  own_sleeper_.stop_signal().request_stop();
  own_watcher_sleeper_.stop_signal().request_stop();
  std::lock_guard lock(watchers_mu_);
  // Each watcher notices the flag within one event wait.
  if (power_thread_) power_thread_->join();
  if (device_change_thread_) device_change_thread_->join();
}

double BridgeService::mono() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

double BridgeService::wall() const { return clock_.time(); }

void BridgeService::console(const std::string& line) {
  try {
    deps_.console(line);
  } catch (...) {
    // A console line is best effort.
  }
}

// ---------------------------------------------------------------- predicates

bool BridgeService::_should_harvest_advertisements() {
  if (options_.settings_callback) {
    try {
      const std::optional<Json> s = options_.settings_callback(std::nullopt);
      if (s && s->is_object() && !s->empty()) {
        const auto it = s->find("harvest_advertisements");
        if (it != s->end() && !it->is_null()) return json_truthy(*it);
      }
    } catch (...) {
      // An unusable callback leaves the decision to the default.
    }
  }
  return options_.enable_advertisement_monitoring;
}

bool BridgeService::_should_read_advertisements() {
  if (_should_harvest_advertisements()) return true;
  try {
    if (deps_.policy_active && deps_.policy_active()) return true;
  } catch (...) {
    // Policy errors count as inactive.
  }
  if (const auto pred = adv_read_needed_.load()) {
    try {
      return (*pred)();
    } catch (...) {
      return false;
    }
  }
  return false;
}

void BridgeService::set_adv_read_needed(std::function<bool()> predicate) {
  adv_read_needed_.store(predicate ? std::make_shared<const std::function<bool()>>(std::move(predicate)) : nullptr);
}

void BridgeService::set_webauthn_monitor(std::function<bool()> is_fido_in_progress) {
  fido_in_progress_.store(is_fido_in_progress
                              ? std::make_shared<const std::function<bool()>>(std::move(is_fido_in_progress))
                              : nullptr);
}

void BridgeService::set_push_active_query(std::function<bool()> is_push_active) {
  push_active_.store(is_push_active ? std::make_shared<const std::function<bool()>>(std::move(is_push_active))
                                    : nullptr);
}

bool BridgeService::power_watcher_started() const {
  std::lock_guard lock(watchers_mu_);
  return power_thread_.has_value();
}

bool BridgeService::registry_listener_installed() const {
  std::lock_guard lock(registry_cb_mu_);
  return registry_cb_ != nullptr;
}

std::optional<double> BridgeService::awaiting_rediscovery_since() const {
  const double v = _awaiting_rediscovery_since.load();
  return v == 0.0 ? std::nullopt : std::optional<double>(v);
}

// ---------------------------------------------------------------- stop

void BridgeService::stop() {
  log().info("Stopping bridge service");
  stop_flag_.store(true);
  deps_.cancel.request_stop();
  own_sleeper_.stop_signal().request_stop();
  own_watcher_sleeper_.stop_signal().request_stop();
  _settings_wake_event.notify();

  // The listener goes first, so no new registry hook starts; one already
  // running sees the flag and installs nothing.
  RegistryListener cb;
  {
    std::lock_guard lock(registry_cb_mu_);
    cb = std::move(registry_cb_);
    registry_cb_ = nullptr;
  }
  if (cb) {
    try {
      deps_.registry_remove_listener(cb);
    } catch (...) {
      log().exception("Error removing registry listener");
    }
  }

  // Taken out without the monitor lock, whose holder may be stopping
  // monitors for seconds: a holder ends what it leaves in the map once it
  // lets go (AdvMonitorsHold), and a later installation sees the flag.
  const std::vector<std::pair<std::string, AdvMonitorPtr>> monitors = advertisement_monitors.take_all();
  const std::vector<std::pair<std::string, ConnectionPtr>> connections = persistent_connections.take_all();
  for (const auto& [key, monitor] : monitors) {
    try {
      monitor->stop();
    } catch (const std::exception& e) {
      log().error("Error stopping advertisement monitor for device %s: %s", key, e.what());
    }
  }

  {
    std::lock_guard monitor_lock(update_monitor_mu_);
    if (const auto um = update_monitor_.load()) um->stop();
  }

  // Once the monitors are done with them: closing our bridges' devices wakes an
  // exchange still in flight (a console's connect to a bridge that answers
  // nothing), which would otherwise hold its caller past the stop's bound.
  for (const auto& [path, conn] : connections) {
    try {
      if (const auto hid = conn ? conn->hid_device() : nullptr) hid->close();
    } catch (...) {
      log().log_exception(lg::DEBUG, "closing the bridge device failed");
    }
  }

  // Each watcher sees the flag within one event wait; bounded joins. Both are joined here, not
  // only in the destructor: the process ends with _exit after a stop, and a watcher left
  // unjoined there (one that ended early, without an event source) is a thread nobody owns.
  std::lock_guard lock(watchers_mu_);
  const auto join_watcher = [](std::optional<core::NamedThread>& thread, const char* what) {
    if (!thread || !thread->joinable()) return;
    if (!thread->join_for(WATCHER_JOIN_TIMEOUT)) {
      log().warning("BRIDGE: %s watcher did not end within %d s", what, static_cast<int>(WATCHER_JOIN_TIMEOUT.count()));
    }
  };
  join_watcher(power_thread_, "power-event");
  join_watcher(device_change_thread_, "device-change");
}

void BridgeService::_end_monitors_left_after_stop() noexcept {
  if (!stop_flag_.load()) return;
  try {
    for (const auto& [key, monitor] : advertisement_monitors.take_all()) {
      try {
        monitor->stop();
      } catch (const std::exception& e) {
        log().error("Error stopping advertisement monitor for device %s: %s", key, e.what());
      }
    }
  } catch (...) {
    // A destructor's step: nothing more to do with a failure here.
  }
}

// ---------------------------------------------------------------- exclusive period

void BridgeService::begin_exclusive() {
  {
    std::lock_guard lock(exclusive_mu_);
    exclusive_since_ = mono();
    exclusive_ = true;
  }
  log().info("BRIDGE: entered exclusive op (discovery teardown suspended)");
}

void BridgeService::end_exclusive() {
  {
    std::lock_guard lock(exclusive_mu_);
    exclusive_ = false;
  }
  log().info("BRIDGE: exited exclusive op (discovery teardown resumed)");
  _replay_deferred_registry_events();
}

bool BridgeService::exclusive_active() {
  bool expired = false;
  {
    // Test and clear in one step: a begin_exclusive racing the expiry keeps its period.
    std::lock_guard lock(exclusive_mu_);
    if (!exclusive_) return false;
    if (mono() - exclusive_since_ > EXCLUSIVE_MAX_SEC) {
      exclusive_ = false;
      expired = true;
    }
  }
  if (expired) {
    log().warning("BRIDGE: exclusive gate auto-expired after %.0fs (missed end_exclusive?)", EXCLUSIVE_MAX_SEC);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- snapshot

Json BridgeService::bridge_state_snapshot() const {
  Json list = Json::array();
  for (const auto& [key, entry] : connected_bridges.items()) {
    (void)key;
    Json rec = Json::object();
    rec["device_id"] = service_detail::device_id_of(entry->info);
    rec["info"] = entry->info;
    rec["settings"] = service_detail::settings_dict(entry->settings);
    rec["last_seen"] = entry->last_seen;
    list.push_back(std::move(rec));
  }
  Json out = Json::object();
  out["connected_bridges"] = std::move(list);
  return out;
}

}  // namespace talvenor::bridge
