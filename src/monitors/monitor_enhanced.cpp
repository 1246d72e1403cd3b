// The enhanced monitor's state, its constructor and the USB/CTAP matching.
#include "monitors/monitor_enhanced.h"

#include "core/pytext.h"

namespace talvenor::monitors::monitor_enhanced {

namespace pytext = core::pytext;

double to_seconds(const Seconds& s) {
  return std::visit([](auto v) { return static_cast<double>(v); }, s);
}

std::string seconds_text(const Seconds& s) {
  return std::visit([](auto v) { return pytext::str(pytext::PyValue(v)); }, s);
}

EnhancedDeviceMonitor::EnhancedDeviceMonitor(EventHandler handler, Seconds interval, bool verbose,
                                             std::optional<bool> color_available, const core::Clock& clock,
                                             platform::pnp::PnpDevices* pnp, platform::hid::HidBackend* hid,
                                             platform::DeviceTree* tree,
                                             platform::device_change::DeviceChange* device_change,
                                             core::Sleeper* sleeper)
    : event_handler(std::move(handler)),
      polling_interval(interval),
      verbose_logging(verbose),
      clog(module_logger(), verbose, color_available, clock),
      clock_(clock),
      own_pnp_(pnp ? nullptr : platform::pnp::tree_pnp_devices()),
      pnp_(pnp ? pnp : own_pnp_.get()),
      own_hid_(hid ? nullptr : platform::hid::process_backend_handle()),
      hid_(hid ? hid : own_hid_.get()),
      own_tree_(tree ? nullptr : platform::process_device_tree_handle()),
      tree_(tree ? tree : own_tree_.get()),
      own_device_change_(device_change ? nullptr : std::make_unique<platform::device_change::DeviceChange>()),
      device_change_(device_change ? device_change : own_device_change_.get()),
      sleeper_(sleeper ? sleeper : &core::system_sleeper()) {
  clog.state_change("EnhancedDeviceMonitor initialized - polling_interval=" + seconds_text(polling_interval) +
                    "s, verbose=" + (verbose_logging ? "True" : "False"));
  if (clog.verbose())
    clog.debug_event("Device arrival quiet period: " + pytext::repr_float(device_arrival_quiet_period) + "s");
  if (clog.verbose())
    clog.debug_event("Device correlation timeout: " + pytext::repr_float(device_correlation_timeout) + "s");
}

namespace {

// A text member, "" when missing or null.
std::string text_of(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return it->get<std::string>();
}

}  // namespace

const Json* match_usb_to_ctap(const Json& usb_device_info, const Json& ctap_devices) {
  const std::string serial = text_of(usb_device_info, "serial");
  const std::string path = text_of(usb_device_info, "device_path");
  if (serial.empty() && path.empty()) return nullptr;
  if (!ctap_devices.is_array()) return nullptr;
  const std::string s = pytext::upper(serial);
  const std::string p = pytext::upper(path);
  for (const auto& ctap : ctap_devices) {
    const std::string id = text_of(ctap, "device_id");
    if (id.empty()) continue;
    const std::string u = pytext::upper(id);
    if ((!s.empty() && s == u) || p.find(u) != std::string::npos || (!s.empty() && u.find(s) != std::string::npos)) {
      return &ctap;
    }
  }
  return nullptr;
}

bool devices_match(const Json& usb_info, const Json& ctap_info) {
  const std::string serial = text_of(usb_info, "serial");
  const std::string id = text_of(ctap_info, "device_id");
  if (serial.empty() || id.empty()) return false;
  return pytext::upper(serial) == pytext::upper(id);
}

}  // namespace talvenor::monitors::monitor_enhanced
