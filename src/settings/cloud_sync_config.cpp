#include "settings/cloud_sync_config.h"

#include <cstdint>
#include <utility>

#include "core/logging.h"
#include "core/pytext.h"
#include "settings/qdm_gate.h"

namespace talvenor::settings {

namespace {

core::logging::Logger& logger() { return core::logging::get_logger("talvenor_durer.cloud_sync_config"); }

std::string key_source(std::string_view key_path) {
  std::string_view label = key_path == POLICY_REGISTRY_PATH ? "Policy registry" : "Durer registry";
  return std::string(label) + " (" + std::string(key_path) + ")";
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Little-endian unsigned number of the first `width` bytes (fewer bytes are
// zero-extended).
std::uint64_t little_endian(std::string_view data, std::size_t width) {
  std::uint64_t v = 0;
  std::size_t n = std::min(data.size(), width);
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  return v;
}

SwitchReading from_number(std::uint64_t v) { return v != 0 ? SwitchReading::kOn : SwitchReading::kOff; }

// A whole number too long for int64 (Python reads it as a big int): whether
// it is non-zero, or nothing when the text is no integer literal at all.
// Decimal digits, or 0x/0o/0b forms, with single underscores between digits.
std::optional<bool> big_integer_nonzero(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  int base = 10;
  if (t.size() > 2 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) {
      t.remove_prefix(2);
      if (!t.empty() && t.front() == '_') t.remove_prefix(1);  // "0x_1f" is allowed
    }
  }
  if (t.empty()) return std::nullopt;
  bool nonzero = false;
  bool last_underscore = true;  // no leading underscore
  for (char c : t) {
    if (c == '_') {
      if (last_underscore) return std::nullopt;
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (d != 0) nonzero = true;
    last_underscore = false;
  }
  if (last_underscore) return std::nullopt;
  return nonzero;
}

}  // namespace

nlohmann::ordered_json ConfigSummary::to_json() const {
  nlohmann::ordered_json j;
  j["cloud_sync_enabled"] = cloud_sync_enabled;
  j["cloud_sync_enabled_source"] = cloud_sync_enabled_source;
  j["cloud_sync_url"] = cloud_sync_url;
  j["cloud_sync_url_source"] = cloud_sync_url_source;
  j["log_level"] = log_level;
  j["log_level_source"] = log_level_source;
  return j;
}

RegistryReader hive_reader(std::shared_ptr<platform::Registry> hive) {
  return [hive = std::move(hive)](std::string_view key_path,
                                  std::string_view value_name) -> std::optional<platform::RegistryValue> {
    std::shared_ptr<platform::Registry> h = hive ? hive : platform::default_registry();
    return h->find_value(platform::HKLM, key_path, value_name);
  };
}

CloudSyncConfig::CloudSyncConfig(RegistryReader reader) : reader_(std::move(reader)) {}

SwitchReading CloudSyncConfig::_switch_from_text(std::string_view text) {
  std::string t = ascii_lower(core::pytext::strip(text));
  if (t == "0" || t == "false" || t == "no" || t == "off" || t == "disabled") return SwitchReading::kOff;
  if (t == "1" || t == "true" || t == "yes" || t == "on" || t == "enabled") return SwitchReading::kOn;
  std::optional<std::int64_t> n = core::pytext::parse_int(t, 10);
  if (!n) n = core::pytext::parse_int(t, 0);
  if (n) return *n != 0 ? SwitchReading::kOn : SwitchReading::kOff;
  if (auto big = big_integer_nonzero(t)) return *big ? SwitchReading::kOn : SwitchReading::kOff;
  return SwitchReading::kBad;
}

SwitchReading CloudSyncConfig::_read_enabled(const RegistryReader& reader, std::string_view key_path) {
  std::optional<platform::RegistryValue> value;
  try {
    value = reader(key_path, CLOUD_SYNC_ENABLED_VALUE);
  } catch (const platform::RegistryNotFound&) {
    return SwitchReading::kNotFound;
  } catch (...) {
    return SwitchReading::kError;
  }
  if (!value) return SwitchReading::kNotFound;
  const std::string& data = value->data;
  switch (value->type) {
    case platform::REG_DWORD:
      return from_number(little_endian(data, 4));
    case platform::REG_QWORD:
      return from_number(little_endian(data, 8));
    case platform::REG_DWORD_BIG_ENDIAN: {
      if (data.size() != 4) return SwitchReading::kBad;
      std::uint32_t v = 0;
      for (unsigned char c : data) v = (v << 8) | c;
      return from_number(v);
    }
    case platform::REG_SZ:
    case platform::REG_EXPAND_SZ:
      return _switch_from_text(std::string_view(data).substr(0, data.find('\0')));
    case platform::REG_MULTI_SZ: {
      std::vector<std::string_view> texts;
      std::string_view rest = data;
      while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string_view s = rest.substr(0, nul);
        if (!core::pytext::strip(s).empty()) texts.push_back(s);
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
      if (texts.size() != 1) return SwitchReading::kBad;
      return _switch_from_text(texts.front());
    }
    case platform::REG_BINARY:
      if (data.empty() || data.size() > 8) return SwitchReading::kBad;
      return from_number(little_endian(data, 8));
    default:
      return SwitchReading::kBad;
  }
}

std::optional<std::string> CloudSyncConfig::_read_registry_value(std::string_view key_path,
                                                                 std::string_view value_name) const {
  std::optional<platform::RegistryValue> value;
  try {
    value = reader_(key_path, value_name);
  } catch (const platform::RegistryNotFound&) {
    return std::nullopt;
  } catch (const std::exception& e) {
    logger().error("Error reading registry %s\\%s: %s", key_path, value_name, e.what());
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  if (value->type != platform::REG_SZ) {
    logger().warning("Registry value %s\\%s has unexpected type %d", key_path, value_name,
                     static_cast<std::int64_t>(value->type));
    return std::nullopt;
  }
  std::string_view text = std::string_view(value->data).substr(0, value->data.find('\0'));
  if (text.empty()) return std::nullopt;
  return std::string(core::pytext::strip(text));
}

CloudSyncState CloudSyncConfig::_get_cloud_sync_state() const {
  for (std::string_view key : {POLICY_REGISTRY_PATH, DURER_REGISTRY_PATH}) {
    SwitchReading r = _read_enabled(key);
    std::string source = key_source(key);
    switch (r) {
      case SwitchReading::kNotFound:
        continue;
      case SwitchReading::kError:
        return {std::nullopt, source + ": CloudSyncEnabled could not be read"};
      case SwitchReading::kBad:
        return {false, source + ": unreadable CloudSyncEnabled - treated as OFF"};
      case SwitchReading::kOn:
      case SwitchReading::kOff: {
        bool on = r == SwitchReading::kOn;
        logger().debug("CloudSyncEnabled = %s from %s", on ? "True" : "False", source);
        return {on, source};
      }
    }
  }
  logger().debug("CloudSyncEnabled = %s from default value (not found in registry)",
                 DEFAULT_CLOUD_SYNC_ENABLED ? "True" : "False");
  return {DEFAULT_CLOUD_SYNC_ENABLED, "default value"};
}

CloudSyncEnabled CloudSyncConfig::_get_cloud_sync_enabled() const {
  CloudSyncState s = _get_cloud_sync_state();
  if (!s.enabled) return {false, s.source + " - treated as OFF"};
  return {*s.enabled, s.source};
}

SourcedText CloudSyncConfig::choose_text(std::string_view value_name, std::string_view fallback,
                                         bool log_at_info) const {
  const int level = log_at_info ? core::logging::INFO : core::logging::DEBUG;
  for (std::string_view key : {POLICY_REGISTRY_PATH, DURER_REGISTRY_PATH}) {
    std::optional<std::string> text = _read_registry_value(key, value_name);
    if (text && !text->empty()) {
      std::string source = key_source(key);
      logger().log(level, "%s = %s from %s", value_name, *text, source);
      return {*text, source};
    }
  }
  logger().log(level, "%s = %s from default value (not found in registry)", value_name, fallback);
  return {std::string(fallback), "default value"};
}

SourcedText CloudSyncConfig::_get_cloud_sync_url() const {
  return choose_text(CLOUD_SYNC_URL_VALUE, DEFAULT_CLOUD_SYNC_URL, false);
}

SourcedText CloudSyncConfig::_get_log_level() const {
  return choose_text(LOG_LEVEL_VALUE, DEFAULT_LOG_LEVEL, true);
}

ConfigSummary CloudSyncConfig::get_config_summary() const {
  CloudSyncEnabled enabled = _get_cloud_sync_enabled();
  SourcedText url = _get_cloud_sync_url();
  SourcedText level = _get_log_level();
  return {enabled.enabled, enabled.source, url.value, url.source, level.value, level.source};
}

bool CloudSyncConfig::is_cloud_sync_enabled() const { return settings::allowed(); }

CloudSyncConfig& cloud_sync_config() {
  // Never destroyed: the gate's threads may read through it during exit.
  static CloudSyncConfig* instance = new CloudSyncConfig();
  return *instance;
}

std::string get_cloud_sync_url() { return cloud_sync_config().get_cloud_sync_url(); }
std::string get_log_level() { return cloud_sync_config().get_log_level(); }
ConfigSummary get_config_summary() { return cloud_sync_config().get_config_summary(); }
bool is_cloud_sync_enabled() { return cloud_sync_config().is_cloud_sync_enabled(); }

}  // namespace talvenor::settings
