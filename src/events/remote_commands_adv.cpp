// Console commands on the advertisement reading: a fresh advertisement
// monitor for one connected bridge, and the timed window in which other
// (non-badge) devices are reported too.
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge/adv_other.h"
#include "core/logging.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

// A member, or null when the payload lacks it.
Json member_or_null(const Json& payload, const char* name) {
  const Json* v = payload.is_object() ? pd::member(payload, name) : nullptr;
  return v ? *v : Json();
}

// The identifier as the monitor keeps it: text as is, anything else as printed.
std::string device_id_text(const Json& device_id) {
  return device_id.is_string() ? device_id.get<std::string>() : pd::py_str(device_id);
}

std::string quoted(const Json& pattern) {
  return pd::py_repr(Json(pattern.is_string() ? pattern.get<std::string>() : std::string()));
}

}  // namespace

void EventProcessor::_cmd_reset_advertisement_monitor(const Json& payload, const Json& request_id) {
  static constexpr const char* kName = "reset_advertisement_monitor";
  try {
    const Json device_id = member_or_null(payload, "bridge_device_id");
    if (!pd::truthy(device_id)) {
      _publish_ack(request_id, kName, "error", error_extra("bridge_device_id is required"));
      return;
    }
    const std::shared_ptr<PipelineBridgeService> bs = bridge_service();
    if (!bs) {
      _publish_ack(request_id, kName, "error", error_extra("Bridge service not available"));
      return;
    }
    const std::optional<std::string> cid = _bridge_conn_id_for(bs.get(), device_id);
    if (!cid) {
      _publish_ack(request_id, kName, "error",
                   error_extra("No connected bridge matches device_id=" + pd::py_repr(device_id)));
      return;
    }
    bool has_connection = false;
    for (const BridgeRecordView& r : bs->connected_bridge_records()) {
      if (r.connection_id == *cid) {
        has_connection = r.connection != nullptr;
        break;
      }
    }
    if (!has_connection) {
      _publish_ack(request_id, kName, "error", error_extra("Bridge entry has no connection object"));
      return;
    }
    // Refused before the old monitor is touched: a reset that cannot start a
    // new monitor leaves the running one in place.
    if (!bs->has_advertisement_handler()) {
      _publish_ack(request_id, kName, "error",
                   error_extra("Bridge service has no advertisement_handler; cannot start monitor"));
      return;
    }
    // The old monitor leaves the table first and is stopped outside its guard.
    bool old_stopped = false;
    if (const std::shared_ptr<BridgeMonitorView> old = bs->pop_advertisement_monitor(*cid)) {
      try {
        old->stop();
        old_stopped = true;
      } catch (...) {
        pd::log().log_exception(core::logging::ERROR, "reset_advertisement_monitor: old monitor.stop() raised");
      }
    }
    bs->start_advertisement_monitor(*cid, device_id_text(device_id));
    pd::log().info("reset_advertisement_monitor: device_id=%s old_stopped=%s new monitor started",
                   pd::py_str(device_id), old_stopped ? "True" : "False");
    Json extra = Json::object();
    extra["bridge_device_id"] = device_id;
    extra["connection_id"] = *cid;
    extra["old_monitor_stopped"] = old_stopped;
    _publish_ack(request_id, kName, "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "reset_advertisement_monitor failed");
    _publish_ack(request_id, kName, "error", error_extra(text));
  }
}

void EventProcessor::_cmd_adv_other_window(const Json& payload, const Json& request_id) {
  Json state;
  const bool has_seconds = payload.is_object() && pd::member(payload, "seconds") != nullptr;
  try {
    if (has_seconds) {
      const Json seconds = member_or_null(payload, "seconds");
      const Json name_regex = member_or_null(payload, "name_regex");
      const Json data_regex = member_or_null(payload, "data_regex");
      state = deps_.adv_other_open_window ? deps_.adv_other_open_window(seconds, name_regex, data_regex)
                                          : bridge::adv_other::policy().open_window(seconds, name_regex, data_regex);
      pd::log().info("adv_other_window: seconds=%s -> active=%s source=%s name_regex=%s data_regex=%s",
                     pd::py_str(seconds), pd::py_str(pd::get(state, "active")), pd::py_str(pd::get(state, "source")),
                     quoted(pd::get(state, "name_regex")), quoted(pd::get(state, "data_regex")));
    } else {
      state = deps_.adv_other_state ? deps_.adv_other_state() : bridge::adv_other::policy().state();
    }
  } catch (const std::invalid_argument& refusal) {
    // The policy's refusal (seconds or a pattern); nothing changed.
    _publish_ack(request_id, "adv_other_window", "error", error_extra(refusal.what()));
    return;
  }
  if (const std::shared_ptr<AdvStreamHandler> stream = _adv_other_stream()) {
    try {
      stream->force_keyframe();
    } catch (...) {
      // The next frames are key frames or not; the window stands either way.
    }
  }
  _publish_ack(request_id, "adv_other_window", "ok", state);
}

}  // namespace talvenor::events
