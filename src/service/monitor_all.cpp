#include "service/monitor_all.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "badge/badge_fleet_transport.h"
#include "badge/firmware/badge_fleet_updater.h"
#include "badge/firmware/badge_fleet_service.h"
#include "badge/firmware/badge_fw_push_service.h"
#include "badge/firmware/badge_fw_push_tunnel.h"
#include "bridge/badge_tunnel_ops.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_crash_schedule.h"
#include "bridge/bridge_device_registry.h"
#include "bridge/bridge_fw_trust.h"
#include "bridge/bridge_service.h"
#include "cloud/machine/auth_capabilities.h"
#include "core/database_failure.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/version.h"
#include "devices/pipe/pipe_guard.h"
#include "devices/upkeep/badge_settings_sync.h"
#include "devices/upkeep/badge_time_sync.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/manager/device_protocol.h"
#include "devices/manager/device_registry_v2_adapter.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "devices/protocol/factory_commands.h"
#include "badge/link/badge_usb_monitor.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badge/link/badgelink_transport.h"
#include "cloud/mqtt/mqtt_connection.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/error_ring.h"
#include "durer/web/qcm_integration.h"
#include "events/badge_fw_push.h"
#include "monitors/monitor_unified.h"
#include "events/database_config.h"
#include "events/diagnostics_view.h"
#include "events/event_processor.h"
#include "events/fleet_updater_events.h"
#include "events/key_value_config_store.h"
#include "logon/pipe/cp_settings_apply.h"
#include "logon/sessions/monitor_users.h"
#include "settings/settings_cache.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/names/cp_badge_names.h"
#include "logon/presence/cp_presence_lock.h"
#include "machine/computer_info.h"
#include "events/session.h"
#include "events/store_retry.h"
#include "platform/registry.h"
#include "platform/heap_trim.h"
#include "platform/process_layers.h"
#include "platform/service_host.h"
#include "platform/std_streams.h"
#include "platform/tls_context.h"
#include "service/badgelink_wiring.h"
#include "service/cert_telemetry.h"
#include "service/io_hardening.h"
#include "service/logon_side.h"
#include "service/monitor_all_jobs.h"
#include "service/service_logging.h"
#include "service/trust_guard.h"
#include "settings/qdm_gate.h"
#include "settings/registry_settings.h"
#include "local/local_jobs.h"

