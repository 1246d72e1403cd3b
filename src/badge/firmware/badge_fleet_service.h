// The fleet updater service: console-commanded firmware pushes to badges the
// bridges hear advertising ("advertised pushes"), one at a time, over the
// bridges the running bridge service holds; the advertised-badges report;
// and a bridge rescue lent to the badge firmware push service.
//
//   auto svc = FleetUpdaterService::create(host);
//   svc->attach_config_store(store);
//   std::thread([svc] { svc->run(); });   // the supervisor's "FleetUpdater" row
//   svc->handle_advertised_push(payload); // returns at once
//   svc->stop();
//
// Threads: the loop, the console command thread, one "adv-push-" + 8 worker
// per accepted push (owned here, reaped when done; the destructor cancels
// their pushes and joins them), and the push service's session threads for
// the rescue. `_busy` is an atomic flag any thread may release. The host view
// is read afresh on every call; an empty member means none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "badge/badge_fleet_transport.h"
#include "badge/firmware/badge_fleet_updater.h"
#include "badge/firmware/badge_fw_push_service.h"
#include "bridge/bridge_service.h"
#include "core/clock.h"
#include "core/threads.h"
#include "core/wait_event.h"

namespace talvenor::badge {

using FleetJson = nlohmann::ordered_json;

inline constexpr std::string_view FLEET_SERVICE_LOGGER = "talvenor_durer.badge_fleet_service";
inline constexpr double MAX_CONNECT_TIMEOUT_SEC = 120.0;
inline constexpr double OUTCOME_WAIT_SEC = 900.0;
inline constexpr double OUTCOME_POLL_SEC = 1.0;
inline constexpr double FLEET_LOOP_WAIT_SEC = 5.0;
inline constexpr double DEBUG_PUSH_DELAY_SEC = 40.0;
inline constexpr double RESCUE_SETTLE_SEC = 6.0;
inline constexpr double WORKER_JOIN_BOUND_SEC = 5.0;
// Hardware versions discovery accepts when a push names none: 0..ANY_HW_END-1.
inline constexpr std::int64_t ANY_HW_END = 100000;

// A value of a sweep configuration or a push payload that does not convert.
class FleetValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Python's conversions of JSON values (truthiness, float(), int()), with
// non-finite doubles refused and int64 range checked.
bool fleet_truthy(const FleetJson* value) noexcept;
double fleet_float(const FleetJson& value);
std::int64_t fleet_int(const FleetJson& value);

// The push and reporting policy; never changed once built.
struct SweepConfig {
  bool accept_pushes = true;
  bool reporting_enabled = false;
  double report_interval_sec = 120.0;
  bool require_locked = true;
  double quiescent_sec = 300.0;
  std::int64_t min_rssi = DEFAULT_MIN_RSSI;
  double connect_timeout = DEFAULT_CONNECT_TIMEOUT;

  // A console payload or a stored object; null or a false value gives the
  // defaults. FleetValueError for another non-object or a value that does
  // not convert; "enabled" stands in for an absent "accept_pushes".
  static SweepConfig from_dict(const FleetJson& d);
  // The seven fields by name, in field order.
  FleetJson to_dict() const;
  friend bool operator==(const SweepConfig&, const SweepConfig&) = default;
};

// Where the configuration persists.
class FleetConfigStore {
 public:
  virtual ~FleetConfigStore() = default;
  // The stored object, or none when there is none or it is no object.
  virtual std::optional<FleetJson> load() = 0;
  virtual void save(const FleetJson& value) = 0;
};

// What the service does on the bridges.
class FleetTransport {
 public:
  virtual ~FleetTransport() = default;
  virtual bool available() = 0;
  virtual std::vector<HeardBadge> snapshot() = 0;
  virtual void acquire_lease() = 0;
  virtual void release() = 0;
  virtual void connect_exclusive(const std::string& mac, double timeout) = 0;
  // With discovery's default search time.
  virtual TargetBadge find_target_badge(const std::set<std::int64_t>& target_hws,
                                        const std::optional<std::string>& expect_mac) = 0;
  virtual void _disconnect_all(double settle_sec) = 0;
};
std::shared_ptr<FleetTransport> fleet_transport_over(std::shared_ptr<BridgeServiceTransport> transport);

// What the service uses of the badge firmware push service.
class FwPushPeer {
 public:
  virtual ~FwPushPeer() = default;
  virtual badge_fw_push_service::ListenerId add_listener(badge_fw_push_service::Listener cb) = 0;
  virtual void remove_listener(badge_fw_push_service::ListenerId id) = 0;
  virtual void handle_push(const FleetJson& payload) = 0;
  virtual void handle_cancel(const FleetJson& payload) = 0;
  virtual void set_bridge_rescue(badge_fw_push_service::BridgeRescue fn) = 0;
};
std::shared_ptr<FwPushPeer> push_peer_of(std::shared_ptr<badge_fw_push_service::BadgeFwPushService> service);

// The composition root's view of the service's neighbours.
struct FleetHost {
  // The pipeline's _mqtt_publish_event: true when a connected session took
  // the event.
  std::function<bool(const std::string& event_type, const FleetJson& event)> publish_event;
  // Stores the record {"event_type", "event", "timestamp"} of a push's start,
  // refusal or end that no connected session took, or whose connection ended
  // before the broker acknowledged it, for the next upload (on the thread
  // that ended the connection, then). Empty: such an event is dropped with a
  // line.
  std::function<void(const FleetJson& record)> keep_undelivered;
  std::function<std::shared_ptr<badge_fw_push_service::FidoActivity>()> fido_activity;
  std::function<std::shared_ptr<bridge::BridgeService>()> bridge_service;
  std::function<std::shared_ptr<FwPushPeer>()> push_service;
  // The machine information's "machine_id" (null when there is none).
  std::function<FleetJson()> machine_id;
  std::function<std::optional<bool>()> is_workstation_locked;
  // The credential-provider settings' lenient on/off reading.
  std::function<bool(const FleetJson* value, bool default_value)> as_bool;
  // The console's own settings document, or none.
  std::function<std::optional<FleetJson>()> qdm_settings;
  // Empty: the push service's module flag.
  std::function<bool()> is_push_active;
  // Empty: a BridgeServiceTransport over the bridge service.
  std::function<std::shared_ptr<FleetTransport>(const std::shared_ptr<bridge::BridgeService>&)> make_transport;
  const core::Clock* clock = nullptr;  // null: the system clock
  // Real time the last owner's release waits for the workers (each in a
  // bridge connect of up to MAX_CONNECT_TIMEOUT_SEC at worst).
  double close_wait_sec = WORKER_JOIN_BOUND_SEC;
};

using RescueRelease = std::function<void()>;

class FleetUpdaterService : public std::enable_shared_from_this<FleetUpdaterService> {
 public:
  // The owners' handle. When the last owner lets go, the service closes:
  // it cancels the push still running and waits at most
  // `host.close_wait_sec` for each worker; a worker still inside a call then
  // (a bridge connect) is named in the log and left to end on its own. Each
  // worker holds the service, which goes once the last of them has ended.
  static std::shared_ptr<FleetUpdaterService> create(FleetHost host);
  ~FleetUpdaterService();
  FleetUpdaterService(const FleetUpdaterService&) = delete;
  FleetUpdaterService& operator=(const FleetUpdaterService&) = delete;

