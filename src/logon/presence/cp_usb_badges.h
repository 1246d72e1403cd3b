// Badges plugged in by USB: the identities of the maker's devices on a cable
// (serial and radio address, badge or bridge), their enumeration through the
// USB device tree, the HID layer and the smart-card layer, the watcher that
// keeps the table of badges on USB with their own readers and releases such a
// badge's radio link to a bridge, and its installation on the logon side.
//
// A badge's USB serial is its radio address as 12 hex digits in colon order
// (A1B2C3D4E5F6 is A1:B2:C3:D4:E5:F6). Bridges share the badge's USB ids and
// are told apart by their management HID usage or by being a bridge the
// bridge service holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/threads.h"
#include "logon/presence/cp_presence_lock.h"
#include "platform/device_tree.h"
#include "platform/hid.h"
#include "platform/smartcard.h"

namespace talvenor::logon::cp_usb_badges {

inline constexpr std::string_view TALVENOR_VID = "1915";
inline constexpr std::string_view COFFERON_PID = "520B";
inline constexpr double POLL_SEC = 1.5;
inline constexpr double READER_REFRESH_SEC = 30.0;
inline constexpr double READER_RETRY_SEC = 3.0;
inline constexpr double READER_SETTLE_SEC = 4.0;
inline constexpr double RELEASE_RETRY_SEC = 20.0;
inline constexpr int DEPART_POLLS = 2;
inline constexpr std::string_view TRANSPORT_USB = "usb";
inline constexpr std::string_view MGMT_USAGE = "mgmt_usage";
inline constexpr std::string_view HID_READ = "hid_read";
inline constexpr std::int64_t USAGE_BRIDGE = 1;
inline constexpr std::int64_t USAGE_BADGE = 2;
inline constexpr std::uint16_t MGMT_USAGE_PAGE = 0xF1DC;
inline constexpr double STOP_TIMEOUT_SEC = 3.0;

// Setup class names of the interface classes the rules read.
inline constexpr std::string_view CLASS_HID = "HIDClass";
inline constexpr std::string_view CLASS_SMART_CARD_READER = "SmartCardReader";

// One device's interface description.
struct Interfaces {
  std::map<int, std::string> classes;  // interface number -> setup class name ("" unreadable)
  std::optional<bool> hid_read;        // the HID usage listing ran
  std::optional<std::int64_t> mgmt_usage;
  bool operator==(const Interfaces&) const = default;
};

using DeviceMap = std::map<std::string, Interfaces>;  // USB serial -> interfaces
using UsageMap = std::map<std::string, std::int64_t>;  // USB serial -> usage (0: conflicting)
using ReaderMap = std::map<std::string, std::string>;  // USB serial -> reader name
using BadgeMap = std::map<std::string, std::string>;   // MAC -> reader name ("" until known)

// ---- identities ----------------------------------------------------------------------

// Trimmed, ":" and "-" removed, upper-cased; exactly 12 hex digits give the
// colon form, anything else none.
std::optional<std::string> serial_to_mac(std::optional<std::string_view> serial);
// ":" and "-" removed, upper-cased; nothing checked.
std::string mac_to_serial(std::optional<std::string_view> mac);
// The ":"-separated groups in reverse order.
std::string reversed_mac(std::optional<std::string_view> mac);
// True a bridge, false a badge, none undecided.
std::optional<bool> looks_like_bridge(const Interfaces& interfaces);

// Stands in for a reader watcher where no reader is to be watched.
class NoReaderWatch final : public cp_presence_lock::ReaderWatch {
 public:
  void start() override {}
  void stop(double = cp_presence_lock::WATCHER_STOP_TIMEOUT_SEC) override {}
  std::optional<cp_presence_lock::Baseline> baseline() const override { return std::nullopt; }
};

// ---- enumeration -----------------------------------------------------------------------

// The setup class name of a USB interface class: 03 "HIDClass", 0B
// "SmartCardReader", anything else or unreadable "".
std::string interface_class_name(std::optional<std::uint8_t> interface_class);

// Management usages of the maker's HID nodes on page 0xF1DC by USB serial.
// platform::OsError "SetupDiGetClassDevs(HID) failed" when the HID list fails.
UsageMap mgmt_usages(platform::hid::HidBackend& hid);

// Every present 1915:520B device by serial with its interfaces' classes and,
// when the HID listing worked, hid_read and the management usage.
// platform::OsError "SetupDiGetClassDevs failed" when the device list cannot be read.
DeviceMap cofferon_usb_devices(platform::DeviceTree& tree, platform::hid::HidBackend& hid);
DeviceMap cofferon_usb_devices();

// Where a PC/SC context in use is kept, so that another thread can cancel its
// calls (SCardCancel) while it runs.
class PcscCancel {
 public:
  void cancel();
  // Set while `ctx` of `api` is in use; cleared before it is released.
  void set(platform::smartcard::SmartCardApi* api, platform::smartcard::Context ctx);
  void clear();

