/*
 * Builds what the services share, starts them, watches over them and shuts them down. The
 * constructor makes the shared objects; run() starts the services, then alternates between waiting
 * on the stop event and _health_check until stop() sets that event, and finishes in _shutdown. The
 * list of names fixes the order of starts, checks and stops, and the maps are looked up by those
 * names. Nothing locks the list or the maps, so services must be registered before run(). A
 * std::exception from one service is caught at that service's call, so the others still get their
 * turn.
 */
#include "durer_v2/orchestrator.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/machine_fault.h"

namespace talvenor::durer_v2 {

namespace structlog = core::structlog;
using structlog::Value;

// An event naming a service: its `service` replaces the bound one in place.
structlog::Logger Orchestrator::named(const std::string& name) const { return log_.bind({{"service", name}}); }

Orchestrator::Orchestrator(OrchestratorOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &core::system_clock()),
      log_(structlog::get_logger(MAIN_LOGGER, {{"service", "orchestrator"}})) {
  // The order of these steps matters: the log level and the database address come from the
  // configuration, logging is ready before the database is opened, and the bus exists before the
  // device manager that is built on it.
  config_ = std::make_shared<const Config>(options_.load_config ? options_.load_config() : Config::load());
  if (options_.setup_logging) options_.setup_logging(config_->log_level);
  if (options_.init_db) options_.init_db(config_->db_uri());
  event_bus_ = options_.make_event_bus ? options_.make_event_bus() : std::make_shared<devices::EventBus>();
  device_manager_ = options_.make_device_manager ? options_.make_device_manager(*event_bus_)
                                                 : std::make_shared<devices::DeviceManager>(*event_bus_);
  log_.info("orchestrator_init", {{"config_summary", config_->get_summary()}});
}

Orchestrator::~Orchestrator() = default;

void Orchestrator::register_service(const std::string& name, std::shared_ptr<Service> service) {
  auto it = _services.find(name);
  if (it == _services.end()) {
    order_.push_back(name);
    _services.emplace(name, std::move(service));
  } else {
    // Only the object changes. Restart counts are kept by name, so the replacement takes over its
    // predecessor's count.
    it->second = std::move(service);
  }
  named(name).info("service_registered");
}

std::shared_ptr<Service> Orchestrator::service(std::string_view name) const {
  auto it = _services.find(name);
  return it == _services.end() ? nullptr : it->second;
}

int Orchestrator::restart_count(std::string_view name) const {
  auto it = _restart_counts.find(name);
  return it == _restart_counts.end() ? 0 : it->second;
}

void Orchestrator::stop() {
  log_.info("orchestrator_stop_requested");
  // The event resets only by hand, so a stop that comes before run() is still set when the loop
  // first looks.
  _stop_event.set();
}

void Orchestrator::run() {
  // The listener reads SIGINT and SIGTERM on its own thread and calls stop()
  // there (nothing runs inside a signal handler). One that cannot be made
  // ends run() before anything starts. It lives until run() returns.
  std::unique_ptr<platform::StopSignalListener> listener;
  if (options_.listen_signals) {
    auto handler = [this](int) { stop(); };
    listener = options_.make_signal_listener ? options_.make_signal_listener(handler)
                                             : std::make_unique<platform::StopSignalListener>(handler);
  }

  const ServiceContext ctx{event_bus_, config_, device_manager_};
  // The bus replays nothing: the first scan waits until every service has
  // subscribed, so each one hears of every device present at start.
  device_manager_->start(devices::DeviceManager::FirstScan::held);
  for (const auto& name : order_) {
    try {
      // A failed start is logged and no more. The service stays in the list, so health checks
      // still ask after it and the shutdown still calls its stop().
      _services.at(name)->start(ctx);
      named(name).info("service_started");
    } catch (const std::exception&) {
      named(name).exception("service_start_error");
    }
  }
  device_manager_->release_first_scan();
  Value names = Value::array();
  for (const auto& name : order_) names.push_back(name);
  log_.info("orchestrator_running", {{"services", names}});

  bool first_check = true;
  while (!_stop_event.is_set()) {
    // A true result means the stop came during the wait; the loop then leaves without another
    // health check, so a stop is not held up by restarts.
    if (_stop_event.wait_for(std::chrono::seconds(_HEALTH_CHECK_INTERVAL), *clock_)) break;
    _health_check(ctx);
    if (first_check && options_.on_running) options_.on_running();
    first_check = false;
  }
  _shutdown();
}

void Orchestrator::_health_check(const ServiceContext& ctx) {
  Value statuses = Value::object();
  for (const auto& name : order_) {
    const auto& service = _services.at(name);
    bool healthy = true;
    try {
      healthy = service->is_healthy().value_or(true);
    } catch (const std::exception&) {
      healthy = false;  // a failing check counts as dead; nothing is logged
    }
    statuses[name] = healthy ? "ok" : "DEAD";
    if (healthy) {
      std::optional<std::string> waiting;
      try {
        waiting = service->waiting_for();
      } catch (const std::exception&) {
      }
      // Waiting counts as healthy, so such a service is not restarted and its pause is cleared
      // below like that of a service that is "ok".
      if (waiting) statuses[name] = "waiting for " + *waiting;
    }
    Revival& revival = revivals_[name];
    if (healthy) {
      // Being healthy ends the pauses but leaves the restart count and limit_said. A service past
      // its limit that dies again later is restarted at the slow pace without a second limit
      // error.
      revival.machine_failures = 0;
      revival.not_before.reset();
      continue;
    }
    const auto now = clock_->monotonic();
    // Held back for now: it is still listed as "DEAD", but nothing is tried until the pause is
    // over.
    if (revival.not_before && now < *revival.not_before) continue;
    revival.not_before.reset();

    std::exception_ptr cause;
    try {
      cause = service->last_failure();
    } catch (...) {
      // No cause known: the ordinary rule.
    }
    const bool machine = core::is_machine_fault(cause);
    const int count = restart_count(name);
    const bool counted = !machine && count < _MAX_RESTARTS;
    // Reached once per name: after three counted restarts, the next death logs the limit and waits
    // 300 s before the first slow attempt.
    if (!machine && !counted && !revival.limit_said) {
      // The restarts are used up; the service is not left dead for the run.
      revival.limit_said = true;
      revival.not_before = now + SLOW_RESTART_INTERVAL;
      named(name).error("service_restart_limit_reached",
                        {{"max_restarts", _MAX_RESTARTS}, {"retry_every_s", SLOW_RESTART_INTERVAL.count()}});
      continue;
    }
    if (machine) {
      named(name).warning("restarting_dead_service",
                          {{"attempt", count + 1}, {"machine_fault", core::what_of(cause)}});
    } else if (counted) {
      named(name).warning("restarting_dead_service", {{"attempt", count + 1}});
    } else {
      named(name).info("restarting_dead_service", {{"attempt", count + 1}, {"pace", "slow"}});
    }
    try {
      service->stop();
    } catch (const std::exception&) {
      // Ignored without a log: the service is dead and about to start again.
    }
    std::exception_ptr start_error;
    try {
      service->start(ctx);
      // Counted only once start() has returned. A start that throws leaves the count alone and,
      // unless a machine fault holds it back, is tried again at the next check.
      if (counted) _restart_counts[name] = count + 1;
    } catch (const std::exception&) {
      start_error = std::current_exception();
      named(name).exception("service_restart_failed");
    }
    if (machine || core::is_machine_fault(start_error)) {
      // The pauses run 15, 30, 60, 120 and 240 s, then stay at 240. They are measured from before
      // the stop and start above, so a slow attempt uses up part of its own pause.
      revival.not_before = now + core::doubling_pause(revival.machine_failures++, std::chrono::seconds(_HEALTH_CHECK_INTERVAL),
                                                      MACHINE_FAULT_PAUSE_MAX);
    } else if (!counted) {
      revival.not_before = now + SLOW_RESTART_INTERVAL;
    }
  }
  log_.info("health_check", {{"statuses", statuses}});
}

void Orchestrator::_shutdown() {
  // In reverse, so a service stops before the ones started ahead of it. A failing stop is logged
  // and the rest still follow.
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    try {
      _services.at(*it)->stop();
      named(*it).info("service_stopped");
    } catch (const std::exception&) {
      named(*it).exception("service_stop_error");
    }
  }
  // The device manager works on the bus, so it ends first; the database closes last, once nothing
  // here can still use it.
  device_manager_->stop();
  event_bus_->shutdown(true);
  if (options_.close_db) options_.close_db();
  log_.info("orchestrator_shutdown_complete");
}

}  // namespace talvenor::durer_v2
