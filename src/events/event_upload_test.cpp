// The main loop, stop, and the upload of unsent rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <set>
#include <thread>

#include "core/bytes.h"
#include "core/http_client.h"
#include "core/logging_fake.h"
#include "core/transport_guard_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/models.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/captive_portal.h"

namespace talvenor::events {
namespace {

using testing::GatedSleeper;
using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }

// Stores `n` unsent rows with timestamps from `first` on, one second apart.
std::vector<std::string> insert_rows(PipelineRig& rig, int n, std::int64_t first, SentState state = SentState::Unsent) {
  Session s(rig.db.engine());
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    Json data = Json::object();
    data["timestamp"] = first + i;
    data["n"] = i;
    ids.push_back(core::uuid4());
    add(s, Event{ids.back(), first + i, data, state});
  }
  s.commit();
  return ids;
}

// Waits (real time, polling) until `done` holds; false when it never does.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class UploadTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};

  void push(EventProcessor& hub, const std::string& endpoint_url = "https://qdm.test/api") {
    Session s(rig.db.engine());
    hub._push_unsent_events(s, endpoint_url);
  }
};

TEST_F(UploadTest, RowsGoInChunksOfTenOldestFirst) {
  auto hub = rig.make_hub();
  insert_rows(rig, 25, 1750000000);
  push(*hub);
  const auto posts = rig.console.requests_to("/push_events/");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].url, "https://qdm.test/api/push_events/");
  EXPECT_EQ(posts[0].body.size(), 10u);
  EXPECT_EQ(posts[1].body.size(), 10u);
  EXPECT_EQ(posts[2].body.size(), 5u);
  EXPECT_EQ(posts[0].body[0]["n"], 0);
  EXPECT_EQ(posts[2].body[4]["n"], 24);
  EXPECT_EQ(posts[0].timeout, 30.0);
  EXPECT_EQ(rig.count(SentState::Sent), 25);
  EXPECT_EQ(count_prefix(rig.lines(), "Chunk size: 10, Request size: "), 2u);
  EXPECT_EQ(count_prefix(rig.lines(), "Chunk size: 5, "), 1u);
  // Each accepted chunk without settings in its answer costs one settings fetch.
  EXPECT_EQ(rig.settings_fetches.size(), 3u);
}

TEST_F(UploadTest, RejectedChunkStopsTheUploadUntilTheNextCycle) {
  auto hub = rig.make_hub();
  insert_rows(rig, 25, 1750000000);
  rig.console.answer_once("/push_events/", {200, "{}"});
  rig.console.answer_once("/push_events/", {500, "boom"});
  push(*hub);
  EXPECT_EQ(rig.console.requests_to("/push_events/").size(), 2u);
  EXPECT_EQ(rig.count(SentState::Sent), 10);
  EXPECT_EQ(rig.count(SentState::Unsent), 15);
  EXPECT_TRUE(cap.contains("Events chunk rejected (retry next cycle): HTTP 500 boom"));
  push(*hub);  // next cycle starts with the rejected chunk
  const auto posts = rig.console.requests_to("/push_events/");
  EXPECT_EQ(posts[2].body[0]["n"], 10);
  EXPECT_EQ(rig.count(SentState::Sent), 25);
}

TEST_F(UploadTest, RequestErrorKeepsTheChunk) {
  auto hub = rig.make_hub();
  insert_rows(rig, 3, 1750000000);
  rig.console.answer("/push_events/", {0, "", true});
  push(*hub);
  EXPECT_TRUE(cap.contains("Error sending events chunk (retry next cycle): connection refused"));
  EXPECT_EQ(rig.count(SentState::Unsent), 3);
}

