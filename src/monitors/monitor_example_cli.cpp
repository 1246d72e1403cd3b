// The example monitor's console program: options, logging, one monitor in
// the foreground, SIGINT through the stop-signal listener thread.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <memory>

#include "monitors/monitor_example.h"
#include "platform/signals.h"

namespace talvenor::monitors::monitor_example {

namespace logging = core::logging;

// Clears the root logger's handlers before adding the new one, so a repeated call leaves a single
// handler and no line is written twice. The level is set on the root itself, INFO unless `verbose`
// asks for DEBUG.
void _setup_logging(bool verbose) {
  auto& root = logging::get_logger();
  root.set_level(verbose ? logging::DEBUG : logging::INFO);
  auto handler = std::make_shared<logging::StreamHandler>();
  handler->set_formatter(std::make_shared<logging::Formatter>("%(asctime)s - %(name)s - %(levelname)s - %(message)s"));
  root.clear_handlers();
  root.add_handler(handler);
}

// Returns the options, or the exit status when the program should end at once. Nothing is printed
// here: the text goes to `out` (help) or `err` (usage plus the error), so the parser can be called
// in-process. Options not given keep the defaults of `Options`.
std::variant<Options, int> parse_options(std::span<const std::string> args, std::string& out, std::string& err) {
  Options o;
  CLI::App app{"Run the Example Monitor module", "talvenor_example_monitor"};
  app.add_option("--interval", o.interval, "Polling interval in seconds");
  app.add_option("--jitter", o.jitter, "Jitter (+/- seconds) to avoid thundering herd");
  app.add_flag("--verbose", o.verbose, "Enable verbose (DEBUG) logging");
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  // CallForHelp derives from ParseError, so it has to be caught first; in the other order --help
  // would end with status 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out = app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err = app.help() + "talvenor_example_monitor: error: " + e.what() + "\n";
    return 2;
  }
  return o;
}

int example_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string out, err;
  const auto parsed = parse_options(args, out, err);
  if (const int* status = std::get_if<int>(&parsed)) {
    std::cout << out << std::flush;
    std::cerr << err << std::flush;
    return *status;
  }
  const Options& o = std::get<Options>(parsed);
  _setup_logging(o.verbose);
  ExampleMonitor monitor(demo_event_handler, o.interval, o.jitter, nullptr, o.verbose);

  // SIGINT (and SIGTERM) reach the listener's thread, never a signal handler.
  platform::block_stop_signals();
  // Holds what run() threw until the listener is gone and the exit line is logged; only then is it
  // thrown on to the caller.
  std::exception_ptr failure;
  {
    // The callback refers to `monitor`, so the listener is declared after it and ends with the
    // inner block, while the monitor still exists.
    platform::StopSignalListener listener([&](int) {
      module_logger().info("CTRL-C received, stopping ExampleMonitor...");
      monitor.stop();
    });
    try {
      monitor.run();
    } catch (...) {
      failure = std::current_exception();
    }
    // Passed straight through once a stop was requested. After a failure without one, it waits up
    // to 30 x 100 ms = 3 s with the listener still in place.
    for (int i = 0; i < 30 && !monitor.stop_requested(); ++i) {
      core::system_sleeper().sleep_for(std::chrono::milliseconds(100));
    }
  }
  module_logger().info("ExampleMonitor exited");
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace talvenor::monitors::monitor_example
