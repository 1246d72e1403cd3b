/*
 * Checks the web layer from its pure parts up to whole requests. The first tests call decoding,
 * route matching, body validation and CORS preflight directly and compare values or the issues
 * thrown. The dispatch tests share a fixture whose routes and layer append to one trail, so the
 * order in which layer, dependency, handler, queued operations and deferred answer ran can be
 * compared as a list. Some of them go through a test client; those about answers that come later
 * call handle() themselves and hold back a completion callback to see the state in between.
 */
#include "durer/web/web_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>

#include "core/logging_fake.h"
#include "durer/web/web_app_fake.h"

namespace talvenor::durer::web_app {
namespace {

TEST(WebAppDecode, PercentEscapesAndQueries) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  // "zz" is not hexadecimal and "%4" ends after one digit, so both are copied through unchanged
  // instead of being refused.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");  // bad escapes stay
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // The second argument turns on the query rule that a plus sign means a space; in a path it stays
  // a plus.
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  const auto q = parse_query("a=1&b=&c&&d=x%26y+z&a=2");
  // The empty piece between the two ampersands is dropped, while the repeated `a` is kept: a, b,
  // c, d, a make five.
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"c", ""}));
  // Splitting comes before decoding: the "%26" turns into an ampersand inside the value and does
  // not start a new pair.
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"d", "x&y z"}));
  Request r;
  // "%61" is the letter a; the path is stored decoded and without its query.
  r.set_target("/p%61th?a=1&a=2");
  EXPECT_EQ(r.path, "/path");
  EXPECT_EQ(r.query_param("a"), "2");  // the last value counts
  EXPECT_FALSE(r.query_param("b"));
}

TEST(WebAppRouting, MethodAndPathBeatsPathAlone) {
  // An empty method marks a WebSocket route, which match_route() passes over.
  std::vector<Route> routes = {
      {"POST", "/v1/session/start", {}, {}},
      {"GET", "/v1/session/{session_id}", {}, {}},
      {"", "/v1/events", {}, {}},
  };
  // The POST route fits this path literally but not the method, so the search goes on and the
  // parameter route takes "start" as its value.
  RouteMatch m = match_route(routes, "GET", "/v1/session/start");
  ASSERT_TRUE(m.route);
  EXPECT_EQ(m.route->path, "/v1/session/{session_id}");
  EXPECT_EQ(m.params["session_id"], "start");
  m = match_route(routes, "DELETE", "/v1/session/x");
  EXPECT_FALSE(m.route);
  // `allow` collects the methods of routes whose path fits: "/v1/session/x" fits the parameter
  // route alone, hence GET and not POST.
  EXPECT_EQ(m.allow, std::vector<std::string>{"GET"});
  m = match_route(routes, "GET", "/v1/session/a/b");  // a parameter is one segment
  EXPECT_FALSE(m.route);
  EXPECT_TRUE(m.allow.empty());
  // An empty segment does not fill a parameter.
  EXPECT_FALSE(match_route(routes, "GET", "/v1/session/").route);
  EXPECT_FALSE(match_route(routes, "GET", "/v1/events").route);  // WebSocket only
  EXPECT_FALSE(match_route(routes, "POST", "/v1/session/start/").route);  // no slash redirect
}

