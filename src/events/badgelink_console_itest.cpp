// The badge link console client behind a real hub and mosquitto: a dropped
// credential's "badgelink" event is stored by the hub, and a console nudge
// puts its progress stages on the broker as "badgelink_link" events. The live
// sessions' reports (a badge's clock anomaly, a retired badge) reach the broker
// through the client too.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_durer_fake.h"
#include "badge/link/badgelink_progress.h"
#include "badge/link/badgelink_sessions_detail.h"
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

constexpr const char* kPrefix = "bltest";

// The hub hands badge link commands to this fixture's anchor through the view made in make_hub.
// Each hub is local to its test while the anchor is a member, so the anchor outlives the hub, and
// a test that gives it a pointer to the hub must shut it down first.
class BadgelinkConsole : public ::talvenor::cloud::mqtt::testing::MosquittoSuite {
 protected:
  std::unique_ptr<EventProcessor> make_hub(const std::string& machine_id) {
    const Json block = {{"host", "127.0.0.1"},       {"port", broker_->plain_port()},
                        {"username", Mosquitto::USERNAME}, {"password", Mosquitto::PASSWORD},
                        {"topic_prefix", kPrefix},   {"transport", "tcp"},
                        {"keepalive_sec", 30}};
    rig.machine_info["machine_id"] = machine_id;
    Dependencies d = rig.dependencies();
    d.make_mqtt = testing::durer_mqtt_factory(block);
    auto view = std::make_shared<BadgeLinkAgentView>();
    // The hub passes in its own publish function, so the stages of a nudge go to the broker
    // without an event sink on the anchor.
    view->handle_commands_nudge = [this](const Json& c, const std::function<void(const Json&)>& publish) {
      return anchor.handle_commands_nudge(c, publish);
    };
    view->drop_credential = [this](const std::string& reason) { return anchor.drop_credential(reason); };
    view->event_type = std::string(badge::badgelink_progress::EVENT_TYPE);
    // Returns the same view on every call, so the hub keeps reaching the same anchor.
    d.badgelink_agent = [view] { return view; };
    auto hub = rig.make_hub(d);
    hub->mqtt()->set_status("online");
    for (int i = 0; i < 500 && !hub->mqtt()->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(hub->mqtt()->connected());
    // Being connected does not yet mean being subscribed. A command published before the broker
    // has logged the commands topic could be missed, and the test would then wait for an answer in
    // vain.
    EXPECT_TRUE(broker_->wait_for_log("machines/" + machine_id + "/commands"));
    return hub;
  }
  // For example, "m-bl-nudge" and "events" give "bltest/machines/m-bl-nudge/events".
  static std::string topic(const std::string& machine_id, const std::string& leaf) {
    return std::string(kPrefix) + "/machines/" + machine_id + "/" + leaf;
  }
  // Counts how often the broker's log names the topic followed by " (QoS". The whole log is
  // searched, so the number means something only against an earlier count.
  static std::size_t subscriptions(const std::string& t) {
    const std::string log = broker_->log();
    const std::string needle = t + " (QoS";
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Starts a subscriber and returns once the log shows one more subscription than before, or after
  // 10 s without one. So call it before whatever sets off the messages. The future yields the
  // output after count messages or timeout_sec; as it comes from std::async, destroying it also
  // waits for the subscriber to end.
  static std::future<std::string> subscribe(const std::string& t, int count, int timeout_sec) {
    const std::size_t before = subscriptions(t);
    // t is a reference to the caller's string, which may be a temporary, so the thread takes a
    // copy.
    auto f = std::async(std::launch::async, [t, count, timeout_sec] { return broker_->subscribe_once(t, count, timeout_sec); });
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && subscriptions(t) <= before;) {
      std::this_thread::sleep_for(5ms);
    }
    return f;
  }
  static std::vector<Json> payloads(const std::string& output) {
    std::vector<Json> out;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      // Lines that do not start with the prefix are the tool's own notes and are dropped. A
      // payload that is not JSON throws here and so fails the test.
      if (line.rfind(kPrefix, 0) == 0 && space != std::string::npos) out.push_back(Json::parse(line.substr(space + 1)));
    }
    return out;
  }

  testing::PipelineRig rig;
  durer::Anchor anchor;
};

// The command travels from the broker through the hub and the view to the anchor, which drops its
// credential. The answer comes back on the diagnostics topic, while the event goes through the
// sink into the hub's database.
TEST_F(BadgelinkConsole, ADroppedCredentialIsStoredAsABadgelinkEvent) {
  auto hub = make_hub("m-bl-drop");
  EventProcessor* h = hub.get();
  durer::EventSink sink;
  // The sink holds a bare pointer to the hub, so the anchor must have stopped using it before the
  // hub is destroyed.
  sink.add_event = [h](const Json& data, const std::string& type, const Json& before, const Json& after) {
    h->add_event(data, type, before, after);
  };
  anchor.attach_events(sink);
  durer::test::Org org;
  anchor.apply_token_response(org.response(org.block()), org.store);
  // There must be a credential to drop, or the rest would prove nothing.
  ASSERT_NE(anchor.current(), nullptr);

  auto acks = subscribe(topic("m-bl-drop", "diagnostics"), 1, 15);
  ASSERT_EQ(broker_->publish(topic("m-bl-drop", "commands"),
                             R"({"command": "badgelink_drop_credential", "request_id": "d1"})", false, 1),
            0);
  // Waits for the answer, so the drop has been handled before the anchor is shut down and the rows
  // are read.
  const std::vector<Json> got = payloads(acks.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["dropped"], true);
  anchor.shutdown();  // the event worker has handed the event on
  bool stored = false;
  // Other rows may be stored as well, so one match is enough. The quotes in the search text make
  // it match a whole JSON string, not a part of a longer one.
  for (const Event& row : rig.rows()) {
    if (row.data && (*row.data)["event_type"] == "badgelink" &&
        row.data->dump().find("\"credential_dropped\"") != std::string::npos &&
        row.data->dump().find("the organisation blocked this machine") != std::string::npos) {
      stored = true;
    }
  }
  EXPECT_TRUE(stored);
  hub->shutdown(10.0);
}

