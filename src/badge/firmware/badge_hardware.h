// The USB badge updater's hardware layer: the interface the update service
// drives, the real layer over the badge vendor commands and the DFU flashing
// tool, and a simulated badge.
//
// The real layer needs the badge update module (which updates a badge needs,
// its information, the DFU serial ports). That module is not part of this
// system: it is handed to RealBadgeHardware's constructor, and without it the
// layer runs unavailable and answers empty results everywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "badge/firmware/badge_update_database.h"
#include "core/clock.h"

namespace talvenor::badge {

inline constexpr std::string_view HARDWARE_LOGGER = "talvenor_durer.badge_update.badge_hardware";

// A badge's information ("device_id", "fw_version", "hw_version",
// "hw_version_integer", "bl_version", ...); empty: it could not be read.
using DeviceInfo = nlohmann::ordered_json;
// One text per firmware update ("APP update ...", "BL update ...").
using UpdateList = std::vector<std::string>;
using LogCallback = std::function<void(const std::string& message)>;
using ProgressCallback = std::function<void(std::int64_t percent)>;

// One attached badge, as list_devices yields it.
class BadgeDevice {
 public:
  virtual ~BadgeDevice() = default;
  // The reboot-to-bootloader vendor command; throws on failure (a badge
  // dropping off the bus while it reboots throws too).
  virtual void enter_bootloader() = 0;
  // Whether the handle offers get_connection_info.
  virtual bool offers_connection_info() const { return false; }
  // {"is_direct_usb": ..., ...}; std::logic_error when not offered.
  virtual nlohmann::ordered_json get_connection_info();
};
using DeviceHandle = std::shared_ptr<BadgeDevice>;

// One installable package of a firmware database.
class FirmwareEntry {
 public:
  virtual ~FirmwareEntry() = default;
  virtual std::string filepath_local(const std::string& remote_root, const std::string& local_cache_dir) const = 0;
  virtual std::string nrf_util_path_local(const std::string& remote_root, const std::string& local_cache_dir) const = 0;
  virtual std::string str() const = 0;
  // Right before a flashing run: checks the package as it is open on
  // `package_fd` and the tool as it is open on `tool_fd` (the descriptors the
  // tool is then given and run from, so what was checked is what is used);
  // throws when either changed since it was fetched.
  virtual void recheck(const std::string& /*package_path*/, int /*package_fd*/, const std::string& /*tool_path*/,
                       int /*tool_fd*/) const {}
};

// The firmware database as the hardware layer hands it out.
class HardwareDatabase {
 public:
  virtual ~HardwareDatabase() = default;
  virtual std::string remote_root_endpoint() const = 0;
  virtual std::size_t firmware_count() const = 0;
  virtual std::shared_ptr<const FirmwareEntry> search_best_firmware(const FirmwareSearch& search) const = 0;
};
using DatabaseHandle = std::shared_ptr<const HardwareDatabase>;

class BadgeHardwareInterface {
 public:
  virtual ~BadgeHardwareInterface() = default;
  virtual std::vector<DeviceHandle> list_devices() = 0;
  virtual DeviceInfo get_device_info(const DeviceHandle& device) = 0;
  virtual bool enter_bootloader(const DeviceHandle& device) = 0;
  // The DFU serial port of a badge waiting in its bootloader, or none.
  virtual std::optional<std::string> is_bootloader_available() = 0;
  virtual UpdateList update_firmware(const DeviceHandle& device, const DatabaseHandle& db, bool dry_run = true,
                                     const LogCallback& log_callback = {}, const ProgressCallback& progress_callback = {},
                                     std::optional<nlohmann::json> hw_version_override = std::nullopt,
                                     bool force_update = false) = 0;
  virtual DatabaseHandle load_firmware_database(const std::string& url) = 0;
};

// A reboot error of a badge that left the bus: "WinError 1167" (this case),
// "device is not connected" (any case), or the HID layer's device-gone error.
bool is_expected_disconnect(const std::exception& error);

// The percentage of a flashing tool's progress line ("\]\s*(\d+)%"), or none.
// A number past 64 bits is ignored.
std::optional<std::int64_t> progress_of(std::string_view line);

// ---------------------------------------------------------------- real layer

// The badge update module's three functions.
struct BadgeUpdateModule {
  // Which updates the badge needs (dry_run is always true here); none or an
  // empty list: none.
  std::function<std::optional<UpdateList>(const DeviceHandle& device, const DatabaseHandle& db, bool dry_run,
                                          const LogCallback& log_callback,
                                          const std::optional<nlohmann::json>& hw_version_override, bool force_update)>
      do_update;
  std::function<std::optional<DeviceInfo>(const DeviceHandle& device)> get_info;
  // Null or [] when no badge waits in DFU mode; else serial-port records
  // ({"DeviceID": port}), a single record, or any other value.
  std::function<nlohmann::json()> dfu_serial_port_available;
};

struct RealBadgeHardwareOptions {
  // The badge update module; none: this build has none.
  std::optional<BadgeUpdateModule> module;
  // The attached badges; empty: the vendor-command listing (CofferonDevice).
  std::function<std::vector<DeviceHandle>()> list_badges;
  core::Sleeper* sleeper = nullptr;  // null: real time
  std::string local_cache_dir = "./.firmware_cache";
  // Where stack traces go; empty: standard error.
  std::function<void(const std::string& text)> write_trace;
};

class RealBadgeHardware : public BadgeHardwareInterface {
 public:
  static constexpr int MAX_RETRIES = 3;
  static constexpr double RETRY_PAUSE_SEC = 3.0;
  static constexpr int BOOTLOADER_POLLS = 10;
  static constexpr int RECONNECT_POLLS = 10;
  static constexpr double POLL_SEC = 1.0;
  static constexpr double READER_ALLOWANCE_SEC = 1.0;
  static constexpr const char* BAUD_RATE = "115200";
  static constexpr int OVERRIDE_BL_VERSION = 4;

