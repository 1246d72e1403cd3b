// The hub's construction, crash listener and event intake.
#include "events/event_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <stdexcept>
#include <thread>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "core/sqlite_db_fake.h"
#include "core/threads.h"
#include "events/event_processor_fake.h"
#include "events/models.h"
#include "settings/settings_cache.h"

namespace talvenor::events {
namespace {

using testing::FakeConsole;
using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }

Json change_event(const char* change) {
  Json e = Json::object();
  e["change"] = change;
  return e;
}

class HubTest : public ::testing::Test {
 protected:
  // The rig supplies the database, clock, console and MQTT fakes, and it outlives the hubs that
  // the tests build from it. Two hubs made from one rig share the database, and that is how a
  // second start is played.
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
};

TEST_F(HubTest, FreshHubHasEmptyStateAndFirstBootSequence) {
  auto hub = rig.make_hub();
  const Json state = hub->state_snapshot();
  ASSERT_EQ(state.size(), 6u);
  for (auto& [name, value] : state.items()) EXPECT_EQ(value, Json::object()) << name;
  EXPECT_EQ(hub->_durer_boot_seq(), 1);
  // The instance id is a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(hub->_durer_instance_id().size(), 36u);
  EXPECT_EQ(hub->last_heartbeat_time(), 0.0);
  EXPECT_FALSE(hub->_cloud_sync_enabled().has_value());
  EXPECT_TRUE(hub->recent_events().empty());
  EXPECT_EQ(hub->_next_seq(), 1);
  ASSERT_NE(hub->mqtt(), nullptr);

  // A new hub is a new run: boot sequence one higher, numbering from 1.
  auto second = rig.make_hub();
  EXPECT_EQ(second->_durer_boot_seq(), 2);
  EXPECT_NE(second->_durer_instance_id(), hub->_durer_instance_id());
}

TEST_F(HubTest, WithoutMqttFacilityOrWhenItsConstructorFailsTheHubHasNoClient) {
  rig.mqtt_facility = false;
  EXPECT_EQ(rig.make_hub()->mqtt(), nullptr);
  rig.mqtt_facility = true;
  // One failing construction is armed, which the next make_hub uses up. Neither a missing facility
  // nor a throwing factory may keep the hub from being built, and neither is logged as an error.
  rig.mqtt_factory_throws = 1;
  EXPECT_EQ(rig.make_hub()->mqtt(), nullptr);
  EXPECT_EQ(cap.handler().messages_at(core::logging::ERROR).size(), 0u);
}

TEST_F(HubTest, BootCounterForms) {
  struct Case {
    const char* stored;
    std::int64_t expected;
  };
  // The stored number is cut to an integer and then raised by one, so 3.9 becomes 3 and then 4.
  // Null and unusable values count as 0 and give 1. The numeric string "12" is accepted and gives
  // 13.
  const Case cases[] = {
      {"7", 8},                 // legacy bare integer
      {R"({"value": 41})", 42},
      {R"({"value": null})", 1},
      {R"({"value": "12"})", 13},
      {R"({"value": 3.9})", 4},
      {R"("text")", 1},          // any other bare value counts as 0
      {R"({"value": "abc"})", 1},  // not an integer: counted as 0, not stuck at 0 for good
      {R"({"value": [1]})", 1},
  };
  for (const Case& c : cases) {
    {
      // The inner scope closes this session before the hub is built, and the commit makes the
      // value visible to the hub's own session.
      Session s(rig.db.engine());
      put_key_value(s, "durer_boot_seq", Json::parse(c.stored));
      s.commit();
    }
    auto hub = rig.make_hub();
    EXPECT_EQ(hub->_durer_boot_seq(), c.expected) << c.stored;
    Session s(rig.db.engine());
    // Whatever form was found, the counter is written back as an object with an integer value, so
    // the older bare form is gone after one start.
    EXPECT_EQ(find_key_value(s, "durer_boot_seq")->value, obj(R"({"value": )" + std::to_string(c.expected) + "}"))
        << c.stored;
  }
  // The unusable counter is reported once in the process, not at every
  // start: a repeat of this test in the same process sees no report.
  static bool first_run = true;
  std::size_t warnings = 0;
  for (const std::string& m : cap.handler().messages_at(core::logging::WARNING))
    warnings += m.find("is not an integer; counting from 0") != std::string::npos;
  EXPECT_EQ(warnings, first_run ? 1u : 0u);
  first_run = false;
}

TEST(HubBootSeq, DatabaseFailureGivesZeroAndWritesNothing) {
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  // Without the migration the tables are missing, so reading the counter fails. The result 0 can
  // be told apart from a working start, which gives at least 1.
  TempDatabase unmigrated(/*migrate=*/false);
  Dependencies d = rig.dependencies();
  d.engine = &unmigrated.engine();
  EventProcessor hub(d);
  EXPECT_EQ(hub._durer_boot_seq(), 0);
  ASSERT_EQ(cap.handler().messages_at(core::logging::WARNING).size(), 1u);
  // rfind with position 0 looks at the start of the message only, so this is a prefix test that
  // leaves the database's own error text open.
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING)[0].rfind("_bump_boot_seq failed, using 0: ", 0), 0u);
}

