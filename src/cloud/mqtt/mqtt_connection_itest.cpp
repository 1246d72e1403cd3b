// DurerMqtt against real peers: mosquitto (plain and TLS listeners, password
// file), our WebSocket relay in front of it, and an `openssl s_server` that
// completes TLS and never answers CONNECT.
#include "cloud/mqtt/mqtt_connection.h"

#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/http_client.h"
#include "core/logging_fake.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/ws_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace talvenor::cloud {
namespace {

using namespace std::chrono_literals;
using mqtt::testing::Mosquitto;
using mqtt::testing::SilentTlsServer;
using mqtt::testing::WsRelay;

// The last segment is plain text, not a signature. Such a token passes where the whole string is
// compared as a password, and where the client reads the claims without verifying them.
std::string jwt(const Json& claims) {
  return core::base64url_encode_nopad("{\"alg\":\"none\"}") + "." + core::base64url_encode_nopad(claims.dump()) + ".sig";
}

// The broker is shared by the suite and its retained messages outlast a test, so each test takes a
// machine id and topic prefix of its own. Reusing a pair would let an old status or command reach
// another test.
class DurerMqttMosquitto : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  // Also runs after tests that closed their connection themselves, so a second close must be
  // harmless.
  void TearDown() override {
    for (auto& m : made_) m->close(true);
  }

  std::shared_ptr<DurerMqtt> make(const std::string& machine_id, Json block, DurerMqtt::CommandHandler command = {},
                                  DurerMqtt::AuthFailureHandler auth = {}) {
    auto settings = std::make_shared<Json>(Json{{"mqtt", std::move(block)}});
    settings_.push_back(settings);
    DurerMqtt::Dependencies d;
    d.get_effective_machine_settings = [settings]() -> std::optional<Json> { return *settings; };
    d.gate_allowed = [] { return true; };
    d.note_qdm_host = [](const std::string&) {};
    d.raise_cloud_sync_disabled = [](const std::string& text) { throw settings::CloudSyncDisabled(text); };
    // Throws for any host that is not loopback, so a wrong address in a test fails instead of
    // reaching the network.
    d.transport_guard = [](const std::string& host) {
      if (!core::http::is_loopback_host(host)) throw core::ConnectionError("test guard refuses " + host);
    };
    d.clock = &clock_;
    // The body runs on a thread of its own but is joined at once, so a handler started this way
    // has finished when start_thread returns.
    d.start_thread = [](const std::string&, std::function<void()> body) { std::thread(std::move(body)).join(); };
    d.client_options.connect_timeout = 10s;
    d.client_options.stop_timeout = 3s;
    auto m = DurerMqtt::create(Json{{"machine_id", machine_id}}, d, std::move(command), {}, std::move(auth));
    made_.push_back(m);
    return m;
  }

  static Json plain_block(const std::string& prefix) {
    return {{"host", "127.0.0.1"},
            {"port", broker_->plain_port()},
            {"username", Mosquitto::USERNAME},
            {"password", Mosquitto::PASSWORD},
            {"topic_prefix", prefix},
            {"transport", "tcp"}};
  }

  // Polls in real time, because the fake clock moves only when a test advances it. The predicate
  // is tried before the deadline is looked at, so it runs at least once even with a zero timeout.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  core::FakeClock clock_;
  std::vector<std::shared_ptr<Json>> settings_;
  std::vector<std::shared_ptr<DurerMqtt>> made_;
};

