// Badge link console commands over a fake badge link agent.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logging_fake.h"
#include "core/threads.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"

namespace talvenor::events {
namespace {

using testing::FakeMqttClient;
using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }
const std::pair<std::size_t, std::size_t> kIdle{0, 0};

// The agent's side: records what it was asked, answers what the test sets,
// and can hold every relay until released.
struct FakeAgent {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int held = 0;
  std::vector<Json> enroll_calls;
  std::vector<Json> nudge_calls;
  std::vector<std::string> threads;
  std::vector<std::string> drop_reasons;
  Json answer = obj(R"({"status": "ok"})");
  std::vector<Json> steps;  // published by each nudge
  bool throw_text = false;
  bool credential = true;
  int cancels = 0;
  bool cancel_releases = false;  // the cancel ends held relays

  Json wait_and_answer(std::vector<Json>& calls, const Json& command) {
    std::unique_lock lock(mu);
    calls.push_back(command);
    threads.push_back(core::current_thread_name());
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    --held;
    if (throw_text) throw std::runtime_error("agent broke");
    return answer;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
  bool wait_held(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held >= n; });
  }

  std::shared_ptr<const BadgeLinkAgentView> view() {
    auto v = std::make_shared<BadgeLinkAgentView>();
    v->handle_enroll_relay = [this](const Json& c) { return wait_and_answer(enroll_calls, c); };
    v->handle_commands_nudge = [this](const Json& c, const std::function<void(const Json&)>& publish) {
      std::vector<Json> to_publish;
      {
        std::lock_guard lock(mu);
        to_publish = steps;
      }
      for (const Json& s : to_publish) publish(s);
      return wait_and_answer(nudge_calls, c);
    };
    v->cancel = [this] {
      bool release_now = false;
      {
        std::lock_guard lock(mu);
        ++cancels;
        release_now = cancel_releases;
      }
      if (release_now) release();
    };
    v->drop_credential = [this](const std::string& reason) {
      std::lock_guard lock(mu);
      drop_reasons.push_back(reason);
      if (throw_text) throw std::runtime_error("agent broke");
      const bool had = credential;
      credential = false;
      return had;
    };
    return v;
  }
};

