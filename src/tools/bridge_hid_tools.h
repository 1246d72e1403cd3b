#pragma once

// The bridge HID test tools as one console program, run by hand beside the service:
//
//   bridge_hid_tools read-ble-adv [--log-ads] [--filter-name RE] ...
//   bridge_hid_tools test-adv-stream [--seconds N]
//   bridge_hid_tools test-adv-stream-longrun [--duration-seconds N] ...
//   bridge_hid_tools test-durer-repro [--duration N] [--no-bci] ...
//
// A bad option value prints the usage and ends with status 2; an error a tool does
// not catch prints its text on standard error and ends with status 1.

#include <atomic>
#include <string>
#include <vector>

#include "tools/read_ble_adv_tool.h"
#include "tools/test_adv_stream.h"

namespace talvenor::tools::bridge_hid_tools {

inline constexpr const char* PROGRAM = "bridge_hid_tools";

struct ToolsEnv {
  platform::hid::HidBackend& backend;
  const core::Clock& clock;
  core::Sleeper& sleeper;
  platform::DeviceTree* device_tree = nullptr;
  const std::atomic<bool>* interrupted = nullptr;
  hid_unit_test::ConnectionOptions connection;
  devices::DebugConnectionOptions channel;
  std::chrono::milliseconds read_slice{500};
  std::chrono::milliseconds drain_read{300};
  // The ring reader's cycles go on while this is empty or says true.
  std::function<bool()> keep_going;
};

// Whether `args` (without the program name) name a stream tool, which takes the
// console interrupt through the signal listener.
bool wants_interrupt(const std::vector<std::string>& args);

// Parses `args` (without the program name), runs the sub-command, returns the status.
int run(const std::vector<std::string>& args, const ToolsEnv& env);

}  // namespace talvenor::tools::bridge_hid_tools
