/*
 * Drives DurerMqtt against a scripted broker on loopback, with settings, gate, clock, host guard
 * and thread starter injected, after first testing the free functions for topics and token claims.
 * Most tests edit the settings and then call _ensure_connected() or a publish method, which reads
 * them afresh and keeps, rotates or replaces the client. The CONNACK and inbound messages arrive
 * later on the client's network thread, so results are polled with wait_until. Back-off, token and
 * replay times follow the fake clock, which tests move by hand, while waits for threads use real
 * time. Broker sessions are numbered from 1 in the order they open.
 */
#include "cloud/mqtt/mqtt_connection.h"

#include "cloud/mqtt/lost_delivery_watch.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/http_client.h"
#include "core/logging_fake.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/mqtt_fake_broker.h"
#include "tests/fixtures/tcp_blackhole.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace talvenor::cloud {
namespace {

using namespace std::chrono_literals;
using mqtt::testing::FakeBroker;
using mqtt::Connect;
using mqtt::Packet;
using mqtt::Publish;

// ---- pure parts -----------------------------------------------------------------

TEST(MqttConnectionTopics, SafeTopicLevel) {
  // A machine id becomes one level of a topic, so separators, wildcards, control characters and
  // outer white space are refused, and values that are not text are refused rather than converted.
  // The length limit of 128 counts code points, not bytes. The NUL case passes its length
  // explicitly, because a plain literal would end at "a" and be accepted.
  const std::pair<Json, bool> cases[] = {
      {"unknown", true},
      {"m 1", true},
      {"caf\xC3\xA9", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(127, 'a') + "\xC3\xA9", true},  // 128 code points, 129 bytes
      {" m1", false},
      {"m1 ", false},
      {"m1\xC2\xA0", false},  // NO-BREAK SPACE is white space to str.strip()
      {"a/b", false},
      {"a+b", false},
      {"a#b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7F", false},
      {"", false},
      {42, false},
      {nullptr, false},
  };
  for (const auto& [value, safe] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(_safe_topic_level(value), safe);
  }
}

TEST(MqttConnectionTopics, TopicMatchingTable) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  // "#" counts only as the last level and also matches its parent, so "a/#" covers "a" but "a/#/c"
  // matches nothing below it. "+" stands for exactly one level, which may be empty: "a/+" takes
  // "a/" and not "a". Inside a longer level it is an ordinary character, as in "a/b+". Topics that
  // begin with "$" get no special treatment.
  const Case cases[] = {
      {"#", "", true},        {"#", "a/b/c", true},   {"#", "$x/y", true},       {"a/#", "a", true},
      {"a/#", "a/", true},    {"a/#", "a/b/c", true}, {"a/#", "ab", false},      {"a/#/c", "a/b/c", false},
      {"a/+", "a/b", true},   {"a/+", "a/", true},    {"a/+", "a", false},       {"a/+", "a/b/c", false},
      {"+/+", "/b", true},    {"a/b", "a/b/", false}, {"a/b", "A/b", false},     {"a/b+", "a/b+", true},
      {"a/b+", "a/bc", false}, {"", "", true},        {"", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " vs " + c.topic);
    EXPECT_EQ(_mqtt_topic_matches(c.filter, c.topic), c.match);
  }
  // An empty list grants nothing, and entries that are not text are skipped without spoiling the
  // rest: the number 1 is passed over and "a/#" still grants "a/b".
  EXPECT_FALSE(_grants({}, "a"));
  EXPECT_FALSE(_grants({Json(1), Json(nullptr)}, "a"));
  EXPECT_TRUE(_grants({Json(1), Json("a/#")}, "a/b"));
}

// Segments are encoded without padding, as tokens carry them, so the reader has to cope with
// lengths that are not a multiple of four. The signature is a fixed word, which does not matter to
// code that reads claims without verifying.
std::string jwt(const Json& claims) {
  return core::base64url_encode_nopad("{\"alg\":\"none\"}") + "." + core::base64url_encode_nopad(claims.dump()) + ".sig";
}

TEST(MqttConnectionClaims, PayloadNumbersAndLists) {
  // Two kinds of failure are kept apart. A value that is not a token with an object inside gives
  // nullopt: not text, two or four segments, or an array as payload. Three segments whose middle
  // one cannot be decoded throw JwtDecodeError, so callers have to handle both.
  EXPECT_EQ(_jwt_payload(Json(5)), std::nullopt);
  EXPECT_EQ(_jwt_payload(Json(nullptr)), std::nullopt);
  EXPECT_EQ(_jwt_payload(Json("a.b")), std::nullopt);
  EXPECT_EQ(_jwt_payload(Json("a.b.c.d")), std::nullopt);
  EXPECT_EQ(_jwt_payload(Json(jwt(Json::array({1})))), std::nullopt);
  EXPECT_EQ(_jwt_payload(Json(jwt(Json::object()))), Json::object());
  EXPECT_THROW(_jwt_payload(Json("h..s")), JwtDecodeError);       // empty text is not JSON
  EXPECT_THROW(_jwt_payload(Json("h.abcde.s")), JwtDecodeError);  // 5 characters: 1 mod 4
  EXPECT_THROW(_jwt_payload(Json("h." + core::base64url_encode_nopad("\xFF\xFE") + ".s")), JwtDecodeError);
  // Padding of 3, 2, 1 or none is what a decoder needs; unpadded segments read.
  for (int n = 0; n < 4; ++n) {
    // The JSON is 8, 9, 10 and 11 bytes long as n goes from 0 to 3, so the segment has 11, 12, 14
    // and 15 characters. That covers the remainders modulo four that valid base64 can leave: 3, 0
    // and 2.
    Json claims = {{"k", std::string(n, 'x')}};
    EXPECT_EQ(_jwt_payload(Json(jwt(claims))), claims);
  }

  // Only real JSON numbers count. A boolean is not read as 1, nor the text "5" as 5, so a
  // malformed exp or iat is treated as absent rather than as a tiny time stamp.
  const Json claims = {{"exp", true}, {"iat", "5"}, {"n", 5}, {"f", 5.5}};
  EXPECT_EQ(_num_claim(claims, "exp"), std::nullopt);
  EXPECT_EQ(_num_claim(claims, "iat"), std::nullopt);
  EXPECT_EQ(_num_claim(claims, "n"), 5.0);
  EXPECT_EQ(_num_claim(claims, "f"), 5.5);
  EXPECT_EQ(_num_claim(std::nullopt, "n"), std::nullopt);
  EXPECT_EQ(_num_claim(Json::array(), "n"), std::nullopt);

  // An empty list must stay distinct from no list: the first gives an empty vector, while a claim
  // of another type gives nullopt. Elements are returned unfiltered, including the number 1, and
  // it is left to _grants to skip them.
  EXPECT_EQ(_jwt_list_claim(Json(jwt({{"publ", Json::array()}})), "publ"), std::vector<Json>{});
  EXPECT_EQ(_jwt_list_claim(Json(jwt({{"publ", "a"}})), "publ"), std::nullopt);
  EXPECT_EQ(_jwt_list_claim(Json(jwt({{"publ", {1, "a"}}})), "publ"), (std::vector<Json>{1, "a"}));
  EXPECT_EQ(connack_text(4), "Bad username or password (JWT authentication failed)");
  // MQTT 3.1.1 defines return codes 0 to 5, so 6 falls through to the generic text that carries
  // the number.
  EXPECT_EQ(connack_text(6), "Unknown error code 6");
}

// ---- the object, with injected settings, gate and clock --------------------------------

class DurerMqttTest : public ::testing::Test {
 protected:
  // The prefix ends in two slashes on purpose: the topics expected throughout are
  // "org/agents/machines/...", so each test also relies on trailing slashes being stripped.
  // Transport "tcp" keeps the ladder to one rung unless a test changes it.
  void SetUp() override {
    block_ = {{"host", "127.0.0.1"}, {"port", broker_.port()}, {"username", "u"}, {"password", "p"},
              {"topic_prefix", "org/agents//"}, {"transport", "tcp"}};
  }
  // Closing comes before the fixture's members go away, because the network thread calls back into
  // functions that use them. Tests that never call make() leave the pointer null.
  void TearDown() override {
    if (mqtt_) mqtt_->close(true);
  }