// The two events are one second apart on either side of the cut-off. At 1748080799 the row is
// stored as already sent and is not pushed. At 1748080800 it is stored unsent and pushed, so the
// cut-off second itself belongs to the current side.
TEST_F(HubTest, CutOffDecidesSentStateAndPush) {
  auto hub = rig.make_hub();
  rig.set_time(1748080799.0);
  hub->add_event(change_event("SERVICE_STARTED"), "service", Json::object(), Json::object());
  rig.set_time(1748080800.0);
  hub->add_event(change_event("SERVICE_STARTED"), "service", Json::object(), Json::object());
  const std::vector<Event> rows = rig.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].sent_to_server, SentState::Sent);
  EXPECT_EQ(rows[1].sent_to_server, SentState::Unsent);
  EXPECT_TRUE(cap.contains("Event filtered out (before cutoff): service at 1748080799"));
  EXPECT_EQ(rig.console.requests_to("/push_event/").size(), 1u);  // only the current one
}

TEST_F(HubTest, CloudSyncOffStoresWithheldWithoutPushOrRecentRecord) {
  rig.allowed = false;
  auto hub = rig.make_hub();
  rig.last_mqtt()->is_enabled = false;
  const Json record = hub->add_event(change_event("SERVICE_STARTED"), "service", Json::object(), Json::object());
  // Withheld is a state apart from Sent and Unsent: the row is kept locally, but nothing about it
  // goes to the console, to MQTT or into the recent list. The caller still gets the record back.
  EXPECT_EQ(rig.rows().at(0).sent_to_server, SentState::Withheld);
  EXPECT_TRUE(rig.console.requests().empty());
  EXPECT_TRUE(hub->recent_events().empty());
  EXPECT_TRUE(rig.last_mqtt()->events().empty());
  EXPECT_EQ(record["event_type"], "service");
}

TEST_F(HubTest, StoredRecordCarriesEnvelopeOverLegacyKeys) {
  auto hub = rig.make_hub();
  const Json record = hub->add_event(change_event("SERVICE_STARTED"), "service", Json::object(), Json::object());
  const Json data = *rig.rows().at(0).data;
  // What add_event returns and what the row holds are the same document, so the checks below on
  // the row hold for the returned value too.
  EXPECT_EQ(data, record);
  EXPECT_EQ(data["timestamp"], 1760000000);
  EXPECT_EQ(data["machine_info"], rig.machine_info);
  EXPECT_EQ(data["event"], change_event("SERVICE_STARTED"));
  EXPECT_EQ(data["seq"], 1);
  EXPECT_EQ(data["boot_seq"], 1);
  // The same instant as timestamp, given in milliseconds: 1760000000 times 1000.
  EXPECT_EQ(data["timestamp_ms"], 1760000000000);
  EXPECT_EQ(data["durer"]["instance_id"], hub->_durer_instance_id());
  EXPECT_EQ(data.begin().key(), "timestamp");
}

// An unknown event type makes the envelope fail, and the event is stored with its four legacy keys
// instead of being lost. Sequence number 1 was taken before the failure and is not handed out
// again, so the next event carries 2.
TEST_F(HubTest, EnvelopeFailureFallsBackToLegacyPayloadAndBurnsItsSequenceNumber) {
  auto hub = rig.make_hub();
  const Json record = hub->add_event(change_event("X"), "no_such_type", Json::object(), Json::object());
  EXPECT_EQ(record.size(), 4u);
  for (const char* key : {"timestamp", "machine_info", "event", "event_type"}) EXPECT_TRUE(record.contains(key));
  EXPECT_TRUE(cap.contains("build_canonical_event failed for no_such_type: "));
  EXPECT_TRUE(cap.contains("; falling back to legacy-only payload"));
  const Json next = hub->add_event(change_event("SERVICE_STARTED"), "service", Json::object(), Json::object());
  EXPECT_EQ(next["seq"], 2);
}

TEST_F(HubTest, ConcurrentIntakeGetsUniqueConsecutiveSequenceNumbers) {
  rig.allowed = false;  // no pushes: the test is about numbering
  auto hub = rig.make_hub();
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::int64_t> seqs;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const Json r = hub->add_event(change_event("SERVICE_HEARTBEAT"), "service", Json::object(), Json::object());
        // The lock guards the test's own set. The numbering under test happens inside add_event,
        // outside this lock, so the threads really do compete for it.
        std::lock_guard lock(mu);
        seqs.insert(r["seq"].get<std::int64_t>());
      }
    });
  for (auto& t : threads) t.join();
  // Four threads with 25 events each give 100 numbers. A set of 100 different values with lowest 1
  // and highest 100 can have neither a gap nor a duplicate.
  ASSERT_EQ(seqs.size(), 100u);
  EXPECT_EQ(*seqs.begin(), 1);
  EXPECT_EQ(*seqs.rbegin(), 100);
}