TEST_F(DurerMqttMosquitto, OnlineRetainedCommandsRefusedAndPlainCloseSendsOfflineThenDisconnect) {
  std::mutex mu;
  std::vector<Json> commands;
  const std::string base = "itp/machines/mp1";
  // Published before the agent subscribes: the broker delivers it retained.
  ASSERT_EQ(broker_->publish(base + "/commands", R"({"command":"stale-retained","request_id":"q0"})", true), 0);
  auto m = make("mp1", plain_block("itp"), [&](const Json& c) {
    std::lock_guard lk(mu);
    commands.push_back(c);
  });
  // No connection exists yet; setting the status opens one on demand, and the online message
  // follows once the broker accepts the session.
  m->set_status("online");
  ASSERT_TRUE(wait_for([&] { return m->connected(); }));
  const std::string client_id = m->live_client()->client_id();
  EXPECT_EQ(broker_->subscribe_once(base + "/status"), base + "/status online\n");
  ASSERT_TRUE(wait_for([&] { return m->refused_commands() == 1; })) << "the retained command is refused";

  // The same request_id goes out twice: the first ping is handed over and the second is refused as
  // a replay. The refusal count goes from 1 to 2 while the handler still holds a single command.
  ASSERT_EQ(broker_->publish(base + "/commands", R"({"command":"ping","request_id":"q1"})"), 0);
  ASSERT_EQ(broker_->publish(base + "/commands", R"({"command":"ping","request_id":"q1"})"), 0);
  ASSERT_TRUE(wait_for([&] { return m->refused_commands() == 2; }));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["command"], "ping");
  }
  m->close();
  // A broker that receives DISCONNECT discards the will, so the offline status read at the end
  // comes from the client's own publish.
  ASSERT_TRUE(broker_->wait_for_log("Received DISCONNECT from " + client_id));
  const std::string log = broker_->log();
  const auto offline = log.find("Received PUBLISH from " + client_id + " (d0, q1, r1, m");
  ASSERT_NE(offline, std::string::npos);
  EXPECT_LT(offline, log.find("Received DISCONNECT from " + client_id));
  EXPECT_EQ(broker_->subscribe_once(base + "/status"), base + "/status offline\n");
}

TEST_F(DurerMqttMosquitto, SilentCloseLeavesTheOfflineToTheWill) {
  const std::string base = "its/machines/ms1";
  auto m = make("ms1", plain_block("its"));
  m->set_status("online");
  ASSERT_TRUE(wait_for([&] { return m->connected(); }));
  const std::string client_id = m->live_client()->client_id();
  EXPECT_EQ(broker_->subscribe_once(base + "/status"), base + "/status online\n");
  m->close(true);
  // Wait for the broker to notice the closed socket before reading the status; until then the
  // retained text can still be online, because the will is published only when the connection
  // ends.
  EXPECT_TRUE(broker_->wait_for_log("Client " + client_id + " closed its connection"));
  EXPECT_EQ(broker_->subscribe_once(base + "/status"), base + "/status offline\n");
  EXPECT_EQ(broker_->log().find("Received DISCONNECT from " + client_id), std::string::npos);
}

TEST_F(DurerMqttMosquitto, BadCredentialGetsConnackFiveAndOneRefreshPerMinute) {
  std::atomic<int> refreshes{0};
  Json block = plain_block("itb");
  block["password"] = "wrong";
  auto m = make("mb1", block, {}, [&] { ++refreshes; });
  // True means that a socket was opened and CONNECT sent. The refusal arrives later on the network
  // thread, which is why the refresh is waited for.
  ASSERT_TRUE(m->_ensure_connected());
  ASSERT_TRUE(wait_for([&] { return refreshes.load() == 1; }));
  EXPECT_FALSE(m->connected());
  clock_.advance(30s);
  ASSERT_TRUE(m->_ensure_connected());
  ASSERT_TRUE(broker_->wait_for_log("Sending CONNACK to 127.0.0.1 (0, 5)"));
  // Nothing signals a refresh that does not happen, so an unwanted one gets 100 ms to show up. The
  // refusals come at 0, 30 and 60 s on the fake clock, and just the first and last may ask for a
  // credential.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(refreshes.load(), 1);
  clock_.advance(30s);
  ASSERT_TRUE(m->_ensure_connected());
  ASSERT_TRUE(wait_for([&] { return refreshes.load() == 2; }));
}

TEST_F(DurerMqttMosquitto, TokenModeRefusesAStaleCommandOverTlsWithTheCaAsText) {
  const double iat = clock_.time();
  const std::string token = jwt({{"iat", iat}, {"exp", iat + 3600}});
  // With a token, the client logs in under its machine id and sends the token as password, so the
  // broker needs that pair before the first connect.
  broker_->add_user("mt1", token);
  std::mutex mu;
  std::vector<Json> commands;
  Json block = {{"host", "127.0.0.1"},    {"port", broker_->tls_port()}, {"tls", true},
                {"ca_cert_pem", broker_->pki().ca_pem}, {"jwt_token", token}, {"topic_prefix", "itt"},
                {"transport", "tcp"}};
  auto m = make("mt1", block, [&](const Json& c) {
    std::lock_guard lk(mu);
    commands.push_back(c);
  });
  ASSERT_TRUE(m->_ensure_connected());
  ASSERT_TRUE(wait_for([&] { return m->connected(); }));
  const std::string topic = "itt/machines/mt1/commands";
  // These commands are not retained, so one published before the subscription is in place would be
  // lost and the test would wait in vain.
  ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to " + m->live_client()->client_id()));
  // Age is measured against the token's iat, with 900 s allowed: 1000 s before it is refused and
  // 10 s before it is accepted.
  const std::string stale = R"({"command":"old","issued_at":)" + std::to_string(static_cast<long long>(iat) - 1000) + "}";
  const std::string fresh = R"({"command":"new","issued_at":)" + std::to_string(static_cast<long long>(iat) - 10) + "}";
  ASSERT_EQ(broker_->publish(topic, stale), 0);
  ASSERT_EQ(broker_->publish(topic, fresh), 0);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lk(mu);
    return commands.size() == 1 && m->refused_commands() == 1;
  }));
  EXPECT_EQ(commands[0]["command"], "new");
}