  // The callables capture this fixture and run on publisher and network threads alike, so shared
  // records are touched under mu_. They must not be called with mu_ already held, since the mutex
  // is not recursive.
  DurerMqtt::Dependencies deps() {
    DurerMqtt::Dependencies d;
    d.get_effective_machine_settings = [this]() -> std::optional<Json> {
      std::lock_guard lk(mu_);
      // A non-null override replaces the whole settings record and not just its "mqtt" section,
      // which lets a test supply a record with no section at all or with one of the wrong type.
      if (!section_override_.is_null()) return section_override_;
      return Json{{"mqtt", block_}};
    };
    d.gate_allowed = [this] { return allowed_.load(); };
    d.note_qdm_host = [this](const std::string& h) {
      std::lock_guard lk(mu_);
      noted_.push_back(h);
    };
    d.raise_cloud_sync_disabled = [](const std::string& text) { throw settings::CloudSyncDisabled(text); };
    d.transport_guard = [this](const std::string& host) {
      {
        std::lock_guard lk(mu_);
        guard_asked_.push_back(host);
      }
      // The hook runs outside the lock because it may block. Holding mu_ through it would stall
      // the settings callable and any test that inspects the records. The host is recorded
      // earlier, so a refused look-up counts as asked.
      if (guard_hook_) guard_hook_(host);
      if (!core::http::is_loopback_host(host)) throw core::ConnectionError("test guard refuses " + host);
    };
    d.clock = &clock_;
    // Runs the body on the calling thread and records the name, so the callback has finished by
    // the time start_thread returns.
    d.start_thread = [this](const std::string& name, std::function<void()> body) {
      {
        std::lock_guard lk(mu_);
        threads_started_.push_back(name);
      }
      body();
    };
    d.client_options.connect_timeout = 5s;
    d.client_options.stop_timeout = 2s;
    return d;
  }

  // Creates the object without connecting; the first check or publish does that. The reference
  // holds until the next make(), which drops the previous instance, so tests that make a second
  // one close the first beforehand.
  DurerMqtt& make(Json machine_info = {{"machine_id", "m1"}}, DurerMqtt::CommandHandler command = {},
                  DurerMqtt::SettingsHandler settings = {}, DurerMqtt::AuthFailureHandler auth = {}) {
    mqtt_ = DurerMqtt::create(machine_info, deps(), std::move(command), std::move(settings), std::move(auth));
    return *mqtt_;
  }

  // Changes what the next settings read returns. Nothing is pushed to the connection, so it
  // notices at its next check or when a message makes it look.
  void set_block(const std::function<void(Json&)>& edit) {
    std::lock_guard lk(mu_);
    edit(block_);
  }

  // Runs the connection check and waits for the session to be accepted.
  // (The commands subscription is the last thing the connect callback sends.)
  void connect_and_wait() {
    ASSERT_TRUE(mqtt_->_ensure_connected());
    ASSERT_TRUE(broker_.wait_until([&] {
      // The newest session is examined, so the helper also serves after a reconnect. connected()
      // alone would not do: a command published before SUBSCRIBE arrives would find no subscriber.
      const int id = broker_.last_session_id();
      return mqtt_->connected() && !of_type<mqtt::Subscribe>(id).empty();
    }));
  }

  // An unknown session yields an empty list, so wait_until predicates can ask about a session that
  // has not opened yet.
  std::vector<Packet> received(int session) const {
    auto s = broker_.session(session);
    return s ? s->received : std::vector<Packet>{};
  }

  // The session ended with a retained "offline" on `status_topic`, then
  // DISCONNECT, so the broker published no will.
  void expect_ended_with_offline_and_disconnect(int session, const std::string& status_topic) {
    ASSERT_TRUE(broker_.wait_until([&] { return !broker_.session(session)->open; }));
    const auto packets = received(session);
    // Guards the index below: with fewer than two packets the unsigned size() - 2 would wrap round
    // to a huge number.
    ASSERT_GE(packets.size(), 2u);
    const auto* offline = std::get_if<Publish>(&packets[packets.size() - 2]);
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->topic, status_topic);
    EXPECT_EQ(offline->payload, "offline");
    EXPECT_TRUE(offline->retain);
    EXPECT_TRUE(std::holds_alternative<mqtt::Disconnect>(packets.back()));
    EXPECT_TRUE(broker_.session(session)->disconnect_seen);
    // The will carries the same "offline" text, so the topic alone cannot tell a proper farewell
    // from a dropped link. An empty list of wills settles it.
    EXPECT_TRUE(broker_.wills().empty());
  }

  // Filters the packets of one type and keeps their order of arrival, so index 0 is the first of
  // its kind in the session.
  template <class T>
  std::vector<T> of_type(int session) const {
    std::vector<T> out;
    for (const auto& p : received(session)) {
      if (auto* t = std::get_if<T>(&p)) out.push_back(*t);
    }
    return out;
  }

  FakeBroker broker_;
  core::FakeClock clock_;
  std::mutex mu_;
  Json block_;
  // Null means unused, in which case block_ is served as the "mqtt" section.
  Json section_override_;
  std::vector<std::string> noted_;
  std::vector<std::string> threads_started_;
  std::vector<std::string> guard_asked_;
  // Runs inside every look-up, on the connecting thread (set before connecting).
  std::function<void(const std::string&)> guard_hook_;
  // Atomic because the gate is asked on the network thread too, for instance when a CONNACK
  // arrives.
  std::atomic<bool> allowed_{true};
  // Declared last and therefore destroyed first, while the broker, clock and mutex that its
  // callables use still exist.
  std::shared_ptr<DurerMqtt> mqtt_;
};

