// Push events: listeners first, on the publishing thread, then the console.
#include <cmath>

#include "badge/firmware/badge_fw_push_service.h"
#include "badge/firmware/undelivered_keeper.h"
#include "cloud/mqtt/lost_delivery_watch.h"
#include "core/logging.h"

namespace talvenor::badge::badge_fw_push_service {

namespace {
core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger(LOGGER_NAME);
  return l;
}
}  // namespace

void PushEngine::_publish(std::string_view event_type, Json payload) {
  const std::string type(event_type);
  const auto shared = std::make_shared<const Json>(std::move(payload));
  std::vector<std::pair<ListenerId, Listener>> listeners;
  {
    std::lock_guard lock(lock_);
    listeners = listeners_;
  }
  for (const auto& [id, cb] : listeners) {
    try {
      cb(type, shared);
    } catch (...) {
      log().log_exception(core::logging::DEBUG, "badge_fw_push listener raised");
    }
  }
  std::shared_ptr<EventPublisher> client;
  try {
    client = mqtt_getter_();
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "badge_fw_push publish %s failed", type);
    return;
  }
  // One record for the watched hand-over and for keeping: the same timestamp either way.
  Json record = Json::object();
  record["event_type"] = type;
  record["event"] = *shared;
  record["timestamp"] = static_cast<std::int64_t>(std::floor(wall_now()));
  // The end of a push is not lost with the client (a stop closes the client
  // before the push's cancel, a broker outage leaves it unconnected, a link
  // that died unseen takes it without an acknowledgement): it waits for the
  // next upload.
  const bool ends_a_push =
      event_type == _EVT_PUSH_CANCELLED || event_type == _EVT_PUSH_FINISHED || event_type == _EVT_APPLY_FINISHED;
  const auto keep_or_drop = [&](const char* why, int drop_level) {
    if (ends_a_push && keep_for_upload(keep_undelivered_, record, type, why, log(), "badge_fw_push")) return;
    log().log(drop_level, "badge_fw_push: dropping %s (%s)", type, why);
  };
  if (!client) {
    keep_or_drop("no MQTT client currently bound", core::logging::WARNING);
    return;
  }
  bool handed = false;
  try {
    cloud::mqtt::LostDeliveryWatch watch(
        ends_a_push ? keep_when_lost(keep_undelivered_, record, type, log(), "badge_fw_push") : nullptr);
    handed = client->publish_event(record);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "badge_fw_push publish %s failed", type);
  }
  if (!handed) {
    // The connection reports its own outage; a progress step lost to it is
    // no news of its own.
    keep_or_drop("MQTT client not connected", core::logging::INFO);
    return;
  }
  const auto it = shared->find("command_id");
  log().info("badge_fw_push: published %s for cmd=%s", type,
             it == shared->end() ? core::pytext::PyValue() : core::pytext::PyValue(*it));
}

}  // namespace talvenor::badge::badge_fw_push_service