TEST_F(HubTest, PushResponseHandling) {
  struct Case {
    const char* name;
    FakeConsole::Answer answer;
    bool applied_from_push;
    bool fetched;
  };
  // The last two columns say where settings should come from. A 200 answer with settings is
  // applied directly. A 200 answer without usable settings leads to a separate fetch. A server or
  // connection error leads to neither, even if the error body carries settings.
  const Case cases[] = {
      {"settings in answer", {200, R"({"effective_settings": {"machine_settings": {"a": 1}}})"}, true, false},
      {"empty object", {200, "{}"}, false, true},
      {"a list", {200, "[1, 2]"}, false, true},
      {"not JSON", {200, "<html>"}, false, true},
      {"server error", {500, R"({"effective_settings": {"machine_settings": {"a": 1}}})"}, false, false},
      {"connection error", {0, "", true}, false, false},
  };
  for (const Case& c : cases) {
    // The settings cache belongs to the process and not to the rig, so a document from the case
    // before would otherwise be taken for this one's result.
    settings::settings_cache::reset_for_tests();
    PipelineRig local;
    local.console.answer("/push_event/", c.answer);
    // The fetched document has key b and the pushed one key a, so the held document shows which of
    // the two paths delivered it.
    local.fetched_settings = obj(R"({"machine_settings": {"b": 2}})");
    auto hub = local.make_hub();
    hub->add_event(change_event("SERVICE_STARTED"), "service", Json::object(), Json::object());
    const auto held = settings::settings_cache::get_qdm_settings();
    if (c.applied_from_push) {
      ASSERT_TRUE(held) << c.name;
      EXPECT_EQ(held->to_json(), obj(R"({"machine_settings": {"a": 1}})")) << c.name;
    }
    EXPECT_EQ(local.settings_fetches.size(), c.fetched ? 1u : 0u) << c.name;
    if (c.fetched) {
      ASSERT_TRUE(held) << c.name;
      EXPECT_EQ(held->to_json(), obj(R"({"machine_settings": {"b": 2}})")) << c.name;
      EXPECT_EQ(local.settings_fetches[0], std::optional<std::string>("m1"));
    }
    if (!c.applied_from_push && !c.fetched) {
      EXPECT_FALSE(held) << c.name;
    }
    // The row waits for the batch upload whatever the push did.
    EXPECT_EQ(local.rows().at(0).sent_to_server, SentState::Unsent) << c.name;
  }
}

// The proofs are added to the outgoing request alone. The returned record, the stored row and the
// MQTT event are each checked to be without them, while the pushed body must contain them.
TEST_F(HubTest, ProofsGoIntoTheRequestBodyOnlyNeverIntoTheRecord) {
  rig.proofs = obj(R"([{"cert_type": "self-signed", "jwt": "a.b.c"}])");
  auto hub = rig.make_hub();
  const Json record = hub->add_event(change_event("SERVICE_STARTED"), "service", Json::object(), Json::object());
  EXPECT_FALSE(record.contains("auth_proofs"));
  EXPECT_FALSE(rig.rows().at(0).data->contains("auth_proofs"));
  ASSERT_EQ(rig.last_mqtt()->events().size(), 1u);
  EXPECT_FALSE(rig.last_mqtt()->events()[0].contains("auth_proofs"));
  const auto pushes = rig.console.requests_to("/push_event/");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].url, "https://qdm.test/api/push_event/");
  EXPECT_EQ(pushes[0].body["auth_proofs"], rig.proofs);
  EXPECT_EQ(pushes[0].headers.get("Authorization"), std::optional<std::string>("Bearer tok-123"));
  EXPECT_EQ(pushes[0].timeout, 30.0);
}

TEST_F(HubTest, RecentEventsWindowKeepsTheLastFifty) {
  auto hub = rig.make_hub();
  // One event more than the window holds, so the oldest has to fall out for the size to be 50.
  for (int i = 0; i < 51; ++i) {
    Json e = change_event("SERVICE_HEARTBEAT");
    e["n"] = i;
    hub->add_event(e, "service", Json::object(), Json::object());
  }
  const std::vector<Json> recent = hub->recent_events();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front()["ts"], 1760000000);
  EXPECT_EQ(recent.back()["event_type"], "service");
  EXPECT_EQ(recent.back()["action"], "heartbeat");
  EXPECT_TRUE(recent.back()["details_keys"].is_array());
}

// Null means there is nothing to record: the call returns null and leaves the section as it was.
// An empty object is a real state and is stored with a timestamp.
TEST_F(HubTest, UpdateStateReturnsAnIndependentCopy) {
  auto hub = rig.make_hub();
  EXPECT_TRUE(hub->update_state("reader_state", Json()).is_null());
  EXPECT_EQ(hub->state_snapshot()["reader_state"], Json::object());
  Json after = hub->update_state("reader_state", Json::object());
  EXPECT_EQ(after["reader_state"]["timestamp"], 1760000000);
  EXPECT_EQ(after["reader_state"]["state"], Json::object());
  // The section changes after the snapshot was taken. The snapshot must keep the empty state,
  // which would fail if it shared data with the hub.
  hub->update_state("reader_state", obj(R"({"r": 1})"));
  EXPECT_EQ(after["reader_state"]["state"], Json::object());
}

// Listeners run in the order they were registered and before storage. The first is therefore
// counted, the second throws through to the caller, and no row is written.
TEST_F(HubTest, ListenerFailureStopsIntakeBeforeAnythingIsStored) {
  auto hub = rig.make_hub();
  int calls = 0;
  hub->register_event_listener([&](const Json&, const std::string& type, const Json&, const Json&) {
    ++calls;
    EXPECT_EQ(type, "service");
  });
  hub->register_event_listener(
      [](const Json&, const std::string&, const Json&, const Json&) { throw std::runtime_error("listener broke"); });
  EXPECT_THROW(hub->add_event(change_event("SERVICE_STARTED"), "service", Json::object(), Json::object()),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rig.rows().empty());
  // A null event comes back as null before any listener runs: the throwing listener stays silent
  // and the count remains 1.
  EXPECT_TRUE(hub->add_event(Json(), "service", Json::object(), Json::object()).is_null());
  EXPECT_EQ(calls, 1);
}