TEST_F(DurerMqttTest, BuildConfigDefaultsAndConversions) {
  auto& m = make();
  {
    std::lock_guard lk(mu_);
    section_override_ = Json::object();
  }
  // An empty record still gives a complete configuration made of defaults. Comparing the dumped
  // text pins the order of the keys as well as their values. With no host the result counts as not
  // enabled.
  BrokerConfig empty = m._build_config();
  EXPECT_EQ(empty.to_json().dump(),
            R"({"host":"","port":1883,"tls":false,"ca_cert_pem":null,"username":"","password":"",)"
            R"("topic_prefix":"talvenor","keepalive":60,"client_id_prefix":"talvenor-agent-","jwt_token":null,)"
            R"("transport":"auto","wss_host":"","wss_port":443,"ws_path":"/mqtt"})");
  EXPECT_FALSE(m.enabled());

  struct Case {
    const char* name;
    Json block;
    std::function<void(const BrokerConfig&)> check;
  };
  const Case cases[] = {
      {"port text and zero keepalive",
       {{"host", "h"}, {"port", " 8883 "}, {"keepalive_sec", 0}, {"wss_port", 0}},
       [](const BrokerConfig& c) {
         // Port text is trimmed and parsed. Zero is treated like a missing value for keepalive and
         // wss_port, giving 60 and 443, and a missing wss_host falls back to host.
         EXPECT_EQ(c.port, 8883);
         EXPECT_EQ(c.keepalive, 60);
         EXPECT_EQ(c.wss_port, 443);
         EXPECT_EQ(c.wss_host, "h");
       }},
      {"float truncates", {{"host", "h"}, {"port", 8883.9}}, [](const BrokerConfig& c) { EXPECT_EQ(c.port, 8883); }},
      {"tls any text", {{"host", "h"}, {"tls", "no"}}, [](const BrokerConfig& c) { EXPECT_TRUE(c.tls); }},
      {"transport normalised", {{"host", "h"}, {"transport", " WSS "}},
       [](const BrokerConfig& c) { EXPECT_EQ(c.transport, "wss"); }},
      {"token wins over user and password",
       {{"host", "h"}, {"username", "u"}, {"password", "p"}, {"jwt_token", "t.o.k"}},
       [](const BrokerConfig& c) {
         // With a token the configured user and password are ignored: the machine id m1 becomes
         // the user and the token the password.
         EXPECT_EQ(c.username, "m1");
         EXPECT_EQ(c.password, "t.o.k");
         EXPECT_EQ(c.jwt_token, "t.o.k");
       }},
      {"wss host without host", {{"wss_host", "w"}, {"transport", "wss"}},
       [](const BrokerConfig& c) {
         // The fallback works in one direction: a missing wss_host is taken from host, but a
         // missing host stays empty.
         EXPECT_EQ(c.wss_host, "w");
         EXPECT_EQ(c.host, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      section_override_ = Json{{"mqtt", c.block}};
    }
    c.check(m._build_config());
  }

  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  {
    std::lock_guard lk(mu_);
    section_override_ = Json{{"mqtt", {{"host", "h"}, {"transport", "Carrier Pigeon"}}}};
  }
  // The name is lower-cased before it is compared, as the warning shows. An unknown one does not
  // fail the build but becomes "auto", whose ladder tries tcp before wss.
  EXPECT_EQ(m._build_config().transport, "auto");
  EXPECT_TRUE(cap.contains("MQTT unknown transport 'carrier pigeon'; using 'auto'"));
  EXPECT_EQ(DurerMqtt::_transport_ladder(m._build_config()), (std::vector<std::string>{"tcp", "wss"}));

  for (const Json& bad : {Json{{"mqtt", {{"host", "h2"}, {"port", "abc"}}}}, Json{{"mqtt", "text"}},
                          Json{{"mqtt", {{"host", "h2"}, {"port", true}}}}}) {
    {
      std::lock_guard lk(mu_);
      section_override_ = bad;
      noted_.clear();
    }
    // mu_ has to be free here, because _build_config() calls the settings callable, which locks
    // it. The three bad records are unparsable port text, a section that is not an object, and a
    // boolean port, which is not taken as 1.
    EXPECT_ANY_THROW(m._build_config()) << bad.dump();
    std::lock_guard lk(mu_);
    EXPECT_TRUE(noted_.empty()) << "no host is noted when the build fails";
  }
  {
    std::lock_guard lk(mu_);
    section_override_ = Json{{"mqtt", {{"host", "a"}, {"wss_host", "b"}}}};
    noted_.clear();
  }
  m._build_config();
  std::lock_guard lk(mu_);
  // Both hosts are noted, the main one first, and only after the build has succeeded.
  EXPECT_EQ(noted_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(DurerMqttTest, TopicLayoutAndAccessors) {
  auto& m = make();
  // Before a configuration has been installed there is no topic to report, so these accessors
  // answer nullopt and do not connect to find out.
  EXPECT_EQ(m._status_topic(), std::nullopt);
  EXPECT_EQ(m.get_adv_stream_topic(), std::nullopt);
  const BrokerConfig cfg = m._build_config();
  const TopicMap t = m._topics(cfg);
  std::vector<std::string> keys;
  for (auto& [k, v] : t.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "events", "commands", "diagnostics", "settings", "cp",
                                            "adv_other", "adv", "adv_other_stream"}));
  EXPECT_EQ(t.get("status"), "org/agents/machines/m1/status");
  EXPECT_EQ(t.get("adv"), "org/agents/adv/m1");
  // The streaming topics put the kind before the machine id, directly under the prefix, unlike
  // those under "machines/m1/".
  EXPECT_EQ(t.get("adv_other_stream"), "org/agents/adv_other/m1");
  const TopicMap p = m._publish_topics(cfg);
  ASSERT_EQ(p.entries.size(), 9u);
  // The machine receives commands and does not publish them, so that entry is left out.
  // events_batch is appended last, which brings the count back to nine.
  EXPECT_EQ(p.get("commands"), std::nullopt);
  EXPECT_EQ(p.get("events_batch"), "org/agents/machines/m1/events/batch");
  EXPECT_EQ(p.entries.back().first, "events_batch");
  // Before any connection the advertisement topic comes from a fresh record.
  allowed_ = false;
  // Works with the gate closed as well, since the topic is derived from the settings without
  // opening a connection.
  EXPECT_EQ(m.get_advertisement_topic(), "org/agents/machines/m1/advertisements");
}

TEST_F(DurerMqttTest, ConnectOnDemandPublishesOnlineSubscribesAndSendsCompactJson) {
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make();
  EXPECT_TRUE(m.enabled());
  const Json event{{"type", "x"}, {"name", "caf\xC3\xA9"}, {"bad", std::string("\xFF")}};
  // The first check sends CONNECT; the event is taken only if the CONNACK
  // came first, and sent only if taken.
  const bool taken_at_once = m.publish_event(event);
  ASSERT_TRUE(broker_.wait_until([&] { return m.connected(); }));
  // Whether the first call is taken depends on how fast the CONNACK arrives. Sending again only
  // when it was not taken leaves exactly one event at the broker either way, which the size check
  // below relies on.
  if (!taken_at_once) {
    EXPECT_TRUE(m.publish_event(event));
  }
  const Connect c = *broker_.session(1)->connect;
  // The client id is the machine id, a hyphen and eight hexadecimal digits: 2 + 1 + 8 makes 11
  // characters.
  EXPECT_EQ(c.client_id.substr(0, 3), "m1-");
  EXPECT_EQ(c.client_id.size(), 11u);
  EXPECT_EQ(c.client_id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(c.username, "u");
  EXPECT_EQ(c.password, "p");
  EXPECT_EQ(c.will->payload, "offline");
  EXPECT_EQ(c.will->topic, "org/agents/machines/m1/status");
  EXPECT_TRUE(c.will->retain);

  ASSERT_TRUE(broker_.wait_until([&] { return broker_.published().size() >= 2; }));
  // The event and the connect-time "online" race for the socket; each is checked on its own.
  const auto events = broker_.published_on("org/agents/machines/m1/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"type":"x","name":"caf\u00e9","bad":"\ufffd"})");
  EXPECT_EQ(events[0].qos, 1);
  const auto status = broker_.published_on("org/agents/machines/m1/status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].payload, "online");
  EXPECT_TRUE(status[0].retain);
  ASSERT_TRUE(broker_.wait_until([&] { return !of_type<mqtt::Subscribe>(1).empty(); }));
  EXPECT_EQ(of_type<mqtt::Subscribe>(1)[0].topics[0].first, "org/agents/machines/m1/commands");
  EXPECT_TRUE(cap.contains("MQTT connecting via tcp to 127.0.0.1:" + std::to_string(broker_.port()) +
                           " (TLS: False, Username: u)"));
  // Logged by the connect callback just after it sends the subscription.
  EXPECT_TRUE(broker_.wait_until([&] { return cap.contains("MQTT connected successfully via tcp to 127.0.0.1:"); }));
  EXPECT_EQ(m.get_transport_info(), (Json{{"transport", "tcp"}, {"connected", true}}));
  EXPECT_EQ(m.get_adv_stream_topic(), "org/agents/adv/m1");

  // The gate closed: nothing is sent and no client is handed out.
  allowed_ = false;
  // The closed gate hides the session without ending it. Once it opens again the same session
  // takes the bytes, and it is still session 1 that the close below ends.
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_EQ(m.live_client(), nullptr);
  EXPECT_FALSE(m.enabled());
  EXPECT_FALSE(m.publish_bytes("org/agents/adv/m1", "\x01\x02"));
  allowed_ = true;
  EXPECT_TRUE(m.publish_bytes("org/agents/adv/m1", "\x01\x02"));

  m.close();
  ASSERT_TRUE(broker_.wait_until([&] { return !broker_.session(1)->open; }));
  auto rx = received(1);
  ASSERT_GE(rx.size(), 2u);
  EXPECT_EQ(std::get<Publish>(rx[rx.size() - 2]).payload, "offline");
  EXPECT_TRUE(std::holds_alternative<mqtt::Disconnect>(rx.back()));
  EXPECT_TRUE(broker_.wills().empty());
  EXPECT_FALSE(m._ensure_connected()) << "a closed instance never connects again";
  // The transport name survives the close; only the connected flag changes.
  EXPECT_EQ(m.get_transport_info(), (Json{{"transport", "tcp"}, {"connected", false}}));
}

TEST_F(DurerMqttTest, SilentCloseSendsNothingAndTheWillFires) {
  auto& m = make();
  connect_and_wait();
  ASSERT_TRUE(broker_.wait_until([&] { return !of_type<mqtt::Subscribe>(1).empty(); }));
  // Taken after the subscription has arrived, the last packet of the connect sequence, so any
  // packet sent by the silent close would raise the count.
  const auto before = received(1).size();
  m.close(true);
  ASSERT_TRUE(broker_.wait_until([&] { return !broker_.session(1)->open; }));
  EXPECT_EQ(received(1).size(), before);
  ASSERT_EQ(broker_.wills().size(), 1u);
  EXPECT_EQ(broker_.wills()[0].payload, "offline");
}

TEST_F(DurerMqttTest, ConnackWhileTheGateIsClosedClosesTheSocketSilently) {
  // Holding back the CONNACK leaves a gap in which the gate can close after CONNECT went out. The
  // answer is then sent by hand, which shows that the connect callback asks the gate again and
  // does not rely on the check made before connecting.
  broker_.set_behaviour({.answer_connect = false});
  auto& m = make();
  ASSERT_TRUE(m._ensure_connected());
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.session(1) && broker_.session(1)->connect; }));
  allowed_ = false;
  // The two values are "no session present" and return code 0, an acceptance, so the refusal to go
  // on is the client's own.
  broker_.send_raw(mqtt::encode(mqtt::Connack{false, 0}));
  ASSERT_TRUE(broker_.wait_until([&] { return !broker_.session(1)->open; }));
  EXPECT_FALSE(m.connected());
  EXPECT_FALSE(broker_.session(1)->disconnect_seen) << "no DISCONNECT: the socket is just closed";
  EXPECT_EQ(broker_.published().size(), 0u) << "no \"online\" while cloud sync is off";
}

TEST_F(DurerMqttTest, NewCredentialRotatesInPlaceAndMaterialChangeTearsDown) {
  auto& m = make();
  connect_and_wait();
  // When just the credential differs, the check swaps it into the current configuration and leaves
  // the socket alone. MQTT sends a password in CONNECT, so the new one matters from the next
  // connect on.
  set_block([](Json& b) { b["password"] = "p2"; });
  EXPECT_TRUE(m._ensure_connected());
  EXPECT_EQ(broker_.sessions().size(), 1u) << "a new credential costs no reconnect";
  EXPECT_EQ(m.current_config()->password, "p2");

  // Settings can arrive without a credential. Taking that literally would wipe a working one, so
  // the current p2 stays.
  set_block([](Json& b) { b["password"] = ""; });
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  EXPECT_TRUE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("MQTT settings arrived with no credential; keeping the current one rather than clearing it"));
  EXPECT_EQ(m.current_config()->password, "p2");

  // A new topic prefix: "offline" on the old status topic, DISCONNECT, a new client.
  set_block([](Json& b) {
    b["password"] = "p2";
    b["topic_prefix"] = "other";
  });
  EXPECT_TRUE(m._ensure_connected());
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.sessions().size() == 2 && m.connected(); }));
  // The old session must end with its own farewell, on the topic under the old prefix. Otherwise a
  // retained "online" would stay behind there for a machine that has moved.
  auto old = received(1);
  EXPECT_EQ(std::get<Publish>(old[old.size() - 2]).topic, "org/agents/machines/m1/status");
  EXPECT_TRUE(std::holds_alternative<mqtt::Disconnect>(old.back()));
  EXPECT_EQ(broker_.session(2)->connect->password, "p2") << "the rotated credential is used by the next CONNECT";
  EXPECT_EQ(broker_.session(2)->connect->will->topic, "other/machines/m1/status");
}

