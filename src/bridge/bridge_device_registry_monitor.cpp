// The process's registry and its module functions, the supervisor's monitor,
// and the console viewer.
#include <time.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <mutex>
#include <ostream>

#include <CLI/CLI.hpp>

#include "bridge/bridge_device_registry.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "platform/utf8.h"

namespace talvenor::bridge {

namespace lg = core::logging;
namespace py = core::pytext;
using platform::utf8::from_latin1;

namespace {
lg::Logger& logger() { return lg::get_logger(BRIDGE_DEVICE_REGISTRY_LOGGER); }
}  // namespace

// ---------------------------------------------------------------- the process's registry

namespace bridge_device_registry {

BridgeDeviceRegistry& registry() {
  // Lives as long as the process: callers on any thread may still reach it at exit.
  static BridgeDeviceRegistry* const instance = new BridgeDeviceRegistry();
  return *instance;
}

RegistryDevices list_devices() { return registry().list_devices(); }
void invalidate_path(const std::string& path) { registry().invalidate_path(path); }
void add_listener(RegistryListener cb) { registry().add_listener(std::move(cb)); }
void remove_listener(const RegistryListener& cb) { registry().remove_listener(cb); }
RegistryState get_state() { return registry().get_state(); }
std::vector<nlohmann::ordered_json> get_event_history() { return registry().get_event_history(); }
void start() { registry().start(); }
void stop() { registry().stop(); }

}  // namespace bridge_device_registry

// ---------------------------------------------------------------- monitor

void log_registry_event(const std::string& evt, const RegistryPayload& payload) {
  try {
    logger().info("BRIDGE_REGISTRY %s: %s", evt, payload_text(payload));
  } catch (...) {
    try {
      logger().debug("BRIDGE_REGISTRY event");
    } catch (...) {
      // The registry never sees an error from its log listener.
    }
  }
}

BridgeDeviceRegistryMonitor::BridgeDeviceRegistryMonitor(double poll_interval, BridgeDeviceRegistry* registry)
    : registry_(registry ? *registry : bridge_device_registry::registry()), poll_interval_(poll_interval) {}

void BridgeDeviceRegistryMonitor::stop() { stop_evt_.request_stop(); }

void BridgeDeviceRegistryMonitor::run() {
  registry_.start();
  // Registered after the start: a first pass that ends before this line reaches
  // the other listeners only.
  const auto log = make_registry_listener(log_registry_event);
  registry_.add_listener(log);
  const auto finish = [&] {
    registry_.remove_listener(log);
    registry_.stop();
  };
  try {
    while (!stop_evt_.wait_for(std::chrono::seconds(1))) {
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// ---------------------------------------------------------------- viewer

std::string format_state(const RegistryState& state, bool as_json) {
  if (as_json) {
    try {
      py::DumpOptions o;
      o.indent = 2;
      return py::dumps(to_json(state), o);
    } catch (...) {
      return payload_text(state);
    }
  }
  std::string out = "Bridges connected: " + std::to_string(state.count);
  for (const auto& d : state.devices) {
    out += "\n- ";
    out += d.device_path ? from_latin1(*d.device_path) : "None";
  }
  return out;
}

namespace {

constexpr std::string_view VIEWER_PROG = "bridge_device_registry";
constexpr std::string_view VIEWER_USAGE =
    "[-h] [--once | --watch] [--interval INTERVAL] [--json] [--quiet] [--log-level {DEBUG,INFO,WARNING,ERROR}]";

struct ViewerArgs {
  bool once = false;
  bool watch = false;
  double interval = REGISTRY_POLL_INTERVAL_SEC;
  bool json = false;
  bool quiet = false;
  std::string log_level = "INFO";
};

void console_logging(int level) {
  auto handler = std::make_shared<lg::StreamHandler>(lg::StdStream::Stderr);
  handler->set_formatter(std::make_shared<const lg::Formatter>());
  lg::root_logger().add_handler(handler);
  lg::root_logger().set_level(level);
}

std::string local_hms() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf, n);
}

// One line per event on `out`; STATE dropped with `quiet`.
RegistryListener make_printer(const ViewerArgs& a, std::ostream& out, BridgeDeviceRegistry& registry) {
  const bool json = a.json;
  const bool quiet = a.quiet;
  auto mu = std::make_shared<std::mutex>();  // one line at a time
  return make_registry_listener([json, quiet, &out, &registry, mu](const std::string& evt,
                                                                    const RegistryPayload& payload) {
    if (quiet && evt == REGISTRY_STATE) return;
    std::string line;
    if (json) {
      nlohmann::ordered_json merged;
      merged["event"] = evt;
      try {
        const auto fields = to_json(payload);
        for (const auto& [key, value] : fields.items()) merged[key] = value;
        line = py::dumps(merged);
      } catch (...) {
        line = "{'event': " + py::repr_str(evt) + ", " + payload_text(payload).substr(1);
      }
    } else if (const auto* change = std::get_if<RegistryPathEvent>(&payload);
               change && (evt == REGISTRY_CONNECTED || evt == REGISTRY_DISCONNECTED)) {
      line = "[" + local_hms() + "] " + evt + ": " + from_latin1(change->device_path);
    } else {
      // The count of the moment, not the one the event carried.
      line = "[" + local_hms() + "] STATE: " + std::to_string(registry.get_state().count) + " connected";
    }
    std::lock_guard guard(*mu);
    out << line << '\n' << std::flush;
  });
}

}  // namespace

int registry_viewer_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                         ViewerOptions options) {
  ViewerArgs a;
  CLI::App app{"Bridge Device Registry: list and watch connected bridge devices", std::string(VIEWER_PROG)};
  auto* once = app.add_flag("--once", a.once, "Print current state once and exit");
  auto* watch = app.add_flag("--watch", a.watch, "Continuously watch and print events (default)");
  once->excludes(watch);
  watch->excludes(once);
  app.add_option("--interval", a.interval, "Polling interval seconds (default: 2.0)");
  app.add_flag("--json", a.json, "Output state/events as JSON");
  app.add_flag("--quiet", a.quiet, "Suppress periodic STATE events when watching");
  app.add_option("--log-level", a.log_level, "Log level")
      ->check(CLI::IsMember({"DEBUG", "INFO", "WARNING", "ERROR"}));
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "usage: " << VIEWER_PROG << " " << VIEWER_USAGE << "\n"
        << VIEWER_PROG << ": error: " << e.what() << std::endl;
    return 2;
  }

