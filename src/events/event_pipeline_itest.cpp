// The event pipeline against real peers: a console stub over TLS, mosquitto,
// the sqlite3 command line, and one end-to-end run of 1000 events across a
// broker restart.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "cloud/mqtt/mqtt_connection.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/models.h"
#include "platform/tls_context.h"
#include "settings/settings_cache.h"
#include "settings/settings_client.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::ConsoleStub;
using Route = ConsoleStub::Route;
using cloud::mqtt::testing::Mosquitto;

Json obj(std::string_view text) { return Json::parse(text); }

struct AllowAll : core::TransportGuard {
  void check(core::TransportUse, std::string_view) const override {}
};

// Wires a rig's hub to the console stub (real HTTPS with connection reuse)
// and, when a broker port is given, to a real DurerMqtt.
struct RealPeers {
  testing::PipelineRig& rig;
  ConsoleStub& console;
  std::shared_ptr<core::http::Session> session;
  platform::tls::TlsContextPtr tls;
  Json mqtt_block;  // the machine_settings.mqtt block (null: no broker)

  RealPeers(testing::PipelineRig& r, ConsoleStub& c) : rig(r), console(c) {
    tls = platform::tls::TlsContext::create_client();
    tls->load_verify_locations({.cafile = console.ca_file()});
    session = std::make_shared<core::http::Session>(std::make_shared<AllowAll>());
    rig.base_url = console.base_url();
    settings::settings_client::Dependencies sd;
    sd.allowed = [] { return true; };
    sd.base_url = [base = console.base_url()] { return base; };
    sd.get = [this](std::string_view url, const core::http::RequestOptions& options) {
      core::http::RequestOptions o = options;
      o.tls_context = tls;
      o.proxy = "";
      return session->request("GET", url, o);
    };
    sd.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    settings::settings_client::set_dependencies(sd);
  }
  ~RealPeers() { settings::settings_client::set_dependencies({}); }

  Dependencies dependencies() {
    Dependencies d = rig.dependencies();
    d.make_process_sampler = [] { return make_self_process_sampler(core::system_clock()); };
    d.post = [this](std::string_view url, const core::http::RequestOptions& options) {
      core::http::RequestOptions o = options;
      o.tls_context = tls;
      o.proxy = "";
      return session->request("POST", url, o);
    };
    d.fetch_effective_settings = [](std::optional<std::string> mid, std::stop_token cancel) {
      return settings::settings_client::get_effective_settings(std::move(mid), std::move(cancel));
    };
    d.get_effective_machine_settings = [this]() -> std::optional<Json> {
      Json ms = Json::object();
      if (!mqtt_block.is_null()) ms["mqtt"] = mqtt_block;
      return ms;
    };
    if (!mqtt_block.is_null()) {
      d.make_mqtt = [this](const Json& machine_info, MqttHandlers h, Dependencies::StartThread start) {
        cloud::DurerMqtt::Dependencies md;
        md.get_effective_machine_settings = [this]() -> std::optional<Json> { return Json{{"mqtt", mqtt_block}}; };
        md.gate_allowed = [] { return true; };
        md.transport_guard = [](const std::string&) {};
        md.clock = &core::system_clock();
        md.start_thread = std::move(start);
        md.client_options.connect_timeout = 5s;
        md.client_options.stop_timeout = 2s;
        return wrap_durer_mqtt(cloud::DurerMqtt::create(machine_info, md, h.command_handler, h.settings_handler,
                                                        h.auth_failure_handler));
      };
    }
    return d;
  }
};


// ---------------------------------------------------------------- console stub

