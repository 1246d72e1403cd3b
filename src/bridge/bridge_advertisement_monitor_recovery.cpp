// The connection recovery ladder: ring reset, ring read probe, device
// information read, HID reconnection to this bridge's fresh handle, and the
// last-resort reboot through the service.
//
// One recovery runs at a time (recovery_mu_); a stopped monitor's ladder
// does nothing further and never reaches the reboot.
#include <stdexcept>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_advertisement_monitor_log.h"
#include "bridge/bridge_info.h"
#include "core/pytext.h"

namespace talvenor::bridge {

std::int64_t bridge_info_uint(const core::cbor::Value& info, const char* key, std::int64_t fallback);

namespace {

constexpr double ENUMERATION_PAUSE_SEC = 0.2;
constexpr double V2_INFO_TIMEOUT_SEC = 5.0;
constexpr std::size_t PATH_TAIL_BYTES = 32;

// A missing device and a descriptor that throws look the same to callers: no path, which makes
// reconnect_hid pass over such a candidate.
std::optional<std::string> path_of(const std::shared_ptr<devices::DebugHidDevice>& dev) {
  if (!dev) return std::nullopt;
  try {
    return dev->descriptor().path;
  } catch (...) {
    return std::nullopt;
  }
}

void close_quietly(const std::shared_ptr<devices::DebugHidDevice>& dev) {
  if (!dev) return;
  try {
    dev->close();
  } catch (...) {
  }
}

// Keeps the last 32 bytes, or the whole path if it is shorter: a 40-byte path is cut at offset 8.
// The repr form keeps unprintable bytes out of the log.
std::string tail_repr(const std::string& path) {
  const std::size_t n = std::min(path.size(), PATH_TAIL_BYTES);
  return core::pytext::repr_bytes(std::string_view(path).substr(path.size() - n));
}

}  // namespace

bool BridgeAdvertisementMonitor::_attempt_connection_recovery(bool force_reconnect) {
  std::lock_guard lock(recovery_mu_);
  return run_recovery_locked(force_reconnect);
}

// The caller must already hold recovery_mu_; this function does not take it.
bool BridgeAdvertisementMonitor::run_recovery_locked(bool force_reconnect) {
  // A guard object, so the count also drops when the recovery leaves by an exception. In
  // _attempt_connection_recovery it goes down before the mutex is released.
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& c) : n(c) { ++n; }
    ~Count() { --n; }
  } count(recovery_count_);
  return _attempt_connection_recovery_inner(force_reconnect);
}

