#include "durer_v2/host/durer_v2_entry.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "bridge/badge_tunnel_ops.h"
#include "cloud/enrollment/enrollment.h"
#include "core/logging.h"
#include "durer_v2/cloud/db_session.h"
#include "platform/registry.h"
#include "platform/std_streams.h"

namespace talvenor::durer_v2 {

namespace structlog = core::structlog;
namespace lg = core::logging;

int level_threshold(std::string_view level) {
  static const std::array<std::pair<std::string_view, int>, 8> table{{{"CRITICAL", 50},
                                                                      {"FATAL", 50},
                                                                      {"ERROR", 40},
                                                                      {"WARNING", 30},
                                                                      {"WARN", 30},
                                                                      {"INFO", 20},
                                                                      {"DEBUG", 10},
                                                                      {"NOTSET", 0}}};
  std::string upper(level);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [name, value] : table)
    if (upper == name) return value;
  return lg::INFO;
}

namespace {

void write_line(platform::StdStreamName name, std::string_view line) {
  std::string text(line);
  text += '\n';
  if (auto out = platform::std_stream(name)) out->write(text);
}

void write_stdout(std::string_view line) { write_line(platform::StdStreamName::Stdout, line); }

}  // namespace

void write_stderr_line(std::string_view line) { write_line(platform::StdStreamName::Stderr, line); }

LineSink::LineSink(int threshold, Renderer renderer, LineWriter writer)
    : Sink(threshold), renderer_(renderer), writer_(writer ? std::move(writer) : LineWriter(write_stdout)) {}

void LineSink::emit(int, const structlog::Fields& map, std::string_view exception) {
  std::string line;
  if (renderer_ == Renderer::console) {
    line = structlog::render_console(map, exception);
  } else if (exception.empty()) {
    line = structlog::render_json(map);
  } else {
    // "exc_info" stays true for whatever reads it; the reason goes beside it,
    // last, as a processor after the time stamp would add it.
    structlog::Fields with_reason = map;
    structlog::put(with_reason, std::string(JSON_EXCEPTION_KEY), std::string(exception));
    line = structlog::render_json(with_reason);
  }
  std::lock_guard lock(mu_);
  writer_(line);
}

void setup_logging(const std::string& level, const LoggingOptions& options) {
  const int threshold = level_threshold(level);
  // Asked once, here: standard error decides although the lines go to
  // standard output. No standard error at all answers false: JSON.
  const bool tty = options.stderr_tty ? options.stderr_tty() : ::isatty(2) == 1;
  structlog::install_sink(std::make_shared<LineSink>(
      threshold, tty ? LineSink::Renderer::console : LineSink::Renderer::json, options.writer));

  auto& root = lg::root_logger();
  if (root.handlers().empty()) {
    auto handler = std::make_shared<lg::StreamHandler>(lg::StdStream::Stderr);
    handler->set_formatter(std::make_shared<lg::Formatter>(CONVENTIONAL_FORMAT));
    root.add_handler(handler);
    root.set_level(threshold);
  }
}

void setup_early_logging(const LoggingOptions& options) {
  // The same choice as setup_logging's: a stream of JSON lines begins with JSON.
  const bool tty = options.stderr_tty ? options.stderr_tty() : ::isatty(2) == 1;
  structlog::install_sink(std::make_shared<LineSink>(
      lg::NOTSET, tty ? LineSink::Renderer::console : LineSink::Renderer::json, options.writer));
}

// ---------------------------------------------------------------- registration

namespace {

struct Slots {
  std::mutex mu;  // guards factories
  std::map<std::string, ServiceFactory, std::less<>> factories;
};
Slots& slots() {
  static auto* s = new Slots();
  return *s;
}

// The enrollment service under the orchestrator: its own thread, key store
// and registrations come from its start().
class EnrollmentRow final : public Service {
 public:
  void start(const ServiceContext& ctx) override { service_.start(cloud::EnrollmentContext{*ctx.config}); }
  void stop() override { service_.stop(); }
  std::optional<bool> is_healthy() override { return service_.is_healthy(); }

 private:
  cloud::EnrollmentService service_;
};

}  // namespace