class BadgeLinkCommandsTest : public ::testing::Test {
 protected:
  void make(bool with_agent = true) {
    Dependencies d = rig.dependencies();
    if (with_agent) d.badgelink_agent = [this] { return agent.view(); };
    hub = rig.make_hub(std::move(d));
    client = rig.last_mqtt();
  }
  // The acknowledgements published so far, after waiting for `n` of them.
  std::vector<Json> acks(std::size_t n) {
    EXPECT_TRUE(client->wait_for_diagnostics(n)) << "waited for " << n;
    return client->diagnostics();
  }
  void wait_idle() {
    for (int i = 0; i < 1000 && hub->badgelink_jobs() != kIdle; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  FakeAgent agent;
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<FakeMqttClient> client;
};

TEST(BadgeLinkAck, ResultRecordToAcknowledgement) {
  const struct {
    const char* result;
    const char* status;
    const char* extra;
  } cases[] = {
      {R"({"status": "error", "error": "unreachable", "session": false})", "error",
       R"({"error": "unreachable", "session": false})"},
      {R"({"status": "ok", "session": false})", "ok", R"({"session": false})"},
      {R"({"status": "ok", "session": "usb", "ran": 2, "held": true})", "ok", R"({"session": "usb", "ran": 2, "held": true})"},
      {R"({"error": "code_not_entered"})", "error", R"({"error": "code_not_entered"})"},
      {R"({})", "error", R"({})"},
      {R"(null)", "error", R"({})"},
      {R"([1, 2])", "error", R"({})"},
      {R"({"status": 5, "x": 1})", "error", R"({"x": 1})"},
  };
  for (const auto& c : cases) {
    const auto [status, extra] = EventProcessor::badgelink_ack_of(obj(c.result));
    EXPECT_EQ(status, c.status) << c.result;
    EXPECT_EQ(extra, obj(c.extra)) << c.result;
  }
}

TEST_F(BadgeLinkCommandsTest, EnrollRelayOnItsWorkerWithTheAgentsAnswer) {
  make();
  agent.answer = obj(R"({"status": "error", "error": "bad_request", "message": "bad enroll_id or mac"})");
  const Json command = obj(R"({"command": "badge_enroll_relay", "request_id": "r1", "enroll_id": "E1",
                                "mac": "AABBCCDDEEFF", "hello": "AAE=", "expires_in": 60})");
  hub->_handle_mqtt_command(command);
  const Json ack = acks(1).at(0);
  EXPECT_EQ(ack["request_id"], "r1");
  EXPECT_EQ(ack["command"], "badge_enroll_relay");
  EXPECT_EQ(ack["status"], "error");
  EXPECT_EQ(ack["error"], "bad_request");
  EXPECT_EQ(ack["message"], "bad enroll_id or mac");
  std::lock_guard lock(agent.mu);
  ASSERT_EQ(agent.enroll_calls.size(), 1U);
  EXPECT_EQ(agent.enroll_calls[0], command);  // handed over unchanged
  EXPECT_EQ(agent.threads[0], "badge-enroll-relay");
}

TEST_F(BadgeLinkCommandsTest, NudgeProgressStepsPrecedeTheAcknowledgement) {
  make();
  agent.steps = {obj(R"({"mac": "AABBCCDDEEFF", "stage": "connecting", "ms": 1, "timestamp": 123.5})"),
                 obj(R"({"mac": "AABBCCDDEEFF", "stage": "ran", "ms": 9, "timestamp": 124.0, "ran": 2})")};
  agent.answer = obj(R"({"status": "ok", "session": "silent", "ran": 2, "held": true})");
  std::atomic<std::size_t> events_at_ack{99};
  client->on_diagnostics = [&](const Json&) { events_at_ack = client->events().size(); };
  hub->_handle_mqtt_command(obj(R"({"command": "badgelink_commands", "request_id": 7, "mac": "AABBCCDDEEFF"})"));
  const Json ack = acks(1).at(0);
  EXPECT_EQ(ack["request_id"], 7);
  EXPECT_EQ(ack["status"], "ok");
  EXPECT_EQ(ack["session"], "silent");
  EXPECT_EQ(ack["ran"], 2);
  EXPECT_FALSE(ack.contains("status") && ack["status"] != "ok");
  EXPECT_EQ(events_at_ack.load(), 2U);
  const std::vector<Json> events = client->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0]["event_type"], "badgelink_link");
  EXPECT_EQ(events[0]["timestamp"], 123.5);
  EXPECT_EQ(events[1]["event"]["stage"], "ran");
  std::lock_guard lock(agent.mu);
  EXPECT_EQ(agent.threads.at(0), "badgelink-commands");
}

TEST_F(BadgeLinkCommandsTest, AgentFailuresBecomeInternal) {
  make();
  agent.throw_text = true;
  hub->_handle_mqtt_command(obj(R"({"command": "badge_enroll_relay", "request_id": "a"})"));
  hub->_handle_mqtt_command(obj(R"({"command": "badgelink_commands", "request_id": "b"})"));
  std::vector<Json> got = acks(2);
  ASSERT_EQ(got.size(), 2U);
  for (const Json& a : got) {
    EXPECT_EQ(a["status"], "error");
    EXPECT_EQ(a["error"], "internal");
    EXPECT_EQ(a["message"], "agent broke");
  }
  // The drop's failure reaches the dispatcher's own acknowledgement.
  const Json drop = testing::ack_of(*hub, *client, obj(R"({"command": "badgelink_drop_credential", "request_id": "c"})"));
  EXPECT_EQ(drop["status"], "error");
  EXPECT_EQ(drop["message"], "agent broke");
}