TEST(ConsoleStubPeer, PushesTokenAndSettingsAnswers) {
  testing::PipelineRig rig;
  ConsoleStub console;
  RealPeers peers(rig, console);
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  rig.proofs = obj(R"([{"cert_type": "self-signed", "jwt": "h.p.s"}])");
  auto hub = rig.make_hub(peers.dependencies());

  // Single push answered 200 with settings: applied, no GET.
  console.set_reply(Route::PushEvent, {200, R"({"effective_settings": {"machine_settings": {"from": "push"}}})"});
  hub->add_event(obj(R"({"change": "SERVICE_STARTED"})"), "service", Json::object(), Json::object());
  EXPECT_EQ(settings::settings_cache::get_qdm_settings()->to_json(), obj(R"({"machine_settings": {"from": "push"}})"));
  EXPECT_EQ(console.request_count(Route::Settings), 0u);
  const Json pushed = console.bodies(Route::PushEvent).at(0);
  EXPECT_EQ(pushed["auth_proofs"], rig.proofs);
  bool bearer = false;
  for (const auto& r : console.requests())
    for (const auto& [k, v] : r.headers) bearer |= k == "Authorization" && v == "Bearer tok-123";
  EXPECT_TRUE(bearer);

  // 200 without settings: one GET of the effective settings, applied.
  console.set_reply(Route::PushEvent, {200, R"({"effective_settings": null})"});
  console.set_reply(Route::Settings, {200, R"({"machine_settings": {"from": "get"}})"});
  hub->add_event(obj(R"({"change": "SERVICE_HEARTBEAT"})"), "service", Json::object(), Json::object());
  EXPECT_EQ(console.request_count(Route::Settings), 1u);
  EXPECT_EQ(settings::settings_cache::get_qdm_settings()->to_json(), obj(R"({"machine_settings": {"from": "get"}})"));

  // Non-JSON (a page in the console's place) and 500: no answer of the
  // console, so neither fetches.
  console.set_reply(Route::PushEvent, {200, "<html>oops</html>"});
  hub->add_event(obj(R"({"change": "SERVICE_HEARTBEAT"})"), "service", Json::object(), Json::object());
  EXPECT_EQ(console.request_count(Route::Settings), 1u);
  console.set_reply(Route::PushEvent, {500, "{}"});
  hub->add_event(obj(R"({"change": "SERVICE_HEARTBEAT"})"), "service", Json::object(), Json::object());
  EXPECT_EQ(console.request_count(Route::Settings), 1u);
  EXPECT_EQ(rig.count(SentState::Unsent), 4);

  // Batch upload: 401 keeps the rows, 200 marks them.
  console.set_reply(Route::PushEvents, {401, R"({"detail": "bad token"})"});
  {
    Session s(rig.db.engine());
    hub->_push_unsent_events(s, console.base_url());
  }
  EXPECT_TRUE(cap.contains("Events chunk rejected (retry next cycle): HTTP 401 {\"detail\": \"bad token\"}"));
  EXPECT_EQ(rig.count(SentState::Unsent), 4);
  console.set_reply(Route::PushEvents, {200, R"({"effective_settings": {"machine_settings": {"from": "batch"}}})"});
  {
    Session s(rig.db.engine());
    hub->_push_unsent_events(s, console.base_url());
  }
  EXPECT_EQ(rig.count(SentState::Sent), 4);
  EXPECT_EQ(console.events_received().size(), 4u + 3u);  // 3 accepted single pushes + the batch
  const Json batch = console.bodies(Route::PushEvents).back();
  EXPECT_EQ(batch[0]["auth_proofs"], rig.proofs);

  // The MQTT credential: refused, not JSON, then a document.
  console.set_reply(Route::MqttToken, {401, "no"});
  EXPECT_FALSE(hub->_refresh_mqtt_jwt_once());
  EXPECT_TRUE(cap.contains("JWT refresh HTTP 401: no"));
  console.set_reply(Route::MqttToken, {200, "not json"});
  EXPECT_FALSE(hub->_refresh_mqtt_jwt_once());
  console.set_reply(Route::MqttToken,
                    {200, R"({"effective_settings": {"machine_settings": {"mqtt": {"jwt_token": "T0KEN"}}},
                              "expires_at": 1900000000})"});
  EXPECT_TRUE(hub->_refresh_mqtt_jwt_once());
  EXPECT_EQ(console.bodies(Route::MqttToken).back(), obj(R"({"auth_proofs": [{"cert_type": "self-signed", "jwt": "h.p.s"}]})"));
  bool token_path = false;
  for (const auto& r : console.requests()) token_path |= r.target == "/api/machines/m1/durer-mqtt-token";
  EXPECT_TRUE(token_path);
  for (const std::string& line : cap.lines()) EXPECT_EQ(line.find("T0KEN"), std::string::npos) << line;
  // Requests reused their connections.
  EXPECT_LT(console.connection_count(), console.requests().size());
}

