// The supervisor: the service process's only composition root.
//
// run() hardens the process, upgrades the local database, moves logging onto
// its queue, builds every long-lived component, runs each on a supervised
// thread, restarts threads that end (backing off when one keeps ending) and,
// on a stop request, stops everything in order.
//
// Components are held in `Components`, one atomic shared pointer each, and
// every callback handed out reads the slot when it is called, so a callback
// made early always sees the current component.
//
// The supervised part (threads, 5-second check, main loop, ordered stop) is
// ThreadSupervisor, driven by an injected clock and sleeper so tests run it
// without waiting real seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_service.h"
#include "bridge/bridge_update_monitor.h"
#include "core/clock.h"
#include "core/threads.h"
#include "devices/manager/device_registry_v2_adapter.h"
#include "devices/pipe/named_pipe.h"
#include "local/control_pipe.h"
#include "logon/pipe/cp_server_supervisor.h"
#include "logon/sessions/logonui_recycler.h"
#include "logon/presence/walkaway_lock_watch.h"
#include "logon/sessions/monitor_users_async.h"
#include "logon/sessions/monitor_webauthn.h"
#include "service/enrollment_adapter.h"
#include "service/monitor_all_update.h"

namespace talvenor::bridge {
class BridgeDeviceRegistryMonitor;
class BridgeService;
struct BridgeServiceDeps;
}
namespace talvenor::badge {
class FleetUpdaterService;
class BadgeUsbMonitor;
struct DirectBadgeRecord;
}
namespace talvenor::durer {
class QCMDurerService;
}
namespace talvenor::events {
class EventProcessor;
class PipelineBridgeService;
}
namespace talvenor::settings::registry_settings {
class Watcher;
}
namespace talvenor::local::local_jobs {
class JobRunner;
}
namespace talvenor::logon::cp_badge_names {
class BadgeNameCache;
}
namespace talvenor::monitors::monitor_unified {
class UnifiedDeviceMonitor;
}

namespace talvenor::service {

inline constexpr std::string_view SUPERVISOR_LOGGER = "talvenor_durer.monitor_all";

// The stop predicate polled by the main loop.
using ShouldStop = std::function<bool()>;
// The service's status report, called once with SERVICE_RUNNING (4).
using ServiceStatusFn = std::function<void(std::uint32_t state)>;

// Ctrl+C (or SIGTERM) in the console modes. Raised on the signal-listener
// thread; cuts the supervisor's pauses short. In the main loop it counts as a
// stop request; before it, run() ends with KeyboardInterrupt.
class ConsoleInterrupt {
 public:
  void raise() { signal_.request_stop(); }
  bool raised() const { return signal_.stop_requested(); }
  core::StopSignal& signal() { return signal_; }

