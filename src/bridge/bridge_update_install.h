// The manual bridge firmware install job: one bridge, one version, from a
// named or custom channel, with progress for the job runner.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_update.h"
#include "core/job_context.h"
#include "update/release_catalog.h"

namespace talvenor::bridge {

// The local "flash_bridge" job runs with the job runner's context.
using core::JobContext;

struct FoundBridge {
  EnterBootloader enter_bootloader;  // the bridge's bootloader command
  BridgeCtapInfo info;
  std::function<void()> close;  // closes the device; empty: nothing to close
};

// Optional operations; empty ones take the built-in ones.
struct InstallOptions {
  bool allow_downgrade = false;
  BridgeRecords bridge_records;  // empty: the job does not wait for the bridge
  std::function<nlohmann::ordered_json(const std::string& url)> fetch;
  std::function<std::string(const std::string& url, const std::string& dest, const std::string& sha256,
                            std::optional<std::uint64_t> size, const update::Progress& progress)>
      download;
  std::function<std::optional<FoundBridge>(const std::string& device_id)> find_bridge;
  // Restarts the bridge into its bootloader; its DFU port or none.
  std::function<std::optional<std::string>(const FoundBridge& bridge, const std::string& device_id)> enter_dfu;
  std::function<void(const std::vector<std::string>& cmd, const OnLine& on_line)> flash;
  std::function<std::optional<std::string>(const std::string& device_id, const std::string& version,
                                           const BridgeRecords& records, double timeout)>
      wait_return;
  std::function<void(const std::string& bridge_id, const std::optional<std::string>& previous,
                     const std::string& target, const std::string& result, const std::optional<std::string>& error)>
      report;
  std::function<std::string(const std::string& folder)> prepare_dir;
  std::function<std::string(const std::string& path)> hash_file;
  std::optional<std::string> channel_url;
  DfuIo dfu;  // the built-in bootloader sequence's port wait and warning
};

// The install failed; the message is for the user.
class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Result: device_id, from, to, channel, package. Throws InstallError,
// update::CatalogError or the flash's error, after reporting the failure.
nlohmann::ordered_json install_bridge_firmware(JobContext& ctx, const std::string& device_id,
                                               const std::optional<std::string>& channel, const std::string& version,
                                               InstallOptions options = {});

update::FirmwareDatabase _database_from_entries(const nlohmann::json& entries, const std::string& root);

}  // namespace talvenor::bridge
