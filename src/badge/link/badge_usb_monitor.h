#pragma once

// Watches for badges plugged in by USB: polls the FIDO HID layer for badge debug
// interfaces (usage page 0xF1DC, usage 2) on its own thread "BadgeUsbMonitor", reads
// each new badge's identity once over the management protocol, keeps one record per
// interface path and reports arrivals and departures ("CONNECTED", "DISCONNECTED") to
// an event handler, and the end of every poll to a tick handler. Handlers run on the
// poll thread outside the record lock, so they may call snapshot().

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "core/threads.h"

namespace talvenor::platform::hid {
class HidBackend;
}
namespace talvenor::devices::fido_hid {
class CtapHidDevice;
}

namespace talvenor::badge {

inline constexpr std::string_view BADGE_USB_MONITOR_LOGGER = "talvenor_durer.badge_usb_monitor";

struct DirectBadgeRecord {
  std::string path;  // the interface's device path, byte for byte
  std::optional<std::string> device_id;
  std::optional<std::string> fw_version;
  std::optional<std::string> hw_version;
  double last_seen = 0.0;  // monotonic seconds
  friend bool operator==(const DirectBadgeRecord&, const DirectBadgeRecord&) = default;
};

using BadgeIdentity =
    std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;

// Keys 1, 2 and 3 of a device-information answer (one CBOR item): byte strings read as
// Latin-1, text as it is, anything else absent; all absent unless the item is a map.
// Invalid CBOR throws the decoder's error.
BadgeIdentity identity_from_device_info(std::string_view cbor);

struct BadgeUsbMonitorOptions {
  platform::hid::HidBackend* backend = nullptr;  // hidraw when null; else outlives every poll thread
  const core::Clock* clock = nullptr;            // the system clock when null; else outlives every poll thread
  // How long the destructor waits for a poll thread before it leaves it to end on its own.
  double destroy_join_bound_s = 5.0;
};

class BadgeUsbMonitor {
 public:
  static constexpr double DEFAULT_POLL_INTERVAL_S = 3.0;
  using EventHandler = std::function<void(const std::string& kind, const DirectBadgeRecord& record)>;
  using TickHandler = std::function<void()>;

  explicit BadgeUsbMonitor(EventHandler event_handler = {}, double poll_interval_s = DEFAULT_POLL_INTERVAL_S,
                           TickHandler tick_handler = {}, BadgeUsbMonitorOptions options = {});
  // Stops the poll thread and joins it within destroy_join_bound_s; one still
  // inside a call then (or destroyed from its own handler) holds a share of all
  // it uses, calls no handler again and is joined once it ends.
  ~BadgeUsbMonitor();
  BadgeUsbMonitor(const BadgeUsbMonitor&) = delete;
  BadgeUsbMonitor& operator=(const BadgeUsbMonitor&) = delete;

  // Starts the poll thread unless it runs; a start after a stop starts a new one.
  void start();
  // Stops the poll thread and joins it for at most `timeout` seconds; one that has
  // not ended by then ends after its poll and is joined by the destructor. Safe
  // from any thread, concurrent stops included.
  void stop(double timeout = 3.0);
  std::map<std::string, DirectBadgeRecord> snapshot() const;

  // One poll: enumerate, apply the difference, close the devices, tick.
  void tick_once();

 private:
  // What a poll thread uses, shared with it: a thread left running by the
  // destructor uses nothing freed.
  struct State;
  using Observed = std::map<std::string, std::unique_ptr<devices::fido_hid::CtapHidDevice>>;

  std::shared_ptr<State> state_;
  double destroy_join_bound_s_;
  std::mutex stop_mu_;  // held through a whole stop; the poll thread never takes it
  mutable std::recursive_mutex lock_;  // guards started_, stop_, thread_, outlived_
  std::shared_ptr<core::StopSignal> stop_;  // the running thread's
  core::NamedThread thread_;
  std::vector<core::NamedThread> outlived_;  // stopped but not joined within their bound
  bool started_ = false;
};

}  // namespace talvenor::badge
