// The MQTT client against a real mosquitto (plain and TLS listeners) and,
// for WebSocket, against our Beast relay in front of it.
#include "cloud/mqtt/mqtt_client.h"

#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/ws_relay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace talvenor::cloud::mqtt {
namespace {

using namespace std::chrono_literals;
using testing::Mosquitto;
using testing::WsRelay;

// The client's network thread fills the vectors under mu while the test thread waits on cv. The
// lambdas hold a plain this, so the object has to stay alive until the network thread has made its
// last callback; the tests call loop_stop() before it leaves scope.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> connacks;
  std::vector<Message> messages;

  // No disconnect handler is set here: these tests learn how a connection ended from the broker's
  // own log.
  void attach(Client& c) {
    c.set_on_connect([this](Client&, int, int rc) {
      std::lock_guard lk(mu);
      connacks.push_back(rc);
      cv.notify_all();
    });
    c.set_on_message([this](Client&, const Message& m) {
      std::lock_guard lk(mu);
      messages.push_back(m);
      cv.notify_all();
    });
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu);
    // The predicate runs with mu held, so it may read the vectors directly but must not lock mu
    // itself. A predicate that is already true returns at once, so an event that came before the
    // wait is not missed.
    return cv.wait_for(lk, timeout, pred);
  }
};

class MqttClientMosquitto : public ::testing::Test {
 protected:
  // One broker serves the whole suite, so tests keep apart by using their own client ids; MQTT
  // brokers drop an older session when the same id connects again. Without mosquitto, broker_
  // stays null and SetUp() skips each test.
  static void SetUpTestSuite() {
    if (!Mosquitto::available()) return;
    broker_ = new Mosquitto();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    if (broker_ == nullptr) GTEST_SKIP() << "mosquitto or openssl not installed";
  }

  static std::shared_ptr<Client> client(const std::string& id, TransportKind kind = TransportKind::tcp) {
    ClientOptions o;
    o.client_id = id;
    o.transport = kind;
    o.connect_timeout = 10s;
    // The guard refuses by throwing, and the exception leaves connect() before a socket is opened.
    auto c = Client::create(o, [](const std::string& host) {
      // Tests reach loopback only.
      if (host != "127.0.0.1" && host != "localhost") throw ConnectionError("test guard: " + host);
    });
    // The password may go over the plain listener only because the host is loopback; for a remote
    // host without TLS, connect() would throw CleartextCredentialRefused.
    c->username_pw_set(Mosquitto::USERNAME, Mosquitto::PASSWORD);
    return c;
  }

  // Connects, starts the loop and waits for an accepting CONNACK.
  static void up(Client& c, Events& ev, int port, const std::string& host = "127.0.0.1") {
    // Handlers go in before connect() so that the CONNACK cannot slip past them, and loop_start()
    // has to follow because connect() does not read the answer itself.
    ev.attach(c);
    c.connect(host, port, 60);
    c.loop_start();
    // This check also protects the index on the next line. A fatal assertion needs a void function
    // and leaves only up(), not the calling test.
    ASSERT_TRUE(ev.wait([&] { return !ev.connacks.empty(); }));
    ASSERT_EQ(ev.connacks[0], 0);
  }

  static Mosquitto* broker_;
};
Mosquitto* MqttClientMosquitto::broker_ = nullptr;

TEST_F(MqttClientMosquitto, RetainedOnlineIsSeenAndInboundQos1IsAcknowledged) {
  auto c = client("it-online-1a2b3c4d");
  Events ev;
  up(*c, ev, broker_->plain_port());
  auto h = c->publish("it/machines/m1/status", "online", 1, true);
  // The PUBACK shows that the broker holds the retained message before the separate subscriber
  // asks for it.
  ASSERT_TRUE(h->wait_for_publish(10s));
  EXPECT_EQ(broker_->subscribe_once("it/machines/m1/status"), "it/machines/m1/status online\n");

  ASSERT_EQ(c->subscribe("it/machines/m1/commands", 1).first, MQTT_ERR_SUCCESS);
  // The command is not retained, so it would be lost if it reached the broker before the
  // subscription was in place.
  ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to it-online-1a2b3c4d"));
  ASSERT_EQ(broker_->publish("it/machines/m1/commands", "{\"command\":\"ping\"}"), 0);
  ASSERT_TRUE(ev.wait([&] { return !ev.messages.empty(); }));
  EXPECT_EQ(ev.messages[0].payload, "{\"command\":\"ping\"}");
  EXPECT_EQ(ev.messages[0].qos, 1);
  // The flag is clear because the message reaches a subscription that already exists, rather than
  // being replayed at subscribe time.
  EXPECT_FALSE(ev.messages[0].retain);
  EXPECT_TRUE(broker_->wait_for_log("Received PUBACK from it-online-1a2b3c4d"));
  c->disconnect();
  c->loop_stop();
}

