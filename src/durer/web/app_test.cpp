/*
 * Runs applications built by create_app through a TestClient and checks what a console page would
 * see: routes, CORS answers, error notices and rate limits. The fixture builds one application per
 * test, after it has set an environment overlay and reset the process-wide notice queue,
 * connections and sessions that every application shares. Several tests follow one path: a notice
 * is queued, a later answered request flushes it, and an open WebSocket on /v1/events receives it.
 * Counts of received messages therefore depend on the order of the requests and include the
 * greeting sent on connection.
 */
#include "durer/web/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "core/logging.h"
#include "core/logging_fake.h"
#include "durer/web/api_events.h"
#include "durer/web/api_session.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/web/error_broadcaster.h"
#include "durer/web/web_app_fake.h"

namespace talvenor::durer {
namespace {

using web_app::Json;
using web_app::testing::TestClient;

// Must stay equal to the origin spelled out in the overlay in SetUp. The raw string there cannot
// use this constant, so a change to one needs the same change to the other.
constexpr const char* ORIGIN = "https://console.invalid";

class DurerApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before create_app runs, because that call changes the root logger. TearDown needs the
    // state from before it to put things back for the next test.
    root_handlers = core::logging::root_logger().handlers();
    root_level = core::logging::root_logger().level();
    // The overlay has to be in place before create_app below, which takes the allowed origins and
    // the version from the settings. The origins are given as the text of a JSON array.
    set_environment_overlay({{"DURER_ALLOWED_ORIGINS", R"(["https://console.invalid"])"}, {"DURER_VERSION", "7.7.7"}});
    error_broadcaster::detail::reset_pending();
    api_events::detail::reset_connections();
    api_session::detail::reset_sessions();
    application = create_app();
  }
  void TearDown() override {
    error_broadcaster::detail::reset_pending();
    api_events::detail::reset_connections();
    api_session::detail::reset_sessions();
    // create_app set up logging as basicConfig does: undo it.
    core::logging::root_logger().clear_handlers();
    for (const auto& h : root_handlers) core::logging::root_logger().add_handler(h);
    core::logging::root_logger().set_level(root_level);
  }
  std::vector<core::logging::HandlerPtr> root_handlers;
  int root_level = 0;
  // Declared before application, so it is destroyed after it: members go in reverse order, and
  // both go after TearDown has run.
  testing::ScopedSettingsReset reset;
  std::shared_ptr<web_app::Application> application;
};

// Covers the aliases ("warn", "fatal") and mixed case ("Error"). A name that is not known, such as
// "verbose", gives INFO rather than an error.
TEST(DurerAppLogLevel, Names) {
  EXPECT_EQ(log_level_from_setting("debug"), core::logging::DEBUG);
  EXPECT_EQ(log_level_from_setting("warn"), core::logging::WARNING);
  EXPECT_EQ(log_level_from_setting("Error"), core::logging::ERROR);
  EXPECT_EQ(log_level_from_setting("fatal"), core::logging::CRITICAL);
  EXPECT_EQ(log_level_from_setting("notset"), core::logging::NOTSET);
  EXPECT_EQ(log_level_from_setting("verbose"), core::logging::INFO);
}

TEST_F(DurerApp, MetadataAndRoutes) {
  EXPECT_EQ(application->title, "QCM2 Durer");
  EXPECT_EQ(application->version, "7.7.7");
  std::vector<std::string> paths;
  for (const auto& r : application->routes()) paths.push_back(r.path);
  // Compares the whole list in registration order, so adding, removing or moving a route means
  // editing it here too. The path /v1/talvenor/certificates/{slot} stands twice because the list
  // holds one entry per route, not per distinct path.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/info",
                                             "/v1/test-error",
                                             "/v1/session/start",
                                             "/v1/session/finish",
                                             "/v1/session/{session_id}",
                                             "/v1/consent",
                                             "/v1/devices",
                                             "/v1/devices/{device_id}",
                                             "/v1/webauthn/make-credential",
                                             "/v1/webauthn/credentials",
                                             "/v1/webauthn/credentials/{credential_id}",
                                             "/v1/events",
                                             "/v1/talvenor/passkeys",
                                             "/v1/talvenor/passkeys/{passkey_id}",
                                             "/v1/talvenor/certificates/csr",
                                             "/v1/talvenor/certificates/import",
                                             "/v1/talvenor/certificates",
                                             "/v1/talvenor/certificates/{slot}",
                                             "/v1/talvenor/certificates/{slot}",
                                             "/v1/talvenor/certificates/{slot}/sign",
                                             "/v1/talvenor/config",
                                             "/v1/self/passkeys/approvals/sign",
                                             "/v1/self/passkeys",
                                             "/v1/self/passkeys/{passkey_id}"}));
  TestClient client(*application);
  for (const char* doc : {"/openapi.json", "/docs", "/redoc"}) EXPECT_EQ(client.get(doc).status, 404) << doc;
  // Two applications are independent objects with the same routes.
  auto second = create_app();
  EXPECT_NE(second.get(), application.get());
  EXPECT_EQ(second->routes().size(), application->routes().size());
  // Unlike create_app, which gives a new object at each call, app() must hand out the same one
  // each time.
  EXPECT_EQ(&app(), &app());
}

