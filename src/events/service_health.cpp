// The service health record and the service's own lifecycle events
// (SERVICE_STARTED with its forced push, SERVICE_HEARTBEAT hourly,
// SERVICE_STOPPING).
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/json.h"
#include "core/version.h"
#include "diagnostics/diagnostics.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/models.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

double round2(double v) { return std::round(v * 100.0) / 100.0; }

Json service_state(const char* status, const char* last_event, const Json& health) {
  Json state = Json::object();
  state["status"] = status;
  state["last_event"] = last_event;
  state["health"] = health;
  return state;
}

Json service_event(const char* change, std::int64_t timestamp, const Json& health, std::string message) {
  Json event = Json::object();
  event["change"] = change;
  event["timestamp"] = timestamp;
  event["service_info"] = health;
  event["message"] = std::move(message);
  return event;
}

// The broker configuration a client connects with; a block that cannot be
// read compares as null, as it connects nowhere.
Json broker_config_of(const EventMqttClientPtr& client) {
  if (!client) return Json();
  try {
    return client->build_config();
  } catch (const std::exception&) {
    return Json();
  }
}

}  // namespace

std::int64_t EventProcessor::uptime_seconds() const {
  return static_cast<std::int64_t>(std::chrono::duration<double>(clock().monotonic() - service_start_mono_).count());
}

std::optional<double> EventProcessor::_get_data_dir_size_mb() {
  std::lock_guard lock(data_dir_mu_);
  // The age of the measurement is an interval: monotonic, so a clock set
  // back neither keeps a stale size nor forces walks.
  const core::Clock::MonoTime t = clock().monotonic();
  if (!data_dir_size_mb_ || !data_dir_size_at_ ||
      t - *data_dir_size_at_ >= std::chrono::duration<double>(DATA_DIR_SIZE_REFRESH_SEC)) {
    try {
      const std::filesystem::path dir =
          deps_.program_data_dir ? deps_.program_data_dir() : diagnostics::PROGRAMDATA_DIR();
      data_dir_size_mb_ = round2(diagnostics::_dir_size_mb(dir));
    } catch (...) {
      data_dir_size_mb_.reset();  // walked again next time
    }
    data_dir_size_at_ = t;
  }
  return data_dir_size_mb_;
}

std::optional<core::ProcessReading> EventProcessor::_read_process_handle() {
  std::lock_guard lock(process_mu_);
  if (!process_handle_) return std::nullopt;
  core::ProcessReading reading;
  reading.rss_bytes = process_handle_->rss_bytes();
  reading.cpu_percent = process_handle_->cpu_percent();
  return reading;
}

std::int64_t EventProcessor::_count_events(std::optional<bool> sent) const {
  Session session = open_session();
  EventFilter filter;
  if (sent) filter.sent_to_server = *sent ? SentState::Sent : SentState::Unsent;
  return count_events(session, filter);
}

Json EventProcessor::get_service_health_info() {
  Json health = Json::object();
  try {
    std::unique_lock lock(process_mu_);
    std::unique_ptr<ProcessSampler> fresh;
    ProcessSampler* handle = process_handle_.get();
    if (!handle) {
      if (!deps_.make_process_sampler) throw std::runtime_error("no process information");
      fresh = deps_.make_process_sampler();
      if (!fresh) throw std::runtime_error("no process information");
      handle = fresh.get();
    }
    health["uptime_seconds"] = uptime_seconds();
    health["memory_usage_mb"] = round2(handle->rss_bytes() / 1024.0 / 1024.0);
    health["cpu_percent"] = handle->cpu_percent();
    health["thread_count"] = handle->thread_count();
    lock.unlock();
    health["durer_version"] = core::APP_VERSION.empty() ? std::string("unknown") : std::string(core::APP_VERSION);
    health["service_start_time"] = service_start_time_;
    const std::optional<double> size = _get_data_dir_size_mb();
    health["data_dir_size_mb"] = size ? Json(*size) : Json();
  } catch (const std::exception& e) {
    pd::log().error("Error collecting service health info: %s", std::string(e.what()));
    Json fallback = Json::object();
    fallback["uptime_seconds"] = uptime_seconds();
    fallback["error"] = e.what();
    return fallback;
  }
  try {
    if (deps_.logonui_snapshot) {
      Json snapshot = deps_.logonui_snapshot();
      health["logonui"] = snapshot;
      health["logonui_private_mb"] = pd::get(snapshot, "max_private_mb");
    }
  } catch (...) {
    // left out
  }
  try {
    if (const EventMqttClientPtr client = mqtt()) {
      const Json transport = pd::get(client->get_transport_info(), "transport");
      if (transport.is_string() && !transport.get<std::string>().empty()) health["mqtt_transport"] = transport;
    }
  } catch (...) {
    // left out
  }
  try {
    Session session = open_session();
    const std::int64_t total = count_events(session);
    health["database_status"] = "connected";
    health["total_events_in_db"] = total;
  } catch (const std::exception& e) {
    health["database_status"] = std::string("error: ") + e.what();
    health["total_events_in_db"] = 0;
  }
  return health;
}

