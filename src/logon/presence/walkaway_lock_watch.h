// Walk-away lock: after a sign-in made with Windows' own security-key tile
// while one of the maker's badges is on USB, watch that badge and take the
// configured badge-absent action (nothing, a log line, or locking the
// workstation) when it leaves USB.
//
// `WalkAwayLock` owns one presence lock (the same watch state machine as the
// logon screen's) and feeds it this case's inputs: the action from the
// credential-provider settings (cached 5 s), a USB badge watcher in place of
// the smart-card reader watcher (running only while a watch is active, with a
// 6 s settling window), and a saved watch taken back after a restart only
// while Windows still names its FIDO provider as the session's logon provider.
//
// Threads: "WalkAwayLock" ticks the presence lock once a second; each
// accepted sign-in notice is armed on an owned "WalkAwayArm" thread that
// holds the instance by shared pointer and whose sleeps `stop` cuts short.
// On a Linux machine nothing writes the logon provider and no Windows
// security-key sign-in exists, so arming refuses outside tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/threads.h"
#include "logon/callback_handle.h"
#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/cp_usb_badges.h"
#include "logon/presence/walkaway_lock.h"

namespace talvenor::logon::monitor_webauthn {
class WebAuthNMonitor;
}  // namespace talvenor::logon::monitor_webauthn

namespace talvenor::logon::walkaway_lock {

using Json = nlohmann::ordered_json;
using cp_presence_lock::SessionId;

inline constexpr double TICK_SEC = 1.0;
inline constexpr double USB_SETTLE_SEC = 6.0;
inline constexpr double SETTINGS_TTL_SEC = 5.0;
inline constexpr std::string_view WINDOWS_FIDO_PROVIDER = "{f8a1793b-7873-4046-b2a7-1f318747f427}";

inline constexpr double DEVICE_WAIT_SEC = 3.0;
inline constexpr double DEVICE_POLL_SEC = 0.25;
inline constexpr double RESOLVE_WAIT_SEC = 6.0;
inline constexpr double RESOLVE_POLL_SEC = 0.5;
inline constexpr std::string_view KIND_BADGE = "badge";
inline constexpr std::string_view KIND_BRIDGE = "bridge";

// What arming asks of the sign-in monitor about one WebAuthn transaction.
struct SignInMonitorView {
  // Lower-case HID paths of the devices that served it (empty: none yet).
  std::function<std::set<std::string>(const std::string& tx)> transaction_device_paths;
  // Its credential user (a record with "name", or null) and, without one,
  // the reason ("no_credential_user", "credential_user_conflict").
  std::function<std::pair<Json, std::string>(const std::string& tx)> transaction_identity;
  // Whether a credential user's name names the session's account.
  std::function<bool(const std::string& name, const Json& session_info)> credential_names_session;
};

// The USB badge watcher as the walk-away lock uses it.
class BadgeWatcher {
 public:
  virtual ~BadgeWatcher() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Radio addresses (upper-case, ":"-separated) of the maker's badges on USB.
  virtual std::set<std::string> macs() = 0;
};

struct WalkAwayOptions {
  // Device ids of the bridges the bridge service has adopted (required).
  std::function<std::set<std::string>()> bridge_serials;
  std::shared_ptr<SignInMonitorView> webauthn_monitor;
  std::function<std::optional<machine::ConsoleState>()> console;  // default: the console session
  std::function<bool(SessionId)> locker;                          // default: the console locker
  std::shared_ptr<cp_presence_lock::PresenceLockStore> store;
  std::function<std::optional<std::int64_t>(SessionId)> logon_time;
  // The session's last logon provider in lower case ("" when unreadable).
  std::function<std::string(SessionId)> provider_reader;
  std::function<std::optional<Json>()> settings;  // default: the effective credential-provider section
  std::function<std::unique_ptr<BadgeWatcher>()> usb_watcher_factory;
  std::function<cp_usb_badges::DeviceMap()> enumerate_devices;
  std::function<std::optional<std::string>(const std::string& hid_path)> device_serial;
  // The device instance id of a HID-layer path (/dev/hidrawN); default: the system tree.
  std::function<std::optional<std::string>(const std::string& hid_path)> hid_instance_id;
  // Runs an arming step without making the caller wait; default: an owned
  // "WalkAwayArm" thread.
  std::function<void(std::function<void()>)> run_async;
  const core::Clock* clock = nullptr;  // monotonic intervals and the watch's stamps; default: system
  // Pauses an arming step; false once the lock is stopping. Default: a wait
  // on the lock's stop signal.
  std::function<bool(double seconds)> sleep;
  std::function<void(std::function<void()>)> lock_async;  // the presence lock's locker runner
  double stop_timeout_sec = 3.0;  // the destructor's stop and its join of leftover threads
};

class WalkAwayLock;

// How the presence lock's callbacks reach their walk-away lock; stop() closes it.
using CallbackHandle = logon::CallbackHandle<WalkAwayLock>;

class WalkAwayLock : public std::enable_shared_from_this<WalkAwayLock> {
 public:
  static std::shared_ptr<WalkAwayLock> create(WalkAwayOptions options);
  ~WalkAwayLock();
  WalkAwayLock(const WalkAwayLock&) = delete;
  WalkAwayLock& operator=(const WalkAwayLock&) = delete;