TEST_F(MqttClientMosquitto, BadCredentialGetsConnackFive) {
  auto c = client("it-badcred-00000000");
  c->username_pw_set(Mosquitto::USERNAME, "wrong");
  Events ev;
  ev.attach(*c);
  c->connect("127.0.0.1", broker_->plain_port(), 60);
  c->loop_start();
  ASSERT_TRUE(ev.wait([&] { return !ev.connacks.empty(); }));
  // Return code 5 is "not authorized" in MQTT 3.1.1. It arrives through the connect callback like
  // an accepting one, which is why this test cannot use up(), where only 0 passes.
  EXPECT_EQ(ev.connacks[0], 5);
  EXPECT_FALSE(c->is_connected());
  c->loop_stop();
}

TEST_F(MqttClientMosquitto, PlainCloseSendsDisconnectAndSilentCloseLetsTheWillFire) {
  const std::string topic = "it/machines/will/status";
  auto watcher = client("it-watcher-00000001");
  Events wev;
  up(*watcher, wev, broker_->plain_port());
  // The watcher subscribes before either publisher starts, so it sees every status message in
  // order.
  watcher->subscribe(topic, 1);
  ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to it-watcher-00000001"));

  // Plain close: "offline" published by the client, then DISCONNECT.
  auto plain = client("it-plain-00000002");
  plain->will_set(topic, "offline", 1, true);
  Events pev;
  up(*plain, pev, broker_->plain_port());
  plain->publish(topic, "online", 1, true);
  plain->publish(topic, "offline", 1, true);
  plain->disconnect();
  // Neither publish is waited for: loop_stop() lets the queue drain up to the DISCONNECT, which
  // was queued last.
  plain->loop_stop();
  ASSERT_TRUE(broker_->wait_for_log("Received DISCONNECT from it-plain-00000002")) << broker_->log();

  // Silent close: no packet at all; the broker publishes the will.
  auto silent = client("it-silent-00000003");
  silent->will_set(topic, "offline", 1, true);
  Events sev;
  up(*silent, sev, broker_->plain_port());
  // The PUBACK has to be in before the silent close, because closing the socket abandons whatever
  // is still pending.
  ASSERT_TRUE(silent->publish(topic, "online", 1, true)->wait_for_publish(10s));
  silent->loop_stop();
  silent->close_socket();
  // Two messages come from the plain client and two from the silent one, the last being its will.
  // Had the DISCONNECT not cancelled the plain client's will, a further "offline" would sit at
  // index 2, where "online" is expected.
  ASSERT_TRUE(wev.wait([&] { return wev.messages.size() == 4; }));
  EXPECT_EQ(wev.messages[0].payload, "online");
  EXPECT_EQ(wev.messages[1].payload, "offline");
  EXPECT_EQ(wev.messages[2].payload, "online");
  EXPECT_EQ(wev.messages[3].payload, "offline");
  EXPECT_TRUE(broker_->wait_for_log("Client it-silent-00000003 closed its connection")) << broker_->log();
  // The absence means something only because the line above has already waited for the log entry
  // about this client's end.
  EXPECT_EQ(broker_->log().find("Received DISCONNECT from it-silent-00000003"), std::string::npos);
  EXPECT_EQ(broker_->subscribe_once(topic), topic + " offline\n");  // the will was retained
  watcher->disconnect();
  watcher->loop_stop();
}

