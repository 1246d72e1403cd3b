// The multi-bridge fleet orchestrator: one worker per bridge feeds a shared
// fleet view with what its bridge hears and takes from it, one at a time,
// the badge it hears best among those that need firmware or a clock set.
// The calling thread redraws a status panel about once a second.
//
//   FleetOrchestrator orch(keys, policy, {.mode = "update-service", .interrupt = &ctrl_c});
//   orch.run();
//
// Threads: FleetView serialises every operation under one re-entrant mutex
// (no device is touched under it); workers run on "bridge-<tail>" threads
// owned by the orchestrator; the status map has its own mutex, never held
// together with the view's. Intervals run on the monotonic clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "badge/firmware/badge_fleet_updater.h"
#include "bridge/bridge_mgmt_v2.h"
#include "core/clock.h"
#include "core/threads.h"
#include "core/wait_event.h"
#include "devices/upkeep/fw_push.h"
#include "devices/upkeep/fw_push_session.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::tools {

using badge::FailureRecord;
using badge::TargetVersion;
using badge::UpdatePolicy;
using badge::UpdateRecord;

inline constexpr double FRESH_SEC = 20.0;
inline constexpr std::size_t RECENT_EVENTS_MAX = 8;
inline constexpr double RECENT_WINDOW_SEC = 10.0;
inline constexpr std::size_t FAIL_REASON_CHARS = 28;

inline constexpr int PUSH_RECOVERY_ATTEMPTS = 25;
inline constexpr double RETRY_CONNECT_TIMEOUT = 12.0;
inline constexpr double ROUTES_TIMEOUT_SEC = 5.0;
inline constexpr double SCAN_FAIL_WAIT_SEC = 2.0;
inline constexpr double PUSH_RETRY_PAUSE_SEC = 1.0;
inline constexpr std::int64_t ANY_HW_LAST = 99999;

inline constexpr double RENDER_WAIT_SEC = 1.0;
inline constexpr double JOIN_FLOOR_SEC = 15.0;
inline constexpr double JOIN_EXTRA_SEC = 15.0;

// ---------------------------------------------------------------- labels

// The last `n` characters after the key's last backslash; "bridge?" for an
// absent or empty key.
std::string key_tail(const std::optional<std::string>& key, std::size_t n = 12);
// The address without ":", cut to its first 8 characters.
std::string _mac8(std::string_view mac);

// ---------------------------------------------------------------- view

// One bridge's latest reading of a badge: signal (dBm) and time (seconds).
struct RssiReading {
  int rssi = 0;
  double ts = 0.0;
};

// What the run knows of one badge.
struct _Badge {
  std::optional<std::int64_t> hw;
  std::optional<std::string> fw;
  std::optional<int> rtc_min;
  std::string name;
  double last_seen = 0.0;
  // Bridge key to its latest reading; few bridges, so a flat list.
  std::vector<std::pair<std::string, RssiReading>> rssi_by_bridge;

  const RssiReading* reading_of(std::string_view bkey) const;
};

// One job handed to one bridge: "fw" or "time".
struct Assignment {
  std::string mac;
  std::string kind;
  std::optional<std::int64_t> hw;
  std::optional<std::string> fw;
  int rssi = 0;

  bool operator==(const Assignment&) const = default;
};

struct CompleteOptions {
  std::optional<std::string> serial;
  std::optional<std::string> from_fw;
  std::optional<std::string> to_fw;
  std::string reason;
  bool soft = false;
};

// Version text to badge count, in order of first appearance.
using VersionCounts = std::vector<std::pair<std::string, std::int64_t>>;

struct FleetSnapshot {
  std::int64_t seen = 0;
  std::int64_t recent_10s = 0;
  std::int64_t updated = 0;
  std::int64_t failed = 0;
  std::int64_t in_flight = 0;
  std::int64_t clocks_wrong = 0;
  std::int64_t time_set = 0;
  // Hardware revision to its version counts, in order of first appearance.
  std::vector<std::pair<std::int64_t, VersionCounts>> dist;
  std::vector<std::string> recent;  // oldest first
};

// The shared memory of one fleet run. Every operation holds `_lock`; the
// public maps may be read only under it.
class FleetView {
 public:
  using NowFn = std::function<double()>;
  // The PC's time of day for the clock policy and for stored clocks.
  using WallFn = std::function<std::time_t()>;

