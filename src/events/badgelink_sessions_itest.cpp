// The badge link live sessions' console events behind a real hub and mosquitto:
// a badge's clock anomaly ("badge_clock_desync", once per finding and hour on a
// fake clock, a different finding at once) and a retired badge
// ("retired_badge_refused") reach the broker's events topic.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "badge/badgelink_durer.h"
#include "badge/badgelink_sessions_detail.h"
#include "core/clock_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "tests/fixtures/mosquitto_suite.h"
#include "tests/fixtures/mqtt_mosquitto.h"

namespace talvenor::events {
namespace {

using namespace std::chrono_literals;
using cloud::mqtt::testing::Mosquitto;
namespace durer = badge::badgelink_durer;
namespace sessions = badge::badgelink_sessions;

constexpr const char* kPrefix = "blsess";

class BadgelinkSessionEvents : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  // Comes back once the client is connected and the broker's log names this machine's commands
  // topic, so a test starts with a live session. The checks are EXPECT because gtest's ASSERT
  // cannot be used in a function that returns a value; a failed connection therefore marks the
  // test failed but lets it run on.
  std::unique_ptr<EventProcessor> make_hub(const std::string& machine_id) {
    const Json block = {{"host", "127.0.0.1"},       {"port", broker_->plain_port()},
                        {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD},
                        {"topic_prefix", kPrefix},   {"transport", "tcp"},
                        {"keepalive_sec", 30}};
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block);
    auto hub = rig.make_hub(d);
    hub->mqtt()->set_status("online");
    // Polls for at most 500 x 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hub->mqtt()->connected());
    EXPECT_TRUE(broker_->wait_for_log("machines/" + machine_id + "/commands"));
    return hub;
  }
  // Counts how often the broker's log shows the topic followed by " (QoS". A count is needed
  // rather than a plain search, because an earlier subscription to the same topic stays in the
  // log.
  static std::size_t subscriptions(const std::string& t) {
    const std::string log = broker_->log();
    const std::string needle = t + " (QoS";
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Takes the count first, starts the subscriber, then waits until the count has risen, so that
  // events sent after the return are not missed. After 10 seconds it returns regardless; a late
  // subscriber then shows up as too few messages in the test.
  static std::future<std::string> subscribe(const std::string& t, int count, int timeout_sec) {
    const std::size_t before = subscriptions(t);
    // The async policy matters: a deferred task would not start before get(), and the wait below
    // would run its full 10 seconds. The topic is captured by value since the caller's string is a
    // temporary that is gone before the task ends.
    auto f = std::async(std::launch::async,
                        [t, count, timeout_sec] { return broker_->subscribe_once(t, count, timeout_sec); });
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && subscriptions(t) <= before;) {
      std::this_thread::sleep_for(5ms);
    }
    return f;
  }
  // Expects lines of the form "blsess/machines/m-bl-sess/events {...}" and cuts at the first
  // space, as later spaces belong to the JSON. Lines without the prefix are skipped; a prefixed
  // line whose rest is not JSON throws and fails the test.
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

  testing::PipelineRig rig;
  durer::Anchor anchor;
  core::FakeClock clock;
};

TEST_F(BadgelinkSessionEvents, ClockAnomaliesAndRetiredBadgesReachTheBroker) {
  auto hub = make_hub("m-bl-sess");
  EventProcessor* h = hub.get();
  durer::EventSink sink;
  // The sink keeps a bare pointer to the hub, while the anchor is a fixture member and outlives
  // the local hub. This is why the anchor is shut down before the hub at the end.
  sink.add_event = [h](const Json& data, const std::string& type, const Json& before, const Json& after) {
    h->add_event(data, type, before, after);
  };
  anchor.attach_events(sink);
  sessions::State st(sessions::StateOptions{
      .clock = &clock, .report = [this](const std::string& change, const Json& fields) {
        anchor.report(change, fields);
      }});

  // Five reports follow but four messages are awaited, since the repeated one must be held back.
  auto events = subscribe(std::string(kPrefix) + "/machines/m-bl-sess/events", 4, 20);
  const std::string mac = "A0:01:02:03:04:05";
  st._report_clock(mac, std::nullopt, "session", 2);
  st._report_clock(mac, std::nullopt, "session", 2);  // the same finding within the hour
  st._report_clock(mac, std::nullopt, "session", 3);  // another finding: at once
  clock.advance(3601s);
  st._report_clock(mac, std::nullopt, "session", 3);  // the hour has passed
  st._retired_seen(badge::badgelink_transport::mac_key(mac), "logon");

  const std::vector<Json> got = payloads(events.get());
  // ASSERT, because the lines below index up to the fourth message and would read past the end of
  // a shorter list.
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> changes;
  for (const Json& e : got) changes.push_back(e["event"]["change"].get<std::string>());
  const std::vector<std::string> clock_changes(3, "badge_clock_desync");
  EXPECT_EQ(std::vector<std::string>(changes.begin(), changes.begin() + 3), clock_changes);
  EXPECT_EQ(changes[3], "retired_badge_refused");
  // The last argument of _report_clock is a set of bits: 2 gives only "ahead", while 3 (1 + 2)
  // gives "needs_fresh" and "ahead".
  EXPECT_EQ(got[0]["event"]["flag_names"], (Json::array({"ahead"})));
  EXPECT_EQ(got[1]["event"]["flag_names"], (Json::array({"needs_fresh", "ahead"})));
  EXPECT_EQ(got[0]["event"]["badge_mac"], mac);
  // The retired badge is named by its key: the six bytes reversed and without colons, so
  // A0:01:02:03:04:05 becomes 0504030201A0. The clock events carry the colon form.
  EXPECT_EQ(got[3]["event"]["mac"], "0504030201A0");
  EXPECT_EQ(got[3]["event"]["where"], "logon");
  anchor.shutdown();
  hub->shutdown(10.0);
}

}  // namespace
}  // namespace talvenor::events