 private:
  core::StopSignal signal_;
};

class KeyboardInterrupt : public std::runtime_error {
 public:
  KeyboardInterrupt() : std::runtime_error("KeyboardInterrupt") {}
};

struct SupervisorTiming {
  using Duration = core::Clock::Duration;
  Duration start_check = std::chrono::seconds(5);
  Duration heartbeat = std::chrono::seconds(10);
  // How often the loop gives the heap's free pages back to the system.
  Duration heap_trim = std::chrono::seconds(10);
  Duration loop_pause = std::chrono::milliseconds(500);
  Duration restart_pause = std::chrono::seconds(1);
  Duration crash_loop_window = std::chrono::seconds(60);  // CRASH_LOOP_WINDOW_SEC
  std::size_t crash_loop_threshold = 5;                   // CRASH_LOOP_THRESHOLD
  Duration crash_loop_backoff = std::chrono::seconds(30);  // CRASH_LOOP_BACKOFF_SEC
  // The join phase waits on real threads, so it runs on the real clock.
  Duration join_timeout = std::chrono::seconds(5);
  Duration join_budget = std::chrono::seconds(5);
};

// One row of the thread table: its name (used in every log line) and the
// component's blocking run() and its stop().
struct SupervisedEntry {
  std::string name;
  std::function<void()> target;
  std::function<void()> stop;
  // What a running component waits for before it can do its work (a folder
  // it must refuse), said by the start check; empty, or none: nothing.
  std::function<std::optional<std::string>()> waiting_for;
};

// Steps of the ordered stop around the component stops; each is absent while
// its component is not part of the build.
struct StopHooks {
  // First of all: the console broker connection starts no connect from here
  // on and ends the one under way, so a broker that swallows packets holds
  // no publisher of the stop.
  std::function<void()> stop_mqtt_connects;
  std::function<void()> stop_qcm_durer;
  std::function<void()> walkaway_uninstall;
  // The diagnostics Entra probe: its "entra-probe" thread stopped and joined.
  std::function<void()> stop_entra_probe;
  // The USB badge monitor, after the rows: its ticks and arrivals reach the badge
  // link sessions, which after_join shuts down.
  std::function<void()> stop_badge_usb_monitor;
  // Last in every case: the bridge device registry's stop, whether or not
  // its monitor ran.
  std::function<void()> stop_bridge_registry;
  // After the threads are joined: the owned workers of modules the threads used.
  // `every_thread_joined` is false when a thread outlived the join's budget: it may
  // still write, so what it writes to stays open.
  std::function<void(bool every_thread_joined)> after_join;
};

// A pipe the start check says the state of: its name in the lines, and what
// is wrong with it ("waits for <what>", "is not running"), none once bound.
struct PipeCheck {
  std::string name;
  std::function<std::optional<std::string>()> trouble;
};

struct SupervisorOptions {
  const core::Clock* clock = nullptr;  // monotonic time of the loop; null: the system clock
  core::Sleeper* sleeper = nullptr;    // null: a sleeper cut short by `interrupt`
  ConsoleInterrupt* interrupt = nullptr;
  SupervisorTiming timing;
  // Called on the supervising thread once every thread has been started
  // (the start-up benchmark measures up to here).
  std::function<void()> on_threads_started;
  // Called on the supervising thread once the start check has passed, before the main loop.
  std::function<void()> on_running;
  // Called by the main loop once every heap-trim interval; null: platform::give_back_free_heap.
  std::function<void()> give_back_heap;
  // Said at the start check, one line each: bound (INFO) or its trouble (ERROR).
  std::vector<PipeCheck> pipes;
};

// The body of every supervised thread: logs its start, runs `target`, logs a
// failure with its trace (the failure ends this thread only) and its exit.
void _thread_runner(const std::string& name, const std::function<void()>& target);

class ThreadSupervisor {
 public:
  ThreadSupervisor(std::vector<SupervisedEntry> starts, StopHooks hooks, SupervisorOptions options);
  // Threads still running are let go (daemon threads end with the process).
  ~ThreadSupervisor();
  ThreadSupervisor(const ThreadSupervisor&) = delete;
  ThreadSupervisor& operator=(const ThreadSupervisor&) = delete;

  // Starts the threads, pauses for the start check, reports SERVICE_RUNNING
  // when `report` is given and every thread lives (false, without stopping
  // anything, when one is dead), runs the main loop until a stop request or
  // an interrupt, then stops in order. True after a clean ordered stop, false
  // when a component's stop failed. KeyboardInterrupt when interrupted
  // before the main loop; another failure inside the loop is passed on after
  // the stop steps.
  bool supervise(const ShouldStop& should_stop, const ServiceStatusFn& report = {});

  // For tests, from the supervising thread only (a sleeper or a stop
  // predicate): whether the named thread is running, and how often it was
  // restarted.
  bool is_alive(std::string_view name) const;
  std::size_t restart_count(std::string_view name) const;
  std::size_t thread_count() const { return slots_.size(); }

 private:
  struct Slot {
    SupervisedEntry entry;
    core::NamedThread thread;
    std::size_t restarts = 0;
  };
  void start_thread(Slot& slot);
  bool pause(core::Clock::Duration d);
  bool interrupted() const;
  bool ordered_stop_steps();
  // True when every thread ended within the join's budget.
  bool join_phase();
  void let_go();