  explicit RealBadgeHardware(RealBadgeHardwareOptions options = {});

  bool import_success() const { return import_success_; }

  std::vector<DeviceHandle> list_devices() override;
  DeviceInfo get_device_info(const DeviceHandle& device) override;
  bool enter_bootloader(const DeviceHandle& device) override;
  std::optional<std::string> is_bootloader_available() override;
  UpdateList update_firmware(const DeviceHandle& device, const DatabaseHandle& db, bool dry_run = true,
                             const LogCallback& log_callback = {}, const ProgressCallback& progress_callback = {},
                             std::optional<nlohmann::json> hw_version_override = std::nullopt,
                             bool force_update = false) override;
  DatabaseHandle load_firmware_database(const std::string& url) override;

  bool _install_firmware_with_progress(const FirmwareEntry& firmware, const std::string& port,
                                       const HardwareDatabase& db, const std::string& local_cache_dir,
                                       int max_retries = MAX_RETRIES, const LogCallback& log_callback = {},
                                       const ProgressCallback& progress_callback = {});

 private:
  // An error-level line, then its stack trace on standard error.
  void error_with_trace(const std::string& line);
  void write_trace(const std::string& line);
  void pause(double seconds);

  RealBadgeHardwareOptions options_;
  bool import_success_ = false;
};

// A database of the badge firmware records, as the real layer loads it.
DatabaseHandle wrap_database(FirmwareDatabase db);

// Runs the flashing tool: standard input and output on /dev/null, standard
// error read line by line (CR, LF or CR LF) on a reader thread that gets at
// most `allowance_sec` after the tool's exit. Returns the exit code (or
// -signal). std::runtime_error when it cannot be started. With `exec_fd`
// the program run is the file open on it, not argv[0]'s path (argv[0] is
// still what the tool is told); the descriptor stays open across the start,
// so a script's interpreter can read it.
// With `pass_fd` that descriptor is open in the tool too (at the same number).
int run_tool_streaming_stderr(const std::vector<std::string>& argv, const std::function<void(const std::string&)>& on_line,
                              double allowance_sec = RealBadgeHardware::READER_ALLOWANCE_SEC, int exec_fd = -1,
                              int pass_fd = -1);

// ---------------------------------------------------------------- simulation

class MockBadgeHardware : public BadgeHardwareInterface, public BadgeDevice {
 public:
  explicit MockBadgeHardware(bool simulate_errors = false, core::Sleeper* sleeper = nullptr);
  static std::unique_ptr<MockBadgeHardware> from_remote_endpoint(const std::string& url);

  bool simulate_errors;
  DeviceInfo device_info;
  std::string new_fw_version = "1.3.0";
  UpdateList available_updates{"APP update from 1.2.3 to 1.3.0"};
  bool in_bootloader_mode = false;

  std::vector<DeviceHandle> list_devices() override;
  DeviceInfo get_device_info(const DeviceHandle& device) override;
  bool enter_bootloader(const DeviceHandle& device) override;
  std::optional<std::string> is_bootloader_available() override;
  UpdateList update_firmware(const DeviceHandle& device, const DatabaseHandle& db, bool dry_run = true,
                             const LogCallback& log_callback = {}, const ProgressCallback& progress_callback = {},
                             std::optional<nlohmann::json> hw_version_override = std::nullopt,
                             bool force_update = false) override;
  DatabaseHandle load_firmware_database(const std::string& url) override;

  // As a device handle: the simulated badge takes the reboot command.
  void enter_bootloader() override { in_bootloader_mode = true; }

 private:
  core::Sleeper* sleeper_;
};

}  // namespace talvenor::badge
