#include "badge/firmware/undelivered_keeper.h"

#include <utility>

namespace talvenor::badge {

bool keep_for_upload(const UndeliveredKeeper& keep, const nlohmann::ordered_json& record, const std::string& event_type,
                     std::string_view why, core::logging::Logger& log, std::string_view tag) {
  if (!keep) return false;
  try {
    keep(record);
    log.info("%s: %s kept for the next upload (%s)", std::string(tag), event_type, std::string(why));
    return true;
  } catch (...) {
    log.log_exception(core::logging::DEBUG, "%s keep %s failed", std::string(tag), event_type);
  }
  return false;
}

std::function<void()> keep_when_lost(const UndeliveredKeeper& keep, nlohmann::ordered_json record,
                                     std::string event_type, core::logging::Logger& log, std::string tag) {
  if (!keep) return {};
  return [keep, record = std::move(record), event_type = std::move(event_type), &log, tag = std::move(tag)] {
    keep_for_upload(keep, record, event_type, "its MQTT connection ended before the broker acknowledged it", log, tag);
  };
}

}  // namespace talvenor::badge
