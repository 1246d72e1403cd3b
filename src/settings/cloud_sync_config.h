// Cloud-sync registry values: the switch "CloudSyncEnabled", the console API
// base URL "CloudSyncUrl" and the log level "LogLevel", each looked up under
// the Group Policy key, then the agent key, then a built-in default, each with
// the text of where it came from.
//
// The source texts ("Policy registry (...)", "Durer registry (...)",
// "default value", "... could not be read", "unreadable ...") are read by the
// local administration back end: keep them as they are.
//
// Nothing is cached here: every call reads the registry again. Whether
// traffic may flow is the gate's decision (settings/qdm_gate.h);
// is_cloud_sync_enabled only forwards to it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/registry.h"

namespace talvenor::settings {

inline constexpr std::string_view POLICY_REGISTRY_PATH = "SOFTWARE\\Policies\\Talvenor\\Durer";
inline constexpr std::string_view DURER_REGISTRY_PATH = "SOFTWARE\\Talvenor\\Durer";
inline constexpr std::string_view CLOUD_SYNC_ENABLED_VALUE = "CloudSyncEnabled";
inline constexpr std::string_view CLOUD_SYNC_URL_VALUE = "CloudSyncUrl";
inline constexpr std::string_view LOG_LEVEL_VALUE = "LogLevel";
inline constexpr bool DEFAULT_CLOUD_SYNC_ENABLED = true;
inline constexpr std::string_view DEFAULT_CLOUD_SYNC_URL = "https://qdm.talvenor.invalid/api/";
inline constexpr std::string_view DEFAULT_FIRMWARE_UPDATE_URL =
    "https://releases.talvenor.invalid/Firmware/STABLE/";
inline constexpr std::string_view DEFAULT_LOG_LEVEL = "INFO";

// One reading of the switch from one key.
enum class SwitchReading { kOn, kOff, kNotFound, kError, kBad };

// The switch with its source; `enabled` is none when it could not be read.
struct CloudSyncState {
  std::optional<bool> enabled;
  std::string source;
  bool operator==(const CloudSyncState&) const = default;
};

struct CloudSyncEnabled {
  bool enabled = false;
  std::string source;
  bool operator==(const CloudSyncEnabled&) const = default;
};

struct SourcedText {
  std::string value;
  std::string source;
  bool operator==(const SourcedText&) const = default;
};

struct ConfigSummary {
  bool cloud_sync_enabled = false;
  std::string cloud_sync_enabled_source;
  std::string cloud_sync_url;
  std::string cloud_sync_url_source;
  std::string log_level;
  std::string log_level_source;
  // The record with its six keys in this order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ConfigSummary&) const = default;
};

// Reads one value under HKLM: nullopt when the key or value does not exist;
// throws platform::RegistryError (or a subclass) for any other failure.
using RegistryReader =
    std::function<std::optional<platform::RegistryValue>(std::string_view key_path,
                                                         std::string_view value_name)>;

// Reader over a hive (the process-wide one when null is given, looked up at
// each call).
RegistryReader hive_reader(std::shared_ptr<platform::Registry> hive = nullptr);

class CloudSyncConfig {
 public:
  explicit CloudSyncConfig(RegistryReader reader = hive_reader());

  // The text rule: kOn, kOff or kBad.
  static SwitchReading _switch_from_text(std::string_view text);
  // The switch under one key: any of the five readings.
  static SwitchReading _read_enabled(const RegistryReader& reader, std::string_view key_path);
  SwitchReading _read_enabled(std::string_view key_path) const { return _read_enabled(reader_, key_path); }
  // The trimmed REG_SZ text of a value, or nothing (logged as the rules say).
  std::optional<std::string> _read_registry_value(std::string_view key_path,
                                                  std::string_view value_name) const;

  CloudSyncState _get_cloud_sync_state() const;
  CloudSyncEnabled _get_cloud_sync_enabled() const;
  SourcedText _get_cloud_sync_url() const;
  SourcedText _get_log_level() const;

  std::string get_cloud_sync_url() const { return _get_cloud_sync_url().value; }
  std::string get_log_level() const { return _get_log_level().value; }
  ConfigSummary get_config_summary() const;
  // The gate's decision (settings::allowed()); reads nothing itself.
  bool is_cloud_sync_enabled() const;

 private:
  SourcedText choose_text(std::string_view value_name, std::string_view fallback,
                          bool log_at_info) const;
  RegistryReader reader_;
};

// The process-wide instance (reads the process-wide hive).
CloudSyncConfig& cloud_sync_config();

std::string get_cloud_sync_url();
std::string get_log_level();
ConfigSummary get_config_summary();
bool is_cloud_sync_enabled();

}  // namespace talvenor::settings