// Climbs from the cheapest step to the most disruptive and returns true at the first that works.
// With force_reconnect the steps on the existing handle are skipped and it starts at
// reconnect_hid. stop_flag is tested again between steps, since each may block for a while.
bool BridgeAdvertisementMonitor::_attempt_connection_recovery_inner(bool force_reconnect) {
  std::string entry = prefix() + "Starting connection recovery procedure...";
  if (force_reconnect) entry += " (forced HID reconnect — skipping health-check steps)";
  log().info(entry);
  // Evaluated on each use, so a step sees the current mode. Null means the debug connection is
  // used, which is also the case when v2 is on but no HID device is stored.
  const auto v2_path = [&]() -> std::shared_ptr<MgmtHidDevice> {
    std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
    return use_v2.load() ? dev : nullptr;
  };
  const auto reset_ring = [&] {
    if (auto dev = v2_path()) {
      io_->adv_reset(*dev);
    } else {
      const ConnectionPtr conn = connection.load();
      if (!conn) throw std::runtime_error("no debug connection");
      (void)io_->safe_call(*conn, reset_ins, std::nullopt);
    }
  };

  if (!force_reconnect) {
    if (stop_flag.load()) return false;
    log().debug(prefix() + "Attempting ring reset (health check)...");
    try {
      reset_ring();
      log().info(prefix() + "Ring reset successful");
      // Reading starts over from 0 after a reset. This line is reached only if reset_ring did not
      // throw, so a failed reset keeps the old position.
      next_seq.store(0);
      return true;
    } catch (const std::exception& e) {
      log().warning(prefix() + "Ring reset failed: " + e.what());
    }

    if (stop_flag.load()) return false;
    if (!v2_path()) {
      log().debug(prefix() + "Probing ring with single-read...");
      try {
        const ConnectionPtr conn = connection.load();
        if (!conn) throw std::runtime_error("no debug connection");
        // The explicit length is needed because the text begins with a zero byte, which would
        // otherwise end the string at once. The six bytes are laid out like the request in
        // _read_advertisements: sub-command 0, start number 0, at most 1 entry.
        static const std::string read_data("\x00\x00\x00\x00\x00\x01", 6);
        const std::optional<std::string> resp = io_->safe_call(*conn, read_ins, read_data);
        const std::string payload = devices::recv_payload_from_response(resp.value_or(std::string()));
        // A reply alone is not enough: an empty or all-zero payload counts as a failed probe and
        // the ladder goes on.
        if (payload.find_first_not_of('\0') != std::string::npos) {
          log().info(prefix() + "Ring read probe returned non-empty payload");
          return true;
        }
        log().warning(prefix() + "Ring read probe returned empty payload");
      } catch (const std::exception& e) {
        log().warning(prefix() + "Ring read probe failed: " + e.what());
      }
    }

    if (stop_flag.load()) return false;
    try {
      log().debug(prefix() + "Attempting to read device info...");
      std::optional<core::cbor::Value> info;
      if (auto dev = v2_path()) {
        const std::string cbor = io_->get_info_cbor(*dev, V2_INFO_TIMEOUT_SEC);
        if (!cbor.empty()) info = decode_bridge_info_cbor(cbor);
      } else {
        const ConnectionPtr conn = connection.load();
        if (!conn) throw std::runtime_error("no debug connection");
        info = decode_bridge_info_cbor(io_->get_ctap_info(*conn));
      }
      // find is called only on a map, and the step passes only with a non-empty text device_id;
      // any other answer falls through to the warning.
      const core::cbor::Value* id = info && (info->as_map() != nullptr) ? info->find("device_id") : nullptr;
      if (id != nullptr && id->as_text() && !id->as_text()->empty()) {
        log().info(prefix() + "Device info read successful, connection appears healthy");
        // The device answers, so the ring reset gets a second try. Its failure doesn't change the
        // verdict, and next_seq then stays where it was.
        try {
          reset_ring();
          next_seq.store(0);
        } catch (...) {
        }
        return true;
      }
      log().warning(prefix() + "Device info read returned empty data");
    } catch (const std::exception& e) {
      log().warning(prefix() + "Device info read failed: " + e.what());
    }
  }

  if (stop_flag.load()) return false;
  if (reconnect_hid()) return true;
  // A stopped monitor never reboots a bridge that a newer monitor may own.
  if (stop_flag.load()) return false;

  // Even when the callback reports that a reboot was issued, the function returns false, because
  // the connection has not been restored at this point.
  if (recovery_reboot_cb) {
    try {
      if (recovery_reboot_cb(connection.load()))
        log().warning(prefix() + "issued last-resort bridge software-reboot; will re-attach on the next cycle");
    } catch (...) {
      log().log_exception(adv_monitor_log::DEBUG, prefix() + "last-resort crash-reboot cb failed");
    }
  }
  log().error(prefix() + "All connection recovery attempts failed");
  return false;
}

// Compares the candidate's device_id with the one known to this monitor. While no identity is
// known yet, empty or "Unknown", there is nothing to compare and any candidate that answered the
// echo is accepted.
bool BridgeAdvertisementMonitor::candidate_is_ours(devices::DebugConnection& conn) {
  const std::string ours = device_id();
  if (ours.empty() || ours == "Unknown") return true;
  try {
    const core::cbor::Value info = decode_bridge_info_cbor(io_->get_ctap_info(conn));
    const core::cbor::Value* id = (info.as_map() != nullptr) ? info.find("device_id") : nullptr;
    return id != nullptr && id->as_text() && *id->as_text() == ours;
  } catch (...) {
    return false;  // unreadable information: not taken
  }
}