const std::vector<std::string>& service_names() {
  static const std::vector<std::string> names{"crash_harvester", "cloud_sync", "bridge_settings", "firmware_updater",
                                              "user_monitor",    "named_pipe", "self_updater",    "ble_monitor",
                                              "qcm_durer",       "enrollment"};
  return names;
}

void set_service_factory(std::string_view name, ServiceFactory factory) {
  const auto& names = service_names();
  if (std::find(names.begin(), names.end(), name) == names.end())
    throw std::invalid_argument("no such service row: " + std::string(name));
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.factories[std::string(name)] = std::move(factory);
}

ServiceFactory service_factory(std::string_view name) {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  auto it = s.factories.find(name);
  return it == s.factories.end() ? ServiceFactory() : it->second;
}

void clear_service_factories() {
  auto& s = slots();
  std::lock_guard lock(s.mu);
  s.factories.clear();
}

ServiceFactory enrollment_service_factory() {
  return [] { return std::make_shared<EnrollmentRow>(); };
}

void _register_services(Orchestrator& orch) {
  const auto log = structlog::get_logger(MAIN_LOGGER, {{"service", "orchestrator"}});
  for (const auto& name : service_names()) {
    try {
      ServiceFactory factory = service_factory(name);
      if (!factory) throw std::runtime_error("the " + name + " service is not part of this build");
      std::shared_ptr<Service> service = factory();
      if (!service) throw std::runtime_error("the " + name + " service factory built nothing");
      orch.register_service(name, std::move(service));
    } catch (const std::exception&) {
      log.bind({{"service", name}}).log_exception(core::logging::WARNING, "service_unavailable");
    }
  }
}

// ---------------------------------------------------------------- entry

devices::DeviceManagerOptions host_device_manager_options(const HostDevices& hw) {
  devices::DeviceManagerOptions m;
  m.protocol = hw.protocol;
  // The scan gates of the first host (firmware push, bridge latch, logon quiet
  // window) live in its own process: here they stay empty (never active).
  bridge::add_route_operations(m.links, hw.mgmt);
  devices::DeviceEnumerationOptions e;
  e.smartcard = hw.smartcard;
  m.enumeration = std::make_shared<devices::DeviceEnumeration>(std::move(e));
  return m;
}

OrchestratorOptions host_orchestrator_options(const HostDevices& hw) {
  OrchestratorOptions o;
  o.setup_logging = [](const std::string& level) { setup_logging(level); };
  o.init_db = [](const std::string& uri) { init_db_or_retry(uri); };
  o.close_db = [] {
    close_db();
    platform::default_registry()->close();
  };
  o.make_device_manager = [hw](devices::EventBus& bus) {
    return std::make_shared<devices::DeviceManager>(bus, host_device_manager_options(hw));
  };
  return o;
}

Orchestrator::Orchestrator() : Orchestrator(host_orchestrator_options()) {}

std::optional<std::string_view> window_switch(const std::vector<std::string>& args) {
  for (std::string_view flag : {ENROLLMENT_SWITCH, SETTINGS_SWITCH})
    if (std::find(args.begin(), args.end(), flag) != args.end()) return flag;
  return std::nullopt;
}

int main(const std::vector<std::string>& args, const MainOptions& options) {
  if (const auto flag = window_switch(args)) {
    const bool enrollment = *flag == ENROLLMENT_SWITCH;
    const WindowEntry& entry = enrollment ? options.enrollment_window : options.settings_window;
    if (!entry) {
      platform::print_stderr(std::string(*flag) + " unavailable: the " + (enrollment ? "enrollment" : "settings") +
                             " window is not part of this build");
      return 2;
    }
    std::vector<std::string> forward = args;
    std::erase(forward, std::string(*flag));
    return entry(forward);
  }

  std::unique_ptr<Orchestrator> orch;
  if (options.make_orchestrator) {
    orch = options.make_orchestrator();
  } else {
    OrchestratorOptions o = host_orchestrator_options();
    o.on_running = options.on_running;
    orch = std::make_unique<Orchestrator>(std::move(o));
  }
  _register_services(*orch);
  orch->run();
  return 0;
}

}  // namespace talvenor::durer_v2