// The console behind a captive portal or an inspecting gateway, over the
// real client: whatever answers in its place, the single push takes nothing
// from it and the batch leaves its rows unsent; they go once the console
// answers.
TEST_F(UploadTest, ALoginPageIsNoDeliveryAndTheRowsGoOnceTheConsoleAnswers) {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(n);
  using talvenor::testing::BeastHttpServer;
  using talvenor::testing::HttpExchange;
  using talvenor::testing::HttpReply;
  talvenor::testing::CaptivePortal portal;
  std::mutex mu;
  std::optional<HttpReply> in_its_place;  // none: the console answers
  BeastHttpServer console;
  console.set_handler([&](const HttpExchange&) {
    std::lock_guard lock(mu);
    return in_its_place.value_or(HttpReply{200, {}, R"({"effective_settings": {"machine_settings": {}}})"});
  });
  rig.base_url = console.base_url() + "/api/";
  Dependencies d = rig.dependencies();
  auto guard = std::make_shared<core::RecordingTransportGuard>();
  d.post = [guard](std::string_view url, const core::http::RequestOptions& o) { return core::http::post(guard, url, o); };
  auto hub = rig.make_hub(std::move(d));

  for (const auto& c : portal.answers()) {
    {
      std::lock_guard lock(mu);
      in_its_place = c.reply;
    }
    const std::size_t fetches = rig.settings_fetches.size();
    insert_rows(rig, 3, 1750000000);
    hub->add_event(Json{{"change", "SERVICE_STARTED"}}, "service", Json::object(), Json::object());
    EXPECT_EQ(rig.settings_fetches.size(), fetches) << c.name << ": the single push took the page for an answer";
    cap.clear();
    push(*hub, console.base_url() + "/api");
    EXPECT_EQ(rig.count(SentState::Unsent), 4) << c.name;
    EXPECT_TRUE(cap.contains("Error sending events chunk (retry next cycle): Upload not delivered: answered " +
                             std::to_string(c.reply.status)))
        << c.name;
    EXPECT_EQ(portal.request_count(), 0u) << c.name << ": the upload went on to the portal";

    {
      std::lock_guard lock(mu);
      in_its_place.reset();
    }
    push(*hub, console.base_url() + "/api");
    EXPECT_EQ(rig.count(SentState::Unsent), 0) << c.name;
  }
}

TEST_F(UploadTest, OnlyUnsentRowsAfterTheCutOffAreSelected) {
  auto hub = rig.make_hub();
  insert_rows(rig, 1, EVENT_FILTER_CUTOFF_TIMESTAMP - 1);
  insert_rows(rig, 2, 1750000000, SentState::Withheld);
  insert_rows(rig, 1, 1750000100, SentState::Sent);
  push(*hub);
  EXPECT_TRUE(rig.console.requests().empty());
}

TEST_F(UploadTest, FirstRecordCarriesProofsAndSettingsFromTheAnswerAreApplied) {
  rig.proofs = obj(R"([{"cert_type": "self-signed", "jwt": "j"}])");
  auto hub = rig.make_hub();
  insert_rows(rig, 2, 1750000000);
  rig.console.answer("/push_events/", {200, R"({"effective_settings": {"machine_settings": {"z": 1}}})"});
  push(*hub);
  const auto posts = rig.console.requests_to("/push_events/");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body[0]["auth_proofs"], rig.proofs);
  EXPECT_FALSE(posts[0].body[1].contains("auth_proofs"));
  EXPECT_TRUE(rig.settings_fetches.empty());
  // The stored rows keep their content.
  for (const Event& r : rig.rows()) EXPECT_FALSE(r.data->contains("auth_proofs"));
}

TEST_F(UploadTest, RecordsAreSortedByTheirOwnTimestampWithinAChunk) {
  auto hub = rig.make_hub();
  {
    Session s(rig.db.engine());
    add(s, Event{"a", 1750000000, obj(R"({"timestamp": 30, "n": "a"})"), SentState::Unsent});
    add(s, Event{"b", 1750000001, obj(R"({"n": "b"})"), SentState::Unsent});
    add(s, Event{"c", 1750000002, obj(R"({"timestamp": 20, "n": "c"})"), SentState::Unsent});
    s.commit();
  }
  push(*hub);
  const Json body = rig.console.requests_to("/push_events/").at(0).body;
  EXPECT_EQ(body[0]["n"], "b");
  EXPECT_EQ(body[1]["n"], "c");
  EXPECT_EQ(body[2]["n"], "a");
}

