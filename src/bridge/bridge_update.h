// Bridge firmware updater: flash bookkeeping, the flashing tool runner, the
// DFU serial port and the bridge's CTAP information.
//
// Flashing happens on the update monitor's thread or the manual install
// job's thread, one bridge at a time (DFU_LOCK).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_settings.h"
#include "core/cbor.h"
#include "core/clock.h"
#include "platform/serial_ports.h"
#include "update/update_database.h"

namespace talvenor::bridge {

inline constexpr double NRFUTIL_TIMEOUT_SEC = 600;
inline constexpr double DFU_RETRY_FIRST_SEC = 600;
inline constexpr double DFU_RETRY_MAX_SEC = 86400;
inline constexpr double DB_FRESH_BEFORE_FLASH_SEC = 300;
inline constexpr double DB_MISSING_TARGET_RELOAD_SEC = 300;
inline constexpr double BL_RESTART_SETTLE_SEC = 8;
inline constexpr double SIGN_IN_QUIET_SEC = 120;
inline constexpr double SIGN_IN_MAX_DEFER_SEC = 3600;
inline constexpr double SIGN_IN_DEFERRAL_GAP_SEC = 300;
inline constexpr double BRIDGE_RETURN_TIMEOUT_SEC = 120;
inline constexpr double PIN_MISSING_LOG_SEC = 3600;
inline constexpr std::size_t NRFUTIL_READ_BYTES = 4096;
inline constexpr std::size_t NRFUTIL_TAIL_LINES = 40;
inline constexpr const char* DFU_VID = "1915";
inline constexpr const char* DFU_PID = "521F";
inline const std::set<int> CTAP_INFO_EXPECTED_KEYS = {1, 2, 4, 10};

// At most one bridge firmware flash at a time in the process.
std::timed_mutex& DFU_LOCK();

// ---------------------------------------------------------------- CTAP info

// The bridge's device information. Old bridges answer 0 and get a record
// with `_old_device` set and no crash/API fields.
struct BridgeCtapInfo {
  std::optional<std::string> device_id;
  std::optional<std::string> fw_version;
  std::optional<std::string> hw_version;
  std::optional<std::int64_t> hw_version_integer;
  bool pin_set = false;
  std::shared_ptr<const core::cbor::Value> fingerprint_templates;
  std::optional<std::int64_t> battery_voltage_mv;
  std::optional<std::int64_t> battery_level;
  std::optional<std::int64_t> battery_level_full;
  std::optional<std::int64_t> bl_version;
  std::optional<bool> crash_available;
  std::optional<std::int64_t> api_version;
  std::optional<std::int64_t> api_features;
  bool _old_device = false;

  // The record as a Python dict prints ({'device_id': 'B-1', ...}).
  std::string str() const;
  // The same keys as a map (absent values null), as the bridge service keeps
  // a bridge's device information.
  nlohmann::ordered_json to_map() const;
};

std::optional<std::string> _decode_str(const core::cbor::Value* value);
// 64-bit: a value that does not fit gives none.
std::optional<std::int64_t> _decode_int(const core::cbor::Value* value);
BridgeCtapInfo _parse_ctap_info_response(const core::cbor::Map& decoded);

// How get_info reaches one bridge.
struct InfoIo {
  std::function<bool()> v2_eligible;             // empty or throwing: version 1
  std::function<std::string()> v2_get_info_cbor;  // the version 2 channel (5 s)
  std::function<std::string()> v1_get_ctap_info;  // the debug channel
  core::Sleeper* sleeper = nullptr;               // retry pauses; null: real time
};
InfoIo info_io_for(const BridgeConnectionPtr& connection);

// None: unknown device state after `max_retries` attempts.
std::optional<BridgeCtapInfo> get_info(const InfoIo& io, int max_retries = 3, double retry_delay = 0.2);
std::optional<BridgeCtapInfo> get_info(const BridgeConnectionPtr& connection, int max_retries = 3,
                                       double retry_delay = 0.2);

// ---------------------------------------------------------------- retries

using DfuKey = std::pair<std::string, std::string>;

class _DfuRetries {
 public:
  explicit _DfuRetries(const core::Clock* clock = nullptr);
  bool blocked(const DfuKey& key) const;
  void failed(const DfuKey& key);
  void succeeded(const DfuKey& key);
  // The back-off after `count` failures, in whole seconds.
  static std::int64_t backoff_sec(std::int64_t count);