TEST_F(DurerMqttTest, FailedConnectBacksOffUntilTheClockMoves) {
  int closed_port;
  {
    // Lives just long enough to be given a free port. When the scope ends the port is closed, so
    // connecting to it is refused at once.
    FakeBroker gone;
    closed_port = gone.port();
  }
  set_block([&](Json& b) { b["port"] = closed_port; });
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make();
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("MQTT tcp connection error to ('127.0.0.1', " + std::to_string(closed_port) +
                           "): [Errno 111] Connection refused"));
  EXPECT_TRUE(cap.contains("MQTT broker refused connection (check if broker is running)"));
  cap.clear();
  // The clock has not moved since the failure, so this call returns false without touching the
  // network. The empty log is the evidence, which is why it was cleared first.
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_TRUE(cap.messages().empty()) << "no new attempt during the back-off";
  // The first failure at 0 s sets a wait of 1 s, so an attempt is due now. It fails as well, and
  // at 2 s the next check has waited just 1 s of the doubled delay and stays quiet.
  clock_.advance(1s);
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("connection error"));
  cap.clear();
  clock_.advance(1s);  // the back-off doubled to 2 s
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_TRUE(cap.messages().empty());
  clock_.advance(1s);
  // The broker is back: a material change resets the back-off at once.
  set_block([&](Json& b) { b["port"] = broker_.port(); });
  EXPECT_TRUE(m._ensure_connected());
  ASSERT_TRUE(broker_.wait_until([&] { return m.connected(); }));
}

// A broker that opens the socket and never answers CONNECT: what is published
// meanwhile is not handed over, and at the first check past the bound the
// socket goes with a warning and the next attempt follows.
TEST_F(DurerMqttTest, ASocketWithoutConnackIsGivenUpWithAWarningPastTheBound) {
  broker_.set_behaviour({.answer_connect = false});
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make();
  EXPECT_FALSE(m.publish_event(Json{{"n", 1}})) << "queued behind an unanswered CONNECT";
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.session(1) && broker_.session(1)->connect; }));
  // Moves exactly to the bound of 5 s, so reaching it is enough for the socket to be given up.
  clock_.advance(std::chrono::milliseconds(static_cast<int>(DurerMqtt::CONNACK_WAIT_SEC * 1000)));
  // This one call drops the silent socket, logs the warning and opens the next. It still answers
  // false, because the new CONNECT has no reply either.
  EXPECT_FALSE(m.publish_event(Json{{"n", 2}}));
  EXPECT_TRUE(cap.contains("MQTT no CONNACK from 127.0.0.1:" + std::to_string(broker_.port()) +
                           " within 5.0 s; closing the socket and reconnecting after the back-off"));
  ASSERT_TRUE(broker_.wait_until([&] { return !broker_.session(1)->open && broker_.session(2) && broker_.session(2)->connect; }));
  // The answer is addressed to session 2, since session 1 is closed by now.
  broker_.send_raw(mqtt::encode(mqtt::Connack{false, 0}), 2);
  ASSERT_TRUE(broker_.wait_until([&] { return m.connected(); }));
  EXPECT_TRUE(m.publish_event(Json{{"n", 3}}));
  EXPECT_TRUE(broker_.wait_until([&] {
    const auto got = broker_.published_on("org/agents/machines/m1/events");
    return !got.empty() && got.back().payload == R"({"n":3})";
  }));
}

// Behind a CONNECT with no reply a message is queued, not taken: a topic
// publication answers false and diagnostics are logged as queued, never as
// published; once the CONNACK comes both go out and say so.
TEST_F(DurerMqttTest, NothingIsCalledPublishedBeforeTheBrokerAnswersConnect) {
  broker_.set_behaviour({.answer_connect = false});
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make();
  // publish_diagnostics returns nothing, so its log line is the only way to learn what became of
  // the message. The text {"ack":1} is the 9 bytes the line mentions.
  m.publish_diagnostics(Json{{"ack", 1}});
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.session(1) && broker_.session(1)->connect; }));
  // The false answer tells the caller that the message was not handed over, so a caller that must
  // not lose it has to keep it.
  EXPECT_FALSE(m.publish_to_topic("org/agents/machines/m1/adv", Json{{"n", 1}}, 1));
  EXPECT_FALSE(cap.contains("Diagnostics handed"));
  EXPECT_TRUE(cap.contains("Diagnostics for org/agents/machines/m1/diagnostics (9 bytes) queued behind a CONNECT the "
                           "broker has not answered; they go out only if it does"));

  broker_.send_raw(mqtt::encode(mqtt::Connack{false, 0}), 1);
  ASSERT_TRUE(broker_.wait_until([&] { return m.connected(); }));
  EXPECT_TRUE(m.publish_to_topic("org/agents/machines/m1/adv", Json{{"n", 2}}, 1));
  m.publish_diagnostics(Json{{"ack", 2}});
  EXPECT_TRUE(cap.contains("Diagnostics handed to the connection for org/agents/machines/m1/diagnostics (9 bytes)"));
  EXPECT_TRUE(broker_.wait_until([&] {
    const auto got = broker_.published_on("org/agents/machines/m1/adv");
    return !got.empty() && got.back().payload == R"({"n":2})";
  }));
}

// With nothing listening the connect fails: diagnostics are not sent and the
// line says so.
TEST_F(DurerMqttTest, DiagnosticsWithNoConnectionAreNotSentAndSaySo) {
  // Written without the lock, which is fine while no connection exists to read it. Nothing listens
  // on port 1, so the connect fails.
  block_["port"] = 1;
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make();
  m.publish_diagnostics(Json{{"ack", 1}});
  EXPECT_FALSE(m.publish_to_topic("org/agents/machines/m1/adv", Json{{"n", 1}}, 1));
  EXPECT_TRUE(cap.contains("Diagnostics not sent (9 bytes): no MQTT connection"));
  EXPECT_FALSE(cap.contains("Diagnostics handed"));
}

TEST_F(DurerMqttTest, PortOrKeepaliveThatTheProtocolCannotCarryIsRefused) {
  // Narrowed to int, 2^32 more than the broker's port would land on it.
  const std::int64_t wrapped_port = (std::int64_t{1} << 32) + broker_.port();
  struct Case {
    const char* key;
    Json value;
    std::string error;
  };
  const Case cases[] = {
      {"port", wrapped_port, "port out of range: " + std::to_string(wrapped_port)},
      {"keepalive_sec", (std::int64_t{1} << 32) + 60, "keepalive out of range: 4294967356"},
      {"keepalive_sec", -5, "keepalive out of range: -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Restores the port each time, because the first case leaves its oversized one in the block.
    set_block([&](Json& b) {
      b["port"] = broker_.port();
      b[c.key] = c.value;
    });
    core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
    auto& m = make();
    EXPECT_FALSE(m._ensure_connected());
    EXPECT_TRUE(cap.contains("MQTT tcp connection error to ('127.0.0.1', "));
    EXPECT_TRUE(cap.contains(c.error));
    // Ends this instance before the next make() replaces it.
    m.close(true);
  }
  EXPECT_TRUE(broker_.sessions().empty());
}

TEST_F(DurerMqttTest, CredentialIsNeverSentInClearTextToARemoteBroker) {
  set_block([](Json& b) {
    b["host"] = "broker.talvenor.invalid";
    b["transport"] = "auto";
    // A token counts as a credential, so it must not travel over plain tcp to a host that is not
    // loopback. The transport is "auto", so the ladder still has wss to offer.
    b["jwt_token"] = jwt({{"exp", 1}});
  });
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make();
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("MQTT refusing to send the broker credential without TLS to 'broker.talvenor.invalid'"));
  EXPECT_TRUE(cap.contains("MQTT tcp connection error to ('broker.talvenor.invalid', " +
                           std::to_string(broker_.port()) + "): MQTT credential not sent over a connection without TLS"));
  EXPECT_TRUE(cap.contains("MQTT falling back to next transport"));
  // The wss host falls back to the same name. The guard admits loopback only, so this attempt
  // fails too and the call as a whole returns false.
  EXPECT_TRUE(cap.contains("MQTT wss connection error")) << "the ladder moved on to wss";
  // Long enough for the back-off to end, so the second call is a genuine attempt and the missing
  // warning means that it was held back as a repeat.
  clock_.advance(2s);
  cap.clear();
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_FALSE(cap.contains("MQTT refusing to send")) << "warned once";
  EXPECT_TRUE(broker_.sessions().empty());
}

