// Checks each connected device's firmware against the release catalog and
// installs a differing version at once: on DeviceConnected a thread
// "fw_update_<serial>" runs one check (at most one per serial at a time).
//
// The catalog (UpdateDatabase), the badge updater and the bridge's update
// operation are providers this host does not supply: without them every
// badge check ends with "firmware_database_unavailable" and a bridge check
// with an update URL with "bridge_update_check_error", and nothing is
// installed. They stay injectable so the checks can run where one exists.
//
// Threads: the handler (bus worker) only starts a check thread; check
// threads are owned in a list, reaped when done, and joined (bounded) by the
// destructor; they hold the shared state, never the service. Logger
// "durer_v2.services.firmware_updater", service="firmware_updater".
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/structlog.h"
#include "core/threads.h"
#include "devices/manager/device_protocol.h"
#include "devices/manager/events.h"
#include "durer_v2/orchestrator.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view FIRMWARE_UPDATER_LOGGER = "durer_v2.services.firmware_updater";
inline constexpr std::chrono::seconds FIRMWARE_CHECK_JOIN_BOUND{10};

// The catalog built from the update URL: the version to run, or empty.
class FirmwareCatalog {
 public:
  virtual ~FirmwareCatalog() = default;
  virtual std::optional<std::string> get_latest_version(std::int64_t hw_version_int,
                                                        const std::string& device_type) = 0;
};

// (phase, percent, speed_kbps): the badge updater's progress reports.
using ProgressCallback = std::function<void(const std::string& phase, double percent, double speed_kbps)>;

class FirmwareBadgeUpdater {
 public:
  virtual ~FirmwareBadgeUpdater() = default;
  // Returns when the badge runs the target version; throws on failure.
  virtual void update(const std::string& device_serial, const std::string& target_version,
                      const ProgressCallback& progress_callback) = 0;
};

struct FirmwareProviders {
  std::function<std::shared_ptr<FirmwareCatalog>(const std::string& update_url)> UpdateDatabase;
  std::function<std::shared_ptr<FirmwareBadgeUpdater>()> BadgeUpdater;
  // Updates the bridge at a device path; throws on failure. Empty: the
  // bridge update monitor offers no such operation.
  std::function<void(const std::string& device_path)> update_bridge;
};

class FirmwareUpdaterService final : public Service, public std::enable_shared_from_this<FirmwareUpdaterService> {
 public:
  struct Options {
    const devices::DeviceProtocol* protocol = nullptr;  // null: the installed facade
    FirmwareProviders providers;                        // none supplied by default
  };

  FirmwareUpdaterService();
  explicit FirmwareUpdaterService(Options options);
  ~FirmwareUpdaterService() override;

  // Needs shared ownership (the handler holds a weak handle).
  void start(const ServiceContext& ctx) override;
  // Logs only: the subscription stays and running checks run to their end.
  void stop() override;

  void _on_device_connected(const devices::DeviceConnected& event);
  // One check, on the calling thread (the check threads' body).
  void _check_and_update(const devices::DevicePtr& device);
  bool updating(const std::string& serial) const;
  // Check threads not yet reaped.
  std::size_t thread_count() const;

  struct State;

 private:
  void reap_locked();

  std::shared_ptr<State> state_;
  mutable std::mutex threads_mu_;  // guards threads_
  std::list<core::NamedThread> threads_;
};

}  // namespace talvenor::durer_v2
