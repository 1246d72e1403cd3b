// Badge firmware push service: the console's push_badge_fw,
// cancel_badge_fw_push and apply_badge_fw commands, one session and one
// worker thread per badge.
//
//   BadgeFwPushService svc(fido, mqtt_getter, {});
//   svc.handle_push(payload);      // validates, supersedes, registers, starts
//   svc.handle_apply_now(payload); // ends a quiescent or user_popup apply wait
//   svc.handle_cancel(payload);
//
// Each worker waits for its push trigger, downloads the package into a
// private folder, finds the badge and pushes under the process-wide device
// lock, waits for its apply trigger and applies; every step is an event for
// the listeners and, when a client is bound, for the console.
//
// Threads: the entry points run on their callers' threads and never block on
// the network or a device. Workers ("badge-fw-push-" + 8) and their push
// threads ("fwpush-" + 8) are owned by the service; the destructor cancels and
// joins them within ServiceOptions::end_wait_sec, and leaves a worker still
// inside a call to end on its own, holding the service's engine. All waits and deadlines run on the injected clock's monotonic
// time (budgets count from `started_monotonic`); `started_at` and time stamps
// are wall time.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "badge/firmware/badge_fleet_updater.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/protocol/fido_gate.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/upkeep/fw_push.h"
#include "platform/hid.h"

namespace talvenor::badge::badge_fw_push_service {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.badge_fw_push_service";

// ---------------------------------------------------------------- vocabulary

inline constexpr std::string_view INIT_TYPE_FORCE_NOW = "force_now";
inline constexpr std::string_view INIT_TYPE_QUIESCENT = "quiescent";
inline constexpr std::string_view INIT_TYPE_USER_POPUP = "user_popup";
const std::set<std::string>& _VALID_PUSH_INIT_TYPES();
const std::set<std::string>& _VALID_APPLY_INIT_TYPES();

inline constexpr double _DEFAULT_QUIESCENT_WINDOW_SEC = 30.0;
inline constexpr double _DEFAULT_INIT_TIMEOUT_SEC = 300.0;
inline constexpr double _DEFAULT_PUSH_TIMEOUT_SEC = 600.0;
inline constexpr double _DEFAULT_APPLY_TIMEOUT_SEC = 300.0;

// Largest firmware package taken: its two members at their reader's limit.
// The download stops beyond it and the push checks it before extracting.
inline constexpr std::int64_t _MAX_PACKAGE_BYTES = 2 * static_cast<std::int64_t>(devices::DFU_MEMBER_LIMIT);

inline constexpr double _FWPUSH_GATE_MAX_WAIT_SEC = 60.0;
inline constexpr double _PROGRESS_MIN_INTERVAL_SEC = 1.0;
inline constexpr double _PROGRESS_MIN_PERCENT_STEP = 5.0;

inline constexpr std::string_view _EVT_PUSH_STARTED = "badge_fw_push_started";
inline constexpr std::string_view _EVT_PUSH_PROGRESS = "badge_fw_push_progress";
inline constexpr std::string_view _EVT_PUSH_FINISHED = "badge_fw_push_finished";
inline constexpr std::string_view _EVT_PUSH_CANCELLED = "badge_fw_push_cancelled";
inline constexpr std::string_view _EVT_APPLY_TRIGGERED = "badge_fw_apply_triggered";
inline constexpr std::string_view _EVT_APPLY_FINISHED = "badge_fw_apply_finished";

// ---------------------------------------------------------------- host allow-list

inline constexpr std::string_view BADGE_FW_HOSTS_ENV = "TALVENOR_BADGE_FW_HOSTS";
inline constexpr std::string_view BADGE_FW_HOSTS_VALUE = "BadgeFwHosts";

// The release server's host.
const std::set<std::string>& DEFAULT_FIRMWARE_HOSTS();
// The default host plus the environment's and the hive's entries (trimmed,
// lower-cased, empty ones dropped), read afresh on each call. Never throws.
std::set<std::string> allowed_firmware_hosts();
// True only for a strict https URL on an allowed host; never throws.
bool firmware_url_allowed(const Json& fw_url) noexcept;
bool firmware_url_allowed(std::string_view fw_url) noexcept;

// ---------------------------------------------------------------- push-active flag

// True while a session is between the end of its download and its end.
bool is_push_active();

// One running push counted for is_push_active while it lives.
class _push_in_flight {
 public:
  _push_in_flight();
  ~_push_in_flight();
  _push_in_flight(const _push_in_flight&) = delete;
  _push_in_flight& operator=(const _push_in_flight&) = delete;
};

// Serialises the device work (search, push, apply) of every session.
std::mutex& _PUSH_SESSION_LOCK();

// ---------------------------------------------------------------- errors

class BadgePushError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Not a BadgePushError: a handler for failures never catches a cancellation.
class BadgePushCancelled : public std::runtime_error {
 public:
  BadgePushCancelled(std::string reason_, std::string phase_)
      : std::runtime_error("cancelled at " + phase_ + ": " + reason_),
        reason(std::move(reason_)),
        phase(std::move(phase_)) {}
  std::string reason;
  std::string phase;
};

// A duration of the push payload that is no finite number.
class PushValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// ---------------------------------------------------------------- collaborators

// The sign-in monitor's view of FIDO ceremonies; shared with the fleet updater.
class FidoActivity {
 public:
  virtual ~FidoActivity() = default;
  virtual bool is_fido_in_progress() = 0;
  // Seconds since the last ceremony ended; none when none has ended yet.
  virtual std::optional<double> seconds_since_last_fido_end() = 0;
  // In progress, or the last ceremony ended less than `window_sec` ago; none
  // when the view does not answer this question.
  virtual std::optional<bool> is_fido_recently_active(double window_sec) {
    (void)window_sec;
    return std::nullopt;
  }
};

// The console client's event sink.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // True when a connected client took the record.
  virtual bool publish_event(const Json& record) = 0;
};
using MqttGetter = std::function<std::shared_ptr<EventPublisher>()>;
// Stores a record that no MQTT client could take or delivered, for the next
// upload.
using Keeper = std::function<void(const Json& record)>;