TEST_F(HubTest, CrashReportBecomesAServiceEventAndFailuresStayInside) {
  std::function<void(const std::string&, const std::string&)> listener;
  Dependencies d = rig.dependencies();
  // The hub passes its crash callback in during construction. The test keeps it and calls it
  // directly, which also lets it call the callback after the hub has been destroyed.
  d.register_crash_listener = [&](auto fn) { listener = std::move(fn); };
  auto hub = rig.make_hub(d);
  ASSERT_TRUE(listener);
  listener("SER1", "https://crash.talvenor.invalid/x");
  const Json data = *rig.rows().at(0).data;
  EXPECT_EQ(data["event"], obj(R"({"change": "CRASH_DETECTED", "device_id": "SER1",
                                   "crash_url": "https://crash.talvenor.invalid/x"})"));
  EXPECT_EQ(data["event_type"], "service");

  hub->register_event_listener(
      [](const Json&, const std::string&, const Json&, const Json&) { throw std::runtime_error("db down"); });
  // Unlike a direct add_event, the crash path catches the listener's exception and logs it,
  // because the caller reporting the crash has no use for it.
  EXPECT_NO_THROW(listener("SER2", "u"));
  EXPECT_TRUE(cap.contains("failed to record crash_detected event"));

  // A listener called after the hub is gone does nothing.
  hub.reset();
  EXPECT_NO_THROW(listener("SER3", "u"));
}

// Each hook wraps its payload for MQTT and copies the inner timestamp to the top level, 5 for the
// slots and 9 for the certificate event. The first certificate payload names no event_type and is
// published as cert_rotation.
TEST_F(HubTest, HooksInstalledAtConstructionPublishLive) {
  std::function<void(const Json&)> slots, cert;
  Dependencies d = rig.dependencies();
  d.set_bridge_slots_publisher = [&](auto fn) { slots = std::move(fn); };
  d.set_cert_event_callback = [&](auto fn) { cert = std::move(fn); };
  auto hub = rig.make_hub(d);
  slots(obj(R"({"bridges": [], "seq": 3, "timestamp": 5})"));
  cert(obj(R"({"event": {"change": "KEY_ROTATED", "timestamp": 9}})"));
  cert(obj(R"({"event_type": "cert_rotation"})"));  // no event: nothing published
  const std::vector<Json> events = rig.last_mqtt()->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], obj(R"({"event_type": "bridge_slots", "event": {"bridges": [], "seq": 3, "timestamp": 5},
                               "timestamp": 5})"));
  EXPECT_EQ(events[1]["event_type"], "cert_rotation");
  EXPECT_EQ(events[1]["timestamp"], 9);
}

TEST_F(HubTest, SharedStateSurvivesConcurrentHandlersAndClientSwaps) {
  // Every answer names a broker of its own, more answers than requests: each
  // forced push brings other broker settings and so replaces the client.
  for (int i = 0; i < 1000; ++i)
    rig.console.answer_once("/push_event/", {200, R"({"effective_settings": {"machine_settings": {"mqtt": {"host": "h)" +
                                                      std::to_string(i) + R"("}}}})"});
  auto hub = rig.make_hub();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Modulo 7 gives the ids b0 to b6, seven in all, the size expected of the known set at the
    // end. The second thread asks for nine ids, and asking must not add the extra ones.
    for (int i = 0; !stop && i < 200; ++i)
      hub->event_handler_bridge(obj(R"({"connected_bridges": [{"device_id": "b)" + std::to_string(i % 7) + "\"}]}"),
                                obj(R"({"change": "BRIDGE_CONNECTED", "device_id": "b)" + std::to_string(i % 7) + "\"}"));
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 200; ++i) hub->_is_known_bridge_device("B" + std::to_string(i % 9));
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 200; ++i) hub->_mqtt_publish_heartbeat();
  });
  threads.emplace_back([&] {
    // Forced pushes replace the MQTT client while the others use it.
    for (int i = 0; !stop && i < 20; ++i) hub->_force_push_service_start_event(obj(R"({"timestamp": 1})"), Json());
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 200; ++i) hub->update_state("reader_state", obj(R"({"R": {"n": 1}})"));
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hub->known_bridge_ids().size(), 7u);
  // Fewer requests than prepared answers means that no push fell back to a default answer, so each
  // one named a new broker.
  ASSERT_LT(rig.console.requests_to("/push_event/").size(), 1000u);
  // One client from construction and at least one for each of the 20 forced pushes make 21. Pushes
  // from the bridge events can replace it as well, so this is a lower bound.
  EXPECT_GE(rig.mqtt_clients.size(), 21u);
  // After all the swaps the hub must hold the client built last, not an older one put back by a
  // slower thread.
  EXPECT_EQ(hub->mqtt(), rig.last_mqtt());
}

TEST_F(HubTest, AbsentSlotPublisherIsOneDebugLine) {
  auto hub = rig.make_hub();
  EXPECT_TRUE(cap.contains("bridge slots: publisher not set"));
  EXPECT_EQ(hub->_adv_stream(), nullptr);
  EXPECT_EQ(hub->_adv_other_stream(), nullptr);
}

// ---------------------------------------------------------------- threads never outlive the hub

