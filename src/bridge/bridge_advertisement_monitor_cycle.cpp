// The monitor thread: start-up (mode choice, ring reset, subscription,
// capabilities, crash record), the paced cycle with its error ladder, the
// no-data step and the quiet-air verdicts.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_advertisement_monitor_log.h"
#include "bridge/bridge_info.h"
#include "core/pytext.h"
#include "platform/hid.h"

namespace talvenor::bridge {

namespace {

constexpr std::int64_t FEATURE_CRASH_REPORT = 0x0001;
constexpr std::int64_t FEATURE_BIG_HID_REPORT = 0x0080;
constexpr std::int64_t FEATURE_ADV_STREAM = 0x0100;
constexpr int LEGACY_MAX_ENTRIES = 4;
constexpr double CYCLE_SLEEP_SEC = 0.05;
constexpr double NO_DATA_IDLE_SLEEP_SEC = 0.5;
constexpr double DISCONNECT_MIN_SLEEP_SEC = 2.0;
// Limits the doubling in error_backoff() to 2^5, so the delay is at most 32 times the base even
// before the cap applies.
constexpr int BACKOFF_MAX_EXPONENT = 5;

}  // namespace

// An integer field of the bridge info record, `fallback` when absent. A value
// that is not an integer, is negative or wider than 64 bits is refused.
std::int64_t bridge_info_uint(const core::cbor::Value& info, const char* key, std::int64_t fallback) {
  const core::cbor::Value* v = (info.as_map() != nullptr) ? info.find(key) : nullptr;
  if (v == nullptr) return fallback;
  const std::optional<std::int64_t> i = v->as_int64();
  // The exception lands in one of the try blocks of startup(). In the first probe it leaves the
  // monitor in v1 mode; in the capability step it ends that step before max_entries is touched.
  if (!i || *i < 0) throw std::invalid_argument(std::string(key) + " is not a non-negative 64-bit integer");
  return *i;
}

// A read error that means the bridge's handle is gone (not a time-out).
bool is_disconnection_error(const std::exception& e) {
  if (_is_invalid_handle_error(e)) return true;
  const auto* os = dynamic_cast<const platform::OsError*>(&e);
  // The time-out test is needed because a TimeoutError can also match as an OsError, and a slow
  // bridge must not be treated as an unplugged one.
  if (os == nullptr || dynamic_cast<const platform::TimeoutError*>(&e) != nullptr) return false;
  const int err = os->error_number();
  return os->device_gone() || err == ECANCELED || err == ENOENT || err == EBADF;
}

double error_backoff(double base, int errors, double cap) {
  // The first error waits for the base itself and each further one doubles it. With a base of 1 s
  // and a cap of 60 s, error 3 gives 4 s, while error 6 and all later ones give 32 s.
  const int exponent = std::min(std::max(errors - 1, 0), BACKOFF_MAX_EXPONENT);
  return std::min(base * std::ldexp(1.0, exponent), cap);
}

AdvMonitorIo::StreamHandler BridgeAdvertisementMonitor::stream_handler() {
  // The handler holds the shared gate instead of the monitor, so it may outlive it. The pointer is
  // tested under the lock, and packets are dropped once it is null.
  return [gate = stream_gate_](const std::string& pkt) {
    std::shared_lock lock(gate->mu);
    if (gate->self != nullptr) gate->self->_on_stream_packet(pkt);
  };
}

// ---------------------------------------------------------------- start-up

void BridgeAdvertisementMonitor::startup() {
  // Each stage below has its own error handling, so a failed probe, reset or subscription is
  // logged and the next stage still runs. The order matters: the mode chosen by the probe decides
  // how the later stages talk to the bridge.
  const std::string id = device_id();
  log().debug("Advertisement monitoring loop started for device %s", id);
  log().info("BLE ADV: Summary every %ss", core::pytext::repr_float(summary_interval));
  console("BLE ADV: Monitor loop started for " + id);

  // v2 probe over the v1 connection.
  std::optional<core::cbor::Value> info_probe;
  try {
    const ConnectionPtr conn = connection.load();
    if (!conn) throw std::runtime_error("no debug connection");
    core::cbor::Value info = decode_bridge_info_cbor(io_->get_ctap_info(*conn));
    const std::int64_t features = bridge_info_uint(info, "api_features", 0);
    info_probe = std::move(info);
    // Feature support alone is not enough; a HID device must also be held. Otherwise v1 stays in
    // use although the probe succeeded.
    if (io_->supports_v2(features) && _v2_hid_device.load()) {
      use_v2.store(true);
      log().info(fprefix() + "mgmt-HID v2 enabled (features=0x%04X)", features);
    }
  } catch (const std::exception& e) {
    _v2_probe_error.store(std::make_shared<const std::string>(e.what()));
    log().warning(prefix() + "v2 probe failed: " + e.what() +
                  " — starting in v1 mode; will re-probe after a HID reconnect");
  }

  // Ring reset.
  try {
    const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
    if (use_v2.load() && dev) {
      io_->adv_reset(*dev);
    } else {
      const ConnectionPtr conn = connection.load();
      if (!conn) throw std::runtime_error("no debug connection");
      (void)io_->safe_call(*conn, reset_ins, std::nullopt);
    }
    log().debug("Reset advertisement ring for device %s", id);
  } catch (const std::exception& e) {
    log().warning("Failed to reset advertisement ring for device %s: %s", id, e.what());
  }

  // Subscription.
  if (use_v2.load()) {
    try {
      const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
      if (!dev) throw std::runtime_error("no HID device");
      _v2_subscription.store(std::shared_ptr<devices::AdvSubscription>(io_->subscribe_adv(*dev)));
      log().info(prefix() + "v2 subscription opened");
    } catch (const std::exception& e) {
      log().warning(prefix() + "v2 subscribe failed: " + e.what() + "; falling back to v1");
      // Turning v2 off here also changes what follows: no maintenance thread is started by the
      // next line, the bridge information is read again over the debug connection, and the
      // advertisement stream may be enabled.
      use_v2.store(false);
    }
  }
  if (use_v2.load() && _v2_hid_device.load()) _ensure_maintenance_thread();

  // Capabilities and crash record.
  try {
    core::cbor::Value info;
    if (use_v2.load() && info_probe) {
      info = *info_probe;
    } else {
      const ConnectionPtr conn = connection.load();
      if (!conn) throw std::runtime_error("no debug connection");
      info = decode_bridge_info_cbor(io_->get_ctap_info(*conn));
    }
    const std::int64_t api_ver = bridge_info_uint(info, "api_version", 0);
    const std::int64_t features = bridge_info_uint(info, "api_features", 0);
    if ((features & FEATURE_BIG_HID_REPORT) != 0) {
      log().info(fprefix() + "bridge supports BIG_HID_REPORT (features=0x%04X); using max_entries=%d", features,
                 max_entries.load());
    } else {
      // Without the large-report feature the limit drops to four entries; with it, the value
      // already configured is kept.
      max_entries.store(LEGACY_MAX_ENTRIES);
      log().info(fprefix() + "bridge does not advertise BIG_HID_REPORT (features=0x%04X); legacy max_entries=4",
                 features);
    }
    if (!use_v2.load() && (features & FEATURE_ADV_STREAM) != 0) {
      const ConnectionPtr conn = connection.load();
      stream_supported.store(true);
      // The handler is installed before the stream is enabled, so packets arriving straight after
      // the command already have a receiver. If enabling fails, both the flag and the handler are
      // taken back and the loop polls instead.
      io_->set_stream_handler(*conn, stream_handler());
      try {
        (void)io_->safe_call(*conn, stream_enable_ins, std::nullopt);
        log().info(fprefix() + "ADV_STREAM enabled (features=0x%04X)", features);
      } catch (const std::exception& e) {
        log().warning(prefix() + "ADV_STREAM_ENABLE failed: " + e.what() + " — falling back to polling");
        stream_supported.store(false);
        io_->set_stream_handler(*conn, nullptr);
      }
    }
    const core::cbor::Value* crash = info.find("crash_available");
    const bool crash_available = crash != nullptr && cbor_truthy(*crash);
    // Harvesting needs all three: a reported API version of at least 1, the crash feature bit and
    // a crash marked as available. A missing version field reads as 0 and so counts as old
    // firmware.
    if (api_ver >= 1 && (features & FEATURE_CRASH_REPORT) != 0 && crash_available) {
      std::string serial = id;
      if (const core::cbor::Value* sid = info.find("device_id"); sid != nullptr && sid->as_text())
        serial = *sid->as_text();
      if (harvest_crash_)
        harvest_crash_(connection.load(), serial, "BLE ADV [" + id + "] (api_v" + std::to_string(api_ver) + ")");
    } else if (crash_available && api_ver == 0) {
      log().debug(prefix() + "crash_available=True but no api_version; old firmware, skipping harvest");
    }
  } catch (const std::exception& e) {
    log().debug(prefix() + "Failed to check crash on startup: " + e.what());
  }
}

// ---------------------------------------------------------------- the loop

void BridgeAdvertisementMonitor::_monitor_loop() {
  // Holds an error that escapes startup() or the error ladder. It is reported after the loop, so
  // it does not leave the thread function, where it would terminate the process.
  std::exception_ptr failure;
  try {
    startup();
    while (!stop_flag.load()) {
      std::exception_ptr error;
      try {
        // While paused, nothing is read and _no_data_step() is not reached, so silence during a
        // pause starts no recovery. The stop flag is tested as well, so a paused monitor can still
        // be shut down.
        while (_paused.load() && !stop_flag.load()) {
          mark_successful_read();
          nap(CYCLE_SLEEP_SEC);
        }
        if (stop_flag.load()) break;
        // exchange() takes the pending disconnect and clears it in one step, so it is raised once,
        // here on the monitor thread, and handled by the error ladder like a failed read.
        if (const auto pending = _hid_disconnect_pending.exchange(nullptr)) std::rethrow_exception(*pending);
        bool got_entries = false;
        if (use_v2.load()) {
          got_entries = _read_advertisements_v2();
          _show_cache_statistics();
        } else if (stream_supported.load()) {
          {
            std::lock_guard lock(mu_);
            // In stream mode the packets come in through the handler, so this only asks whether
            // the cache holds anything; it does not prove that something arrived in this cycle.
            got_entries = !adv_cache.empty();
          }
          _show_cache_statistics();
        } else {
          got_entries = _read_advertisements();
        }
        _show_periodic_summary();
        if (nap(CYCLE_SLEEP_SEC)) break;
        // Reached only when the reading part of the cycle threw nothing. An error skips it, which
        // lets the count of fruitless recoveries build up for error_ladder().
        _recoveries_without_read.store(0);
        if (const int errors = consecutive_errors.load(); errors > 0)
          log().info(fprefix() + "Connection recovered after %d errors", errors);
        _no_data_step(got_entries);
      } catch (...) {
        error = std::current_exception();
      }
      if (!error) continue;
      // An error of the ladder itself ends the loop.
      if (nap(error_ladder(error))) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log().error("Advertisement monitor loop failed for device %s: %s", device_id(), what);
    std::fprintf(stderr, "Advertisement monitor loop failed for device %s: %s\n", device_id().c_str(), what.c_str());
  }
  log().info("BLE advertisement monitoring stopped for device %s", device_id());
}

// Counts the error, marks the connection unhealthy and returns how long the loop should wait.
// Below max_consecutive_errors it only backs off; from there on it attempts a recovery each time.
double BridgeAdvertisementMonitor::error_ladder(const std::exception_ptr& error) {
  const int errors = ++consecutive_errors;
  last_error_time.store(wall());
  std::string text = "unknown error";
  bool disconnection = false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
    disconnection = is_disconnection_error(e);
  } catch (...) {
  }
  if (disconnection) {
    log().warning(fprefix() + "Device disconnection detected (error #%d): %s", errors, text);
  } else {
    log().error(fprefix() + "Error reading advertisements (error #%d): %s", errors, text);
  }
  connection_healthy.store(false);
  double backoff = error_backoff(error_backoff_base, errors, max_backoff);
  if (errors >= max_consecutive_errors && !stop_flag.load()) {
    const int unproductive = _recoveries_without_read.load();
    // A recovery may report success and still bring no clean cycle. With a threshold of 3, three
    // such recoveries in a row make the fourth one force a HID reconnect.
    const bool force = unproductive >= unproductive_recoveries_force_after;
    std::string line = prefix() + std::to_string(errors) + " consecutive errors detected. Attempting connection recovery...";
    if (force)
      line += " (forcing HID reconnect — " + std::to_string(unproductive) +
              " 'successful' recoveries without a clean read)";
    log().warning(line);
    if (_attempt_connection_recovery(force)) {
      ++_recoveries_without_read;
      log().info(prefix() + "Connection recovery successful");
      // The count starts over after a successful recovery, so a full run of max_consecutive_errors
      // is needed before the next attempt.
      consecutive_errors.store(0);
      connection_healthy.store(true);
      backoff = polling_interval;
    } else {
      log().error(fprefix() + "Connection recovery failed. Will retry in %.1fs", backoff);
    }
  }
  // After a disconnection the wait is at least 2 s, even when recovery succeeded and set the short
  // polling interval: 0.1 s becomes 2.0 s.
  return disconnection ? std::max(backoff, DISCONNECT_MIN_SLEEP_SEC) : backoff;
}

// ---------------------------------------------------------------- no data

void BridgeAdvertisementMonitor::_no_data_step(bool got_entries) {
  // Splits each cycle in two. Once the silence reaches no_data_unhealthy_after, harmless
  // explanations are tried first and recovery follows; before that, the cycle counts as healthy,
  // with or without entries.
  const double elapsed = mono() - last_ad_receive_mono_.load();
  if (elapsed >= no_data_unhealthy_after) {
    if (_both_conn_slots_filled()) {
      log().debug(fprefix() + "No ads for %.1fs, but both slots connected — bridge throttles scan; skipping recovery",
                  elapsed);
      mark_ad_received();
      nap(polling_interval);
      return;
    }
    // Only "idle" excuses the silence. "moved" means the ring advanced while nothing arrived here,
    // and no verdict means there was nothing to compare; both go on to recovery.
    if (_no_data_ring_verdict() == std::optional<std::string>("idle")) {
      _note_quiet_air();
      mark_ad_received();
      nap(polling_interval);
      return;
    }
    const int errors = ++consecutive_errors;
    const int streak = ++_no_data_recovery_streak;
    connection_healthy.store(false);
    double backoff = error_backoff(error_backoff_base, errors, max_backoff);
    log().warning(fprefix() +
                      "No advertisements received for %.1fs. Entering UNHEALTHY state; attempting immediate "
                      "lightweight recovery (episode %d since last data).",
                  elapsed, streak);
    const double now_ts = wall();
    const double last_event = last_no_data_event_mono_.load();
    // Limits how often the unhealthy event is sent; 0.0 means none has been sent since
    // advertisements last resumed. The times are stored only after the handler returns, and the
    // stored time is what later permits the matching healthy event.
    if (event_handler && (last_event == 0.0 || mono() - last_event >= no_data_event_min_interval)) {
      try {
        AdvJson ev = AdvJson::object();
        ev["event_type"] = "ble_monitor_status";
        ev["bridge_device_id"] = device_id();
        ev["timestamp"] = now_ts;
        ev["status"] = "unhealthy";
        ev["reason"] = "NO_DATA_TIMEOUT";
        ev["no_data_elapsed_sec"] = std::round(elapsed * 100.0) / 100.0;
        event_handler(ev);
        last_no_data_event_time.store(now_ts);
        last_no_data_event_mono_.store(mono());
      } catch (...) {
        // Tried again at the next episode.
      }
    }
    bool lightweight = false;
    try {
      const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
      if (use_v2.load() && dev) {
        _force_v2_resubscribe(core::pytext::format("no advertisements for %.0fs", elapsed));
      } else {
        const ConnectionPtr conn = connection.load();
        if (!conn) throw std::runtime_error("no debug connection");
        (void)io_->safe_call(*conn, reset_ins, std::nullopt);
      }
      next_seq.store(0);
      // Once the ring has been reset in v1 mode, the stream is enabled again. A failure here is
      // ignored and the lightweight recovery still counts as successful.
      if (stream_supported.load() && !use_v2.load()) {
        try {
          (void)io_->safe_call(*connection.load(), stream_enable_ins, std::nullopt);
        } catch (...) {
        }
      }
      lightweight = true;
      log().info(prefix() + "Lightweight recovery succeeded");
    } catch (const std::exception& e) {
      log().warning(prefix() + "Lightweight recovery failed: " + e.what());
    }
    // The streak is cleared by new entries or quiet air, not by a recovery that merely reports
    // success. Repeated silence therefore reaches a forced reconnect even though
    // consecutive_errors is reset in between.
    const bool force = streak >= no_data_force_reconnect_after;
    if ((!lightweight || consecutive_errors.load() >= max_consecutive_errors || force) && !stop_flag.load()) {
      std::string line = prefix() + "Escalating to full connection recovery due to prolonged no-data";
      if (force) line += " (forcing HID reconnect — repeated NO_DATA episodes despite 'successful' recoveries)";
      log().warning(line);
      if (_attempt_connection_recovery(force)) {
        log().info(prefix() + "Full recovery successful after no-data condition");
        consecutive_errors.store(0);
        connection_healthy.store(true);
        backoff = polling_interval;
      } else {
        log().error(fprefix() + "Full connection recovery failed; will retry in %.1fs", backoff);
      }
    }
    // Read after the recovery, which may itself have reset the ring, so that the next episode
    // compares against the new position and not the old one.
    _no_data_ring_head = _read_ring_head();
    mark_ad_received();
    nap(backoff);
    return;
  }

  const bool was_unhealthy = !connection_healthy.load() || last_no_data_event_time.load() > 0;
  consecutive_errors.store(0);
  mark_successful_read();
  connection_healthy.store(true);
  // Only real entries end the streak, the stored ring head and the quiet period. A cycle without
  // data inside the time window leaves them for the next episode.
  if (got_entries) {
    _no_data_recovery_streak.store(0);
    _no_data_ring_head.reset();
    if (const double since = quiet_since_mono_.load(); since != 0.0) {
      log().info(fprefix() + "advertisements back after %.1f min with nothing in range", (mono() - since) / 60.0);
      _quiet_since.store(0.0);
      quiet_since_mono_.store(0.0);
      _quiet_logged_at.store(0.0);
      quiet_logged_mono_.store(0.0);
    }
  }
  if (was_unhealthy && got_entries && event_handler && last_no_data_event_time.load() > 0) {
    try {
      AdvJson ev = AdvJson::object();
      ev["event_type"] = "ble_monitor_status";
      ev["bridge_device_id"] = device_id();
      ev["timestamp"] = wall();
      ev["status"] = "healthy";
      ev["reason"] = "ADS_RESUMED";
      event_handler(ev);
    } catch (...) {
    }
    // Cleared even if the handler threw, so the healthy event is tried once for each reported
    // outage. Clearing the monotonic time also lets the next outage be reported without waiting
    // for the minimum interval.
    last_no_data_event_time.store(0.0);
    last_no_data_event_mono_.store(0.0);
  }
  nap(got_entries ? polling_interval : NO_DATA_IDLE_SLEEP_SEC);
}

std::optional<std::int64_t> BridgeAdvertisementMonitor::_read_ring_head() {
  const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
  // The ring head is read only in v2 mode. In v1 there is never a verdict, so silence leads to
  // recovery unless both slots are connected.
  if (!use_v2.load() || !dev) return std::nullopt;
  try {
    return io_->adv_ring_head(*dev, 2.0);
  } catch (const std::exception& e) {
    log().debug(prefix() + "ring head read failed: " + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> BridgeAdvertisementMonitor::_no_data_ring_verdict() {
  const std::optional<std::int64_t> head = _read_ring_head();
  const std::optional<std::int64_t> prev = _no_data_ring_head;
  // The new head is stored before the comparison, even when the read failed, so a failure also
  // leaves the next episode without a verdict. Two heads of 120 give "idle"; 120 followed by 135
  // gives "moved".
  _no_data_ring_head = head;
  if (!head || !prev) return std::nullopt;
  return *head == *prev ? "idle" : "moved";
}

void BridgeAdvertisementMonitor::_note_quiet_air() {
  const double now = wall();
  const double now_mono = mono();
  // An "idle" verdict needs a head from an earlier episode, so the silence has lasted about two
  // windows by now. With a window of 60 s, the start is set 120 s back.
  if (quiet_since_mono_.load() == 0.0) {
    // Quiet since the silence began, some while before it was judged quiet.
    _quiet_since.store(now - 2.0 * no_data_unhealthy_after);
    quiet_since_mono_.store(now_mono - 2.0 * no_data_unhealthy_after);
  }
  // Quiet air is not a fault, so the counters that would escalate to a reconnect are cleared.
  consecutive_errors.store(0);
  _no_data_recovery_streak.store(0);
  connection_healthy.store(true);
  const double logged = quiet_logged_mono_.load();
  // The first quiet verdict is logged at once, later ones only after quiet_relog_interval, so a
  // long quiet period does not fill the log.
  if (logged == 0.0 || now_mono - logged >= quiet_relog_interval) {
    quiet_logged_mono_.store(now_mono);
    _quiet_logged_at.store(now);
    const std::string head = _no_data_ring_head ? std::to_string(*_no_data_ring_head) : "None";
    log().info(fprefix() +
                   "no advertisements for %.1f min and the bridge recorded none either (ring head %s unchanged) — "
                   "nothing in range; not recovering",
               (now_mono - quiet_since_mono_.load()) / 60.0, head);
  }
}

}  // namespace talvenor::bridge