TEST(WebAppModels, AcceptedValuesByType) {
  // A row with `want` must be accepted with that value, and one with `error` refused with that
  // type. A row with neither must be refused, for whatever reason.
  struct Case {
    FieldType type;
    const char* json;
    const char* want;  // the coerced value, or nullptr with `error`
    const char* error;
  } cases[] = {
      {FieldType::kText, R"("x")", R"("x")", nullptr},
      {FieldType::kText, "1", nullptr, "string_type"},
      {FieldType::kText, "true", nullptr, "string_type"},
      {FieldType::kInteger, "7", "7", nullptr},
      {FieldType::kInteger, "7.0", "7", nullptr},
      {FieldType::kInteger, "7.5", nullptr, "int_from_float"},
      {FieldType::kInteger, R"(" 42 ")", "42", nullptr},
      {FieldType::kInteger, R"("4x")", nullptr, "int_parsing"},
      {FieldType::kInteger, "1e400", nullptr, nullptr},  // any refusal, never a crash
      {FieldType::kInteger, "[]", nullptr, "int_type"},
      {FieldType::kBoolean, "true", "true", nullptr},
      {FieldType::kBoolean, "0", "false", nullptr},
      {FieldType::kBoolean, "2", nullptr, "bool_parsing"},
      {FieldType::kBoolean, R"("yes")", "true", nullptr},
      {FieldType::kBoolean, R"("Off")", "false", nullptr},
      {FieldType::kBoolean, R"("maybe")", nullptr, "bool_parsing"},
      {FieldType::kBoolean, "null", nullptr, "bool_type"},
  };
  for (const auto& c : cases) {
    Model model{{Field{"f", c.type, true, false, nullptr}}};
    // The value is pasted in as raw JSON text, so the quotes in a row decide whether the field
    // gets a string or a number.
    const std::string body = std::string(R"({"f":)") + c.json + "}";
    try {
      Json out = validate_body(model, body);
      ASSERT_TRUE(c.want) << body << " accepted as " << out.dump();
      EXPECT_EQ(out["f"], Json::parse(c.want)) << body;
    } catch (const RequestValidationError& e) {
      ASSERT_FALSE(c.want) << body << " refused";
      ASSERT_EQ(e.issues.size(), 1u);
      EXPECT_EQ(e.issues[0].loc[0], "body") << body;
      // 1e400 is beyond the range of a double, so its refusal may come from parsing the whole body
      // and not from the field. Its row therefore leaves the full location and the type open.
      if (c.error) {
        EXPECT_EQ(e.issues[0].loc, Json::parse(R"(["body","f"])")) << body;
        EXPECT_EQ(e.issues[0].type, c.error) << body;
      }
    }
  }
}

TEST(WebAppModels, BodiesThatAreNoObject) {
  Model model{{Field{"a", FieldType::kText, true, false, nullptr}, Field{"b", FieldType::kText, false, true, nullptr}}};
  // An empty body is reported as "missing", just like an object without `a`. The byte \xff never
  // occurs in UTF-8, and 129 nested arrays are well-formed JSON but nested too deep; both count as
  // invalid JSON.
  struct Case {
    std::string body;
    const char* type;
  } cases[] = {
      {"", "missing"},
      {"{", "json_invalid"},
      {"[1]", "model_attributes_type"},
      {"{\"a\":\"\xff\"}", "json_invalid"},
      {std::string(129, '[') + std::string(129, ']'), "json_invalid"},
      {"{}", "missing"},
  };
  for (const auto& c : cases) {
    try {
      validate_body(model, c.body);
      // ADD_FAILURE records the failure without leaving the test, so the remaining bodies are
      // still tried.
      ADD_FAILURE() << c.body << " accepted";
    } catch (const RequestValidationError& e) {
      ASSERT_FALSE(e.issues.empty());
      EXPECT_EQ(e.issues[0].type, c.type) << c.body;
      EXPECT_EQ(e.issues[0].loc[0], "body");
    }
  }
  // A key the model does not know is dropped without an issue, and the absent optional field
  // appears as null, so a handler finds each declared field.
  Json out = validate_body(model, R"({"a":"x","extra":1})");
  EXPECT_EQ(out.dump(), R"({"a":"x","b":null})");
}

