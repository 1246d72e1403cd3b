// Test doubles for EventProcessor: a recording MQTT client, a scripted
// console (the HTTP post of Dependencies), a switchable cloud-sync gate and
// a sleeper that a test releases step by step.
//
//   events::testing::PipelineRig rig;             // temp DB, fake clock, fakes
//   auto hub = rig.make_hub();
//   hub->add_event(...);
//   EXPECT_EQ(rig.console.requests().size(), 1u);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "events/event_processor.h"
#include "events/local_db_fake.h"
#include "events/models.h"

namespace talvenor::events::testing {

// Records everything the hub asks of its MQTT client.
class FakeMqttClient : public EventMqttClient {
 public:
  std::atomic<bool> is_enabled{true};
  std::atomic<bool> is_connected{true};
  std::atomic<bool> throw_on_close{false};

  void resync_settings_subscription() override { ++resyncs; }
  bool enabled() override { return is_enabled.load(); }
  void set_status(std::string_view status) override;
  bool connected() override { return is_connected.load(); }
  // Records the payload; handed over while `is_connected`.
  bool publish_event(const Json& payload) override;
  // Answers from `batch_answers` in order, then `default_batch_answer`.
  bool publish_batch(const Json& batch, double timeout_s) override;
  void close(bool silent) override;
  Json get_transport_info() override;
  std::optional<std::string> get_advertisement_topic() override { return advertisement_topic; }
  std::optional<std::string> get_adv_other_topic() override { return adv_other_topic; }
  // `config` when a test set one; else the broker block of the effective
  // machine settings, read at each call as the real client reads it.
  Json build_config() override;
  // Records the publication; handed over while `is_connected`.
  bool publish_to_topic(const std::string& topic, const Json& payload, int qos, bool retain) override;
  // Runs `on_diagnostics` when set (a throw there is the publication's
  // failure), then records the payload.
  void publish_diagnostics(const Json& payload) override;
  std::vector<Json> diagnostics() const;
  std::size_t diagnostics_count() const;
  // Waits (real time) until `n` diagnostics publications were recorded.
  bool wait_for_diagnostics(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::function<void(const Json&)> on_diagnostics;

  std::vector<Json> events() const;
  std::vector<Json> batches() const;
  struct TopicPublish {
    std::string topic;
    Json payload;
    int qos;
    bool retain;
  };
  std::vector<TopicPublish> topic_publishes() const;
  std::vector<bool> closes() const;  // the `silent` flag of each close
  std::vector<std::string> statuses() const;

  std::atomic<int> resyncs{0};
  std::deque<bool> batch_answers;  // set before use
  bool default_batch_answer = true;
  std::optional<std::string> transport;
  std::optional<std::string> advertisement_topic = std::string("talvenor/machines/m1/advertisements");
  std::optional<std::string> adv_other_topic = std::string("talvenor/machines/m1/adv_other");
  Json config = Json::object();

 private:
  mutable std::mutex mu_;  // guards the records below and batch_answers
  std::vector<Json> events_;
  std::vector<Json> batches_;
  std::vector<TopicPublish> topic_publishes_;
  std::vector<Json> diagnostics_;
  mutable std::condition_variable diagnostics_cv_;
  std::vector<bool> closes_;
  std::vector<std::string> statuses_;
};

// A client factory for Dependencies::make_mqtt that builds a real
// cloud::DurerMqtt for the broker block `block` (machine_settings.mqtt), with
// the gate open and the hub's handlers; tests point it at loopback.
std::function<EventMqttClientPtr(const Json&, MqttHandlers, Dependencies::StartThread)> durer_mqtt_factory(Json block);
// The same, also handing each connection built to `built` (tests that read
// the connection object itself).
std::function<EventMqttClientPtr(const Json&, MqttHandlers, Dependencies::StartThread)> durer_mqtt_factory(
    Json block, std::function<void(const std::shared_ptr<cloud::DurerMqtt>&)> built);
// The same over a machine-settings source read at each use, as the shipped
// client reads the settings cache.
std::function<EventMqttClientPtr(const Json&, MqttHandlers, Dependencies::StartThread)> durer_mqtt_factory_over(
    std::function<std::optional<Json>()> machine_settings,
    std::function<void(const std::shared_ptr<cloud::DurerMqtt>&)> built = nullptr);

// The console as the hub's `post` sees it.
class FakeConsole {
 public:
  struct Request {
    std::string url;
    Json body;
    core::http::Headers headers;
    double timeout = 0;
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
    bool throw_connection_error = false;
  };
  // Answer for URLs ending in `suffix` (the last matching rule wins);
  // unmatched requests get 200 "{}".
  void answer(std::string suffix, Answer a);
  // One-shot answers for a suffix, used before the standing rule.
  void answer_once(std::string suffix, Answer a);
  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& suffix) const;
  void clear();
  core::http::Response post(std::string_view url, const core::http::RequestOptions& options);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Answer>> rules_;
  std::vector<std::pair<std::string, Answer>> once_;
  std::vector<Request> requests_;
};

// A sleeper whose sleeps wait until the test grants them; each granted
// sleep advances the fake clock by its length.
class GatedSleeper : public core::Sleeper {
 public:
  explicit GatedSleeper(core::FakeClock& clock) : clock_(clock) {}
  bool sleep_for(core::Clock::Duration d) override;
  using core::Sleeper::sleep_for;
  void grant(std::int64_t n);
  // Lets every sleep through from now on.
  void open();
  // Waits (real time) until a sleeper is blocked with no grant left.
  bool wait_until_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::int64_t slept() const;

 private:
  core::FakeClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t grants_ = 0;
  bool open_ = false;
  std::int64_t slept_ = 0;
  int blocked_ = 0;
};

// Everything a hub needs, faked, around a temporary database.
struct PipelineRig {
  PipelineRig();
  ~PipelineRig();

  TempDatabase db;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  FakeConsole console;
  std::atomic<bool> allowed{true};
  std::atomic<bool> said_off{false};
  std::atomic<bool> cloud_sync_enabled{true};
  std::string base_url = "https://qdm.test/api/";
  Json machine_info;
  Json machine_settings = Json::object();  // effective machine_settings
  Json bridge_settings;                    // effective bridge_settings (null: none)
  Json proofs = Json::array();             // what generate_auth_proofs gives
  std::optional<std::string> token = std::string("tok-123");
  std::vector<std::string> stdout_lines;
  std::vector<std::optional<std::string>> settings_fetches;
  std::optional<Json> fetched_settings;
  std::function<void(bool)> gate_listener;
  std::function<void()> enrolled_listener;
  int drops = 0;
  // MQTT clients made by the hub, in order; `mqtt_factory_throws` makes the
  // next build fail.
  std::vector<std::shared_ptr<FakeMqttClient>> mqtt_clients;
  MqttHandlers mqtt_handlers;  // the handlers of the last client built
  bool mqtt_facility = true;
  std::atomic<int> mqtt_factory_throws{0};
  mutable std::mutex mu;  // guards stdout_lines, settings_fetches, mqtt_clients and mqtt_handlers while a hub runs

  // Sets the wall clock (seconds since the epoch).
  void set_time(double seconds) { clock.set_time(seconds); }
  Dependencies dependencies();
  std::unique_ptr<EventProcessor> make_hub();
  std::unique_ptr<EventProcessor> make_hub(Dependencies deps);
  std::shared_ptr<FakeMqttClient> last_mqtt() const;
  std::vector<std::string> lines() const;

  // Rows of the event table, oldest first.
  std::vector<Event> rows();
  std::int64_t count(SentState state);
};

}  // namespace talvenor::events::testing