  // "none", "log" or "lock", from the settings at most once per 5 s.
  std::string badge_absent_action();

  void start();
  // Stops ticking, cancels the lock attempt in flight, closes the handle the
  // presence lock calls back through, unregisters the presence lock and stops
  // the USB watcher; threads, the attempt and calls under way are waited for
  // within the time-out. start() opens the handle again.
  void stop(double timeout = 3.0);

  // Hands a Windows security-key sign-in to an arming step; true when one was started.
  bool note_session_fido_logon(const Json& session_id, const Json& auth_info, const Json& session_info = nullptr);

  // Arming: the badge now watched, or none after a recorded refusal.
  std::optional<std::string> arm(std::optional<SessionId> session_id, const Json& auth_info, const Json& session_info);
  void _arm_safely(std::optional<SessionId> session_id, const Json& auth_info, const Json& session_info);
  // KIND_BADGE, KIND_BRIDGE, or none while undetermined.
  std::optional<std::string> _kind(const std::string& serial);
  void _refuse(const std::string& reason, std::optional<SessionId> session_id, const std::string& tx,
               const std::map<std::string, std::string>& extra = {});
  Json snapshot();

  // Presence answer for the presence lock: MAC -> slot, or none.
  std::optional<Json> _connected();
  void _start_usb();
  void _stop_usb();

  std::map<std::string, std::int64_t> refusals() const;
  Json last_refusal() const;
  cp_presence_lock::PresenceLock& lock() { return *lock_; }

 private:
  explicit WalkAwayLock(WalkAwayOptions options);
  double now_s() const;
  bool default_sleep(double seconds);
  void spawn_arm(std::function<void()> work);
  void reap_arms();

  WalkAwayOptions o_;
  const core::Clock& clock_;

  std::mutex usb_lock_;  // serialises making and dropping the watcher
  std::atomic<std::shared_ptr<BadgeWatcher>> usb_;
  mutable std::mutex small_;  // guards the fields below; never held across a call out
  double usb_since_ = 0.0;
  bool usb_seen_ = false;
  std::string action_ = std::string(cp_presence_lock::DEFAULT_ACTION);
  std::optional<double> action_at_;
  std::optional<Json> bad_action_logged_;
  std::map<std::string, std::int64_t> refusals_;
  Json last_refusal_ = nullptr;

  std::shared_ptr<CallbackHandle> handle_;
  core::StopSignal stop_;  // arming pauses
  std::mutex thread_mu_;  // guards thread_, tick_stop_, arms_ and leftover_
  std::shared_ptr<core::StopSignal> tick_stop_;  // the running ticker's
  std::optional<core::NamedThread> thread_;
  std::vector<core::NamedThread> arms_;
  std::vector<core::NamedThread> leftover_;  // threads a timed-out stop could not join

  // Declared last: destroyed first, while everything it calls back still exists.
  std::shared_ptr<cp_presence_lock::PresenceLock> lock_;
};

// The sign-in monitor's answers for arming, read through a weak reference
// (a monitor that is gone answers nothing).
std::shared_ptr<SignInMonitorView> monitor_view(std::weak_ptr<monitor_webauthn::WebAuthNMonitor> monitor);

// Device ids of the adopted bridges in a bridge-service snapshot
// ({key: {"info": {"device_id": ...}}}); entries without one are skipped.
std::set<std::string> adopted_bridge_ids(const Json& connected_bridges);

// ---- the process's one walk-away lock ------------------------------------------------

struct InstallInputs {
  // The bridge service's connected bridges as a snapshot (null: no service).
  std::function<Json()> connected_bridges;
  std::shared_ptr<SignInMonitorView> webauthn_monitor;
};

// Makes and starts the one instance (or returns the running one).
std::shared_ptr<WalkAwayLock> install(InstallInputs inputs = {});
void uninstall();
bool note_session_fido_logon(const Json& session_id, const Json& auth_info, const Json& session_info = nullptr);
// Null when none is installed.
Json snapshot();

}  // namespace talvenor::logon::walkaway_lock