TEST_F(DurerMqttTest, ThreeSocketsWithoutConnackMoveTheLadderOn) {
  broker_.set_behaviour({.answer_connect = false});
  set_block([](Json& b) {
    b["transport"] = "auto";
    b["wss_host"] = "127.0.0.1";
    b["wss_port"] = 1;  // nothing listens there
  });
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(m._ensure_connected()) << i;
    // Waits of 1, 2 and 4 s, in step with the doubling back-off. Three checks then give three
    // sockets, as the session count confirms.
    clock_.advance(std::chrono::seconds(1 << (i - 1)));
  }
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.sessions().size() == 3; }));
  // The fourth check does two things in one call: it moves to wss, which fails on port 1, and then
  // returns to tcp and opens the fourth session. Since that socket opened, the call returns true.
  EXPECT_TRUE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("MQTT transport tcp established 3 sockets without a successful session; trying wss"));
  EXPECT_TRUE(cap.contains("MQTT wss connection error to ('127.0.0.1', 1)"));
  EXPECT_TRUE(cap.contains("MQTT falling back to next transport"));
  // wss failed, so tcp was tried next within the same call and stays sticky.
  EXPECT_TRUE(broker_.wait_until([&] { return broker_.sessions().size() == 4; }));
  EXPECT_EQ(m.get_transport_info()["transport"], "tcp");
}

TEST_F(DurerMqttTest, InboundCommandsAreCheckedAndHandedOver) {
  std::mutex mu;
  std::vector<Json> commands;
  auto& m = make({{"machine_id", "m1"}}, [&](const Json& c) {
    std::lock_guard lk(mu);
    commands.push_back(c);
  });
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  // Published before the client connects, so it is delivered on subscription with the retain flag
  // set. A retained command may be arbitrarily old, which is why it is refused whatever it
  // contains.
  broker_.publish("org/agents/machines/m1/commands", R"({"command":"old","request_id":"r0"})", 1, true);
  connect_and_wait();
  const std::string topic = "org/agents/machines/m1/commands";
  EXPECT_TRUE(broker_.wait_until([&] { return cap.contains("MQTT command refused (retained): old request_id=r0"); }));
  EXPECT_EQ(m.refused_commands(), 1);
  broker_.publish(topic, R"({"command":"a","request_id":"r1"})", 1);
  broker_.publish(topic, R"({"command":"a","request_id":"r1"})", 1);
  broker_.publish(topic, "[1,2]", 1);
  broker_.publish(topic, "not json", 1);
  broker_.publish(topic, "", 1);
  broker_.publish(topic, R"({"command":"b"})", 1);
  // The tally: r0 as retained, the second r1 as a replay and the array as no object make three
  // refusals. The text that is not JSON and the empty payload are not counted as refusals. The
  // first r1 and "b" are handed over, and "b" shows that a request_id is optional.
  ASSERT_TRUE(broker_.wait_until([&] {
    std::lock_guard lk(mu);
    return commands.size() == 2 && m.refused_commands() == 3;
  }));
  EXPECT_TRUE(cap.contains("MQTT command refused (already run (same request_id)): a request_id=r1"));
  EXPECT_TRUE(cap.contains("MQTT command refused (not a JSON object): ? request_id=None"));
  EXPECT_TRUE(cap.contains("MQTT on_message error: "));
  EXPECT_TRUE(cap.contains("MQTT command received: b"));
  // r0 was refused as retained, so it was never recorded.
  EXPECT_EQ(m._command_refusal({{"request_id", "r0"}}, false), std::nullopt);
}

TEST_F(DurerMqttTest, CommandAgeAndReplayRules) {
  const double iat = 1'700'000'000;
  set_block([&](Json& b) { b["jwt_token"] = jwt({{"iat", iat}}); });
  auto& m = make();
  // The result does not matter here. The call installs the configuration, and with it the token
  // whose iat the age rule measures against.
  m._ensure_connected();  // installs the configuration
  struct Case {
    Json issued_at;
    std::optional<std::string> reason;
  };
  // The window is 900 s and includes its edge: 900 passes, 901 does not. The comparison uses the
  // exact difference and only the message truncates it, so 900.5 is refused with "900 s" in its
  // text. Times after iat are accepted, and a value that is not a number counts as no time at all.
  const Case cases[] = {
      {iat - 900, std::nullopt},
      {iat - 901, "stale: issued 901 s before our newest token"},
      {iat - 900.5, "stale: issued 900 s before our newest token"},
      // Any double the sender writes: every digit, as int() prints it.
      {-1e300,
       "stale: issued 1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375"
       "080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059"
       "368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160"
       " s before our newest token"},
      {iat + 5000, std::nullopt},
      {"1", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issued_at.dump());
    EXPECT_EQ(m._command_refusal({{"issued_at", c.issued_at}}, false), c.reason);
  }
  // A stale command is not recorded: its identifier is accepted later.
  EXPECT_TRUE(m._command_refusal({{"issued_at", iat - 5000}, {"request_id", "s"}}, false).has_value());
  EXPECT_EQ(m._command_refusal({{"request_id", "s"}}, false), std::nullopt);

  EXPECT_EQ(m._command_refusal({{"request_id", "x"}}, false), std::nullopt);
  // An identifier is still remembered after exactly 3600 s and forgotten one second later. The
  // accepted call at 3601 s records it again, which the eviction check below builds on.
  clock_.advance(3600s);
  EXPECT_EQ(m._command_refusal({{"request_id", "x"}}, false), "already run (same request_id)");
  clock_.advance(1s);
  EXPECT_EQ(m._command_refusal({{"request_id", "x"}}, false), std::nullopt) << "expired after 3600 s";
  // The store holds 512 entries. "x" is the oldest, so 512 newer ones push it out while the last
  // of them, id511, stays.
  for (int i = 0; i < 512; ++i) m._command_refusal({{"request_id", "id" + std::to_string(i)}}, false);
  EXPECT_EQ(m._command_refusal({{"request_id", "x"}}, false), std::nullopt) << "the oldest was evicted";
  EXPECT_EQ(m._command_refusal({{"request_id", "id511"}}, false), "already run (same request_id)");
  // An empty, numeric or null identifier is not recorded, so the second call passes just like the
  // first and such commands have no replay protection.
  for (const Json& rid : {Json(""), Json(5), Json(nullptr)}) {
    EXPECT_EQ(m._command_refusal({{"request_id", rid}}, false), std::nullopt);
    EXPECT_EQ(m._command_refusal({{"request_id", rid}}, false), std::nullopt);
  }
}

TEST_F(DurerMqttTest, SettingsPushSubscriptionFollowsTheRule) {
  std::mutex mu;
  std::vector<Json> docs;
  set_block([](Json& b) { b["settings_push"] = true; });
  // Unlike a command, a retained settings document is wanted: it is how a machine that was away
  // gets the current settings when it subscribes.
  broker_.publish("org/agents/machines/m1/settings", R"({"settings":{"a":1}})", 1, true);
  auto& m = make({{"machine_id", "m1"}}, {}, [&](const Json& d) {
    std::lock_guard lk(mu);
    docs.push_back(d);
  });
  connect_and_wait();
  ASSERT_TRUE(broker_.wait_until([&] {
    std::lock_guard lk(mu);
    return docs.size() == 1;
  }));
  EXPECT_EQ(docs[0], (Json{{"settings", {{"a", 1}}}}));

  set_block([](Json& b) { b["settings_push"] = false; });
  // Brings the live subscription into line with the changed setting by sending UNSUBSCRIBE in the
  // same session, without a reconnect.
  m.resync_settings_subscription();
  ASSERT_TRUE(broker_.wait_until([&] { return !of_type<mqtt::Unsubscribe>(1).empty(); }));
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  // Handed straight to _on_message, like a message that was already on its way when the
  // subscription ended. The handler must therefore check settings_push itself and not rely on the
  // broker to stop sending.
  mqtt::Message msg{"org/agents/machines/m1/settings", "{}", 1, false, false, 1};
  auto c = m.live_client();
  m._on_message(*c, msg);
  EXPECT_TRUE(cap.contains(
      "MQTT settings message received but settings_push=false; dropping topic=org/agents/machines/m1/settings"));
  set_block([](Json& b) { b["settings_push"] = true; });
  msg.payload = "[1]";
  m._on_message(*c, msg);
  EXPECT_TRUE(cap.contains("MQTT settings payload is not a dict; dropping"));
}

