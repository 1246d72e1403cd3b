// The stream publisher over a real MQTT session (DurerMqtt against
// mosquitto): frames go only to the stream topic, QoS 1 and not retained;
// captured with mosquitto_sub and fed to the reassembler they rebuild each
// summary; a token without the grant falls back to JSON with one warning.
#include "bridge/adv_stream_publisher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "bridge/adv_stream_codec.h"
#include "bridge/adv_stream_codec_detail.h"
#include "cloud/mqtt/mqtt_connection.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/http_client.h"
#include "core/logging_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::bridge::adv_stream_publisher {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
using cloud::mqtt::testing::run_tool;

// Header, claims and signature joined by dots, the last being the fixed text "sig". connect()
// registers the whole string with the broker as the machine's credential.
std::string jwt(const Json& claims) {
  return core::base64url_encode_nopad("{\"alg\":\"none\"}") + "." + core::base64url_encode_nopad(claims.dump()) + ".sig";
}

// Forwards to the real session and keeps the inherited has_stream_operations(), which answers
// true. Shared ownership keeps the session object alive as long as the adapter.
class DurerStreamClient : public StreamMqttClient {
 public:
  explicit DurerStreamClient(std::shared_ptr<cloud::DurerMqtt> m) : m_(std::move(m)) {}
  std::optional<bool> adv_stream_granted() override { return m_->adv_stream_granted(); }
  std::optional<bool> adv_other_stream_granted() override { return m_->adv_other_stream_granted(); }
  std::optional<std::string> get_adv_stream_topic() override { return m_->get_adv_stream_topic(); }
  std::optional<std::string> get_adv_other_stream_topic() override { return m_->get_adv_other_stream_topic(); }
  bool publish_bytes(const std::string& topic, const std::string& payload, int qos) override {
    return m_->publish_bytes(topic, payload, qos);
  }

 private:
  std::shared_ptr<cloud::DurerMqtt> m_;
};

