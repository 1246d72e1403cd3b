#include "monitors/monitor_example.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>

#include "core/pytext.h"
#include "platform/process_stats.h"

namespace talvenor::monitors::monitor_example {

namespace {

namespace logging = core::logging;

// Python's max(a, b): `a` unless `b` is greater (so a NaN `b` gives `a`).
double pymax(double a, double b) { return b > a ? b : a; }

// Python's min(a, b): `a` unless `b` is less.
double pymin(double a, double b) { return b < a ? b : a; }

std::int64_t whole_seconds(const core::Clock& clock) {
  return static_cast<std::int64_t>(std::floor(clock.time()));
}

}  // namespace

logging::Logger& module_logger() {
  static logging::Logger& l = logging::get_logger(LOGGER_NAME);
  return l;
}

std::optional<ProcessInfo> system_process_info() {
  const auto stats = platform::system_process_stats();
  if (!stats || !stats->available()) return std::nullopt;
  ProcessInfo info;
  info.cpu_percent = [] { return platform::system_cpu_percent(); };
  info.resident_bytes = [stats] { return stats->memory(static_cast<int>(::getpid())).working_set_bytes; };
  return info;
}

bool _PROCESS_INFO_AVAILABLE() {
  static const bool available = system_process_info().has_value();
  return available;
}

ExampleMonitor::ExampleMonitor(EventHandler handler, double interval_s, double jitter_s, PipeServer* pipe_server,
                               bool verbose, ExampleEnvironment env)
    : event_handler(std::move(handler)),
      interval(interval_s),
      jitter(pymax(0.0, jitter_s)),
      named_pipe_server(pipe_server),
      verbose_logging(verbose),
      clock_(*env.clock),
      sleeper_(env.sleeper ? *env.sleeper : core::system_sleeper()),
      process_info_(std::move(env.process_info)),
      random_(env.seed) {
  if (verbose_logging) module_logger().set_level(logging::DEBUG);
}

void ExampleMonitor::stop() {
  module_logger().info("ExampleMonitor.stop() called");
  _stop_event = true;
}

void ExampleMonitor::_wait_with_exit(double seconds) {
  constexpr double slice = 0.1;
  double remaining = seconds;
  while (remaining > 0 && !_stop_event) {
    sleeper_.sleep_for(std::chrono::duration<double>(pymin(slice, remaining)));
    remaining -= slice;
  }
}

Json ExampleMonitor::_gather_metrics() {
  Json metrics = Json::object();
  if (process_info_) {
    try {
      metrics["cpu_percent"] = process_info_->cpu_percent();
      const double mb = static_cast<double>(process_info_->resident_bytes()) / 1024.0 / 1024.0;
      metrics["memory_mb"] = core::pytext::round(mb, 2);
    } catch (const std::exception& e) {
      module_logger().debug("Process metrics query failed: %s", std::string(e.what()));
    }
  }
  if (!metrics.contains("cpu_percent")) {
    metrics["cpu_percent"] = std::uniform_int_distribution<int>(0, 100)(random_);
    metrics["memory_mb"] = std::uniform_int_distribution<int>(100, 8000)(random_) / 10.0;
  }
  return metrics;
}

void ExampleMonitor::_emit_update(const std::vector<std::string>& reason) {
  ++_tick;
  Json metrics = _gather_metrics();
  Json state = Json::object();
  state["example"] = Json::object();
  state["example"]["tick"] = _tick;
  state["example"]["metrics"] = metrics;
  state["example"]["timestamp"] = whole_seconds(clock_);
  Json event = Json::object();
  event["change"] = "EXAMPLE_TICK";
  event["tick"] = _tick;
  event["metrics"] = std::move(metrics);
  event["timestamp"] = whole_seconds(clock_);
  event["reason"] = Json(reason);

  if (verbose_logging) {
    module_logger().debug("State: %s", state);
    module_logger().debug("Event: %s", event);
  }
  if (event_handler) {
    try {
      event_handler(state, event);
    } catch (const std::exception&) {
      module_logger().exception("event_handler failed");
    }
  }
  if (named_pipe_server) {
    try {
      Json status = Json::object();
      status["message_type"] = "EXAMPLE_STATUS";
      status["state"] = state;
      status["last_event"] = event;
      named_pipe_server->broadcast_message(status);
    } catch (const std::exception&) {
      module_logger().exception("named_pipe_server broadcast failed");
    }
  }
}

void ExampleMonitor::run() {
  auto& log = module_logger();
  log.info("Starting ExampleMonitor (interval=%.2fs, jitter=%.2fs)", interval, jitter);
  _stop_event = false;  // a stop made before run is forgotten, as designed
  double backoff = 0.5;
  try {
    _emit_update({"INITIAL"});
  } catch (const std::exception&) {
    log.exception("Initial emit failed");
  }
  while (!_stop_event) {
    const auto start = clock_.monotonic();
    try {
      _emit_update({"PERIODIC"});
    } catch (const std::exception&) {
      log.exception("ExampleMonitor iteration failed");
      const double delay = pymin(5.0, backoff);
      log.debug("Sleeping %.2fs after error", delay);
      _wait_with_exit(delay);
      backoff = pymin(5.0, backoff * 2);
      continue;
    }
    backoff = 0.5;
    const double elapsed = pymax(0.0, std::chrono::duration<double>(clock_.monotonic() - start).count());
    const double base = pymax(0.0, interval - elapsed);
    // random.uniform(-jitter, jitter)
    const double offset = -jitter + (2 * jitter) * std::generate_canonical<double, 53>(random_);
    _wait_with_exit(pymax(0.05, base + offset));
  }
  log.info("ExampleMonitor stopped");
}

void demo_event_handler(Json& /*state*/, Json& event) {
  const Json none;
  const auto get = [&](const Json& j, const char* key) -> const Json& {
    if (!j.is_object()) return none;
    const auto it = j.find(key);
    return it == j.end() ? none : *it;
  };
  const Json& metrics = get(event, "metrics");
  module_logger().info("Event: %s tick=%s cpu=%s%% mem=%sMB", get(event, "change"), get(event, "tick"),
                       get(metrics, "cpu_percent"), get(metrics, "memory_mb"));
}

}  // namespace talvenor::monitors::monitor_example