TEST(WebAppCors, PreflightDecisions) {
  CorsConfig config;
  config.allow_origins = {"https://ok.invalid"};
  // `config` is captured by reference, so the changes made to it further down apply to later
  // calls.
  auto preflight = [&](HeaderList headers) {
    Request r;
    r.method = "OPTIONS";
    r.headers = std::move(headers);
    return cors_preflight(config, r);
  };
  auto ok = preflight({{"Origin", "https://ok.invalid"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "authorization, content-type"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "OK");
  EXPECT_EQ(ok->header("access-control-allow-origin"), "https://ok.invalid");
  // While all headers are allowed, the requested list is sent back as it came.
  EXPECT_EQ(ok->header("access-control-allow-headers"), "authorization, content-type");
  EXPECT_EQ(ok->header("access-control-max-age"), "600");
  EXPECT_EQ(ok->header("access-control-allow-credentials"), "true");
  EXPECT_EQ(ok->header("vary"), "Origin");

  // The origin differs only in letter case and is still refused: the comparison is exact. The
  // method fails too, and the body names both reasons in one answer.
  auto bad = preflight({{"Origin", "https://OK.invalid"}, {"Access-Control-Request-Method", "PATCH"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "Disallowed CORS origin, method");
  EXPECT_EQ(bad->header("content-type"), "text/plain; charset=utf-8");
  // Without this header the browser does not let the page use the answer, so a refused origin must
  // not be echoed.
  EXPECT_FALSE(bad->header("access-control-allow-origin"));

  // From here only listed headers pass, so "X-Other" is refused although origin and method are
  // fine.
  config.allow_all_headers = false;
  config.allow_headers = {"content-type"};
  auto headers = preflight({{"Origin", "https://ok.invalid"},
                            {"Access-Control-Request-Method", "GET"},
                            {"Access-Control-Request-Headers", "X-Other"}});
  EXPECT_EQ(headers->body, "Disallowed CORS headers");

  // No preflight: no request method header, or no origin.
  EXPECT_FALSE(preflight({{"Origin", "https://ok.invalid"}}));
  EXPECT_FALSE(preflight({{"Access-Control-Request-Method", "GET"}}));
  // The first "Origin" counts.
  auto twice = preflight({{"Origin", "https://evil.invalid"},
                          {"Origin", "https://ok.invalid"},
                          {"Access-Control-Request-Method", "GET"}});
  // Had the second "Origin" counted, this would have been 200.
  EXPECT_EQ(twice->status, 400);
}

// An application with a route of every kind, and a layer that records.
class WebAppDispatch : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test and runs this first, so the trail starts empty
  // and routes added by one test do not reach another.
  void SetUp() override {
    Router r;
    r.get("/plain", [](Context&) { return json_response(Json{{"k", "é/😀"}}); });
    r.get("/item/{id}", [](Context& c) { return json_response(Json{{"id", c.request.path_params["id"]}}); });
    r.post("/raise", [](Context&) -> Response { throw HttpError(418, Json{{"why", "tea"}}, {{"X-Tea", "1"}}); });
    r.post("/crash", [](Context&) -> Response { throw std::runtime_error("boom"); });
    // The operations are only queued here and start after the handler returns, which puts
    // "handler" before "op1" in the trail. The first parks its callback in `pending`, so the test
    // decides when it completes.
    r.post("/ordered", [this](Context& c) {
      c.await([this](Done d) { trail.push_back("op1"); pending = d; });
      c.await([this](Done d) { trail.push_back("op2"); d(); });
      c.defer([this] {
        trail.push_back("deferred");
        return json_response(Json{{"done", true}});
      });
      trail.push_back("handler");
      // A placeholder: the client gets what the deferred function returns.
      return Response{};
    });
    // This one throws after the handler has returned, so the failure has to be caught where the
    // deferred function is run.
    r.post("/deferred-crash", [](Context& c) {
      c.defer([]() -> Response { throw std::logic_error("late"); });
      return Response{};
    });
    app.include_router(r, "/v1");
    app.add_layer([this](std::shared_ptr<Request> req, const Next& next, ResponseDone done) {
      trail.push_back("layer in");
      // The layer's second half sits in the callback, since the answer may come long after the
      // layer itself has returned.
      next(req, [this, done](Response resp) {
        trail.push_back("layer out");
        resp.add_header("X-Layer", "1");
        done(std::move(resp));
      });
    });
  }
  Application app;
  std::vector<std::string> trail;
  Done pending;
};

TEST_F(WebAppDispatch, FrameworkAnswers) {
  testing::TestClient client(app);
  Response r = client.get("/v1/plain");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"k\":\"é/😀\"}");  // compact, UTF-8 kept
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(client.get("/v1/item/a%20b").body, R"({"id":"a b"})");
  r = client.get("/v1/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
  // The layer's header shows that an unmatched path still passes through the layers.
  EXPECT_EQ(r.header("x-layer"), "1");
  // A GET route does not serve HEAD; the path fits, so the answer is 405 with the allowed method
  // and not 404.
  r = client.request("HEAD", "/v1/plain");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(r.header("allow"), "GET");
  // The detail of an HttpError may be any JSON value, not just text, and its extra headers reach
  // the client.
  r = client.request("POST", "/v1/raise");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, R"({"detail":{"why":"tea"}})");
  EXPECT_EQ(r.header("x-tea"), "1");
}

TEST_F(WebAppDispatch, OtherFailuresSkipTheLayers) {
  // The capture has to exist before the requests, as the failures are logged while they are
  // handled.
  core::logging::ScopedCapture cap("durer.server");
  testing::TestClient client(app);
  for (const char* target : {"/v1/crash", "/v1/deferred-crash"}) {
    trail.clear();
    Response r = client.request("POST", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(r.body, "Internal Server Error");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.header("x-layer"));
    // "layer out" is missing because the 500 does not pass through the callback the layer handed
    // on; the layer's header is absent for the same reason.
    EXPECT_EQ(trail, std::vector<std::string>{"layer in"});
  }
  EXPECT_TRUE(cap.contains("boom"));
  EXPECT_TRUE(cap.contains("late"));
}

// A route that fails whenever a client asks: each failure is answered 500,
// and its lines are that client's share of the lines of clients.
TEST_F(WebAppDispatch, AFailureAClientRepeatsCostsItsShareOfLines) {
  // The line budget reads this variable as its clock, so a minute passes only when the test adds
  // one.
  std::chrono::steady_clock::time_point now{};
  app.state.client_lines = std::make_shared<core::http_server::LineBudget>(
      CLIENT_LINES_PER_MINUTE, std::chrono::minutes(1), [&now] { return now; });
  core::logging::ScopedCapture cap("durer.server");
  testing::TestClient client(app);
  client.set_peer_user(65534);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(client.request("POST", "/v1/crash").status, 500);
  // Each failure writes one line until the user's share is used up; the later ones are still
  // answered 500 but leave no line.
  EXPECT_EQ(cap.messages().size(), CLIENT_LINES_PER_MINUTE);
  // Shares are kept per user: this failure is logged although user 65534 has none left in the same
  // minute.
  client.set_peer_user(1000);
  EXPECT_EQ(client.request("POST", "/v1/deferred-crash").status, 500);
  EXPECT_TRUE(cap.contains("late"));
  now += std::chrono::minutes(1);
  client.set_peer_user(65534);
  EXPECT_EQ(client.request("POST", "/v1/crash").status, 500);
  // The first line of the new minute carries the count held back: of 500 failures 20 were written,
  // which leaves 480.
  EXPECT_TRUE(cap.contains("boom (480 more client lines of user 65534 not written)"));
}

TEST_F(WebAppDispatch, QueuedOperationsRunInOrderBeforeTheAnswer) {
  // The request goes to handle() directly so the test can look at the state while the answer is
  // still outstanding.
  auto req = std::make_shared<Request>();
  req->method = "POST";
  req->set_target("/v1/ordered");
  std::optional<Response> answer;
  app.handle(req, [&](Response r) { answer = std::move(r); });
  // The first operation has not completed yet: nothing answered.
  EXPECT_FALSE(answer);
  EXPECT_EQ(trail, (std::vector<std::string>{"layer in", "handler", "op1"}));
  // Completing the first operation runs all the rest inside this call: the second operation, the
  // deferred answer and the layer's way out.
  pending();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"done":true})");
  EXPECT_EQ(trail, (std::vector<std::string>{"layer in", "handler", "op1", "op2", "deferred", "layer out"}));
}

