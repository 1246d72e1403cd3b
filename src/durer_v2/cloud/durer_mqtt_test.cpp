#include "durer_v2/cloud/durer_mqtt.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "cloud/mqtt/mqtt_codec.h"
#include "core/clock_fake.h"
#include "core/transport_guard.h"
#include "core/logging_fake.h"
#include "tests/fixtures/mqtt_fake_broker.h"
#include "tests/fixtures/task_limit.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/tcp_blackhole.h"

namespace talvenor::durer_v2 {
namespace {

using Json = nlohmann::ordered_json;

// Time stands still unless a test moves it: the reconnect timer never runs
// on its own.
const std::thread::id main_thread = std::this_thread::get_id();

core::FakeClock& still_clock() {
  static core::FakeClock clock;
  return clock;
}

DurerMqtt::Options with_block(std::shared_ptr<Json> block, const core::Clock* clock = &still_clock()) {
  DurerMqtt::Options o;
  o.machine_settings = [block]() -> std::optional<Json> { return Json::object({{"mqtt", *block}}); };
  o.transport_guard = [](const std::string&) {};
  o.clock = clock;
  return o;
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return p();
}

int count_of(const core::logging::ScopedCapture& cap, std::string_view event, int level = -1) {
  int n = 0;
  for (const auto& r : cap.records()) n += r.event == event && (level < 0 || r.level == level);
  return n;
}

std::vector<std::string> events_of(const core::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) out.push_back(r.event);
  return out;
}

TEST(DurerMqttConfig, BlockConversion) {
  const MqttConfig empty = config_from_block(Json());
  EXPECT_EQ(empty.host, "");
  EXPECT_EQ(empty.port, 1883);
  EXPECT_EQ(empty.keepalive, 60);
  EXPECT_EQ(empty.topic_prefix, "talvenor");
  EXPECT_TRUE(empty.jwt_token.is_null());

  const MqttConfig c = config_from_block(Json::parse(
      R"({"host":" b.invalid ","port":"8883","tls":1,"username":"u","password":"p","jwt_token":"J","keepalive_sec":0,"topic_prefix":""})"));
  EXPECT_EQ(c.host, " b.invalid ");  // not trimmed
  EXPECT_EQ(c.port, 8883);
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.password, "J");  // the JWT wins
  EXPECT_EQ(c.keepalive, 60);
  EXPECT_EQ(c.topic_prefix, "talvenor");
  EXPECT_EQ(config_from_block(Json::parse(R"({"port":0,"password":"p"})")).port, 1883);
  EXPECT_EQ(config_from_block(Json::parse(R"({"port":7.9})")).port, 7);
  // A value with no integer is the conversion error, never a wrapped number.
  for (const char* bad : {R"({"port":"abc"})", R"({"port":1e30})", R"({"keepalive_sec":[1]})",
                          R"({"port":18446744073709551615})"})
    EXPECT_THROW(config_from_block(Json::parse(bad)), std::invalid_argument) << bad;
  // Any entry, the JWT included, makes another configuration.
  EXPECT_FALSE(config_from_block(Json::parse(R"({"jwt_token":"a"})")) ==
               config_from_block(Json::parse(R"({"jwt_token":"b"})")));
}

