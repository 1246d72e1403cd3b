/*
 * Connects the firmware push service to the event pipeline and the sign-in monitor through small
 * adapters. A record goes out through whichever MQTT client is current when the getter is called;
 * the keeper instead writes a record to the local database as an unsent row. Hub and monitor are
 * held by weak pointers and locked for each call, so the adapters do not prolong their lives
 * between calls and must cope with either being gone.
 */
#include "events/badge_fw_push.h"

#include "core/bytes.h"
#include "events/models.h"
#include "logon/sessions/monitor_webauthn.h"

namespace talvenor::events::badge_fw_push {

namespace {

namespace push = badge::badge_fw_push_service;

class SignInFidoActivity final : public push::FidoActivity {
 public:
  explicit SignInFidoActivity(std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor)
      : monitor_(std::move(monitor)) {}
  bool is_fido_in_progress() override {
    auto m = monitor_.lock();
    return m && m->is_fido_in_progress();
  }
  std::optional<double> seconds_since_last_fido_end() override {
    auto m = monitor_.lock();
    return m ? m->seconds_since_last_fido_end() : std::nullopt;
  }
  // With the monitor gone this is a definite false, not an empty optional.
  std::optional<bool> is_fido_recently_active(double window_sec) override {
    auto m = monitor_.lock();
    return m && m->is_fido_recently_active(window_sec);
  }

 private:
  std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor_;
};

class PipelinePublisher final : public push::EventPublisher {
 public:
  explicit PipelinePublisher(EventMqttClientPtr client) : client_(std::move(client)) {}
  bool publish_event(const push::Json& record) override { return client_->publish_event(record); }

 private:
  EventMqttClientPtr client_;
};

}  // namespace

push::MqttGetter mqtt_getter(std::function<EventMqttClientPtr()> current) {
  return [current = std::move(current)]() -> std::shared_ptr<push::EventPublisher> {
    // An empty function and a missing client both end as a null publisher.
    EventMqttClientPtr client = current ? current() : nullptr;
    if (!client) return nullptr;
    return std::make_shared<PipelinePublisher>(std::move(client));
  };
}

push::Keeper keeper(std::weak_ptr<EventProcessor> hub, const Engine* engine) {
  Json machine_info = Json::object();
  // A snapshot for records that arrive after the hub has gone; while it lives, its current
  // information is used.
  if (auto h = hub.lock()) machine_info = h->machine_info();
  return [hub = std::move(hub), machine_info = std::move(machine_info), engine](const push::Json& record) {
    // The row an event the hub stores carries, without its canonical part.
    Json row = Json::object();
    const auto ts = record.find("timestamp");
    row["timestamp"] = ts == record.end() ? Json(nullptr) : *ts;
    // This lock holds the hub until the end of the call, so the outcome is counted on the same
    // hub.
    const auto h = hub.lock();
    row["machine_info"] = h ? h->machine_info() : machine_info;
    row["event"] = record.value("event", Json::object());
    row["event_type"] = record.value("event_type", Json(nullptr));
    const std::string type = row["event_type"].is_string() ? row["event_type"].get<std::string>() : "badge_fw_push";
    std::optional<std::int64_t> when;
    // Only an integer fills the column. A timestamp of 1.5 stays in the row's JSON but leaves this
    // empty.
    if (ts != record.end() && ts->is_number_integer()) when = ts->get<std::int64_t>();
    try {
      Session session(engine ? *engine : events::engine());
      add(session, Event{core::uuid4(), when, std::move(row), SentState::Unsent});
      session.commit();
    } catch (const DatabaseError& e) {
      // A full disk refuses this row as it refuses the hub's own: one count, said once.
      if (h) h->note_unstored_event(type, e);
      throw;
    }
    // Reached only after the commit; a failure above is rethrown, so the caller learns that the
    // record was not kept.
    if (h) h->note_stored_event();
  };
}

std::shared_ptr<push::FidoActivity> fido_activity(std::weak_ptr<logon::monitor_webauthn::WebAuthNMonitor> monitor) {
  return std::make_shared<SignInFidoActivity>(std::move(monitor));
}

}  // namespace talvenor::events::badge_fw_push