// (url, destination path, monotonic deadline) -> bytes written.
using DownloadFn =
    std::function<std::int64_t(const std::string& url, const std::string& dest_path, core::Clock::MonoTime deadline)>;

// (badge serial, timeout seconds, allow_bridge_proxy) -> device or nullptr.
// Finders without proxies ignore the flag.
using DeviceFinder = std::function<BadgeDevicePtr(const std::string& badge_serial, double timeout_sec,
                                                  bool allow_bridge_proxy)>;

// What a completed push reports.
struct PushResult {
  std::optional<std::string> final_state;  // the firmware-update state's name
};

// A push over one device (direct or tunnelled).
class PushSession {
 public:
  virtual ~PushSession() = default;
  // Blocks until the badge took and verified the image; none: no status came back.
  virtual std::optional<PushResult> push(const std::string& init_pkt, const std::string& fw_bin,
                                         const std::optional<std::string>& version) = 0;
  // From another thread while push runs: makes push end promptly.
  virtual void abort() = 0;
  virtual void apply(int apply_mode) = 0;
};
using PushSessionPtr = std::shared_ptr<PushSession>;

// (device, FIDO gate or empty, progress callback or empty) -> push session.
using FwPushFactory = std::function<PushSessionPtr(const BadgeDevicePtr& device, devices::FidoInProgressFn fido_gate,
                                                   devices::ProgressCallback on_progress)>;

// The badge's organisation authorization of an image, as the console gives it.
struct FirmwareAuthorization {
  std::string command_id;
  std::string command;  // the signed command bytes
  std::string sha256;   // lower-case hex
  std::string mac;
};

// Badge link collaborators; each stays empty until its provider is wired.
// With `current` or `firmware_authorization_from_qdm` empty badge link counts
// as off.
struct BadgeLinkHooks {
  // The machine's badge link agent, or nullptr when badge link is off.
  std::function<std::shared_ptr<void>()> current;
  // None when the console has none for the command (404); throws on failure.
  std::function<std::optional<FirmwareAuthorization>(const std::string& command_id)> firmware_authorization_from_qdm;
  std::function<bool(const std::shared_ptr<void>& agent, const std::string& mac, const std::string& command_id,
                     const std::string& command)>
      deliver_command;
};

// (badge serial, seconds) -> release function, or empty when nothing connected.
using BridgeRescue = std::function<std::function<void()>(const std::string& badge_serial, double seconds)>;