TEST_F(UploadTest, MqttIngestionPathAndItsFallback) {
  rig.machine_settings = obj(R"({"mqtt": {"event_ingestion": true}})");
  auto hub = rig.make_hub();
  insert_rows(rig, 12, 1750000000);
  push(*hub);
  EXPECT_TRUE(rig.console.requests().empty());
  EXPECT_EQ(rig.last_mqtt()->batches().size(), 2u);
  EXPECT_TRUE(cap.contains("ingestion source=mqtt chunk_size=10"));
  EXPECT_TRUE(cap.contains("ingestion source=mqtt chunk_size=2"));
  EXPECT_EQ(rig.count(SentState::Sent), 12);
  EXPECT_EQ(count_prefix(rig.lines(), "Chunk size:"), 0u);

  // Connection down: every chunk falls back to HTTPS once.
  insert_rows(rig, 12, 1750001000);
  rig.last_mqtt()->is_connected = false;
  cap.clear();
  push(*hub);
  EXPECT_EQ(rig.console.requests_to("/push_events/").size(), 2u);
  std::size_t fallbacks = 0;
  for (const std::string& m : cap.messages()) fallbacks += m == "MQTT ingestion failed; falling back to REST for this chunk";
  EXPECT_EQ(fallbacks, 2u);
  EXPECT_EQ(rig.count(SentState::Unsent), 0);
}

// Stores a row whose data text is not JSON, as a damaged file or another
// writer leaves it.
void insert_unreadable(PipelineRig& rig, const std::string& id, std::int64_t ts) {
  Session s(rig.db.engine());
  s.execute("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, '{\"cut off', 0)", {id, ts});
  s.commit();
}

TEST_F(UploadTest, RowsWithUnreadableDataStayUnsentAndBlockNoOther) {
  struct Case {
    const char* name;
    int unreadable;  // oldest rows, before the good ones
    int good;
    std::size_t posts;
  };
  const Case cases[] = {
      {"one among the first chunk", 1, 12, 2},
      {"a whole chunk and more of them", 11, 3, 1},
  };
  for (const Case& c : cases) {
    PipelineRig local;
    core::logging::ScopedCapture lc{std::string(EVENT_PROCESSOR_LOGGER)};
    std::vector<std::string> bad;
    for (int i = 0; i < c.unreadable; ++i) {
      bad.push_back("bad-" + std::to_string(i));
      insert_unreadable(local, bad.back(), 1750000000 + i);
    }
    insert_rows(local, c.good, 1750000100);
    auto hub = local.make_hub();
    for (int pass = 0; pass < 2; ++pass) {
      Session s(local.db.engine());
      hub->_push_unsent_events(s, "https://qdm.test/api");
    }
    EXPECT_EQ(local.console.requests_to("/push_events/").size(), c.posts) << c.name;
    std::size_t uploaded = 0;
    for (const auto& r : local.console.requests_to("/push_events/")) uploaded += r.body.size();
    EXPECT_EQ(uploaded, static_cast<std::size_t>(c.good)) << c.name;
    EXPECT_EQ(local.count(SentState::Unsent), c.unreadable) << c.name;
    for (const std::string& id : bad) {
      std::size_t warnings = 0;
      for (const std::string& m : lc.handler().messages_at(core::logging::WARNING))
        warnings += m.find("Event " + id + " ") != std::string::npos;
      EXPECT_EQ(warnings, 1u) << c.name << " " << id;  // once, however many passes
    }
  }
}

// How many warnings name each unreadable row.
std::map<std::string, int> unreadable_warnings(core::logging::ScopedCapture& cap) {
  std::map<std::string, int> out;
  const std::string head = "Event ";
  const std::string tail = " has stored data that is not JSON";
  for (const std::string& m : cap.handler().messages_at(core::logging::WARNING)) {
    const std::size_t end = m.find(tail);
    if (m.rfind(head, 0) == 0 && end != std::string::npos) ++out[m.substr(head.size(), end - head.size())];
  }
  return out;
}

