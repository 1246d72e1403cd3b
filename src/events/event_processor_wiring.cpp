// The hub's production wiring: the real neighbours behind Dependencies, the
// adapter over DurerMqtt, and the process handle over /proc/self.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_progress.h"
#include "bridge/adv_other.h"
#include "bridge/adv_other_stream.h"
#include "bridge/adv_stream_publisher.h"
#include "bridge/bridge_slots.h"
#include "cloud/machine/auth_proof.h"
#include "cloud/mqtt/mqtt_connection.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "diagnostics/diagnostics.h"
#include "events/event_processor.h"
#include "logon/presence/cp_presence_lock.h"
#include "logon/presence/cp_smartcard_logon.h"
#include "logon/sessions/logonui_monitor.h"
#include "logon/sessions/monitor_webauthn.h"
#include "logon/presence/walkaway_lock_watch.h"
#include "machine/computer_info.h"
#include "machine/console_session.h"
#include "machine/minted_token.h"
#include "settings/cloud_sync_config.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "settings/settings_cache.h"
#include "settings/settings_client.h"

namespace talvenor::events {

namespace {

class DurerMqttLink final : public EventMqttClient {
 public:
  explicit DurerMqttLink(std::shared_ptr<cloud::DurerMqtt> client) : client_(std::move(client)) {}
  void resync_settings_subscription() override { client_->resync_settings_subscription(); }
  bool enabled() override { return client_->enabled(); }
  void set_status(std::string_view status) override { client_->set_status(std::string(status)); }
  bool connected() override { return client_->connected(); }
  bool publish_event(const Json& payload) override { return client_->publish_event(payload); }
  bool publish_batch(const Json& batch, double timeout_s) override { return client_->publish_batch(batch, timeout_s); }
  void close(bool silent) override { client_->close(silent); }
  Json get_transport_info() override { return client_->get_transport_info(); }
  std::optional<std::string> get_advertisement_topic() override { return client_->get_advertisement_topic(); }
  std::optional<std::string> get_adv_other_topic() override { return client_->get_adv_other_topic(); }
  Json build_config() override { return client_->_build_config().to_json(); }
  bool publish_to_topic(const std::string& topic, const Json& payload, int qos, bool retain) override {
    return client_->publish_to_topic(topic, payload, qos, retain);
  }
  void publish_diagnostics(const Json& payload) override { client_->publish_diagnostics(payload); }
  bool has_stream_operations() override { return true; }
  std::optional<bool> adv_stream_granted() override { return client_->adv_stream_granted(); }
  std::optional<bool> adv_other_stream_granted() override { return client_->adv_other_stream_granted(); }
  std::optional<bool> cp_publish_granted() override { return client_->cp_publish_granted(); }
  std::optional<std::string> get_adv_stream_topic() override { return client_->get_adv_stream_topic(); }
  std::optional<std::string> get_adv_other_stream_topic() override { return client_->get_adv_other_stream_topic(); }
  bool publish_bytes(const std::string& topic, const std::string& payload, int qos) override {
    return client_->publish_bytes(topic, payload, qos);
  }
  std::shared_ptr<cloud::DurerMqtt> durer_client() override { return client_; }

 private:
  std::shared_ptr<cloud::DurerMqtt> client_;
};

// The hub's MQTT client as the stream publishers see it.
class StreamClientLink final : public bridge::adv_stream_publisher::StreamMqttClient {
 public:
  explicit StreamClientLink(EventMqttClient& client) : client_(client) {}
  bool has_stream_operations() override { return client_.has_stream_operations(); }
  std::optional<bool> adv_stream_granted() override { return client_.adv_stream_granted(); }
  std::optional<bool> adv_other_stream_granted() override { return client_.adv_other_stream_granted(); }
  std::optional<std::string> get_adv_stream_topic() override { return client_.get_adv_stream_topic(); }
  std::optional<std::string> get_adv_other_stream_topic() override { return client_.get_adv_other_stream_topic(); }
  bool publish_bytes(const std::string& topic, const std::string& payload, int qos) override {
    return client_.publish_bytes(topic, payload, qos);
  }

 private:
  EventMqttClient& client_;
};

class StreamPublisherHandler final : public AdvStreamHandler {
 public:
  explicit StreamPublisherHandler(bridge::adv_stream_publisher::Options options) : publisher_(std::move(options)) {}
  bool handle(const Json& summary, EventMqttClient& mqtt) override {
    StreamClientLink link(mqtt);
    return publisher_.handle(summary, &link);
  }
  void force_keyframe() override { publisher_.force_keyframe(); }
  Json snapshot() override { return publisher_.snapshot(); }