TEST_F(WebAppDispatch, DependencyRunsFirstAndMayAnswerLater) {
  Router r;
  // Holds the dependency's completion callback, so the test can play the part of a check that
  // finishes later.
  std::function<void(std::exception_ptr)> resume;
  r.add("GET", "/later",
        [&](Context& c, std::function<void(std::exception_ptr)> done) {
          trail.push_back("dependency");
          // `resolved` is a std::any: the handler must cast to exactly the type stored here,
          // std::string. A string literal stored as it is would make the cast throw.
          c.resolved = std::string("alice");
          resume = std::move(done);
        },
        [this](Context& c) {
          trail.push_back("handler");
          return json_response(Json{{"user", std::any_cast<std::string>(c.resolved)}});
        });
  r.add("GET", "/refused",
        [](Context&, std::function<void(std::exception_ptr)> done) {
          // A dependency refuses by passing an exception. An HttpError becomes its own answer,
          // here 401, and the handler is not run.
          done(std::make_exception_ptr(HttpError(401, "Operation token required")));
        },
        [this](Context&) {
          trail.push_back("handler");
          return Response{};
        });
  // Throwing straight out of the dependency, without calling the callback, must be answered too:
  // any other exception gives 500.
  r.add("GET", "/throws", [](Context&, std::function<void(std::exception_ptr)>) { throw std::runtime_error("dep"); },
        [](Context&) { return Response{}; });
  app.include_router(r, "/v2");
  auto req = std::make_shared<Request>();
  req->method = "GET";
  req->set_target("/v2/later");
  std::optional<Response> answer;
  app.handle(req, [&](Response resp) { answer = std::move(resp); });
  EXPECT_FALSE(answer);
  EXPECT_EQ(trail, (std::vector<std::string>{"layer in", "dependency"}));
  // A null exception pointer means the dependency is satisfied, so the handler runs within this
  // call.
  resume(nullptr);
  resume(nullptr);  // a second call is ignored
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"user":"alice"})");
  // "handler" stands here once although the callback was called twice.
  EXPECT_EQ(trail, (std::vector<std::string>{"layer in", "dependency", "handler", "layer out"}));

  core::logging::ScopedCapture cap("durer.server");
  testing::TestClient client(app);
  trail.clear();
  Response refused = client.get("/v2/refused");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"detail":"Operation token required"})");
  EXPECT_EQ(client.get("/v2/throws").status, 500);
  EXPECT_EQ(std::count(trail.begin(), trail.end(), "handler"), 0);
}