// ---------------------------------------------------------------- session record

struct _PushSession {
  _PushSession(std::string command_id, std::string badge_serial, std::string fw_url, std::string push_init_type,
               std::string apply_init_type, double quiescent_window_sec, double init_timeout_sec,
               double push_timeout_sec, double apply_timeout_sec, double started_at,
               core::Clock::MonoTime started_monotonic);

  const std::string command_id;
  const std::string badge_serial;
  const std::string fw_url;
  const std::string push_init_type;
  const std::string apply_init_type;
  const double quiescent_window_sec;
  const double init_timeout_sec;
  const double push_timeout_sec;
  const double apply_timeout_sec;
  core::WaitEvent cancel_event{core::WaitEvent::Reset::manual};
  core::WaitEvent apply_now_event{core::WaitEvent::Reset::manual};
  const double started_at;  // wall-clock seconds, for the published records
  // What the budgets count from: a set clock never stretches or ends them.
  const core::Clock::MonoTime started_monotonic;
  bool bridge_lease_held = false;
  std::optional<std::string> qdm_command_id;
  // Written by the worker only.
  bool applied_by_device = false;
  PushSessionPtr _fwpush_session;
  std::optional<std::string> _fw_path;

  std::optional<std::string> cancel_reason() const;
  void set_cancel_reason(std::optional<std::string> reason);
  std::string phase() const;
  void set_phase(std::string phase);
  std::function<void()> bridge_lease_release() const;
  void set_bridge_lease_release(std::function<void()> release);
  // The reason a cancellation reports: the recorded one, or "cancelled".
  std::string reason_or_default() const;

 private:
  mutable std::mutex mu_;  // guards the three fields below
  std::optional<std::string> cancel_reason_;
  std::string phase_ = "pending";
  std::function<void()> bridge_lease_release_;
};
using PushSessionRecord = std::shared_ptr<_PushSession>;

// ---------------------------------------------------------------- default collaborators

// Streams `url` into `dest_path` (created or truncated) in chunks of at most
// 64 KiB. Every hop must be a strict https URL on an allowed firmware host.
// `session_options` carries a test resolver; its hop check is kept and runs
// after the firmware check. A body beyond `max_bytes` ends the download with
// std::length_error.
std::int64_t _default_download(const std::string& url, const std::string& dest_path,
                               core::Clock::MonoTime deadline_monotonic, const core::Clock& clock = core::system_clock(),
                               core::http::SessionOptions session_options = {},
                               platform::tls::TlsContextPtr tls_context = nullptr,
                               std::int64_t max_bytes = _MAX_PACKAGE_BYTES);

// Python's quote(path, safe="/%").
std::string _quote_path(std::string_view path);

// An open CTAP HID device of the diagnostics transport, as a badge handle.
class CtapBadgeDevice final : public BadgeDevice {
 public:
  explicit CtapBadgeDevice(std::shared_ptr<devices::fido_hid_diag::CtapHidDevice> device,
                           platform::hid::HidBackend* backend = nullptr)
      : device_(std::move(device)), backend_(backend) {}
  void close() override;
  const std::shared_ptr<devices::fido_hid_diag::CtapHidDevice>& ctap() const noexcept { return device_; }
  // Where a lost device is looked for again (nullptr: hidraw).
  platform::hid::HidBackend* backend() const noexcept { return backend_; }

 private:
  std::shared_ptr<devices::fido_hid_diag::CtapHidDevice> device_;
  platform::hid::HidBackend* backend_;
};

// getInfo, then the vendor information command 0xC9 with body 0; the raw reply.
std::optional<core::cbor::Value> query_vendor_info(devices::CtapDevice& device);

struct DefaultFinderOptions {
  platform::hid::HidBackend* backend = nullptr;  // nullptr: the device modules' backend
  const core::Clock* clock = nullptr;            // nullptr: the system clock
  core::Sleeper* sleeper = nullptr;              // nullptr: the system sleeper
};
// Lists the diagnostics transport's CTAP devices until the badge (USB serial
// or 0xC9 device id, any case) answers or `timeout_sec` passes.
BadgeDevicePtr _default_device_finder(const std::string& badge_serial, double timeout_sec = 5.0,
                                      const DefaultFinderOptions& options = {});