// Opens new handles, keeps the first that answers an echo and belongs to this bridge, and moves
// the monitor's state onto it. The old connection stays stored until such a handle is found, so a
// search that fails leaves it in place.
bool BridgeAdvertisementMonitor::reconnect_hid() {
  AdvMonitorIo::DeviceList candidates;
  try {
    log().warning(prefix() + "Attempting HID reconnection...");
    const ConnectionPtr old_conn = connection.load();
    const std::shared_ptr<devices::DebugHidDevice> old_dev = old_conn ? old_conn->hid_device() : nullptr;
    const std::optional<std::string> current_path = path_of(old_dev);
    // Cached state for the old path is dropped before the new enumeration. Both calls are best
    // effort: a failure in one neither prevents the other nor ends the reconnection.
    if (current_path && !stop_flag.load()) {
      try {
        io_->invalidate_path(*current_path);
      } catch (...) {
      }
      try {
        io_->close_client_for_path(*current_path);
      } catch (...) {
        log().log_exception(adv_monitor_log::DEBUG, prefix() + "bridge_mgmt_v2.close_client_for failed (non-fatal)");
      }
    }
    // A true result from nap ends the attempt before any candidate has been opened.
    if (nap(ENUMERATION_PAUSE_SEC)) return false;

    try {
      candidates = io_->list_debug_devices();
    } catch (const std::exception& e) {
      log().warning(prefix() + "fresh HID enumeration failed: " + e.what());
      // The registry's devices stay the registry's: open our own on its paths.
      for (const std::string& path : io_->registry_paths()) {
        // Each path has its own try, so one that cannot be opened doesn't cost the others.
        try {
          candidates.push_back(io_->open_debug_device(path));
        } catch (...) {
        }
      }
    }

    std::shared_ptr<devices::DebugHidDevice> replacement;
    ConnectionPtr new_conn;
    for (auto& dev : candidates) {
      const std::optional<std::string> cand_path = path_of(dev);
      // Once a replacement is chosen the loop still runs to the end, because the remaining handles
      // were opened for this search and must be closed.
      if (replacement || !cand_path || stop_flag.load()) {
        close_quietly(dev);
        continue;
      }
      ConnectionPtr test_conn = io_->make_connection(dev);
      // The echo comes before the identity check, so a dead handle is weeded out first and its
      // path invalidated. A live handle of another bridge is closed but its path is left alone.
      try {
        (void)io_->echo(*test_conn);
      } catch (const std::exception& e) {
        log().warning(prefix() + "Candidate handle for " + *cand_path + " failed echo: " + e.what() +
                      "; closing + trying next");
        close_quietly(dev);
        try {
          io_->invalidate_path(*cand_path);
        } catch (...) {
        }
        continue;
      }
      if (!candidate_is_ours(*test_conn)) {
        log().info(prefix() + "Candidate handle for " + *cand_path + " is another bridge; closing + trying next");
        close_quietly(dev);
        continue;
      }
      replacement = dev;
      new_conn = std::move(test_conn);
    }
    // From here the list no longer refers to the replacement. Otherwise the handler at the bottom
    // would close the handle already in use if a later step threw.
    candidates.clear();
    if (stop_flag.load()) {
      close_quietly(replacement);
      return false;
    }
    if (!replacement) {
      log().error(prefix() + "No HID devices available for reconnection");
      return false;
    }
    const std::optional<std::string> new_path = path_of(replacement);
    if (new_path && current_path && *new_path != *current_path) {
      log().info(prefix() + "path rotation detected during recovery — old=..." + tail_repr(*current_path) +
                 " new=..." + tail_repr(*new_path));
    }
    // The old handle is closed only now, with a tested replacement ready.
    close_quietly(old_dev);
    connection.store(new_conn);

    // Must follow the store above, since _reprobe_v2 talks through connection. It runs only if the
    // earlier v2 probe left an error and streaming is not supported.
    if (!use_v2.load() && _v2_probe_error.load() && !stream_supported.load()) _reprobe_v2();
    // use_v2 is loaded again because _reprobe_v2 may just have switched it on; the v2 branch
    // further down then sets up the subscription in this same pass.
    if (!use_v2.load()) {
      try {
        (void)io_->safe_call(*new_conn, reset_ins, std::nullopt);
        next_seq.store(0);
      } catch (...) {
      }
    } else {
      next_seq.store(0);
    }
    if (stream_supported.load()) {
      // The handler is installed before the stream is enabled, so that reports arriving right
      // after the enable call already have a receiver.
      io_->set_stream_handler(*new_conn, stream_handler());
      try {
        (void)io_->safe_call(*new_conn, stream_enable_ins, std::nullopt);
        log().info(prefix() + "ADV_STREAM re-armed on new HID handle");
      } catch (const std::exception& e) {
        log().warning(prefix() + "ADV_STREAM_ENABLE on reconnect failed: " + e.what());
      }
    }
    if (use_v2.load()) {
      const std::shared_ptr<MgmtHidDevice> dev = new_conn->hid_device();
      _v2_hid_device.store(dev);
      // The old subscription belongs to the previous handle. Clearing it first means that if
      // subscribing fails below, _read_advertisements_v2 finds none and returns false instead of
      // reading a stale one.
      _v2_subscription.store(nullptr);
      if (!dev) throw std::runtime_error("new connection has no HID device");
      // A failed reset is only logged, and subscribing is still tried. Neither failure makes the
      // reconnection itself count as failed.
      try {
        io_->adv_reset(*dev);
      } catch (const std::exception& e) {
        log().warning(prefix() + "v2 adv_reset on reconnect failed: " + e.what());
      }
      try {
        _v2_subscription.store(std::shared_ptr<devices::AdvSubscription>(io_->subscribe_adv(*dev)));
        log().info(prefix() + "v2 adv subscription re-armed on new HID handle");
      } catch (const std::exception& e) {
        log().warning(prefix() + "v2 adv re-subscribe failed: " + e.what());
      }
      _ensure_maintenance_thread();
    }
    log().info(prefix() + "HID reconnection successful");
    return true;
  } catch (const std::exception& e) {
    // Only candidates still in the list are closed. If the error came during the search, this
    // includes a replacement that was chosen but not yet stored.
    for (auto& dev : candidates) close_quietly(dev);
    log().error(prefix() + "HID reconnection attempt failed: " + e.what());
    return false;
  }
}

// Reads the device information over the new connection and turns v2 on if the reported features
// allow it. If the read fails, the stored probe error stays, so a later reconnection can try
// again.
void BridgeAdvertisementMonitor::_reprobe_v2() {
  core::cbor::Value info;
  try {
    const ConnectionPtr conn = connection.load();
    if (!conn) throw std::runtime_error("no debug connection");
    info = decode_bridge_info_cbor(io_->get_ctap_info(*conn));
  } catch (const std::exception& e) {
    log().warning(prefix() + "v2 re-probe after reconnect failed: " + e.what() + "; staying in v1 mode");
    return;
  }
  // The error is cleared once the information was read, even when v2 turns out to be unsupported:
  // that is a definite answer, and reconnect_hid will not probe again on account of the old error.
  _v2_probe_error.store(nullptr);
  // A missing api_features is read with fallback 0, and supports_v2 decides on that value.
  const std::int64_t features = bridge_info_uint(info, "api_features", 0);
  if (!io_->supports_v2(features)) return;
  use_v2.store(true);
  log().info(prefix() + core::pytext::format("mgmt-HID v2 enabled after reconnect (features=0x%04X)", features));
}

}  // namespace talvenor::bridge