TEST_F(DurerMqttTest, PublishBatchWaitsForTheAck) {
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  broker_.set_behaviour({.answer_connect = false});
  auto& m = make();
  // The 5 s limit applies to waiting for a PUBACK. With no accepted session there is nothing to
  // wait for, so no timeout line is logged either.
  EXPECT_FALSE(m.publish_batch({{"batch_id", "b0"}}, 5.0)) << "no session yet: false at once";
  EXPECT_FALSE(cap.contains("publish_batch"));
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.session(1) && broker_.session(1)->connect; }));
  broker_.send_raw(mqtt::encode(mqtt::Connack{false, 0}));
  ASSERT_TRUE(broker_.wait_until([&] { return m.connected(); }));

  EXPECT_TRUE(m.publish_batch({{"batch_id", "b1"}, {"events", {1, 2}}}));
  // The 32 bytes are the compact text {"batch_id":"b1","events":[1,2]}.
  EXPECT_TRUE(cap.contains("MQTT batch published topic=org/agents/machines/m1/events/batch batch_id=b1 bytes=32"));
  // The broker still takes publishes but sends no PUBACK, so the wait has to run out. The batch
  // has reached the broker all the same: false means unconfirmed, not undelivered.
  broker_.set_behaviour({.ack_publishes = false});
  EXPECT_FALSE(m.publish_batch({{"events", Json::array()}}, 0.05));
  EXPECT_TRUE(cap.contains("MQTT publish_batch timeout/no-ack after 0.05s (batch_id=None)"));
}

TEST_F(DurerMqttTest, RefusedCredentialRequestsOneRefreshPerMinute) {
  broker_.set_behaviour({.connack_rc = 4});
  std::atomic<int> refreshes{0};
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make({{"machine_id", "m1"}}, {}, {}, [&] { ++refreshes; });
  ASSERT_TRUE(m._ensure_connected());
  ASSERT_TRUE(broker_.wait_until([&] { return refreshes.load() == 1; }));
  EXPECT_TRUE(cap.contains("MQTT connection failed: Bad username or password (JWT authentication failed)"));
  EXPECT_TRUE(cap.contains("MQTT credential refused (Bad username or password (JWT authentication failed)); "
                           "requesting a fresh one"));
  // Refusals come at 0, 30 and 60 s. The second falls inside the minute and asks for nothing; the
  // third is exactly 60 s after the first and asks again.
  clock_.advance(30s);
  ASSERT_TRUE(m._ensure_connected()) << "a refusing CONNACK arms no back-off";
  // The closing of session 2 shows that its refusal has been through, so the unchanged count is
  // not merely an early look.
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.sessions().size() == 2 && !broker_.session(2)->open; }));
  EXPECT_EQ(refreshes.load(), 1);
  clock_.advance(30s);
  ASSERT_TRUE(m._ensure_connected());
  ASSERT_TRUE(broker_.wait_until([&] { return refreshes.load() == 2; }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(threads_started_, (std::vector<std::string>{"mqtt-cred-refresh", "mqtt-cred-refresh"}));
}

TEST_F(DurerMqttTest, TeardownFromAHandlerOnTheNetworkThreadNeverJoinsItself) {
  std::promise<void> handled;
  // The handler is built before make() has returned an instance, so it goes through the address of
  // mqtt_ and reads the pointer when it runs.
  std::shared_ptr<DurerMqtt>* self = &mqtt_;
  auto& m = make({{"machine_id", "m1"}}, [&](const Json&) {
    // A settings change arrives while a command runs: the next publish tears
    // down the very client whose thread runs this handler.
    set_block([](Json& b) { b["topic_prefix"] = "moved"; });
    (*self)->publish_diagnostics({{"ack", true}});
    handled.set_value();
  });
  connect_and_wait();
  ASSERT_TRUE(broker_.wait_until([&] { return !of_type<mqtt::Subscribe>(1).empty(); }));
  broker_.publish("org/agents/machines/m1/commands", R"({"command":"go"})", 1);
  // A thread that tried to join itself could not get past the publish, and the promise would stay
  // unset. The limit turns that into a failure instead of a hang.
  ASSERT_EQ(handled.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.sessions().size() == 2 && m.connected(); }));
  // The acknowledgement issued inside the handler comes out under the new prefix, so it travelled
  // in the session that replaced the handler's own.
  ASSERT_TRUE(broker_.wait_until([&] { return !broker_.published_on("moved/machines/m1/diagnostics").empty(); }));
}

// A password that arrives after the client was made is checked against the
// connection it would travel on at the next connect, not against the settings
// the client was made from.
TEST_F(DurerMqttTest, ACredentialAddedLaterIsCheckedAtTheNextConnect) {
  set_block([](Json& b) {
    b["host"] = "broker.talvenor.invalid";
    b["password"] = "";
  });
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  auto& m = make();
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("test guard refuses broker.talvenor.invalid")) << "no credential: the connect went ahead";
  cap.clear();
  // The clock has not moved since the failed attempt, yet the next check tries again, so a new
  // credential does not have to sit out the old back-off.
  set_block([](Json& b) { b["password"] = "p2"; });  // rotated into the live client
  {
    std::lock_guard lk(mu_);
    guard_asked_.clear();
  }
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("MQTT refusing to send the broker credential without TLS to 'broker.talvenor.invalid'"));
  EXPECT_TRUE(cap.contains("MQTT tcp connection error to ('broker.talvenor.invalid', " +
                           std::to_string(broker_.port()) + "): MQTT credential not sent over a connection without TLS"));
  std::lock_guard lk(mu_);
  // The credential rule is applied before the host guard runs, so a refused connect leaves no
  // trace of the host in the guard's record.
  EXPECT_TRUE(guard_asked_.empty()) << "the host was not even looked up";
}

// Diagnostics read the grant status while a publisher holds the connection
// lock through a whole connect attempt; the status never waits for it.
TEST_F(DurerMqttTest, GrantStatusNeverWaitsForTheConnectionLock) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  guard_hook_ = [&](const std::string&) {
    // Only the first look-up blocks. Setting the promise a second time would throw on the
    // connecting thread.
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  auto& m = make();
  std::thread publisher([&] { m._ensure_connected(); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto status = std::async(std::launch::async, [&] { return m.grant_status(); });
  // The answer is stored and the publisher released before anything is judged. That way a failing
  // test still frees the lock, joins the thread and lets the asynchronous call finish.
  const bool answered = status.wait_for(2s) == std::future_status::ready;
  release.set_value();
  publisher.join();
  EXPECT_TRUE(answered) << "grant_status waited for the connect attempt";
  const Json s = status.get();
  EXPECT_EQ(s["reconnects"], 0);
  EXPECT_EQ(s["renewals"], 0);
  // The session's first connect is not a reconnect, so both counters are zero and there is no last
  // one to describe.
  EXPECT_TRUE(s["last_reconnect"].is_null());
}

// A request identifier is remembered for replay protection; one longer than
// any the console issues is refused rather than stored, so the store stays
// bounded by its entry count times that length.
TEST_F(DurerMqttTest, OversizedRequestIdsAreRefusedAndNeverStored) {
  auto& m = make();
  // Exactly the permitted length, which is still stored and recognised as a replay. One byte more
  // is refused.
  const std::string longest(DurerMqtt::_COMMAND_REQUEST_ID_MAX_BYTES, 'r');
  EXPECT_EQ(m._command_refusal({{"request_id", longest}}, false), std::nullopt);
  EXPECT_EQ(m._command_refusal({{"request_id", longest}}, false), "already run (same request_id)");
  const std::string too_long = longest + "x";
  const std::string reason = "request_id too long (" + std::to_string(too_long.size()) + " bytes)";
  EXPECT_EQ(m._command_refusal({{"request_id", too_long}}, false), reason);
  EXPECT_EQ(m._command_refusal({{"request_id", too_long}}, false), reason) << "refused again, not as a replay";

  // Through the message path: counted, and the warning does not carry the identifier.
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  connect_and_wait();
  const std::string huge(100000, 'h');
  broker_.publish("org/agents/machines/m1/commands", Json{{"command", "x"}, {"request_id", huge}}.dump(), 1);
  ASSERT_TRUE(broker_.wait_until([&] { return m.refused_commands() == 1; }));
  EXPECT_TRUE(cap.contains("MQTT command refused (request_id too long (100000 bytes)): x request_id="));
  // With an identifier of 100000 bytes, a single line that quoted it in full would far exceed this
  // bound.
  for (const auto& line : cap.messages()) EXPECT_LT(line.size(), 1000u);
}

// A pushed settings document handled on the client's own network thread
// moves the connection: the old client must still say "offline" and
// DISCONNECT, so the broker never publishes its will behind the new session.
TEST_F(DurerMqttTest, TeardownOnTheOldClientsOwnThreadStillSendsOfflineAndDisconnect) {
  set_block([](Json& b) { b["settings_push"] = true; });
  broker_.publish("org/agents/machines/m1/settings", R"({"settings":{}})", 1, true);
  std::atomic<bool> moved{false};
  std::shared_ptr<DurerMqtt>* self = &mqtt_;
  auto& m = make({{"machine_id", "m1"}}, {}, [&](const Json&) {
    // Acts on the first document only, so a further one could not start another move.
    if (moved.exchange(true)) return;
    set_block([](Json& b) { b["topic_prefix"] = "moved"; });
    (*self)->set_status("online");
  });
  ASSERT_TRUE(m._ensure_connected());
  // Session 2 must be up before the old one is judged, because a will published behind it would
  // overwrite the machine's status.
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.sessions().size() == 2 && m.connected(); }));
  expect_ended_with_offline_and_disconnect(1, "org/agents/machines/m1/status");
  EXPECT_TRUE(broker_.wait_until([&] { return !broker_.published_on("moved/machines/m1/status").empty(); }));
}