  const int level = lg::level_from_name(a.log_level).value_or(lg::INFO);
  if (options.setup_logging) {
    options.setup_logging(level);
  } else {
    console_logging(level);
  }
  BridgeDeviceRegistry& registry = options.registry ? *options.registry : bridge_device_registry::registry();

  if (a.once && !a.watch) {
    registry.set_poll_interval(a.interval);
    registry.start();
    // The first pass runs as the registry starts; wait about one interval for it.
    const double pause = std::max(0.1, std::min(2.0, a.interval));
    core::Sleeper& sleeper = options.sleeper ? *options.sleeper : core::system_sleeper();
    sleeper.sleep_for(std::chrono::duration<double>(pause));
    out << format_state(registry.get_state(), a.json) << '\n' << std::flush;
    registry.stop();
    return 0;
  }

  registry.set_poll_interval(a.interval);
  BridgeDeviceRegistryMonitor monitor(a.interval, &registry);
  // Before anything starts, so the printer sees the first pass.
  const auto printer = make_printer(a, out, registry);
  registry.add_listener(printer);
  try {
    if (options.on_watch) options.on_watch([&monitor] { monitor.stop(); });
    monitor.run();
  } catch (...) {
    // Whatever ends the watch ends it quietly; the clean-up below runs.
  }
  registry.remove_listener(printer);
  monitor.stop();
  registry.stop();
  return 0;
}

}  // namespace talvenor::bridge
