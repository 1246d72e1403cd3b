// MQTT batches of stored events and live events.
#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "events/canonical_event.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/models.h"

namespace talvenor::events {
namespace {

using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }

// An event whose compact JSON is exactly `bytes` long.
Json sized_event(std::size_t bytes) {
  // Only the padding varies: the object is measured with an empty "p" first, and since 'x' needs
  // no escaping, each one adds exactly one byte. The frame {"p":""} has 8 characters without
  // spaces, so a request for 100 bytes pads with 92. `bytes` must not be below that frame size,
  // because the unsigned subtraction would wrap to a huge length.
  Json e = Json::object();
  e["p"] = "";
  const std::size_t base = compact_json_size(e);
  e["p"] = std::string(bytes - base, 'x');
  EXPECT_EQ(compact_json_size(e), bytes);
  return e;
}

// Each test gets a fresh rig and log capture, so settings, broker answers and captured lines do
// not carry over between tests.
class IngestionTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
};

TEST_F(IngestionTest, SettingTable) {
  auto hub = rig.make_hub();
  // The setting is judged by truthiness, not by type: 1 and "yes" switch ingestion on, 0 switches
  // it off. An "mqtt" value that is not an object counts as off instead of raising an error.
  const std::pair<const char*, bool> cases[] = {
      {R"({})", false},
      {R"({"mqtt": {"event_ingestion": true}})", true},
      {R"({"mqtt": {"event_ingestion": 1}})", true},
      {R"({"mqtt": {"event_ingestion": "yes"}})", true},
      {R"({"mqtt": {"event_ingestion": false}})", false},
      {R"({"mqtt": {"event_ingestion": 0}})", false},
      {R"({"mqtt": {"event_ingestion": ""}})", false},
      {R"({"mqtt": [1]})", false},
      {R"({"mqtt": null})", false},
  };
  for (const auto& [settings, on] : cases) {
    // One hub serves all rows, so the answer has to follow the current settings and not a value
    // remembered from construction.
    rig.machine_settings = obj(settings);
    EXPECT_EQ(hub->_should_use_mqtt_ingestion(), on) << settings;
  }
  Dependencies d = rig.dependencies();
  // A settings lookup that throws must read as "off"; the exception may not reach the caller.
  d.get_effective_machine_settings = []() -> std::optional<Json> { throw std::runtime_error("cache broken"); };
  EXPECT_FALSE(rig.make_hub(d)->_should_use_mqtt_ingestion());
}

TEST_F(IngestionTest, SplitRules) {
  auto hub = rig.make_hub();
  EXPECT_TRUE(hub->_split_batch_for_mqtt({}).empty());

  std::vector<Json> ten(10, obj(R"({"a": 1})"));
  auto chunks = hub->_split_batch_for_mqtt(ten);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], ten);

  // Two events whose array is exactly the limit: [a,b] = 2 + a + 1 + b.
  const std::size_t half = (MQTT_BATCH_MAX_BYTES - 3) / 2;
  // The division rounds down, so the second event takes the remainder and the sum is exact for odd
  // limits too. With a limit of 100: half is 48, the other 49, and 2 + 48 + 1 + 49 = 100. The
  // limit itself still fits in one chunk.
  std::vector<Json> exact = {sized_event(half), sized_event(MQTT_BATCH_MAX_BYTES - 3 - half)};
  EXPECT_EQ(hub->_split_batch_for_mqtt(exact).size(), 1u);
  // One byte more: two chunks, in order.
  std::vector<Json> over = {sized_event(half), sized_event(MQTT_BATCH_MAX_BYTES - 2 - half)};
  chunks = hub->_split_batch_for_mqtt(over);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0][0], over[0]);
  EXPECT_EQ(chunks[1][0], over[1]);

  // A huge event between two small ones travels alone.
  std::vector<Json> mixed = {obj(R"({"s": 1})"), sized_event(MQTT_BATCH_MAX_BYTES + 10), obj(R"({"s": 2})")};
  // An event above the limit is neither dropped nor cut. The small ones around it are not merged
  // across it, which keeps the order.
  chunks = hub->_split_batch_for_mqtt(mixed);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].size(), 1u);
  EXPECT_EQ(chunks[1][0], mixed[1]);
}

TEST_F(IngestionTest, BatchMessagesAreNumberedAndAllOrNothing) {
  auto hub = rig.make_hub();
  auto mqtt = rig.last_mqtt();
  // An empty batch counts as success, with no message sent.
  EXPECT_TRUE(hub->_publish_batch_mqtt({}));
  EXPECT_TRUE(mqtt->batches().empty());

  // One event with its brackets takes the limit minus 98 bytes and fits; two would take twice the
  // limit minus 197, so each needs its own chunk.
  std::vector<Json> events = {sized_event(MQTT_BATCH_MAX_BYTES - 100), sized_event(MQTT_BATCH_MAX_BYTES - 100),
                              sized_event(MQTT_BATCH_MAX_BYTES - 100)};
  EXPECT_TRUE(hub->_publish_batch_mqtt(events));
  auto batches = mqtt->batches();
  ASSERT_EQ(batches.size(), 3u);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batches[i]["chunk_index"], i + 1);
    EXPECT_EQ(batches[i]["chunk_total"], 3);
    EXPECT_EQ(batches[i]["machine_id"], "m1");
    EXPECT_EQ(batches[i]["published_at"], 1760000000);
    // The set drops duplicates, so three entries at the end prove that each chunk carries its own
    // id, not one shared by the whole call.
    ids.insert(batches[i]["batch_id"].get<std::string>());
    std::vector<std::string> keys;
    for (auto& [k, v] : batches[i].items()) keys.push_back(k);
    // Comparing vectors checks the order of the keys as well, which relies on Json keeping
    // insertion order: sorted keys would put "chunk_index" second.
    EXPECT_EQ(keys, (std::vector<std::string>{"batch_id", "events", "machine_id", "chunk_index", "chunk_total",
                                              "published_at"}));
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(cap.contains("MQTT batch publish complete: 3 events in 3 chunk(s)"));

  // The second of three not acknowledged: the third is not sent.
  mqtt->batch_answers = {true, false, true};
  EXPECT_FALSE(hub->_publish_batch_mqtt(events));
  // Three messages from the first call plus two from this one; the refused attempt is recorded as
  // well.
  EXPECT_EQ(mqtt->batches().size(), 5u);
  // The text is matched in two pieces because the batch id between them differs per message.
  EXPECT_TRUE(cap.contains("MQTT batch publish failed (chunk 2/3 batch_id="));
  EXPECT_TRUE(cap.contains("); will fall back to REST for remaining events"));

  // Not connected: false at once, nothing published.
  mqtt->is_connected = false;
  EXPECT_FALSE(hub->_publish_batch_mqtt(events));
  EXPECT_EQ(mqtt->batches().size(), 5u);
}

