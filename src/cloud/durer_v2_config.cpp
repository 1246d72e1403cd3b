#include "cloud/durer_v2_config.h"

#include <cstdlib>
#include <filesystem>

#include "core/pytext.h"
#include "core/structlog.h"
#include "platform/program_data.h"
#include "platform/registry.h"
#include "settings/cloud_sync_config.h"
#include "settings/qdm_gate.h"

namespace talvenor::cloud::durer_v2 {

namespace {

const core::structlog::Logger& log() {
  static const core::structlog::Logger l = core::structlog::get_logger(CONFIG_LOGGER, {{"service", "config"}});
  return l;
}

}  // namespace

std::string _default_cloud_sync_url() { return std::string(settings::DEFAULT_CLOUD_SYNC_URL); }
std::string _default_crash_url() { return "https://" + std::string(settings::CRASH_HOST) + "/r/"; }

const std::string& _db_dir() {
  static const std::string dir = platform::program_data_dir().string();
  return dir;
}

std::optional<RegistryRead> _read_registry(std::string_view path, std::string_view name, ValueType type) {
  try {
    auto hive = platform::default_registry();
    if (!hive) return std::nullopt;
    std::optional<platform::RegistryValue> v = hive->find_value(platform::HKLM, path, name);
    if (!v) return std::nullopt;
    if (type == ValueType::integer) {
      if (v->type != platform::REG_DWORD) return std::nullopt;
      return RegistryRead(v->as_dword());
    }
    if (v->type != platform::REG_SZ) return std::nullopt;
    std::string text(core::pytext::strip(v->as_string()));
    if (text.empty()) return std::nullopt;
    return RegistryRead(std::move(text));
  } catch (...) {
    // Any failure of the hive counts as an absent value: the next layer decides.
    return std::nullopt;
  }
}

std::pair<std::optional<RegistryRead>, std::string> _read_with_priority(std::string_view name, ValueType type) {
  if (auto v = _read_registry(_POLICY_PATH, name, type)) return {std::move(v), "policy"};
  if (auto v = _read_registry(_DURER_PATH, name, type)) return {std::move(v), "registry"};
  return {std::nullopt, "default"};
}

Config Config::load() {
  Config c;
  auto text = [](std::string_view name, std::string& field) {
    if (auto v = _read_with_priority(name, ValueType::string).first) field = std::get<std::string>(*v);
  };
  if (auto v = _read_with_priority("CloudSyncEnabled", ValueType::integer).first) {
    c.cloud_sync_enabled = std::get<std::uint32_t>(*v) != 0;
  }
  // The console of the whole PC, as every other program finds it: the override in the
  // environment first (a unit given it would otherwise post its events to another console
  // than it takes its settings and MQTT from), then the hive.
  auto [configured, url_source] = _read_with_priority("CloudSyncUrl", ValueType::string);
  if (configured) c.cloud_sync_url = std::get<std::string>(*configured);
  if (const char* env = std::getenv(std::string(API_BASE_URL_ENV).c_str()); env != nullptr && *env != '\0') {
    c.cloud_sync_url = std::string(core::pytext::rstrip(env, "/")) + "/";
    url_source = "environment " + std::string(API_BASE_URL_ENV);
  }
  text("UpdateUrl", c.update_url);
  if (auto v = _read_with_priority("LogLevel", ValueType::string).first) {
    c.log_level = core::pytext::upper(std::get<std::string>(*v));
  }
  text("MqttHost", c.mqtt_host);
  if (auto v = _read_with_priority("MqttPort", ValueType::integer).first) c.mqtt_port = std::get<std::uint32_t>(*v);
  text("MqttUsername", c.mqtt_username);
  text("MqttPassword", c.mqtt_password);
  text("MqttTopicPrefix", c.mqtt_topic_prefix);
  if (auto v = _read_with_priority("DbMaxSizeMB", ValueType::integer).first; v && std::get<std::uint32_t>(*v) != 0)
    c.db_max_size_mb = std::get<std::uint32_t>(*v);
  log().info("config_loaded", {{"cloud_sync_enabled", c.cloud_sync_enabled},
                               {"cloud_sync_url", c.cloud_sync_url},
                               {"cloud_sync_url_source", url_source},
                               {"log_level", c.log_level},
                               {"mqtt_host", c.mqtt_host.empty() ? std::string("(none)") : c.mqtt_host}});
  return c;
}

std::string Config::db_uri() const {
  std::filesystem::create_directories(db_dir);
  return "sqlite:///" + (std::filesystem::path(db_dir) / db_name).string();
}

nlohmann::ordered_json Config::get_summary() const {
  nlohmann::ordered_json s;
  s["cloud_sync_enabled"] = cloud_sync_enabled;
  s["cloud_sync_url"] = cloud_sync_url;
  s["log_level"] = log_level;
  s["mqtt_host"] = mqtt_host.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(mqtt_host);
  s["db_uri"] = db_uri();
  s["update_url"] = update_url.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(update_url);
  s["bridge_settings_auto_apply"] = bridge_settings_auto_apply;
  return s;
}

}  // namespace talvenor::cloud::durer_v2