TEST_F(DurerApp, CorsAndPrivateNetworkHeaders) {
  TestClient client(*application);
  auto r = client.get("/v1/info", {{"Origin", ORIGIN}});
  EXPECT_EQ(r.header("access-control-allow-origin"), ORIGIN);
  EXPECT_EQ(r.header("access-control-allow-credentials"), "true");
  // A foreign origin reaches no route, a simple request as much as any.
  for (const auto& [method, path] : {std::pair{"GET", "/v1/info"}, std::pair{"POST", "/v1/test-error?message=x"},
                                     std::pair{"GET", "/v1/nothing"}}) {
    r = client.request(method, path, {{"Origin", "https://evil.invalid"}});
    // Even /v1/nothing answers 403 here, although without an Origin header it would be a 404. That
    // shows the origin is checked before the route is looked up.
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, R"({"detail":"Origin not allowed"})") << path;
    EXPECT_FALSE(r.header("access-control-allow-origin"));
  }
  // With no Origin header the request is served as usual but carries no CORS headers.
  r = client.get("/v1/info");
  EXPECT_FALSE(r.header("access-control-allow-credentials"));

  // Each row is one preflight. "TRUE" shows that the private network header is matched without
  // regard to case, while "false" and a missing header both leave the answer header out. The
  // second row shows the two checks are separate: the foreign origin gets 400, yet the private
  // network header is still answered.
  struct Case {
    std::string origin;
    std::optional<std::string> pna;
    int status;
    bool pna_header;
  } cases[] = {
      {ORIGIN, "TRUE", 200, true},
      {"https://evil.invalid", "true", 400, true},
      {ORIGIN, std::nullopt, 200, false},
      {ORIGIN, "false", 200, false},
  };
  for (const auto& c : cases) {
    web_app::HeaderList h = {{"Origin", c.origin}, {"Access-Control-Request-Method", "GET"}};
    if (c.pna) h.emplace_back("Access-Control-Request-Private-Network", *c.pna);
    r = client.request("OPTIONS", "/v1/info", h);
    EXPECT_EQ(r.status, c.status) << c.origin;
    EXPECT_EQ(r.header("access-control-allow-private-network").has_value(), c.pna_header) << c.origin;
    if (c.pna_header) {
      EXPECT_EQ(r.header("access-control-allow-private-network"), "true");
    }
  }
  // The private network header counts on a preflight only. The same header on a plain GET changes
  // nothing in the answer.
  r = client.get("/v1/info", {{"Access-Control-Request-Private-Network", "true"}});
  EXPECT_FALSE(r.header("access-control-allow-private-network"));
}