// A console whose first answer never comes: that post returns only when its
// cancel token is stopped (as the HTTP client does) or the test releases
// it. Later requests are answered at once.
class StalledConsole {
 public:
  core::http::Response post(std::string_view url, const core::http::RequestOptions& options) {
    std::unique_lock lock(mu_);
    core::http::Response answer;
    answer.status_code = 200;
    answer.content = "{}";
    if (++entered_ > 1) return answer;
    cv_.notify_all();
    std::stop_callback wake(options.cancel, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return released_ || options.cancel.stop_requested(); });
    // Counted before the possible throw, so returned() includes requests that were abandoned as
    // well as those answered.
    ++returned_;
    if (!released_) throw core::http::Cancelled("request cancelled (POST " + std::string(url) + ")");
    return answer;
  }
  // Waits until the n-th request has arrived, so that a test acts while it is in flight. The ten
  // second limit turns a request that does not come into a false result instead of a hang.
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  int returned() const {
    std::lock_guard lock(mu_);
    return returned_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int returned_ = 0;
  bool released_ = false;
};

// Pairs a hub thread's name with an action that makes this thread post to the console. The
// shutdown tests run over both entries, so a further kind of request needs just one more entry.
struct HubRequestOnItsOwnThread {
  const char* thread;
  std::function<void(EventProcessor&, PipelineRig&)> start;
};

const HubRequestOnItsOwnThread kOwnThreadRequests[] = {
    {"WalkAwayEvent",
     [](EventProcessor& hub, PipelineRig&) {
       // Recording the outcome pushes the new event at once.
       hub.on_presence_lock_event("locked", obj(R"({"session_id": 3, "trigger": "rssi"})"));
     }},
    {"MqttJwtRefresh",
     [](EventProcessor& hub, PipelineRig& rig) {
       // A failing ASSERT leaves this lambda only, not the test. The caller notices because its
       // wait for the first request then runs out.
       ASSERT_TRUE(hub._ensure_jwt_refresh_thread());
       ASSERT_TRUE(rig.enrolled_listener);
       rig.enrolled_listener();  // refresh at once
     }},
};

Dependencies stalled_dependencies(PipelineRig& rig, StalledConsole& console) {
  rig.proofs = obj(R"([{"cert_type": "self-signed", "jwt": "p.r.f"}])");
  Dependencies d = rig.dependencies();
  // The console is captured by reference and used from hub threads, so it has to be declared
  // before the hub and outlive it.
  d.post = [&console](std::string_view url, const core::http::RequestOptions& o) { return console.post(url, o); };
  d.wire_detail = [](const Json& detail) { return detail; };
  return d;
}

TEST(HubThreads, DestroyingTheHubAbandonsTheRequestsOfItsThreadsAndJoinsThem) {
  for (const auto& c : kOwnThreadRequests) {
    PipelineRig rig;
    StalledConsole console;
    auto hub = rig.make_hub(stalled_dependencies(rig, console));
    c.start(*hub, rig);
    ASSERT_TRUE(console.wait_entered(1)) << c.thread;
    // Minus one means the destructor has not finished. Afterwards it holds the number of requests
    // that had returned by then: 1 shows that the thread's request ended before the hub was gone,
    // 0 would mean it was still waiting.
    std::atomic<int> returned_when_destroyed{-1};
    std::thread destroyer([&] {
      hub.reset();
      returned_when_destroyed = console.returned();
    });
    // The request gives up and its thread ends before the hub goes away,
    // well inside the shutdown wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (returned_when_destroyed < 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(returned_when_destroyed.load(), 1) << c.thread;
    console.release();  // lets a hub that did not abandon the request finish
    // The destroyer uses hub and console by reference, and destroying a std::thread that has not
    // been joined ends the process, so the join has to come before the scope closes.
    destroyer.join();
  }
}