TEST_F(DurerMqttMosquitto, PubackMissWhileTheBrokerIsStopped) {
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto m = make("mk1", plain_block("itk"));
  ASSERT_TRUE(m->_ensure_connected());
  ASSERT_TRUE(wait_for([&] { return m->connected(); }));
  EXPECT_TRUE(m->publish_batch({{"batch_id", "k1"}, {"events", Json::array()}}, 10.0));
  broker_->pause();
  // EXPECT and not ASSERT, so that a failure still reaches resume() and the shared broker is not
  // left paused for the next test.
  EXPECT_FALSE(m->publish_batch({{"batch_id", "k2"}, {"events", Json::array()}}, 0.3));
  broker_->resume();
  EXPECT_TRUE(cap.contains("MQTT publish_batch timeout/no-ack after 0.3s (batch_id=k2)"));
}

TEST_F(DurerMqttMosquitto, AutoLadderLeavesASilentTlsListenerForWebSocketAfterThreeSockets) {
  // The relay's certificate comes from the test CA, which the WebSocket
  // transport (default trust only) must find among the default anchors.
  const std::string ca = broker_->pki().ca_pem;
  // The replacement loads the native anchors first and then adds the test CA, so default trust is
  // widened and not replaced.
  platform::tls::set_load_default_certs_op([ca](platform::tls::TlsContext& ctx, platform::tls::Purpose p) {
    platform::tls::native_load_default_certs(ctx, p);
    platform::tls::VerifyLocations l;
    l.cadata = platform::tls::CaData(ca);
    platform::tls::native_load_verify_locations(ctx, l);
  });
  // The hook is not tied to this test's connection. A destructor puts the default back on every
  // way out, including the early return of a failed ASSERT.
  struct Restore {
    ~Restore() { platform::tls::set_load_default_certs_op({}); }
  } restore;
  SilentTlsServer silent(broker_->pki().cert_file, broker_->pki().key_file);
  WsRelay relay({broker_->pki().cert_file, broker_->pki().key_file, broker_->plain_port(), "/mqtt", false});
  Json block = plain_block("itw");
  block["port"] = silent.port();
  block["tls"] = true;
  block["ca_cert_pem"] = ca;
  block["transport"] = "auto";
  block["wss_host"] = "127.0.0.1";
  block["wss_port"] = relay.port();
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto m = make("mw1", block);
  // The clock moves 1, 2 and 4 s, doubling as the back-off does, so that the next check may open
  // another socket. TLS succeeds in these rounds, but no CONNACK comes.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m->_ensure_connected()) << i;
    EXPECT_FALSE(m->connected());
    clock_.advance(std::chrono::seconds(1 << i));
  }
  // Three unaccepted sockets are counted by now, so this fourth check moves on to wss within the
  // same call.
  ASSERT_TRUE(m->_ensure_connected());
  EXPECT_TRUE(cap.contains("MQTT transport tcp established 3 sockets without a successful session; trying wss"));
  ASSERT_TRUE(wait_for([&] { return m->connected(); }));
  EXPECT_EQ(m->get_transport_info(), (Json{{"transport", "wss"}, {"connected", true}}));
  // One upgrade at the relay, and a retained status read from the broker behind it, show that the
  // session really ran over WebSocket.
  EXPECT_EQ(relay.upgrades(), 1);
  EXPECT_EQ(broker_->subscribe_once("itw/machines/mw1/status"), "itw/machines/mw1/status online\n");
}

}  // namespace
}  // namespace talvenor::cloud
