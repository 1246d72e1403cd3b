// The monitor's public operations (start, stop, pause, health, status) and
// its maintenance thread: connection information, tunnel probes, the slot
// report, the puller check and the USB-liveness keepalive.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <thread>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_advertisement_monitor_log.h"
#include "core/pytext.h"

namespace talvenor::bridge {

namespace {
// The bounded waits of stop, in real time.
constexpr std::chrono::milliseconds STOP_JOIN_WAIT{4000};
constexpr double IS_HEALTHY_LIMIT_SEC = 60.0;
constexpr double PAUSED_MAINT_SLEEP_SEC = 0.2;
constexpr double KEEPALIVE_DISARM_TIMEOUT_SEC = 2.0;
constexpr double SLOT_LIST_TIMEOUT_SEC = 2.0;
}  // namespace

bool BridgeAdvertisementMonitor::nap(double seconds) {
  if (stop_flag.load()) return true;
  if (seconds <= 0.0) return false;
  const auto d = std::chrono::duration<double>(seconds);
  if (sleeper_ != nullptr) {
    sleeper_->sleep_for(d);
    return stop_flag.load();
  }
  if (nap_fd_ >= 0) return poll_nap(seconds);
  return stop_signal_.wait_for(d);
}

bool BridgeAdvertisementMonitor::poll_nap(double seconds) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(
                                            std::min(seconds, static_cast<double>(std::numeric_limits<int>::max()) / 1000.0)));
  pollfd p{nap_fd_, POLLIN, 0};
  for (;;) {
    const auto left = deadline - Steady::now();
    if (left <= Steady::duration::zero()) break;
    // Whole milliseconds rounded up: a nap never ends before its time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max())));
    if (r > 0) break;  // stopped: the descriptor stays readable until the next start
    // 0: the time is up (tested above); -1 with EINTR: the rest of the nap.
    if (r < 0 && errno != EINTR) return stop_signal_.wait_for(left);  // what is left, the old way
  }
  return stop_flag.load();
}