namespace talvenor::service {

namespace lg = core::logging;
namespace py = core::pytext;

namespace {

lg::Logger& logger() { return lg::get_logger(SUPERVISOR_LOGGER); }

// A console line: standard output, shown only in the console modes.
void console(std::string_view line) { platform::print_stdout(line); }

// The bridge service's crash harvesting: one process-wide harvester on the
// default cache, reached by the process-wide crash schedule.
void install_bridge_crash_harvester() {
  static const auto harvester = std::make_shared<devices::CrashHarvester>();
  bridge::BridgeCrashHarvester h;
  h.is_already_reported = [](const std::string& hash) { return harvester->is_already_reported(hash); };
  h.submit_crash_url = [](const std::string& url) { return devices::CrashHarvester::submit_crash_url(url); };
  h.mark_reported = [](const std::string& hash, const std::string& url, const std::string& serial) {
    harvester->mark_reported(hash, url, serial);
  };
  h.notify_crash_reported = [](const std::string& serial, const std::string& url) {
    devices::crash_harvester::_notify_crash_reported(serial, url);
  };
  bridge::bridge_crash_schedule().set_harvester(std::move(h));
}

std::string names_repr(const std::vector<std::string>& names) {
  py::PyList list;
  for (const auto& n : names) list.emplace_back(n);
  return py::repr(py::PyValue(std::move(list)));
}

double seconds(core::Clock::Duration d) { return std::chrono::duration<double>(d).count(); }

// The failure being handled, as one line.
std::string current_error() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The failure being handled, as the trace lines of a log record.
std::string current_exception_text() {
  lg::Record r;
  lg::describe_current_exception(r);
  return r.exc_text;
}

}  // namespace

// ---------------------------------------------------------------- _thread_runner

void _thread_runner(const std::string& name, const std::function<void()>& target) {
  auto& log = logger();
  log.info("THREAD %s: starting", name);
  console("THREAD " + name + ": starting");
  try {
    target();
  } catch (...) {
    log.exception("THREAD %s: crashed with unhandled exception", name);
    console("THREAD " + name + ": crashed with unhandled exception (see logs)");
  }
  log.info("THREAD %s: exiting", name);
  console("THREAD " + name + ": exiting");
}

// ---------------------------------------------------------------- ThreadSupervisor

ThreadSupervisor::ThreadSupervisor(std::vector<SupervisedEntry> starts, StopHooks hooks, SupervisorOptions options)
    : hooks_(std::move(hooks)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : core::system_clock()) {
  slots_.reserve(starts.size());
  for (auto& e : starts) slots_.push_back(Slot{std::move(e), core::NamedThread{}, 0});
  if (options_.sleeper) {
    sleeper_ = options_.sleeper;
  } else if (options_.interrupt) {
    own_sleeper_ = std::make_unique<core::SignalSleeper>(options_.interrupt->signal());
    sleeper_ = own_sleeper_.get();
  } else {
    own_sleeper_ = std::make_unique<core::SignalSleeper>();
    sleeper_ = own_sleeper_.get();
  }
}

ThreadSupervisor::~ThreadSupervisor() { let_go(); }

void ThreadSupervisor::let_go() {
  // Supervised threads are daemon threads: one still running when the
  // supervisor is done is left to end with the process.
  for (auto& s : slots_) {
    if (s.thread.is_alive()) {
      s.thread.detach();
    } else {
      s.thread.join();
    }
  }
}

void ThreadSupervisor::start_thread(Slot& slot) {
  // The thread is registered under its table name, so the hang log can name it.
  SupervisedEntry entry = slot.entry;
  slot.thread = core::NamedThread(entry.name, [entry] { _thread_runner(entry.name, entry.target); });
}

bool ThreadSupervisor::interrupted() const { return options_.interrupt && options_.interrupt->raised(); }

bool ThreadSupervisor::pause(core::Clock::Duration d) { return sleeper_->sleep_for(d) || interrupted(); }

bool ThreadSupervisor::is_alive(std::string_view name) const {
  for (const auto& s : slots_) {
    if (s.entry.name == name) return s.thread.is_alive();
  }
  return false;
}

std::size_t ThreadSupervisor::restart_count(std::string_view name) const {
  for (const auto& s : slots_) {
    if (s.entry.name == name) return s.restarts;
  }
  return 0;
}

bool ThreadSupervisor::supervise(const ShouldStop& should_stop, const ServiceStatusFn& report) {
  auto& log = logger();
  const auto& t = options_.timing;
  platform::seal_process_layers();  // the machine every thread sees is fixed from here on

  console("DEBUG: About to create and start threads");
  std::vector<std::string> names;
  for (const auto& s : slots_) names.push_back(s.entry.name);
  console("DEBUG: Created " + std::to_string(slots_.size()) + " threads: " + names_repr(names));
  for (auto& s : slots_) {
    console("DEBUG: Starting " + s.entry.name + " thread");
    log.info("Starting %s thread", s.entry.name);
    start_thread(s);
    if (s.entry.name == "BridgeService") {
      const std::string alive = s.thread.is_alive() ? "True" : "False";
      console("DEBUG: Bridge service thread started: " + alive);
      log.info("Bridge service thread started: %s", alive);
    }
  }
  if (options_.on_threads_started) options_.on_threads_started();

  if (pause(t.start_check)) {
    // Ctrl+C before the main loop leaves without the ordered stop, but the local HTTPS service
    // started before the threads is stopped and its thread joined (one that ended by itself
    // would otherwise be left unjoined at the process's end).
    if (hooks_.stop_qcm_durer) {
      try {
        hooks_.stop_qcm_durer();
      } catch (...) {
        logger().exception("stop of %s failed", "QCM agent");
      }
    }
    throw KeyboardInterrupt();
  }

  if (report) {
    std::vector<std::string> dead, alive;
    for (const auto& s : slots_) (s.thread.is_alive() ? alive : dead).push_back(s.entry.name);
    console("DEBUG: Thread status after 5 seconds:");
    console("  Alive threads (" + std::to_string(alive.size()) + "): " + names_repr(alive));
    console("  Dead threads (" + std::to_string(dead.size()) + "): " + names_repr(dead));
    log.info("Thread status after 5 seconds: Alive=%s, Dead=%s", names_repr(alive), names_repr(dead));
    // A thread alive but waiting for something it cannot put right itself is said here, once.
    for (const auto& s : slots_) {
      if (!s.entry.waiting_for || !s.thread.is_alive()) continue;
      std::optional<std::string> waiting;
      try {
        waiting = s.entry.waiting_for();
      } catch (...) {
      }
      if (!waiting) continue;
      console("ERROR: Thread " + s.entry.name + " is alive but waits for " + *waiting);
      log.error("Thread %s is alive but waits for %s", s.entry.name, *waiting);
    }
    // Each pipe: bound, or what keeps it from serving.
    for (const PipeCheck& p : options_.pipes) {
      std::optional<std::string> trouble;
      try {
        trouble = p.trouble();
      } catch (const std::exception& e) {
        trouble = std::string("cannot be checked: ") + e.what();
      }
      if (!trouble) {
        log.info("%s is bound", p.name);
        continue;
      }
      console("ERROR: " + p.name + " " + *trouble);
      log.error("%s %s", p.name, *trouble);
    }
    bool all_alive = true;
    for (const auto& s : slots_) all_alive = all_alive && s.thread.is_alive();
    if (!all_alive) {
      console("ERROR: Not all threads are alive! Dead threads: " + names_repr(dead));
      log.error("Not all threads are alive! Dead threads: %s", names_repr(dead));
      return false;  // nothing is stopped; the threads run on until the process ends
    }
    report(platform::SERVICE_RUNNING);
  }
  if (options_.on_running) options_.on_running();

  // The main loop. An empty table, or one whose threads have all ended, does
  // not end it: ended threads are restarted and an empty table idles; only a
  // stop request, an interrupt or a failure ends it.
  try {
    auto last_heartbeat = clock_.monotonic();
    auto last_heap_trim = last_heartbeat;
    std::map<std::string, std::deque<core::Clock::MonoTime>> restart_history;
    bool stop = false;
    while (!stop) {
      if ((should_stop && should_stop()) || interrupted()) break;
      auto now = clock_.monotonic();
      if (now - last_heartbeat >= t.heartbeat) {
        py::PyDict statuses;
        for (const auto& s : slots_) statuses.emplace_back(s.entry.name, s.thread.is_alive());
        log.info("THREAD HEARTBEAT: %s", py::repr(py::PyValue(std::move(statuses))));
        last_heartbeat = now;
      }
      if (now - last_heap_trim >= t.heap_trim) {
        // A burst of work (bridges plugged together, say) would otherwise keep its peak resident.
        if (options_.give_back_heap) {
          options_.give_back_heap();
        } else {
          platform::give_back_free_heap();
        }
        last_heap_trim = now;
      }
      for (auto& s : slots_) {
        if (s.thread.is_alive()) continue;
        now = clock_.monotonic();
        auto& hist = restart_history[s.entry.name];
        while (!hist.empty() && now - hist.front() >= t.crash_loop_window) hist.pop_front();
        hist.push_back(now);
        bool cut_short;
        if (hist.size() >= t.crash_loop_threshold) {
          log.critical(
              "THREAD %s: CRASH-LOOPING (%d restarts/%.0fs) \xE2\x80\x94 backing off %.0fs. It exits immediately on "
              "restart; check for a stuck dependency (e.g. a hung EventProcessor leaving exit_flag set).",
              s.entry.name, hist.size(), seconds(t.crash_loop_window), seconds(t.crash_loop_backoff));
          cut_short = pause(t.crash_loop_backoff);
        } else {
          console("Thread " + s.entry.name + " has finished.");
          log.warning("THREAD %s: detected stopped thread; restarting", s.entry.name);
          cut_short = pause(t.restart_pause);
        }
        if (cut_short) {  // Ctrl+C during the pause: a stop request
          stop = true;
          break;
        }
        start_thread(s);
        ++s.restarts;
      }
      if (stop) break;
      if (pause(t.loop_pause)) break;
    }
  } catch (...) {
    ordered_stop_steps();
    throw;
  }

  const bool ok = ordered_stop_steps();
  const bool joined = join_phase();
  if (hooks_.after_join) {
    try {
      hooks_.after_join(joined);
    } catch (...) {
      logger().exception("stop of %s failed", "badge link console client");
    }
  }
  console("Threads alive " + std::to_string(process_thread_count()));
  return ok;
}

bool ThreadSupervisor::ordered_stop_steps() {
  auto& log = logger();
  bool ok = true;
  // Each stop is guarded: one that fails must not leave the later components
  // running and the join undone.
  if (hooks_.stop_mqtt_connects) {
    try {
      hooks_.stop_mqtt_connects();
    } catch (...) {
      log.exception("stop of %s failed", "MQTT connects");
      ok = false;
    }
  }
  if (hooks_.stop_qcm_durer) {
    console("DEBUG: Stopping QCM agent...");
    log.info("Stopping QCM agent...");
    try {
      hooks_.stop_qcm_durer();
    } catch (...) {
      log.exception("stop of %s failed", "QCM agent");
      ok = false;
    }
  }
  for (auto& s : slots_) {
    if (!s.entry.stop) continue;
    try {
      s.entry.stop();
    } catch (...) {
      log.exception("stop of %s failed", s.entry.name);
      ok = false;
    }
  }
  if (hooks_.stop_badge_usb_monitor) {
    try {
      hooks_.stop_badge_usb_monitor();
    } catch (...) {
      log.exception("stop of %s failed", "BadgeUsbMonitor");
      ok = false;
    }
  }
  if (hooks_.walkaway_uninstall) {
    try {
      hooks_.walkaway_uninstall();
    } catch (...) {
      log.log_exception(lg::DEBUG, "walk-away lock stop failed");
    }
  }
  if (hooks_.stop_entra_probe) {
    try {
      hooks_.stop_entra_probe();
    } catch (...) {
      log.exception("stop of %s failed", "Entra probe");
      ok = false;
    }
  }
  if (hooks_.stop_bridge_registry) {
    try {
      hooks_.stop_bridge_registry();
    } catch (...) {
      log.exception("stop of %s failed", "bridge device registry");
      ok = false;
    }
  }
  return ok;
}

bool ThreadSupervisor::join_phase() {
  const auto& t = options_.timing;
  const core::Clock& real = core::system_clock();
  const auto shutdown_start = real.monotonic();
  while (real.monotonic() - shutdown_start < t.join_budget) {
    bool any = false;
    for (auto& s : slots_) {
      if (!s.thread.is_alive()) continue;
      any = true;
      console("Joining thread " + s.entry.name);
      if (s.thread.join_for(t.join_timeout)) {
        console("Thread " + s.entry.name + " joined");
      } else {
        console("Thread " + s.entry.name + " not stopped after timeout");
      }
    }
    if (!any) return true;
  }
  return std::none_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.thread.is_alive(); });
}