DeviceFinder make_default_device_finder(DefaultFinderOptions options = {});

// A direct firmware push session on a CtapBadgeDevice.
PushSessionPtr _default_fwpush_factory(const BadgeDevicePtr& device, devices::FidoInProgressFn fido_gate,
                                       devices::ProgressCallback on_progress,
                                       const core::Clock* clock = nullptr, core::Sleeper* sleeper = nullptr);

// ---------------------------------------------------------------- progress records

// A progress record read leniently: a missing field takes its default.
struct ProgressFields {
  std::optional<std::string> phase;
  std::optional<std::int64_t> bytes_sent;
  std::optional<std::int64_t> total_bytes;
  std::optional<double> percent;
  std::optional<double> speed_kbps;
  std::optional<double> eta_seconds;
  static ProgressFields of(const devices::PushProgress& p);
};

// ---------------------------------------------------------------- service

struct ServiceOptions {
  DownloadFn download_fn;                               // empty: _default_download
  FwPushFactory fwpush_factory;                         // empty: _default_fwpush_factory
  DeviceFinder device_finder;                           // empty: _default_device_finder
  std::function<void(const std::string&)> fw_state_invalidator;  // empty: none
  BadgeLinkHooks badgelink;
  const core::Clock* clock = nullptr;  // nullptr: the system clock
  // Where the package folder is made (empty: update::private_base()).
  std::filesystem::path download_base;
  // Largest package downloaded or pushed.
  std::int64_t max_package_bytes = _MAX_PACKAGE_BYTES;
  // Real time the service's end waits for its workers (after cancelling them).
  double end_wait_sec = 5.0;
  // Where the events that end a push go when no connected MQTT session takes
  // them, or their connection ends before the broker acknowledged them (then
  // on the thread that ended it); empty: they are dropped.
  Keeper keep_undelivered;
};

using Listener = std::function<void(const std::string& event_type, const std::shared_ptr<const Json>& payload)>;
using ListenerId = std::uint64_t;

// The service's state and steps. Every worker holds a share of it, so a
// worker still inside a call when its owner goes (see BadgeFwPushService)
// runs on against it; it goes with the last of them.
class PushEngine : public std::enable_shared_from_this<PushEngine> {
 public:
  PushEngine(std::shared_ptr<FidoActivity> webauthn_monitor, MqttGetter mqtt, ServiceOptions options = {});
  // Only workers that ended, or the one this runs on, are left here.
  ~PushEngine();
  PushEngine(const PushEngine&) = delete;
  PushEngine& operator=(const PushEngine&) = delete;

  // The owner's end: shutdown within `bound_sec`, then each worker still
  // running is named in the log and left to end on its own.
  void close(double bound_sec);

  void set_bridge_rescue(BridgeRescue fn);
  // Listeners are told apart by their id; they run on the publishing thread.
  ListenerId add_listener(Listener cb);
  void remove_listener(ListenerId id);

  // A refused payload is published and logged, not thrown; a duration that is
  // not a number of seconds from 0 to a day throws its conversion error,
  // before anything is registered or published.
  void handle_push(const Json& payload);
  void handle_cancel(const Json& payload);
  void handle_apply_now(const Json& payload);
  // Cancels every session and joins their workers within `timeout_sec`.
  void shutdown(double timeout_sec = 5.0);