class StreamOverMosquitto : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  // Closes every session connect() made, including one the test has already closed itself.
  void TearDown() override {
    for (auto& m : made_) m->close(true);
  }

  // `publ` lists the topics the token lets the machine publish to, and so decides whether the
  // stream is granted. The token's lifetime of 3600 s is counted on clock_, the same fake clock
  // the session gets, so real time spent in a test does not age it.
  std::shared_ptr<cloud::DurerMqtt> connect(const std::string& machine_id, const Json& publ) {
    const double iat = clock_.time();
    const std::string token = jwt({{"iat", iat}, {"exp", iat + 3600}, {"publ", publ}});
    broker_->add_user(machine_id, token);
    auto settings = std::make_shared<Json>(Json{{"mqtt",
                                                 {{"host", "127.0.0.1"},
                                                  {"port", broker_->tls_port()},
                                                  {"tls", true},
                                                  {"ca_cert_pem", broker_->pki().ca_pem},
                                                  {"jwt_token", token},
                                                  {"topic_prefix", "its"},
                                                  {"transport", "tcp"}}}});
    cloud::DurerMqtt::Dependencies d;
    // The lambda shares ownership of the settings, since the session may ask for them after
    // connect() has returned.
    d.get_effective_machine_settings = [settings]() -> std::optional<Json> { return *settings; };
    d.gate_allowed = [] { return true; };
    d.note_qdm_host = [](const std::string&) {};
    d.raise_cloud_sync_disabled = [](const std::string& text) { throw settings::CloudSyncDisabled(text); };
    // Keeps the test on this machine: a host that is not loopback raises a connection error
    // instead of being dialled.
    d.transport_guard = [](const std::string& host) {
      if (!core::http::is_loopback_host(host)) throw core::ConnectionError("test guard refuses " + host);
    };
    d.clock = &clock_;
    // Runs the body on another thread but joins it at once, so the work is finished when
    // start_thread returns.
    d.start_thread = [](const std::string&, std::function<void()> body) { std::thread(std::move(body)).join(); };
    d.client_options.connect_timeout = 10s;
    d.client_options.stop_timeout = 3s;
    auto m = cloud::DurerMqtt::create(Json{{"machine_id", machine_id}}, d, {}, {}, {});
    made_.push_back(m);
    EXPECT_TRUE(m->_ensure_connected());
    // The wait runs on the real steady clock because the handshake with the broker takes real
    // time. The checks around it are EXPECT, as ASSERT cannot be used in a function that returns a
    // value.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!m->connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(m->connected());
    return m;
  }

  // mosquitto_sub -v -R -F "%t %x" on `topic` in the background (retained
  // messages left out), `count` messages.
  struct Capture {
    std::thread thread;
    // Written by the thread, so read it only after joining. The join must also come before the
    // Capture is destroyed, or std::thread's destructor ends the program.
    std::string output;
  };
  // Returns once the broker has acknowledged this capture's own subscription
  // (by its client id: the agent's client may be subscribing at the same time).
  std::unique_ptr<Capture> capture(const std::string& topic, int count) {
    // Process id plus a counter makes the client id unique, so the log search below cannot match
    // another capture.
    static std::atomic<int> next_id{0};
    const std::string id = "adv-capture-" + std::to_string(::getpid()) + "-" + std::to_string(next_id++);
    auto c = std::make_unique<Capture>();
    // The thread gets the raw pointer because ownership moves to the caller; the object itself
    // stays at the same address. The tool gives up after 10 s if too few messages arrive, before
    // the 15 s limit on the run.
    c->thread = std::thread([cap = c.get(), topic, count, id] {
      cap->output = run_tool({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->plain_port()), "-u",
                              Mosquitto::USERNAME, "-P", Mosquitto::PASSWORD, "-i", id, "-t", topic, "-v", "-R", "-F",
                              "%t %x", "-C", std::to_string(count), "-W", "10"},
                             15s);
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Frames are not retained, so one published before the subscription exists would never reach
    // the capture.
    while (count_of(broker_->log(), "Sending SUBACK to " + id) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // Not fatal, so the capture is still returned and its thread can be joined.
    if (count_of(broker_->log(), "Sending SUBACK to " + id) == 0) ADD_FAILURE() << "no SUBACK for " << id;
    return c;
  }

  // Moves on by one character per match, so overlapping matches count: "aa" is found twice in
  // "aaa".
  static std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Declared before made_ and therefore destroyed after it, which matters because the sessions
  // hold a pointer to this clock.
  core::FakeClock clock_;
  std::vector<std::shared_ptr<cloud::DurerMqtt>> made_;
};

// One device with a single sample, so minimum, maximum, mean and last must all equal `rssi`.
// summary(101.0, -51) carries the samples [[101.0, -51]].
Json summary(double ts, int rssi) {
  return {{"timestamp", ts},
          {"bridge_device_id", "BR-1"},
          {"interval_seconds", 1.0},
          {"devices",
           {{{"device_identifier", "AA:BB:CC:DD:EE:01"},
             {"mac_addresses", {"AA:BB:CC:DD:EE:01"}},
             {"name", "XQ@AABBCCDDEE01"},
             {"samples", {{ts, rssi}}},
             {"count", 1},
             {"rssi_min", rssi},
             {"rssi_max", rssi},
             {"rssi_mean", static_cast<double>(rssi)},
             {"rssi_last", rssi},
             {"last_ts", ts}}}}};
}

TEST_F(StreamOverMosquitto, CompactFramesReachOnlyTheStreamTopicAndRebuildEverySummary) {
  auto m = connect("ms1", Json::array({"its/adv/#"}));
  DurerStreamClient client(m);
  AdvStreamPublisher pub(Options{.settings_getter = []() -> std::optional<Json> {
                                   return Json{{"adv_stream_format", "compact"}};
                                 }});
  // Subscribes wider than the stream topic, so that a message sent elsewhere under "its/" is
  // captured too and fails the topic check below.
  auto cap = capture("its/#", 4);
  // False means no JSON is needed, the result under "compact" once the session has taken the
  // frame.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(pub.handle(summary(100.0 + i, -50 - i), &client)) << i;
  cap->thread.join();

  adv_stream_codec::AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  std::istringstream lines(cap->output);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    const auto sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, sp), "its/adv/ms1");
    std::string raw;
    // Two hex digits make one byte: "110a" becomes 0x11, 0x0a.
    for (std::size_t i = sp + 1; i + 1 < line.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    const auto msg = re.feed("ms1", raw, 0.0);
    ASSERT_TRUE(msg) << n;
    // Frame n must rebuild summary n in order: for n = 2 the last RSSI is -52 and the samples are
    // [[102.0, -52]].
    const Json row = msg->find("summary")->to_json()["devices"][0];
    EXPECT_EQ(row["rssi_last"], -50 - n);
    EXPECT_EQ(row["samples"], Json::array({Json::array({100.0 + n, -50 - n})}));
  }
  // Without this check an empty capture would pass, since the loop would never run.
  EXPECT_EQ(n, 4);
  // The subscriber is a client of the same broker, so log lines are picked by the agent's own
  // client id.
  const std::string id = m->live_client()->client_id();
  // Every frame the agent sent went out with QoS 1, not retained.
  std::istringstream log(broker_->log());
  int frames_logged = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("Received PUBLISH from " + id) == std::string::npos || line.find("'its/adv/ms1'") == std::string::npos)
      continue;
    ++frames_logged;
    EXPECT_NE(line.find("q1, r0"), std::string::npos) << line;
  }
  EXPECT_EQ(frames_logged, 4);
  EXPECT_EQ(pub.snapshot()["frames_published"], 4);
}