void BridgeAdvertisementMonitor::wake_naps() {
  if (nap_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(nap_fd_, &one, sizeof one);
}

void BridgeAdvertisementMonitor::rearm_naps() {
  if (nap_fd_ < 0) return;
  std::uint64_t count = 0;
  (void)!::read(nap_fd_, &count, sizeof count);  // non-blocking: nothing to take is fine
}

// ---------------------------------------------------------------- lifecycle

void BridgeAdvertisementMonitor::start() {
  {
    std::lock_guard lock(threads_mu_);
    if (thread_.is_alive()) return;
    // A thread of an earlier run that has ended is joined before reuse.
    if (thread_.joinable()) thread_.join();
    stop_flag.store(false);
    stop_signal_.reset();
    rearm_naps();
    thread_ = core::NamedThread("adv-mon-" + device_id(), [this] { _monitor_loop(); });
  }
  log().info("Started BLE advertisement monitor for device %s", device_id());
}

void BridgeAdvertisementMonitor::stop() {
  stop_flag.store(true);
  stop_signal_.request_stop();
  wake_naps();
  {
    std::lock_guard lock(threads_mu_);
    // A thread still running after its wait stays owned; the destructor joins it.
    if (thread_.is_alive()) (void)thread_.join_for(STOP_JOIN_WAIT);
    if (maintenance_thread_.is_alive()) (void)maintenance_thread_.join_for(STOP_JOIN_WAIT);
  }
  // Forgotten after the join, under the lock a slot report takes: a report
  // still in flight (a join that ran out) sees the flag and adds nothing back.
  {
    std::lock_guard lock(slots_mu_);
    try {
      io_->slots_forget(device_id());
    } catch (...) {
      log().log_exception(adv_monitor_log::DEBUG, "bridge slots: forget failed");
    }
  }
  if (auto sub = _v2_subscription.exchange(nullptr)) {
    try {
      close_subscription(sub);
    } catch (...) {
      log().log_exception(adv_monitor_log::DEBUG, "v2 subscription close failed");
    }
  }
  // The connection outlives the monitor: its stream handler goes now.
  if (stream_supported.load()) {
    if (const ConnectionPtr conn = connection.load()) {
      try {
        io_->set_stream_handler(*conn, nullptr);
      } catch (...) {
      }
    }
  }
  const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
  if (keepalive_enabled.load() && use_v2.load() && dev) {
    try {
      io_->keepalive_disarm(*dev, KEEPALIVE_DISARM_TIMEOUT_SEC);
      log().info(prefix() + "disarmed USB-liveness keepalive on stop");
    } catch (...) {
      log().log_exception(adv_monitor_log::DEBUG, prefix() + "keepalive disarm on stop failed (bridge may already be gone)");
    }
  }
  log().info("Stopped BLE advertisement monitor for device %s", device_id());
}

bool BridgeAdvertisementMonitor::is_healthy() const {
  // Measured on the monotonic twin of last_successful_read.
  if (mono() - last_successful_read_mono_.load() > IS_HEALTHY_LIMIT_SEC) return false;
  if (consecutive_errors.load() >= max_consecutive_errors) return false;
  return connection_healthy.load();
}

AdvJson BridgeAdvertisementMonitor::get_status() const {
  AdvJson st = AdvJson::object();
  st["device_id"] = device_id();
  st["healthy"] = is_healthy();
  st["connection_healthy"] = connection_healthy.load();
  st["consecutive_errors"] = consecutive_errors.load();
  st["last_successful_read"] = last_successful_read.load();
  st["time_since_success"] = mono() - last_successful_read_mono_.load();
  st["total_advertisements"] = total_advertisements();
  st["unique_devices"] = unique_devices();
  st["thread_alive"] = thread_alive();
  return st;
}

bool BridgeAdvertisementMonitor::has_thread() const {
  std::lock_guard lock(threads_mu_);
  return thread_.joinable();
}

bool BridgeAdvertisementMonitor::thread_alive() const {
  std::lock_guard lock(threads_mu_);
  return thread_.is_alive();
}

bool BridgeAdvertisementMonitor::maintenance_alive() const {
  std::lock_guard lock(threads_mu_);
  return maintenance_thread_.is_alive();
}

// ---------------------------------------------------------------- maintenance thread

void BridgeAdvertisementMonitor::_ensure_maintenance_thread() {
  // stop() holds the lock while it waits for this thread: never block on it.
  std::unique_lock lock(threads_mu_, std::defer_lock);
  while (!lock.try_lock()) {
    if (stop_flag.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (stop_flag.load() || maintenance_thread_.is_alive()) return;
  if (maintenance_thread_.joinable()) maintenance_thread_.join();  // ended by itself
  maintenance_thread_ = core::NamedThread("adv-maint-" + device_id(), [this] { _maintenance_loop(); });
}

void BridgeAdvertisementMonitor::_maintenance_loop() {
  log().debug(prefix() + "maintenance loop started");
  while (!stop_flag.load()) {
    if (_paused.load()) {
      if (nap(PAUSED_MAINT_SLEEP_SEC)) break;
      continue;
    }
    if (!use_v2.load() || !_v2_hid_device.load()) return;
    try {
      (void)_read_bridge_conn_info();
    } catch (...) {
      _hid_disconnect_pending.store(std::make_shared<const std::exception_ptr>(std::current_exception()));
    }
    try {
      _reap_probe_threads();
      _maybe_probe_tunnel_info(nullptr);
      _maybe_report_slots();
      _check_puller_health();
      _maybe_send_keepalive();
    } catch (...) {
      log().log_exception(adv_monitor_log::DEBUG, prefix() + "maintenance loop iteration failed");
    }
    if (nap(publish_interval)) break;
  }
  log().debug(prefix() + "maintenance loop stopped");
}

void BridgeAdvertisementMonitor::_maybe_report_slots() {
  const double now = mono();
  if (now - _slots_read_at < bridge_slots::POLL_SEC) return;
  _slots_read_at = now;
  const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
  if (!dev) return;
  bridge_slots::SlotEntries picture;
  try {
    std::vector<devices::SlotInfo> slots;
    if (_slots_supported != std::optional<bool>(false)) slots = io_->list_slots(*dev, SLOT_LIST_TIMEOUT_SEC);
    if (!slots.empty()) {
      _slots_supported = true;
      picture = bridge_slots::slot_dicts(slots);
    } else {
      _slots_supported = false;
      const devices::RouteList routes = io_->list_routes(*dev, SLOT_LIST_TIMEOUT_SEC);
      picture = bridge_slots::route_dicts(routes ? *routes : std::vector<devices::RouteInfo>{});
    }
  } catch (...) {
    log().log_exception(adv_monitor_log::DEBUG, prefix() + "slot list for QDM failed");
    return;
  }
  std::lock_guard lock(slots_mu_);
  if (stop_flag.load()) return;  // a stopped bridge stays out of the slot reports
  io_->slots_update(device_id(), picture);
}

void BridgeAdvertisementMonitor::_maybe_send_keepalive() {
  if (!keepalive_enabled.load()) return;
  const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
  if (!use_v2.load() || !dev) return;
  try {
    KeepaliveArm arm;
    arm.timeout_s = keepalive_timeout_s;
    const KeepaliveStatus st = io_->keepalive_arm(*dev, arm);
    if (!_keepalive_armed_logged.exchange(true)) {
      log().info(fprefix() + "USB-liveness keepalive armed (timeout=%ds, max_attempts=%d, reinit_count=%d, chip_resets=%d)",
                 st.timeout_s, st.max_attempts, st.reinit, st.reset);
    }
  } catch (const MgmtHidUnavailable&) {
    // No client at the moment; the next cycle tries again.
  } catch (const devices::MgmtHidStatusError& e) {
    if (!_keepalive_unsupported_logged.exchange(true)) {
      log().info(fprefix() +
                     "bridge did not accept the USB-liveness keepalive (status=0x%02x) - disabling keepalive for this "
                     "bridge (older firmware?)",
                 e.status());
    }
    keepalive_enabled.store(false);
  } catch (...) {
    _hid_disconnect_pending.store(std::make_shared<const std::exception_ptr>(std::current_exception()));
  }
}

// ---------------------------------------------------------------- puller check

void BridgeAdvertisementMonitor::_check_puller_health() {
  const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
  if (!use_v2.load() || !dev) return;
  std::optional<double> stalled;
  try {
    stalled = io_->adv_puller_stalled_for(*dev);
  } catch (...) {
    return;
  }
  if (!stalled || *stalled < puller_stall_rebuild_after) {
    _puller_light_rebuild_done = false;
    return;
  }
  const double now = mono();
  if (_last_puller_rebuild_at != 0.0 && now - _last_puller_rebuild_at < puller_rebuild_min_interval) return;
  _last_puller_rebuild_at = now;
  const std::string secs = core::pytext::format("%.0f", *stalled);
  if (!_puller_light_rebuild_done) {
    _puller_light_rebuild_done = true;
    _force_v2_resubscribe("adv puller stalled " + secs + "s (no successful read)");
    return;
  }
  log().warning(prefix() + "adv puller still stalled " + secs +
                "s after light rebuild — escalating to full HID re-enumeration recovery");
  _puller_light_rebuild_done = false;
  // The monitor thread's recovery wins: a stall escalation never waits for it.
  std::unique_lock lock(recovery_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    log().debug(prefix() + "puller-stall recovery skipped: a recovery is already running");
    return;
  }
  try {
    (void)run_recovery_locked(true);
  } catch (...) {
    log().log_exception(adv_monitor_log::DEBUG, "puller-stall full recovery failed");
  }
}

}  // namespace talvenor::bridge