// ---------------------------------------------------------------- thread table

namespace {

// A row for the component in `slot`, when it exists; run and stop read the
// slot when they are called.
template <class T>
void add_row(std::vector<SupervisedEntry>& table, const char* name, const std::shared_ptr<Components>& c,
             std::atomic<std::shared_ptr<T>> Components::*slot) {
  if (!((*c).*slot).load()) return;
  table.push_back({name,
                   [c, slot] {
                     if (auto comp = ((*c).*slot).load()) comp->run();
                   },
                   [c, slot] {
                     if (auto comp = ((*c).*slot).load()) comp->stop();
                   }});
}

}  // namespace

void add_pipe_checks(std::vector<PipeCheck>& pipes, const std::shared_ptr<Components>& c) {
  std::weak_ptr<Components> weak = c;
  if (auto reader = c->namedPipe.load()) {
    pipes.push_back({"Reader-event pipe " + std::string(devices::named_pipe::PIPE_NAME),
                     [weak]() -> std::optional<std::string> {
                       auto comps = weak.lock();
                       auto pipe = comps ? comps->namedPipe.load() : nullptr;
                       if (!pipe) return "is not running";
                       if (auto waiting = pipe->waiting_for()) return "is alive but waits for " + *waiting;
                       if (!pipe->is_bound()) return "is not bound: its name is held or its bind fails";
                       return std::nullopt;
                     }});
  }
  if (auto control = c->controlPipe.load()) {
    pipes.push_back({"Control pipe " + control->pipe_name(), [weak]() -> std::optional<std::string> {
                       auto comps = weak.lock();
                       auto pipe = comps ? comps->controlPipe.load() : nullptr;
                       if (!pipe || !pipe->is_healthy()) return "is not running";
                       if (auto waiting = pipe->waiting_for()) return "is alive but waits for " + *waiting;
                       if (!pipe->is_bound()) return "is not bound: its bind fails";
                       return std::nullopt;
                     }});
  }
}

std::vector<SupervisedEntry> build_thread_table(const std::shared_ptr<Components>& c) {
  std::vector<SupervisedEntry> table;
  // Order: "UserMonitor", "MsiMonitor", "NamedPipe", "EventProcessor",
  // "BridgeService", "WebAuthNMonitor", "EnrollmentService", "FleetUpdater",
  // then "DeviceRegistryV2Adapter" or "UnifiedDeviceMonitor" and
  // "BridgeDeviceRegistryMonitor". Rows join as their components are built.
  add_row(table, "UserMonitor", c, &Components::userMonitor);
  add_row(table, "MsiMonitor", c, &Components::msiMonitor);
  add_row(table, "NamedPipe", c, &Components::namedPipe);
  add_row(table, "EventProcessor", c, &Components::eventProcessor);
  add_row(table, "BridgeService", c, &Components::bridgeService);
  add_row(table, "WebAuthNMonitor", c, &Components::webauthnMonitor);
  add_row(table, "EnrollmentService", c, &Components::enrollmentService);
  add_row(table, "FleetUpdater", c, &Components::fleetUpdater);
  if (!c->use_v2_registry.load()) {
    add_row(table, "UnifiedDeviceMonitor", c, &Components::unifiedDeviceMonitor);
    add_row(table, "BridgeDeviceRegistryMonitor", c, &Components::deviceRegistryMonitor);
  } else {
    add_row(table, devices::device_registry_v2_adapter::THREAD_NAME.data(), c,
            &Components::deviceRegistryV2Adapter);
  }
  return table;
}

std::shared_ptr<settings::registry_settings::Watcher> make_registry_settings_watcher(
    const std::shared_ptr<Components>& components, const core::Clock& clock) {
  // Weak: the watcher is itself held in the components.
  std::weak_ptr<Components> weak = components;
  auto reapply = [weak](std::string_view reason) {
    std::shared_ptr<events::EventProcessor> pipeline;
    if (auto c = weak.lock()) pipeline = c->eventProcessor.load();
    if (pipeline) pipeline->reapply_settings(reason);
  };
  return std::make_shared<settings::registry_settings::Watcher>(std::move(reapply),
                                                                settings::registry_settings::CACHE_SECONDS, clock);
}

bool _device_registry_v2_enabled(const devices::EnvReader& env) {
  return devices::device_registry_v2_adapter::is_enabled(env);
}

std::size_t process_thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// ---------------------------------------------------------------- collaborator table

void CollaboratorTable::note(std::string_view name, bool bound, std::string_view why_not) {
  CollaboratorRow row{std::string(name), bound, bound ? std::string() : std::string(why_not)};
  for (auto& r : rows_) {
    if (r.name == name) {
      r = std::move(row);
      return;
    }
  }
  rows_.push_back(std::move(row));
}

std::vector<std::string> CollaboratorTable::lines() const {
  std::size_t bound = 0;
  for (const auto& r : rows_) bound += r.bound ? 1 : 0;
  std::vector<std::string> out;
  out.push_back("COLLABORATORS: " + std::to_string(bound) + " bound, " + std::to_string(rows_.size() - bound) +
                " unavailable");
  for (const auto& r : rows_) {
    out.push_back("COLLABORATOR " + r.name + ": " + (r.bound ? std::string("bound") : "unavailable (" + r.why + ")"));
  }
  return out;
}

const std::vector<CollaboratorRow>& linux_unavailable_collaborators() {
  static const std::vector<CollaboratorRow> rows = {
      {"bridge update notifications", false,
       "a root service has no user desktop to show them on; they are only logged"},
  };
  return rows;
}

// ---------------------------------------------------------------- run