TEST(DurerMqttTopics, PrefixAndMachineSegment) {
  auto block = std::make_shared<Json>(Json::parse(R"({"topic_prefix":"/a/b//"})"));
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), with_block(block));
  const MqttTopics t = m._topics(m._build_config());
  EXPECT_EQ(t.status, "/a/b/machines/M-1/status");
  EXPECT_EQ(t.events, "/a/b/machines/M-1/events");
  EXPECT_EQ(m.get_advertisement_topic(), "/a/b/machines/M-1/advertisements");
  *block = Json::parse(R"({"topic_prefix":"///"})");
  EXPECT_EQ(m._topics(m._build_config()).status, "/machines/M-1/status");
  EXPECT_EQ(m.get_advertisement_topic(), "");
  EXPECT_FALSE(m.enabled());
  for (const Json& info : {Json(), Json::object(), Json::parse(R"({"machine_id":""})")})
    EXPECT_EQ(DurerMqtt(info).machine_id, "unknown");
}

TEST(DurerMqttConnect, PasswordInClearToARemoteBrokerIsRefusedAndTheConfigurationStays) {
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"broker.invalid","jwt_token":"jwt-secret"})"));
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), with_block(block));
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  EXPECT_TRUE(m.enabled());
  EXPECT_EQ(m._ensure_connected(), false);
  EXPECT_EQ(events_of(cap), (std::vector<std::string>{"mqtt_config_changed_reconnecting", "mqtt_connecting",
                                                      "mqtt_connection_error"}));
  EXPECT_FALSE(cap.contains("jwt-secret"));
  EXPECT_TRUE(m.client());  // kept: a later call connects again, past the back-off
  cap.clear();
  m.publish_event(Json::object());
  EXPECT_EQ(events_of(cap), std::vector<std::string>{}) << "no attempt within the back-off";
}

// A bus worker's publish never waits behind a connect in progress.
TEST(DurerMqttConnect, PublishDuringAConnectDropsTheMessage) {
  const int port = cloud::mqtt::testing::free_loopback_port();  // nothing listens there
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1"})"));
  (*block)["port"] = port;
  std::atomic<bool> in_guard{false}, release{false};
  auto o = with_block(block);
  o.transport_guard = [&](const std::string&) {
    in_guard = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), o);
  std::thread connecting([&] { m.set_status("online"); });
  while (!in_guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  m.publish_event(Json::object({{"a", 1}}));
  m.publish_to_topic("t/x", Json::object(), 1);
  release = true;
  connecting.join();
  const auto recs = cap.records();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[0].event, "mqtt_publish_event_error");
  EXPECT_EQ(recs[1].event, "mqtt_publish_to_topic_error");
  EXPECT_TRUE(cap.contains(std::string(MQTT_CONNECT_IN_PROGRESS)));
}

// Behind a connect, a publish drops as before but reads no settings; once
// the connect is over the next publish reads them again and connects.
TEST(DurerMqttConnect, PublishBehindAConnectDropsWithoutReadingTheSettings) {
  const int port = cloud::mqtt::testing::free_loopback_port();  // nothing listens there
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1"})"));
  (*block)["port"] = port;
  std::atomic<int> reads{0};
  std::atomic<bool> in_guard{false}, release{false};
  core::FakeClock clock;
  auto o = with_block(block, &clock);
  o.machine_settings = [block, &reads]() -> std::optional<Json> {
    ++reads;
    return Json::object({{"mqtt", *block}});
  };
  o.transport_guard = [&](const std::string&) {
    in_guard = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), o);
  std::thread connecting([&] { m.set_status("online"); });
  while (!in_guard) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  const int before = reads.load();
  m.publish_event(Json::object({{"a", 1}}));
  m.publish_to_topic("t/x", Json::object(), 1);
  EXPECT_EQ(reads.load(), before);
  EXPECT_EQ(events_of(cap), (std::vector<std::string>{"mqtt_publish_event_error", "mqtt_publish_to_topic_error"}));
  for (const auto& r : cap.records()) EXPECT_EQ(r.level, core::logging::DEBUG) << r.event;
  EXPECT_TRUE(cap.contains(std::string(MQTT_CONNECT_IN_PROGRESS)));
  release = true;
  connecting.join();

  // Past the back-off the settings are read again and the link connects
  // again (the timer's attempt or a publish's, whichever comes first).
  cap.clear();
  clock.advance(MQTT_RECONNECT_BACKOFF_FIRST);
  m.publish_event(Json::object({{"a", 2}}));
  EXPECT_GT(reads.load(), before);
  EXPECT_TRUE(eventually([&] { return count_of(cap, "mqtt_connection_error") == 1; }));
  EXPECT_EQ(count_of(cap, "mqtt_connecting"), 1);
}

