/*
 * Drives the session routes through a test client and checks answers, stored records and log lines
 * together. The fixture admits a single origin and empties the process-wide table before and after
 * each test, since records would otherwise carry over. Later tests fill the table to its cap and
 * flood the start route under a hand-moved clock, to show which record is dropped and how many
 * lines one user can cause. The page texts are compared whole, without the fixture.
 */
#include "durer/web/api_session.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/logging_fake.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/web/web_app_fake.h"

namespace talvenor::durer::api_session {
namespace {

using web_app::Json;

class ApiSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is a JSON list with one origin. Any other origin in these tests is refused unless
    // an admitted Origin header overrides it.
    set_environment_overlay({{"DURER_ALLOWED_ORIGINS", R"(["https://console.invalid"])"}});
    detail::reset_sessions();
    app.include_router(router(), "/v1");
  }
  void TearDown() override { detail::reset_sessions(); }
  // Sends the same origin in header and body, so a start made this way writes just the "Session
  // started" line while the table has room.
  std::string start(const std::string& origin = "https://console.invalid") {
    auto r = client.post_json("/v1/session/start", Json{{"origin", origin}}, {{"Origin", origin}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["session_id"].get<std::string>();
  }
  web_app::Response finish(const std::string& id, bool granted) {
    return client.post_json("/v1/session/finish", Json{{"session_id", id}, {"consent_granted", granted}});
  }
  testing::ScopedSettingsReset reset;
  web_app::Application app;
  // Built from app, so it must be declared after it: members are constructed in order of
  // declaration. The address is the one the log and record checks expect.
  web_app::testing::TestClient client{app, "10.1.2.3"};
};

TEST_F(ApiSession, StartMakesARecord) {
  core::logging::ScopedCapture cap("durer.api.session");
  auto r = client.post_json("/v1/session/start", Json{{"origin", "https://console.invalid"}},
                            {{"Origin", "https://console.invalid"}});
  ASSERT_EQ(r.status, 200);
  const Json answer = Json::parse(r.body);
  const std::string id = answer["session_id"];
  // The fixed 4 is the version digit of a random UUID, and the 8, 9, a or b after the third hyphen
  // is its variant.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(answer["consent_url"], "https://localhost:17620/v1/consent?session_id=" + id);
  auto rec = client.get("/v1/session/" + id);
  const Json record = Json::parse(rec.body);
  ASSERT_EQ(record.size(), 5u);
  auto it = record.begin();
  // Checks the order of the keys as well as their names; it has to follow the order in which
  // start_session assigns them.
  for (const char* key : {"origin", "user_agent", "consent_granted", "created_at", "client_ip"}) EXPECT_EQ((it++).key(), key);
  EXPECT_EQ(record["user_agent"], nullptr);
  EXPECT_EQ(record["consent_granted"], false);
  EXPECT_EQ(record["client_ip"], "10.1.2.3");
  // The fraction is optional because Python's isoformat, whose form this is, leaves it out when
  // the microseconds are zero.
  EXPECT_TRUE(std::regex_match(record["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  // Same origin in header and body: only the start line.
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0], "Session started: " + id + " for origin: https://console.invalid (client: 10.1.2.3)");
}

TEST_F(ApiSession, OriginDecisions) {
  struct Case {
    std::optional<std::string> header;
    std::string body;
    int status;
    const char* line;  // a log line expected
  } cases[] = {
      {"", "https://console.invalid", 200, "No Origin header present, using payload origin: https://console.invalid"},
      {std::nullopt, "https://console.invalid", 200, "No Origin header present"},
      {"https://console.invalid", "https://evil.invalid", 200,
       "Origin mismatch detected! Header: https://console.invalid, Payload: https://evil.invalid. Using header "
       "value. Possible forgery attempt from 10.1.2.3"},
      {"https://evil.invalid", "https://console.invalid", 403,
       "Rejected session start from disallowed origin: https://evil.invalid (client: 10.1.2.3)"},
      {std::nullopt, "https://console.invalid/", 403, "Rejected session start"},
      {std::nullopt, "https://CONSOLE.invalid", 403, "Rejected session start"},
  };
  // A header of "" is sent as an empty header and nullopt sends none; both must fall back to the
  // payload origin. The last two rows differ from the admitted origin by a slash or by letter case
  // alone and are still refused.
  for (const auto& c : cases) {
    core::logging::ScopedCapture cap("durer.api.session");
    web_app::HeaderList headers;
    if (c.header) headers.emplace_back("Origin", *c.header);
    // Taken before the request because accepted rows leave their records behind; a refused one
    // must not add to them.
    const std::size_t before = session_count();
    auto r = client.post_json("/v1/session/start", Json{{"origin", c.body}}, headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"detail":"Origin not allowed"})");
      EXPECT_EQ(session_count(), before);
    } else {
      // The stored origin must be the one that was judged: the header's when it has text,
      // otherwise the body's.
      EXPECT_EQ(Json::parse(client.get("/v1/session/" + Json::parse(r.body)["session_id"].get<std::string>()).body)["origin"],
                c.header && !c.header->empty() ? *c.header : c.body);
    }
  }
}

// Any web page can post a text/plain body with no preflight: its origin must
// not be able to write a record line of its own.
TEST_F(ApiSession, AnOriginWithLineBreaksCannotForgeALogLine) {
  // After the line break the text copies the layout of a real log record, so written raw it would
  // read as a genuine start from an admitted origin.
  const std::string forged =
      "https://evil.invalid\n2026-12-29 10:00:00,000 - durer.api.session - INFO - Session started: x for origin: "
      "https://console.invalid (client: 127.0.0.1)";
  // Both ways into the log are covered. Without a header the forged text is itself the origin and
  // is refused with 403; with an admitted header it appears only as the payload in the mismatch
  // warning, and the start succeeds.
  for (const bool with_header : {false, true}) {
    core::logging::ScopedCapture cap("durer.api.session");
    web_app::HeaderList headers;
    if (with_header) headers.emplace_back("Origin", "https://console.invalid");
    auto r = client.post_json("/v1/session/start", Json{{"origin", forged}}, headers);
    EXPECT_EQ(r.status, with_header ? 200 : 403) << r.body;
    ASSERT_FALSE(cap.messages().empty());
    for (const std::string& m : cap.messages()) {
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
      EXPECT_EQ(m.find('\r'), std::string::npos) << m;
    }
    // Shows that the break was escaped to a backslash and an n, and that the text around it was
    // kept.
    EXPECT_TRUE(cap.contains("https://evil.invalid\\n2026-12-29")) << with_header;
  }
}

TEST_F(ApiSession, InvalidBodiesAre422AndNoPeerSaysUnknown) {
  auto r = client.post_json("/v1/session/start", Json{{"user_agent", "x"}}, {{"Origin", "https://console.invalid"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"detail":[{"loc":["body","origin"],"msg":"Field required","type":"missing"}]})");
  // "perhaps" cannot be read as a boolean, so validation answers before the unknown identifier "x"
  // is looked up; otherwise this would be 404.
  r = client.post_json("/v1/session/finish", Json{{"session_id", "x"}, {"consent_granted", "perhaps"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["detail"][0]["loc"], Json::parse(R"(["body","consent_granted"])"));
  EXPECT_EQ(session_count(), 0u);

  core::logging::ScopedCapture cap("durer.api.session");
  // Without a peer address the record holds null while the log line says "unknown".
  client.set_client_ip(std::nullopt);
  const std::string id = start();
  EXPECT_EQ(Json::parse(client.get("/v1/session/" + id).body)["client_ip"], nullptr);
  EXPECT_TRUE(cap.contains("(client: unknown)"));
}

TEST_F(ApiSession, ConsentAndFinishLifecycle) {
  const std::string id = start();
  // The start path read as an identifier.
  EXPECT_EQ(client.get("/v1/session/start").body, R"({"detail":"Session not found"})");
  // The capital A keeps this from matching "allow", so no decision is taken and the prompt is
  // shown again.
  auto page = client.get("/v1/consent?session_id=" + id + "&action=Allow");
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, prompt_page(id));
  // A denial on the page keeps the record, which is why the grant through finish just below still
  // finds it.
  page = client.get("/v1/consent?session_id=" + id + "&action=deny");
  EXPECT_EQ(page.body, result_page(id, false));
  auto fin = finish(id, true);
  EXPECT_EQ(fin.body, R"({"success":true,"message":"Session established successfully"})");
  // A second grant is accepted, as granting does not remove the record.
  EXPECT_EQ(finish(id, true).status, 200);
  EXPECT_EQ(Json::parse(client.get("/v1/session/" + id).body)["consent_granted"], true);
  fin = finish(id, false);
  EXPECT_EQ(fin.body, R"({"success":false,"message":"Consent denied"})");
  // The refusal just above erased the record, so finishing, reading and asking for consent must
  // all answer 404.
  for (const auto& r : {finish(id, true), client.get("/v1/session/" + id), client.get("/v1/consent?session_id=" + id)}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"Session not found"})");
  }
  // A missing identifier is a validation error, told apart from an unknown one, which is 404.
  auto missing = client.get("/v1/consent");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, R"({"detail":[{"loc":["query","session_id"],"msg":"Field required","type":"missing"}]})");
}

TEST(ApiSessionPages, ExactBytes) {
  const std::string id = "0b8e9f3e-2c4d-4f6a-8b1c-2d3e4f5a6b7c";
  EXPECT_EQ(result_page(id, true),
            "\n        <html><body>\n        <h2>Consent granted</h2>\n        <p>Session: " + id +
                "</p>\n        </body></html>\n        ");
  EXPECT_EQ(prompt_page(id), "\n    <html><body>\n      <h2>Allow origin to use Durer?</h2>\n      <p>Session: " + id +
                                 "</p>\n      <a href=\"/v1/consent?session_id=" + id +
                                 "&action=allow\">Allow</a>\n      &nbsp;|&nbsp;\n      <a href=\"/v1/consent?session_id=" +
                                 id + "&action=deny\">Deny</a>\n    </body></html>\n    ");
}

}  // namespace
}  // namespace talvenor::durer::api_session

namespace talvenor::durer::api_session {
namespace {

TEST_F(ApiSession, FullTableDropsTheOldestWithAWarning) {
  const std::string first = start();
  // Counts from 1 because the first session is already in, so the loop ends with exactly
  // SESSIONS_MAX records and nothing dropped yet.
  for (std::size_t i = 1; i < SESSIONS_MAX; ++i) start();
  EXPECT_EQ(session_count(), SESSIONS_MAX);
  core::logging::ScopedCapture cap("durer.api.session");
  client.set_peer_user(1000);  // the filler spent its own lines, not this user's
  const std::string newest = start();
  EXPECT_EQ(session_count(), SESSIONS_MAX);
  // The new start took the place of the oldest record, so the count is unchanged while the first
  // identifier is gone.
  EXPECT_FALSE(session_record(first));
  EXPECT_TRUE(session_record(newest));
  EXPECT_TRUE(cap.contains("dropped the oldest session " + first));
}

// A client that starts sessions as fast as it can, refused or not, costs at
// most its budget's lines a minute; those left out are counted and the count
// told with its next line, and another user's lines are its own.
TEST_F(ApiSession, AClientsFloodCostsAtMostItsBudget) {
  using Clock = std::chrono::steady_clock;
  // The budget reads this variable through the lambda, so time stands still until the test adds to
  // it and the result does not depend on the machine's speed.
  Clock::time_point now{};
  app.state.client_lines = std::make_shared<core::http_server::LineBudget>(web_app::CLIENT_LINES_PER_MINUTE,
                                                                          std::chrono::minutes(1), [&now] { return now; });
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::string body;
    int status;
    const char* line;  // the line each request writes beside its start's or its refusal's
    bool full_table = false;
  } cases[] = {
      {"no Origin header", std::nullopt, "https://console.invalid", 200, "No Origin header present"},
      {"disallowed origin", std::nullopt, "https://x.example", 403, "Rejected session start from disallowed origin"},
      {"mismatch", "https://console.invalid", "https://x.example", 200, "Origin mismatch detected"},
      {"full table", "https://console.invalid", "https://console.invalid", 200, "Session table full", true},
  };
  constexpr std::size_t kRequests = 3000;
  constexpr auto kApart = std::chrono::milliseconds(40);  // 3000 in two minutes
  constexpr std::size_t kMinutes = 2;
  std::uint32_t user = 60000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier rows left 6004 records: 3002 each from the two that answer 200 and none from the
    // refused one. The filler adds the other 3996 under no user, before the capture begins, so
    // neither the flooder's share nor the captured lines are touched.
    if (c.full_table) {
      client.set_peer_user(std::nullopt);
      while (session_count() < SESSIONS_MAX) start();
    }
    // A fresh user for each row starts with an unspent share; the other user is 1000 higher, so
    // the two ranges do not meet.
    ++user;
    client.set_peer_user(user);
    web_app::HeaderList headers;
    if (c.header) headers.emplace_back("Origin", *c.header);
    core::logging::ScopedCapture cap("durer.api.session");
    // Each request's two lines (its refusal or its start, and the line of the case).
    for (std::size_t i = 0; i < kRequests; ++i) {
      ASSERT_EQ(client.post_json("/v1/session/start", Json{{"origin", c.body}}, headers).status, c.status);
      now += kApart;
    }
    std::vector<std::string> written = cap.messages();
    // Two minutes of requests can touch three one-minute windows, hence one share more than
    // kMinutes.
    EXPECT_LE(written.size(), (kMinutes + 1) * web_app::CLIENT_LINES_PER_MINUTE);
    EXPECT_TRUE(cap.contains(c.line));

