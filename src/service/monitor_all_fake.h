// A rig for end-to-end tests of the supervisor's real start-up: temporary
// PROGRAMDATA, registry hive and pipe folder, the process-wide steps
// (hardening, database upgrade, logging, watchdog, walk-away lock) replaced by
// no-ops, no bridges and no logon server, and run() on a thread of its own
// until the test stops it. Tests change the steps through `options`.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/fixtures/scratch.h"
#include "monitors/monitor_unified.h"
#include "platform/device_change_fake.h"
#include "platform/pnp_devices_fake.h"
#include "platform/registry_fake.h"
#include "platform/smartcard_fake.h"
#include "service/monitor_all.h"

namespace talvenor::service::testing {

// The machine's devices as a unified device monitor sees them, all fakes:
// the device-change layer, the USB-class query, PC/SC and the CTAP listing.
struct FakeUnifiedDevices {
  platform::device_change::FakeDeviceChange layer;
  platform::pnp::FakePnpDevices pnp;
  platform::smartcard::FakeSmartCard pcsc_api;
  monitors::pcsc_cards::Library pcsc{pcsc_api};
  // Read on every listing; guarded by `mu`.
  std::vector<devices::CtapVendorInfo> listing;
  std::mutex mu;
  // A monitor over these fakes as the supervisor builds it (10.0 s, verbose).
  std::shared_ptr<monitors::monitor_unified::UnifiedDeviceMonitor> make(
      monitors::monitor_unified::EventHandler handler, std::shared_ptr<devices::named_pipe::Server> pipe);
};

class MonitorAllRig {
 public:
  MonitorAllRig();
  // Stops run() and waits for it; restores the environment.
  ~MonitorAllRig();
  MonitorAllRig(const MonitorAllRig&) = delete;
  MonitorAllRig& operator=(const MonitorAllRig&) = delete;

  // Starts run() with `options` on the rig's thread.
  void start();
  // Asks run() to stop and waits for it; its answer.
  bool stop();

  const std::filesystem::path& pipe_dir() const { return pipes_; }
  const std::filesystem::path& program_data() const { return program_data_; }
  platform::Registry& hive() { return hive_.hive(); }

  RunOptions options;

 private:
  talvenor::testing::TempDir dir_{"talvenor-monitor-all"};
  std::filesystem::path pipes_;
  std::filesystem::path program_data_;
  platform::TempRegistry hive_{true};
  std::optional<std::string> old_pipe_dir_;
  std::optional<std::string> old_program_data_;
  std::atomic<bool> stop_{false};
  std::optional<bool> result_;
  std::thread thread_;
};

}  // namespace talvenor::service::testing