namespace {

template <class F>
void silently(F&& f) {
  try {
    f();
  } catch (...) {
    // Optional steps: the process runs without them.
  }
}

// The fleet updater's view of its neighbours, each read when it is used.
badge::FleetHost fleet_host(const std::shared_ptr<Components>& components,
                            const std::shared_ptr<events::EventProcessor>& hub) {
  std::weak_ptr<Components> weak_c = components;
  std::weak_ptr<events::EventProcessor> weak_hub = hub;
  badge::FleetHost h;
  events::fleet_updater_events::bind(h, weak_hub);
  std::shared_ptr<badge::badge_fw_push_service::FidoActivity> fido;
  if (auto monitor = components->webauthnMonitor.load()) fido = events::badge_fw_push::fido_activity(monitor);
  h.fido_activity = [fido] { return fido; };
  h.bridge_service = [weak_c]() -> std::shared_ptr<bridge::BridgeService> {
    auto c = weak_c.lock();
    return c ? c->bridgeService.load() : nullptr;
  };
  h.push_service = [weak_hub]() -> std::shared_ptr<badge::FwPushPeer> {
    auto p = weak_hub.lock();
    return p ? badge::push_peer_of(p->badge_fw_push_service()) : nullptr;
  };
  h.machine_id = [weak_hub]() -> events::Json {
    auto p = weak_hub.lock();
    if (!p || !p->machine_info().is_object()) return nullptr;
    const auto it = p->machine_info().find("machine_id");
    return it == p->machine_info().end() ? events::Json(nullptr) : *it;
  };
  h.is_workstation_locked = [] { return logon::monitor_users::is_workstation_locked(); };
  h.as_bool = [](const events::Json* value, bool default_value) {
    return logon::cp_settings_apply::_as_bool(value, default_value);
  };
  h.qdm_settings = []() -> std::optional<events::Json> {
    const auto doc = settings::settings_cache::get_qdm_settings();
    if (!doc) return std::nullopt;
    events::Json out = events::Json::object();
    if (const events::Json* cp = doc->find("credential_provider")) out["credential_provider"] = *cp;
    return out;
  };
  return h;
}

// The device manager's gates and route operations: the firmware push, the
// bridge-exclusive latch, the logon pipe's CTAP-quiet window and the bridges'
// management channel.
devices::DeviceManagerLinks device_manager_links() {
  devices::DeviceManagerLinks links;
  links.is_push_active = [] { return badge::badge_fw_push_service::is_push_active(); };
  links.bridge_exclusive_active = [] { return bridge::bridge_exclusive_active(); };
  links.ctap_quiet_active = [] { return logon::ctap_quiet_active(); };
  bridge::add_route_operations(links);
  return links;
}

// The adapter reports to the pipeline through a weak reference.
std::shared_ptr<devices::DeviceRegistryV2Adapter> make_device_registry_v2_adapter(
    const std::shared_ptr<events::EventProcessor>& ep, const std::shared_ptr<devices::named_pipe::Server>& pipe) {
  std::weak_ptr<events::EventProcessor> weak_hub = ep;
  devices::DeviceRegistryV2AdapterOptions options;
  options.links = device_manager_links();
  return std::make_shared<devices::DeviceRegistryV2Adapter>(
      [weak_hub](const events::Json& state, const events::Json& event) {
        if (auto hub = weak_hub.lock()) hub->event_handler_unified(state, event);
      },
      pipe, std::move(options));
}

// The hub's dependencies, with the diagnostics report over the hub, the
// bridge service (read through the components at each report) and the
// broker client.
events::Dependencies hub_dependencies(const std::shared_ptr<Components>& components) {
  events::Dependencies d = events::Dependencies::production();
  std::weak_ptr<Components> weak = components;
  d.collect_diagnostics = [weak](events::EventProcessor& hub, std::shared_ptr<events::PipelineBridgeService>,
                                 events::EventMqttClientPtr client, const events::Json& request_id) {
    diagnostics::DiagnosticsInputs in;
    in.hub = events::diagnostics_view(hub);
    if (auto c = weak.lock()) in.bridge_service = c->bridgeService.load();
    if (client) in.mqtt_client = client->durer_client();
    in.request_id = request_id;
    in.neighbours = diagnostics::production_neighbours();
    in.trust_store_guard_stats = [] { return trust_store_guard_stats().to_json(); };
    in.crypt32_telemetry_stats = [] { return crypt32_telemetry_stats().to_json(); };
    return diagnostics::collect_diagnostics(in);
  };
  return d;
}

void register_shutdown_logging() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit([] { _shutdown_logging(); }); });
}

void harden_process() {
  silently([] { harden_stdio_utf8(); });
  silently([] { diagnostics::error_ring::install(); });
  lg::set_error_ring_reattach([] { diagnostics::error_ring::reattach(); });
  // Before any TLS object exists, so the diagnostics census counts them all.
  silently([] { platform::tls::install_object_counters(); });
  silently([] { harden_default_https_context(); });
  silently([] { install_trust_store_idempotency_guard(); });
  silently([] { install_crypt32_telemetry(); });
  silently([] {
    settings::install_transport_guard();
    (void)settings::allowed();  // takes the gate's first decision now
    settings::start_watcher();
  });
}

// Installs the walk-away lock over the bridge service's adopted bridges and
// the sign-in monitor's transactions, each read through a weak reference.
void install_walkaway_lock(const std::shared_ptr<Components>& components) {
  logon::walkaway_lock::InstallInputs in;
  std::weak_ptr<bridge::BridgeService> weak_service = components->bridgeService.load();
  in.connected_bridges = [weak_service]() -> logon::walkaway_lock::Json {
    auto service = weak_service.lock();
    if (!service) return nullptr;
    logon::walkaway_lock::Json bridges = logon::walkaway_lock::Json::object();
    for (const auto& [key, entry] : service->bridge_records()) {
      if (entry) bridges[key] = {{"info", entry->info}};
    }
    return bridges;
  };
  if (std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> weak_monitor = components->webauthnMonitor.load();
      !weak_monitor.expired()) {
    in.webauthn_monitor = logon::walkaway_lock::monitor_view(weak_monitor);
  }
  logon::walkaway_lock::install(std::move(in));
}

// The sign-in monitor's credential names go to the logon tiles' name cache while
// the logon pipe server runs (none otherwise: nothing shows the names then).
class LogonNameRecorder final : public logon::monitor_webauthn::BadgeNameRecorder {
 public:
  explicit LogonNameRecorder(std::weak_ptr<logon::cp_server_supervisor::CpServerSupervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}
  bool record_credential_identity(const std::string& mac, const std::string& kind, const std::string& subtitle,
                                  const std::string& display) override {
    auto supervisor = supervisor_.lock();
    auto server = supervisor ? supervisor->server() : nullptr;
    auto names = server ? server->names() : nullptr;
    return names && names->record_credential_identity(mac, kind, subtitle, display);
  }

 private:
  std::weak_ptr<logon::cp_server_supervisor::CpServerSupervisor> supervisor_;
};

// The real step wherever `step` is empty.
template <class F, class Real>
F or_real(F step, Real real) {
  return step ? std::move(step) : F(std::move(real));
}

}  // namespace

