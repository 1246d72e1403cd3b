// Console entry of the bridge registry viewer. Ctrl+C (or SIGTERM) ends a
// watch cleanly; during the short once mode it ends the process.
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_device_registry.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  std::mutex mu;  // guards interrupt
  std::function<void()> interrupt;
  talvenor::platform::block_stop_signals();
  talvenor::platform::StopSignalListener listener([&](int) {
    std::lock_guard guard(mu);
    if (!interrupt) std::_Exit(130);
    interrupt();
  });

  talvenor::bridge::ViewerOptions options;
  options.on_watch = [&](std::function<void()> stop) {
    std::lock_guard guard(mu);
    interrupt = std::move(stop);
  };
  const int status = talvenor::bridge::registry_viewer_main(args, std::cout, std::cerr, options);
  {
    std::lock_guard guard(mu);
    interrupt = [] {};
  }
  listener.stop();
  // The process's registry is never torn down; leave without running destructors under its thread.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(status);
}