// The same holds for a plain close asked for by a handler on that thread.
TEST_F(DurerMqttTest, PlainCloseFromTheClientsOwnThreadStillSendsOfflineAndDisconnect) {
  std::shared_ptr<DurerMqtt>* self = &mqtt_;
  // close() runs on the very thread it has to end, so it cannot wait for that thread to finish,
  // yet the farewell still has to leave before the socket closes.
  auto& m = make({{"machine_id", "m1"}}, [&](const Json&) { (*self)->close(); });
  connect_and_wait();
  broker_.publish("org/agents/machines/m1/commands", R"({"command":"retire"})", 1);
  expect_ended_with_offline_and_disconnect(1, "org/agents/machines/m1/status");
  EXPECT_FALSE(m._ensure_connected());
}

TEST_F(DurerMqttTest, GrantsAndQuietReconnects) {
  const double now = clock_.time();
  const std::string t1 = jwt({{"exp", now + 3000}, {"iat", now}, {"publ", {"org/agents/machines/m1/events"}}});
  set_block([&](Json& b) { b["jwt_token"] = t1; });
  auto& m = make();
  connect_and_wait();
  EXPECT_EQ(m.cp_publish_granted(), false);
  EXPECT_EQ(m.adv_stream_granted(), false);
  Json status = m.grant_status();
  // The token grants one of the nine publish topics, which leaves eight.
  EXPECT_EQ(status["session_lacks"].size(), 8u);
  // The token in the settings is the one the session was opened with, so there is nothing to gain
  // from reconnecting.
  EXPECT_EQ(status["token_adds"], Json::array());
  EXPECT_EQ(status["session_exp"], now + 3000);

  // A newer token grants "cp" and "adv": one quiet reconnect puts it to use.
  const std::string t2 = jwt({{"exp", now + 6000},
                              {"iat", now + 10},
                              {"publ", {"org/agents/machines/m1/events", "org/agents/machines/m1/cp", "org/agents/adv/+"}}});
  // _ensure_connected() compares the grants of the new token with those of the running session.
  // "org/agents/adv/+" covers org/agents/adv/m1, so both "cp" and "adv" are gained.
  set_block([&](Json& b) { b["jwt_token"] = t2; });
  core::logging::ScopedCapture cap("talvenor_durer.mqtt_client");
  EXPECT_TRUE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("MQTT token in hand grants cp, adv, which this session"));
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.sessions().size() == 2 && m.connected(); }));
  EXPECT_EQ(broker_.session(2)->connect->password, t2);
  ASSERT_TRUE(broker_.wait_until([&] { return !broker_.session(1)->open; }));
  EXPECT_TRUE(broker_.wait_until([&] { return cap.contains("MQTT disconnected rc=0 (a retired session)"); }));
  auto old = received(1);
  // The retired session ends with DISCONNECT, which cancels its will, but without "offline". The
  // two status messages are both "online", one from each session, so observers do not see the
  // machine go away.
  EXPECT_TRUE(std::holds_alternative<mqtt::Disconnect>(old.back()));
  EXPECT_TRUE(broker_.wait_until([&] { return broker_.published_on("org/agents/machines/m1/status").size() == 2; }));
  for (const auto& p : broker_.published_on("org/agents/machines/m1/status")) EXPECT_EQ(p.payload, "online");
  EXPECT_TRUE(broker_.wills().empty());
  EXPECT_EQ(m.cp_publish_granted(), true);
  status = m.grant_status();
  EXPECT_EQ(status["reconnects"], 1);
  EXPECT_EQ(status["last_reconnect"]["topics"], (Json{"cp", "adv"}));
  EXPECT_EQ(status["last_reconnect"]["at"], static_cast<std::int64_t>(now));

  // Renewal: the session token nears its end and a fresher one is in hand.
  clock_.advance(std::chrono::seconds(6000 - 500));  // 500 s left on t2
  const double later = clock_.time();
  // The grants equal those of t2, so this reconnect can only come from the renewal rule, with 500
  // s left on the session's token. It is counted as a renewal, and the new token, with 4000 s to
  // run, is not due.
  const std::string t3 = jwt({{"exp", later + 4000},
                              {"iat", later},
                              {"publ", {"org/agents/machines/m1/events", "org/agents/machines/m1/cp", "org/agents/adv/+"}}});
  set_block([&](Json& b) { b["jwt_token"] = t3; });
  EXPECT_TRUE(m._ensure_connected());
  EXPECT_TRUE(cap.contains("MQTT session token expires soon; reconnecting with the fresh token in hand"));
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.sessions().size() == 3 && m.connected(); }));
  EXPECT_EQ(m.grant_status()["renewals"], 1);
  EXPECT_FALSE(m._session_renewal_due());
}

// A publisher that sees the new session connected must see that session's
// grants, not the ones of the session it replaced.
TEST_F(DurerMqttTest, ANewSessionCountsAsConnectedOnlyWithItsOwnGrants) {
  const double now = clock_.time();
  const std::string without_cp = jwt({{"exp", now + 3000}, {"iat", now}, {"publ", {"org/agents/machines/m1/events"}}});
  const std::string with_cp =
      jwt({{"exp", now + 6000}, {"iat", now + 10}, {"publ", {"org/agents/machines/m1/events", "org/agents/machines/m1/cp"}}});
  std::atomic<bool> stale{false};
  // The window between the new session counting as connected and its grants being in place would
  // be very short, so the switch is repeated up to 40 times while another thread watches.
  for (int round = 0; round < 40 && !stale; ++round) {
    SCOPED_TRACE(round);
    set_block([&](Json& b) { b["jwt_token"] = without_cp; });
    make();
    connect_and_wait();
    std::shared_ptr<DurerMqtt> m = mqtt_;
    ASSERT_EQ(m->cp_publish_granted(), false);
    const std::size_t sessions_before = broker_.sessions().size();
    std::atomic<bool> armed{false}, done{false};
    std::thread poller([&, m] {
      bool saw_down = false;
      while (!done.load()) {
        if (!armed.load()) {
          std::this_thread::yield();
          continue;
        }
        if (!m->connected()) {
          saw_down = true;
          continue;
        }
        // A false answer from the old session is correct, so answers count only after the poller
        // has seen the connection go down. From then on, connected together with anything but true
        // means that stale grants were visible.
        if (saw_down && m->cp_publish_granted() != std::optional<bool>(true)) stale = true;
      }
    });
    set_block([&](Json& b) { b["jwt_token"] = with_cp; });
    armed = true;
    EXPECT_TRUE(m->_ensure_connected());
    // Each round adds two "online" messages to the same broker, one for each session, so round 0
    // expects at least 2 and round 1 at least 4. Waiting for them shows that the connect callback
    // of the second session has done its work.
    const bool up = broker_.wait_until([&] {
      return broker_.sessions().size() == sessions_before + 1 && m->connected() &&
             broker_.published_on("org/agents/machines/m1/status").size() >= 2 * static_cast<std::size_t>(round) + 2;
    });
    // The poller is stopped and joined before any ASSERT can return, because destroying a thread
    // that is still joinable ends the program.
    done = true;
    poller.join();
    ASSERT_TRUE(up);
    EXPECT_EQ(m->cp_publish_granted(), true);
    m->close(true);
    ASSERT_TRUE(broker_.wait_until([&] { return !broker_.session(broker_.last_session_id())->open; }));
  }
  EXPECT_FALSE(stale.load());
}