  // --- steps (exposed for tests)
  PushSessionRecord _build_session_from_payload(const Json& payload) const;
  void _cancel_by_command_id(const std::string& command_id, const std::string& reason);
  void _cancel_for_serial(const std::string& badge_serial, const std::string& reason);
  void _run_session(const PushSessionRecord& session);
  void _wait_for_trigger(_PushSession& session, const std::string& init_type, double budget_sec,
                         const std::string& phase, core::WaitEvent* extra_wake_event = nullptr);
  void _wait_fido_quiet(_PushSession& session, double budget_sec, const std::string& phase);
  void _wait_quiescent(_PushSession& session, double budget_sec, const std::string& phase,
                       core::WaitEvent* extra_wake_event);
  void _wait_device_gone_or_override(_PushSession& session, double budget_sec, const std::string& phase,
                                     core::WaitEvent* extra_wake_event);
  void _check_cancel(_PushSession& session) const;
  BadgeDevicePtr _wait_for_device_present(_PushSession& session, double reserve_sec = 0.0,
                                          bool allow_bridge_proxy = false);
  BadgeDevicePtr _bridge_rescue_and_retry(_PushSession& session);
  BadgeDevicePtr _find_device_once(const std::string& badge_serial, double timeout_sec,
                                   bool allow_bridge_proxy = false);
  std::string _download_with_budget(_PushSession& session);
  devices::ProgressCallback _make_progress_callback(const PushSessionRecord& session, std::int64_t total_bytes);
  // The throttled publisher behind the progress callback, on lenient fields.
  std::function<void(const ProgressFields&)> _make_progress_publisher(const PushSessionRecord& session,
                                                                      std::int64_t total_bytes);
  Json& _do_push(const PushSessionRecord& session, const BadgeDevicePtr& device, const std::string& fw_path,
                 Json& stats);
  void _badgelink_authorize(_PushSession& session, const std::string& image);
  void _do_apply(_PushSession& session, const BadgeDevicePtr& device);
  void _invalidate_fw_state(const std::string& badge_serial);
  void _publish(std::string_view event_type, Json payload);

  // --- state (tests)
  bool has_session(const std::string& command_id) const;
  std::optional<std::string> command_for_serial(const std::string& badge_serial) const;
  std::size_t session_count() const;
  const core::Clock& clock() const noexcept { return *clock_; }
  // The session registered under a command id, or nullptr.
  PushSessionRecord session(const std::string& command_id) const;

 private:
  struct Worker;
  void reap_finished_workers();
  double wall_now() const;
  // Seconds since the session started, on the monotonic clock.
  double elapsed(const _PushSession& session) const;
  double seconds_left(core::Clock::MonoTime deadline) const;
  bool wait_cancel(_PushSession& session, double seconds) const;
  // Joins the push thread of a session (the device lock is released after it).
  void finish_push_thread(_PushSession& session);

  std::shared_ptr<FidoActivity> monitor_;
  MqttGetter mqtt_getter_;
  Keeper keep_undelivered_;
  DownloadFn download_fn_;
  FwPushFactory fwpush_factory_;
  DeviceFinder device_finder_;
  std::function<void(const std::string&)> fw_state_invalidator_;
  BadgeLinkHooks badgelink_;
  const core::Clock* clock_;
  std::filesystem::path download_base_;
  std::int64_t max_package_bytes_;
  std::atomic<std::shared_ptr<const BridgeRescue>> bridge_rescue_;

  mutable std::mutex lock_;  // guards sessions_, order_, serial_to_cmd_, listeners_, next_listener_
  std::vector<PushSessionRecord> sessions_;  // registration order; lookup by command id (latest wins)
  std::map<std::string, std::string> serial_to_cmd_;
  std::vector<std::pair<ListenerId, Listener>> listeners_;
  ListenerId next_listener_ = 1;

  std::mutex workers_mu_;  // guards workers_; never held while joining
  std::vector<std::shared_ptr<Worker>> workers_;

  std::mutex push_threads_mu_;  // guards push_threads_
  std::map<const _PushSession*, core::NamedThread> push_threads_;
};

// The service as its owners hold it: the engine's steps, and on its end a
// bounded stop (ServiceOptions::end_wait_sec) that never waits for a worker
// stuck in a call (a download, a bridge rescue, a console request).
class BadgeFwPushService {
 public:
  BadgeFwPushService(std::shared_ptr<FidoActivity> webauthn_monitor, MqttGetter mqtt, ServiceOptions options = {})
      : end_wait_sec_(options.end_wait_sec),
        e_(std::make_shared<PushEngine>(std::move(webauthn_monitor), std::move(mqtt), std::move(options))) {}
  // Cancels every session and joins the workers within end_wait_sec; one
  // still running is named in the log and ends on its own.
  ~BadgeFwPushService();
  BadgeFwPushService(const BadgeFwPushService&) = delete;
  BadgeFwPushService& operator=(const BadgeFwPushService&) = delete;