TEST_F(UploadTest, AnUnreadableRowStoredLateWithAnOlderTimeStampIsWarnedAboutToo) {
  insert_unreadable(rig, "bad-first", 1750000020);
  insert_rows(rig, 2, 1750000100);
  auto hub = rig.make_hub();
  push(*hub);
  // Stored after that pass, yet earlier in upload order than the warned row.
  insert_unreadable(rig, "bad-late", 1750000010);
  push(*hub);
  push(*hub);
  EXPECT_EQ(unreadable_warnings(cap), (std::map<std::string, int>{{"bad-first", 1}, {"bad-late", 1}}));
  EXPECT_EQ(rig.count(SentState::Unsent), 2);
}

TEST_F(UploadTest, AnyNumberOfUnreadableRowsIsPassedOverWithOneWarningEach) {
  // Rows as stored, oldest first; time stamps of other stored types come
  // from another writer.
  struct Row {
    bool readable;
    SqlValue timestamp;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
  };
  std::vector<Case> cases;
  {
    Case many{"1,010 unreadable rows, then a good one", {}};
    for (int i = 0; i < 1010; ++i) many.rows.push_back({false, std::int64_t{1750000000} + i});
    many.rows.push_back({true, std::int64_t{1750002000}});
    cases.push_back(std::move(many));
    Case mixed{"good rows among unreadable ones, equal time stamps", {}};
    for (int i = 0; i < 45; ++i) mixed.rows.push_back({i % 4 == 3, std::int64_t{1750000000} + i / 15});
    cases.push_back(std::move(mixed));
    cases.push_back({"time stamps stored as a real and as text",
                     {{false, 1750000000.5}, {true, 1750000000.5}, {false, std::string("x")}, {true, std::string("x")},
                      {true, std::string("y")}}});
  }
  for (const Case& c : cases) {
    PipelineRig local;
    core::logging::ScopedCapture lc{std::string(EVENT_PROCESSOR_LOGGER)};
    std::set<std::string> bad;
    int good = 0;
    {
      Session s(local.db.engine());
      for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const std::string id = (c.rows[i].readable ? "good-" : "bad-") + std::to_string(i);
        const std::string data = c.rows[i].readable ? R"({"n": )" + std::to_string(i) + "}" : R"({"cut off)";
        s.execute("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, ?, 0)",
                  {id, c.rows[i].timestamp, data});
        if (c.rows[i].readable) ++good;
        else bad.insert(id);
      }
      s.commit();
    }
    auto hub = local.make_hub();
    for (int pass = 0; pass < 3; ++pass) {
      Session s(local.db.engine());
      hub->_push_unsent_events(s, "https://qdm.test/api");
    }
    std::size_t uploaded = 0;
    for (const auto& r : local.console.requests_to("/push_events/")) uploaded += r.body.size();
    EXPECT_EQ(uploaded, static_cast<std::size_t>(good)) << c.name;  // each good row once
    EXPECT_EQ(local.count(SentState::Sent), good) << c.name;
    EXPECT_EQ(local.count(SentState::Unsent), static_cast<std::int64_t>(bad.size())) << c.name;
    const std::map<std::string, int> warned = unreadable_warnings(lc);
    EXPECT_EQ(warned.size(), bad.size()) << c.name;
    for (const auto& [id, n] : warned) {
      EXPECT_TRUE(bad.contains(id)) << c.name << " " << id;
      EXPECT_EQ(n, 1) << c.name << " " << id;  // once, however many passes
    }
  }
}

TEST_F(UploadTest, AFailedPassRepeatsNoWarningAndALaterUnreadableRowIsWarnedOnce) {
  auto hub = rig.make_hub();
  for (int i = 0; i < 12; ++i) insert_unreadable(rig, "bad-" + std::to_string(i), 1750000000 + i);
  insert_rows(rig, 3, 1750000100);
  rig.console.answer_once("/push_events/", {500, "down"});
  push(*hub);
  EXPECT_EQ(rig.count(SentState::Unsent), 15);
  EXPECT_EQ(unreadable_warnings(cap).size(), 12u);

  insert_unreadable(rig, "bad-late", 1750000200);
  push(*hub);
  push(*hub);
  EXPECT_EQ(rig.count(SentState::Sent), 3);
  const std::map<std::string, int> warned = unreadable_warnings(cap);
  EXPECT_EQ(warned.size(), 13u);
  EXPECT_EQ(warned.count("bad-late"), 1u);
  for (const auto& [id, n] : warned) EXPECT_EQ(n, 1) << id;
}

