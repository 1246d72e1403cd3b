/*
 * Runs a BrokerClient over real HTTP against a loopback server and checks three things: the
 * requests that arrive, the results handed back and the lines logged. A test scripts a reply under
 * "METHOD target", makes the call, then reads the server's record of requests; scripting the same
 * key again changes the answer for the next call. The policy and session brokers share one server
 * and differ only by a "/s" path prefix. The later tests end requests through a stop token or a
 * stall bound and look at the level of the resulting log line. The last test calls the expiry
 * parser directly and compares it with Python's.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <map>

#include "core/bytes.h"
#include "core/logging_fake.h"
#include "core/transport_guard_fake.h"
#include "durer/config_fake.h"
#include "durer/pwm/broker.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::durer::pwm {
namespace {

using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

// The broker on a loopback port: canned replies by "METHOD target".
struct Broker {
  // The key holds the full target as sent, prefix included, for example "POST /s/api/v1/sessions".
  std::map<std::string, HttpReply> replies;
  std::mutex mu;  // guards replies
  // Last, so its thread is stopped before what the handler reads goes.
  BeastHttpServer server;

  Broker() {
    // The handler runs on the server's thread while a test may be rescripting, so the lookup and
    // the copy of the reply both happen under the lock. A target with no script gets 404, which
    // the client treats as an HTTP failure, so a mistyped key shows up as an empty or negative
    // result.
    server.set_handler([this](const HttpExchange& x) {
      std::lock_guard lock(mu);
      auto it = replies.find(x.method + " " + x.target);
      return it != replies.end() ? it->second : HttpReply{404, {}, "{}"};
    });
  }
  // Replaces any earlier reply for the key, which lets one test take the same call through
  // success, wrong shape and failure in turn.
  void reply(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu);
    replies[key] = HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  // With path "/base" the policy base ends in "/base" and the session base in "/base/s", so a
  // completion arrives as "POST /base/s/api/v1/sessions/s1/complete". The client gets its own
  // recording guard in place of the process's transport guard.
  std::unique_ptr<BrokerClient> client(const std::string& token = "", const std::string& path = "",
                                       double timeout = 30.0) {
    BrokerClient::Options o;
    o.guard = std::make_shared<core::RecordingTransportGuard>();
    o.timeout = core::http::Seconds(timeout);
    return std::make_unique<BrokerClient>(server.base_url() + path, server.base_url() + path + "/s", token,
                                          std::move(o));
  }
};

TEST(BrokerClientWire, TokenHeaderOnBothBrokersAndBasePath) {
  durer::testing::ScopedSettingsReset reset;
  Broker b;
  b.reply("GET /base/internal/pwm/policies", 200, "[]");
  b.reply("POST /base/s/api/v1/sessions/s1/complete", 200, "");
  b.reply("GET /base/health", 200, "ok");
  // Each round sends three requests in a fixed order, so the record holds indexes 0 to 2 without a
  // token and 3 to 5 with it. Index 1 is the first round's completion, the one whose body is
  // compared below.
  for (const char* token : {"", "t0ken"}) {
    auto client = b.client(token, "/base");
    EXPECT_TRUE(client->get_profiles().empty());
    EXPECT_TRUE(client->complete_session("s1", "tok", false));
    EXPECT_TRUE(client->health_check());
  }
  const std::vector<HttpExchange> seen = b.server.requests();
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::optional<std::string> header = seen[i].header("X-Internal-Token");
    EXPECT_EQ(header, i < 3 ? std::nullopt : std::optional<std::string>("t0ken")) << seen[i].target;
  }
  // The comparison is on exact text, so it also pins the key order and the space after each colon
  // and comma. A false outcome travels as the word "failed".
  EXPECT_EQ(seen[1].body, R"({"result": "failed", "sessionToken": "tok"})");
}

TEST(BrokerClientWire, ProfilesInBothShapesWithBadEntriesSkipped) {
  durer::testing::ScopedSettingsReset reset;
  Broker b;
  auto client = b.client();
  core::logging::ScopedCapture logs(BROKER_LOGGER);
  // Two of the four entries make a profile: the first uses "appId" and "appName", the last "id"
  // and "name". The second has a matcher that is no object and is logged under its numeric id 7;
  // the third is no object at all, so it is logged as "unknown".
  const std::string entries = R"([{"appId": "a", "appName": "A"}, {"appId": 7, "matching": "x"}, "stray",
                                  {"id": "c", "name": "C", "matching": {"windowTitle": {"value": "Sign in"}}}])";
  // The same list is served bare and then wrapped under "profiles"; both must give the same two
  // profiles in the same order.
  for (const std::string& body : {entries, R"({"profiles": )" + entries + "}"}) {
    b.reply("GET /internal/pwm/policies", 200, body);
    const std::vector<AppProfile> got = client->get_profiles();
    ASSERT_EQ(got.size(), 2u) << body;
    EXPECT_EQ(got[0].id, "a");
    EXPECT_EQ(got[1].id, "c");
    EXPECT_EQ(got[1].matching.window_title->value, "Sign in");
  }
  EXPECT_TRUE(logs.contains("Loaded 2 profiles from QCM backend"));
  EXPECT_TRUE(logs.contains("Failed to parse profile 7: matching is not an object: x"));
  EXPECT_TRUE(logs.contains("Failed to parse profile unknown: profile entry is not an object"));

  // An object without "profiles" counts as an empty list, while a "profiles" that is present but
  // null throws, as the loop below shows.
  b.reply("GET /internal/pwm/policies", 200, R"({"other": []})");
  EXPECT_TRUE(client->get_profiles().empty());
  EXPECT_TRUE(logs.contains("Loaded 0 profiles from QCM backend"));
  // A success answer of the wrong shape reaches the caller.
  for (const char* bad : {"not json", "42", R"({"profiles": null})"}) {
    b.reply("GET /internal/pwm/policies", 200, bad);
    EXPECT_THROW(client->get_profiles(), std::exception) << bad;
  }
  // To the caller a 503 looks the same as a broker with no profiles; the log line is what tells
  // them apart.
  b.reply("GET /internal/pwm/policies", 503, "{}");
  EXPECT_TRUE(client->get_profiles().empty());
  EXPECT_TRUE(logs.contains("Failed to fetch profiles from broker: Server error '503"));
}

TEST(BrokerClientWire, ResolveUser) {
  durer::testing::ScopedSettingsReset reset;
  Broker b;
  auto client = b.client();
  core::logging::ScopedCapture logs(BROKER_LOGGER);
  // An empty list is answered locally: the warning is logged and the server sees no request.
  EXPECT_FALSE(client->resolve_user_from_wallet({}).has_value());
  EXPECT_TRUE(logs.contains("No credential IDs provided for user resolution"));
  EXPECT_EQ(b.server.request_count(), 0u);

  b.reply("POST /internal/pwm/resolve-user", 200, R"({"userUpn": "ann@corp.invalid", "displayName": "Ann"})");
  EXPECT_EQ(client->resolve_user_from_wallet({"c1", "c2"}), "ann@corp.invalid");
  EXPECT_TRUE(logs.contains("Resolved user ann@corp.invalid from wallet credentials (display: Ann)"));
  // An absent rp_id is sent as an explicit null, not left out of the body.
  EXPECT_EQ(b.server.requests().back().body, R"({"credentialIds": ["c1", "c2"], "rpId": null})");
  EXPECT_EQ(client->resolve_user_from_wallet({"c1"}, "rp.invalid"), "ann@corp.invalid");
  EXPECT_EQ(b.server.requests().back().body, R"({"credentialIds": ["c1"], "rpId": "rp.invalid"})");

  // A success answer without "userUpn" is no error: the result is empty and the log prints None in
  // the user's place.
  b.reply("POST /internal/pwm/resolve-user", 200, R"({"displayName": "Ann"})");
  EXPECT_FALSE(client->resolve_user_from_wallet({"c1"}).has_value());
  EXPECT_TRUE(logs.contains("Resolved user None from wallet credentials (display: Ann)"));
  // 404 has a log line of its own, since here it means that no credential matched; a 500 goes
  // through the general failure line. Both give an empty result.
  b.reply("POST /internal/pwm/resolve-user", 404, "{}");
  EXPECT_FALSE(client->resolve_user_from_wallet({"c1"}).has_value());
  EXPECT_TRUE(logs.contains("No matching credentials found in QCM database"));
  b.reply("POST /internal/pwm/resolve-user", 500, "{}");
  EXPECT_FALSE(client->resolve_user_from_wallet({"c1"}).has_value());
  EXPECT_TRUE(logs.contains("Failed to resolve user from wallet credentials: Server error '500"));
  b.reply("POST /internal/pwm/resolve-user", 200, "[]");
  EXPECT_THROW(client->resolve_user_from_wallet({"c1"}), std::runtime_error);
}

TEST(BrokerClientWire, SessionPasswordAndCompletion) {
  durer::testing::ScopedSettingsReset reset;
  Broker b;
  auto client = b.client("tk");
  core::logging::ScopedCapture logs(BROKER_LOGGER);
  // The byte 0xF7 never occurs in valid UTF-8, so the challenge survives only if it is handled as
  // raw bytes from the base64 decoding onwards.
  const std::string challenge(32, '\xF7');
  // 201 is a success like 200. The expiry has seven fraction digits, one more than the parser
  // keeps, so .1234567 becomes .123456, and its "Z" must come back as an offset of zero minutes,
  // not as an absent one.
  b.reply("POST /s/api/v1/sessions", 201,
          R"({"sessionId": "s-1", "fidoChallenge": ")" + core::base64_encode(challenge) +
              R"(", "rpId": "rp.invalid", "expiresAt": "2026-12-19T13:05:09.1234567Z"})");
  // The two absent members leave no key in the request body compared below, unlike the null "rpId"
  // of the user look-up.
  CredentialRequest request{"app", "ann@corp.invalid", std::nullopt, std::nullopt};
  std::optional<SessionCreated> s = client->create_session(request);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(b.server.requests().back().body, R"({"durerId": "qcm-agent", "appId": "app", "userUpn": "ann@corp.invalid"})");
  EXPECT_EQ(s->session_id, "s-1");
  EXPECT_EQ(s->fido_challenge, challenge);
  EXPECT_EQ(s->rp_id, "rp.invalid");
  EXPECT_EQ(s->ttl_seconds, 30);
  EXPECT_EQ(s->expires_at.utc_offset, std::chrono::minutes(0));
  b.reply("POST /s/api/v1/sessions", 200, R"({"sessionId": "s", "fidoChallenge": "AAAA", "expiresAt": "2026-12-19"})");
  EXPECT_THROW(client->create_session(request), std::out_of_range);  // no "rpId"
  // A single base64 character carries six bits, too few for one byte, so the challenge is refused.
  // Since the status was a success, the error reaches the caller instead of becoming an empty
  // result.
  b.reply("POST /s/api/v1/sessions", 200, R"({"sessionId": "s", "fidoChallenge": "A", "rpId": "r", "expiresAt": "2026-12-19"})");
  EXPECT_THROW(client->create_session(request), std::invalid_argument);
  b.reply("POST /s/api/v1/sessions", 400, "{}");
  EXPECT_FALSE(client->create_session(request).has_value());
  EXPECT_TRUE(logs.contains("Failed to create session: Client error '400"));

  // The password contains a quote and a backslash, so it comes back right only if the JSON escapes
  // are undone. The answer's ttlSeconds of 900 is not taken over: the response keeps 30.
  b.reply("POST /s/api/v1/sessions/s-1/password", 200,
          R"({"username": "ann", "password": "p\"w\\d", "domain": null, "ttlSeconds": 900})");
  CredentialResponse ok = client->get_password("s-1", "{\"id\": \"x\"}");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.username, "ann");
  EXPECT_EQ(ok.password, "p\"w\\d");
  EXPECT_FALSE(ok.domain.has_value());
  EXPECT_EQ(ok.session_id, "s-1");
  EXPECT_EQ(ok.ttl_seconds, 30);
  EXPECT_EQ(b.server.requests().back().body, R"({"fidoAssertion": ")" + core::base64_encode("{\"id\": \"x\"}") + "\"}");
  // The refusal carries a password in its body on purpose: nothing from a failed answer's body may
  // end up in the response, whose error text names the status instead.
  b.reply("POST /s/api/v1/sessions/s-1/password", 401, R"({"password": "leak"})");
  CredentialResponse refused = client->get_password("s-1", "a");
  EXPECT_FALSE(refused.success);
  EXPECT_FALSE(refused.password.has_value());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_NE(refused.error->find("401"), std::string::npos);
  // Covers every line captured so far, session creation and both password calls included: neither
  // the start of the password nor the token "tk" may appear. The session token "tok" used below
  // does not contain "tk".
  for (const std::string& m : logs.messages()) {
    EXPECT_EQ(m.find("p\"w"), std::string::npos) << m;
    EXPECT_EQ(m.find("tk"), std::string::npos) << m;
  }

  // The completion's answer is judged by status alone; a body that is not JSON still counts as
  // success.
  b.reply("POST /s/api/v1/sessions/s-1/complete", 200, "anything at all");
  EXPECT_TRUE(client->complete_session("s-1", "tok", true));
  EXPECT_EQ(b.server.requests().back().body, R"({"result": "success", "sessionToken": "tok"})");
  // A redirect is a failure and is not followed.
  b.reply("POST /s/api/v1/sessions/s-1/complete", 302, "");
  const std::size_t before = b.server.request_count();
  EXPECT_FALSE(client->complete_session("s-1", "tok", true));
  EXPECT_EQ(b.server.request_count(), before + 1);
  EXPECT_TRUE(logs.contains("Failed to complete session: Redirect '302"));
}

TEST(BrokerClientWire, SessionIdThatWouldChangeTheTargetIsRefusedUnsent) {
  durer::testing::ScopedSettingsReset reset;
  Broker b;
  auto client = b.client();
  core::logging::ScopedCapture logs(BROKER_LOGGER);
  // Each id would alter the request in its own way: dot segments climb out of the sessions path,
  // "?" starts a query, "#" a fragment, "%2F" may be decoded to a slash, a space ends the target
  // in the request line, and CR LF would begin a new header line.
  for (const char* id : {"../../internal/pwm/policies", "s?x=1", "s#f", "s%2F", "s 1", "s\r\nX: y"}) {
    const CredentialResponse r = client->get_password(id, "a");
    EXPECT_FALSE(r.success) << id;
    EXPECT_TRUE(r.error.has_value()) << id;
    EXPECT_FALSE(client->complete_session(id, "tok", true)) << id;
  }
  // The refusal must come before any traffic: both calls, for all six ids, leave the server
  // without a single request.
  EXPECT_EQ(b.server.request_count(), 0u);
  EXPECT_TRUE(logs.contains("Failed to get password: session identifier has characters outside"));
  EXPECT_TRUE(logs.contains("Failed to complete session: session identifier has characters outside"));
}

TEST(BrokerClientWire, HealthStatusesStallsRefusalsAndReuse) {
  durer::testing::ScopedSettingsReset reset;
  Broker b;
  // The one-second timeout is there for the stalled reply further down; the replies before it come
  // at once.
  auto client = b.client("", "", 1.0);
  // Health is stricter than the other calls: 204 lies within 200..299 and still counts as
  // unhealthy.
  b.reply("GET /health", 204, "");
  EXPECT_FALSE(client->health_check());
  b.reply("GET /health", 200, "{}");
  EXPECT_TRUE(client->health_check());
  EXPECT_TRUE(client->health_check());
  b.reply("GET /internal/pwm/policies", 200, "[]");
  EXPECT_TRUE(client->get_profiles().empty());
  // Four requests have gone out by now, three health checks and one profile fetch, all through the
  // one cached session.
  EXPECT_EQ(b.server.connection_count(), 1u);  // one kept-alive connection for the policy broker
  EXPECT_EQ(client->client(), client->client());
  // Holding the old session keeps it alive past close(). Without this reference it could be freed
  // and the new one placed at the same address, which would make the inequality below unreliable.
  const auto first = client->client();
  client->close();
  EXPECT_NE(client->client(), first);

  core::logging::ScopedCapture logs(BROKER_LOGGER);
  {
    // Written straight into the map because reply() has no way to set the fourth member; the
    // handler reads the map from its own thread, so the lock is still needed.
    std::lock_guard lock(b.mu);
    b.replies["GET /internal/pwm/policies"] = HttpReply{200, {}, "", true};
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->get_profiles().empty());
  // Ten seconds leaves a slow machine ample room over the one-second bound, yet stays below the
  // default of 30, so a client that ignored its configured timeout would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(logs.contains("Failed to fetch profiles from broker: "));

  // Nothing listens on port 1.
  BrokerClient::Options o;
  o.guard = std::make_shared<core::RecordingTransportGuard>();
  o.timeout = core::http::Seconds(1.0);
  // With no connection at all the calls still answer false instead of throwing, the same as for a
  // bad status.
  BrokerClient refused("http://127.0.0.1:1", "http://127.0.0.1:1", "", o);
  EXPECT_FALSE(refused.health_check());
  EXPECT_FALSE(refused.complete_session("s", "t", true));
}

// A policy fetch the service's own stop ends is no failure: one INFO line,
// no ERROR. One that meets its stall bound stays an ERROR.
TEST(BrokerClientWire, AProfileFetchEndedByTheStopIsNoErrorButAStalledOneIs) {
  const struct {
    const char* what;
    bool stopped;  // else the fetch meets its stall bound
    int level;
    const char* line;
  } rows[] = {
      {"ended by the stop", true, core::logging::INFO,
       "Profiles not fetched from broker, the service stops: request cancelled"},
      {"no answer within the stall bound", false, core::logging::ERROR, "Failed to fetch profiles from broker: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    durer::testing::ScopedSettingsReset reset;
    Broker b;
    HttpReply slow{200, {{"Content-Type", "application/json"}}, std::string(200, ' ')};
    if (row.stopped)
      slow.trickle = std::chrono::milliseconds(200);  // meets no stall bound
    else
      slow.stall = true;
    {
      std::lock_guard lock(b.mu);
      b.replies["GET /internal/pwm/policies"] = slow;
    }
    std::stop_source stop;
    BrokerClient::Options o;
    o.guard = std::make_shared<core::RecordingTransportGuard>();
    // The bounds keep the two causes apart: 30 seconds is long enough that the stop ends the
    // trickling fetch first, while half a second lets the stalled one fail quickly with no stop
    // requested.
    o.timeout = core::http::Seconds(row.stopped ? 30.0 : 0.5);
    o.cancel = stop.get_token();
    BrokerClient client(b.server.base_url(), b.server.base_url() + "/s", "", std::move(o));
    core::logging::ScopedCapture logs(BROKER_LOGGER);
    // The fetch blocks its thread, so it runs on another one and leaves this thread free to
    // request the stop.
    auto fetched = std::async(std::launch::async, [&] { return client.get_profiles(); });
    if (row.stopped) {
      const auto t0 = std::chrono::steady_clock::now();
      // Waits until the server has recorded the request, so that the stop meets a fetch already
      // under way and not one still to be sent. The ten-second limit keeps the test from hanging
      // here if no request ever arrives.
      while (b.server.request_count() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.request_stop();
    }
    // get() also waits for the fetching thread to finish, so it has to come before the log records
    // are read.
    EXPECT_TRUE(fetched.get().empty());
    // In the stalled row the one expected line is itself the one error, so both counts are 1; in
    // the stopped row the line is at INFO and the error count must be 0.
    std::size_t at_level = 0, errors = 0;
    for (const auto& r : logs.records()) {
      at_level += r.level == row.level && r.message.find(row.line) != std::string::npos ? 1 : 0;
      errors += r.level >= core::logging::ERROR ? 1 : 0;
    }
    EXPECT_EQ(at_level, 1u) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(errors, row.level >= core::logging::ERROR ? 1u : 0u) << ::testing::PrintToString(logs.messages());
  }
}

// Every broker call the service's stop ends is told at INFO, none as an ERROR.
TEST(BrokerClientWire, EachCallEndedByTheStopIsNoError) {
  durer::testing::ScopedSettingsReset reset;
  Broker b;
  std::stop_source stop;
  // The stop is requested before the client exists, so each call finds it already set and must end
  // without sending anything; the request count at the end confirms that.
  stop.request_stop();
  BrokerClient::Options o;
  o.guard = std::make_shared<core::RecordingTransportGuard>();
  o.cancel = stop.get_token();
  BrokerClient client(b.server.base_url(), b.server.base_url() + "/s", "", std::move(o));
  // Each call reports failure in its own way, by an empty optional, a success flag or a plain
  // false; the lambdas reduce these to one bool. They capture the client by reference and run
  // while it is still in scope.
  const struct {
    const char* line;
    std::function<bool()> call;  // true: it reported a failure
  } rows[] = {
      {"Did not resolve user from wallet credentials, the service stops: request cancelled",
       [&] { return !client.resolve_user_from_wallet({"c1"}).has_value(); }},
      {"Did not create session, the service stops: request cancelled",
       [&] { return !client.create_session({"app", "ann@corp.invalid", std::nullopt, std::nullopt}).has_value(); }},
      {"Did not get password, the service stops: request cancelled",
       [&] { return !client.get_password("s-1", "{}").success; }},
      {"Did not complete session, the service stops: request cancelled",
       [&] { return !client.complete_session("s-1", "tok", true); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // A fresh capture for each row keeps one call's lines out of the next call's counts.
    core::logging::ScopedCapture logs(BROKER_LOGGER);
    EXPECT_TRUE(row.call());
    std::size_t info = 0, errors = 0;
    for (const auto& r : logs.records()) {
      info += r.level == core::logging::INFO && r.message.find(row.line) != std::string::npos ? 1 : 0;
      errors += r.level >= core::logging::ERROR ? 1 : 0;
    }
    EXPECT_EQ(info, 1u) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(errors, 0u) << ::testing::PrintToString(logs.messages());
  }
  EXPECT_EQ(b.server.request_count(), 0u);
}

// "expiresAt" as python3's datetime.fromisoformat reads it after the same
// normalising: the instant in microseconds and the offset in minutes.
constexpr const char* kIsoOracle = R"(
import datetime, json, re, sys
out = []
for s in json.load(open(sys.argv[1])):
    try:
        t = datetime.datetime.fromisoformat(re.sub(r"(\.\d{6})\d+", r"\1", s.replace("Z", "+00:00")))
    except ValueError:
        out.append(None)
        continue
    off = t.utcoffset()
    naive = t.replace(tzinfo=None) - (off or datetime.timedelta(0))
    us = (naive - datetime.datetime(1970, 1, 1)) // datetime.timedelta(microseconds=1)
    out.append([us, None if off is None else off // datetime.timedelta(minutes=1)])
json.dump(out, open(sys.argv[2], "w"))
)";

// The expected values are computed by the installed Python at run time, not written down here, so
// an added input needs no expected result beside it. Without python3 the test is skipped.
TEST(BrokerExpiresAtOracle, AgreesWithPythonFromIsoformat) {
  if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 missing";
  // Valid forms are mixed with ones that must fail: 2023 has no 29 February, hour 25 does not
  // exist, and an offset has to be shorter than 24 hours. For
  // "2026-12-19T13:05:09.123456789+05:30" both sides keep .123456, giving 07:35:09.123456 UTC and
  // an offset of 330 minutes.
  const std::vector<std::string> inputs = {
      "2026-12-19T13:05:09.1234567Z", "2026-12-19T13:05:09.123456789+05:30", "2026-12-19T13:05:09Z",
      "2026-12-19T13:05:09.5-08:00",  "2026-12-19T13:05:09",                  "2026-12-19 00:00",
      "1999-12-31T23:59:59.999999Z",  "2026-12-19T13:05:09+0200",             "2024-02-29",
      "2023-02-29T00:00:00Z",         "2026-12-19T25:00:00Z",                 "not a time",
      "",                             "2026-12-19T13:05:09+24:00"};
  talvenor::testing::TempDir dir("pwm-iso");
  const auto script = dir.write("oracle.py", kIsoOracle);
  const auto in = dir.write("in.json", Json(inputs).dump());
  const auto out = dir.path() / "out.json";
  talvenor::testing::shell_output("python3 " + talvenor::testing::shell_quote(script.string()) + " " +
                                  talvenor::testing::shell_quote(in.string()) + " " +
                                  talvenor::testing::shell_quote(out.string()));
  std::ifstream f(out);
  const Json want = Json::parse(f);
  // The script adds one result per input, null for a refused one, so equal sizes are what allow
  // the loop to pair them by index.
  ASSERT_EQ(want.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (want[i].is_null()) {
      EXPECT_THROW(broker_detail::parse_expires_at(inputs[i]), std::invalid_argument) << inputs[i];
      continue;
    }
    const DateTime got = broker_detail::parse_expires_at(inputs[i]);
    // The instant is compared in UTC: 13:05:09.5-08:00 must become 21:05:09.5. A text without an
    // offset is taken as if it were UTC already.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(got.instant.time_since_epoch()).count(),
              want[i][0].get<std::int64_t>())
        << inputs[i];
    // No offset and a zero offset are different results: "2026-12-19T13:05:09" must leave the
    // optional empty, while the same text with "Z" must hold 0.
    if (want[i][1].is_null()) {
      EXPECT_FALSE(got.utc_offset.has_value()) << inputs[i];
    } else {
      EXPECT_EQ(got.utc_offset, std::chrono::minutes(want[i][1].get<int>())) << inputs[i];
    }
  }
}

}  // namespace
}  // namespace talvenor::durer::pwm