 private:
  bridge::adv_stream_publisher::AdvStreamPublisher publisher_;
};

}  // namespace

EventMqttClientPtr wrap_durer_mqtt(std::shared_ptr<cloud::DurerMqtt> client) {
  if (!client) return nullptr;
  return std::make_shared<DurerMqttLink>(std::move(client));
}

Dependencies Dependencies::production() {
  Dependencies d;
  d.clock = &core::system_clock();
  d.get_machine_info = [] { return machine::get_machine_info(); };
  d.console_lock_fields = [] {
    const std::optional<machine::ConsoleState> st = machine::console_state();
    return machine::lock_fields(st ? st->state : std::nullopt);
  };
  d.program_data_dir = [] { return diagnostics::PROGRAMDATA_DIR(); };
  d.make_process_sampler = [] { return make_self_process_sampler(core::system_clock()); };
  d.logonui_snapshot = [] { return logon::logonui_monitor::snapshot(); };

  d.allowed = [] { return settings::allowed(); };
  d.said_off = [] { return settings::said_off(); };
  d.add_gate_listener = [](const void* owner, std::function<void(bool)> fn) {
    settings::add_listener(owner, std::move(fn));
  };
  d.is_cloud_sync_enabled = [] { return settings::is_cloud_sync_enabled(); };
  d.get_cloud_sync_url = [] { return settings::get_cloud_sync_url(); };
  d.get_config_summary = [] { return settings::get_config_summary(); };

  d.base_url = [] { return settings::qdm_http::base_url(); };
  d.base_url_source = [] { return settings::qdm_http::console_address().source; };
  // The console's kept gated session, shared with the settings fetches, so
  // uploads reuse their connections; relative URLs (no base configured) fail
  // as qdm_http says.
  d.post = [](std::string_view url, const core::http::RequestOptions& options) {
    return settings::qdm_http::kept_session()->request("POST", settings::qdm_http::url(url), options);
  };
  d.auth_token = [] { return settings::settings_client::_get_auth_token(); };
  // The badge link console client's commands; its progress steps travel
  // under their own event type.
  d.badgelink_agent = [] {
    static const std::shared_ptr<const BadgeLinkAgentView> view = [] {
      auto v = std::make_shared<BadgeLinkAgentView>();
      v->handle_enroll_relay = [](const Json& command) { return badge::badgelink_durer::handle_enroll_relay(command); };
      v->handle_commands_nudge = [](const Json& command, const std::function<void(const Json&)>& publish) {
        return badge::badgelink_durer::handle_commands_nudge(command, publish);
      };
      v->drop_credential = [](const std::string& reason) { return badge::badgelink_durer::drop_credential(reason); };
      v->cancel = [] { badge::badgelink_durer::cancel_claims(); };
      v->event_type = std::string(badge::badgelink_progress::EVENT_TYPE);
      return std::shared_ptr<const BadgeLinkAgentView>(std::move(v));
    }();
    return view;
  };
  d.fetch_effective_settings = [](std::optional<std::string> machine_id, std::stop_token cancel) {
    return settings::settings_client::get_effective_settings(std::move(machine_id), std::move(cancel));
  };
  d.generate_auth_proofs = [](const std::string& machine_id, const std::string& hostname, const Json& caps) {
    return cloud::auth_proof::generate_auth_proofs(machine_id, hostname, caps);
  };
  d.set_cert_event_callback = [](std::function<void(const Json&)> hook) {
    cloud::auth_proof::set_cert_event_callback(std::move(hook));
  };

  d.get_effective_machine_settings = [] { return settings::settings_cache::get_effective_machine_settings(); };
  d.get_effective_bridge_settings = [] { return settings::settings_cache::get_effective_bridge_settings(); };
  d.drop_console_settings = [] { settings::settings_cache::set_effective_settings(Json(nullptr)); };

  d.make_mqtt = [](const Json& machine_info, MqttHandlers handlers, StartThread start_thread) {
    cloud::DurerMqtt::Dependencies md = cloud::DurerMqtt::production_dependencies();
    if (start_thread) md.start_thread = std::move(start_thread);
    return wrap_durer_mqtt(cloud::DurerMqtt::create(machine_info, std::move(md), std::move(handlers.command_handler),
                                                    std::move(handlers.settings_handler),
                                                    std::move(handlers.auth_failure_handler)));
  };
  // Advertisement streams: badge summaries and other devices, one RowOrder
  // shared by all bridges, and the process-wide other-devices policy.
  d.make_adv_stream = [](std::function<std::optional<Json>()> getter) -> std::shared_ptr<AdvStreamHandler> {
    bridge::adv_stream_publisher::Options o;
    o.settings_getter = std::move(getter);
    return std::make_shared<StreamPublisherHandler>(std::move(o));
  };
  d.make_adv_other_stream = [](std::function<std::optional<Json>()> getter) -> std::shared_ptr<AdvStreamHandler> {
    bridge::adv_stream_publisher::Options o;
    o.settings_getter = std::move(getter);
    o.stream = bridge::adv_stream_publisher::StreamKind::kOtherDevices;
    o.keyframe_setting = std::string(bridge::adv_other_stream::SETTING_KEYFRAME_INTERVAL);
    o.keyframe_default = bridge::adv_other_stream::DEFAULT_KEYFRAME_INTERVAL_SEC;
    o.exact_window = true;
    o.name = "adv_other stream";
    return std::make_shared<StreamPublisherHandler>(std::move(o));
  };
  auto row_order = std::make_shared<bridge::adv_other_stream::RowOrder>();
  d.adv_other_to_stream_summary = [row_order](const Json& frame) {
    return bridge::adv_other_stream::to_stream_summary(frame, row_order.get());
  };
  // Slot events of the process-wide slot store.
  d.set_bridge_slots_publisher = [](std::function<void(const Json&)> publish) {
    bridge::bridge_slots::set_publisher(std::move(publish));
  };
  d.set_adv_other_settings_source = [](std::function<std::optional<Json>()> getter) {
    bridge::adv_other::policy().set_settings_source(std::move(getter));
  };
  d.on_enrolled = [](std::string key, std::function<void()> listener) {
    machine::minted_token::on_enrolled(std::move(key), std::move(listener));
  };
  d.take_recent_lock = [](const Json& session) { return logon::cp_presence_lock::take_recent_lock(session); };
  d.wire_detail = [](const Json& detail) { return logon::cp_presence_lock::wire_detail(detail); };
  d.note_session_end = [](const Json& session) { logon::cp_presence_lock::note_session_end(session); };
  d.note_session_fido_logon = [](const Json& session, const Json& record, const Json& session_info) {
    logon::walkaway_lock::note_session_fido_logon(session, record, session_info);
  };
  d.note_session_badge_logon = [](const Json& session, const Json& record, const Json& session_info) {
    logon::cp_presence_lock::note_session_badge_logon(session, record, session_info);
  };
  d.smartcard_recent_logon = [](const Json& session) { return logon::cp_smartcard_logon::recent_logon(session); };
  // Key-storage crash harvesting: the hub's listener and its per-device harvest
  // (the result is dropped; the hub logs failures itself).
  d.register_crash_listener = [](std::function<void(const std::string&, const std::string&)> listener) {
    devices::crash_harvester::register_crash_listener(std::move(listener));
  };
  d.harvest_crash_by_serial = [](const std::string& serial) {
    devices::ctap_cofferons::harvest_crash_by_serial(serial);
  };
  return d;
}

namespace {

class WebAuthnMonitorAdapter final : public WebAuthnMonitorView {
 public:
  explicit WebAuthnMonitorAdapter(std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor)
      : monitor_(std::move(monitor)) {}
  Json get_recent_auth_method(double max_age_sec, const Json& expected_user) override {
    return monitor_->get_recent_auth_method(max_age_sec, expected_user);
  }
  std::size_t buffer_size() override { return monitor_->buffer_size(); }
  std::size_t subscription_count() override { return monitor_->subscription_count(); }
  bool is_fido_in_progress() override { return monitor_->is_fido_in_progress(); }
  Json get_diagnostics() override { return monitor_->get_diagnostics(); }
  Json _recent_fido_summary() override { return monitor_->_recent_fido_summary(); }

 private:
  std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor_;
};

}  // namespace

std::shared_ptr<WebAuthnMonitorView> webauthn_monitor_view(
    std::shared_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor) {
  return std::make_shared<WebAuthnMonitorAdapter>(std::move(monitor));
}

}  // namespace talvenor::events