class LoopTest : public UploadTest {
 protected:
  GatedSleeper gate{rig.clock};
  Dependencies deps() {
    Dependencies d = rig.dependencies();
    d.sleeper = &gate;
    return d;
  }
  // Lets one whole cycle run and waits until the loop waits again.
  void cycle() {
    gate.grant(CYCLE_WAIT_STEPS);
    ASSERT_TRUE(gate.wait_until_blocked());
  }
  void finish(EventProcessor& hub, std::thread& runner) {
    hub.stop();
    gate.open();
    runner.join();
  }
};

TEST_F(LoopTest, StartUpCyclesAndStop) {
  insert_rows(rig, 1, EVENT_FILTER_CUTOFF_TIMESTAMP - 10);  // old and unsent
  insert_rows(rig, 3, 1759990000);
  auto hub = rig.make_hub(deps());
  // SERVICE_STARTED's own upload is answered without settings, its forced push with a broker.
  rig.console.answer_once("/push_event/", {200, "{}"});
  rig.console.answer("/push_event/", {200, R"({"effective_settings": {"machine_settings": {"mqtt": {"host": "h"}}}})"});
  std::thread runner([&] { hub->run(); });
  ASSERT_TRUE(gate.wait_until_blocked());
  EXPECT_TRUE(cap.contains("Marked 1 old events (before May 24, 2025 12:00) as already sent"));
  EXPECT_TRUE(cap.contains("Generated SERVICE_STARTED event"));
  EXPECT_TRUE(cap.contains("MQTT settings received from SERVICE_STARTED push"));
  EXPECT_TRUE(hub->jwt_refresh_thread_alive());
  const auto first_client = rig.mqtt_clients.at(0);
  EXPECT_EQ(first_client->closes(), std::vector<bool>{false});  // plain close, then a new client
  EXPECT_EQ(hub->mqtt(), rig.last_mqtt());

  cycle();
  // First cycle: hourly service heartbeat, MQTT heartbeat, counts, upload.
  EXPECT_TRUE(cap.contains("Generated SERVICE_HEARTBEAT event"));
  const auto mqtt_events = rig.last_mqtt()->events();
  EXPECT_TRUE(std::any_of(mqtt_events.begin(), mqtt_events.end(),
                          [](const Json& e) { return e["event_type"] == "heartbeat"; }));
  EXPECT_EQ(count_prefix(rig.lines(), "Unsent events count = "), 1u);
  EXPECT_EQ(rig.count(SentState::Unsent), 0);
  EXPECT_GE(rig.console.requests_to("/push_events/").size(), 1u);

  cycle();
  // Heartbeat events stay hourly.
  std::size_t heartbeats = 0;
  for (const std::string& m : cap.messages()) heartbeats += m == "Generated SERVICE_HEARTBEAT event";
  EXPECT_EQ(heartbeats, 1u);

  finish(*hub, runner);
  EXPECT_TRUE(cap.contains("Generated SERVICE_STOPPING event"));
  // stop() only signals the refresh thread; it ends on its own, soon after.
  EXPECT_TRUE(eventually([&] { return !hub->jwt_refresh_thread_alive(); }));
  EXPECT_TRUE(cap.contains("JWT refresh loop stopped"));
}

TEST_F(LoopTest, EmptyBaseAddressSkipsTheUploadInsteadOfEndingTheLoop) {
  rig.base_url = "///";  // a stored URL of slashes
  insert_rows(rig, 2, 1759990000);
  auto hub = rig.make_hub(deps());
  std::thread runner([&] { hub->run(); });
  ASSERT_TRUE(gate.wait_until_blocked());
  cycle();
  cycle();
  std::size_t warnings = 0;
  for (const std::string& m : cap.messages())
    warnings += m == "No QDM base URL configured; unsent events stay stored until one is set";
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(rig.count(SentState::Unsent), static_cast<std::int64_t>(rig.rows().size()));
  EXPECT_TRUE(rig.console.requests().empty());
  finish(*hub, runner);
  // One SERVICE_STARTED: the loop never died and restarted.
  std::size_t started = 0;
  for (const Event& r : rig.rows()) started += r.data->value("event", Json::object()).value("change", "") == "SERVICE_STARTED";
  EXPECT_EQ(started, 1u);
}