// A broker that opens the socket and never answers CONNECT: the socket is
// given up with a warning once the bound passes, the next connect follows at
// once (the back-off is shorter), and the CONNACK that comes ends the outage
// with "online".
TEST(DurerMqttConnect, ASocketWithoutConnackIsGivenUpWithAWarningAndReconnected) {
  cloud::mqtt::testing::FakeBroker broker;
  broker.set_behaviour({.answer_connect = false});
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1","topic_prefix":"t"})"));
  (*block)["port"] = broker.port();
  core::FakeClock clock;
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), with_block(block, &clock));
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  m.publish_event(Json::object({{"n", 1}}));
  ASSERT_TRUE(broker.wait_until([&] { return broker.session(1) && broker.session(1)->connect; }));
  // A second at a time, as the timer ticks: the warning comes once the bound has passed, never
  // within it (a tick that runs late sees a later time, never an earlier one).
  const int bound_s = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(MQTT_CONNACK_TIMEOUT).count());
  for (int s = 1; s <= 3 * bound_s && count_of(cap, "mqtt_connack_timeout") == 0; ++s) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the tick's turn
    if (s < bound_s) {
      EXPECT_EQ(count_of(cap, "mqtt_connack_timeout"), 0) << "within the bound, at " << s << " s";
    }
  }
  ASSERT_TRUE(eventually([&] { return count_of(cap, "mqtt_connack_timeout", core::logging::WARNING) == 1; }));
  ASSERT_TRUE(broker.wait_until([&] { return !broker.session(1)->open && broker.session(2) && broker.session(2)->connect; }));
  broker.send_raw(cloud::mqtt::encode(cloud::mqtt::Connack{false, 0}), 2);
  ASSERT_TRUE(eventually([&] { return m.connected() && count_of(cap, "mqtt_outage_ended") == 1; }));
  ASSERT_TRUE(broker.wait_until([&] { return !broker.published_on("t/machines/M-1/status").empty(); }));
  EXPECT_EQ(broker.published_on("t/machines/M-1/status").back().payload, "online");
}

// A link to a broker on loopback whose connects are refused while `down`
// holds, on a fake clock of its own.
struct LinkWithAnOutage {
  cloud::mqtt::testing::FakeBroker broker;
  std::shared_ptr<Json> block = [this] {
    auto b = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1","topic_prefix":"t"})"));
    (*b)["port"] = broker.port();
    return b;
  }();
  core::FakeClock clock;
  std::atomic<bool> down{true};
  DurerMqtt m{Json::parse(R"({"machine_id":"M-1"})"), [this] {
                auto o = with_block(block, &clock);
                o.transport_guard = [this](const std::string&) {
                  if (down) throw core::ConnectionError("[Errno 111] Connection refused");
                };
                return o;
              }()};
  std::tuple<cloud::mqtt::testing::FakeBroker&, core::FakeClock&, std::atomic<bool>&, DurerMqtt&> parts() {
    return {broker, clock, down, m};
  }
};

// A broker outage: one line when it starts (not one per event), attempts on
// the link's own timer with the back-off, and once the broker is back the
// link reconnects and says "online" with no event to carry it.
TEST(DurerMqttConnect, ABrokerThatComesBackIsReconnectedOnTheTimerAndToldOnline) {
  LinkWithAnOutage link;
  auto [broker, clock, down, m] = link.parts();
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  for (int i = 0; i < 5; ++i) m.publish_event(Json::object({{"n", i}}));
  EXPECT_EQ(count_of(cap, "mqtt_connection_error", core::logging::ERROR), 1);
  // The timer tries again after 1, 3, 7 and 15 s (the back-off doubles),
  // quietly: no more than five attempts in 15 ticks.
  for (int s = 1; s <= 15; ++s) {
    clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the tick's turn
    ASSERT_TRUE(clock.wait_for_waiters(1));
  }
  const int attempts = count_of(cap, "mqtt_connection_error");
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 5);
  EXPECT_EQ(count_of(cap, "mqtt_connection_error", core::logging::ERROR), 1);
  down = false;
  for (int s = 0; s < 40 && !m.connected(); ++s) {
    clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(clock.wait_for_waiters(1));
  }
  ASSERT_TRUE(eventually([&] { return m.connected(); }));
  ASSERT_TRUE(broker.wait_until([&] { return !broker.published_on("t/machines/M-1/status").empty(); }));
  EXPECT_EQ(broker.published_on("t/machines/M-1/status").back().payload, "online");
  EXPECT_TRUE(broker.published_on("t/machines/M-1/events").empty()) << "no event carried the reconnect";
  ASSERT_TRUE(eventually([&] { return count_of(cap, "mqtt_outage_ended", core::logging::INFO) == 1; }));
  EXPECT_EQ(count_of(cap, "mqtt_connection_error", core::logging::ERROR), 1);
  m.close();
}