TEST_F(StreamOverMosquitto, TokenWithoutTheGrantWarnsOnceAndPublishesJson) {
  // The grant covers the machine's own topics but not "its/adv/ms2". The session still connects,
  // so the answer is a definite no rather than "cannot tell".
  auto m = connect("ms2", Json::array({"its/machines/ms2/#"}));
  DurerStreamClient client(m);
  // Must name the same logger as the publisher and exist before the first handle() call, or the
  // warning is missed.
  core::logging::ScopedCapture log("talvenor_durer.adv_stream_publisher");
  AdvStreamPublisher pub(Options{.settings_getter = []() -> std::optional<Json> {
                                   return Json{{"adv_stream_format", "compact"}};
                                 }});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pub.handle(summary(100.0 + i, -50), &client));
  EXPECT_EQ(pub.snapshot()["fallback_reason"], "topic not granted to this session");
  // Three refusals but one record: the later calls fall within the 300 s limit for the same key.
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(StreamOverMosquitto, BothSendsFramesAndJsonLostSessionFallsBackAndReconnectStartsANewStream) {
  auto m = connect("ms3", Json::array({"its/adv/#"}));
  auto client = std::make_unique<DurerStreamClient>(m);
  AdvStreamPublisher pub(Options{.settings_getter = []() -> std::optional<Json> {
                                   return Json{{"adv_stream_format", "both"}};
                                 }});
  auto cap = capture("its/adv/ms3", 1);
  EXPECT_TRUE(pub.handle(summary(100.0, -50), client.get()));  // "both": JSON as well
  cap->thread.join();
  // rfind from position 0 is a "starts with" test on the topic and the first payload byte.
  ASSERT_EQ(cap->output.rfind("its/adv/ms3 11", 0), 0u) << cap->output;
  // Read before the session closes, because the fallback below removes the stream from the
  // snapshot.
  const auto first_sid = pub.snapshot()["streams"]["BR-1"]["sid"].get<int>();

  m->close(true);
  // The closed session can no longer tell its grants, so every stream is retired and JSON is
  // requested.
  EXPECT_TRUE(pub.handle(summary(101.0, -51), client.get()));
  EXPECT_EQ(pub.snapshot()["fallback_reason"], "mqtt not connected");
  EXPECT_TRUE(pub.snapshot()["streams"].empty());

  auto again = connect("ms3", Json::array({"its/adv/#"}));
  // The publisher keeps no pointer to the client between calls, so the adapter can be replaced
  // freely.
  client = std::make_unique<DurerStreamClient>(again);
  auto cap2 = capture("its/adv/ms3", 1);
  EXPECT_TRUE(pub.handle(summary(102.0, -52), client.get()));
  cap2->thread.join();
  EXPECT_EQ(cap2->output.rfind("its/adv/ms3 11", 0), 0u) << cap2->output;  // a keyframe
  // This does not depend on luck: the first id is among the retired ones, which new_sid() skips.
  EXPECT_NE(pub.snapshot()["streams"]["BR-1"]["sid"].get<int>(), first_sid);
  EXPECT_TRUE(pub.snapshot()["fallback_reason"].is_null());
}

}  // namespace
}  // namespace talvenor::bridge::adv_stream_publisher