TEST(WebAppModels, ObjectsListsAndNestedModels) {
  // The outer model's fields keep the address of `inner`, so it must be declared first and outlive
  // every use of `outer`.
  const Model inner{{Field{"cn", FieldType::kText}, Field{"o", FieldType::kText, false, true}}};
  const Model outer{{
      Field{"rp", FieldType::kObject},
      Field{"hints", FieldType::kTextList, false, true},
      Field{"params", FieldType::kObjectList, false, true},
      Field{"subject", FieldType::kModel, true, false, nullptr, &inner},
      Field{"items", FieldType::kModelList, false, true, nullptr, &inner},
  }};
  // The free-form object `rp` is kept as sent, whereas nested models follow the same rules as the
  // top level: the unknown `zz` is dropped and the absent `o` becomes null, also inside list
  // items.
  const Json ok = validate_body(outer, R"({"rp":{"id":1},"hints":["a"],"subject":{"cn":"x","zz":1},"items":[{"cn":"y"}]})");
  EXPECT_EQ(ok.dump(), R"({"rp":{"id":1},"hints":["a"],"params":null,"subject":{"cn":"x","o":null},"items":[{"cn":"y","o":null}]})");
  // `loc` is the path to the bad value, with list positions as numbers: in ["a",2] the second
  // entry is no string, so the path ends in 1. A field missing from the first item gives body,
  // items, 0, cn.
  struct Case {
    std::string body;
    Json loc;
    std::string type;
  } cases[] = {
      {R"({"rp":"x","subject":{"cn":"x"}})", {"body", "rp"}, "dict_type"},
      {R"({"rp":[],"subject":{"cn":"x"}})", {"body", "rp"}, "dict_type"},
      {R"({"rp":{},"hints":"a","subject":{"cn":"x"}})", {"body", "hints"}, "list_type"},
      {R"({"rp":{},"hints":["a",2],"subject":{"cn":"x"}})", {"body", "hints", 1}, "string_type"},
      {R"({"rp":{},"params":[1],"subject":{"cn":"x"}})", {"body", "params", 0}, "dict_type"},
      {R"({"rp":{},"subject":{}})", {"body", "subject", "cn"}, "missing"},
      {R"({"rp":{},"subject":"cn"})", {"body", "subject"}, "model_attributes_type"},
      {R"({"rp":{},"subject":{"cn":"x"},"items":[{"o":"y"}]})", {"body", "items", 0, "cn"}, "missing"},
  };
  for (const auto& c : cases) {
    try {
      validate_body(outer, c.body);
      ADD_FAILURE() << c.body;
    } catch (const RequestValidationError& e) {
      // Each body has a single mistake, so a second issue would mean that one error was reported
      // twice or a good field refused.
      ASSERT_EQ(e.issues.size(), 1u) << c.body;
      EXPECT_EQ(e.issues[0].loc, c.loc) << c.body;
      EXPECT_EQ(e.issues[0].type, c.type) << c.body;
    }
  }
}

}  // namespace
}  // namespace talvenor::durer::web_app
