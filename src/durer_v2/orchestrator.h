// The second service host's composition root: loads the configuration, sets
// up logging, opens the database, builds the one event bus and device
// manager, and runs the registered services over them. The device manager
// starts first but holds its first scan until the services have started (in
// registration order), so every service hears of the devices present at
// start. Services are checked every 15 s (a dead one restarted in place, at
// most 3 successful restarts per name, then every 5 minutes; one dead for a
// fault of the machine after a doubling pause, uncounted; a restarted one
// hears only of later device events) and stop in reverse order, then the
// device manager, then the bus.
//
// Threads: the thread calling run() does all the work (starts, checks,
// restarts, shutdown); stop() may come from any thread. The stop event is the
// only shared state. Structured logger "durer_v2.main", service="orchestrator".
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/durer_v2_config.h"
#include "core/clock.h"
#include "core/structlog.h"
#include "core/wait_event.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/event_bus.h"
#include "platform/signals.h"

namespace talvenor::durer_v2 {

using Config = cloud::durer_v2::Config;

inline constexpr std::string_view MAIN_LOGGER = "durer_v2.main";
inline constexpr int _HEALTH_CHECK_INTERVAL = 15;  // seconds
inline constexpr int _MAX_RESTARTS = 3;
// A service dead for a fault of the machine (no descriptor, memory, task or
// space left) is restarted after a pause from one check interval doubling to
// this, whatever its count; one past its restarts for any other cause is
// tried again at the slow pace.
inline constexpr std::chrono::seconds MACHINE_FAULT_PAUSE_MAX{240};
inline constexpr std::chrono::seconds SLOW_RESTART_INTERVAL{300};

// The three objects every service is handed; the orchestrator owns them.
struct ServiceContext {
  std::shared_ptr<devices::EventBus> event_bus;
  std::shared_ptr<const Config> config;
  std::shared_ptr<devices::DeviceManager> device_manager;
};

// A hosted service. Errors are std::exception. One object lives for the
// orchestrator's life: it must accept stop then start again (a restart),
// stop after a failed start, and stop after a restart already stopped it.
class Service {
 public:
  virtual ~Service() = default;
  virtual void start(const ServiceContext& ctx) = 0;
  virtual void stop() = 0;
  // None: not offered (always "ok").
  virtual std::optional<bool> is_healthy() { return std::nullopt; }
  // What ended the work of a service found dead, when it knows; null otherwise.
  virtual std::exception_ptr last_failure() { return nullptr; }
  // What a live service waits for before it can do its work (a pipe folder
  // it must refuse); the health check says "waiting for <it>", not "ok".
  virtual std::optional<std::string> waiting_for() { return std::nullopt; }
};

// What construction and run() use. Empty members take the real step, but
// for setup_logging, init_db and close_db, which are skipped when empty: the
// default constructor (durer_v2_entry.cpp) fills those with the host's own.
struct OrchestratorOptions {
  std::function<Config()> load_config;                     // Config::load
  std::function<void(const std::string&)> setup_logging;   // with log_level
  std::function<void(const std::string&)> init_db;         // with db_uri()
  // After every service has stopped: the database's kept connections closed.
  std::function<void()> close_db;
  std::function<std::shared_ptr<devices::EventBus>()> make_event_bus;
  std::function<std::shared_ptr<devices::DeviceManager>(devices::EventBus&)> make_device_manager;
  const core::Clock* clock = nullptr;  // the health-check waits; null: the system clock
  // run() owns a SIGINT/SIGTERM listener calling stop(); off under the
  // service host, whose own listener is the only reader.
  bool listen_signals = true;
  // Makes that listener (a throw ends run() before anything starts).
  std::function<std::unique_ptr<platform::StopSignalListener>(platform::StopSignalListener::Handler)>
      make_signal_listener;
  // Called once on run()'s thread after the first health check, when start-up
  // is over (the program hands back the pages only start-up touched).
  std::function<void()> on_running;
};

class Orchestrator {
 public:
  // Throws whatever a construction step throws (nothing is caught).
  // Defined in durer_v2_entry.cpp: the host's setup_logging and init_db.
  Orchestrator();
  explicit Orchestrator(OrchestratorOptions options);
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // Before run(). A name registered again keeps its place; the service is replaced.
  void register_service(const std::string& name, std::shared_ptr<Service> service);
  // Blocks until a stop is requested and the shutdown is complete.
  void run();
  // Any thread, any number of times, before or during run(); returns at once.
  void stop();

  const std::shared_ptr<const Config>& config() const { return config_; }
  const std::shared_ptr<devices::EventBus>& event_bus() const { return event_bus_; }
  const std::shared_ptr<devices::DeviceManager>& device_manager() const { return device_manager_; }
  std::vector<std::string> service_names() const { return order_; }
  std::shared_ptr<Service> service(std::string_view name) const;
  int restart_count(std::string_view name) const;
  bool stop_requested() const { return _stop_event.is_set(); }

  // Private steps of run(), public for tests.
  void _health_check(const ServiceContext& ctx);
  void _shutdown();

 private:
  core::structlog::Logger named(const std::string& name) const;

  OrchestratorOptions options_;
  const core::Clock* clock_;
  core::structlog::Logger log_;
  std::shared_ptr<const Config> config_;
  std::shared_ptr<devices::EventBus> event_bus_;
  std::shared_ptr<devices::DeviceManager> device_manager_;
  std::vector<std::string> order_;  // names in first-registration order
  std::map<std::string, std::shared_ptr<Service>, std::less<>> _services;
  std::map<std::string, int, std::less<>> _restart_counts;
  // Restarts held back: after a fault of the machine (the doubling pause) or
  // past the restart limit (the slow pace).
  struct Revival {
    int machine_failures = 0;
    std::optional<core::Clock::MonoTime> not_before;
    bool limit_said = false;
  };
  std::map<std::string, Revival, std::less<>> revivals_;
  core::WaitEvent _stop_event{core::WaitEvent::Reset::manual};
};

}  // namespace talvenor::durer_v2
