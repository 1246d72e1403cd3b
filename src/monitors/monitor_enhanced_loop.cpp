// The notification window's procedure and the message loop.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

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

// "Skipping poll cycle - in quiet period (<%.1f>s since arrival)", built on
// the stack: the line is written on every pass of a quiet period.
struct SkipLine {
  char text[400];  // room for any double in "%.1f" (at most 312 characters)
  std::size_t size = 0;
  std::string_view view() const { return {text, size}; }
};

SkipLine skip_line(double since_arrival) {
  static constexpr std::string_view head = "Skipping poll cycle - in quiet period (";
  static constexpr std::string_view tail = "s since arrival)";
  SkipLine out;
  char* p = std::copy(head.begin(), head.end(), out.text);
  p = std::to_chars(p, out.text + sizeof out.text - tail.size(), since_arrival, std::chars_format::fixed, 1).ptr;
  p = std::copy(tail.begin(), tail.end(), p);
  out.size = static_cast<std::size_t>(p - out.text);
  return out;
}

double seconds_between(core::Clock::MonoTime later, core::Clock::MonoTime earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace

EnhancedDeviceMonitor::~EnhancedDeviceMonitor() {
  if (class_atom) device_change_->unregister_class(*class_atom);
  if (registered) device_change_->unregister_device_notification(registered);
  if (hwnd) device_change_->destroy_window(*hwnd);
}

void EnhancedDeviceMonitor::stop() {
  clog.state_change("Stopping EnhancedDeviceMonitor...");
  exit_flag = true;
}

void EnhancedDeviceMonitor::run() {
  clog.state_change("Starting EnhancedDeviceMonitor...");
  load_initial_state();
  exit_flag = false;  // a stop made before this point is undone, as designed
  clog.debug_event("Creating Windows message window for USB notifications...");
  dc::DeviceChange& layer = *device_change_;
  if (!class_atom) {
    const dc::Atom atom = layer.register_class(
        "EnhancedDeviceMonitor",
        [this](dc::Hwnd h, std::uint32_t m, std::uintptr_t w, dc::LParam l) { return wnd_proc(h, m, w, l); });
    if (atom == 0) throw std::runtime_error("[WinError " + std::to_string(layer.last_error()) + "] RegisterClass failed");
    class_atom = atom;
  }
  const dc::Hwnd window = layer.create_window(*class_atom, "Enhanced Device Monitor");
  hwnd = window == 0 ? std::nullopt : std::optional<dc::Hwnd>(window);
  if (!hwnd) throw std::runtime_error("Failed to create window");
  // This run's window and notification source are this run's: closed on
  // every way out, so runs do not pile them up. The class stays for the next.
  struct CloseWindow {
    EnhancedDeviceMonitor& m;
    dc::DeviceChange& layer;
    ~CloseWindow() {
      if (m.registered) layer.unregister_device_notification(m.registered);
      m.registered = 0;
      if (m.hwnd) layer.destroy_window(*m.hwnd);
      m.hwnd.reset();
    }
  } close_window{*this, layer};
  registered = register_device_notification(layer, window);
  if (registered == 0) throw std::runtime_error("Failed to register device notification");
  clog.state_change("USB notification window created and registered successfully");
  clog.state_change("Entering main monitoring loop...");

  int poll_cycle = 0;
  const double interval = to_seconds(polling_interval);
  while (!exit_flag) {
    layer.peek_and_dispatch(window);
    cleanup_expired_pending_events();
    // Stored stamps are wall-clock; the due tests use the monotonic readings kept beside them.
    const auto current_mono = clock_.monotonic();
    if (seconds_between(current_mono, last_poll_mono) >= interval) {
      const double time_since_arrival = seconds_between(current_mono, last_device_arrival_mono);
      if (time_since_arrival < device_arrival_quiet_period) {
        clog.correlation_event(skip_line(time_since_arrival).view());
      } else {
        ++poll_cycle;
        last_poll_time = clock_.time();  // read only when it is kept
        last_poll_mono = current_mono;
        const std::string n = std::to_string(poll_cycle);
        clog.correlation_event("Starting poll cycle #" + n);
        try {
          std::vector<DeviceId> snapshot;
          for (const auto& r : pending_usb_events.rows()) snapshot.push_back(r.id);
          for (const auto& id : snapshot) attempt_device_correlation(id, "POLL" + n);
          clog.correlation_event("Poll cycle #" + n + " completed - " + std::to_string(connected_devices.size()) +
                                 " devices connected, " + std::to_string(pending_usb_events.size()) + " pending");
        } catch (const std::exception& e) {
          clog.error_event("Error during poll cycle #" + n, &e);
        }
      }
    }
    sleeper_->sleep_for(std::chrono::milliseconds(100));
  }
  clog.state_change("Exited main monitoring loop");
}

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
        if (clog.verbose()) clog.debug_event("Other USB event (wparam=" + std::to_string(wparam) + "): " + device_name);
      }
      if (!in_name_filter(device_name)) {
        if (clog.verbose()) clog.debug_event("Device not in filter: " + device_name);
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
        } catch (const nlohmann::json::out_of_range& e) {
          // The JSON library's own kind is no std::out_of_range.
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