TEST_F(MqttClientMosquitto, TlsTrustsTheCaGivenAsTextAndRefusesWithoutIt) {
  auto c = client("it-tls-00000004");
  c->tls_set_context(make_client_tls_context(broker_->pki().ca_pem));
  Events ev;
  up(*c, ev, broker_->tls_port());
  EXPECT_TRUE(c->publish("it/tls", "x", 1, false)->wait_for_publish(10s));
  c->disconnect();
  c->loop_stop();

  // The same listener is reached by name instead of by address, so both host forms the guard
  // admits are tried over TLS.
  auto by_name = client("it-tls-00000005");
  by_name->tls_set_context(make_client_tls_context(broker_->pki().ca_pem));
  Events nev;
  up(*by_name, nev, broker_->tls_port(), "localhost");
  by_name->disconnect();
  by_name->loop_stop();

  auto untrusted = client("it-tls-00000006");
  untrusted->tls_set_context(make_client_tls_context(""));
  try {
    // The handshake is part of connect(), so the refusal is thrown right here and neither a loop
    // nor callbacks are needed.
    untrusted->connect("127.0.0.1", broker_->tls_port(), 60);
    FAIL() << "an unknown CA was accepted";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
  // PEM text that cannot be decoded has to fail while the context is built, not later at the first
  // connect.
  EXPECT_THROW(make_client_tls_context("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"),
               std::exception);
}

TEST_F(MqttClientMosquitto, WebSocketOverTlsThroughTheRelayWithAndWithoutSubprotocolEcho) {
  // Both rounds must connect: a server that leaves the subprotocol out of its 101 answer is
  // accepted too.
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "101 names mqtt" : "101 without Sec-WebSocket-Protocol");
    // The relay uses the broker's certificate, so the same CA text verifies it.
    WsRelay relay({broker_->pki().cert_file, broker_->pki().key_file, broker_->plain_port(), "/mqtt", echo});
    auto c = client(echo ? "it-wss-00000007" : "it-wss-00000008", TransportKind::websocket);
    c->tls_set_context(make_client_tls_context(broker_->pki().ca_pem));
    c->ws_set_options("/mqtt");
    c->will_set("it/wss/status", "offline", 1, true);
    Events ev;
    up(*c, ev, relay.port());
    ASSERT_EQ(c->subscribe("it/wss/in", 1).first, 0);
    ASSERT_TRUE(broker_->wait_for_log(std::string("Sending SUBACK to ") + c->client_id()));
    // 70000 bytes exceed 65535, the most WebSocket's 16-bit length form can hold, and need a
    // three-byte remaining length in MQTT, where two bytes end at 16383. The client subscribed to
    // this topic itself, so the payload travels both ways.
    EXPECT_TRUE(c->publish("it/wss/in", std::string(70000, 'w'), 1, false)->wait_for_publish(10s));
    ASSERT_TRUE(ev.wait([&] { return !ev.messages.empty(); }));
    EXPECT_EQ(ev.messages[0].payload.size(), 70000u);
    c->disconnect();
    c->loop_stop();
    EXPECT_TRUE(broker_->wait_for_log(std::string("Received DISCONNECT from ") + c->client_id()));
    EXPECT_EQ(relay.upgrades(), 1);
  }

  WsRelay relay({broker_->pki().cert_file, broker_->pki().key_file, broker_->plain_port(), "/mqtt", true});
  auto wrong = client("it-wss-00000009", TransportKind::websocket);
  wrong->tls_set_context(make_client_tls_context(broker_->pki().ca_pem));
  wrong->ws_set_options("/elsewhere");
  try {
    wrong->connect("127.0.0.1", relay.port(), 60);
    FAIL() << "the relay accepted a wrong path";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
  }
  // Exactly one entry shows that the client did not retry after the 404.
  EXPECT_EQ(relay.refusals(), std::vector<std::string>{"404 /elsewhere"});
}

TEST_F(MqttClientMosquitto, PubackWaitMissesWhileTheBrokerIsStoppedAndCompletesAfter) {
  auto c = client("it-stop-0000000a");
  Events ev;
  up(*c, ev, broker_->plain_port());
  broker_->pause();
  auto h = c->publish("it/batch", std::string(200, 'b'), 1, false);
  // Taking the message for sending does not depend on the broker, so rc is 0 even while it is
  // paused.
  EXPECT_EQ(h->rc(), MQTT_ERR_SUCCESS);
  // Running out of time does not give the publication up; the same handle completes once the
  // broker resumes.
  EXPECT_FALSE(h->wait_for_publish(300ms));
  broker_->resume();
  EXPECT_TRUE(h->wait_for_publish(10s));
  c->disconnect();
  c->loop_stop();
}

}  // namespace
}  // namespace talvenor::cloud::mqtt