TEST(HubThreads, StopAbandonsRequestsInFlightAndTheRowStaysForTheUpload) {
  for (const auto& c : kOwnThreadRequests) {
    PipelineRig rig;
    StalledConsole console;
    core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
    auto hub = rig.make_hub(stalled_dependencies(rig, console));
    c.start(*hub, rig);
    ASSERT_TRUE(console.wait_entered(1)) << c.thread;
    // stop() is called on a hub that goes on existing. The request must give up because of it,
    // without the help of a destructor and before the console is released.
    hub->stop();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (console.returned() < 1 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(console.returned(), 1) << c.thread;
    EXPECT_TRUE(hub->shutdown(10.0)) << c.thread;
    // The two threads leave different traces. The refresh has nothing to store and logs the
    // cancelled request. The walk-away event was stored before its push, so the row survives the
    // abandoned request.
    if (std::string(c.thread) == "MqttJwtRefresh") {
      EXPECT_TRUE(cap.contains("JWT refresh error: request cancelled")) << c.thread;
    } else {
      // The walk-away event is stored and waits, unsent, for the upload.
      std::int64_t walkaway_unsent = 0;
      for (const Event& r : rig.rows())
        walkaway_unsent += (*r.data)["event"]["change"] == "WALKAWAY_LOCKED" && r.sent_to_server == SentState::Unsent;
      EXPECT_EQ(walkaway_unsent, 1);
    }
    console.release();
  }
}

TEST(HubThreads, DestructorWaitsPastItsBudgetForAThreadStillRunning) {
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  Dependencies d = rig.dependencies();
  // Fifty milliseconds keeps the test short: the budget is certain to run out while the thread is
  // held in the callback below.
  d.shutdown_join_sec = 0.05;
  d.wire_detail = [&](const Json& detail) {  // not a request: nothing cancels it
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return detail;
  };
  auto hub = rig.make_hub(d);
  hub->on_presence_lock_event("would_lock", obj(R"({"session_id": 4, "trigger": "gone"})"));
  {
    // The destroyer must not start before the hub's thread is inside the callback, or there might
    // be no running thread to wait for.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    hub.reset();
    destroyed = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cap.contains("threads still running after the shutdown wait: WalkAwayEvent") &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(cap.contains("threads still running after the shutdown wait: WalkAwayEvent"));
  // The warning only shows that the budget is spent. The extra pause gives a destructor that would
  // let go after warning the time to finish and so fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());  // still waiting, not letting the thread go
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  destroyer.join();
  // The thread finished its work on a live hub.
  ASSERT_EQ(rig.rows().size(), 1u);
  // The row is written after the callback returns, so finding it shows that the thread was able to
  // use the hub to the end, long after the budget had run out.
  EXPECT_EQ((*rig.rows()[0].data)["event"]["change"], "WALKAWAY_WOULD_LOCK");
}

// ---------------------------------------------------------------- MQTT client replacement

// Notes the thread each close runs on.
class ThreadNotingClient : public testing::FakeMqttClient {
 public:
  // The thread name is noted under the lock, but the gate runs outside it, since it may block for
  // long. The base class records the close after the gate, so closes() stays empty while a close
  // is held up.
  void close(bool silent) override {
    {
      std::lock_guard lock(mu);
      close_threads.push_back(core::current_thread_name());
    }
    if (close_gate) close_gate();
    testing::FakeMqttClient::close(silent);
  }
  std::mutex mu;
  std::vector<std::string> close_threads;
  std::function<void()> close_gate;  // runs inside close, before it ends
};

// Builds the clients and keeps them all, so that tests can inspect those the hub has already
// dropped. The installed function captures this, so the factory must outlive the hub.
struct ClientFactory {
  std::mutex mu;
  std::vector<std::shared_ptr<ThreadNotingClient>> built;
  MqttHandlers handlers;
  std::function<void(ThreadNotingClient&)> setup;
  void install(Dependencies& d) {
    d.make_mqtt = [this](const Json&, MqttHandlers h, Dependencies::StartThread) -> EventMqttClientPtr {
      auto c = std::make_shared<ThreadNotingClient>();
      if (setup) setup(*c);
      std::lock_guard lock(mu);
      // The handlers of the first client are kept and later ones are discarded. A test can thus
      // deliver a command as the original client would, even after that client was replaced.
      if (!handlers.auth_failure_handler) handlers = std::move(h);
      built.push_back(c);
      return c;
    };
  }
};

TEST_F(HubTest, ConcurrentReplacementsCloseEveryOldClientOnceOffTheCallersThread) {
  ClientFactory factory;
  Dependencies d = rig.dependencies();
  factory.install(d);
  auto hub = rig.make_hub(d);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Gives the replacing threads a name of their own, so a close made directly on one of them
      // would be noted as Replacer and fail the comparison below.
      core::ThreadRegistration name("Replacer");
      for (int i = 0; i < 25; ++i) hub->replace_mqtt_client(/*silent_close=*/(t + i) % 2 == 0);
    });
  for (auto& t : threads) t.join();
  // One client from construction plus 4 threads with 25 replacements each: 101 built, of which 100
  // must be closed and one must stay open.
  ASSERT_EQ(factory.built.size(), 101u);
  const EventMqttClientPtr current = hub->mqtt();
  // The hub and its settings unit each hold the client. A replacement has to update both, or
  // settings would be sent to a client that is already closed.
  EXPECT_EQ(hub->settings_unit().mqtt.get(), current);  // both places hold the same client
  std::size_t open = 0;
  for (const auto& c : factory.built) {
    if (c == current) {
      EXPECT_TRUE(c->closes().empty());
      ++open;
      continue;
    }
    EXPECT_EQ(c->closes().size(), 1u);  // each old client closed exactly once
    EXPECT_EQ(c->close_threads, std::vector<std::string>{"MqttClientClose"});
  }
  EXPECT_EQ(open, 1u);
}

