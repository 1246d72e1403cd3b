// The command queue, the dispatcher, acknowledgements and settings pushes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/logging_fake.h"
#include "core/threads.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "settings/settings_cache.h"

namespace talvenor::events {
namespace {

using testing::FakeMqttClient;
using testing::PipelineRig;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1760000000;

Json obj(std::string_view text) { return Json::parse(text); }

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.set_time(static_cast<double>(kNow) + 0.75);  // the fraction is cut
    hub = rig.make_hub();
    client = rig.last_mqtt();
  }
  Json ack_of(const Json& command) {
    const std::size_t before = client->diagnostics().size();
    hub->_handle_mqtt_command(command);
    const std::vector<Json> acks = client->diagnostics();
    EXPECT_EQ(acks.size(), before + 1) << command.dump();  // exactly one answer
    return acks.size() > before ? acks.back() : Json();
  }

  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<FakeMqttClient> client;
};

Json error_ack(const Json& request_id, const Json& command, const std::string& message) {
  Json a = Json::object();
  a["request_id"] = request_id;
  a["command"] = command;
  a["status"] = "error";
  a["timestamp"] = kNow;
  a["message"] = message;
  return a;
}

TEST_F(CommandsTest, NamesOutsideTheTableAreAnsweredUnknownWithWhatTheCommandCarried) {
  const std::string long_name(100000, 'c');
  struct Case {
    Json payload;
    Json expected;
  };
  const Case cases[] = {
      {obj(R"({"command": "nope", "request_id": "r1"})"), error_ack("r1", "nope", "Unknown command: nope")},
      {obj(R"({})"), error_ack(nullptr, "", "Unknown command: ")},
      {obj(R"({"request_id": "r2"})"), error_ack("r2", "", "Unknown command: ")},
      {obj(R"({"command": "Diagnostics"})"), error_ack(nullptr, "Diagnostics", "Unknown command: Diagnostics")},
      {obj(R"({"command": " restart"})"), error_ack(nullptr, " restart", "Unknown command:  restart")},
      {obj(R"({"command": 5, "request_id": 7})"), error_ack(7, 5, "Unknown command: 5")},
      {obj(R"({"command": 1.5})"), error_ack(nullptr, 1.5, "Unknown command: 1.5")},
      {obj(R"({"command": null})"), error_ack(nullptr, nullptr, "Unknown command: None")},
      {obj(R"({"command": true})"), error_ack(nullptr, true, "Unknown command: True")},
      {obj(R"({"command": [1, "a"]})"), error_ack(nullptr, obj(R"([1, "a"])"), "Unknown command: [1, 'a']")},
      {obj(R"({"command": {"a": null}})"), error_ack(nullptr, obj(R"({"a": null})"), "Unknown command: {'a': None}")},
      {obj(R"({"command": "x", "request_id": {"k": [1]}})"), error_ack(obj(R"({"k": [1]})"), "x", "Unknown command: x")},
      {obj(R"({"command": "x", "request_id": 18446744073709551615})"),
       error_ack(obj("18446744073709551615"), "x", "Unknown command: x")},
      {Json{{"command", long_name}}, error_ack(nullptr, long_name, "Unknown command: " + long_name)},
      // Commands whose handlers come with other parts of the agent.
      {obj(R"({"command": "badgelink_link", "request_id": "w1"})"),
       error_ack("w1", "badgelink_link", "Unknown command: badgelink_link")},
      {obj(R"({"command": "badgelink_off"})"), error_ack(nullptr, "badgelink_off", "Unknown command: badgelink_off")},
  };
  for (const Case& c : cases) {
    const Json ack = ack_of(c.payload);
    EXPECT_EQ(ack, c.expected) << c.payload.dump().substr(0, 200);
    EXPECT_EQ(ack.dump(), c.expected.dump()) << "member order";
  }
  EXPECT_TRUE(cap.contains("Unknown MQTT command: nope"));
}

TEST_F(CommandsTest, AcknowledgementBytesOnTheWire) {
  const Json ack = ack_of(obj(R"({"command": "x\u2014y", "request_id": "r-\u00e9"})"));
  EXPECT_EQ(core::pytext::dumps_compact(ack),
            R"({"request_id":"r-\u00e9","command":"x\u2014y","status":"error","timestamp":1760000000,)"
            R"("message":"Unknown command: x\u2014y"})");
}

