// The notification window's procedure and the message loop.
#include <exception>
#include <stdexcept>

#include "core/pytext.h"
#include "monitors/monitor_enhanced.h"
#include "monitors/monitor_usb.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::monitor_enhanced {

namespace {

namespace dc = platform::device_change;

bool in_name_filter(std::string_view name) {
  for (const auto& f : DEV_NAME_FILTER()) {
    if (name.find(f) != std::string_view::npos) return true;
  }
  return false;
}

bool non_empty(const Json& info, const char* key) {
  const auto it = info.find(key);
  return it != info.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty());
}

// The third "#" field; out_of_range when the name has fewer.
std::string third_field(std::string_view name) {
  std::size_t start = 0;
  for (int field = 0; field < 2; ++field) {
    const auto hash = name.find('#', start);
    if (hash == std::string_view::npos) throw std::out_of_range("list index out of range");
    start = hash + 1;
  }
  const auto end = name.find('#', start);
  return std::string(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

std::intptr_t EnhancedDeviceMonitor::wnd_proc(dc::Hwnd hwnd, std::uint32_t msg, std::uintptr_t wparam,
                                              dc::LParam lparam) {
  try {
    if (msg == WM_DEVICECHANGE) {
      const Json info = enhanced_interpret_lparam(lparam, *pnp_, clock_);
      std::string device_name;
      if (auto it = info.find("name"); it != info.end()) device_name = it->get<std::string>();
      if (wparam == DBT_DEVICEARRIVAL) {
        clog.usb_event("Raw USB ARRIVAL: " + device_name);
      } else if (wparam == DBT_DEVICEREMOVECOMPLETE) {
        clog.usb_event("Raw USB REMOVAL: " + device_name);
      } else {
        clog.debug_event("Other USB event (wparam=" + std::to_string(wparam) + "): " + device_name);
      }
      if (!in_name_filter(device_name)) {
        clog.debug_event("Device not in filter: " + device_name);
      } else {
        try {
          std::string device_id;
          if (non_empty(info, "serial")) {
            device_id = info["serial"].get<std::string>();
          } else if (non_empty(info, "instance_id")) {
            device_id = info["instance_id"].get<std::string>();
          } else {
            device_id = third_field(device_name);
          }
          clog.usb_event("Filtered device detected: " + device_id + " from " + device_name);
          if (wparam == DBT_DEVICEARRIVAL) {
            handle_usb_event(info, "PLUGGED_IN");
          } else if (wparam == DBT_DEVICEREMOVECOMPLETE) {
            handle_usb_event(info, "PLUGGED_OUT");
          }
        } catch (const std::out_of_range& e) {
          clog.error_event("Failed to parse device_id from " + device_name, &e);
        } catch (const nlohmann::json::type_error& e) {
          clog.error_event("Failed to parse device_id from " + device_name, &e);
        }
      }
    }
    return dc::default_window_procedure(hwnd, msg, wparam, lparam);
  } catch (const std::exception& e) {
    platform::print_stderr(std::string("Error in window procedure: ") + e.what());
    return 0;
  }
}

}  // namespace talvenor::monitors::monitor_enhanced
