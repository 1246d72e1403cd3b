// The hot-plug monitor: one "DeviceManager" thread that scans on USB device
// arrivals and removals (udev's sd-device monitor, every USB device, not its
// interfaces) with a slow fallback poll, or polls at the manager's interval
// where no notifications come; and the periodic check for the legacy
// computer-name service.
#include <chrono>
#include <filesystem>
#include <utility>

#include "core/threads.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/factory_commands.h"

namespace talvenor::devices {

namespace ev = device_manager_events;

namespace {

core::Clock::Duration secs(double s) { return core::to_clock_duration(std::chrono::duration<double>(s)); }

double mono_seconds(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The handler's pauses: a stop of the monitor ends them. The process's own
// sleeper cannot be woken, so the stop signal waits in its place; an injected
// one (tests) keeps its time and the stop is checked around each pause.
class StopSleeper final : public core::Sleeper {
 public:
  StopSleeper(core::Sleeper& inner, bool inner_is_system, core::StopSignal* stop)
      : inner_(inner), inner_is_system_(inner_is_system), stop_(stop) {}
  using core::Sleeper::sleep_for;
  bool sleep_for(core::Clock::Duration d) override {
    if (stopped()) return true;
    if (stop_ && inner_is_system_) return stop_->wait_for(d);
    return inner_.sleep_for(d) || stopped();
  }
  bool stopped() const { return stop_ && stop_->stop_requested(); }

 private:
  core::Sleeper& inner_;
  const bool inner_is_system_;
  core::StopSignal* stop_;
};

}  // namespace

std::uint32_t device_change_code(std::string_view action) noexcept {
  if (action == "add") return DEVICE_ARRIVAL;
  if (action == "remove") return DEVICE_REMOVE_COMPLETE;
  return DEVICE_OTHER_CHANGE;
}

void AbandonableCall::finish() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void AbandonableCall::abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  cv_.notify_all();
}

bool AbandonableCall::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_ && !done_;
}

bool AbandonableCall::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return done_ || abandoned_; });
  return done_;
}

bool DeviceManager::_begin_abandonable_call(const std::shared_ptr<AbandonableCall>& call) {
  std::lock_guard lock(_lock);
  if (conns_closed_) return false;
  std::erase_if(abandonable_calls_, [](const std::weak_ptr<AbandonableCall>& w) { return w.expired(); });
  if (call) abandonable_calls_.push_back(call);
  return true;
}

void DeviceManager::_end_abandonable_call(const std::shared_ptr<AbandonableCall>& call) {
  std::lock_guard lock(_lock);
  std::erase_if(abandonable_calls_, [&](const std::weak_ptr<AbandonableCall>& w) {
    const auto held = w.lock();
    return !held || held == call;
  });
}

void DeviceManager::_abandon_calls() {
  std::lock_guard lock(_lock);
  for (const auto& w : abandonable_calls_) {
    if (const auto call = w.lock()) call->abandon();
  }
  abandonable_calls_.clear();
}

DeviceManager::~DeviceManager() {
  if (started_) stop();
  for (auto* m : {&monitor_, &lingering_}) {
    if (!*m) continue;
    Monitor& t = **m;
    t.end();
    // Its waits end at the stop, its device reads are closed and its worker
    // calls abandoned, so it ends within the bound; past it, it is inside a
    // device call's own deadline (or the enumeration's own code), and as it
    // reads this manager throughout, it is waited for, never left to run.
    if (t.thread.join_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(stop_join_timeout_sec_))))
      continue;
    const pid_t tid = t.thread.tid();
    device_manager_log().warning(
        ev::MONITOR_OUTLIVED_STOP,
        {{"thread", core::thread_name(tid).value_or(t.thread.name())}, {"tid", static_cast<std::int64_t>(tid)}});
    _close_usb_reads();
    _abandon_calls();
    t.thread.join();
  }
  // Started or not: a scan made on the owner's thread may have opened some.
  _close_persistent_conns();
}

void DeviceManager::start(FirstScan first_scan) {
  if (started_) return;
  if (lingering_) {  // the earlier thread ends before another starts
    lingering_->thread.join();
    lingering_.reset();
  }
  {
    std::lock_guard lock(_lock);
    conns_closed_ = false;
  }
  monitor_ = std::make_unique<Monitor>(*clock_);
  Monitor* m = monitor_.get();
  if (first_scan == FirstScan::now) m->first_scan_allowed.request_stop();
  m->thread = core::NamedThread(std::string(MONITOR_THREAD_NAME), [this, m] { _monitor_loop(*m); });
  // Only once the thread exists: one that could not start leaves the next start() to try again.
  started_ = true;
  device_manager_log().info(ev::STARTED);
}

