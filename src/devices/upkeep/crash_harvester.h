#pragma once

// Crash harvesting: the crash listeners, the cache of reported crash hashes
// ("crash_report_cache.json"), the gated submission of a crash report URL,
// the crash-record operations on key-storage devices and bridges, and the
// harvest pass over every connected key-storage device.
//
//   CrashHarvester harvester;                        // the default cache file
//   const std::string hash = crash_hash(record, serial);
//   if (!harvester.is_already_reported(hash)) {
//     const std::string url = CrashHarvester::build_crash_url(record);
//     const bool sent = CrashHarvester::submit_crash_url(url);  // CloudSyncDisabled passes
//     ...clear the record...
//     harvester.mark_reported(hash, url, serial);
//   }
//
// Every harvester built on one cache folder shares one store: a mutex over
// the map and the file, the file loaded once, every mark written whole with
// an atomic write. So marks made through one instance are seen by all, and no
// entry or write is lost. Logs go to "talvenor_durer.crash_harvester".

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "devices/protocol/crash.h"
#include "devices/protocol/ctap2_client.h"

namespace talvenor::devices {

class CofferonDevice;

namespace crash_harvester {

inline constexpr std::string_view LOGGER = "talvenor_durer.crash_harvester";
inline constexpr std::string_view CACHE_FILENAME = "crash_report_cache.json";
inline constexpr std::size_t CACHE_MAX_ENTRIES = 500;
inline constexpr std::string_view USER_AGENT = "TalvenorDurer-CrashHarvester/1.0";
inline constexpr double SUBMIT_TIMEOUT_SEC = 10.0;

using CrashListener = std::function<void(const std::string& device_serial, const std::string& crash_url)>;

// Appends a listener (the same one twice is called twice).
void register_crash_listener(CrashListener listener);
// Calls a copy of the listeners in order; a listener's error is logged at
// debug and the next one runs.
void _notify_crash_reported(const std::string& device_serial, const std::string& crash_url);

// Forgets every store: harvesters built afterwards load their file afresh
// (tests; harvesters already built keep theirs).
void reset_stores_for_testing();

// <program data>/TalvenorDurer/local_db, where the log bundle looks for it.
std::filesystem::path default_cache_dir();

// ---- the cache file's format, pure

// The cache as parsed: an object. Top level not an object gives an empty
// object; text that is not JSON throws std::runtime_error.
nlohmann::ordered_json parse_cache(std::string_view text);
// Above CACHE_MAX_ENTRIES, keeps the newest CACHE_MAX_ENTRIES, newest first,
// stable for equal timestamps; an entry that is no object, or whose
// "timestamp" is no number, counts as 0.
void trim_cache(nlohmann::ordered_json& cache);
// json.dumps(cache, indent=2): ASCII only, no final newline.
std::string dump_cache(const nlohmann::ordered_json& cache);

}  // namespace crash_harvester

// The crash-record operations of a bridge connection (DebugConnection).
struct BridgeCrashConnection {
  std::function<std::optional<std::string>()> crash_read;
  std::function<void()> crash_clear;
  std::function<void()> crash_inject_test;

  // Borrows `connection`; it must outlive the result.
  template <class Connection>
  static BridgeCrashConnection of(Connection& connection) {
    return {[&connection] { return connection.crash_read(); }, [&connection] { connection.crash_clear(); },
            [&connection] { connection.crash_inject_test(); }};
  }
};

class CrashHarvester {
 public:
  struct Options {
    std::optional<std::filesystem::path> cache_dir;  // none: default_cache_dir()
    const core::Clock* clock = nullptr;              // mark timestamps; none: the system clock
  };

  // Loads the cache (once per cache folder in the process); creates nothing.
  CrashHarvester();
  explicit CrashHarvester(Options options);

  const std::filesystem::path& cache_path() const noexcept { return cache_path_; }

  bool is_already_reported(const std::string& crash_hash) const;
  // Records the report and rewrites the file; never throws.
  void mark_reported(const std::string& crash_hash, const std::string& url, const std::string& device_serial);
  // The store's map as it stands (tests, diagnostics).
  nlohmann::ordered_json cache() const;

  static std::string build_crash_url(std::string_view crash_binary) { return devices::build_crash_url(crash_binary); }
  // One gated GET; CloudSyncDisabled passes, every other failure gives false.
  static bool submit_crash_url(const std::string& url, double timeout_sec = crash_harvester::SUBMIT_TIMEOUT_SEC);

  // 0xCA on a key-storage device's client; none of them throws.
  static std::optional<std::string> read_crash(Ctap2& ctap);
  static void clear_crash(Ctap2& ctap);
  static void inject_test_crash(Ctap2& ctap);
  static std::optional<std::string> read_crash_bridge(const BridgeCrashConnection& connection);
  static void clear_crash_bridge(const BridgeCrashConnection& connection);
  static void inject_test_crash_bridge(const BridgeCrashConnection& connection);

  // One pass over every key-storage device (each closed before it returns).
  void poll_and_report();
  void _harvest_device(CofferonDevice& device);

  class Store;

 private:
  std::filesystem::path cache_path_;
  std::shared_ptr<Store> store_;
  const core::Clock* clock_;
};

}  // namespace talvenor::devices