TEST_F(LoopTest, CloudSyncOffCyclesWithholdInsteadOfUploading) {
  rig.allowed = false;
  rig.said_off = true;
  auto hub = rig.make_hub(deps());
  std::thread runner([&] { hub->run(); });
  ASSERT_TRUE(gate.wait_until_blocked());
  EXPECT_TRUE(cap.contains("Cloud sync is off: SERVICE_STARTED kept local, not pushed to QDM"));
  insert_rows(rig, 2, 1759990000);  // slipped in while off
  cycle();
  EXPECT_EQ(rig.count(SentState::Withheld), 4);  // SERVICE_STARTED, SERVICE_HEARTBEAT and the two
  EXPECT_TRUE(rig.console.requests().empty());
  finish(*hub, runner);
}

TEST_F(LoopTest, SettingTheClockBackADayStopsNeitherHeartbeatsNorTheDailyCleanUp) {
  auto hub = rig.make_hub(deps());
  auto mqtt_heartbeats = [&] {
    std::size_t n = 0;
    for (const auto& client : rig.mqtt_clients)
      for (const Json& e : client->events()) n += e["event_type"] == "heartbeat";
    return n;
  };
  auto count = [&](std::string_view message) {
    std::size_t n = 0;
    for (const std::string& m : cap.messages()) n += m == message;
    return n;
  };
  std::thread runner([&] { hub->run(); });
  ASSERT_TRUE(gate.wait_until_blocked());
  cycle();
  ASSERT_EQ(mqtt_heartbeats(), 1u);
  ASSERT_EQ(count("Generated SERVICE_HEARTBEAT event"), 1u);

  const double before = rig.clock.time();
  rig.set_time(before - 86400.0);  // the system time is set back a day
  cycle();
  EXPECT_EQ(mqtt_heartbeats(), 2u);  // 60 s later on the monotonic clock

  // A day after start-up on the monotonic clock: clean-up and the hourly
  // heartbeat event are due, whatever the date says.
  rig.clock.advance(std::chrono::seconds(86400 - 120));
  cycle();
  EXPECT_EQ(count("Running scheduled daily database cleanup..."), 1u);
  EXPECT_EQ(count("Generated SERVICE_HEARTBEAT event"), 2u);
  EXPECT_EQ(mqtt_heartbeats(), 3u);
  // The stored heartbeat carries the wall-clock time as it now reads (set
  // back a day, then a day and a minute on).
  Json last;
  for (const Event& r : rig.rows())
    if ((*r.data)["event"]["change"] == "SERVICE_HEARTBEAT") last = *r.data;
  EXPECT_EQ(last["event"]["timestamp"], static_cast<std::int64_t>(rig.clock.time()));
  EXPECT_EQ(static_cast<std::int64_t>(rig.clock.time()), static_cast<std::int64_t>(before));
  finish(*hub, runner);
}

