// A self-contained sample monitor with the shape of the agent's long-lived
// components: a blocking loop that emits one update per interval (with a
// random jitter), backs off after failed updates, notices a stop within a
// tenth of a second, and hands each update to a handler and, when given, to
// a pipe server's broadcast.
//
//   ExampleMonitor m(handler, 5.0, 0.25);
//   std::thread t([&] { m.run(); });   // run blocks on its caller's thread
//   m.stop();                          // from any thread
//   t.join();
//
// `example_main` is the console program talvenor_example_monitor; nothing
// else starts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/logging.h"

namespace talvenor::monitors::monitor_example {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.monitor_example";
core::logging::Logger& module_logger();

// Called once per update with the example state map and the event map. It
// may change them: the broadcast that follows carries the changed maps.
using EventHandler = std::function<void(Json& state, Json& event)>;

// What the monitor needs of a pipe server; an error it throws is logged.
class PipeServer {
 public:
  virtual ~PipeServer() = default;
  virtual void broadcast_message(Json& message) = 0;
};

// The process-information facility: system-wide processor use in percent
// (since the previous call) and this process's resident bytes. Either may throw.
struct ProcessInfo {
  std::function<double()> cpu_percent;
  std::function<std::uint64_t()> resident_bytes;
};
// platform::process_stats' facility; none where processes cannot be read.
std::optional<ProcessInfo> system_process_info();
// Whether system_process_info() has a facility on this machine.
bool _PROCESS_INFO_AVAILABLE();

// What the monitor is built with beside the constructor's named arguments.
struct ExampleEnvironment {
  const core::Clock* clock = &core::system_clock();
  core::Sleeper* sleeper = nullptr;  // none: real pauses
  std::optional<ProcessInfo> process_info = system_process_info();
  std::uint32_t seed = std::random_device{}();
};

class ExampleMonitor {
 public:
  // `jitter` is kept as max(0.0, jitter); `interval` as given. With
  // `verbose_logging` the module logger's level becomes DEBUG for good.
  explicit ExampleMonitor(EventHandler event_handler = nullptr, double interval = 5.0, double jitter = 0.25,
                          PipeServer* named_pipe_server = nullptr, bool verbose_logging = false,
                          ExampleEnvironment env = {});
  virtual ~ExampleMonitor() = default;
  ExampleMonitor(const ExampleMonitor&) = delete;
  ExampleMonitor& operator=(const ExampleMonitor&) = delete;

  // Updates until the stop flag is seen; a stop made before run is forgotten.
  void run();
  // From any thread: logs and sets the stop flag; waits for nothing.
  void stop();
  bool stop_requested() const { return _stop_event.load(); }

  // Sleeps `seconds` in slices of 0.1 s, ending early once stopped.
  void _wait_with_exit(double seconds);
  // {"cpu_percent", "memory_mb"}: measured, or random substitutes.
  // Virtual, as is the update, so that a subclass can stand in for them.
  virtual Json _gather_metrics();
  // One update: tick, metrics, maps, handler, broadcast.
  virtual void _emit_update(const std::vector<std::string>& reason = {});

  EventHandler event_handler;
  double interval;
  double jitter;
  PipeServer* named_pipe_server;
  bool verbose_logging;
  std::atomic<bool> _stop_event{false};
  std::int64_t _tick = 0;

 private:
  const core::Clock& clock_;
  core::Sleeper& sleeper_;
  std::optional<ProcessInfo> process_info_;
  std::mt19937 random_;
};

// Log lines on standard error: "<time> - <logger> - <level> - <message>",
// DEBUG when verbose, else INFO.
void _setup_logging(bool verbose);

// Logs one line per event: change, tick, processor and memory figures.
void demo_event_handler(Json& state, Json& event);

struct Options {
  double interval = 5.0;
  double jitter = 0.25;
  bool verbose = false;
};
// The command line without the program name: the options, or the status
// to end with (help 0, refusal 2) after the parser's text was written.
std::variant<Options, int> parse_options(std::span<const std::string> args, std::string& out, std::string& err);

// The console program: runs one monitor in the foreground until SIGINT.
int example_main(int argc, char** argv);

}  // namespace talvenor::monitors::monitor_example