    // Another user, in the same minute: both its lines, with no count.
    client.set_peer_user(user + 1000);
    cap.clear();
    client.post_json("/v1/session/start", Json{{"origin", c.body}}, headers);
    // Each row asks for two lines a request. The disallowed origin, for instance, is first
    // reported as taken from the payload for want of a header and then as rejected.
    ASSERT_EQ(cap.messages().size(), 2u);
    EXPECT_TRUE(cap.contains(c.line));
    for (const std::string& m : cap.messages()) EXPECT_EQ(m.find("not written"), std::string::npos) << m;

    // The flooder's next lines, a minute on, tell what was left out: written
    // and told make every line its requests asked for.
    client.set_peer_user(user);
    // A whole minute passes so that the flooder has a share again and its next line can carry the
    // count.
    now += std::chrono::minutes(1);
    cap.clear();
    client.post_json("/v1/session/start", Json{{"origin", c.body}}, headers);
    ASSERT_FALSE(cap.messages().empty());
    const std::regex told_re(" \\((\\d+) more client lines of user " + std::to_string(user) + " not written\\)$");
    std::smatch m;
    // A named copy, because the match object refers into the string it searched.
    const std::string last_count = cap.messages()[0];
    EXPECT_TRUE(std::regex_search(last_count, m, told_re)) << last_count;
    for (const std::string& line : cap.messages()) written.push_back(line);
    std::size_t told = 0;
    for (const std::string& line : written)
      if (std::regex_search(line, m, told_re)) told += std::stoul(m[1]);
    // The flood and the one late request make 3001 requests of two lines, so 6002 lines must be
    // accounted for. Counts are summed over all lines, since one may be told each time the share
    // is renewed.
    EXPECT_EQ(written.size() + told, 2 * (kRequests + 1));
  }
}

}  // namespace
}  // namespace talvenor::durer::api_session