// Fails the link's attempts on its own timer, one a minute of fake time,
// until the back-off has reached its longest step.
void fail_until_the_longest_backoff(DurerMqtt& m, core::FakeClock& clock, const core::logging::ScopedCapture& cap) {
  m.publish_event(Json::object({{"n", 0}}));  // the first attempt, and the timer
  ASSERT_EQ(count_of(cap, "mqtt_connection_error"), 1);
  // 1, 2, 4, 8, 16, 32, then 60 s: seven failures arm the longest.
  for (int failures = 2; failures <= 7; ++failures) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(MQTT_RECONNECT_BACKOFF_MAX);
    ASSERT_TRUE(eventually([&] { return count_of(cap, "mqtt_connection_error") == failures; })) << failures;
  }
  ASSERT_TRUE(clock.wait_for_waiters(1));
}

// Ticks the fake clock a second at a time, up to `seconds`, until `done`.
template <class Pred>
bool within_fake_seconds(core::FakeClock& clock, int seconds, Pred done) {
  for (int s = 0; s < seconds && !done(); ++s) {
    if (!clock.wait_for_waiters(1)) return false;
    clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the tick's turn
  }
  return eventually(done, std::chrono::seconds(2));
}

// A network thread that cannot be started (no task left in the unit's pids cgroup, here a task
// limit of an account of no privilege) costs one failed connect and its one line: the timer's
// next attempt, a back-off later, is connected, where the link used to wait on the open socket
// for a CONNACK nothing read. In a child of its own.
TEST(DurerMqttConnect, AReaderThreadThatCannotStartCostsOneFailedConnectAndTheNextTickConnects) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int code = [] {
      cloud::mqtt::testing::FakeBroker broker;
      auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1","topic_prefix":"t"})"));
      (*block)["port"] = broker.port();
      core::FakeClock clock;
      DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), with_block(block, &clock));
      core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
      m.publish_event(Json::object({{"n", 1}}));  // connects, and starts the link's timer
      if (!eventually([&] { return m.connected(); })) return 2;
      rlimit tasks{};
      if (!talvenor::testing::hold_no_tasks(&tasks)) return 3;
      broker.close_session(1);  // its network thread ends with the connection
      if (!eventually([&] { return !m.connected(); })) return 6;
      // The timer's attempt meets the limit.
      if (!within_fake_seconds(clock, 10, [&] { return count_of(cap, "mqtt_connection_error") == 1; })) return 7;
      if (!talvenor::testing::lift_task_limit(tasks)) return 8;
      // Back within one reconnect interval of the failure.
      const int interval_s = static_cast<int>(MQTT_RECONNECT_BACKOFF_FIRST.count()) * 2 + 1;
      if (!within_fake_seconds(clock, interval_s, [&] { return m.connected(); })) return 9;
      if (count_of(cap, "mqtt_connection_error", core::logging::ERROR) != 1) return 10;
      if (count_of(cap, "mqtt_connack_timeout") != 0) return 11;
      m.close();
      return 0;
    }();
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A CONNACK clears the wait of an earlier back-off: a drop right after a
// reconnect is retried on the next tick, not a minute later.
TEST(DurerMqttConnect, AConnackClearsTheWaitOfAnEarlierBackoff) {
  LinkWithAnOutage link;
  auto [broker, clock, down, m] = link.parts();
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  fail_until_the_longest_backoff(m, clock, cap);
  down = false;
  clock.advance(MQTT_RECONNECT_BACKOFF_MAX);  // this attempt arms another minute, and succeeds
  ASSERT_TRUE(eventually([&] { return m.connected(); }));
  broker.close_session();
  ASSERT_TRUE(eventually([&] { return !m.connected(); }));
  EXPECT_TRUE(within_fake_seconds(clock, 3, [&] { return broker.session(2) && broker.session(2)->connect; }))
      << "the drop waited out the back-off armed before the CONNACK";
  ASSERT_TRUE(eventually([&] { return m.connected(); }));
  m.close();
}