TEST_F(BadgelinkConsole, ANudgePublishesItsStagesLive) {
  auto hub = make_hub("m-bl-nudge");
  durer::test::Org org;
  anchor.apply_token_response(org.response(org.block()), org.store);
  // Both subscriptions stand before the one command is sent, since its stages and its answer go to
  // different topics.
  auto events = subscribe(topic("m-bl-nudge", "events"), 2, 15);
  auto acks = subscribe(topic("m-bl-nudge", "diagnostics"), 1, 15);
  ASSERT_EQ(broker_->publish(topic("m-bl-nudge", "commands"),
                             R"({"command": "badgelink_commands", "request_id": "n1", "mac": "aa:bb:cc:dd:ee:ff", "ask": "q7"})",
                             false, 1),
            0);
  const std::vector<Json> ack = payloads(acks.get());
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0]["request_id"], "n1");
  // No live session was opened for this badge, and the answer says so.
  EXPECT_EQ(ack[0]["session"], false);
  const std::vector<Json> steps = payloads(events.get());
  ASSERT_EQ(steps.size(), 2u);
  for (const Json& s : steps) {
    EXPECT_EQ(s["event_type"], "badgelink_link");
    // The address was sent in lower case with colons; the stages carry it in upper case without
    // them.
    EXPECT_EQ(s["event"]["mac"], "AABBCCDDEEFF");
    EXPECT_EQ(s["event"]["ask"], "q7");
  }
  EXPECT_EQ(steps[0]["event"]["stage"], "received");
  EXPECT_EQ(steps[1]["event"]["stage"], "waiting");  // no carriage path in this process
  hub->shutdown(10.0);
}

// "badge_clock_desync" once per finding and hour on a fake clock, a different
// finding at once; then "retired_badge_refused".
TEST_F(BadgelinkConsole, LiveSessionReportsReachTheBroker) {
  namespace sessions = badge::badgelink_sessions;
  auto hub = make_hub("m-bl-sess");
  EventProcessor* h = hub.get();
  durer::EventSink sink;
  sink.add_event = [h](const Json& data, const std::string& type, const Json& before, const Json& after) {
    h->add_event(data, type, before, after);
  };
  anchor.attach_events(sink);
  core::FakeClock clock;
  // A report goes from this state to the anchor, through the sink to the hub and on to the broker.
  // The state uses the clock, which is declared before it and so outlives it.
  sessions::State st(sessions::StateOptions{
      .clock = &clock, .report = [this](const std::string& change, const Json& fields) { anchor.report(change, fields); }});

  // Five reports are made below and one is held back, so four arrive. Were the repeat let through,
  // the first four would all be clock events and the check of the last one would fail.
  auto events = subscribe(topic("m-bl-sess", "events"), 4, 20);
  const std::string mac = "A0:01:02:03:04:05";
  st._report_clock(mac, std::nullopt, "session", 2);
  st._report_clock(mac, std::nullopt, "session", 2);  // the same finding within the hour
  st._report_clock(mac, std::nullopt, "session", 3);  // another finding: at once
  // One second more than the hour, so that the same finding counts as new again.
  clock.advance(3601s);
  st._report_clock(mac, std::nullopt, "session", 3);  // the hour has passed
  st._retired_seen(badge::badgelink_transport::mac_key(mac), "logon");

  const std::vector<Json> got = payloads(events.get());
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> changes;
  for (const Json& e : got) changes.push_back(e["event"]["change"].get<std::string>());
  EXPECT_EQ(changes, (std::vector<std::string>{"badge_clock_desync", "badge_clock_desync", "badge_clock_desync",
                                               "retired_badge_refused"}));
  EXPECT_EQ(got[0]["event"]["flag_names"], (Json::array({"ahead"})));
  // The findings act as bit flags: 2 gave only "ahead", and 3, which is 2 + 1, adds "needs_fresh"
  // in front of it.
  EXPECT_EQ(got[1]["event"]["flag_names"], (Json::array({"needs_fresh", "ahead"})));
  EXPECT_EQ(got[0]["event"]["badge_mac"], mac);
  // The retired badge is reported with its address bytes reversed and without colons:
  // A0:01:02:03:04:05 becomes 0504030201A0. The clock events keep the address as it was given.
  EXPECT_EQ(got[3]["event"]["mac"], "0504030201A0");
  EXPECT_EQ(got[3]["event"]["where"], "logon");
  // Stopped before the hub, because the sink still holds the hub's pointer.
  anchor.shutdown();
  hub->shutdown(10.0);
}

}  // namespace
}  // namespace talvenor::events