  void attach_config_store(std::shared_ptr<FleetConfigStore> store);
  FleetJson set_config(const FleetJson& d);
  FleetJson handle_advertised_push(const FleetJson& payload);
  FleetJson snapshot_status() const;
  void stop();
  void run();

  bool _reporting_wanted(const SweepConfig& cfg) const;
  void _maybe_debug_push();
  std::pair<bool, std::string> _guard(const SweepConfig& cfg, const FleetJson& payload) const;
  bool _user_returned(const FleetJson& payload, const SweepConfig& cfg) const;
  bool _is_locked() const;
  void _execute(const std::string& command_id, const FleetJson& payload, const SweepConfig& cfg);
  std::pair<bool, std::string> _run_push(const std::string& serial, const FleetJson& url, const FleetJson& payload,
                                         const SweepConfig& cfg);
  FleetJson _reject(const FleetJson& command_id, const FleetJson& mac, const std::string& reason);
  void _finish(const FleetJson& command_id, const FleetJson& mac, bool success, const std::string& detail,
               const FleetJson& serial = nullptr, const FleetJson& from_fw = nullptr);
  void _report_advertised();
  void _ensure_transport();
  RescueRelease bridge_rescue_for_push(const std::string& badge_serial, double timeout_sec);
  // A push's own events: what no connected session took is kept for the
  // next upload.
  void _emit(const std::string& event_type, const FleetJson& event);
  // True when a connected session took the event.
  bool _emit_raw(const std::string& event_type, const FleetJson& event);

  // --- state (tests)
  std::string status() const;
  FleetJson last_result() const;
  std::shared_ptr<const SweepConfig> config() const { return _cfg.load(); }
  std::shared_ptr<FleetTransport> transport() const { return _transport.load(); }
  bool rescue_wired() const { return _rescue_wired.load(); }
  bool busy() const { return _busy.test(); }
  // Workers not yet reaped (alive or ended).
  std::size_t worker_count() const;
  const core::Clock& clock() const noexcept { return clock_; }

 private:
  explicit FleetUpdaterService(FleetHost host);
  struct Worker;
  // The last owner's release (see create).
  void close() noexcept;
  void set_status(std::string text);
  void reap_finished_workers();
  std::shared_ptr<FwPushPeer> push_peer() const;
  // A release of the rescue's hold: disconnect, release the lease, free _busy.
  RescueRelease make_release(std::string serial, std::shared_ptr<FleetTransport> transport);

  FleetHost host_;
  const core::Clock& clock_;
  std::atomic<std::shared_ptr<const SweepConfig>> _cfg;
  std::mutex _cfg_lock;  // serialises replacements of _cfg
  core::WaitEvent _stop{core::WaitEvent::Reset::manual};
  core::WaitEvent closing_{core::WaitEvent::Reset::manual};  // set by close
  std::atomic<std::shared_ptr<FleetTransport>> _transport;
  std::atomic_flag _busy = ATOMIC_FLAG_INIT;
  std::atomic<bool> _rescue_wired{false};
  mutable std::mutex state_mu_;  // guards status_, last_result_, current_push_
  std::string status_ = "idle";
  FleetJson last_result_ = FleetJson::object();
  std::optional<std::string> current_push_;  // the push command handed over now
  std::atomic<std::shared_ptr<FleetConfigStore>> _store;
  // Loop thread only.
  std::optional<core::Clock::MonoTime> _debug_push_t0;
  bool _debug_push_fired = false;

  mutable std::mutex workers_mu_;  // guards workers_; never held while joining
  std::vector<std::shared_ptr<Worker>> workers_;

  // The last advertised-badges report and the list it was built from. Heard
  // lists change little between reports (mostly signal and time stamp), so the
  // next report rewrites only what changed in the records already built.
  // Taken by one report at a time through report_busy_; a report that finds it
  // taken builds its own, so no report ever waits on another one's publish.
  std::atomic<bool> report_busy_{false};
  std::vector<HeardBadge> report_heard_;
  FleetJson report_body_;
};

}  // namespace talvenor::badge