TEST_F(IngestionTest, AnEventThatCannotBeSerialisedMakesTheCallFail) {
  // The shared writer serialises every decoded value; should one still fail,
  // reporting success would mark its row sent although it went nowhere.
  Dependencies d = rig.dependencies();
  // Only the size measurement fails here. The value itself is still valid JSON, which is why the
  // HTTPS upload further down can carry it.
  d.measure_json = [](const Json& e) -> std::size_t {
    if (e.contains("broken")) throw std::runtime_error("no JSON form");
    return compact_json_size(e);
  };
  auto hub = rig.make_hub(d);
  const Json broken = obj(R"({"broken": 1})");
  std::size_t skipped = 0;
  EXPECT_TRUE(hub->_split_batch_for_mqtt({broken}, &skipped).empty());
  EXPECT_EQ(skipped, 1u);
  EXPECT_FALSE(hub->_publish_batch_mqtt({broken}));
  EXPECT_TRUE(rig.last_mqtt()->batches().empty());
  const std::vector<Json> mixed = {obj(R"({"a": 1})"), broken, obj(R"({"b": 2})")};
  const auto chunks = hub->_split_batch_for_mqtt(mixed, &skipped);
  ASSERT_EQ(chunks.size(), 1u);
  // The events on both sides of the broken one close up into a single chunk, in their old order.
  EXPECT_EQ(chunks[0], (std::vector<Json>{mixed[0], mixed[2]}));
  EXPECT_FALSE(hub->_publish_batch_mqtt(mixed));
  EXPECT_TRUE(cap.contains("MQTT batch left out 1 event(s) that could not be serialised; falling back to REST"));

  // The upload then sends the whole chunk by HTTPS; no row is lost.
  rig.machine_settings = obj(R"({"mqtt": {"event_ingestion": true}})");
  {
    Session s(rig.db.engine());
    add(s, Event{"r1", 1750000000, broken, SentState::Unsent});
    s.commit();
    hub->_push_unsent_events(s, "https://qdm.test/api");
  }
  EXPECT_EQ(rig.console.requests_to("/push_events/").size(), 1u);
  EXPECT_EQ(rig.count(SentState::Sent), 1);
}

TEST_F(IngestionTest, LiveEventTimestampRulesAndSilence) {
  auto hub = rig.make_hub();
  auto mqtt = rig.last_mqtt();
  // Drops what building the hub logged, so the final count covers the publish calls alone.
  cap.clear();
  hub->_mqtt_publish_event("bridge", obj(R"({"change": "x"})"));
  hub->_mqtt_publish_event("bridge", obj(R"({"change": "x", "timestamp": null})"));
  hub->_mqtt_publish_event("bridge", obj(R"({})"));
  hub->_mqtt_publish_event("bridge", obj(R"([1])"));
  mqtt->is_enabled = false;
  hub->_mqtt_publish_event("bridge", obj(R"({"change": "y"})"));
  const auto events = mqtt->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], obj(R"({"event_type": "bridge", "event": {"change": "x"}, "timestamp": 1760000000})"));
  // The presence of the key decides, not its value: an explicit null is passed on, and only a
  // missing timestamp is filled from the clock.
  EXPECT_TRUE(events[1]["timestamp"].is_null());
  EXPECT_EQ(cap.handler().size(), 0u);
}

// The caller hears whether a connected session took the event: a fleet push's
// end that was not taken is kept for the next upload on that answer.
TEST_F(IngestionTest, LiveEventSaysWhetherAConnectedSessionTookIt) {
  auto hub = rig.make_hub();
  auto mqtt = rig.last_mqtt();
  struct Case {
    const char* name;
    bool enabled, connected;
    const char* event;
    bool taken;
  };
  const Case cases[] = {
      {"connected", true, true, R"({"change": "x"})", true},
      {"not connected", true, false, R"({"change": "x"})", false},
      {"not enabled", false, true, R"({"change": "x"})", false},
      {"empty event", true, true, R"({})", false},
      {"not a map", true, true, R"([1])", false},
  };
  for (const auto& c : cases) {
    // Both flags are set for every row because the rows share one client. Each refused row differs
    // from the first in a single condition, so a failure points at that condition.
    mqtt->is_enabled = c.enabled;
    mqtt->is_connected = c.connected;
    EXPECT_EQ(hub->_mqtt_publish_event("bridge", obj(c.event)), c.taken) << c.name;
  }
}

}  // namespace
}  // namespace talvenor::events