TEST_F(HubTest, ReplacementFromInsideAClientCallbackDoesNotWaitForTheOldClientsClose) {
  // The old client's close needs its own thread (here: the one delivering
  // the command) to return first, as a client closing its network thread.
  ClientFactory factory;
  std::atomic<bool> callback_returned{false};
  factory.setup = [&](ThreadNotingClient& c) {
    // Closing blocks until the command callback has returned. If the replacement waited for the
    // close inside that callback, neither could go on.
    c.close_gate = [&] {
      while (!callback_returned) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  };
  // The handler needs the hub, which does not exist yet when the dependencies are filled in. The
  // pointer is set right after construction and before the test sends the first command.
  EventProcessor* self = nullptr;
  Dependencies d = rig.dependencies();
  factory.install(d);
  d.mqtt_command_handler = [&](const Json&) { self->replace_mqtt_client(/*silent_close=*/false); };
  auto hub = rig.make_hub(d);
  self = hub.get();
  const auto first = factory.built.at(0);
  const auto started = std::chrono::steady_clock::now();
  factory.handlers.command_handler(obj(R"({"command": "restart"})"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  callback_returned = true;
  EXPECT_NE(hub->mqtt(), first);
  // The close runs on a thread of its own, so the old client's list can be read reliably only
  // after the shutdown has waited for it. The false in that list is the silent_close value passed
  // to the replacement.
  hub->shutdown(10.0);  // the close thread is joined
  EXPECT_EQ(first->closes(), std::vector<bool>{false});
  EXPECT_FALSE(cap.contains("still closing"));
}

// Turning cloud sync off closes the session and then builds an idle client. That build is made to
// fail here. The close must have happened regardless, silently, and the hub is left without a
// client and not with the old one.
TEST_F(HubTest, FailedIdleClientBuildOnCloudSyncOffStillClosesTheSession) {
  auto hub = rig.make_hub();
  const auto first = rig.last_mqtt();
  rig.allowed = false;
  rig.mqtt_factory_throws = 1;
  rig.gate_listener(false);
  EXPECT_EQ(first->closes(), std::vector<bool>{true});
  EXPECT_EQ(hub->mqtt(), nullptr);
  EXPECT_TRUE(cap.contains("re-creating the idle MQTT client failed"));
}

// ---------------------------------------------------------------- a full disk

// The first FullDisk installs its file layer before the rig opens the database.
struct DiskBeforeDatabase {
  core::testing::FullDisk disk;
};

// Base classes are constructed before members and destroyed after them. Holding the disk in a base
// therefore puts its file layer in place before the rig opens the database and keeps it there
// until the database is closed.
class FullDiskTest : public ::testing::Test, protected DiskBeforeDatabase {
 protected:
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  // It refers to the rig's clock and so has to be declared after the rig. Through it the loop's
  // waits end when the test allows it and not after real minutes.
  testing::GatedSleeper gate{rig.clock};
  std::atomic<bool> ended{false};
  std::string failure;  // what ended the loop, if anything did

  std::unique_ptr<EventProcessor> hub_with_gate() {
    Dependencies d = rig.dependencies();
    d.sleeper = &gate;
    return rig.make_hub(d);
  }
  std::thread start(EventProcessor& hub) {
    return std::thread([this, &hub] {
      try {
        hub.run();
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the process, so it is kept as text. It
        // is written before ended is set, so whoever sees ended as true can read it.
        failure = e.what();
      }
      ended = true;
    });
  }
  // One whole cycle; false when the loop did not come back to its wait.
  bool cycle() {
    gate.grant(CYCLE_WAIT_STEPS);
    return gate.wait_until_blocked(std::chrono::seconds(5));
  }
  // Rows without an event, or with an event that has no change, count as an empty name and do not
  // match. value() with a default avoids the exception that a missing key would raise.
  std::size_t rows_of(const char* change) {
    std::size_t n = 0;
    for (const Event& r : rig.rows()) n += r.data->value("event", Json::object()).value("change", "") == change;
    return n;
  }
  std::size_t pushes_of(const char* change) {
    std::size_t n = 0;
    for (const auto& r : rig.console.requests_to("/push_event/"))
      n += r.body.value("event", Json::object()).value("change", "") == change;
    return n;
  }
  std::size_t said(const std::string& text) {
    std::size_t n = 0;
    for (const std::string& m : cap.messages()) n += m == text;
    return n;
  }
};

TEST_F(FullDiskTest, RefusedStoresCostTheEventNotTheLoopAndAreCountedUntilStoringWorks) {
  auto hub = hub_with_gate();
  // The disk is filled after the hub was built, because construction itself writes the boot
  // counter.
  disk.fill(rig.db.dir());
  std::thread runner = start(*hub);
  // SERVICE_STARTED, then the first cycle's heartbeat, both refused; the loop waits again.
  ASSERT_TRUE(gate.wait_until_blocked(std::chrono::seconds(5))) << failure;
  EXPECT_TRUE(cycle()) << failure;
  // An event of another thread meanwhile: pushed as a stored one would be.
  const Json card = hub->add_event(change_event("CARD_INSERTED"), "reader", Json::object(), Json::object());
  EXPECT_EQ(card["event_type"], "reader");
  EXPECT_TRUE(cycle()) << failure;
  EXPECT_FALSE(ended.load()) << failure;
  EXPECT_GT(disk.refused_writes(), 0);
  EXPECT_TRUE(rig.rows().empty());
  // SERVICE_STARTED, the heartbeat and the inserted card were refused, which makes three. A
  // refused row does not stop the push, so the console still hears of all of them.
  EXPECT_EQ(hub->unstored_events(), 3);
  EXPECT_EQ(pushes_of("CARD_INSERTED"), 1u);
  EXPECT_EQ(pushes_of("SERVICE_HEARTBEAT"), 1u);
  EXPECT_GE(pushes_of("SERVICE_STARTED"), 1u);
  std::size_t refusals = 0;
  for (const std::string& m : cap.messages()) refusals += m.find("could not be stored: database or disk is full") != std::string::npos;
  EXPECT_EQ(refusals, 1u);  // said once, then counted

  disk.free();
  hub->add_event(change_event("CARD_REMOVED"), "reader", Json::object(), Json::object());
  hub->add_event(change_event("CARD_INSERTED"), "reader", Json::object(), Json::object());
  // The first store that works reports the total and sets the counter back. The second event after
  // it adds no further line, which is why the message is expected once.
  EXPECT_EQ(said("3 events could not be stored while the disk was full"), 1u);
  EXPECT_EQ(hub->unstored_events(), 0);
  EXPECT_EQ(rows_of("CARD_REMOVED"), 1u);
  EXPECT_EQ(rows_of("CARD_INSERTED"), 1u);

  // The stop request comes before the gate is opened, so that the loop finds it as soon as its
  // wait ends instead of running free cycles.
  hub->stop();
  gate.open();
  runner.join();
  EXPECT_TRUE(failure.empty()) << failure;
  EXPECT_EQ(rows_of("SERVICE_STOPPING"), 1u);
  EXPECT_EQ(rows_of("SERVICE_STARTED"), 0u);  // refused at its time, never stored later as if new
}

TEST_F(FullDiskTest, ALoopRunAgainAfterItFailedGoesOnWithoutASecondStart) {
  auto hub = hub_with_gate();
  std::atomic<bool> break_heartbeat{true};
  hub->register_event_listener([&](const Json& event, const std::string&, const Json&, const Json&) {
    if (break_heartbeat && event.value("change", "") == "SERVICE_HEARTBEAT") throw std::runtime_error("listener broke");
  });
  std::thread first = start(*hub);
  ASSERT_TRUE(gate.wait_until_blocked(std::chrono::seconds(5)));
  // Lets the loop out of its wait and into the heartbeat, where the listener throws. The exception
  // ends run(), so the join that follows returns without a stop request.
  gate.grant(CYCLE_WAIT_STEPS);
  first.join();
  ASSERT_TRUE(ended.load());
  EXPECT_EQ(failure, "listener broke");

  // As the supervisor starts it again.
  break_heartbeat = false;
  // The first thread has been joined and the second is not yet started, so both fields can be
  // reset here without another thread using them.
  ended = false;
  failure.clear();
  std::thread again = start(*hub);
  ASSERT_TRUE(gate.wait_until_blocked(std::chrono::seconds(5))) << failure;
  EXPECT_TRUE(cycle()) << failure;
  // The second run finds the start event already recorded and stores no other. The forced push is
  // also not repeated, so the two pushes counted below both belong to the first run.
  EXPECT_EQ(rows_of("SERVICE_STARTED"), 1u);
  EXPECT_EQ(pushes_of("SERVICE_STARTED"), 2u);  // the stored event's push and the forced one, once
  EXPECT_EQ(rows_of("SERVICE_HEARTBEAT"), 1u);
  hub->stop();
  gate.open();
  again.join();
  EXPECT_TRUE(failure.empty()) << failure;
}

// The console takes the rows, but a full disk will not let them be marked
// sent: each such upload is a failed cycle, so the next waits the doubling
// pause (2, 4, then 5 minutes) instead of posting the same rows every minute;
// once the disk has room the rows are marked sent at the next upload.
TEST_F(FullDiskTest, RowsThatCannotBeMarkedSentArePostedAgainAfterTheDoublingPause) {
  {
    Session s(rig.db.engine());
    // The three rows are stored before the disk is filled, so uploading them needs no new row,
    // only the change of their state.
    for (int i = 0; i < 3; ++i)
      add(s, Event{core::uuid4(), 1750000000 + i, Json{{"timestamp", 1750000000 + i}}, SentState::Unsent});
    s.commit();
  }
  auto hub = hub_with_gate();
  disk.fill(rig.db.dir());
  std::thread runner = start(*hub);
  ASSERT_TRUE(gate.wait_until_blocked(std::chrono::seconds(5))) << failure;
  std::vector<int> posted_at;  // the cycles (minutes) that posted the rows
  for (int minute = 1; minute <= 12; ++minute) {
    // Comparing the request count before and after one cycle tells whether that minute posted the
    // rows or passed within a pause.
    const std::size_t before = rig.console.requests_to("/push_events/").size();
    ASSERT_TRUE(cycle()) << failure;
    if (rig.console.requests_to("/push_events/").size() > before) posted_at.push_back(minute);
  }
  // Minute 1 posts and fails, and the pauses of 2, 4 and 5 minutes lead to 3, 7 and 12. Plain
  // doubling would give 8 for the last pause and a post at 15, so the 12 shows the upper limit.
  EXPECT_EQ(posted_at, (std::vector<int>{1, 3, 7, 12}));
  EXPECT_EQ(rig.count(SentState::Unsent), 3);
  std::size_t warned = 0;
  for (const std::string& m : cap.messages()) warned += m.find("failed (tried again later)") != std::string::npos;
  // Four uploads failed in the same way, and the warning is written for the first of them only.
  EXPECT_EQ(warned, 1u);

  disk.free();
  // The last post was at minute 12 and the pause is 5 minutes, so the rows must be marked by
  // minute 17 at the latest. Freeing the disk does not shorten a pause already running.
  for (int minute = 13; minute <= 17 && rig.count(SentState::Unsent) > 0; ++minute) ASSERT_TRUE(cycle()) << failure;
  EXPECT_EQ(rig.count(SentState::Unsent), 0);
  const std::size_t posts = rig.console.requests_to("/push_events/").size();
  ASSERT_TRUE(cycle()) << failure;  // nothing left to post, and the pace is a minute again
  EXPECT_EQ(rig.console.requests_to("/push_events/").size(), posts);

  hub->stop();
  gate.open();
  runner.join();
  EXPECT_TRUE(failure.empty()) << failure;
}

}  // namespace
}  // namespace talvenor::events