TEST_F(CommandsTest, ExtraMembersFollowInOrderAndATimestampReplacesTheComputedOneInPlace) {
  hub->_publish_ack("r", "c", "ok", obj(R"({"z": 1, "timestamp": 5, "a": [true]})"));
  hub->_publish_ack("r", "c", "whatever");
  const std::vector<Json> acks = client->diagnostics();
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].dump(), R"({"request_id":"r","command":"c","status":"ok","timestamp":5,"z":1,"a":[true]})");
  EXPECT_EQ(acks[1].dump(), R"({"request_id":"r","command":"c","status":"whatever","timestamp":1760000000})");
}

TEST_F(CommandsTest, PayloadThatIsNotAnObjectIsAnsweredThroughTheGuard) {
  for (const char* text : {"[1]", "\"restart\"", "null", "3"}) {
    const Json ack = ack_of(obj(text));
    const std::string type = obj(text).is_array() ? "list" : obj(text).is_string() ? "str"
                             : obj(text).is_null()  ? "NoneType"
                                                    : "int";
    EXPECT_EQ(ack, error_ack(nullptr, "", "'" + type + "' object has no attribute 'get'")) << text;
  }
  EXPECT_TRUE(cap.contains("Error handling MQTT command: 'list' object has no attribute 'get'"));
}

TEST_F(CommandsTest, HandlingIsLoggedAtInfoExceptForCpStateAtDebug) {
  hub->_handle_mqtt_command(obj(R"({"command": "cp_state", "request_id": "q"})"));
  hub->_handle_mqtt_command(obj(R"({"command": "nope"})"));
  std::vector<std::pair<int, std::string>> handling;
  for (const auto& r : cap.records())
    if (r.message.rfind("Handling MQTT command", 0) == 0) handling.emplace_back(r.level, r.message);
  const std::vector<std::pair<int, std::string>> expected = {
      {core::logging::DEBUG, "Handling MQTT command: cp_state (request_id=q)"},
      {core::logging::INFO, "Handling MQTT command: nope (request_id=None)"}};
  EXPECT_EQ(handling, expected);
}

TEST_F(CommandsTest, AFailedPublicationIsDroppedAndNoClientMeansNoAcknowledgement) {
  client->on_diagnostics = [](const Json&) { throw std::runtime_error("broker gone"); };
  EXPECT_NO_THROW(hub->_handle_mqtt_command(obj(R"({"command": "nope"})")));
  EXPECT_NO_THROW(hub->_publish_ack("r", "c", "ok"));
  EXPECT_FALSE(cap.contains("broker gone"));

  PipelineRig bare;
  bare.mqtt_facility = false;
  auto without = bare.make_hub();
  ASSERT_EQ(without->mqtt(), nullptr);
  EXPECT_NO_THROW(without->_handle_mqtt_command(obj(R"({"command": "check_firmware"})")));
  EXPECT_NO_THROW(without->_publish_ack("r", "c", "ok"));
}

// Holds the "mqtt-commands" thread inside the acknowledgement of the first
// command until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void hold() {
    ++entered;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait_entered(int n) {
    for (int i = 0; i < 2000 && entered.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return entered.load() >= n;
  }
};

Json numbered(int i) { return Json{{"command", "nope"}, {"request_id", "r" + std::to_string(i)}}; }

TEST_F(CommandsTest, TheNetworkThreadOnlyQueuesAndOneThreadRunsEverythingInArrivalOrder) {
  Gate gate;
  std::mutex names_mu;
  std::vector<std::string> threads;
  client->on_diagnostics = [&](const Json& ack) {
    {
      std::lock_guard lock(names_mu);
      threads.push_back(core::current_thread_name());
    }
    if (ack["request_id"] == "r0") gate.hold();
  };
  const auto enqueue = rig.mqtt_handlers.command_handler;
  ASSERT_TRUE(enqueue);
  enqueue(numbered(0));
  ASSERT_TRUE(gate.wait_entered(1));  // the worker is busy with r0

  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= static_cast<int>(MQTT_COMMAND_QUEUE_MAX); ++i) enqueue(numbered(i));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // none waited for r0
  EXPECT_EQ(hub->mqtt_commands_waiting(), MQTT_COMMAND_QUEUE_MAX);
  enqueue(numbered(999));  // one too many
  EXPECT_EQ(hub->mqtt_commands_waiting(), MQTT_COMMAND_QUEUE_MAX);
  EXPECT_TRUE(cap.contains("MQTT command dropped: 64 messages already waiting: nope request_id=r999"));

  gate.release();
  ASSERT_TRUE(client->wait_for_diagnostics(MQTT_COMMAND_QUEUE_MAX + 1));
  hub->shutdown(10.0);
  const std::vector<Json> acks = client->diagnostics();
  ASSERT_EQ(acks.size(), MQTT_COMMAND_QUEUE_MAX + 1);
  for (std::size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(acks[i]["request_id"], "r" + std::to_string(i));
  for (const std::string& name : threads) EXPECT_EQ(name, "mqtt-commands");
}