// A console that trickles: its answers never complete, so only a request's
// deadline or its cancel ends one, as the HTTP client does (the deadline at
// once here). A request with neither ends after `hold`, a test that failed.
core::http::Response trickled(const core::http::RequestOptions& o, std::chrono::seconds hold) {
  for (const auto give_up = std::chrono::steady_clock::now() + hold; std::chrono::steady_clock::now() < give_up;) {
    if (o.cancel.stop_requested()) throw core::http::Cancelled("request cancelled");
    if (o.deadline) throw core::http::Timeout("Request not done within its deadline");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  core::http::Response r;
  r.status_code = 200;
  r.content = "{}";
  return r;
}

// Whatever trickles, stop() ends at once: the stopping push has a deadline of
// its own and starts no settings fetch; the event stays stored for a later upload.
TEST(Stop, EndsAtOnceWhenTheConsoleTricklesThePushOrTheSettings) {
  const struct {
    const char* what;
    bool push_trickles;  // else the settings answer
  } cases[] = {{"the push answer trickles", true}, {"the settings answer trickles", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineRig rig;
    std::mutex mu;
    std::vector<std::optional<double>> push_deadlines;
    std::atomic<int> fetches{0};
    Dependencies d = rig.dependencies();
    d.post = [&](std::string_view url, const core::http::RequestOptions& o) {
      {
        std::lock_guard lock(mu);
        push_deadlines.push_back(o.deadline ? std::optional<double>(o.deadline->count()) : std::nullopt);
      }
      if (c.push_trickles) return trickled(o, std::chrono::seconds(10));
      return rig.console.post(url, o);
    };
    d.fetch_effective_settings = [&](std::optional<std::string>, std::stop_token cancel) -> std::optional<Json> {
      ++fetches;
      core::http::RequestOptions o;
      o.cancel = cancel;
      trickled(o, std::chrono::seconds(10));
      return std::nullopt;
    };
    EventProcessor hub(d);
    const auto start = std::chrono::steady_clock::now();
    hub.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(hub.exit_flag());
    EXPECT_EQ(fetches.load(), 0);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(push_deadlines, (std::vector<std::optional<double>>{STOPPING_REQUEST_DEADLINE_SEC}));
    }
    const std::vector<Event> rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].data->value("event", Json::object()).value("change", ""), "SERVICE_STOPPING");
    EXPECT_EQ(rows[0].sent_to_server, SentState::Unsent);
  }
}

// The upload's settings fetch in flight on the loop's thread carries the hub's
// token: a stop abandons it and the loop ends; the next run fetches again.
TEST_F(LoopTest, AStopAbandonsTheUploadsSettingsFetchUnderWay) {
  std::atomic<bool> trickling{false};  // from the upload on
  std::atomic<int> fetches{0};
  std::atomic<bool> abandoned{false};
  Dependencies d = deps();
  d.fetch_effective_settings = [&](std::optional<std::string>, std::stop_token cancel) -> std::optional<Json> {
    if (!trickling.load()) return std::nullopt;
    ++fetches;
    core::http::RequestOptions o;
    o.cancel = cancel;
    try {
      trickled(o, std::chrono::seconds(10));
    } catch (const core::http::Cancelled&) {
      abandoned = true;
    }
    return std::nullopt;
  };
  auto hub = rig.make_hub(d);
  std::thread runner([&] { hub->run(); });
  ASSERT_TRUE(gate.wait_until_blocked());
  cycle();  // the hourly heartbeat event and its own push are behind us
  insert_rows(rig, 2, 1759990000);
  trickling = true;
  gate.grant(CYCLE_WAIT_STEPS);
  ASSERT_TRUE(eventually([&] { return fetches.load() == 1; }));  // the upload's fetch, trickling
  const auto start = std::chrono::steady_clock::now();
  hub->stop();
  gate.open();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(abandoned.load());
  EXPECT_EQ(fetches.load(), 1);  // the stopping push's answer started none
  // The upload went out before its fetch; SERVICE_STOPPING waits for a later one.
  std::size_t sent = 0, stopping_kept = 0;
  for (const Event& r : rig.rows()) {
    if (r.data->value("event", Json::object()).value("change", "") == "SERVICE_STOPPING") stopping_kept += r.sent_to_server == SentState::Unsent;
    else sent += r.sent_to_server == SentState::Sent;
  }
  EXPECT_GE(sent, 2u);
  EXPECT_EQ(stopping_kept, 1u);
}

TEST(Stop, RaisesTheExitFlagEvenWhenTheStoppingEventCannotBeStored) {
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  TempDatabase unmigrated(false);
  Dependencies d = rig.dependencies();
  d.engine = &unmigrated.engine();
  EventProcessor hub(d);
  hub.stop();
  EXPECT_TRUE(hub.exit_flag());
  // The store's refusal is the event's, said as any refused store is.
  EXPECT_TRUE(cap.contains("Event service could not be stored: no such table: event; events are pushed at once where "
                           "they can be, and those not stored are counted until storing works again"));
  EXPECT_TRUE(hub._jwt_refresh_stop_event().stop_requested());
}

}  // namespace
}  // namespace talvenor::events