 private:
  struct Record {
    std::int64_t count = 0;
    core::Clock::MonoTime retry_at;
  };
  const core::Clock* clock_;
  mutable std::mutex mu_;  // guards state_ (callers hold DFU_LOCK as well)
  std::map<DfuKey, Record> state_;
};

_DfuRetries& _dfu_retries();
DfuKey _dfu_key(const BridgeCtapInfo& info, const update::FirmwareInfo& fw);

class FirmwareFlashError : public std::runtime_error {
 public:
  FirmwareFlashError(const std::string& message, std::string step, std::string package, std::string target)
      : std::runtime_error(message), step(std::move(step)), package(std::move(package)), target(std::move(target)) {}
  std::string step;
  std::string package;
  std::string target;
};

struct _Updates {
  std::vector<std::string> records;
  std::optional<std::string> step, package, target;
  void flashed(const std::string& step, const update::FirmwareInfo& fw, const std::string& target);
  bool empty() const { return records.empty(); }
};

// ---------------------------------------------------------------- tool runs

using OnLine = std::function<void(const std::string& line)>;
using NrfutilResult = std::pair<int, std::vector<std::string>>;

// Runs the flashing tool (argument vector, no shell), output merged and read
// in chunks of at most 4096 bytes, split at CR and LF. At the time limit, or
// when `cancel` is stopped, the tool's process group is killed and the exit
// status is 1. Start errors (core::ProcessError) reach the caller.
NrfutilResult run_nrfutil(const std::vector<std::string>& cmd, const OnLine& on_line = {},
                          double timeout = NRFUTIL_TIMEOUT_SEC, std::stop_token cancel = {});
using ToolRunner = std::function<NrfutilResult(const std::vector<std::string>& cmd, const OnLine& on_line)>;
// Runs it and returns the tail; std::runtime_error "nrfutil failed (exit N): ...".
std::vector<std::string> _flash(const std::vector<std::string>& cmd, const OnLine& on_line = {},
                                const ToolRunner& runner = {});
std::vector<std::string> flash_command(const std::string& tool, const std::string& package, const std::string& port);

// ---------------------------------------------------------------- DFU port

struct DfuIo {
  std::shared_ptr<const platform::SerialPorts> ports;  // null: sysfs
  const core::Clock* clock = nullptr;                  // null: the system clock
  core::Sleeper* sleeper = nullptr;                    // null: real time
  ToolRunner run_tool;                                 // null: run_nrfutil
  // The bootloader warning toast; null: show_bootloader_warning.
  std::function<void(const std::string& device_id, int duration)> warn;
};

std::optional<std::vector<platform::SerialPort>> dfu_serial_port_available(const DfuIo& io, const std::string& vid = DFU_VID,
                                                                           const std::string& pid = DFU_PID);
// The first port that is not in `known` (ports present before this bridge
// entered its bootloader belong to something else).
std::optional<std::string> wait_for_serial_port(const DfuIo& io, const std::string& vid = DFU_VID,
                                                const std::string& pid = DFU_PID, double timeout = 60,
                                                const std::set<std::string>& known = {});
// The DFU port the bridge shows after a bootloader flash restarted it, not
// counting the ports in `known`; none when it started its application.
std::optional<std::string> _port_after_bootloader_flash(const DfuIo& io, const std::set<std::string>& known = {});
// The device ids of the DFU ports present now (empty when the query fails).
std::set<std::string> dfu_ports_now(const DfuIo& io);

// Local copies of a package and its flashing tool, both verified; the tool
// is made executable for its owner only.
struct LocalFirmware {
  std::string package;
  std::string tool;
};
LocalFirmware fetch_firmware_files(const update::FirmwareDatabase& db, const update::FirmwareInfo& fw,
                                   const std::string& local_cache_dir);
// Hashes both files again right before a run; std::runtime_error on a mismatch.
void recheck_firmware_files(const LocalFirmware& files, const update::FirmwareInfo& fw);

using EnterBootloader = std::function<void()>;  // empty: the bridge already waits in DFU mode

// Flashes the package's bootloader; the DFU port after the restart, or none.
// FirmwareFlashError on failure (booked on _dfu_retries).
std::optional<std::string> _flash_bootloader(const EnterBootloader& enter_bootloader,
                                             const update::FirmwareDatabase& db, const BridgeCtapInfo& info,
                                             const update::FirmwareInfo& bl_fw, const std::string& local_cache_dir,
                                             const std::function<void(const BridgeCtapInfo&, const nlohmann::json&)>& verify = {},
                                             const DfuIo& io = {});

// ---------------------------------------------------------------- decision

// What do_update works with for one bridge.
struct UpdateIo {
  DfuIo dfu;
  // The bridge's information (get_info over its connection).
  std::function<std::optional<BridgeCtapInfo>()> get_info;
  EnterBootloader enter_bootloader;  // empty: the bridge already waits in DFU mode
  // Private folder for the packages and the tool of this run (made by the
  // caller, root only); never the process's working folder.
  std::string cache_dir;
  // The completion toast; null: show_update_notification.
  std::function<void(const std::string& device_id, const std::string& message, int duration)> notify;
};

using VerifyFlash = std::function<void(const BridgeCtapInfo& info, const std::optional<nlohmann::json>& app_version,
                                       const std::optional<nlohmann::json>& bl_version)>;

// Decides (and with dry_run false, flashes) the updates a bridge needs from
// `db`: bootloader first, then the application on the bridge's firmware line.
// Empty when the bridge's versions cannot be read. FirmwareFlashError when a
// flash fails.
_Updates do_update(const UpdateIo& io, const update::FirmwareDatabase& db, bool dry_run = true,
                   const std::optional<std::string>& target_version = std::nullopt, const VerifyFlash& verify = {});

std::optional<update::FirmwareInfo> _same_line_app_package(const update::FirmwareDatabase& db,
                                                           const BridgeCtapInfo& info,
                                                           const nlohmann::json& app_version,
                                                           const nlohmann::json& exact_app_version);
void _log_line_skip(const std::string& key, const std::string& message);
bool _log_pin_missing(const std::string& target_version, std::optional<std::int64_t> hw_version, double now,
                      const std::optional<std::string>& channel = std::nullopt);

// ---------------------------------------------------------------- return wait

// Letters and digits of a serial, upper case ("ab-12 cd" -> "AB12CD").
std::string _norm_serial(const std::optional<std::string>& serial);
// The bridge service's connected bridges: an object whose values carry an
// "info" object (device_id, fw_version, bl_version, ...).
using BridgeRecords = std::function<nlohmann::json()>;
// Polls the records every 2 s until the bridge's `field` passes `test` or
// `timeout` passes; the last value seen (null when never seen).
nlohmann::json _wait_for_bridge_field(const std::string& device_id, const std::string& field,
                                      const std::function<bool(const nlohmann::json&)>& test,
                                      const BridgeRecords& records, double timeout, const core::Clock& clock,
                                      core::Sleeper* sleeper);
nlohmann::json _wait_for_bridge_version(const std::string& device_id, const std::string& version,
                                        const BridgeRecords& records, double timeout, const core::Clock& clock,
                                        core::Sleeper* sleeper);

// ---------------------------------------------------------------- crash harvest

// What the harvest needs of the crash reporter (the crash harvester with
// its report cache).
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual std::string crash_hash(const std::string& record, const std::string& serial) = 0;
  virtual bool is_already_reported(const std::string& hash) = 0;
  virtual std::string build_crash_url(const std::string& record, const std::string& serial) = 0;
  virtual bool submit_crash_url(const std::string& url) = 0;
  virtual void mark_reported(const std::string& hash, const std::string& url, const std::string& serial) = 0;
  virtual void notify_crash_reported(const std::string& serial, const std::string& url) = 0;
};

struct CrashHarvestIo {
  std::function<bool()> sync_allowed;                    // the cloud-sync gate; its error reaches the caller
  std::shared_ptr<CrashReporter> reporter;               // none: no reporter in this build, nothing is read
  std::function<std::string()> get_ctap_info;            // the debug channel's device information
  std::function<std::optional<std::string>()> crash_read;
  std::function<void()> crash_clear;
};

// Reads, reports and erases a crash record before a bridge is flashed.
void _harvest_crash_before_update(const CrashHarvestIo& io);

}  // namespace talvenor::bridge
