// The pipeline's side of the cloud-sync switch: the cached configuration
// and its log, whether events may be sent, the console base URL, the URL
// joining rule, the reaction to the switch flipping and the withholding of
// events recorded while it is off.
#include <exception>

#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/models.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
using core::logging::ERROR;

namespace {
std::string py_bool(bool b) { return b ? "True" : "False"; }
}  // namespace

void EventProcessor::_update_cloud_sync_config() {
  std::lock_guard lock(config_mu_);
  try {
    const bool state = deps_.is_cloud_sync_enabled ? deps_.is_cloud_sync_enabled() : false;
    const std::string url = deps_.get_cloud_sync_url ? deps_.get_cloud_sync_url() : std::string();
    if (config_logged_ && cloud_sync_enabled_ == state && cloud_sync_url_ == url) return;
    const settings::ConfigSummary summary =
        deps_.get_config_summary ? deps_.get_config_summary() : settings::ConfigSummary{};
    pd::log().info("CloudSync Configuration:");
    pd::log().info("  Enabled: %s (from %s)", py_bool(summary.cloud_sync_enabled), summary.cloud_sync_enabled_source);
    pd::log().info("  URL: %s (from %s)", summary.cloud_sync_url, summary.cloud_sync_url_source);
    if (!state) pd::log().warning("Cloud Sync is DISABLED - events will not be sent to the cloud");
    cloud_sync_enabled_ = state;
    cloud_sync_url_ = url;
    config_logged_ = true;
    if (!endpoint_logged_) {
      try {
        // The base uploads go to (_get_endpoint_url's), which need not be
        // the cloud-sync URL shown above.
        const std::string base = deps_.base_url ? deps_.base_url() : std::string();
        pd::log().info("Event push base endpoint: %s", base.empty() ? std::string("None") : base);
        // The console every request of this host uses, which the configuration above need not name.
        if (deps_.base_url_source && !base.empty())
          pd::log().info("Console in use: %s (from %s)", base, deps_.base_url_source());
        pd::log().info("Event push endpoints: single=%s, batch=%s", _join_url(base, "/push_event/"),
                       _join_url(base, "/push_events/"));
        endpoint_logged_ = true;
      } catch (...) {
        // the endpoint lines are informational
      }
    }
  } catch (const std::exception& e) {
    pd::log().error("Error updating CloudSync configuration: %s", std::string(e.what()));
    cloud_sync_enabled_ = false;
    cloud_sync_url_.reset();
  }
}

std::optional<bool> EventProcessor::_cloud_sync_enabled() const {
  std::lock_guard lock(config_mu_);
  return cloud_sync_enabled_;
}

std::optional<std::string> EventProcessor::_cloud_sync_url() const {
  std::lock_guard lock(config_mu_);
  return cloud_sync_url_;
}

bool EventProcessor::_endpoint_logged() const {
  std::lock_guard lock(config_mu_);
  return endpoint_logged_;
}

bool EventProcessor::_should_send_events() {
  _update_cloud_sync_config();
  if (_cloud_sync_enabled() != true) return false;
  return deps_.allowed ? deps_.allowed() : false;
}

std::string EventProcessor::_get_endpoint_url() {
  _update_cloud_sync_config();
  return deps_.base_url ? deps_.base_url() : std::string();
}

std::string EventProcessor::_join_url(std::string_view base, std::string_view path) {
  if (base.empty()) return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

void EventProcessor::_on_cloud_sync_changed(bool enabled) {
  if (enabled) {
    pd::log().info("Cloud sync turned ON: bootstrapping QDM settings");
    try {
      Json record = Json::object();
      record["change"] = "SERVICE_STARTED";
      record["timestamp"] = now_seconds();
      record["service_info"] = get_service_health_info();
      record["message"] = "Cloud sync enabled";
      _force_push_service_start_event(record, Json::object());
    } catch (...) {
      pd::log().log_exception(ERROR, "cloud sync ON bootstrap failed");
    }
    return;
  }

  pd::log().warning("Cloud sync turned OFF: closing the MQTT session silently and dropping QDM-delivered settings");
  if (deps_.said_off && deps_.said_off()) _withhold_unsent_events(now_seconds());
  try {
    std::lock_guard lock(_recent_events_lock);
    recent_events_.clear();
  } catch (...) {
  }
  if (mqtt()) {
    // The session ends silently; an idle client, built the same way, takes
    // its place. When none can be built the hub goes on without one.
    try {
      replace_mqtt_client(/*silent_close=*/true);
    } catch (...) {
      pd::log().log_exception(ERROR, "re-creating the idle MQTT client failed");
      swap_mqtt_client(nullptr, /*silent_close=*/true);
    }
  }
  if (deps_.allowed && deps_.allowed()) return;  // back on meanwhile: the console's settings stay
  try {
    std::lock_guard lock(SETTINGS_APPLY_LOCK());
    if (deps_.drop_console_settings) deps_.drop_console_settings();
  } catch (...) {
    pd::log().log_exception(ERROR, "dropping the QDM settings layer failed");
  }
  reapply_settings("cloud sync turned off");
}

std::int64_t EventProcessor::_cloud_sync_off_housekeeping() {
  if (deps_.said_off && deps_.said_off()) return _withhold_unsent_events();
  return 0;
}

std::int64_t EventProcessor::_withhold_unsent_events(std::optional<std::int64_t> until) {
  std::int64_t n = 0;
  try {
    Session session = open_session();
    EventFilter filter;
    filter.sent_to_server = SentState::Unsent;
    filter.timestamp_at_most = until;
    n = update_sent_to_server(session, filter, SentState::Withheld);
    session.commit();
  } catch (const DatabaseError& e) {
    // A full disk refuses it at every cycle: said once until it works again.
    if (!withhold_refused_warned_.exchange(true))
      pd::log().warning("withholding unsent events failed (tried again each cycle): %s", std::string(e.what()));
    return 0;
  } catch (...) {
    pd::log().log_exception(ERROR, "withholding unsent events failed");
    return 0;
  }
  withhold_refused_warned_.store(false);
  if (n != 0) pd::log().info("Cloud sync is off: %d unsent event(s) withheld; they will not be uploaded", n);
  return n;
}

}  // namespace talvenor::events
