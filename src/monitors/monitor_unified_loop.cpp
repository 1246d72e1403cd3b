// The monitor thread's body: initial state, hidden window, then passes of
// dispatch, poll when due, removal confirmation and a 0.1 s pause.
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "monitors/monitor_unified.h"
#include "monitors/monitor_usb.h"

namespace talvenor::monitors::monitor_unified {

namespace dc = platform::device_change;

// Runs the monitor on one thread, from the initial load to the exit. run() loads the table, opens
// a hidden window for device notices, then loops: dispatching messages calls wnd_proc, a poll
// follows when due, and expired removals are confirmed. stop() may come from another thread and
// just sets flags, which the loop checks between steps. The window class outlives run() and is
// released with the monitor.
UnifiedDeviceMonitor::~UnifiedDeviceMonitor() {
  if (class_atom) device_change_->unregister_class(*class_atom);
}

void UnifiedDeviceMonitor::stop() {
  // Atomics only: the monitor thread owns every map, pending_removals included.
  exit_flag = true;
  stop_event_.set();
}

void UnifiedDeviceMonitor::drop_pending_removals_after_stop() {
  if (!pending_removals.empty()) {
    if (clog.verbose())
      clog.debug_event("Dropping " + std::to_string(pending_removals.size()) + " pending removal(s) on stop");
  }
  pending_removals.clear();
}

void UnifiedDeviceMonitor::run() {
  clog.state_change("Starting UnifiedDeviceMonitor...");
  load_initial_state();
  // The flag is cleared when the monitor is built, never here: a stop that
  // came during the load still counts.
  if (exit_flag) {
    clog.state_change("Stopping UnifiedDeviceMonitor...");
    drop_pending_removals_after_stop();
    clog.state_change("Exited main monitoring loop");
    return;
  }
  clog.debug_event("Creating Windows message window for USB notifications...");
  dc::DeviceChange& layer = *device_change_;
  // A later run() reuses the class registered by an earlier one. Its callback holds this, so the
  // monitor must not be moved or destroyed while messages can still arrive.
  if (!class_atom) {
    const dc::Atom atom = layer.register_class(
        "UnifiedDeviceMonitor",
        [this](dc::Hwnd h, std::uint32_t m, std::uintptr_t w, dc::LParam l) { return wnd_proc(h, m, w, l); });
    if (atom == 0) throw std::runtime_error("[WinError " + std::to_string(layer.last_error()) + "] RegisterClass failed");
    class_atom = atom;
  }
  const dc::Hwnd window = layer.create_window(*class_atom, "Unified Device Monitor");
  hwnd = window;
  if (window == 0) throw std::runtime_error("Failed to create window");
  dc::HDevNotify notify = 0;
  // Released on every way out; hwnd and registered keep their values.
  struct Release {
    dc::DeviceChange& layer;
    dc::Hwnd window;
    // Held by reference because the guard is built before registration: it sees the handle
    // assigned later, or 0 if registration failed.
    const dc::HDevNotify& notify;
    ~Release() {
      if (notify) layer.unregister_device_notification(notify);
      layer.destroy_window(window);
    }
  } release{layer, window, notify};
  notify = register_device_notification(layer, window);
  registered = notify != 0;
  if (!registered) throw std::runtime_error("Failed to register device notification");
  clog.state_change("USB notification window created and registered successfully");
  clog.state_change("Entering main monitoring loop...");

  int cycle = 0;
  while (!exit_flag) {
    layer.peek_and_dispatch(window);
    const double now = monotonic_seconds();
    // The flag is tested again because dispatching can run a long detection, during which a stop
    // may arrive.
    if (!exit_flag && now - last_poll_time >= polling_interval) {
      const double since_arrival = now - last_device_arrival_time;
      // A skipped poll leaves last_poll_time alone, so it is tried again on the next pass. With a
      // 10 s interval, a 5 s quiet period, a last poll at 100 and an arrival at 108, the poll due
      // at 110 runs at about 113.
      if (since_arrival < device_arrival_quiet_period) {
        clog.poll_event("Skipping poll cycle - in quiet period (" + one_decimal(since_arrival) + "s since arrival)");
      } else if (_is_fido_recently_active()) {
        clog.poll_event("Skipping poll cycle - WebAuthN op recently active (avoiding CTAPHID collision)");
      } else {
        ++cycle;
        // Set before the poll, so a failing cycle also waits a full interval before the next.
        last_poll_time = now;
        const std::string n = std::to_string(cycle);
        clog.poll_event("Starting poll cycle #" + n);
        try {
          _poll_cycle(cycle);
        } catch (const std::exception& e) {
          clog.error_event("Error during poll cycle #" + n, &e);
        } catch (...) {
          clog.error_event("Error during poll cycle #" + n);
        }
      }
    }
    // After a stop, waiting removals are dropped below rather than confirmed and announced.
    if (exit_flag) break;
    _process_pending_removals();
    sleep(0.1);
  }
  clog.state_change("Stopping UnifiedDeviceMonitor...");
  drop_pending_removals_after_stop();
  clog.state_change("Exited main monitoring loop");
}

}  // namespace talvenor::monitors::monitor_unified
