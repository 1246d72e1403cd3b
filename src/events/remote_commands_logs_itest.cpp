// collect_logs end to end: mosquitto_pub sends the command to a hub whose
// MQTT client is a real DurerMqtt on a real mosquitto; the hub takes its
// console token from the hive, builds the bundle from a data folder and
// uploads it to a Beast console over TLS; mosquitto_sub reads the
// acknowledgement and the live "log_bundle_ready" event.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "settings/qdm_gate.h"
#include "settings/settings_client.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/console_trust.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using cloud::mqtt::testing::Mosquitto;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;
using talvenor::testing::TestPki;

// Drives collect_logs through real network peers: a broker carries the command and the answers,
// and a TLS server plays the console. The fixture prepares the gate, the data folder and the
// console first, then each test chooses whether the hive holds a token and builds a hub with its
// own machine id. Subscribers are started before the command is published, because the answers may
// come at once. The tests compare what the broker delivered with what the console received, and
// check that no temporary bundle remains.
constexpr const char* kPrefix = "logstest";

class CollectLogsMosquitto : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  void SetUp() override {
    MosquittoSuite::SetUp();
    // A skip in the base SetUp returns only from that function, so it is tested here before the
    // rest of the setup runs.
    if (IsSkipped()) return;
    settings::set_gate_for_testing(&gate_);
    // The token comes from the hive alone.
    settings::settings_client::Dependencies sd;
    // Both other token sources answer with nothing, so a test that does not call put_token has no
    // token at all.
    sd.minted_token = [] { return std::optional<std::string>(); };
    sd.getenv = [](std::string_view) { return std::optional<std::string>(); };
    settings::settings_client::set_dependencies(sd);
    fs::create_directories(data_dir_);
    // With the two files below this makes two logs and one enrollment file, the three archived
    // files the upload test expects.
    std::ofstream(data_dir_ / "talvenor_durer.log") << "2026-12-19 12:00:00,000 - talvenor - INFO - up\n";
    std::ofstream(data_dir_ / "talvenor_durer.log.1") << "older\n";
    std::ofstream(data_dir_ / "enrollment.json") << R"({"enrolled": true})";
    console_ = std::make_unique<BeastHttpServer>(
        talvenor::testing::TlsServerFiles{pki_.server_cert.string(), pki_.server_key.string()});
    // The upload reply reports the size of the body it received, so the acknowledged size can be
    // checked against the real PUT. The upload_url has no "/api" although the handler expects it,
    // so the test also covers joining it to the base URL.
    console_->set_handler([](const HttpExchange& x) -> HttpReply {
      if (x.target == "/api/log_bundles/reserve") {
        return {201, {}, R"({"bundle_id":"b-77","upload_url":"/log_bundles/b-77/upload"})"};
      }
      if (x.target == "/api/log_bundles/b-77/upload") {
        return {200, {}, R"({"bundle_id":"b-77","size_bytes":)" + std::to_string(x.body.size()) +
                             R"(,"sha256":"from-console"})"};
      }
      return {404, {}, "no such path"};
    });
    // Set before make_hub takes its dependencies from the rig; the port is read from the running
    // server.
    rig.base_url = "https://qdm.test:" + std::to_string(console_->port()) + "/api/";
  }
  // The hub stops first, while the console, the gate and the settings its worker may use are still
  // in place. The null check covers a setup that was skipped or ended early.
  void TearDown() override {
    if (hub_) hub_->shutdown(10.0);
    hub_.reset();
    console_.reset();
    settings::settings_client::set_dependencies({});
    settings::set_gate_for_testing(nullptr);
  }
  void put_token(std::string_view token) {
    hive_->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH)
        .set_value("ApiAuthToken", platform::RegistryValue::sz(token));
  }
  // Returns only after the client is connected and the broker has logged the command topic, so a
  // command published next has a subscriber. Each test passes a different machine id, which keeps
  // its topics apart from those of the others.
  EventProcessor& make_hub(const std::string& machine_id) {
    const Json block = {{"host", "127.0.0.1"},
                        {"port", broker_->plain_port()},
                        {"username", Mosquitto::USERNAME},
                        {"password", Mosquitto::PASSWORD},
                        {"topic_prefix", kPrefix},
                        {"transport", "tcp"},
                        {"keepalive_sec", 30}};
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block);
    d.auth_token = nullptr;  // the settings client's sources: here the hive
    hub_ = rig.make_hub(d);
    hub_->mqtt()->set_status("online");
    // Polls at most 500 times with 10 ms between, so about five seconds, and leaves the verdict to
    // the EXPECT below.
    for (int i = 0; i < 500 && !hub_->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hub_->mqtt()->connected());
    EXPECT_TRUE(broker_->wait_for_log("machines/" + machine_id + "/commands"));
    return *hub_;
  }
  static std::string topic(const std::string& machine_id, const std::string& leaf) {
    return std::string(kPrefix) + "/machines/" + machine_id + "/" + leaf;
  }
  // mosquitto_sub on `t`, in place before anything is published.
  static std::future<std::string> subscribe(const std::string& t, int count, int timeout_sec) {
    // The async policy is required: a deferred task would start the subscriber only at get(),
    // after the messages had gone by.
    auto f = std::async(std::launch::async,
                        [t, count, timeout_sec] { return broker_->subscribe_once(t, count, timeout_sec); });
    // The text after the topic is part of the match, so the wait looks for the broker's
    // subscription line and not for another mention of the topic.
    EXPECT_TRUE(broker_->wait_for_log(t + " (QoS"));
    return f;
  }
  // Expects lines of the form "topic payload" and cuts at the first space, since the JSON may hold
  // more of them. From 'logstest/machines/m-logs/events {"a": 1}' it parses '{"a": 1}'. Lines
  // without the prefix are skipped, so a subscriber that timed out can yield an empty list.
  static std::vector<Json> payloads(const std::string& output) {
    std::vector<Json> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      if (line.rfind(kPrefix, 0) == 0 && space != std::string::npos) out.push_back(Json::parse(line.substr(space + 1)));
    }
    return out;
  }
  std::vector<fs::path> temp_bundles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("talvenor-logs-")) out.push_back(e.path());
    return out;
  }
  // Polls for up to ten seconds because the line is logged on the worker thread while the test
  // runs on its own.
  bool wait_for_line(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (cap_.contains(text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  const TestPki& pki_ = TestPki::shared();
  talvenor::testing::LoopbackConsoleTrust trust_;
  platform::TempRegistry hive_{true};
  TempDir data_{"collect-logs-e2e-data"};
  TempDir tmp_{"collect-logs-e2e-tmp"};
  // The folders are declared above the variables that point at them, because members are
  // initialised in declaration order.
  ScopedEnv programdata_{"PROGRAMDATA", data_.path().string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  const fs::path data_dir_ = data_.path() / "TalvenorDurer";
  core::FakeClock gate_clock_;
  // This gate stays on in all the tests; switching cloud sync off is done through rig.allowed
  // instead.
  settings::QdmGate gate_{settings::QdmGate::Options{
      .clock = &gate_clock_, .read = [] { return settings::CloudSyncState{true, "test switch"}; }}};
  std::unique_ptr<BeastHttpServer> console_;
  testing::PipelineRig rig;
  core::logging::ScopedCapture cap_{std::string(EVENT_PROCESSOR_LOGGER)};
  // Declared last, so it is destroyed before the rig, the console and the gate.
  std::unique_ptr<EventProcessor> hub_;
};

TEST_F(CollectLogsMosquitto, CommandUploadsAcknowledgesAndAnnounces) {
  put_token("hive-token");
  make_hub("m-logs");
  // Both subscriptions are confirmed in the broker's log before the command goes out, so neither
  // answer can be missed.
  auto acks = subscribe(topic("m-logs", "diagnostics"), 1, 20);
  auto events = subscribe(topic("m-logs", "events"), 1, 20);
  ASSERT_EQ(broker_->publish(topic("m-logs", "commands"),
                             R"({"command": "collect_logs", "request_id": "r-e2e", "requested_by": "ops@example",)"
                             R"( "include": ["logs", "enrollment"], "event_log_hours": 3})"),
            0);
  const std::vector<Json> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["command"], "collect_logs");
  EXPECT_EQ(got[0]["status"], "ok");
  EXPECT_EQ(got[0]["request_id"], "r-e2e");
  EXPECT_EQ(got[0]["bundle_id"], "b-77");
  EXPECT_EQ(got[0]["sha256"], "from-console");
  const std::vector<Json> announced = payloads(events.get());
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["event_type"], "log_bundle_ready");
  EXPECT_EQ(announced[0]["event"]["archived_files"], 3);
  EXPECT_EQ(announced[0]["event"]["bundle_id"], "b-77");
  EXPECT_EQ(announced[0]["event"]["request_id"], "r-e2e");
  // Both messages are built from the same JSON object in the worker, so their sizes have to agree.
  EXPECT_EQ(announced[0]["event"]["size_bytes"], got[0]["size_bytes"]);

  const auto reqs = console_->requests();
  // One reservation and one PUT; a retry or an extra call would show here.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer hive-token");
  EXPECT_EQ(Json::parse(reqs[0].body)["requested_by"], "ops@example");
  EXPECT_EQ(Json::parse(reqs[0].body)["machine_id"], "m-logs");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer hive-token");
  EXPECT_EQ(std::to_string(reqs[1].body.size()), reqs[1].header("Content-Length"));
  EXPECT_EQ(got[0]["size_bytes"], reqs[1].body.size());
  // The acknowledgement is sent before the worker's guard removes the file. Stopping the hub first
  // waits for the worker, so the folder check does not race with it.
  hub_->shutdown(10.0);
  EXPECT_TRUE(temp_bundles().empty());
}

TEST_F(CollectLogsMosquitto, CloudSyncOffSendsNoAcknowledgementAndMakesNoFile) {
  put_token("hive-token");
  // Switched off before the hub is made, with a token present, so the silence can only come from
  // the cloud sync check.
  rig.allowed = false;
  make_hub("m-off");
  // Silence can only be shown by waiting, so the subscriber gives up after one second instead of
  // twenty.
  auto acks = subscribe(topic("m-off", "diagnostics"), 1, 1);
  ASSERT_EQ(broker_->publish(topic("m-off", "commands"), R"({"command": "collect_logs", "request_id": "r-off"})"), 0);
  // Shows that the worker really ran; without it the empty checks below could pass before the
  // command was handled.
  EXPECT_TRUE(wait_for_line("collect_logs ignored: cloud sync is off"));
  EXPECT_TRUE(payloads(acks.get()).empty());
  EXPECT_EQ(console_->request_count(), 0u);
  EXPECT_TRUE(temp_bundles().empty());
}

TEST_F(CollectLogsMosquitto, NoTokenInTheHiveGivesTheFixedMessage) {
  make_hub("m-notoken");
  auto acks = subscribe(topic("m-notoken", "diagnostics"), 1, 20);
  ASSERT_EQ(broker_->publish(topic("m-notoken", "commands"), R"({"command": "collect_logs", "request_id": "r-nt"})"),
            0);
  const std::vector<Json> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "error");
  // Repeats the text of kNoToken in full, so a change to one needs the same change to the other.
  EXPECT_EQ(got[0]["message"],
            "durer has no auth token (unenrolled or token not yet minted); cannot authenticate POST "
            "/api/log_bundles/reserve");
  EXPECT_EQ(console_->request_count(), 0u);
  EXPECT_TRUE(temp_bundles().empty());
}

}  // namespace
}  // namespace talvenor::events