// ---------------------------------------------------------------- sqlite3 CLI

std::string sqlite(const fs::path& db, const std::string& sql) {
  core::ProcessOptions o;
  o.timeout = 20000ms;
  const auto r = core::run_process({"sqlite3", db.string(), sql}, o);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

TEST(SqliteCli, SentStatesAcrossCloudSyncTransitionsAndTheBootCounter) {
  testing::PipelineRig rig;
  auto hub = rig.make_hub();
  auto add = [&] { hub->add_event(obj(R"({"change": "SERVICE_HEARTBEAT"})"), "service", Json::object(), Json::object()); };
  add();
  add();
  rig.allowed = false;
  rig.said_off = true;
  rig.gate_listener(false);  // the two waiting rows are withheld
  add();                     // recorded while off: withheld at once
  rig.allowed = true;
  rig.said_off = false;
  rig.gate_listener(true);
  add();  // waits for upload again
  EXPECT_EQ(sqlite(rig.db.path(), "SELECT quote(sent_to_server), count(*) FROM event GROUP BY 1 ORDER BY 1;"),
            "0|1\nNULL|3\n");
  EXPECT_EQ(sqlite(rig.db.path(), "SELECT value FROM key_value_store WHERE key = 'durer_boot_seq';"),
            "{\"value\":1}\n");
  auto second = rig.make_hub();
  EXPECT_EQ(sqlite(rig.db.path(), "SELECT value FROM key_value_store WHERE key = 'durer_boot_seq';"),
            "{\"value\":2}\n");
}

// ---------------------------------------------------------------- mosquitto

class MosquittoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
    broker_ = std::make_unique<Mosquitto>();
  }
  Json block() {
    return Json{{"host", "127.0.0.1"},        {"port", broker_->plain_port()}, {"tls", false},
                {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD}, {"topic_prefix", "talv"},
                {"transport", "tcp"},         {"event_ingestion", true}};
  }
  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(MosquittoPeer, BatchesLiveEventsHeartbeatAndAckTimeoutFallback) {
  testing::PipelineRig rig;
  ConsoleStub console;
  RealPeers peers(rig, console);
  peers.mqtt_block = block();
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  Dependencies d = peers.dependencies();
  // Long enough that a loaded machine's broker always acknowledges the first chunks within it
  // (the wait ends at the acknowledgement); the paused broker below waits it out once.
  d.puback_timeout_sec = 10.0;
  d.make_process_sampler = [] { return make_self_process_sampler(core::system_clock()); };
  auto hub = rig.make_hub(d);

  // Subscribe first (mosquitto_sub in the background through the fixture).
  std::string batch_out, events_out;
  std::thread batch_sub([&] { batch_out = broker_->subscribe_once("talv/machines/m1/events/batch", 1, 10); });
  std::thread live_sub([&] { events_out = broker_->subscribe_once("talv/machines/m1/events", 2, 10); });
  // Both subscriptions reach the broker before anything is published.
  ASSERT_TRUE(broker_->wait_for_log("talv/machines/m1/events/batch (QoS", 10s));
  ASSERT_TRUE(broker_->wait_for_log("talv/machines/m1/events (QoS", 10s));

  console.set_reply(Route::PushEvent, {500, "{}"});
  for (int i = 0; i < 12; ++i)
    hub->add_event(obj(R"({"change": "SERVICE_HEARTBEAT"})"), "service", Json::object(), Json::object());
  hub->_mqtt_publish_heartbeat();
  {
    Session s(rig.db.engine());
    hub->_push_unsent_events(s, console.base_url());
  }
  batch_sub.join();
  live_sub.join();
  EXPECT_EQ(rig.count(SentState::Sent), 12);
  EXPECT_TRUE(cap.contains("ingestion source=mqtt chunk_size=10"));
  EXPECT_TRUE(cap.contains("ingestion source=mqtt chunk_size=2"));
  const auto space = batch_out.find(' ');
  ASSERT_NE(space, std::string::npos) << batch_out;
  const Json batch = Json::parse(batch_out.substr(space + 1, batch_out.find('\n') - space - 1));
  EXPECT_EQ(batch["chunk_index"], 1);
  EXPECT_EQ(batch["chunk_total"], 1);
  EXPECT_EQ(batch["machine_id"], "m1");
  EXPECT_EQ(batch["events"].size(), 10u);
  EXPECT_EQ(batch["events"][0]["event_type"], "service");
  EXPECT_NE(events_out.find("\"event_type\""), std::string::npos) << events_out;

  // A broker that stops answering: the acknowledgement misses its wait and
  // the chunk goes by HTTPS.
  hub->add_event(obj(R"({"change": "SERVICE_HEARTBEAT"})"), "service", Json::object(), Json::object());
  broker_->pause();
  {
    Session s(rig.db.engine());
    hub->_push_unsent_events(s, console.base_url());
  }
  broker_->resume();
  EXPECT_TRUE(cap.contains("MQTT ingestion failed; falling back to REST for this chunk"));
  EXPECT_EQ(rig.count(SentState::Unsent), 0);
  EXPECT_EQ(console.request_count(Route::PushEvents), 1u);
}