  explicit FleetView(UpdatePolicy policy, double fresh_sec = FRESH_SEC, NowFn now_fn = badge::monotonic_seconds,
                     WallFn wall_fn = nullptr);

  void observe(const std::string& bkey, const std::string& mac, std::optional<std::int64_t> hw,
               std::optional<std::string> fw, int rssi, const std::string& name, std::optional<int> rtc_min);
  std::optional<Assignment> assign(const std::string& bkey, bool set_time);
  void complete(const std::string& mac, const std::string& kind, bool ok, const CompleteOptions& options = {});
  std::size_t updated_count() const;
  std::size_t time_set_count() const;
  FleetSnapshot snapshot(int threshold) const;

  // Under assign()'s hold of the lock.
  std::optional<Assignment> _pick(const std::string& bkey, double now, std::string_view kind) const;
  static badge::Obs _obs_for(const _Badge& b, std::string_view bkey);

  const UpdatePolicy policy;
  const NowFn _now;
  const double fresh_sec;
  mutable std::recursive_mutex _lock;
  badge::InsertionMap<_Badge> badges;
  badge::FailuresMap failures;
  badge::TimeSetMap time_set;
  badge::AttemptsMap set_attempts;
  std::unordered_set<std::string> done;
  badge::InsertionMap<std::string> claimed;
  badge::InsertionMap<UpdateRecord> updated;
  std::deque<std::string> recent;

 private:
  std::optional<std::time_t> wall() const;
  void add_event(std::string line);

  const WallFn wall_fn_;
};

// ---------------------------------------------------------------- tunnel push

// Reads the DFU package, pushes it through a fresh busy-retrying tunnel
// session in 512-byte chunks and applies it at once (mode 0). The package's
// version, or none. Errors pass unchanged; no APPLY follows a failed push.
std::optional<std::string> _tunnel_push_and_apply(devices::MgmtHidClient& client, std::int64_t route_id,
                                                  const std::string& zip_path,
                                                  devices::ProgressCallback on_progress = nullptr);
// The same over any tunnel client, with the session's clock and sleeper.
std::optional<std::string> _tunnel_push_and_apply(std::shared_ptr<devices::FwTunnelClient> client,
                                                  std::int64_t route_id, const std::string& zip_path,
                                                  devices::ProgressCallback on_progress = nullptr,
                                                  const core::Clock* clock = nullptr,
                                                  core::Sleeper* sleeper = nullptr);

// ---------------------------------------------------------------- worker

using StatusFn = std::function<void(const std::string& key, const std::string& status)>;
using LogFn = std::function<void(const std::string& line)>;
using PushAndApplyFn = std::function<std::optional<std::string>(
    const bridge::MgmtClientPtr& client, std::int64_t route_id, const std::string& zip_path,
    devices::ProgressCallback on_progress)>;

// A route: the client that reaches the badge's tunnel and the route id.
struct Route {
  bridge::MgmtClientPtr client;
  std::int64_t route_id = 0;
};

// How a worker reaches its devices; every member may be left empty.
struct WorkerDeps {
  std::shared_ptr<badge::FleetBridge> bridge;  // null: a StandaloneBridge for the key
  // The management client of the bridge's debug device; empty: the process's
  // cache for the StandaloneBridge's device.
  std::function<bridge::MgmtClientPtr()> client_for;
  // A client's routes; empty: its cached_routes.
  std::function<devices::RouteList(devices::MgmtHidClient& client, double timeout)> cached_routes;
  PushAndApplyFn push_and_apply;  // empty: _tunnel_push_and_apply
  // Sets the clock of a found badge; empty: badge::set_badge_time on its CTAP device.
  std::function<bool(const badge::BadgeDevicePtr& device)> set_badge_time;
  const core::Clock* clock = nullptr;  // stop-event waits; null: the system clock
  // The pause after a failed push; null: a wait on the run's stop event (the
  // system sleeper outside a run).
  core::Sleeper* sleeper = nullptr;
};

struct WorkerSettings {
  std::string mode;
  double scan_secs = badge::DEFAULT_SCAN_SECS;
  double connect_timeout = badge::DEFAULT_CONNECT_TIMEOUT;
  bool set_time = true;
};