TEST_F(DurerApp, EveryAnsweredRequestFlushesButA500DoesNot) {
  TestClient client(*application);
  auto ws = client.websocket("/v1/events");
  ASSERT_TRUE(ws->accepted());
  // This only queues the notice. The 404 that follows is an answered request like any other, so it
  // empties the queue, and the page then holds two messages: its greeting and "one".
  error_broadcaster::broadcast_error_sync("S", "one");
  EXPECT_EQ(client.get("/v1/nothing").status, 404);
  EXPECT_EQ(error_broadcaster::pending_count(), 0u);
  ASSERT_EQ(ws->received().size(), 2u);
  error_broadcaster::broadcast_error_sync("S", "two");
  // A preflight is answered without reaching a route but flushes all the same, which brings the
  // page to three messages.
  client.request("OPTIONS", "/v1/info", {{"Origin", ORIGIN}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(ws->received().size(), 3u);
  // A WebSocket connection flushes nothing.
  error_broadcaster::broadcast_error_sync("S", "three");
  client.websocket("/v1/events");
  EXPECT_EQ(error_broadcaster::pending_count(), 1u);

  // A failing handler: plain 500, no CORS headers, the queue stays.
  web_app::Router crash;
  crash.get("/crash", [](web_app::Context&) -> web_app::Response { throw std::runtime_error("kaput"); });
  // The route is added to an application that is already built, and the prefix makes its path
  // /v1/crash.
  application->include_router(crash, "/v1");
  core::logging::ScopedCapture cap("durer.server");
  auto r = client.get("/v1/crash", {{"Origin", ORIGIN}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_FALSE(r.header("access-control-allow-origin"));
  EXPECT_FALSE(r.header("access-control-allow-credentials"));
  // The one still pending is "three" from above. Neither the second WebSocket nor the 500 has
  // flushed it.
  EXPECT_EQ(error_broadcaster::pending_count(), 1u);
  EXPECT_TRUE(cap.contains("kaput"));
}

TEST_F(DurerApp, InfoAndTestError) {
  TestClient client(*application);
  auto r = client.get("/v1/info");
  // Compared as text and not as parsed JSON, so the order of the members is part of what is
  // checked.
  EXPECT_EQ(r.body, R"({"version":"7.7.7","status":"running","capabilities":["webauthn","talvenor_wallet",)"
                    R"("session_management","device_operations"]})");
  auto ws = client.websocket("/v1/events");
  // The POST answer repeats the severity as the client sent it, while the broadcast event carries
  // a mapped one. "Warning" comes back as "Warning" but is broadcast as "error", because the match
  // is case-sensitive and unknown names become "error". An empty message stays empty; the default
  // text is used only when the parameter is absent.
  struct Case {
    std::string query;
    std::string answer_severity;
    std::string message;
    std::string severity;
    std::string details;
  } cases[] = {
      {"", "error", "Test error message", "error", "This is a test error from the agent"},
      {"?severity=warning&message=hi%20there", "warning", "hi there", "warning", "This is a test warning from the agent"},
      {"?severity=info", "info", "Test error message", "info", "This is a test info message from the agent"},
      {"?severity=Warning", "Warning", "Test error message", "error", "This is a test error from the agent"},
      {"?severity=critical&message=", "critical", "", "error", "This is a test error from the agent"},
  };
  std::uint32_t user = 62000;  // each case its own sender: a user sends a few a minute
  for (const auto& c : cases) {
    client.set_peer_user(++user);
    r = client.request("POST", "/v1/test-error" + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body),
              (Json{{"status", "error broadcasted"}, {"severity", c.answer_severity}, {"message", c.message}}));
    // Events pile up on the one connection, so the newest is the one this request caused.
    const Json event = ws->received_json().back();
    EXPECT_EQ(event["type"], "durer.error");
    EXPECT_EQ(event["data"]["source"], "Test Source");
    EXPECT_EQ(event["data"]["message"], c.message);
    EXPECT_EQ(event["data"]["severity"], c.severity);
    EXPECT_EQ(event["data"]["details"], c.details);
  }
  // A JSON body is not read.
  client.set_peer_user(++user);
  r = client.request("POST", "/v1/test-error", {{"content-type", "application/json"}}, R"({"severity":"info"})");
  EXPECT_EQ(Json::parse(r.body)["severity"], "error");
  // No client: still 200.
  ws->client_close();
  // The second notice of this same user, so it is still within the budget of 3 a minute.
  EXPECT_EQ(client.request("POST", "/v1/test-error").status, 200);
}

// Two users sending test notices as fast as they can reach a third user's
// page a few times a minute each: the rest are answered 429, their refusal
// lines within each sender's share of lines, and the page is kept.
TEST_F(DurerApp, TestNoticesOfTwoUsersReachAnotherUsersPageAFewTimesAMinute) {
  // A clock moved by hand and read by reference, so one step of now moves both budgets below and
  // the test needs no real waiting.
  std::chrono::steady_clock::time_point now{};
  const auto clock = [&now] { return now; };
  // Both budgets are replaced before the first request, with the application's own limits but on
  // the test clock. On the real clock the number of minutes spent, and so the counts below, would
  // depend on the speed of the machine.
  application->state.test_notices = std::make_shared<core::http_server::LineBudget>(
      web_app::TEST_NOTICES_PER_MINUTE, std::chrono::minutes(1), clock);
  application->state.client_lines = std::make_shared<core::http_server::LineBudget>(
      web_app::CLIENT_LINES_PER_MINUTE, std::chrono::minutes(1), clock);
  TestClient client(*application);
  client.set_peer_user(63000);
  auto page = client.websocket("/v1/events");
  ASSERT_TRUE(page->accepted());
  core::logging::ScopedCapture cap("durer.api.info", core::logging::INFO);
  const std::vector<std::uint32_t> senders = {63001, 63002};
  constexpr int kEach = 500;
  std::map<int, int> statuses;
  for (int round = 0; round < 2; ++round) {  // two minutes
    for (int i = 0; i < kEach; ++i) {
      for (const std::uint32_t uid : senders) {
        client.set_peer_user(uid);
        ++statuses[client.request("POST", "/v1/test-error?message=flood").status];
      }
      // 60,000 / 500 is 120 ms a step, so one round of 500 steps advances exactly one minute and
      // each sender gets a fresh share in the second round.
      now += std::chrono::milliseconds(60'000 / kEach);
    }
  }
  // Two minutes, two senders and 3 notices a minute make 12. Of the 2,000 requests, 12 answer 200
  // and 1,988 answer 429, and the page holds 13 messages with its greeting.
  const std::size_t notices = 2 * senders.size() * web_app::TEST_NOTICES_PER_MINUTE;
  EXPECT_EQ(statuses[200], static_cast<int>(notices));
  EXPECT_EQ(statuses[429], static_cast<int>(2 * senders.size() * kEach - notices));
  EXPECT_EQ(page->received().size(), 1 + notices);  // the greeting and the notices
  EXPECT_EQ(api_events::EventManager::connection_count(), 1u);
  EXPECT_LE(cap.messages().size(), 2 * senders.size() * web_app::CLIENT_LINES_PER_MINUTE);
  EXPECT_TRUE(cap.contains("Test notice refused for user 63001: more than 3 a minute"));
  EXPECT_TRUE(cap.contains("more client lines of user 63002 not written"));
  // The page's own user still sends its own.
  client.set_peer_user(63000);
  EXPECT_EQ(client.request("POST", "/v1/test-error").status, 200);
  EXPECT_EQ(page->received().size(), 2 + notices);
}

TEST_F(DurerApp, AllowedOriginsEmptyRefusesEveryPreflight) {
  set_environment_overlay({{"DURER_ALLOWED_ORIGINS", "[]"}});
  // SetUp has already built an application from the first overlay, and its settings are
  // remembered. Without this reset the second create_app would still see the old list of origins.
  detail::reset_settings_memo();
  auto empty = create_app();
  TestClient client(*empty);
  auto r = client.request("OPTIONS", "/v1/info", {{"Origin", ORIGIN}, {"Access-Control-Request-Method", "GET"}});
  // The same preflight answers 200 in the CORS test, so the refusal comes from the empty list
  // alone: empty means no origin, not every origin.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Disallowed CORS origin");
  EXPECT_FALSE(r.header("access-control-allow-origin"));
}

}  // namespace
}  // namespace talvenor::durer