TEST_F(BadgeLinkCommandsTest, WithoutAnAgent) {
  make(false);
  hub->_handle_mqtt_command(obj(R"({"command": "badge_enroll_relay", "request_id": "a"})"));
  hub->_handle_mqtt_command(obj(R"({"command": "badgelink_commands", "request_id": "b"})"));
  std::vector<Json> got = acks(2);
  ASSERT_EQ(got.size(), 2U);
  std::set<std::string> ids;
  for (const Json& a : got) {
    ids.insert(a["request_id"].get<std::string>());
    EXPECT_EQ(a["status"], "error");
    EXPECT_EQ(a["error"], "internal");
    EXPECT_EQ(a["message"], "badge link agent unavailable");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));
  const Json drop = testing::ack_of(*hub, *client, obj(R"({"command": "badgelink_drop_credential", "request_id": "c"})"));
  EXPECT_EQ(drop["command"], "badgelink_drop_credential");
  EXPECT_EQ(drop["status"], "error");
  EXPECT_EQ(drop["message"], "badge link agent unavailable");
}

TEST_F(BadgeLinkCommandsTest, CloudSyncOffAtWorkerStartGivesSilence) {
  make();
  rig.allowed = false;
  hub->_handle_mqtt_command(obj(R"({"command": "badge_enroll_relay", "request_id": "a"})"));
  hub->_handle_mqtt_command(obj(R"({"command": "badgelink_commands", "request_id": "b"})"));
  wait_idle();
  EXPECT_EQ(client->diagnostics_count(), 0U);
  EXPECT_TRUE(cap.contains("badge_enroll_relay ignored: cloud sync is off"));
  EXPECT_TRUE(cap.contains("badgelink_commands ignored: cloud sync is off"));
  std::lock_guard lock(agent.mu);
  EXPECT_TRUE(agent.enroll_calls.empty());
  EXPECT_TRUE(agent.nudge_calls.empty());
}

TEST_F(BadgeLinkCommandsTest, DropIsAcknowledgedTrueThenFalse) {
  make();
  for (const bool want : {true, false}) {
    const Json a = testing::ack_of(*hub, *client, obj(R"({"command": "badgelink_drop_credential", "request_id": "d"})"));
    EXPECT_EQ(a["status"], "ok");
    EXPECT_EQ(a["dropped"], want);
  }
  std::lock_guard lock(agent.mu);
  EXPECT_EQ(agent.drop_reasons, (std::vector<std::string>{"the organisation blocked this machine",
                                                         "the organisation blocked this machine"}));
}

TEST_F(BadgeLinkCommandsTest, BoundedWorkersRefuseTheRestAtOnce) {
  make();
  agent.hold = true;
  const std::size_t total = BADGELINK_WORKERS_MAX + BADGELINK_WAITING_MAX + 2;
  for (std::size_t i = 0; i < total; ++i) {
    Json c = obj(i % 2 ? R"({"command": "badgelink_commands"})" : R"({"command": "badge_enroll_relay"})");
    c["request_id"] = static_cast<int>(i);
    hub->_handle_mqtt_command(c);
  }
  ASSERT_TRUE(agent.wait_held(static_cast<int>(BADGELINK_WORKERS_MAX)));
  EXPECT_EQ(hub->badgelink_jobs(), std::make_pair(BADGELINK_WORKERS_MAX, BADGELINK_WAITING_MAX));
  // The two beyond the bound are answered at once.
  std::vector<Json> early = acks(2);
  ASSERT_EQ(early.size(), 2U);
  for (const Json& a : early) {
    EXPECT_EQ(a["status"], "error");
    EXPECT_EQ(a["error"], "internal");
    EXPECT_EQ(a["message"], "too many badge link commands in progress");
    EXPECT_GE(a["request_id"].get<int>(), static_cast<int>(BADGELINK_WORKERS_MAX + BADGELINK_WAITING_MAX));
  }
  EXPECT_TRUE(cap.contains("too many badge link commands in progress"));
  agent.release();
  std::vector<Json> all = acks(total);
  ASSERT_EQ(all.size(), total);
  std::set<int> ids;
  for (const Json& a : all) EXPECT_TRUE(ids.insert(a["request_id"].get<int>()).second) << a.dump();
  EXPECT_EQ(ids.size(), total);
  wait_idle();
  EXPECT_EQ(hub->badgelink_jobs(), kIdle);
  // Every relay within the bound reached the agent once; the two beyond it never did.
  std::lock_guard lock(agent.mu);
  std::set<int> called;
  for (const auto* calls : {&agent.enroll_calls, &agent.nudge_calls})
    for (const Json& c : *calls) EXPECT_TRUE(called.insert(c["request_id"].get<int>()).second);
  EXPECT_EQ(called.size(), BADGELINK_WORKERS_MAX + BADGELINK_WAITING_MAX);
  EXPECT_EQ(*called.rbegin(), static_cast<int>(BADGELINK_WORKERS_MAX + BADGELINK_WAITING_MAX - 1));
}