// A watched event comes back to its owner exactly when its connection ended
// before the PUBACK, once, and is never sent again by the connection.
TEST_F(DurerMqttTest, AnEventIsHandedBackOnceOnlyWhenItsConnectionEndsBeforeThePuback) {
  auto& m = make();
  connect_and_wait();
  const std::string topic = "org/agents/machines/m1/events";
  std::atomic<int> lost_acked{0}, lost_cut{0};

  // Acknowledged: nothing comes back, even when the session ends later.
  {
    // The watch covers the first event published while it is in scope. Its callback may fire after
    // the scope has ended, so the counter it increments is declared outside.
    mqtt::LostDeliveryWatch watch([&] { ++lost_acked; });
    EXPECT_TRUE(m.publish_event(Json{{"n", "acked"}}));
  }
  // A batch waits for its own PUBACK, which comes after the event's.
  ASSERT_TRUE(m.publish_batch({{"batch_id", "b1"}}, 5.0));

  // Unacknowledged when the link goes: back once, although two events went
  // out under the one watch (only the first is watched).
  broker_.set_behaviour({.ack_publishes = false});
  {
    mqtt::LostDeliveryWatch watch([&] { ++lost_cut; });
    EXPECT_TRUE(m.publish_event(Json{{"n", "cut"}}));
    EXPECT_TRUE(m.publish_event(Json{{"n", "unwatched"}}));
  }
  const int first = broker_.last_session_id();
  // The broker has received all three events before the link is cut, and the watched one is handed
  // back all the same. What counts is the missing PUBACK, so an owner that sends it again may
  // deliver it twice.
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.published_on(topic).size() == 3; }));
  broker_.close_session(first);
  ASSERT_TRUE(broker_.wait_until([&] { return lost_cut.load() == 1 && !m.connected(); }));

  // The next session carries nothing of the old one.
  broker_.set_behaviour({});
  connect_and_wait();
  ASSERT_NE(broker_.last_session_id(), first);
  EXPECT_TRUE(m.publish_event(Json{{"n", "after"}}));
  // Had the client repeated the two unconfirmed events, the topic would hold more than these four.
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.published_on(topic).size() == 4; }));
  EXPECT_EQ(broker_.published_on(topic).back().payload, R"({"n":"after"})");
  m.close();
  ASSERT_TRUE(broker_.wait_until([&] { return !broker_.session(broker_.last_session_id())->open; }));
  // Checked once both sessions have ended, so a late or repeated callback would show in either
  // count.
  EXPECT_EQ(lost_acked.load(), 0);
  EXPECT_EQ(lost_cut.load(), 1);
}

// "Not taken" means not sent: behind a CONNECT with no answer, or with no
// broker at all, nothing is queued and the owner's watch never fires (the
// owner keeps the event itself).
TEST_F(DurerMqttTest, AnEventNotTakenIsNeverSentAndNeverHandedBack) {
  broker_.set_behaviour({.answer_connect = false});
  auto& m = make();
  std::atomic<int> lost{0};
  {
    mqtt::LostDeliveryWatch watch([&] { ++lost; });
    // False comes together with a promise that nothing was queued. If the connection also sent the
    // event later, the owner, which still has it, would cause a duplicate.
    EXPECT_FALSE(m.publish_event(Json{{"n", "early"}}));
  }
  ASSERT_TRUE(broker_.wait_until([&] { return broker_.session(1) && broker_.session(1)->connect; }));
  broker_.send_raw(mqtt::encode(mqtt::Connack{false, 0}), 1);
  ASSERT_TRUE(broker_.wait_until([&] { return m.connected(); }));
  EXPECT_TRUE(m.publish_event(Json{{"n", "late"}}));
  ASSERT_TRUE(broker_.wait_until([&] { return !broker_.published_on("org/agents/machines/m1/events").empty(); }));
  const auto events = broker_.published_on("org/agents/machines/m1/events");
  // One event means that "early" did not slip out when the CONNACK finally arrived.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, R"({"n":"late"})");
  broker_.close_session(1);
  ASSERT_TRUE(broker_.wait_until([&] { return !m.connected(); }));

  // The close ends the old connection before block_ is changed without the lock and before make()
  // replaces the instance.
  mqtt_->close(true);
  block_["port"] = 1;  // nothing listens
  auto& gone = make();
  {
    mqtt::LostDeliveryWatch watch([&] { ++lost; });
    EXPECT_FALSE(gone.publish_event(Json{{"n", "nowhere"}}));
  }
  EXPECT_EQ(lost.load(), 0);
}


// ---- the service's stop ---------------------------------------------------------------

// A broker that swallows every packet: the publisher in its connect and the
// one waiting for `_lock` behind it both hear "not taken" (their callers keep
// the row) as soon as the stop begins, far inside the connect's 30 s, and
// neither they nor a later publisher start another connect.
TEST_F(DurerMqttTest, TheStopEndsAConnectUnderWayAndStartsNoOther) {
  talvenor::testing::TcpBlackhole blackhole;
  ASSERT_TRUE(blackhole.ready()) << "the listener's queue could not be filled";
  set_block([&](Json& b) { b["port"] = blackhole.port(); });
  DurerMqtt::Dependencies d = deps();
  // Much longer than the limits checked below, so a quick return can only be the work of the stop
  // and not of the timeout.
  d.client_options.connect_timeout = 30s;
  mqtt_ = DurerMqtt::create(Json{{"machine_id", "m1"}}, std::move(d));
  DurerMqtt& m = *mqtt_;
  const auto connects = [&] {
    std::lock_guard lk(mu_);
    return guard_asked_.size();  // the guard is asked before every socket
  };

  auto first = std::async(std::launch::async, [&] { return m.publish_event(Json{{"n", 1}}); });
  // The broker's wait_until merely serves as a polling loop here; the settings point at the black
  // hole and not at this broker.
  ASSERT_TRUE(broker_.wait_until([&] { return connects() == 1; }));
  auto second = std::async(std::launch::async, [&] { return m.publish_event(Json{{"n", 2}}); });
  EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout) << "the connect was not waiting";

  const auto stop_at = std::chrono::steady_clock::now();
  m.stop_connecting();
  ASSERT_EQ(first.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 2s);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());

  clock_.advance(120s);  // past any back-off
  EXPECT_FALSE(m._ensure_connected());
  EXPECT_FALSE(m.publish_to_topic("org/agents/machines/m1/cp", Json{{"n", 3}}));
  // One look-up in all: neither the second publisher, nor the later check, nor the publish to "cp"
  // got as far as a socket.
  EXPECT_EQ(connects(), 1u) << "a connect started after the stop began";
  EXPECT_FALSE(m.connected());
}

// A quiet reconnect waiting for its CONNACK gives up that wait at once.
TEST_F(DurerMqttTest, TheStopEndsTheConnackWaitOfAQuietReconnect) {
  const double now = clock_.time();
  set_block([&](Json& b) {
    b["jwt_token"] = jwt({{"exp", now + 3000}, {"iat", now}, {"publ", {"org/agents/machines/m1/events"}}});
  });
  auto& m = make();
  connect_and_wait();

  // A newer token's grants call for a quiet reconnect; the broker never
  // answers its CONNECT.
  broker_.set_behaviour({.answer_connect = false});
  set_block([&](Json& b) {
    b["jwt_token"] = jwt({{"exp", now + 6000},
                          {"iat", now + 10},
                          {"publ", {"org/agents/machines/m1/events", "org/agents/machines/m1/cp"}}});
  });
  auto reconnect = std::async(std::launch::async, [&] { return m._ensure_connected(); });
  // Returns once a thread is waiting on the fake clock, which is the reconnect waiting for its
  // CONNACK. Fake time stands still, so that wait cannot run out and only the stop can end it.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  m.stop_connecting();
  const bool ended = reconnect.wait_for(2s) == std::future_status::ready;
  if (!ended) clock_.advance(10s);  // lets the wait end, so the test can
  EXPECT_TRUE(ended) << "the CONNACK wait held the stop";
  reconnect.get();
  EXPECT_FALSE(m.publish_event(Json{{"n", 1}})) << "taken by a session the broker never accepted";
  // The two are the original session and the unanswered one, so giving up the wait did not lead to
  // another try.
  EXPECT_EQ(broker_.sessions().size(), 2u) << "a connect started after the stop began";
}

// Stopping only stops connecting: a session that is up keeps carrying the
// stop's own events, even when the broker's settings change meanwhile (which
// would otherwise tear it down for a new connect).
TEST_F(DurerMqttTest, ASessionUpWhenTheStopBeginsStillCarriesEvents) {
  auto& m = make();
  connect_and_wait();
  m.stop_connecting();
  int closed_port;
  {
    FakeBroker gone;
    closed_port = gone.port();
  }
  set_block([&](Json& b) { b["port"] = closed_port; });
  // The publish goes through the usual settings check and meets a changed port. Acting on it would
  // trade a working session for a connect that the stop forbids, so the old session is kept.
  EXPECT_TRUE(m.publish_event(Json{{"change", "SERVICE_STOPPING"}}));
  EXPECT_TRUE(broker_.wait_until([&] {
    const auto got = broker_.published_on("org/agents/machines/m1/events");
    return !got.empty() && got.back().payload == R"({"change":"SERVICE_STOPPING"})";
  }));
  EXPECT_EQ(broker_.sessions().size(), 1u);
}

}  // namespace
}  // namespace talvenor::cloud
