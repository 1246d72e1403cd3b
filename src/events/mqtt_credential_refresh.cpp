// Keeps the MQTT broker credential fresh: one token request proving the
// machine, the "MqttJwtRefresh" thread that makes it 60 s after start and
// then every 1500 s while MQTT is in use, and at once after enrolment. The
// credential is never logged, only its stated expiry.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <exception>

#include "core/json.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"

namespace talvenor::events {

namespace pd = pipeline_detail;
using core::logging::WARNING;

bool EventProcessor::_refresh_mqtt_jwt_once() {
  try {
    if (!deps_.allowed || !deps_.allowed()) {
      pd::log().debug("JWT refresh skipped: cloud sync is off");
      return false;
    }
    const Json mid = pd::get(machine_info_, "machine_id");
    if (!pd::truthy(mid)) return false;
    const std::string base = _get_endpoint_url();
    if (base.empty()) return false;
    const std::string url = _join_url(base, "/machines/" + pd::py_str(mid) + "/durer-mqtt-token");
    Json proofs = _get_auth_proofs();
    if (!proofs.is_array() || proofs.empty()) {
      pd::log().debug("JWT refresh skipped: no auth proofs available");
      return false;
    }
    Json body = Json::object();
    body["auth_proofs"] = std::move(proofs);
    core::http::RequestOptions options;
    options.json = std::move(body);
    options.headers = _auth_headers();
    options.timeout = core::http::Seconds(JWT_REQUEST_TIMEOUT_SEC);
    const core::http::Response response = console_post(url, std::move(options));
    if (!response.ok()) {
      pd::log().warning("JWT refresh HTTP %d: %s", response.status_code, pd::head(response.text(), 200));
      return false;
    }
    Json answer = Json::object();
    if (!response.text().empty()) {
      core::json::ParseResult parsed = core::json::parse(response.text());
      if (!parsed) throw std::runtime_error("response is not JSON: " + parsed.error);
      answer = std::move(*parsed.value);
    }
    const Json eff = answer.is_object() ? pd::get(answer, "effective_settings") : Json();
    if (eff.is_object()) {
      _apply_effective_settings(eff, "rest:durer_mqtt_token");
      pd::log().info("JWT refresh succeeded; expires_at=%s", pd::py_str(pd::get(answer, "expires_at")));
      return true;
    }
    pd::log().warning("JWT refresh response missing effective_settings");
    return false;
  } catch (const std::exception& e) {
    pd::log().warning("JWT refresh error: %s", std::string(e.what()));
    return false;
  }
}

bool EventProcessor::_mqtt_in_use() {
  try {
    const EventMqttClientPtr client = mqtt();
    return client && client->enabled();
  } catch (...) {
    return false;
  }
}

core::StopSignal& EventProcessor::_jwt_refresh_stop_event() { return *jwt_refresh_stop_; }
core::StopSignal& EventProcessor::_jwt_refresh_kick_event() { return *jwt_refresh_kick_; }

void EventProcessor::_on_enrolled() {
  jwt_pair_now_.store(true);
  _jwt_refresh_kick_event().request_stop();
}

void EventProcessor::_jwt_refresh_loop() {
  pd::log().info("JWT refresh loop started (interval=%ds)", MQTT_JWT_REFRESH_INTERVAL_SEC);
  core::StopSignal& stop = _jwt_refresh_stop_event();
  core::StopSignal& kick = _jwt_refresh_kick_event();
  std::int64_t delay = JWT_REFRESH_INITIAL_DELAY_SEC;
  while (!stop.stop_requested()) {
    kick.wait_for(std::chrono::seconds(delay));
    kick.reset();
    if (stop.stop_requested()) break;
    const bool pair_now = jwt_pair_now_.exchange(false);
    try {
      if (pair_now || _should_use_mqtt_ingestion() || _mqtt_in_use()) {
        if (pair_now) pd::log().info("JWT refresh now: this PC was just enrolled");
        _refresh_mqtt_jwt_once();
      }
    } catch (const std::exception& e) {
      pd::log().warning("JWT refresh loop iteration failed: %s", std::string(e.what()));
    }
    delay = MQTT_JWT_REFRESH_INTERVAL_SEC;
  }
  pd::log().info("JWT refresh loop stopped");
}

bool EventProcessor::_ensure_jwt_refresh_thread() {
  std::lock_guard lock(jwt_mu_);
  if (shut_down_.load()) return false;
  core::StopSignal& stop = _jwt_refresh_stop_event();
  if (jwt_refresh_thread_.is_alive()) {
    if (!stop.stop_requested()) return true;
    if (!jwt_refresh_thread_.join_for(std::chrono::seconds(2))) return true;  // never two at once
  } else if (jwt_refresh_thread_.joinable()) {
    jwt_refresh_thread_.join();
  }
  stop.reset();
  try {
    if (deps_.on_enrolled) {
      // The key names this hub, never its address: a later hub built at the
      // same address must be registered (and told) too.
      static std::atomic<std::uint64_t> hubs{0};
      if (enrolled_key_.empty()) enrolled_key_ = "EventProcessor._on_enrolled#" + std::to_string(++hubs);
      deps_.on_enrolled(enrolled_key_, guarded([this] { _on_enrolled(); }));
    }
  } catch (...) {
    pd::log().log_exception(WARNING, "JWT refresh: cannot listen for enrollment");
  }
  jwt_refresh_thread_ = core::NamedThread("MqttJwtRefresh", [this] { _jwt_refresh_loop(); });
  return true;
}

bool EventProcessor::jwt_refresh_thread_alive() const {
  std::lock_guard lock(jwt_mu_);
  return jwt_refresh_thread_.is_alive();
}

}  // namespace talvenor::events