// A new broker address is tried at once, whatever the old one had armed.
TEST(DurerMqttConnect, ANewBrokerAddressClearsTheWaitOfTheOldOnesBackoff) {
  cloud::mqtt::testing::FakeBroker broker;
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"old-broker.invalid","topic_prefix":"t"})"));
  core::FakeClock clock;
  auto o = with_block(block, &clock);
  o.transport_guard = [](const std::string& host) {
    if (host != "127.0.0.1") throw core::ConnectionError("[Errno -2] Name or service not known");
  };
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), o);
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  fail_until_the_longest_backoff(m, clock, cap);
  *block = Json::parse(R"({"host":"127.0.0.1","topic_prefix":"t"})");
  (*block)["port"] = broker.port();
  EXPECT_TRUE(within_fake_seconds(clock, 3, [&] { return m.connected(); }))
      << "the new broker waited out the old one's back-off";
  m.close();
}

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    n += std::getline(comm, line) && line == name;
  }
  return n;
}

// A close that meets the timer's own attempt on its way in ends the timer for
// good: that attempt starts no second timer, which nothing would stop.
TEST(DurerMqttConnect, ACloseDuringTheTimersAttemptLeavesNoTimerRunning) {
  cloud::mqtt::testing::FakeBroker broker;
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1","topic_prefix":"t"})"));
  (*block)["port"] = broker.port();
  core::FakeClock clock;
  std::atomic<bool> hold{false}, held{false}, release{false};
  auto o = with_block(block, &clock);
  o.machine_settings = [&, block]() -> std::optional<Json> {
    if (hold.load() && std::this_thread::get_id() != main_thread) {
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Json::object({{"mqtt", *block}});
  };
  o.transport_guard = [](const std::string&) { throw core::ConnectionError("[Errno 111] Connection refused"); };
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), o);
  m.publish_event(Json::object({{"n", 1}}));  // fails, and starts the timer
  ASSERT_TRUE(eventually([] { return threads_named("mqtt_reconnect") == 1; }));
  hold = true;
  for (int s = 0; s < 120 && !held; ++s) {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(held) << "the timer never made an attempt";
  std::thread closer([&] { m.close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the close waits for the timer
  release = true;
  closer.join();
  EXPECT_EQ(threads_named("mqtt_reconnect"), 0);
}

// Beside a broker that drops every SYN a connect waits its whole time-out:
// the link's end (its destructor, or close) ends the connect under way at
// once instead, and counts it as no failed attempt.
TEST(DurerMqttConnect, TheLinksEndEndsAConnectUnderWayBesideABrokerThatDropsEverySyn) {
  const struct {
    const char* what;
    bool on_timer;  // the reconnect timer's connect, ended by the destructor; else a status's, ended by close
  } rows[] = {{"the reconnect timer's connect, then the link goes", true},
              {"a status's connect on another thread, then close", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    talvenor::testing::TcpBlackhole broker;
    ASSERT_TRUE(broker.ready()) << "the listener's queue could not be filled";
    auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1"})"));
    (*block)["port"] = broker.port();
    core::FakeClock clock;
    auto o = with_block(block, &clock);
    std::atomic<int> guarded{0};
    // The timer's row: the first connect is refused at once, so the timer makes the next.
    o.transport_guard = [&guarded, on_timer = row.on_timer](const std::string&) {
      if (on_timer && guarded.fetch_add(1) == 0) throw core::ConnectionError("[Errno 111] Connection refused");
    };
    o.connect_timeout = std::chrono::seconds(10);
    core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
    auto m = std::make_unique<DurerMqtt>(Json::parse(R"({"machine_id":"M-1"})"), o);
    std::thread status;
    if (row.on_timer) {
      m->publish_event(Json::object({{"n", 1}}));  // refused, and starts the timer
      ASSERT_EQ(count_of(cap, "mqtt_connection_error"), 1);
      for (int s = 0; s < 120 && count_of(cap, "mqtt_connecting") < 2; ++s) {
        ASSERT_TRUE(clock.wait_for_waiters(1));
        clock.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      status = std::thread([&] { m->set_status("online"); });
    }
    ASSERT_TRUE(eventually([&] { return count_of(cap, "mqtt_connecting") == (row.on_timer ? 2 : 1); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the wait for the SYN-ACK
    const auto start = std::chrono::steady_clock::now();
    if (row.on_timer) {
      m.reset();
    } else {
      m->close();
      status.join();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the connect's time-out is 10 s";
    EXPECT_EQ(count_of(cap, "mqtt_connect_abandoned", core::logging::INFO), 1) << ::testing::PrintToString(events_of(cap));
    EXPECT_EQ(count_of(cap, "mqtt_connection_error"), row.on_timer ? 1 : 0);
    EXPECT_EQ(threads_named("mqtt_reconnect"), 0);
  }
}

// A malformed block is refused where it is read, with one warning naming the
// member; the configuration in force (none, or the connected one) stays.
TEST(DurerMqttConfig, AMalformedBlockIsRefusedAndTheConfigurationInForceStays) {
  const struct {
    const char* block;
    const char* member;
  } cases[] = {{R"({"host":["a"],"port":1e30})", "host"},
               {R"({"host":"127.0.0.1","port":1e30})", "port"},
               {R"({"host":"127.0.0.1","port":70000})", "port"},
               {R"({"host":"127.0.0.1","keepalive_sec":"x"})", "keepalive_sec"},
               {R"({"host":"127.0.0.1","username":5})", "username"},
               {R"({"host":"127.0.0.1","jwt_token":{"a":1}})", "jwt_token"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(malformed_mqtt_member(Json::parse(c.block)).value_or("").rfind(c.member, 0), 0u);
    auto block = std::make_shared<Json>(Json::parse(c.block));
    DurerMqtt fresh(Json::parse(R"({"machine_id":"M-1"})"), with_block(block));
    core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
    EXPECT_FALSE(fresh.enabled()) << "nothing in force yet";
    EXPECT_FALSE(fresh.enabled());
    ASSERT_EQ(count_of(cap, "mqtt_settings_refused", core::logging::WARNING), 1);
    EXPECT_EQ(cap.records()[0].fields[0].second, c.member);
  }
  for (const char* sound : {R"({"host":"h","port":"8883","keepalive_sec":0,"tls":1,"ca_cert_pem":null})", "{}"})
    EXPECT_EQ(malformed_mqtt_member(Json::parse(sound)), std::nullopt) << sound;

  cloud::mqtt::testing::FakeBroker broker;
  auto block = std::make_shared<Json>(Json::parse(R"({"host":"127.0.0.1","topic_prefix":"t"})"));
  (*block)["port"] = broker.port();
  DurerMqtt m(Json::parse(R"({"machine_id":"M-1"})"), with_block(block));
  m.set_status("online");
  ASSERT_TRUE(eventually([&] { return m.connected(); }));
  (*block)["host"] = Json::array({"a"});
  core::logging::ScopedCapture cap(MQTT_CLIENT_LOGGER);
  for (int i = 0; i < 3; ++i) m.publish_event(Json::object({{"n", i}}));
  EXPECT_EQ(count_of(cap, "mqtt_settings_refused", core::logging::WARNING), 1);
  EXPECT_EQ(count_of(cap, "mqtt_config_changed_reconnecting"), 0);
  ASSERT_TRUE(broker.wait_until([&] { return broker.published_on("t/machines/M-1/events").size() == 3; }));
  EXPECT_TRUE(m.connected());
  m.close();
}

}  // namespace
}  // namespace talvenor::durer_v2