void DeviceManager::release_first_scan() {
  if (monitor_) monitor_->first_scan_allowed.request_stop();
}

void DeviceManager::stop() {
  if (monitor_) {
    monitor_->end();
    {
      // Closing the bridges' connections and the badge read in flight wakes a
      // scan's exchange, so a silent device's time-outs do not hold the join below.
      std::lock_guard lock(_lock);
      conns_closed_ = true;
      _close_persistent_conns();
      _close_usb_reads();
      _abandon_calls();
    }
    if (monitor_->thread.join_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(stop_join_timeout_sec_)))) {
      monitor_.reset();
    } else {
      lingering_ = std::move(monitor_);  // still inside a handler or a scan
    }
  }
  started_ = false;
  {
    // A scan still running past the join stores no fresh connection after this.
    std::lock_guard lock(_lock);
    conns_closed_ = true;
    _close_persistent_conns();
  }
  device_manager_log().info(ev::STOPPED);
}

void DeviceManager::scan_and_maintain() {
  _scan_devices();
  _periodic_maintenance();
}

void DeviceManager::_monitor_loop(Monitor& m) {
  // Held until released or stopped; nothing is missed meanwhile, since the
  // first scan lists whatever is present by then.
  m.first_scan_allowed.wait();
  core::StopSignal& stop = m.stop;
  if (stop.stop_requested()) return;
  // A scan's badge exchanges wait on the vendor modules' FIDO gates: a stop ends
  // those waits too, not only the manager's own.
  StopSleeper gate_sleeper(*sleeper_, sleeper_ == &core::system_sleeper(), &stop);
  const vendor_detail::GateStopScope gate_stop(gate_sleeper, [&gate_sleeper] { return gate_sleeper.stopped(); });
  const auto& log = device_manager_log();
  log.info(ev::MONITOR_LOOP_STARTED);
  if (_try_wm_devicechange_loop(stop)) return;
  log.info(ev::USING_POLLING_FALLBACK, {{"interval", poll_interval_}});
  while (!stop.stop_requested()) {
    try {
      scan_and_maintain();
    } catch (...) {
      log.exception(ev::USB_SCAN_ERROR);
    }
    if (stop.wait_for(secs(poll_interval_))) break;
  }
}

bool DeviceManager::_try_wm_devicechange_loop(core::StopSignal& stop) {
  const auto& log = device_manager_log();
  const bool available =
      window_available_ ? window_available_() : std::filesystem::exists(std::filesystem::path(UDEV_CONTROL_PATH));
  if (!available) {
    log.debug(ev::WM_UNAVAILABLE, {{"message", "device-change notifications unavailable; polling takes over"}});
    return false;
  }
  wm_available_.store(true);
  try {
    std::unique_ptr<platform::UsbDeviceEventSource> source;  // released on every exit
    try {
      // USB devices only, not their interfaces: one notice per device.
      source = open_device_events_ ? open_device_events_()
                                   : platform::process_usb_device_events("", std::string(USB_DEVICE_DEVTYPE));
      if (!source) throw platform::UsbDeviceEventError("no device-event source");
      log.info(ev::WM_REGISTERED);
    } catch (...) {
      source.reset();
      log.log_exception(core::logging::WARNING, ev::REGISTRATION_FAILED);
    }
    scan_and_maintain();
    auto last_poll = clock_->monotonic();
    auto last_deferred_try = last_poll;
    while (!stop.stop_requested()) {
      if (source) {
        while (auto event = source->wait(std::chrono::milliseconds(0))) {
          // A composite device's interfaces each bring a notice of their own.
          if (!event->devtype.empty() && event->devtype != USB_DEVICE_DEVTYPE) continue;
          _on_device_change_msg(device_change_code(event->action), &stop);
          if (stop.stop_requested()) break;
        }
      }
      const auto now = clock_->monotonic();
      // A notice whose scan a gate skipped (a push, a bridge-exclusive operation, a
      // sign-in) is served once the gates open, not at the next notice or poll up to
      // 30 s later: a device that came and went meanwhile would never be reported.
      if (scan_deferred_.load() && !stop.stop_requested() && now - last_deferred_try >= secs(DEFERRED_SCAN_RETRY_SEC)) {
        last_deferred_try = now;
        try {
          _scan_devices();
        } catch (...) {
          log.exception(ev::FALLBACK_SCAN_ERROR);
        }
      }
      if (now - last_poll >= secs(_FALLBACK_POLL_INTERVAL)) {
        try {
          scan_and_maintain();
        } catch (...) {
          log.exception(ev::FALLBACK_SCAN_ERROR);
        }
        last_poll = now;
      }
      stop.wait_for(secs(PUMP_WAIT_SEC));
    }
    return true;
  } catch (...) {
    log.exception(ev::WM_SETUP_FAILED);
    return false;
  }
}

