/*
 * Tests the event socket from its pure functions up to whole sessions. The classifier and the text
 * builders are called directly; the fixture then mounts the router under /v1 and drives fake
 * sockets through a test client, with a fake clock for the stamps and hand-moved timers for the
 * time-outs. The registered set, the clock and the send time-out are process-wide, so the fixture
 * sets or restores them around each test. Where behaviour shows only in the log, a scoped capture
 * reads the lines.
 */
#include "durer/web/api_events.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/web/web_app_fake.h"

namespace talvenor::durer::api_events {
namespace {

using web_app::testing::FakeWebSocket;
using web_app::testing::TestClient;

TEST(ApiEventsClassify, ClientTexts) {
  // How far a text gets decides its outcome: one that does not parse gets an error reply, one that
  // parses to something other than an object ends the session, and an object is ignored unless its
  // type is exactly "ping".
  struct Case {
    const char* text;
    MessageAction action;
    const char* error;
  } cases[] = {
      {R"({"type":"ping"})", MessageAction::kPong, ""},
      {R"({"type":"ping","x":[1]})", MessageAction::kPong, ""},
      {R"({"type":"Ping"})", MessageAction::kIgnore, ""},
      {R"({"kind":"ping"})", MessageAction::kIgnore, ""},
      {R"({"type":1})", MessageAction::kIgnore, ""},
      {"hello", MessageAction::kErrorReply, ""},
      {"", MessageAction::kErrorReply, ""},
      {"[1]", MessageAction::kEnd, "'list' object has no attribute 'get'"},
      {"3", MessageAction::kEnd, "'int' object has no attribute 'get'"},
      {R"("ping")", MessageAction::kEnd, "'str' object has no attribute 'get'"},
      {"null", MessageAction::kEnd, "'NoneType' object has no attribute 'get'"},
  };
  for (const auto& c : cases) {
    const Classified got = classify_client_message(c.text);
    EXPECT_EQ(got.action, c.action) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
  }
}

TEST(ApiEventsTexts, PythonDumpsDefaults) {
  EXPECT_EQ(greeting_text("T"), R"({"type": "connected", "message": "Durer events connected", "timestamp": "T"})");
  EXPECT_EQ(pong_text("T"), R"({"type": "pong", "timestamp": "T"})");
  EXPECT_EQ(error_reply_text(), R"({"type": "error", "message": "Invalid JSON"})");
}

class ApiEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "*" entry is there to show that it is compared as plain text.
    set_environment_overlay({{"DURER_ALLOWED_ORIGINS", R"(["https://console.invalid", "*"])"}});
    detail::reset_connections();
    // These seconds are 2026-12-26T12:00:00 UTC, the stamp the expected texts below contain.
    clock.set_now(std::chrono::system_clock::time_point(std::chrono::seconds(1798286400)));
    set_clock(&clock);
    app.include_router(router(), "/v1");
  }
  void TearDown() override {
    detail::reset_connections();
    // The clock is a member of the fixture and dies with it, so the global pointer must be cleared
    // first.
    set_clock(nullptr);
    set_send_timeout(std::chrono::seconds(10));
  }
  // Expects `done` to have run by the time broadcast_event returns, with no timer moved.
  std::vector<Json> broadcast(const std::string& type, const Json& data) {
    bool done = false;
    broadcast_event(type, data, [&] { done = true; });
    EXPECT_TRUE(done);
    return {};
  }
  testing::ScopedSettingsReset reset;
  core::FakeClock clock;
  web_app::Application app;
  // Built from app, so it must be declared after it.
  TestClient client{app};
};

TEST_F(ApiEvents, AdmissionByOrigin) {
  struct Case {
    std::optional<std::string> origin;
    bool admitted;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"https://console.invalid", true},
      {"https://CONSOLE.invalid", false},
      {"https://console.invalid/", false},
      {"https://localhost:3000", false},  // "*" is no wildcard
      {"*", true},
  };
  for (const auto& c : cases) {
    web_app::HeaderList headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    auto ws = client.websocket("/v1/events", headers);
    EXPECT_EQ(ws->accepted(), c.admitted) << c.origin.value_or("(none)");
    EXPECT_EQ(ws->refused(), !c.admitted);
    if (!c.admitted) {
      EXPECT_TRUE(ws->received().empty());
    }
  }
  // Admitted are the missing, the empty, the exact and the "*" origin. They stay registered
  // although each pass of the loop lets go of its own handle.
  EXPECT_EQ(EventManager::connection_count(), 4u);
}

TEST_F(ApiEvents, GreetingPingAndErrors) {
  core::logging::ScopedCapture cap("durer.api.events");
  auto ws = client.websocket("/v1/events");
  ASSERT_EQ(ws->received().size(), 1u);
  EXPECT_EQ(ws->received()[0],
            R"({"type": "connected", "message": "Durer events connected", "timestamp": "2026-12-26T12:00:00+00:00"})");
  EXPECT_TRUE(cap.contains("WebSocket connected. Total connections: 1"));
  ws->client_text(R"({"type":"ping","extra":true})");
  ws->client_text("not json");
  ws->client_text(R"({"type":"other"})");
  // Greeting, pong and error reply: the third client text, of an unknown type, gets no answer.
  ASSERT_EQ(ws->received().size(), 3u);
  EXPECT_EQ(ws->received()[1], R"({"type": "pong", "timestamp": "2026-12-26T12:00:00+00:00"})");
  EXPECT_EQ(ws->received()[2], R"({"type": "error", "message": "Invalid JSON"})");
  // Broken JSON does not end the session, whereas the array sent next does.
  EXPECT_TRUE(ws->reading());
  ws->client_text("[1, 2]");
  EXPECT_FALSE(ws->reading());
  EXPECT_TRUE(cap.contains("WebSocket error: 'list' object has no attribute 'get'"));
  EXPECT_TRUE(cap.contains("WebSocket disconnected. Total connections: 0"));
  EXPECT_EQ(ws->close_code(), CLOSE_NORMAL);
}

TEST_F(ApiEvents, BinaryMessageAndClientClose) {
  core::logging::ScopedCapture cap("durer.api.events");
  auto a = client.websocket("/v1/events");
  auto b = client.websocket("/v1/events");
  a->client_binary("\x01\x02");
  EXPECT_TRUE(cap.contains("WebSocket error: 'text'"));
  // A client's close takes the same way out of the set, but without an error line.
  b->client_close();
  EXPECT_EQ(EventManager::connection_count(), 0u);
  broadcast("x", Json::object());
  EXPECT_EQ(b->received().size(), 1u);  // never sent to after its close
}

TEST_F(ApiEvents, BroadcastSerialisesOnceAndKeepsOrder) {
  // The counter runs for the whole process and is not reset between tests, so only differences
  // from this value mean anything.
  const std::size_t before = EventManager::serialisations();
  broadcast("none", Json::object());  // no client: not serialised
  EXPECT_EQ(EventManager::serialisations(), before);
  auto a = client.websocket("/v1/events");
  auto b = client.websocket("/v1/events");
  broadcast("durer.x", Json{{"name", "é😀/"}});
  broadcast("durer.y", Json::array());
  EXPECT_EQ(EventManager::serialisations(), before + 2);
  for (const auto& ws : {a, b}) {
    ASSERT_EQ(ws->received().size(), 3u);
    // json.dumps({"type": "durer.x", "data": {"name": "é😀/"}, "timestamp": ...})
    EXPECT_EQ(ws->received()[1], R"({"type": "durer.x", "data": {"name": "\u00e9\ud83d\ude00/"}, )"
                                 R"("timestamp": "2026-12-26T12:00:00+00:00"})");
    EXPECT_EQ(ws->received_json()[2]["type"], "durer.y");
  }
}

TEST_F(ApiEvents, FailedSendDropsAndClosesOnlyThatClient) {
  core::logging::ScopedCapture cap("durer.api.events");
  auto good = client.websocket("/v1/events");
  auto bad = client.websocket("/v1/events");
  // Set after the connection is up, so the greeting has gone out and the broadcast is the first
  // send to fail.
  bad->fail_sends("Broken pipe");
  cap.clear();
  broadcast("e", Json::object());
  EXPECT_EQ(good->received().size(), 2u);
  EXPECT_EQ(EventManager::connection_count(), 1u);
  EXPECT_TRUE(cap.contains("Failed to send to WebSocket: Broken pipe"));
  // Closed after the drop: its read ends and finds it no longer registered.
  EXPECT_EQ(bad->close_code(), CLOSE_INTERNAL_ERROR);
  EXPECT_TRUE(cap.contains("WebSocket disconnected. Total connections: 1"));
}

// The broadcast waits on no recipient; a stalled one is dropped at its
// send's time-out, once however many of its sends were still out.
TEST_F(ApiEvents, StalledClientTimesOutWithoutHoldingTheBroadcastOrTheOthers) {
  core::logging::ScopedCapture cap("durer.api.events");
  set_send_timeout(std::chrono::milliseconds(500));
  auto stalled = client.websocket("/v1/events");
  auto other = client.websocket("/v1/events");
  stalled->stall(true);
  bool done = false;
  broadcast_event("e", Json::object(), [&] { done = true; });
  EXPECT_TRUE(done);
  // Leaves a second send out on the stalled socket, so that two time-outs fall due together.
  broadcast("f", Json::object());
  EXPECT_EQ(other->received().size(), 3u);  // the greeting and both, before any time-out
  // One millisecond short of the 500 ms limit: both sockets are still registered.
  client.timers().advance(std::chrono::milliseconds(499));
  EXPECT_EQ(EventManager::connection_count(), 2u);
  client.timers().advance(std::chrono::milliseconds(1));
  // Compares the whole list of warnings, so a second one from the other overdue send would fail
  // the test.
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            std::vector<std::string>{"Failed to send to WebSocket: send timed out"});
  EXPECT_EQ(EventManager::connection_count(), 1u);
  EXPECT_TRUE(stalled->close_code());
}

TEST_F(ApiEvents, ClientJoiningDuringABroadcastMissesThatEvent) {
  set_send_timeout(std::chrono::milliseconds(100));
  auto slow = client.websocket("/v1/events");
  slow->stall(true);
  bool done = false;
  broadcast_event("first", Json::object(), [&] { done = true; });
  // Joins while the first event is still out to the slow client. The recipients were copied before
  // that, so this socket is not among them.
  auto late = client.websocket("/v1/events");
  client.timers().advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(done);
  ASSERT_EQ(late->received().size(), 1u);  // the greeting only
  // By now the slow client has timed out and left the set; the late one gets its first event.
  broadcast("second", Json::object());
  EXPECT_EQ(late->received_json()[1]["type"], "second");
}

// A client that opens sockets as fast as it can, and closes them, sends what
// ends them or stops reading, costs at most its budget's lines a minute;
// another user's socket still has its lines.
TEST_F(ApiEvents, AClientsSocketChurnCostsAtMostItsBudget) {
  // Moved by hand, so the budget's minutes pass without waiting.
  std::chrono::steady_clock::time_point now{};
  app.state.client_lines = std::make_shared<core::http_server::LineBudget>(
      web_app::CLIENT_LINES_PER_MINUTE, std::chrono::minutes(1), [&now] { return now; });
  struct Case {
    const char* name;
    std::function<void(FakeWebSocket&)> act;
    const char* line;  // the line each socket writes beside its connect and disconnect
  } cases[] = {
      {"close", [](FakeWebSocket& ws) { ws.client_close(); }, "WebSocket disconnected"},
      {"not an object", [](FakeWebSocket& ws) { ws.client_text("[1]"); }, "WebSocket error: 'list' object"},
      {"binary", [](FakeWebSocket& ws) { ws.client_binary("\x01"); }, "WebSocket error: 'text'"},
      {"send fails",
       [this](FakeWebSocket& ws) {
         // Breaks this socket's sends and then broadcasts, which drops it from the set as the loop
         // below requires.
         ws.fail_sends("Broken pipe");
         broadcast("e", Json::object());
       },
       "Failed to send to WebSocket: Broken pipe"},
  };
  constexpr std::size_t kSockets = 2000;
  constexpr auto kApart = std::chrono::milliseconds(60);  // 2000 in two minutes
  std::uint32_t user = 61000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case, so none starts with a budget the case before has used up.
    client.set_peer_user(++user);
    core::logging::ScopedCapture cap("durer.api.events");
    for (std::size_t i = 0; i < kSockets; ++i) {
      auto ws = client.websocket("/v1/events");
      ASSERT_TRUE(ws->accepted());
      c.act(*ws);
      // Each socket must be gone before the next one opens; the totals expected in the lines
      // further down rely on it.
      ASSERT_EQ(EventManager::connection_count(), 0u);
      now += kApart;
    }
    // The run covers 2000 × 60 ms = 120 s, which can touch three different minutes, hence three
    // budgets. With no limit, the connect and disconnect lines alone would come to 4000.
    EXPECT_LE(cap.messages().size(), 3 * web_app::CLIENT_LINES_PER_MINUTE);
    EXPECT_TRUE(cap.contains(c.line));
    // Far enough from the users of the other cases: 61001 becomes 62001, while the cases use 61001
    // to 61004.
    client.set_peer_user(user + 1000);
    cap.clear();
    auto other = client.websocket("/v1/events");
    EXPECT_TRUE(cap.contains("WebSocket connected. Total connections: 1"));
    other->client_close();
    EXPECT_TRUE(cap.contains("WebSocket disconnected. Total connections: 0"));
  }
}

}  // namespace
}  // namespace talvenor::durer::api_events
