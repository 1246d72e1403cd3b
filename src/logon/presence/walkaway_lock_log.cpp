// The walk-away lock's identity log line, kept out of the module's own
// translation unit so that the fuzz target builds the module without the log
// facility; also the defaults that reach the settings and the presence lock.
#include "core/logging.h"
#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/walkaway_lock.h"
#include "settings/settings_cache.h"

namespace talvenor::logon::walkaway_lock {

namespace detail {

void log_walk_failed(std::string_view instance_id) {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.walkaway_lock");
  logger.log_exception(core::logging::DEBUG, "walkaway: devnode walk failed for %s", std::string(instance_id));
}

}  // namespace detail

std::optional<nlohmann::ordered_json> _effective_cp_settings() {
  return settings::get_effective_credential_provider_settings();
}

std::filesystem::path default_store_path() {
  return cp_presence_lock::default_store_path().parent_path() / std::string(STORE_FILE);
}

}  // namespace talvenor::logon::walkaway_lock