void EventProcessor::generate_service_started_event() {
  const Json health = get_service_health_info();
  const Json event = service_event("SERVICE_STARTED", now_seconds(), health, "Talvenor Durer Service has started");
  const Json state = service_state("running", "started", health);
  event_handler_service(state, event);
  pd::log().info("Generated SERVICE_STARTED event");
  _force_push_service_start_event(event, state);
}

void EventProcessor::_force_push_service_start_event(const Json& event, const Json& /*state*/) {
  try {
    if (!deps_.allowed || !deps_.allowed()) {
      pd::log().info("Cloud sync is off: SERVICE_STARTED kept local, not pushed to QDM");
      return;
    }
    const std::string base = _get_endpoint_url();
    if (base.empty()) {
      pd::log().warning("No endpoint URL available for service start event push");
      return;
    }
    const Json* timestamp = pd::member(event, "timestamp");
    if (!timestamp) throw std::runtime_error("'timestamp'");
    Json body = Json::object();
    body["timestamp"] = *timestamp;
    body["machine_info"] = machine_info_;
    body["event"] = event;
    body["event_type"] = "service";
    const std::string push_url = _join_url(base, "/push_event/");
    pd::log().info("Force pushing SERVICE_STARTED event to get MQTT settings: %s", push_url);
    const core::http::Response response =
        pd::post_push(*this, push_url, std::move(body), FORCE_PUSH_TIMEOUT_SEC);
    if (response.status_code >= 400 && response.status_code <= 599) {
      pd::log().warning("Failed to push SERVICE_STARTED event: %d", response.status_code);
      return;
    }
    try {
      core::json::ParseResult parsed = core::json::parse(response.text());
      if (!parsed) throw std::runtime_error("response is not JSON: " + parsed.error);
      const Json eff = parsed.value->is_object() ? pd::get(*parsed.value, "effective_settings") : Json();
      if (!eff.is_object()) {
        pd::log().warning("No effective_settings in SERVICE_STARTED response");
        return;
      }
      // The broker configuration the connection was built from, read before
      // the answer is stored: the client reads its settings when asked.
      const EventMqttClientPtr current = mqtt();
      const Json broker_before = broker_config_of(current);
      _apply_effective_settings(eff, "rest:service_started");
      pd::log().info("MQTT settings received from SERVICE_STARTED push");
      if (current && broker_config_of(current) == broker_before) {
        // The answer often repeats what the agent fetched moments before: a
        // rebuilt client would leave the PC offline until its first use.
        pd::log().info("MQTT broker settings unchanged; the connection is kept");
        return;
      }
      // The new client is built before the old one is closed, so a failure
      // here never leaves the hub without a connection.
      EventMqttClientPtr fresh;
      try {
        fresh = replace_mqtt_client(/*silent_close=*/false);
      } catch (const std::exception& e) {
        pd::log().error("Error processing SERVICE_STARTED response: new MQTT client not built (%s); keeping the current one",
                        std::string(e.what()));
        return;
      }
      if (fresh && fresh->enabled()) {
        // Connected now rather than at its first use, so the commands topic is
        // subscribed and the retained status is "online" again within seconds.
        fresh->set_status("online");
        pd::log().info("MQTT client initialized with new settings");
      }
    } catch (const std::exception& e) {
      pd::log().error("Error processing SERVICE_STARTED response: %s", std::string(e.what()));
    }
  } catch (const core::http::Cancelled&) {
    // The service stops: the stored event goes out with a later upload.
    pd::log().info("SERVICE_STARTED push abandoned: the service stops");
  } catch (const std::exception& e) {
    pd::log().error("Error force pushing SERVICE_STARTED event: %s", std::string(e.what()));
  }
}

void EventProcessor::generate_service_stopping_event() {
  const Json health = get_service_health_info();
  const Json event = service_event("SERVICE_STOPPING", now_seconds(), health, "Talvenor Durer Service is stopping");
  event_handler_service(service_state("stopping", "stopping", health), event);
  pd::log().info("Generated SERVICE_STOPPING event");
}

void EventProcessor::generate_service_heartbeat_event() {
  // Hourly on the monotonic clock; the event and last_heartbeat_time carry
  // the wall-clock stamp.
  const core::Clock::MonoTime mono = clock().monotonic();
  {
    std::lock_guard lock(heartbeat_mu_);
    if (last_heartbeat_mono_ &&
        mono - *last_heartbeat_mono_ < std::chrono::duration<double>(SERVICE_HEARTBEAT_INTERVAL_SEC))
      return;
  }
  const double t = now();
  const Json health = get_service_health_info();
  const Json uptime = pd::get(health, "uptime_seconds", 0);
  const Json event = service_event("SERVICE_HEARTBEAT", static_cast<std::int64_t>(t), health,
                                   "Service heartbeat - running for " + pd::py_str(uptime) + " seconds");
  event_handler_service(service_state("running", "heartbeat", health), event);
  {
    std::lock_guard lock(heartbeat_mu_);
    last_heartbeat_mono_ = mono;
  }
  last_heartbeat_time_.store(t);
  pd::log().info("Generated SERVICE_HEARTBEAT event");
}

}  // namespace talvenor::events
