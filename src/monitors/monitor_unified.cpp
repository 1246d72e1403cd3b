/*
 * Builds the unified device monitor and holds its ordered device table, its FIDO-activity checks
 * and its mapping of interface paths to devices. The constructor takes each service from the
 * environment or falls back to a default, and keeps ownership of those it creates. Correlating a
 * path updates one shared map per device, and a record that refers to that map shows the new path
 * when it is next rendered. Nothing here locks the table or the maps, so calls that touch them
 * belong on one thread.
 */
#include "monitors/monitor_unified.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/pytext.h"

namespace talvenor::monitors::monitor_unified {

core::logging::Logger& module_logger() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}

std::string one_decimal(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return buf;
}

// ---------------------------------------------------------------- records

Json DeviceRecord::render() const {
  // `fields` is never changed here: the map's present content is put into a copy. A key already in
  // `fields` keeps its position, otherwise it is added at the end.
  if (!interface_paths) return fields;
  Json out = fields;
  out["interface_paths"] = *interface_paths;
  return out;
}

// A linear search that keeps insertion order simple. The pointer leads into the vector, so it must
// not be used after a set() that adds an entry or after an erase().
const DeviceRecord* DeviceTable::find(const std::string& device_id) const {
  for (const auto& [id, rec] : entries_) {
    if (id == device_id) return &rec;
  }
  return nullptr;
}

DeviceRecord* DeviceTable::find(const std::string& device_id) {
  // Casting const away is allowed because this overload is only called on a table that is not
  // const.
  return const_cast<DeviceRecord*>(static_cast<const DeviceTable&>(*this).find(device_id));
}

void DeviceTable::set(const std::string& device_id, DeviceRecord record) {
  if (DeviceRecord* cur = find(device_id)) {
    *cur = std::move(record);
    return;
  }
  entries_.emplace_back(device_id, std::move(record));
}

bool DeviceTable::erase(const std::string& device_id) {
  // set() never adds a second entry for an identifier, so at most one is removed; false means it
  // was unknown.
  const auto n = std::erase_if(entries_, [&](const auto& e) { return e.first == device_id; });
  return n > 0;
}

Json DeviceTable::render_list() const {
  Json out = Json::array();
  for (const auto& [id, rec] : entries_) out.push_back(rec.render());
  return out;
}

// ---------------------------------------------------------------- monitor

UnifiedDeviceMonitor::UnifiedDeviceMonitor(EventHandler event_handler_arg, double polling_interval_arg,
                                           bool verbose_logging,
                                           std::shared_ptr<devices::named_pipe::Server> named_pipe_server_arg,
                                           MonitorEnvironment env)
    : event_handler(std::move(event_handler_arg)),
      named_pipe_server(std::move(named_pipe_server_arg)),
      polling_interval(polling_interval_arg),
      clog(env.logger ? *env.logger : module_logger(), verbose_logging, env.console, *env.clock),
      clock_(env.clock),
      smartcard_available_(env.smartcard_available),
      ctap_list_(env.ctap_list ? std::move(env.ctap_list) : [] { return devices::ctap_cofferons::list(); }),
      pcsc_(env.pcsc ? env.pcsc : &pcsc_cards::system_library()),
      sleeper_(env.sleeper ? env.sleeper : &stop_sleeper_),
      device_change_(env.device_change),
      pnp_(env.pnp) {
  // The raw pointers are what the monitor uses; the `own_` members are filled only when the
  // environment supplied nothing, and they keep the created objects alive as long as the monitor.
  if (!device_change_) {
    own_device_change_ = std::make_unique<platform::device_change::DeviceChange>();
    device_change_ = own_device_change_.get();
  }
  if (!pnp_) {
    own_pnp_ = platform::pnp::tree_pnp_devices();
    pnp_ = own_pnp_.get();
  }
  clog.state_change("UnifiedDeviceMonitor initialized - polling_interval=" + core::pytext::repr_float(polling_interval) +
                    "s, verbose=" + (verbose_logging ? "True" : "False"));
  if (clog.verbose())
    clog.debug_event("Device arrival quiet period: " + core::pytext::repr_float(device_arrival_quiet_period) + "s");
  if (named_pipe_server) clog.state_change("Direct named pipe notification enabled");
}

void UnifiedDeviceMonitor::set_webauthn_monitor(std::shared_ptr<FidoActivity> webauthn_monitor) {
  _webauthn_monitor = std::move(webauthn_monitor);
}