  std::vector<Slot> slots_;
  StopHooks hooks_;
  SupervisorOptions options_;
  const core::Clock& clock_;
  std::unique_ptr<core::Sleeper> own_sleeper_;
  core::Sleeper* sleeper_;
};

// The components that run() builds. Each later component gets its slot here,
// in the order of assembly.
struct Components {
  std::atomic<std::shared_ptr<events::EventProcessor>> eventProcessor;
  std::atomic<std::shared_ptr<logon::monitor_users_async::UserMonitor>> userMonitor;
  // The installer version monitor (row "MsiMonitor").
  std::atomic<std::shared_ptr<MsiMonitorComponent>> msiMonitor;
  // The reader-event pipe server (row "NamedPipe").
  std::atomic<std::shared_ptr<devices::named_pipe::Server>> namedPipe;
  // The sign-in event monitor (the pipeline's WebAuthn handler).
  std::atomic<std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor>> webauthnMonitor;
  std::atomic<std::shared_ptr<EnrollmentServiceAdapter>> enrollmentService;
  // The fleet updater (row "FleetUpdater"); also the pipeline's slot.
  std::atomic<std::shared_ptr<badge::FleetUpdaterService>> fleetUpdater;
  std::atomic<std::shared_ptr<settings::registry_settings::Watcher>> registrySettingsWatcher;
  // The unified device monitor, always built; its row runs only with version 2 off.
  std::atomic<std::shared_ptr<monitors::monitor_unified::UnifiedDeviceMonitor>> unifiedDeviceMonitor;
  std::atomic<std::shared_ptr<bridge::BridgeDeviceRegistryMonitor>> deviceRegistryMonitor;
  std::atomic<std::shared_ptr<bridge::BridgeService>> bridgeService;
  // Badges on USB; not supervised: the ordered stop stops it after the rows.
  std::atomic<std::shared_ptr<badge::BadgeUsbMonitor>> badgeUsbMonitor;
  // Declared after the pipeline, so it is dropped (and its thread joined)
  // before the pipeline.
  std::atomic<std::shared_ptr<logon::logonui_recycler::LogonUiRecycler>> logonUiRecycler;
  // The logon pipe-server supervisor and the server it runs; dropped before
  // the pipeline too.
  std::atomic<std::shared_ptr<logon::cp_server_supervisor::CpServerSupervisor>> cpServerSupervisor;
  // The local control pipe and its job runner (not in the thread table; run()
  // drops the server on its own thread before the other components).
  std::atomic<std::shared_ptr<local::local_jobs::JobRunner>> localJobs;
  std::atomic<std::shared_ptr<local::control_pipe::ControlPipeServer>> controlPipe;
  // The certificate-management agent host (stopped first by the ordered stop).
  std::atomic<std::shared_ptr<durer::QCMDurerService>> qcmDurer;
  // Device registry version 2 on: the version 1 monitors are built but not run.
  std::atomic<bool> use_v2_registry{true};
  // The device-registry adapter, always built; its row runs only with version 2 on.
  std::atomic<std::shared_ptr<devices::DeviceRegistryV2Adapter>> deviceRegistryV2Adapter;
};

// The device registry version 2 switch: on unless TALVENOR_DEVICE_REGISTRY_V2
// holds, trimmed and lower-cased, "0", "false", "off" or "no" (the adapter's
// is_enabled over `env`, the process environment when empty).
bool _device_registry_v2_enabled(const devices::EnvReader& env = {});

// The registry settings watcher of run(), not started: its interval is the
// default 60 s and its callback is the pipeline's reapply_settings, read from
// `components` at each call (nothing while no pipeline is held). It keeps no
// owning reference to `components`, so it can live in them.
std::shared_ptr<settings::registry_settings::Watcher> make_registry_settings_watcher(
    const std::shared_ptr<Components>& components, const core::Clock& clock = core::system_clock());

// The thread table of the components that exist, in the supervisor's order
// ("UserMonitor", "MsiMonitor", "NamedPipe", "EventProcessor",
// "BridgeService", "WebAuthNMonitor", "EnrollmentService", "FleetUpdater",
// then the device-registry rows: "UnifiedDeviceMonitor" and
// "BridgeDeviceRegistryMonitor" while registry version 2 is off, "DeviceRegistryV2Adapter" last while it is on); each row reads
// its slot when it runs.
std::vector<SupervisedEntry> build_thread_table(const std::shared_ptr<Components>& components);

// The start-up steps of run() that act on the process and the machine. Each
// one left empty is the real step; tests put fakes in to drive the real
// sequence.
struct StartupSteps {
  // Process hardening: standard streams, the HTTPS context, the trust-store
  // guard, certificate-API telemetry, the cloud-sync gate and its watcher.
  // Each part is optional: its failure is ignored.
  std::function<void()> harden;
  std::function<void()> upgrade_db;
  std::function<void(int log_level)> setup_logging;
  std::function<void()> log_gate_state;
  std::function<void()> start_watchdog;
  std::function<std::shared_ptr<events::EventProcessor>()> make_event_processor;
  // Installs the pipeline as the presence lock's event sink.
  std::function<void(const std::shared_ptr<events::EventProcessor>&)> install_presence_lock_sink;
  // The user session monitor reporting to the pipeline (none without one).
  // The reader-event pipe server (none: no "NamedPipe" row); empty: the
  // server with keepalives on.
  std::function<std::shared_ptr<devices::named_pipe::Server>()> make_named_pipe;
  std::function<std::shared_ptr<logon::monitor_users_async::UserMonitor>(
      const std::shared_ptr<events::EventProcessor>&)>
      make_user_monitor;
  // The installer version monitor (none without a pipeline).
  std::function<std::shared_ptr<MsiMonitorComponent>(const std::shared_ptr<events::EventProcessor>&)>
      make_msi_monitor;
  // The sign-in event monitor reporting to the pipeline (none without one).
  std::function<std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor>(
      const std::shared_ptr<events::EventProcessor>&)>
      make_webauthn_monitor;
  // The unified device monitor reporting to the pipeline and the pipe server
  // (none: no row); empty: the monitor over the machine's devices.
  std::function<std::shared_ptr<monitors::monitor_unified::UnifiedDeviceMonitor>(
      const std::shared_ptr<events::EventProcessor>&, const std::shared_ptr<devices::named_pipe::Server>&)>
      make_unified_device_monitor;
  // The bridge registry's log monitor, and the registry's stop that ends the
  // ordered stop (both over the process's registry when empty).
  std::function<std::shared_ptr<bridge::BridgeDeviceRegistryMonitor>()> make_device_registry_monitor;
  // The device-registry adapter over the pipeline and the pipe server (none: no
  // row); empty: the adapter with the production links.
  std::function<std::shared_ptr<devices::DeviceRegistryV2Adapter>(
      const std::shared_ptr<events::EventProcessor>&, const std::shared_ptr<devices::named_pipe::Server>&)>
      make_device_registry_v2_adapter;
  std::function<void()> stop_bridge_registry;
  // The logon-screen recycler reporting to the pipeline, not started.
  std::function<std::shared_ptr<logon::logonui_recycler::LogonUiRecycler>(
      const std::shared_ptr<events::EventProcessor>&)>
      make_logonui_recycler;
  // The bridge service reporting to the pipeline (none without one).
  std::function<std::shared_ptr<bridge::BridgeService>(const std::shared_ptr<events::EventProcessor>&)>
      make_bridge_service;
  // Installs the walk-away lock over the built components.
  std::function<void(const std::shared_ptr<Components>&)> install_walkaway;
  // The logon pipe server's builder for the pipe-server supervisor (none
  // without a server); empty: build_server over the bridge service and the pipeline.
  std::function<std::shared_ptr<logon::CpBridgeServer>(const std::shared_ptr<Components>&)> build_cp_server;
  // The control pipe's job factories; empty: the service's own (monitor_all_jobs).
  std::function<local::control_pipe::JobFactories()> job_factories;
  // The USB badge monitor over the two handlers, not started (none: no monitor);
  // empty: the monitor over the machine's HID devices.
  std::function<std::shared_ptr<badge::BadgeUsbMonitor>(
      std::function<void(const std::string& kind, const badge::DirectBadgeRecord& record)> on_event,
      std::function<void()> on_tick)>
      make_badge_usb_monitor;
  // Starts the certificate-management agent host (empty: the module's).
  std::function<std::shared_ptr<durer::QCMDurerService>(std::function<bool()> should_stop)> start_qcm_durer;
};

// ---- the bridge service's pieces (monitor_all_bridge.cpp)

// Where _fetch_bridge_settings looks; empty members are the real ones (the
// settings cache, the cloud-sync gate, the machine identifier, the console
// request, the environment).
struct BridgeSettingsSources {
  std::function<std::optional<nlohmann::ordered_json>()> cached;
  std::function<bool()> allowed;
  std::function<std::string()> machine_id;
  std::function<std::optional<nlohmann::ordered_json>(const std::string& machine_id, std::stop_token cancel)> fetch;
  std::function<std::optional<std::string>(const char* name)> getenv;
};

// The bridge service's settings callback: the effective bridge settings from
// the cache, else (cloud sync allowed) from the console; TALVENOR_FORCE_HARVEST_ADV
// "1" forces harvest_advertisements on. None when empty. Never throws. A stop
// on `cancel` ends the console fetch, or the wait on another's, at once.
std::optional<nlohmann::ordered_json> _fetch_bridge_settings(const std::optional<std::string>& device_id,
                                                             const BridgeSettingsSources& sources = {},
                                                             std::stop_token cancel = {});
// The settings window's bridge list: one record per connected bridge, in
// the service's order (empty without a service).
nlohmann::ordered_json _bridge_snapshot(const bridge::BridgeService* service);
// The bridge service over the pipeline's handlers and _fetch_bridge_settings,
// whose fetches end at the service's stop (deps.cancel); none without a
// pipeline.
std::shared_ptr<bridge::BridgeService> make_bridge_service(const std::shared_ptr<events::EventProcessor>& ep,
                                                           bridge::BridgeServiceDeps deps);
// The bridge service's firmware update monitor over `pass_io` (the
// machine's bridges: bridge::hid_pass_io()).
bridge::UpdateMonitorFactory firmware_update_monitor_factory(bridge::PassIo pass_io);
// The service as the pipeline sees it (also stoppable and counted by the
// remote commands); none without a service.
std::shared_ptr<events::PipelineBridgeService> pipeline_bridge_view(std::shared_ptr<bridge::BridgeService> service);

// ---- the local control pipe block (monitor_all_control.cpp)

// The topology provider's small cache, shared by its calls for one run.
struct TopologyCache {
  std::mutex mu;  // guards the members below
  std::optional<core::Clock::MonoTime> conn_at;  // the last connected-badge read; none yet
  nlohmann::ordered_json conn;  // its result: slot map, {} without a bridge, null on failure
  std::shared_ptr<logon::cp_badge_names::BadgeNameCache> names;
};
// The settings window's device topology from the logon roster while the
// logon pipe server runs, else from the bridges' own advertisements and
// connected badges (read at most once every 3.0 s of the monotonic clock).
nlohmann::ordered_json _topology(const std::shared_ptr<Components>& components, TopologyCache& cache,
                                 const core::Clock& clock = core::system_clock());
// The settings window's release listing: the catalog's listing of a kind's
// channel, by name or custom address. Throws the catalog's errors.
nlohmann::ordered_json _catalog_listing(const nlohmann::ordered_json& kind, const nlohmann::ordered_json& channel,
                                        const nlohmann::ordered_json& hw_version,
                                        const std::optional<std::string>& url);
// The start check's lines for the reader-event and control pipes the components hold.
void add_pipe_checks(std::vector<PipeCheck>& pipes, const std::shared_ptr<Components>& c);
// The control pipe server over the components (not started).
std::shared_ptr<local::control_pipe::ControlPipeServer> make_control_pipe(
    const std::shared_ptr<Components>& components, std::shared_ptr<local::local_jobs::JobRunner> jobs,
    local::control_pipe::JobFactories factories);

// ---- the start-up table of optional collaborators

// One collaborator the composition binds: a component, or a hook of one module
// fed by another. Unbound rows say why (on Linux, or in this run).
struct CollaboratorRow {
  std::string name;
  bool bound = false;
  std::string why;  // empty when bound
  friend bool operator==(const CollaboratorRow&, const CollaboratorRow&) = default;
};

// The rows in the order run() binds them; a name noted again replaces its row.
class CollaboratorTable {
 public:
  void note(std::string_view name, bool bound, std::string_view why_not = {});
  void bound(std::string_view name) { note(name, true); }
  void unavailable(std::string_view name, std::string_view why) { note(name, false, why); }
  const std::vector<CollaboratorRow>& rows() const { return rows_; }
  // One line per row: "COLLABORATOR <name>: bound" or "COLLABORATOR <name>:
  // unavailable (<why>)", after a head line with the counts.
  std::vector<std::string> lines() const;

 private:
  std::vector<CollaboratorRow> rows_;
};

// Collaborators that Linux has none of; each row is unavailable with its reason.
const std::vector<CollaboratorRow>& linux_unavailable_collaborators();

struct RunOptions {
  SupervisorOptions supervisor;
  StartupSteps steps;
  // Rows added after the built table (tests).
  std::vector<SupervisedEntry> extra_entries;
  // Called once with the collaborator table, when it is logged (tests).
  std::function<void(const std::vector<CollaboratorRow>&)> on_collaborators;
};

// The supervisor. Returns false when the database upgrade or the logging
// set-up fails, or when `resportServiceStatus` is given and a thread is dead
// at the start check; true after the ordered stop (false when a component's
// stop failed). Ctrl+C before the main loop: KeyboardInterrupt.
bool run(const ShouldStop& should_stop, const ServiceStatusFn& resportServiceStatus = {},
         RunOptions options = {});

// Threads of the process right now (every thread, ours or not).
std::size_t process_thread_count();

}  // namespace talvenor::service