 private:
  std::mutex mu_;  // guards api_ and ctx_; held across the cancel call only
  platform::smartcard::SmartCardApi* api_ = nullptr;
  platform::smartcard::Context ctx_ = 0;
};

// Serial of the device behind each of the maker's main readers -> reader name;
// empty with no readers or no service; none on another smart-card failure.
// With `in_use`, the context is kept there while the map is read.
std::optional<ReaderMap> usb_reader_map(platform::smartcard::SmartCardApi& api, PcscCancel* in_use = nullptr);
std::optional<ReaderMap> usb_reader_map();

// ---- watcher -------------------------------------------------------------------------

struct ReleaseResult {
  bool ok = false;
  std::string message;
};

class UsbBadgeWatcher {
 public:
  using BridgeSerials = std::function<std::optional<std::set<std::string>>()>;
  using Enumerate = std::function<std::optional<DeviceMap>()>;
  using ReaderMapFn = std::function<std::optional<ReaderMap>()>;
  using Connected = std::function<std::optional<std::map<std::string, std::string>>()>;  // MAC -> slot name
  using Release = std::function<ReleaseResult(const std::string& mac)>;

  // Without `reader_map`, the map is read through `smartcard` (null: the
  // system's), whose context the stops and the destructor cancel.
  // `stop_timeout_sec` bounds the destructor's wait for the poll thread.
  explicit UsbBadgeWatcher(BridgeSerials bridge_serials, Enumerate enumerate_devices = nullptr,
                           ReaderMapFn reader_map = nullptr, const core::Clock& clock = core::system_clock(),
                           double poll_sec = POLL_SEC, platform::smartcard::SmartCardApi* smartcard = nullptr,
                           double stop_timeout_sec = STOP_TIMEOUT_SEC);
  // Stops the poll threads, cancels their PC/SC call and waits for them at
  // most the stop time-out; a thread still inside a call (PC/SC, the bridge
  // releaser) is then left to end on its own: it holds the shared state and
  // makes no further call.
  ~UsbBadgeWatcher();
  UsbBadgeWatcher(const UsbBadgeWatcher&) = delete;
  UsbBadgeWatcher& operator=(const UsbBadgeWatcher&) = delete;

  // Called before start(); both are needed for any release.
  void set_releaser(Connected connected, Release release);

  // Starts the poll thread "CpUsbBadges" unless one runs. After a stop that
  // timed out it first waits (at most the stop time-out) for the old thread,
  // so one loop polls at a time.
  void start();
  // Signals the thread, cancels its PC/SC call and waits at most
  // `timeout_sec` for it.
  void stop(double timeout_sec = STOP_TIMEOUT_SEC);

  BadgeMap badges();
  std::set<std::string> macs();
  bool has(std::optional<std::string_view> mac);
  std::set<std::string> bridge_macs();

  void poll_once();

  struct State;  // shared with the thread

 private:
  // One poll thread with its own stop: a thread a stop gave up on never
  // polls again, whatever later starts do.
  struct Run {
    std::shared_ptr<core::StopSignal> stop;
    core::NamedThread thread;
  };
  // Waits for `runs` until `deadline`; the ended ones are dropped.
  static void join_until(std::vector<Run>& runs, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<State> state_;
  double stop_timeout_sec_;
  std::mutex thread_mu_;  // guards thread_ and old_ (start/stop callers); the threads never take it
  std::optional<Run> thread_;
  std::vector<Run> old_;  // threads a timed-out stop left running
};

// ---- installation -----------------------------------------------------------------------

// Where install puts the watcher and its queries; empty members are skipped
// (release_from_bridge or connected_macs empty: no releaser).
struct InstallTargets {
  std::function<void(std::shared_ptr<UsbBadgeWatcher>)> set_server_watcher;
  std::function<void(std::function<BadgeMap()>)> set_usb_source;                  // roster
  std::function<void(std::function<bool(std::string_view)>)> set_usb_check;      // connect executor
  UsbBadgeWatcher::Release release_from_bridge;                                   // connect executor
  UsbBadgeWatcher::Connected connected_macs;                                      // bridge transport
  std::function<void(std::function<BadgeMap()>)> set_usb_readers;                // PIV probe
  // A snapshot (copy) of the bridge service's connected bridges' entries.
  std::function<std::vector<nlohmann::ordered_json>()> connected_bridges;
};

// The device ids of the bridges the bridge service holds, in text form.
// std::invalid_argument when an entry or its "info" is not a map.
std::set<std::string> adopted(const std::vector<nlohmann::ordered_json>& entries);

struct WatcherSources {
  UsbBadgeWatcher::Enumerate enumerate_devices;
  UsbBadgeWatcher::ReaderMapFn reader_map;
  const core::Clock* clock = nullptr;
  platform::smartcard::SmartCardApi* smartcard = nullptr;  // null: the system's
};

// Builds the watcher (not started) and hands its queries out, in order:
// releaser, roster, executor, server, PIV probe.
std::shared_ptr<UsbBadgeWatcher> install(const InstallTargets& targets, const WatcherSources& sources = {});

}  // namespace talvenor::logon::cp_usb_badges