int DeviceManager::_on_device_change_msg(std::uint32_t wparam, core::StopSignal* stop) {
  if (wparam != DEVICE_ARRIVAL && wparam != DEVICE_REMOVE_COMPLETE) return 1;
  try {
    StopSleeper sleeper(*sleeper_, sleeper_ == &core::system_sleeper(), stop);
    if (sleeper.sleep_for(secs(SETTLE_DELAY_SEC))) return 1;
    if (FidoGate gate = fido_gate()) {
      _watch_for_fido_start(gate, FIDO_WATCH_SEC, *clock_, sleeper);
      _wait_until_fido_idle(gate, fido_arrival_max_wait_sec(), *clock_, sleeper);
    }
    if (sleeper.stopped()) return 1;
    _scan_devices();
  } catch (...) {
    try {
      device_manager_log().log_exception(core::logging::DEBUG, ev::HANDLER_ERROR);
    } catch (...) {
    }
  }
  return 1;
}

bool DeviceManager::_watch_for_fido_start(const FidoGate& is_in_progress, double watch_sec,
                                          const core::Clock& clock, core::Sleeper& sleeper, double poll_sec) {
  const auto deadline = clock.monotonic() + secs(watch_sec);
  while (clock.monotonic() < deadline) {
    try {
      if (is_in_progress()) return true;
    } catch (...) {
      return false;
    }
    if (sleeper.sleep_for(secs(poll_sec))) return false;
  }
  return false;
}

bool DeviceManager::_wait_until_fido_idle(const FidoGate& is_in_progress, double max_wait_sec,
                                          const core::Clock& clock, core::Sleeper& sleeper, double poll_sec) {
  auto idle = [&] {
    try {
      return !is_in_progress();
    } catch (...) {
      return true;
    }
  };
  if (idle()) return true;
  const auto deadline = clock.monotonic() + secs(max_wait_sec);
  while (clock.monotonic() < deadline) {
    if (sleeper.sleep_for(secs(poll_sec))) return false;  // stopped: no warning, no scan
    if (idle()) return true;
  }
  device_manager_log().warning(ev::FIDO_ARRIVAL_TIMEOUT, {{"waited_sec", max_wait_sec}});
  return false;
}

void DeviceManager::_periodic_maintenance() {
  const double now = mono_seconds(*clock_);
  if (now - last_conflicting_check_ > MAINTENANCE_PERIOD_SEC) {
    if (!processes_) processes_ = platform::system_processes();
    _disable_conflicting_process(*processes_);
    last_conflicting_check_ = now;
  }
}

void DeviceManager::_disable_conflicting_process(platform::Processes& processes) {
  // The whole executable name, ignoring case; never a kernel-cut `comm` name, and
  // the kill checks the name again on the process it signals.
  const std::string target = ascii_lower(_CONFLICTING_PROCESS);
  for (int pid : processes.pids()) {
    try {
      const auto info = processes.inspect(pid);
      if (!info || info->name_is_fallback() || info->kernel_thread) continue;
      if (ascii_lower(info->name) != target) continue;
      if (processes.kill(pid, info->name, platform::FallbackNames::Refuse, info->start_ticks) ==
          platform::KillOutcome::Killed) {
        device_manager_log().warning(ev::KILLED_CONFLICTING,
                                     {{"name", std::string(_CONFLICTING_PROCESS)}, {"pid", pid}});
      }
    } catch (const platform::ProcessError&) {
      // Ended meanwhile or not ours to end: the next check tries again.
    }
  }
}

}  // namespace talvenor::devices