// The relays the stopping pipeline counted as not run, from its info lines.
std::size_t relays_not_run(const core::logging::ScopedCapture& cap) {
  const std::string tail = " badge link commands not run: the pipeline is stopping";
  std::size_t n = 0;
  for (const std::string& m : cap.messages()) {
    if (m.ends_with(tail)) n += std::stoul(m.substr(0, m.size() - tail.size()));
  }
  return n;
}

TEST_F(BadgeLinkCommandsTest, ShutdownWhileRelaysArriveLeavesNoWorker) {
  // Every relay either reached the agent or was counted as not run; none is
  // left running or waiting once the shutdown and the sender are done.
  std::size_t sent = 0;
  for (int round = 0; round < 20; ++round) {
    make();
    std::thread sender([&] {
      for (int i = 0; i < 20; ++i) {
        Json c = obj(R"({"command": "badgelink_commands"})");
        c["request_id"] = i;
        hub->_handle_mqtt_command(c);
      }
    });
    std::thread stopper([&] { hub->shutdown(5.0); });
    sender.join();
    stopper.join();
    sent += 20;
    EXPECT_EQ(hub->badgelink_jobs(), kIdle) << "round " << round;
    hub.reset();  // joins what is left: nothing may outlive the hub
    client.reset();
    std::size_t ran = 0;
    {
      std::lock_guard lock(agent.mu);
      ran = agent.nudge_calls.size();
    }
    EXPECT_EQ(ran + relays_not_run(cap), sent) << "round " << round;
  }
}

// The hub's stop cancels its relays through the agent first: a relay that then
// ends is joined within the bound.
TEST_F(BadgeLinkCommandsTest, TheStopCancelsTheRelaysFirst) {
  make();
  {
    std::lock_guard lock(agent.mu);
    agent.hold = true;
    agent.cancel_releases = true;
  }
  hub->_handle_mqtt_command(obj(R"({"command": "badge_enroll_relay", "request_id": "r1"})"));
  ASSERT_TRUE(agent.wait_held(1));
  hub.reset();
  EXPECT_EQ(EventProcessor::outlived_relay_count(), 0u);
  std::lock_guard lock(agent.mu);
  EXPECT_EQ(agent.cancels, 1);
  EXPECT_EQ(agent.held, 0);
}

// A relay that outlives the bound: the hub's destructor returns at the bound, and
// the relay ends later without touching the hub.
TEST_F(BadgeLinkCommandsTest, ARelayOutlivingTheBoundDoesNotHoldTheHub) {
  Dependencies d = rig.dependencies();
  d.badgelink_agent = [this] { return agent.view(); };
  d.shutdown_join_sec = 0.05;
  hub = rig.make_hub(std::move(d));
  client = rig.last_mqtt();
  {
    std::lock_guard lock(agent.mu);
    agent.hold = true;
  }
  hub->_handle_mqtt_command(obj(R"({"command": "badge_enroll_relay", "request_id": "r1"})"));
  ASSERT_TRUE(agent.wait_held(1));
  std::future<void> gone = std::async(std::launch::async, [this] { hub.reset(); });
  const bool returned = gone.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  EXPECT_TRUE(returned);
  EXPECT_EQ(EventProcessor::outlived_relay_count(), returned ? 1u : 0u);
  agent.release();
  gone.wait();
  for (int i = 0; i < 2500 && EventProcessor::outlived_relay_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(EventProcessor::outlived_relay_count(), 0u);
  EXPECT_TRUE(cap.contains("badge link relays outlive the pipeline: badge-enroll-relay (tid "));
  EXPECT_TRUE(cap.contains("badge_enroll_relay ended after the pipeline stopped: not acknowledged (request_id=r1)"));
  EXPECT_TRUE(client->diagnostics().empty());  // no acknowledgement from a gone hub
}

}  // namespace
}  // namespace talvenor::events