class BridgeWorker {
 public:
  BridgeWorker(std::string key, FleetView& view, const UpdatePolicy& policy, WorkerSettings settings,
               std::counting_semaphore<>& push_slots, StatusFn on_status, LogFn log, WorkerDeps deps = {});

  // Listens, takes jobs and does them until `stop` is set; then drops every
  // badge link of the bridge. An error that left a cycle leaves here after that.
  void run(core::WaitEvent& stop);

  void _on_adv(const std::string& mac, std::optional<std::int64_t> hw, std::optional<std::string> fw, int rssi,
               const std::string& name, std::optional<int> rtc_min = std::nullopt);
  void _execute(const Assignment& a);
  void _do_fw(const Assignment& a);
  void _do_time(const Assignment& a);
  std::pair<bool, std::string> _push_with_recovery(const Assignment& a, const TargetVersion& target);
  std::optional<Route> _connect_and_route(const std::string& mac, double timeout);
  std::optional<Route> _resolve_route(const std::string& mac);
  void _prog(const devices::PushProgress& p);
  void _status(const std::string& text);
  static void _safe_close(const badge::BadgeDevicePtr& device) noexcept;

  const std::string key;
  FleetView& view;
  const UpdatePolicy& policy;
  const std::string mode;
  const double scan_secs;
  const double connect_timeout;
  const bool set_time;
  std::counting_semaphore<>& push_slots;
  const StatusFn on_status;
  const LogFn log;
  const std::shared_ptr<badge::FleetBridge> bridge;

 private:
  bridge::MgmtClientPtr client_for();
  bool stop_requested() const { return stop_ != nullptr && stop_->is_set(); }

  WorkerDeps deps_;
  bridge::MgmtClientPtr _client;  // touched only by the worker's thread
  core::WaitEvent* stop_ = nullptr;
  // The running job has reported to the view.
  bool completed_ = false;
};

// ---------------------------------------------------------------- orchestrator

struct OrchestratorOptions {
  std::string mode = "update-service";
  double scan_secs = badge::DEFAULT_SCAN_SECS;
  double connect_timeout = badge::DEFAULT_CONNECT_TIMEOUT;
  bool set_time = true;
  std::optional<std::int64_t> stop_after;
  std::optional<std::int64_t> stop_after_set;
  std::optional<std::int64_t> max_pushes;
  std::function<void(const std::string& panel)> on_render;  // empty: badge::_console_repaint
  LogFn log;                                                // empty: a line on standard output
  // Set by the caller's Ctrl+C listener: the loop stops the workers and returns.
  core::WaitEvent* interrupt = nullptr;
  // Per-key device access for the workers; empty: the defaults.
  std::function<WorkerDeps(const std::string& key)> worker_deps;
  // The view's time sources; empty: the monotonic clock and the PC's time.
  FleetView::NowFn view_now;
  FleetView::WallFn view_wall;
};

class FleetOrchestrator {
 public:
  FleetOrchestrator(std::vector<std::string> keys, UpdatePolicy policy, OrchestratorOptions options = {});
  // Joins the worker threads still running (they end at their next stop test).
  ~FleetOrchestrator();
  FleetOrchestrator(const FleetOrchestrator&) = delete;
  FleetOrchestrator& operator=(const FleetOrchestrator&) = delete;

  void run();
  void _set_status(const std::string& key, const std::string& text);
  void _render(bool final = false);
  std::string render_panel() const;
  // Seconds each join waits: max(connect_timeout, 15) + 15.
  double join_timeout_sec() const;

  const std::vector<std::string> keys;
  const UpdatePolicy policy;
  const std::string mode;
  const bool set_time;
  const std::optional<std::int64_t> stop_after;
  const std::optional<std::int64_t> stop_after_set;
  const double _connect_timeout;
  const LogFn log;
  const std::function<void(const std::string&)> on_render;
  FleetView view;
  const std::int64_t max_pushes;
  std::counting_semaphore<> _push_slots;
  core::WaitEvent _stop{core::WaitEvent::Reset::manual};
  std::vector<std::unique_ptr<BridgeWorker>> workers;

 private:
  bool interrupted() const { return interrupt_ != nullptr && interrupt_->is_set(); }

  core::WaitEvent* interrupt_;
  mutable std::mutex _status_lock;  // guards _status only
  std::vector<std::pair<std::string, std::string>> _status;
  std::vector<core::NamedThread> threads_;
};

}  // namespace talvenor::tools