// ---------------------------------------------------------------- end to end

// mosquitto with persistence on a fixed port, stopped with SIGTERM and
// started again on the same port and store.
class PersistentBroker {
 public:
  PersistentBroker() : dir_(talvenor::testing::make_temp_dir("talvenor-e2e-broker")) {
    port_ = talvenor::testing::free_loopback_port();
    // "user root": a broker started as root keeps that user, so it can write
    // its log and store in this private folder (ignored when not root).
    std::ofstream(dir_ / "mosquitto.conf") << "user root\n"
                                           << "listener " << port_ << " 127.0.0.1\n"
                                           << "allow_anonymous true\n"
                                           << "persistence true\n"
                                           << "persistence_location " << (dir_.string() + "/") << "\n"
                                           << "max_queued_messages 100000\n"
                                           << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
                                           << "log_type error\nlog_type warning\nlog_type notice\n"
                                           << "log_type information\nlog_type subscribe\n";
    start();
  }
  ~PersistentBroker() {
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void start() {
    child_ = std::make_unique<talvenor::testing::ChildProcess>(
        std::vector<std::string>{"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_, dir_ / "stdout.log");
    if (!talvenor::testing::wait_for_port(port_, 10000)) throw std::runtime_error("mosquitto did not start");
  }
  void stop() { child_.reset(); }  // SIGTERM: the store is written on the way out
  // Waits (real time, bounded) until the log (kept across restarts) holds
  // `needle` at least `times` times.
  bool wait_for_log(const std::string& needle, int times = 1) const {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      std::ifstream in(dir_ / "mosquitto.log");
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      int seen = 0;
      for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++seen;
      if (seen >= times) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  int port() const { return port_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<talvenor::testing::ChildProcess> child_;
};

// A QoS 1 subscriber with a persistent session, writing what it gets to a
// file; restarted by the test when it ended with the broker.
class BatchSubscriber {
 public:
  BatchSubscriber(int port, fs::path out) : port_(port), out_(std::move(out)) { start(); }
  void start() {
    child_ = std::make_unique<talvenor::testing::ChildProcess>(
        std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1", "-c",
                                 "-i", "e2e-batch-sub", "-t", "e2e/machines/+/events/batch"},
        out_.parent_path(), out_);
  }
  void ensure_running() {
    if (!child_->running()) {
      child_.reset();
      // A new output file; the earlier one stays readable.
      out_ = out_.parent_path() / (out_.stem().string() + "x" + out_.extension().string());
      files_.push_back(out_);
      start();
    }
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> all = {first_};
    all.insert(all.end(), files_.begin(), files_.end());
    return all;
  }

 private:
  int port_;
  fs::path out_;
  fs::path first_ = out_;
  std::vector<fs::path> files_;
  std::unique_ptr<talvenor::testing::ChildProcess> child_;
};

// Event identifiers found in the subscriber's batch messages.
std::set<std::string> ids_from_batches(const std::vector<fs::path>& files) {
  std::set<std::string> ids;
  for (const fs::path& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      const Json batch = Json::parse(line, nullptr, false);
      if (!batch.is_object() || !batch.contains("events")) continue;
      for (const Json& e : batch["events"])
        if (e.contains("event_id")) ids.insert(e["event_id"].get<std::string>());
    }
  }
  return ids;
}

// The hub's broker client with a hook after each acknowledged batch.
class BatchHookClient final : public EventMqttClient {
 public:
  BatchHookClient(EventMqttClientPtr inner, std::function<void()> after_batch)
      : inner_(std::move(inner)), after_batch_(std::move(after_batch)) {}
  void resync_settings_subscription() override { inner_->resync_settings_subscription(); }
  bool enabled() override { return inner_->enabled(); }
  void set_status(std::string_view status) override { inner_->set_status(status); }
  bool connected() override { return inner_->connected(); }
  bool publish_event(const Json& payload) override { return inner_->publish_event(payload); }
  bool publish_batch(const Json& batch, double timeout_s) override {
    const bool acknowledged = inner_->publish_batch(batch, timeout_s);
    if (acknowledged) after_batch_();
    return acknowledged;
  }
  void close(bool silent) override { inner_->close(silent); }
  Json get_transport_info() override { return inner_->get_transport_info(); }
  std::optional<std::string> get_advertisement_topic() override { return inner_->get_advertisement_topic(); }
  std::optional<std::string> get_adv_other_topic() override { return inner_->get_adv_other_topic(); }
  Json build_config() override { return inner_->build_config(); }
  bool publish_to_topic(const std::string& topic, const Json& payload, int qos, bool retain) override {
    return inner_->publish_to_topic(topic, payload, qos, retain);
  }
  void publish_diagnostics(const Json& payload) override { inner_->publish_diagnostics(payload); }
  bool has_stream_operations() override { return inner_->has_stream_operations(); }
  std::optional<bool> adv_stream_granted() override { return inner_->adv_stream_granted(); }
  std::optional<bool> adv_other_stream_granted() override { return inner_->adv_other_stream_granted(); }
  std::optional<bool> cp_publish_granted() override { return inner_->cp_publish_granted(); }
  std::optional<std::string> get_adv_stream_topic() override { return inner_->get_adv_stream_topic(); }
  std::optional<std::string> get_adv_other_stream_topic() override { return inner_->get_adv_other_stream_topic(); }
  bool publish_bytes(const std::string& topic, const std::string& payload, int qos) override {
    return inner_->publish_bytes(topic, payload, qos);
  }
  std::shared_ptr<cloud::DurerMqtt> durer_client() override { return inner_->durer_client(); }

 private:
  EventMqttClientPtr inner_;
  std::function<void()> after_batch_;
};

TEST(EndToEnd, ThousandEventsAcrossABrokerRestartAllArrive) {
  if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
  const auto started = std::chrono::steady_clock::now();
  PersistentBroker broker;
  testing::PipelineRig rig;
  ConsoleStub console;
  console.set_reply(Route::PushEvent, {500, "{}"});  // delivery rests on the upload loop
  RealPeers peers(rig, console);
  peers.mqtt_block = Json{{"host", "127.0.0.1"}, {"port", broker.port()}, {"tls", false}, {"topic_prefix", "e2e"},
                          {"transport", "tcp"},  {"event_ingestion", true}};
  BatchSubscriber sub(broker.port(), broker.dir() / "batches.txt");
  const std::string subscribed = "e2e-batch-sub 1 e2e/machines/+/events/batch";
  ASSERT_TRUE(broker.wait_for_log(subscribed));  // batches published from now on reach it

  testing::GatedSleeper gate(rig.clock);
  Dependencies d = peers.dependencies();
  d.sleeper = &gate;
  d.puback_timeout_sec = 2.0;
  // The broker stops once 20 batches of the first half were acknowledged, on
  // the uploading thread itself: mid-drain however the machine is loaded.
  std::atomic<int> acknowledged{0};
  d.make_mqtt = [make = d.make_mqtt, &acknowledged, &broker](const Json& machine_info, MqttHandlers h,
                                                              Dependencies::StartThread start) -> EventMqttClientPtr {
    EventMqttClientPtr inner = make(machine_info, std::move(h), std::move(start));
    if (!inner) return inner;
    return std::make_shared<BatchHookClient>(std::move(inner), [&acknowledged, &broker] {
      if (++acknowledged == 20) broker.stop();
    });
  };
  auto hub = rig.make_hub(d);
  std::thread runner([&] { hub->run(); });
  ASSERT_TRUE(gate.wait_until_blocked());

  std::set<std::string> fed;
  auto feed = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Json e = Json::object();
      e["change"] = "DEVICE_UPDATED";
      e["n"] = static_cast<int>(fed.size());
      const Json record = hub->add_event(e, "reader", Json::object(), Json::object());
      fed.insert(record["event_id"].get<std::string>());
    }
  };
  auto cycle = [&] {
    gate.grant(CYCLE_WAIT_STEPS);
    ASSERT_TRUE(gate.wait_until_blocked(std::chrono::seconds(120)));
  };

  feed(500);
  // The first half drains over MQTT; the broker stops while it is at it.
  cycle();
  EXPECT_GE(acknowledged.load(), 20);
  EXPECT_EQ(rig.count(SentState::Unsent), 0);  // what the broker missed went by HTTPS

  broker.start();  // same port, same store
  sub.ensure_running();
  ASSERT_TRUE(broker.wait_for_log(subscribed, 2));  // the subscriber is back
  const std::set<std::string> first_half = fed;
  feed(500);  // live publications reconnect the client on demand
  cycle();
  EXPECT_EQ(rig.count(SentState::Unsent), 0);

  // Every fed event reached the console or the broker (some may arrive twice).
  std::set<std::string> delivered;
  for (const Json& e : console.events_received())
    if (e.contains("event_id")) delivered.insert(e["event_id"].get<std::string>());
  const std::size_t over_https = delivered.size();
  std::set<std::string> missing;
  for (int i = 0; i < 400; ++i) {
    std::set<std::string> all = delivered;
    for (const std::string& id : ids_from_batches(sub.files())) all.insert(id);
    missing.clear();
    for (const std::string& id : fed)
      if (!all.contains(id)) missing.insert(id);
    if (missing.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fed.size(), 1000u);
  EXPECT_TRUE(missing.empty()) << missing.size() << " events missing; " << over_https << " went over HTTPS";
  EXPECT_GT(over_https, 0u);                            // the broker was down for part of the run
  // After the restart the batches flow over the broker again.
  std::size_t second_half_over_mqtt = 0;
  for (const std::string& id : ids_from_batches(sub.files())) second_half_over_mqtt += !first_half.contains(id);
  EXPECT_GT(second_half_over_mqtt, 0u);

  hub->stop();
  gate.open();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150));
}

}  // namespace
}  // namespace talvenor::events