  void set_bridge_rescue(BridgeRescue fn) { e_->set_bridge_rescue(std::move(fn)); }
  ListenerId add_listener(Listener cb) { return e_->add_listener(std::move(cb)); }
  void remove_listener(ListenerId id) { e_->remove_listener(id); }
  void handle_push(const Json& payload) { e_->handle_push(payload); }
  void handle_cancel(const Json& payload) { e_->handle_cancel(payload); }
  void handle_apply_now(const Json& payload) { e_->handle_apply_now(payload); }
  void shutdown(double timeout_sec = 5.0) { e_->shutdown(timeout_sec); }

  PushSessionRecord _build_session_from_payload(const Json& payload) const {
    return e_->_build_session_from_payload(payload);
  }
  void _cancel_by_command_id(const std::string& id, const std::string& reason) { e_->_cancel_by_command_id(id, reason); }
  void _cancel_for_serial(const std::string& serial, const std::string& reason) { e_->_cancel_for_serial(serial, reason); }
  void _run_session(const PushSessionRecord& session) { e_->_run_session(session); }
  void _wait_for_trigger(_PushSession& session, const std::string& init_type, double budget_sec,
                         const std::string& phase, core::WaitEvent* extra_wake_event = nullptr) {
    e_->_wait_for_trigger(session, init_type, budget_sec, phase, extra_wake_event);
  }
  void _wait_fido_quiet(_PushSession& session, double budget_sec, const std::string& phase) {
    e_->_wait_fido_quiet(session, budget_sec, phase);
  }
  void _wait_quiescent(_PushSession& session, double budget_sec, const std::string& phase,
                       core::WaitEvent* extra_wake_event) {
    e_->_wait_quiescent(session, budget_sec, phase, extra_wake_event);
  }
  void _wait_device_gone_or_override(_PushSession& session, double budget_sec, const std::string& phase,
                                     core::WaitEvent* extra_wake_event) {
    e_->_wait_device_gone_or_override(session, budget_sec, phase, extra_wake_event);
  }
  void _check_cancel(_PushSession& session) const { e_->_check_cancel(session); }
  BadgeDevicePtr _wait_for_device_present(_PushSession& session, double reserve_sec = 0.0,
                                          bool allow_bridge_proxy = false) {
    return e_->_wait_for_device_present(session, reserve_sec, allow_bridge_proxy);
  }
  BadgeDevicePtr _bridge_rescue_and_retry(_PushSession& session) { return e_->_bridge_rescue_and_retry(session); }
  BadgeDevicePtr _find_device_once(const std::string& badge_serial, double timeout_sec,
                                   bool allow_bridge_proxy = false) {
    return e_->_find_device_once(badge_serial, timeout_sec, allow_bridge_proxy);
  }
  std::string _download_with_budget(_PushSession& session) { return e_->_download_with_budget(session); }
  devices::ProgressCallback _make_progress_callback(const PushSessionRecord& session, std::int64_t total_bytes) {
    return e_->_make_progress_callback(session, total_bytes);
  }
  std::function<void(const ProgressFields&)> _make_progress_publisher(const PushSessionRecord& session,
                                                                      std::int64_t total_bytes) {
    return e_->_make_progress_publisher(session, total_bytes);
  }
  Json& _do_push(const PushSessionRecord& session, const BadgeDevicePtr& device, const std::string& fw_path,
                 Json& stats) {
    return e_->_do_push(session, device, fw_path, stats);
  }
  void _badgelink_authorize(_PushSession& session, const std::string& image) { e_->_badgelink_authorize(session, image); }
  void _do_apply(_PushSession& session, const BadgeDevicePtr& device) { e_->_do_apply(session, device); }
  void _invalidate_fw_state(const std::string& badge_serial) { e_->_invalidate_fw_state(badge_serial); }
  void _publish(std::string_view event_type, Json payload) { e_->_publish(event_type, std::move(payload)); }

  bool has_session(const std::string& command_id) const { return e_->has_session(command_id); }
  std::optional<std::string> command_for_serial(const std::string& badge_serial) const {
    return e_->command_for_serial(badge_serial);
  }
  std::size_t session_count() const { return e_->session_count(); }
  const core::Clock& clock() const noexcept { return e_->clock(); }
  PushSessionRecord session(const std::string& command_id) const { return e_->session(command_id); }

 private:
  const double end_wait_sec_;
  std::shared_ptr<PushEngine> e_;
};

}  // namespace talvenor::badge::badge_fw_push_service