TEST_F(CommandsTest, ShutdownWaitsWithABoundForARunningCommandAndDropsWhatWaits) {
  Gate gate;
  client->on_diagnostics = [&](const Json& ack) {
    if (ack["request_id"] == "r0") gate.hold();
  };
  rig.mqtt_handlers.command_handler(numbered(0));
  ASSERT_TRUE(gate.wait_entered(1));
  rig.mqtt_handlers.command_handler(numbered(1));
  rig.mqtt_handlers.settings_handler(obj(R"({"settings": {}})"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(hub->shutdown(0.2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(cap.contains("threads still running after the shutdown wait: mqtt-commands"));
  rig.mqtt_handlers.command_handler(numbered(2));  // after shutdown: not queued
  EXPECT_EQ(hub->mqtt_commands_waiting(), 2u);
  gate.release();
  EXPECT_TRUE(hub->shutdown(10.0));
  ASSERT_EQ(client->diagnostics().size(), 1u);  // r1 and the settings push were not run
  EXPECT_EQ(client->diagnostics()[0]["request_id"], "r0");
  EXPECT_TRUE(cap.contains("2 queued MQTT messages not run: the pipeline is stopping"));
}

TEST_F(CommandsTest, SettingsPushAppliesTheInnerDocumentOrTheWholeObject) {
  struct Case {
    const char* pushed;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"settings": {"machine_settings": {"a": 1}}, "other": 2})", R"({"machine_settings": {"a": 1}})"},
      {R"({"settings": 5, "machine_settings": {"b": 2}})", R"({"settings": 5, "machine_settings": {"b": 2}})"},
      {R"({"settings": [1], "x": 3})", R"({"settings": [1], "x": 3})"},
      {R"({"settings": null, "x": 4})", R"({"settings": null, "x": 4})"},
      {R"({"settings": true, "x": 5})", R"({"settings": true, "x": 5})"},
      {R"({"settings": "{}", "x": 6})", R"({"settings": "{}", "x": 6})"},
      {R"({"settings": {}})", R"({})"},
      {R"({"machine_settings": {"c": 3}})", R"({"machine_settings": {"c": 3}})"},
  };
  for (const Case& c : cases) {
    settings::settings_cache::reset_for_tests();
    hub->_handle_mqtt_settings(obj(c.pushed));
    const auto held = settings::settings_cache::get_qdm_settings();
    ASSERT_TRUE(held.has_value()) << c.pushed;
    EXPECT_EQ(held->to_json(), obj(c.stored)) << c.pushed;
  }
  EXPECT_TRUE(client->diagnostics().empty());  // settings pushes are never acknowledged
}

TEST_F(CommandsTest, QueuedSettingsPushAndCommandRunInTheirOrder) {
  settings::settings_cache::reset_for_tests();
  std::optional<Json> held_at_ack;
  client->on_diagnostics = [&](const Json&) {
    const auto held = settings::settings_cache::get_qdm_settings();
    held_at_ack = held ? held->to_json() : Json();
  };
  rig.mqtt_handlers.settings_handler(obj(R"({"settings": {"machine_settings": {"q": 1}}})"));
  rig.mqtt_handlers.command_handler(obj(R"({"command": "nope"})"));
  ASSERT_TRUE(client->wait_for_diagnostics(1));
  ASSERT_TRUE(held_at_ack.has_value());
  EXPECT_EQ(*held_at_ack, obj(R"({"machine_settings": {"q": 1}})"));
}

}  // namespace
}  // namespace talvenor::events
