#include "logon/pipe/cp_server_supervisor.h"

#include "core/logging.h"
#include "settings/settings_cache.h"

namespace talvenor::logon::cp_server_supervisor {

namespace {
core::logging::Logger& logger() {
  static auto& log = core::logging::get_logger("talvenor_durer.cp_server_supervisor");
  return log;
}
}  // namespace

std::pair<std::optional<Json>, std::optional<Json>> _extract_groups(const std::optional<Json>& effective) {
  static const Json empty = Json::object();
  const Json& doc = effective && effective->is_object() ? *effective : empty;
  std::optional<Json> cp;
  if (doc.contains("credential_provider")) cp = doc["credential_provider"];
  // The legacy group lives in machine_settings when that is a non-empty
  // object, else at the top level; never both.
  const bool in_machine = doc.contains("machine_settings") && doc["machine_settings"].is_object() &&
                          !doc["machine_settings"].empty();
  const Json& holder = in_machine ? doc["machine_settings"] : doc;
  std::optional<Json> legacy;
  if (holder.contains("logon_badge_hints") && holder["logon_badge_hints"].is_object()) {
    legacy = holder["logon_badge_hints"];
  }
  return {cp, legacy};
}

namespace detail {

void log_info(const std::string& line) { logger().info("%s", line); }

void log_error_with_trace(const std::string& line) { logger().log_exception(core::logging::ERROR, "%s", line); }

std::optional<Json> effective_settings() {
  std::optional<settings::settings_cache::SettingsDocument> doc = settings::settings_cache::get_effective_settings();
  if (!doc) return std::nullopt;
  return doc->to_json();
}

}  // namespace detail

}  // namespace talvenor::logon::cp_server_supervisor
