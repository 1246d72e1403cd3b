// DurerMqtt against a real mosquitto on loopback.
#include "durer_v2/cloud/durer_mqtt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/logging_fake.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::durer_v2 {
namespace {

using Json = nlohmann::ordered_json;
using cloud::mqtt::testing::Mosquitto;
using cloud::mqtt::testing::run_tool;

// Drives DurerMqtt through a live broker and judges it from both ends: what the broker retains or
// delivers, and what connected() and the captured log report. Each test gets its own broker and a
// settings block that `block_` shares with the client, so writing to the block after construction
// changes what the client's next operation reads. Connecting finishes on a network thread, so
// tests poll with `eventually` before relying on the link.
class DurerMqttBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Mosquitto::available()) GTEST_SKIP() << "mosquitto is not installed";
    broker_ = std::make_unique<Mosquitto>();
    broker_->add_user("M-1", "jwt-1");
    broker_->add_user("M-1x", "jwt-2");
    *block_ = Json::object({{"host", "127.0.0.1"}, {"port", broker_->plain_port()}, {"jwt_token", "jwt-1"}});
  }
  // The settings function holds its own reference to the block, so it stays valid however long the
  // client keeps it. The guard does nothing but is not an empty function, which would select the
  // process gate's.
  DurerMqtt::Options opts() {
    DurerMqtt::Options o;
    auto block = block_;
    o.machine_settings = [block]() -> std::optional<Json> { return Json::object({{"mqtt", *block}}); };
    o.transport_guard = [](const std::string&) {};
    return o;
  }
  static bool eventually(const std::function<bool()>& p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (p()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, since the condition may have come true during the final
    // sleep.
    return p();
  }
  // The retained message of a topic ("" when none within a second).
  std::string retained(const std::string& topic) {
    // The text holds the topic, a space and the payload, which is why expectations repeat the
    // topic.
    std::string out = broker_->subscribe_once(topic, 1, 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::unique_ptr<Mosquitto> broker_;
  std::shared_ptr<Json> block_ = std::make_shared<Json>();
  const Json info_ = Json::parse(R"({"machine_id":"M-1"})");
};

TEST_F(DurerMqttBrokerTest, JwtConnectGivesRetainedOnlineAndCompactEvents) {
  DurerMqtt m(info_, opts());
  m.set_status("online");
  ASSERT_TRUE(eventually([&] { return m.connected(); }));
  EXPECT_EQ(retained("talvenor/machines/M-1/status"), "talvenor/machines/M-1/status online");

  const Json payload = Json::parse(R"({"event_type":"reader","d":"\u00e9\ud83d\ude00","x":1.5,"n":null})");
  std::string got;
  // One publish could go out before the subscription is in force and be missed, so the publisher
  // repeats until the subscriber has returned, with or without a message.
  std::thread sub([&] { got = broker_->subscribe_once("talvenor/machines/M-1/events", 1, 5); });
  std::atomic<bool> done{false};
  std::thread pub([&] {
    while (!done) {
      m.publish_event(payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  sub.join();
  done = true;
  pub.join();
  const std::string oracle = run_tool(
      {"python3", "-c",
       "import json,sys; print(json.dumps(json.loads(sys.argv[1]), separators=(',', ':')))", payload.dump()},
      std::chrono::seconds(10));
  EXPECT_EQ(got, "talvenor/machines/M-1/events " + oracle);
}

TEST_F(DurerMqttBrokerTest, WrongJwtIsNotAuthorized) {
  (*block_)["jwt_token"] = "wrong";
  DurerMqtt m(info_, opts());
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  m.set_status("online");
  ASSERT_TRUE(eventually([&] { return cap.contains("mqtt_connect_failed"); }));
  EXPECT_TRUE(cap.contains("Not authorized"));
  // "wrong" is the token itself: a refused connect must not write it to the log.
  EXPECT_FALSE(cap.contains("wrong"));
  EXPECT_FALSE(m.connected());
}

TEST_F(DurerMqttBrokerTest, ChangedSettingsRetireTheOldClientAndCloseSaysOffline) {
  (*block_)["topic_prefix"] = "p1";
  DurerMqtt m(info_, opts());
  m.set_status("online");
  ASSERT_TRUE(eventually([&] { return m.connected(); }));
  // Holding the old client keeps its address from being reused, so the inequality below proves a
  // new object.
  const auto first = m.client();
  (*block_)["topic_prefix"] = "p2";
  // The replacement is complete when this returns, so the next check does not poll.
  m.set_status("online");
  EXPECT_NE(m.client(), first);
  ASSERT_TRUE(eventually([&] { return m.connected(); }));
  EXPECT_EQ(retained("p1/machines/M-1/status"), "p1/machines/M-1/status offline");
  EXPECT_TRUE(eventually([&] { return retained("p2/machines/M-1/status") == "p2/machines/M-1/status online"; }));
  m.close();
  EXPECT_EQ(retained("p2/machines/M-1/status"), "p2/machines/M-1/status offline");
  EXPECT_FALSE(m.client());
  m.publish_event(Json::object());  // closed and unchanged settings: nothing
  EXPECT_FALSE(m.client());
}

TEST_F(DurerMqttBrokerTest, ALostClientLeavesItsWill) {
  (*block_)["topic_prefix"] = "w";
  {
    DurerMqtt m(info_, opts());
    m.set_status("online");
    ASSERT_TRUE(eventually([&] { return m.connected(); }));
    // Seeing "online" retained first means the later "offline" can only come from the will.
    ASSERT_TRUE(eventually([&] { return retained("w/machines/M-1/status") == "w/machines/M-1/status online"; }));
  }  // gone without DISCONNECT
  // Polled because the broker has to notice the dropped connection before it publishes the will.
  EXPECT_TRUE(eventually([&] { return retained("w/machines/M-1/status") == "w/machines/M-1/status offline"; }));
}

TEST_F(DurerMqttBrokerTest, TlsTrustsOnlyTheGivenCaText) {
  (*block_)["port"] = broker_->tls_port();
  (*block_)["tls"] = true;
  {
    DurerMqtt m(info_, opts());
    core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
    m.set_status("online");
    // Checked without polling: the failed TLS connect is logged before set_status returns.
    EXPECT_TRUE(cap.contains("mqtt_connection_error"));
    EXPECT_FALSE(m.connected());
  }
  (*block_)["ca_cert_pem"] = broker_->pki().ca_pem;
  DurerMqtt m(info_, opts());
  m.set_status("online");
  EXPECT_TRUE(eventually([&] { return m.connected(); }));
}

// Two publishes at once both go out: neither drops for meeting the other's
// check of the connected client. The two publishers meet at a barrier before
// each pair; a subscriber counts what arrives, window by window, so a loss is
// counted rather than waited for at every pair.
TEST_F(DurerMqttBrokerTest, TwoThousandPairsOfSimultaneousPublishesLoseNone) {
  constexpr int kPairs = 2000;
  constexpr int kWindow = 100;  // pairs published before their messages are counted
  DurerMqtt m(info_, opts());
  m.set_status("online");
  ASSERT_TRUE(eventually([&] { return m.connected(); }));

  struct Seen {
    std::mutex mu;  // guards payloads
    std::condition_variable arrived;
    std::set<std::string> payloads;
  };
  auto seen = std::make_shared<Seen>();  // the subscriber's thread holds it too
  cloud::mqtt::ClientOptions so;
  // An id of its own, because a broker disconnects a client when another connects with the same
  // id.
  so.client_id = "M-1x";
  auto sub = cloud::mqtt::Client::create(so, [](const std::string&) {});
  sub->username_pw_set("M-1x", "jwt-2");
  // Subscribing here waits for the accepted connection and is repeated if the link is made again.
  sub->set_on_connect([](cloud::mqtt::Client& c, int, int rc) {
    if (rc == 0) c.subscribe("talvenor/machines/M-1/events", 0);
  });
  sub->set_on_message([seen](cloud::mqtt::Client&, const cloud::mqtt::Message& msg) {
    std::lock_guard lock(seen->mu);
    seen->payloads.insert(msg.payload);
    seen->arrived.notify_all();
  });
  sub->connect("127.0.0.1", broker_->plain_port(), 60);
  sub->loop_start();
  // Stops the subscriber even when a failed ASSERT leaves the test early.
  struct StopSubscriber {
    std::shared_ptr<cloud::mqtt::Client> c;
    ~StopSubscriber() {
      c->disconnect();
      c->loop_stop();
    }
  } stop_subscriber{sub};
  auto count = [&] {
    std::lock_guard lock(seen->mu);
    return seen->payloads.size();
  };
  // Bounds generous for a loaded machine: each wait ends at its event.
  ASSERT_TRUE(eventually([&] { return sub->is_connected(); }, std::chrono::seconds(60)));
  const Json probe = Json::object({{"probe", true}});
  // Being connected does not prove the subscription is active; an arriving probe does. Its payload
  // matches no pair, so it cannot hide a loss.
  ASSERT_TRUE(eventually(
      [&] {
        m.publish_event(probe);
        return count() > 0;
      },
      std::chrono::seconds(60)));

  // Doubles as the lookup key, so it must equal the published text, such as {"pair":7,"side":0}.
  // The ordered JSON type keeps "pair" first.
  auto message = [](int pair, int side) { return Json::object({{"pair", pair}, {"side", side}}).dump(); };
  std::barrier pair_start(2);
  std::atomic<int> window{0};  // the publishers may publish the pairs of windows below it
  // Pair i waits until `window` exceeds i / 100: pairs 0 to 99 start at 1, pair 100 at 2.
  auto publisher = [&](int side) {
    for (int i = 0; i < kPairs; ++i) {
      while (window.load(std::memory_order_acquire) <= i / kWindow) std::this_thread::yield();
      pair_start.arrive_and_wait();
      m.publish_event(Json::parse(message(i, side)));
    }
  };
  // No ASSERT may stand between here and the joins: returning with a joinable thread ends the
  // process.
  std::thread a(publisher, 0), b(publisher, 1);
  // Whether both messages of each pair in [from, to) were seen; the caller holds seen->mu.
  auto all_in = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      for (int side : {0, 1})
        if (!seen->payloads.contains(message(i, side))) return false;
    return true;
  };
  for (int w = 0; w < kPairs / kWindow; ++w) {
    // Opens the window before taking the lock; the wait then releases the lock so arrivals can be
    // recorded. A lost message costs this window two seconds, and the next opens regardless.
    window.store(w + 1, std::memory_order_release);
    std::unique_lock lock(seen->mu);
    (void)seen->arrived.wait_for(lock, std::chrono::seconds(2), [&] { return all_in(w * kWindow, (w + 1) * kWindow); });
  }
  a.join();
  b.join();
  // A window's messages may come after its wait on a loaded machine: only what has still
  // not come once all were sent is lost.
  std::unique_lock lock(seen->mu);
  (void)seen->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return all_in(0, kPairs); });
  // Counts each missing message instead of stopping at the first, so a failure shows the extent of
  // the loss out of 4000.
  int lost = 0;
  for (int i = 0; i < kPairs; ++i)
    for (int side : {0, 1}) lost += seen->payloads.contains(message(i, side)) ? 0 : 1;
  EXPECT_EQ(lost, 0) << "of " << 2 * kPairs << " messages";
}

}  // namespace
}  // namespace talvenor::durer_v2
