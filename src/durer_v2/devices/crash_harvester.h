// The second host's crash harvester ("crash_harvester"): badges and bridges
// whose device record announces a stored crash record (`crash_available`) are
// read through their vendor channel, each record reported once (a digest in
// the key_value_store table, a CrashDetected on the bus, one GET to the crash
// host carrying the record) and then cleared on the device. Checks come from
// DeviceConnected, DeviceInfoUpdated and a 60 s scan of the device manager.
//
// Threads: the host's thread calls start/stop/is_healthy; bus workers and
// the "crash_scan" thread run the checks. Each start makes a fresh stop event
// shared with its scan thread; stop sets it, withdraws the subscriptions and
// joins for 5 s; a thread still running then is joined before the next start
// and by the destructor. Threads and bus handlers hold the service state by
// shared (handlers by weak) pointer, never `this`. One check per serial runs
// at a time. Logger "durer_v2.services.crash_harvester", service="crash_harvester".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/structlog.h"
#include "devices/protocol/crash.h"
#include "devices/manager/device_protocol.h"
#include "devices/manager/events.h"
#include "durer_v2/orchestrator.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view CRASH_HARVESTER_LOGGER = "durer_v2.services.crash_harvester";
using devices::CRASH_REPORT_URL_PREFIX;
inline constexpr std::string_view KV_PREFIX = "crash_hash:";
// The first key after every "crash_hash:" key (';' follows ':').
inline constexpr std::string_view KV_PREFIX_END = "crash_hash;";
inline constexpr int CACHE_MAX_ENTRIES = 500;
inline constexpr std::string_view CRASH_SUBMIT_USER_AGENT = "TalvenorDurerV2-CrashHarvester/1.0";
inline constexpr int CRASH_SUBMIT_TIMEOUT_S = 10;
inline constexpr int CRASH_SCAN_INTERVAL_S = 60;
inline constexpr int CRASH_STOP_JOIN_TIMEOUT_S = 5;

// This module's logger (crash_harvester_log.cpp; fuzz targets stub it).
const core::structlog::Logger& crash_harvester_log();

// URL-safe base64 without padding ("" for no bytes).
std::string _base64url_nopad(std::string_view data);
// The record's digest over the serial's UTF-8 bytes and the record.
std::string _crash_hash(std::string_view crash_binary, std::string_view device_serial);

// The device identifier of a vendor information reply (0xC9) when the reply
// is the maker's: a map whose key 1 is bytes or text and whose key 4 is
// absent or an integer; nullopt otherwise. Bytes that are not strict UTF-8
// throw std::invalid_argument.
std::optional<std::string> maker_identifier(const std::optional<core::cbor::Value>& info);

class CrashHarvesterService final : public Service {
 public:
  // True while a FIDO operation is in progress on the badge's pipe.
  using FidoGate = std::function<bool()>;

  struct Options {
    const core::Clock* clock = nullptr;  // scan waits and stamps; null: system
    // The device layer's providers; null: the installed facade.
    const devices::DeviceProtocol* protocol = nullptr;
  };

  CrashHarvesterService();
  explicit CrashHarvesterService(Options options);
  ~CrashHarvesterService() override;
  CrashHarvesterService(const CrashHarvesterService&) = delete;
  CrashHarvesterService& operator=(const CrashHarvesterService&) = delete;

  // An empty function removes the gate.
  void set_fido_gate(FidoGate is_in_progress_fn);
  void start(const ServiceContext& ctx) override;
  void stop() override;
  std::optional<bool> is_healthy() override;

  // ---- the steps, public for tests
  void _on_device(const devices::DeviceConnected& event);
  void _on_device_updated(const devices::DeviceInfoUpdated& event);
  void _check_device(const devices::TalvenorDevice& device);
  void _harvest_badge(const devices::TalvenorDevice& device, const core::structlog::Logger& log);
  void _harvest_bridge(const devices::TalvenorDevice& device, const core::structlog::Logger& log);
  // True when the record is kept somewhere besides the device (already
  // reported, submitted or cached): only then may the device clear it.
  bool _process_crash(std::string_view crash_binary, const std::string& serial, const core::structlog::Logger& log);
  bool _submit(const std::string& url, const core::structlog::Logger& log);
  static bool _is_reported(const std::string& kv_key);
  // True when the row was written.
  static bool _mark_reported(const std::string& kv_key, const std::string& url, const std::string& serial,
                             const core::Clock& clock = core::system_clock());
  static void _trim_cache();
  bool inject_test_crash(const std::string& device_serial);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace talvenor::durer_v2
