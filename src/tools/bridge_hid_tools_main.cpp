// Console entry of the bridge HID test tools. The stream tools take the console
// interrupt through the signal listener, which only sets their flag; the ring
// reader keeps the default interrupt, which ends it at once.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/device_tree.h"
#include "platform/signals.h"
#include "tools/bridge_hid_tools.h"

int main(int argc, char** argv) {
  using namespace talvenor;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  static std::atomic<bool> interrupted{false};
  std::unique_ptr<platform::StopSignalListener> listener;
  if (tools::bridge_hid_tools::wants_interrupt(args)) {
    platform::block_stop_signals();
    listener = std::make_unique<platform::StopSignalListener>([](int) { interrupted = true; });
  }
  platform::hid::LinuxHidBackend backend;
  platform::SysfsDeviceTree tree;
  tools::bridge_hid_tools::ToolsEnv env{backend, core::system_clock(), core::system_sleeper()};
  env.device_tree = &tree;
  env.interrupted = &interrupted;
  const int status = tools::bridge_hid_tools::run(args, env);
  if (listener) listener->stop();
  return status;
}