bool run(const ShouldStop& should_stop, const ServiceStatusFn& resportServiceStatus, RunOptions options) {
  ConsoleInterrupt* interrupt = options.supervisor.interrupt;
  const auto check_interrupt = [interrupt] {
    if (interrupt && interrupt->raised()) throw KeyboardInterrupt();
  };
  StartupSteps& steps = options.steps;

  // Hardening first, each part optional.
  or_real(std::move(steps.harden), harden_process)();
  console("DEBUG: monitor_all run() function called - VERY FIRST LINE");
  check_interrupt();

  // The local database; logging does not exist yet, so a failure reaches
  // the console only. One that cannot be written for now (a full disk, a
  // folder that cannot be written) is said once and brought up to date on
  // a thread of its own; the agent runs meanwhile. The tries end before the
  // database is closed (below).
  std::optional<events::StoreRetry> store_retry;
  const std::function<void()> upgrade = or_real(std::move(steps.upgrade_db), [] { events::upgrade_db(); });
  try {
    upgrade();
    console("DEBUG: upgrade_db() completed");
  } catch (const std::exception& e) {
    if (!events::store_unwritable(e, events::db_path())) {
      // The file and what could not be done with it: SQLite's words alone name neither.
      console("ERROR: upgrade_db() failed: " + core::database_failure(events::db_path(), e));
      platform::print_stderr(current_exception_text());
      return false;
    }
    console("WARNING: upgrade_db() failed: " + events::store_unwritable_line(events::db_path(), e) +
            "; the agent runs without its database and tries again, the pause doubling up to a minute");
    store_retry.emplace(events::StoreRetry::Hooks{
        upgrade,
        [] {
          console("DEBUG: upgrade_db() completed");
          logger().info("The database can be written again: upgrade_db() completed");
        },
        [](const std::exception& again) {
          logger().warning("upgrade_db() failed: %s; tried again, the pause doubling up to a minute",
                           events::store_unwritable_line(events::db_path(), again));
        },
        e.what()});
  }

  // Queued logging, then what depends on it: the gate's state line, the
  // watchdog and the flush at process exit.
  try {
    or_real(std::move(steps.setup_logging), [](int level) { setup_logging(level); })(lg::INFO);
  } catch (const std::exception& e) {
    console(std::string("ERROR: setup_logging() failed: ") + e.what());
    platform::print_stderr(current_exception_text());
    return false;
  }
  console("DEBUG: setup_logging() completed");
  silently(or_real(std::move(steps.log_gate_state), [] { settings::log_state(); }));
  silently(or_real(std::move(steps.start_watchdog), [] { _start_watchdog(); }));
  register_shutdown_logging();

  auto& log = logger();
  log.info("DEBUG: monitor_all run() function called");
  console("DEBUG: logger.info() called");
  check_interrupt();

  // The database's kept connections and the registry hive close when run() ends, after
  // the components it holds have gone too: the control pipe, the registry watcher's poll
  // and the logon pipe server's drain still read or write on their way out, and a close
  // before them would be undone by their next use. The last close of each folds its
  // write-ahead log back, so a stopped service leaves each file whole on its own. Only
  // when every thread joined: one left running still uses them.
  struct StoresClose {
    std::optional<events::StoreRetry>& store_retry;
    bool every_thread_joined = false;
    ~StoresClose() {
      store_retry.reset();
      if (!every_thread_joined) return;
      events::engine().close_kept_connections();
      platform::default_registry()->close();
    }
  } stores_close{store_retry};

  // Assembly. Each optional collaborator bound gets its row in the start-up table.
  auto components = std::make_shared<Components>();
  CollaboratorTable collab;
  const auto failed = [&collab](std::string_view name) { collab.unavailable(name, "failed: " + current_error()); };
  const auto needs_pipeline = [&collab, &components](std::string_view name) {
    collab.note(name, components->eventProcessor.load() != nullptr, "no event pipeline");
  };
  const auto component_row = [&collab, &components](std::string_view name, bool built) {
    collab.note(name, built, components->eventProcessor.load() ? "not built" : "no event pipeline");
  };
  // The registry watcher's thread ends when run() does (whichever way), on
  // this thread: it must not be the watcher's own callback that lets go of it.
  struct WatcherRelease {
    Components& c;
    ~WatcherRelease() {
      auto watcher = c.registrySettingsWatcher.exchange(nullptr);
      watcher.reset();  // stops it and waits for its thread
    }
  } watcher_release{*components};
  // The control pipe's sessions reach the components through a weak handle;
  // the server and its job runner go here, on this thread, while run() still
  // holds the components, so no session thread drops the last hold on them.
  struct ControlPipeRelease {
    Components& c;
    ~ControlPipeRelease() {
      c.controlPipe.exchange(nullptr).reset();
      c.localJobs.exchange(nullptr).reset();
    }
  } control_pipe_release{*components};

  // The event pipeline comes first: every later component reports to it.
  components->eventProcessor.store(or_real(std::move(steps.make_event_processor), [&components] {
    // The hub reads the machine information when it is built, so the first
    // capability discovery runs here.
    machine::process_computer_info().set_discover_auth_capabilities(
        [] { return cloud::auth_capabilities::discover_auth_capabilities().to_json(); });
    return std::make_shared<events::EventProcessor>(hub_dependencies(components));
  })());
  collab.note("EventProcessor", components->eventProcessor.load() != nullptr, "not built");
  check_interrupt();

  // Squatters on the agent's pipe names reach the pipeline as "service"
  // events; set before any pipe server starts.
  try {
    std::weak_ptr<events::EventProcessor> weak = components->eventProcessor.load();
    devices::pipe_guard::set_reporter([weak](const devices::pipe_guard::Json& record) {
      if (auto hub = weak.lock()) hub->add_event(record, "service", events::Json::object(), events::Json::object());
    });
    needs_pipeline("pipe squatter reports");
  } catch (...) {
    log.exception("pipe squatter reporting not wired");
    failed("pipe squatter reports");
  }

  // The presence lock's firings become the pipeline's walk-away events.
  try {
    or_real(std::move(steps.install_presence_lock_sink), [](const std::shared_ptr<events::EventProcessor>& ep) {
      std::weak_ptr<events::EventProcessor> weak = ep;
      logon::cp_presence_lock::set_event_sink([weak](const std::string& outcome, const logon::cp_presence_lock::Json& detail) {
        if (auto hub = weak.lock()) hub->on_presence_lock_event(outcome, detail);
      });
    })(components->eventProcessor.load());
    needs_pipeline("presence lock events");
  } catch (...) {
    log.exception("walk-away lock events unavailable");
    failed("presence lock events");
  }
  check_interrupt();

  // The user session monitor reports every session change to the pipeline.
  components->userMonitor.store(or_real(std::move(steps.make_user_monitor),
                                        [](const std::shared_ptr<events::EventProcessor>& ep) {
                                          std::shared_ptr<logon::monitor_users_async::UserMonitor> monitor;
                                          if (!ep) return monitor;
                                          std::weak_ptr<events::EventProcessor> weak = ep;
                                          monitor = std::make_shared<logon::monitor_users_async::UserMonitor>(
                                              [weak](const events::Json& state, const events::Json& event) {
                                                if (auto hub = weak.lock()) hub->event_handler_user(state, event);
                                              });
                                          return monitor;
                                        })(components->eventProcessor.load()));
  component_row("UserMonitor", components->userMonitor.load() != nullptr);
  check_interrupt();

  // The installer version monitor; the pipeline wakes it on a policy change,
  // runs remote checks through it and reads its last check.
  components->msiMonitor.store(or_real(std::move(steps.make_msi_monitor),
                                       [](const std::shared_ptr<events::EventProcessor>& ep) {
                                         std::shared_ptr<MsiMonitorComponent> monitor;
                                         if (!ep) return monitor;
                                         return monitor = make_msi_monitor(ep);
                                       })(components->eventProcessor.load()));
  attach_msi_monitor(components->eventProcessor.load(), components->msiMonitor.load());
  component_row("MsiMonitor", components->msiMonitor.load() != nullptr);
  check_interrupt();

  // The sign-in event monitor: its events go to the pipeline, and the
  // pipeline asks it for the recent sign-in method.
  components->webauthnMonitor.store(or_real(std::move(steps.make_webauthn_monitor),
                                            [](const std::shared_ptr<events::EventProcessor>& ep) {
                                              std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor;
                                              if (!ep) return monitor;
                                              std::weak_ptr<events::EventProcessor> weak = ep;
                                              return monitor = std::make_shared<logon::monitor_webauthn::WebAuthNMonitor>(
                                                  [weak](const events::Json& state, const events::Json& event) {
                                                    if (auto hub = weak.lock()) hub->event_handler_webauthn(state, event);
                                                  });
                                            })(components->eventProcessor.load()));
  if (auto monitor = components->webauthnMonitor.load()) {
    if (auto hub = components->eventProcessor.load()) {
      hub->set_webauthn_monitor(events::webauthn_monitor_view(monitor));
    }
  }
  component_row("WebAuthNMonitor", components->webauthnMonitor.load() != nullptr);
  check_interrupt();

  // The reader-event pipe server, keepalives on; the device adapter and the
  // unified device monitor feed it.
  components->namedPipe.store(or_real(std::move(steps.make_named_pipe), [] {
    return std::make_shared<devices::named_pipe::Server>(true);
  })());
  collab.note("NamedPipe", components->namedPipe.load() != nullptr, "not built");
  check_interrupt();

  // The badge link console client hears of the enrollment store and every
  // token response from the enrollment service.
  try {
    badgelink_wiring::install();
    collab.bound("badge link console client");
  } catch (...) {
    log.exception("badgelink console client not wired");
    failed("badge link console client");
  }
  // The enrollment service adapter (idle when the build has no enrollment).
  components->enrollmentService.store(std::make_shared<EnrollmentServiceAdapter>());
  collab.note("EnrollmentService", static_cast<bool>(enrollment_factory()),
              "no enrollment service registered by the entry");
  check_interrupt();

  // The unified device monitor exists in every case; it runs only with device
  // registry version 2 switched off. It reports to the pipeline through a weak
  // reference and feeds the reader-event pipe.
  components->unifiedDeviceMonitor.store(or_real(std::move(steps.make_unified_device_monitor),
                                                 [](const std::shared_ptr<events::EventProcessor>& ep,
                                                    const std::shared_ptr<devices::named_pipe::Server>& pipe) {
                                                   std::weak_ptr<events::EventProcessor> weak = ep;
                                                   return std::make_shared<monitors::monitor_unified::UnifiedDeviceMonitor>(
                                                       [weak](const events::Json& state, const events::Json& event) {
                                                         if (auto hub = weak.lock()) hub->event_handler_unified(state, event);
                                                       },
                                                       10.0, true, pipe);
                                                 })(components->eventProcessor.load(), components->namedPipe.load()));
  collab.note("UnifiedDeviceMonitor", components->unifiedDeviceMonitor.load() != nullptr, "not built");
  check_interrupt();

  // The bridge registry's log monitor exists in every case; it runs only with
  // device registry version 2 switched off.
  components->deviceRegistryMonitor.store(or_real(std::move(steps.make_device_registry_monitor), [] {
    return std::make_shared<bridge::BridgeDeviceRegistryMonitor>();
  })());
  collab.note("BridgeDeviceRegistryMonitor", components->deviceRegistryMonitor.load() != nullptr, "not built");
  const bool use_v2_registry = _device_registry_v2_enabled();
  components->use_v2_registry.store(use_v2_registry);
  if (use_v2_registry) {
    log.info(
        "Device registry: v2 adapter active (default). UnifiedDeviceMonitor + BridgeDeviceRegistryMonitor "
        "disabled. Set TALVENOR_DEVICE_REGISTRY_V2=0 to opt out.");
  } else {
    log.warning("Device registry: v1 monitors active via TALVENOR_DEVICE_REGISTRY_V2=0 opt-out.");
  }
  // The device-registry adapter, built whatever the switch says; it reports to the
  // pipeline through a weak reference and feeds the reader-event pipe.
  components->deviceRegistryV2Adapter.store(or_real(std::move(steps.make_device_registry_v2_adapter),
                                                    [](const std::shared_ptr<events::EventProcessor>& ep,
                                                       const std::shared_ptr<devices::named_pipe::Server>& pipe) {
                                                      return make_device_registry_v2_adapter(ep, pipe);
                                                    })(components->eventProcessor.load(), components->namedPipe.load()));
  collab.note("DeviceRegistryV2Adapter", components->deviceRegistryV2Adapter.load() != nullptr, "not built");
  check_interrupt();

  // The bridge service reports to the pipeline; the pipeline wakes it when
  // settings arrive and asks it whether advertisements are harvested.
  console("DEBUG: About to create bridge service");
  // Firmware lists and packages are taken only from trusted sources.
  bridge::install_firmware_source_checks();
  components->bridgeService.store(or_real(std::move(steps.make_bridge_service),
                                          [](const std::shared_ptr<events::EventProcessor>& ep) {
                                            return make_bridge_service(ep, bridge::BridgeServiceDeps{});
                                          })(components->eventProcessor.load()));
  component_row("BridgeService", components->bridgeService.load() != nullptr);
  for (const char* name : {"bridge crash harvester", "badge link bridge transport", "badge link events",
                           "bridge service sign-in gate", "bridge push-active query"}) {
    collab.unavailable(name, "no bridge service");
  }
  if (auto service = components->bridgeService.load()) {
    install_bridge_crash_harvester();
    collab.bound("bridge crash harvester");
    if (auto hub = components->eventProcessor.load()) hub->set_bridge_service(pipeline_bridge_view(service));
    const char* adv = service->options().enable_advertisement_monitoring ? "True" : "False";
    console(std::string("DEBUG: Bridge service created successfully with advertisement monitoring: ") + adv);
    log.info("Bridge service created with advertisement monitoring: %s", adv);
    try {
      badge::badgelink_transport::attach(service);
      collab.bound("badge link bridge transport");
      badgelink_wiring::attach_events(components->eventProcessor.load());
      needs_pipeline("badge link events");
    } catch (...) {
      log.exception("badgelink transport not attached to the bridge service");
      failed("badge link bridge transport");
    }
    std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> weak_monitor = components->webauthnMonitor.load();
    if (!weak_monitor.expired()) {
      service->set_webauthn_monitor([weak_monitor] {
        auto monitor = weak_monitor.lock();
        return monitor && monitor->is_fido_in_progress();
      });
    }
    collab.note("bridge service sign-in gate", !weak_monitor.expired(), "no sign-in monitor");
  }
  // The badge firmware push service, on the pipeline for the console's
  // firmware commands; its activity flag gates the bridge's recovery.
  if (auto hub = components->eventProcessor.load()) {
    std::weak_ptr<events::EventProcessor> weak_hub = hub;
    auto mqtt = events::badge_fw_push::mqtt_getter([weak_hub]() -> events::EventMqttClientPtr {
      auto h = weak_hub.lock();
      return h ? h->mqtt() : nullptr;
    });
    // Badges are reached through a bridge tunnel route first, then on USB or
    // behind a bridge's CTAP proxy; a push drops the badge's cached
    // firmware-update state in the device registry.
    badge::badge_fw_push_service::ServiceOptions push_options;
    push_options.device_finder = badge::badge_fw_push_tunnel::make_hybrid_device_finder(components->bridgeService.load());
    push_options.fwpush_factory = badge::badge_fw_push_tunnel::hybrid_fwpush_factory;
    push_options.badgelink = badgelink_wiring::fw_push_hooks();
    // A stop closes the MQTT client before it cancels a push: its end waits for the next upload.
    push_options.keep_undelivered = events::badge_fw_push::keeper(weak_hub);
    collab.bound("badge firmware push's undelivered-event keeper");
    std::weak_ptr<devices::DeviceRegistryV2Adapter> weak_adapter = components->deviceRegistryV2Adapter.load();
    push_options.fw_state_invalidator = [weak_adapter](const std::string& badge_serial) {
      if (auto adapter = weak_adapter.lock()) adapter->invalidate_fw_state(badge_serial);
    };
    hub->set_badge_fw_push_service(std::make_shared<badge::badge_fw_push_service::BadgeFwPushService>(
        events::badge_fw_push::fido_activity(components->webauthnMonitor.load()), std::move(mqtt),
        std::move(push_options)));
  }
  needs_pipeline("badge firmware push service");
  // The fleet updater: console-commanded pushes to advertising badges, over
  // the pipeline's live connection and the bridge service.
  if (auto hub = components->eventProcessor.load()) {
    auto fleet = badge::FleetUpdaterService::create(fleet_host(components, hub));
    try {
      fleet->attach_config_store(std::make_shared<events::KeyValueConfigStore>());
      collab.bound("fleet config store");
    } catch (...) {
      log.log_exception(core::logging::DEBUG, "fleet: config store not attached");
      failed("fleet config store");
    }
    hub->set_fleet_updater_service(fleet);
    components->fleetUpdater.store(std::move(fleet));
  } else {
    collab.unavailable("fleet config store", "no event pipeline");
  }
  component_row("FleetUpdater", components->fleetUpdater.load() != nullptr);
  if (auto service = components->bridgeService.load()) {
    service->set_push_active_query([] { return badge::badge_fw_push_service::is_push_active(); });
    collab.bound("bridge push-active query");
  }
  // The bridge transport's ctap-proxy fallback finds a connected badge among the
  // PC's FIDO devices.
  badge::set_find_connected_badge([](const std::set<std::int64_t>& target_hws, double timeout) {
    return badge::find_connected_badge(target_hws, timeout);
  });
  collab.bound("fleet transport's connected-badge finder");
  // The device scan's badge time push and settings cache reach bridged badges through
  // the management channel, or over a badge's live badge link session through that
  // bridge. The push waits on the key-storage commands' FIDO gate (fed below), so it
  // does not collide with a sign-in on the badge's CTAPHID channel.
  {
    const auto tunnel = bridge::make_badge_tunnel_ops();
    devices::badge_time_sync::instance().set_tunnel(tunnel);
    devices::badge_time_sync::instance().set_carrier_for(badgelink_wiring::carrier_source());
    devices::badge_time_sync::instance().set_wait_gate(
        [](std::string_view phase) { devices::factory_commands::_wait_gate(phase); });
    devices::badge_settings_sync::instance().set_tunnel(tunnel);
    devices::badge_settings_sync::instance().set_carrier_for(badgelink_wiring::carrier_source());
    collab.bound("badge time push tunnel and live-session carrier");
    collab.bound("badge settings cache tunnel and live-session carrier");
  }
  check_interrupt();

  // The walk-away lock watches Windows security-key sign-ins made with a
  // badge on USB; the service runs without it.
  try {
    or_real(std::move(steps.install_walkaway), install_walkaway_lock)(components);
    collab.bound("walk-away lock");
  } catch (...) {
    log.exception("walk-away lock unavailable");
    failed("walk-away lock");
  }
  check_interrupt();

  // The local control pipe block: the registry settings watcher (it keeps
  // running should a later step fail), the job runner and the pipe server.
  collab.unavailable("registry settings watcher", "not started");
  collab.unavailable("control pipe", "not started");
  try {
    auto watcher = make_registry_settings_watcher(components);
    components->registrySettingsWatcher.store(watcher);
    watcher->start();
    collab.bound("registry settings watcher");
    auto jobs = std::make_shared<local::local_jobs::JobRunner>();
    components->localJobs.store(jobs);
    auto factories = steps.job_factories ? steps.job_factories() : job_factories(job_deps(components));
    auto pipe = make_control_pipe(components, std::move(jobs), std::move(factories));
    components->controlPipe.store(pipe);
    // Started, it has tried its name once: bound, or what it waits for.
    if (!pipe->start()) {
      collab.unavailable("control pipe", "its pipe folder cannot be made");
    } else if (const auto waiting = pipe->waiting_for()) {
      collab.unavailable("control pipe", "waits for " + *waiting);
    } else {
      collab.note("control pipe", pipe->is_bound(), "not bound: its bind fails");
    }
  } catch (...) {
    log.exception("control pipe failed to start; continuing without the local settings window");
    failed(components->registrySettingsWatcher.load() ? "control pipe" : "registry settings watcher");
  }
  check_interrupt();

  // The logon badge-hint supervisor: it builds, starts and stops the logon
  // pipe server as the provider settings ask; the service runs without it.
  try {
    std::string durer_version;
    try {
      durer_version = std::string(core::APP_VERSION);
    } catch (...) {
      durer_version.clear();
    }
    std::weak_ptr<Components> weak_components = components;
    auto build = or_real(std::move(steps.build_cp_server),
                         [durer_version](const std::shared_ptr<Components>& c) -> std::shared_ptr<logon::CpBridgeServer> {
                           return logon::build_server(
                               logon_build_inputs(c->bridgeService.load(), c->eventProcessor.load()), std::nullopt,
                               durer_version);
                         });
    auto supervisor = std::make_shared<logon::cp_server_supervisor::CpServerSupervisor>(
        [weak_components, build]() -> std::shared_ptr<logon::CpBridgeServer> {
          auto c = weak_components.lock();
          return c ? build(c) : nullptr;
        });
    components->cpServerSupervisor.store(supervisor);
    if (auto hub = components->eventProcessor.load()) {
      hub->set_cp_server_supervisor(std::make_shared<HubCpSupervisor>(supervisor));
    }
    if (auto service = components->bridgeService.load()) {
      std::weak_ptr<logon::cp_server_supervisor::CpServerSupervisor> weak = supervisor;
      service->set_adv_read_needed([weak] {
        auto s = weak.lock();
        return s && s->server() != nullptr;
      });
    }
    collab.note("bridge advertisement reads for logon hints", components->bridgeService.load() != nullptr,
                "no bridge service");
    supervisor->on_settings();
    collab.bound("CpServerSupervisor");
  } catch (...) {
    log.exception("CP badge-hint supervisor failed to start; continuing without logon badge hints");
    failed("CpServerSupervisor");
  }
  check_interrupt();

  // The sign-in monitor's credential naming: the badge the bridges serve (one
  // transport, so its short cache holds between samples) and the tiles' name cache.
  {
    auto transport = badge::BridgeServiceTransport::create(components->bridgeService.load());
    logon::monitor_webauthn::set_connected_badges_provider([transport]() -> logon::monitor_webauthn::Json {
      logon::monitor_webauthn::Json out = logon::monitor_webauthn::Json::object();
      if (!transport->available()) return out;
      if (const badge::ConnectedPtr connected = transport->connected_macs()) {
        for (const auto& [mac, slot] : connected->items()) out[mac] = slot;
      }
      return out;
    });
    collab.note("sign-in monitor's connected-badge view", components->bridgeService.load() != nullptr,
                "no bridge service");
    logon::monitor_webauthn::set_badge_name_cache(
        std::make_shared<LogonNameRecorder>(components->cpServerSupervisor.load()));
    collab.note("sign-in monitor's badge name cache", components->cpServerSupervisor.load() != nullptr,
                "no badge-hint supervisor");
  }
  check_interrupt();

  // The certificate-management agent: not guarded, a failure ends the start-up.
  console("DEBUG: Starting QCM agent...");
  log.info("Starting QCM agent...");
  auto qcm = or_real(std::move(steps.start_qcm_durer), [](std::function<bool()> stop) {
    return durer::start_qcm_durer(std::move(stop));
  })(should_stop);
  components->qcmDurer.store(qcm);
  const std::string qcm_running = qcm && qcm->is_running() ? "True" : "False";
  console("DEBUG: QCM agent started: " + qcm_running);
  log.info("QCM agent started: %s", qcm_running);
  // Its server starts in the background: built is bound.
  collab.note("QCM agent", qcm != nullptr, "not started");
  check_interrupt();

  // Badges plugged in by USB: each change and each poll refreshes the USB
  // pseudo-bridge's slots and tells the badge link sessions.
  try {
    const JobDeps usb_deps = job_deps(components);
    auto usb_monitor = or_real(std::move(steps.make_badge_usb_monitor),
                               [](std::function<void(const std::string&, const badge::DirectBadgeRecord&)> on_event,
                                  std::function<void()> on_tick) {
                                 return std::make_shared<badge::BadgeUsbMonitor>(
                                     std::move(on_event), badge::BadgeUsbMonitor::DEFAULT_POLL_INTERVAL_S,
                                     std::move(on_tick));
                               })(
        [usb_deps](const std::string& kind, const badge::DirectBadgeRecord& rec) { _badge_usb_event(usb_deps, kind, rec); },
        [usb_deps] { _badge_usb_tick(usb_deps); });
    collab.unavailable("BadgeUsbMonitor", "not built");
    collab.unavailable("badge link USB transport", "no USB badge monitor");
    if (usb_monitor) {
      components->badgeUsbMonitor.store(usb_monitor);
      try {
        badge::badgelink_transport::attach(nullptr, usb_monitor);
        collab.bound("badge link USB transport");
      } catch (...) {
        log.exception("badgelink transport not attached to the USB badge monitor");
        failed("badge link USB transport");
      }
      try {
        usb_monitor->start();
        collab.bound("BadgeUsbMonitor");
      } catch (...) {
        log.exception("BadgeUsbMonitor failed to start; continuing without it");
        failed("BadgeUsbMonitor");
      }
    }
  } catch (...) {
    log.exception("BadgeUsbMonitor failed to start; continuing without it");
    failed("BadgeUsbMonitor");
  }

  // The logon-screen recycler: optional, the service runs without it.
  try {
    std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> weak_monitor = components->webauthnMonitor.load();
    std::weak_ptr<logon::cp_server_supervisor::CpServerSupervisor> weak_supervisor =
        components->cpServerSupervisor.load();
    auto recycler = or_real(std::move(steps.make_logonui_recycler), [weak_monitor, weak_supervisor](const std::shared_ptr<events::EventProcessor>& ep) {
      std::weak_ptr<events::EventProcessor> weak = ep;
      logon::logonui_recycler::View view;
      // Without a sign-in monitor the busy test skips its step; one that has
      // gone since gives no answer, and the recycler holds back.
      view.is_fido_in_progress = logon::logonui_recycler::fido_link(weak_monitor);
      view.logon_screen_quiet_for = [weak_supervisor]() -> std::optional<double> {
        auto supervisor = weak_supervisor.lock();
        auto server = supervisor ? supervisor->server() : nullptr;
        if (!server) return std::nullopt;
        return server->logon_screen_quiet_for();
      };
      view.add_event = [weak](const events::Json& event, const std::string& type, const events::Json& before,
                              const events::Json& after) {
        if (auto hub = weak.lock()) hub->add_event(event, type, before, after);
      };
      return std::make_shared<logon::logonui_recycler::LogonUiRecycler>(std::move(view));
    })(components->eventProcessor.load());
    if (recycler) {
      recycler->start();
      components->logonUiRecycler.store(std::move(recycler));
    }
    collab.note("LogonUiRecycler", components->logonUiRecycler.load() != nullptr, "not built");
  } catch (...) {
    log.exception("LogonUiRecycler failed to start; continuing without it");
    failed("LogonUiRecycler");
  }
  check_interrupt();

  // FIDO gates of the two key-storage vendor modules, unguarded, in this order.
  {
    std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> weak_monitor = components->webauthnMonitor.load();
    if (!weak_monitor.expired()) {
      auto busy = [weak_monitor] {
        auto monitor = weak_monitor.lock();
        return monitor && monitor->is_fido_in_progress();
      };
      devices::ctap_cofferons::set_fido_gate(busy);
      devices::factory_commands::set_fido_gate(busy);
      if (auto unified = components->unifiedDeviceMonitor.load()) {
        unified->set_webauthn_monitor(events::badge_fw_push::fido_activity(weak_monitor));
      }
    }
    const bool have_monitor = !weak_monitor.expired();
    // The time push waits on the key-storage commands' gate: without its query it waits not.
    collab.note("badge time push FIDO gate", have_monitor, "no sign-in monitor");
    collab.note("key-storage commands' FIDO gates", have_monitor, "no sign-in monitor");
    collab.note("unified device monitor's sign-in view",
                have_monitor && components->unifiedDeviceMonitor.load() != nullptr,
                have_monitor ? "no unified device monitor" : "no sign-in monitor");
    if (auto adapter = components->deviceRegistryV2Adapter.load()) {
      adapter->set_fido_gate([weak_monitor] {
        auto monitor = weak_monitor.lock();
        return monitor && monitor->is_fido_recently_active();
      });
    }
    collab.note("device registry adapter's FIDO gate",
                have_monitor && components->deviceRegistryV2Adapter.load() != nullptr,
                have_monitor ? "no device registry adapter" : "no sign-in monitor");
  }
  // The device manager's listings over hidraw, installed before any thread scans.
  devices::install_device_protocol(devices::hid_device_protocol());
  collab.bound("device manager's HID listings");
  for (const CollaboratorRow& row : linux_unavailable_collaborators()) collab.unavailable(row.name, row.why);
  collab.note("start-up page release", static_cast<bool>(options.supervisor.on_running), "no start-up hook");

  std::vector<SupervisedEntry> table = build_thread_table(components);
  for (auto& e : options.extra_entries) table.push_back(std::move(e));
  add_pipe_checks(options.supervisor.pipes, components);
  // Once at start, beside the thread table: what is bound and what is not.
  for (const std::string& line : collab.lines()) log.info("%s", line);
  if (options.on_collaborators) options.on_collaborators(collab.rows());

  StopHooks hooks;
  hooks.stop_mqtt_connects = [weak = std::weak_ptr<Components>(components)] {
    auto c = weak.lock();
    auto hub = c ? c->eventProcessor.load() : nullptr;
    auto link = hub ? hub->mqtt() : nullptr;
    if (auto mqtt = link ? link->durer_client() : nullptr) mqtt->stop_connecting();
  };
  hooks.stop_qcm_durer = [] { durer::stop_qcm_durer(); };
  hooks.walkaway_uninstall = [] { logon::walkaway_lock::uninstall(); };
  hooks.stop_entra_probe = [] { diagnostics::stop_entra_probe(); };
  hooks.stop_badge_usb_monitor = [weak = std::weak_ptr<Components>(components)] {
    auto c = weak.lock();
    if (auto monitor = c ? c->badgeUsbMonitor.load() : nullptr) monitor->stop();
  };
  hooks.after_join = [&stores_close](bool every_thread_joined) {
    logon::monitor_webauthn::set_connected_badges_provider({});
    logon::monitor_webauthn::set_badge_name_cache(nullptr);
    badgelink_wiring::shutdown();
    if (!every_thread_joined) {
      logger().warning("A thread outlived the stop: the database and the registry hive stay open for it");
      return;
    }
    stores_close.every_thread_joined = true;
  };
  hooks.stop_bridge_registry =
      or_real(std::move(steps.stop_bridge_registry), [] { bridge::bridge_device_registry::stop(); });
  ThreadSupervisor supervisor(std::move(table), std::move(hooks), std::move(options.supervisor));
  return supervisor.supervise(should_stop, resportServiceStatus);
}

}  // namespace talvenor::service