bool UnifiedDeviceMonitor::_is_fido_recently_active() {
  if (!_webauthn_monitor) return false;
  // An empty answer means the query is not supported, which differs from an answer of false.
  if (const std::optional<bool> answer = _webauthn_monitor->is_fido_recently_active(_fido_quiet_window_sec)) {
    return *answer;
  }
  // A view without the quiet-window query: only a running operation counts.
  return _webauthn_monitor->is_fido_in_progress();
}

bool StopEventSleeper::sleep_for(core::Clock::Duration d) {
  if (d <= core::Clock::Duration::zero()) return stop_.is_set();
  // Rounded up so that a short pause never becomes zero: 0.4 ms waits 1 ms, where cutting it off
  // would make a polling loop spin.
  return stop_.wait_for(std::chrono::ceil<std::chrono::milliseconds>(d), clock_);
}

bool UnifiedDeviceMonitor::_watch_for_fido_start(const std::function<bool()>& is_in_progress, double watch_sec,
                                                 double poll_sec, const core::Clock& clock, core::Sleeper* sleeper) {
  // Written as a negation so that NaN is turned away too, before it could be converted to a
  // duration.
  if (!(watch_sec > 0)) return false;
  using core::Clock;
  const auto deadline = clock.monotonic() + std::chrono::duration_cast<Clock::Duration>(
                                                std::chrono::duration<double>(watch_sec));
  const auto pause = std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(std::max(poll_sec, 0.0)));
  // No one sets this event, so the fallback sleeper's pauses run their full length.
  core::WaitEvent never(core::WaitEvent::Reset::manual);
  StopEventSleeper own(never, clock);
  core::Sleeper& pauses = sleeper ? *sleeper : own;
  // The check comes before each pause, so an operation already running is seen at once. None is
  // made at the deadline itself: a 0.2 s watch polled every 0.05 s checks at about 0, 0.05, 0.10
  // and 0.15.
  while (clock.monotonic() < deadline) {
    try {
      if (is_in_progress()) return true;
    } catch (...) {
      return false;
    }
    if (pauses.sleep_for(pause)) return false;
  }
  return false;
}

// ---------------------------------------------------------------- interfaces

std::optional<std::string> UnifiedDeviceMonitor::extract_device_serial_from_hid_path(std::string_view hid_path) {
  try {
    for (const auto& [device_id, record] : connected_devices.entries()) {
      // A record without the field gives an empty string and is passed over. A field that is not a
      // string throws, which ends the walk through the handler below.
      const std::string path = record.fields.value("usb_instance_path", std::string());
      if (path.find("VID_1915&PID_520B") != std::string::npos && path.find("USB#") != std::string::npos) {
        if (clog.verbose())
          clog.debug_event("Correlating HID path " + std::string(hid_path) + " with USB device " + device_id);
        return device_id;
      }
    }
  } catch (const std::exception& e) {
    clog.error_event("Error extracting serial from HID path " + std::string(hid_path), &e);
  }
  return std::nullopt;
}

std::string UnifiedDeviceMonitor::determine_interface_type(std::string_view device_path) {
  const std::string lower = core::pytext::lower(device_path);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  // A path such as "HID#VID_1915&PID_520B&MI_00" is CTAP by its interface number; the same ids
  // after "USB#" mean CCID. Another HID interface, such as mi_01, matches none of the tests and is
  // UNKNOWN.
  if (has("hid#") && has("mi_00")) return "CTAP";
  if (has("usb#") && has("vid_1915&pid_520b")) return "CCID";
  if (has("usbccid#")) return "CCID";
  return "UNKNOWN";
}

InterfaceMapPtr UnifiedDeviceMonitor::correlate_interface_paths(const std::string& device_id,
                                                                const std::string& device_path,
                                                                const std::string& interface_type) {
  // For a new device the lookup inserts an empty pointer, which the next line fills through this
  // reference. Later calls change that same object instead of replacing it, so records sharing it
  // see the new path; a repeated type overwrites its earlier path.
  InterfaceMapPtr& map = device_interface_paths[device_id];
  if (!map) map = std::make_shared<Json>(Json::object());
  (*map)[interface_type] = device_path;
  if (clog.verbose()) {
    std::string types;
    for (const auto& [type, path] : map->items()) {
      if (!types.empty()) types += ", ";
      types += type;
    }
    clog.debug_event("Device " + device_id + " interfaces: " + types);
  }
  return map;
}

}  // namespace talvenor::monitors::monitor_unified
