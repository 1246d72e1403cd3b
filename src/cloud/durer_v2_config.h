// The configuration record of the enrollment service and the second service
// host, filled from the registry hive value by value: the policy key over the
// agent key over the built-in default, each value counted only with the
// expected registry type (REG_DWORD or REG_SZ). Built once by each host;
// afterwards only read. Logger "durer_v2.core.config", events bound with
// service="config". The MQTT password is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace talvenor::cloud::durer_v2 {

inline constexpr std::string_view CONFIG_LOGGER = "durer_v2.core.config";
inline constexpr std::string_view _POLICY_PATH = "SOFTWARE\\Policies\\Talvenor\\Durer";
inline constexpr std::string_view _DURER_PATH = "SOFTWARE\\Talvenor\\Durer";
inline constexpr std::string_view _DEFAULT_LOG_LEVEL = "INFO";
std::string _default_cloud_sync_url();
std::string _default_crash_url();
// The program-data folder, read once for the process.
const std::string& _db_dir();

// What `_read_registry` is asked for.
enum class ValueType { integer, string };
using RegistryRead = std::variant<std::uint32_t, std::string>;

// One value of HKLM `path`: a REG_DWORD as a number, a REG_SZ as trimmed text
// (none when blank); any other type, and any failure, gives none.
std::optional<RegistryRead> _read_registry(std::string_view path, std::string_view name, ValueType type);
// (value, "policy" | "registry" | "default").
std::pair<std::optional<RegistryRead>, std::string> _read_with_priority(std::string_view name, ValueType type);

// The console override every program of the PC honours before the hive's CloudSyncUrl.
inline constexpr std::string_view API_BASE_URL_ENV = "TALVENOR_API_BASE_URL";

struct Config {
  bool cloud_sync_enabled = true;
  std::string cloud_sync_url = _default_cloud_sync_url();
  std::string crash_url_prefix = _default_crash_url();
  std::string mqtt_host;
  std::int64_t mqtt_port = 8883;
  std::string mqtt_username;
  std::string mqtt_password;
  std::string mqtt_topic_prefix = "talvenor/durer";
  std::string update_url;
  bool lock_on_badge_disconnect = true;
  std::string db_dir = _db_dir();
  std::string db_name = "durer_v2.db";
  // The store's size cap ("DbMaxSizeMB", REG_DWORD; 0 keeps the default): past
  // it the oldest sent rows go first, unsent rows never.
  std::int64_t db_max_size_mb = 256;
  std::string log_level = std::string(_DEFAULT_LOG_LEVEL);
  bool bridge_settings_auto_apply = true;

  // Every default, then what the registry holds; logs "config_loaded".
  static Config load();
  // "sqlite:///" + db_dir/db_name; creates db_dir (a failure throws).
  std::string db_uri() const;
  // cloud_sync_enabled, cloud_sync_url, log_level, mqtt_host (null when
  // empty), db_uri, update_url (null when empty), bridge_settings_auto_apply.
  nlohmann::ordered_json get_summary() const;
};

}  // namespace talvenor::cloud::durer_v2
