/*
 * Drives do_POST() and do_GET() directly, without a socket, over an authority whose clock and
 * synchronisation predicate the tests can change between requests. A test builds a request with
 * its body already in buffered and its length declared apart, so the two can disagree, and checks
 * the answer's status, body or headers; a signed envelope is verified with the public key. Log
 * lines are read through a capture on the module logger. Each test has its own fixture, so the
 * floor that signing raises does not carry over.
 */
#include "badgelink/console/time_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/time_authority.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "core/logging_fake.h"

namespace talvenor::badgelink::time_server {
namespace {

using core::http_server::HeaderList;
using crypto::Bytes;

// Sixteen bytes give 24 base64 characters, the last two of them padding; tests below cut the text
// at 12 and 22.
const std::string kNonceB64 = core::base64_encode(std::string(16, '\x11'));

struct Fixture : ::testing::Test {
  std::shared_ptr<const crypto::PrivateKey> key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  Bytes pub = crypto::public_bytes(*key);
  std::atomic<bool> synced{true};
  std::atomic<std::int64_t> now{1000};
  // The lambdas read now and synced through this, so the authority must not be used after the
  // fixture is gone.
  std::shared_ptr<time_service::TimeAuthority> authority = std::make_shared<time_service::TimeAuthority>(
      key, pub,
      time_service::TimeAuthorityOptions{.epoch = 4,
                                         .floor_path = {},
                                         .clock = [this] { return now.load(); },
                                         .synchronised = [this] { return synced.load(); },
                                         .window = 120});

  // Adds no Content-Length of its own, so a test can leave it out or misstate it; post_body() is
  // the form that declares the true size.
  Response post(const std::string& target, HeaderList headers, const std::string& body) {
    Request r;
    r.method = "POST";
    r.target = target;
    r.headers = std::move(headers);
    r.buffered = body;
    return do_POST(*authority, r);
  }
  Response post_body(const std::string& body) {
    return post("/v1/clock", {{"Content-Length", std::to_string(body.size())}}, body);
  }
  Response get(const std::string& target) {
    Request r;
    r.method = "GET";
    r.target = target;
    return do_GET(*authority, r);
  }
};

using TimeServerTest = Fixture;

void expect_answer(const Response& r, int status, const std::string& type, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", type},
                                   {"Content-Length", std::to_string(body.size())},
                                   {"Cache-Control", "no-store"}}));
}

TEST_F(TimeServerTest, ClockRequestAnswersEnvelopeAndTime) {
  // The extra member and the text/plain type must both be ignored.
  const std::string body = "{\"nonce\": \"" + kNonceB64 + "\", \"x\": 1}";
  const Response r =
      post("/v1/clock", {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}}, body);
  ASSERT_EQ(r.status, 200);
  const std::string prefix = "{\"envelope\": \"";
  ASSERT_EQ(r.body.substr(0, prefix.size()), prefix);
  // The closing text is 13 characters, so end + 13 equals the body's size only when nothing
  // follows it. The envelope is what lies between the prefix and this point.
  const auto end = r.body.find("\", \"t\": 1000}");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(end + 13, r.body.size());
  const auto raw = core::base64_decode(r.body.substr(prefix.size(), end - prefix.size()));
  ASSERT_TRUE(raw);
  const auto env = time_authority::verify_time(Bytes(raw->begin(), raw->end()), time_authority::keys_from({pub}));
  EXPECT_EQ(env.nonce(), Bytes(16, 0x11));
  EXPECT_EQ(env.epoch(), 4);
  EXPECT_EQ(env.t_issue(), 1000u);
  EXPECT_EQ(r.headers[0].second, "application/json");
}

TEST_F(TimeServerTest, BadRequestsAnswerBadNonce) {
  const std::string ok_body = "{\"nonce\": \"" + kNonceB64 + "\"}";
  struct Row {
    const char* name;
    HeaderList headers;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"no length", {}, ok_body},
      {"empty length", {{"Content-Length", ""}}, ok_body},
      {"blank length", {{"Content-Length", "  "}}, ok_body},
      {"letters", {{"Content-Length", "abc"}}, ok_body},
      {"negative", {{"Content-Length", "-1"}}, ok_body},
      {"empty body", {{"Content-Length", "0"}}, ""},
      {"array", {{"Content-Length", "2"}}, "[]"},
      {"number", {{"Content-Length", "1"}}, "5"},
      {"nonce number", {{"Content-Length", "12"}}, "{\"nonce\":5}"},
      {"nonce null", {{"Content-Length", "15"}}, "{\"nonce\":null}"},
      {"not json", {{"Content-Length", "5"}}, "nonce"},
      {"not utf-8", {{"Content-Length", "14"}}, "{\"nonce\":\"\xff\"}"},
      {"15 bytes", {}, ""},
      {"17 bytes", {}, ""},
      {"line break", {}, ""},
      {"no padding", {}, ""},
      {"url alphabet", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string body = row.body;
    const std::string name = row.name;
    if (name == "15 bytes") body = "{\"nonce\": \"" + core::base64_encode(std::string(15, 'a')) + "\"}";
    // 17 bytes also encode to 24 characters, like a good nonce, so only the decoded size tells
    // them apart.
    if (name == "17 bytes") body = "{\"nonce\": \"" + core::base64_encode(std::string(17, 'a')) + "\"}";
    if (name == "line break") body = "{\"nonce\": \"" + kNonceB64.substr(0, 12) + "\\n" + kNonceB64.substr(12) + "\"}";
    if (name == "no padding") body = "{\"nonce\": \"" + kNonceB64.substr(0, 22) + "\"}";
    // '_' and '-' are in the URL-safe base64 alphabet but not in the standard one.
    if (name == "url alphabet") body = "{\"nonce\": \"____________________-A==\"}";
    // Rows without headers whose body was filled in above are sent with their true length. "no
    // length" has no headers either but keeps its body, so it goes out with no Content-Length.
    const Response r = row.headers.empty() && body != row.body ? post_body(body) : post("/v1/clock", row.headers, body);
    expect_answer(r, 400, "application/json", "{\"error\": \"bad_nonce\"}");
  }
}

TEST_F(TimeServerTest, LengthLimit) {
  // 1024 declared and sent is read and processed; 1025 is refused unread.
  std::string padded = "{\"nonce\": \"" + kNonceB64 + "\", \"pad\": \"";
  padded += std::string(1024 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 1024u);
  EXPECT_EQ(post_body(padded).status, 200);
  Request r;
  r.method = "POST";
  r.target = "/v1/clock";
  // Spaces around the number and a plus sign are accepted, as Python's int() does; a parser that
  // refused them would lead to 400 here.
  r.headers = {{"Content-Length", " +1025 "}};
  r.buffered = padded + "x";
  expect_answer(do_POST(*authority, r), 413, "application/json", "{\"error\": \"too_large\"}");
  // An unchanged size shows that the body was left in the buffer.
  EXPECT_EQ(r.buffered.size(), 1025u);
  // A negative length reads nothing either.
  r.headers = {{"Content-Length", "-5"}};
  expect_answer(do_POST(*authority, r), 400, "application/json", "{\"error\": \"bad_nonce\"}");
  EXPECT_EQ(r.buffered.size(), 1025u);
  // Lengths beyond 64 bits are too large as well; beyond them negative or
  // malformed stays a bad request.
  struct Case {
    const char* length;
    int status;
  };
  // The first is 2 to the power 64, one past the largest unsigned 64-bit number. Single
  // underscores between digits are allowed, so the third is a number and too large, while the
  // double underscore in the last makes it malformed and gives 400.
  for (const Case c : {Case{"18446744073709551616", 413}, Case{" +99999999999999999999999 ", 413},
                       Case{"1_000_000_000_000_000_000_000", 413}, Case{"-99999999999999999999999", 400},
                       Case{"99999999999999999999999x", 400}, Case{"9_99999999999999999999__9", 400}}) {
    r.headers = {{"Content-Length", c.length}};
    EXPECT_EQ(do_POST(*authority, r).status, c.status) << c.length;
    EXPECT_EQ(r.buffered.size(), 1025u) << c.length;
  }
}

TEST_F(TimeServerTest, UnsynchronisedOrBackwardClockAnswers503WithOneWarning) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  synced = false;
  expect_answer(post_body("{\"nonce\": \"" + kNonceB64 + "\"}"), 503, "application/json",
                "{\"error\": \"not_synchronised\"}");
  synced = true;
  // This signing raises the floor from 0 to 1000; without it 970 would be above the floor and
  // would be signed.
  ASSERT_EQ(post_body("{\"nonce\": \"" + kNonceB64 + "\"}").status, 200);
  now = 970;
  expect_answer(post_body("{\"nonce\": \"" + kNonceB64 + "\"}"), 503, "application/json",
                "{\"error\": \"not_synchronised\"}");
  const auto warnings = cap.handler().messages_at(core::logging::WARNING);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "time authority: the authority's clock is not synchronised",
                          "time authority: the clock (970) is behind a time already signed (1000)"}));
}

TEST_F(TimeServerTest, PathsMatchTheWholeTarget) {
  const std::string not_found = "{\"error\": \"not_found\"}";
  // /v1/keys is served for GET and /v1/clock, in the list below, for POST: a known path with the
  // wrong method is also a 404.
  for (const char* target : {"/v1/clock/", "/v1/clock?x=1", "/v1/keys", "/"}) {
    SCOPED_TRACE(target);
    expect_answer(post(target, {{"Content-Length", "2"}}, "{}"), 404, "application/json", not_found);
  }
  for (const char* target : {"/v1/keys?x", "/v1/keys/", "/healthz/", "/v1/clock", ""}) {
    SCOPED_TRACE(target);
    expect_answer(get(target), 404, "application/json", not_found);
  }
}

TEST_F(TimeServerTest, KeysAndHealth) {
  const Response keys = get("/v1/keys");
  // The whole body is compared, so member order, spacing and the epoch as a bare number are fixed.
  expect_answer(keys, 200, "application/json",
                "{\"keys\": [{\"kid\": \"" + core::hex_encode(authority->kid) + "\", \"pub\": \"" +
                    core::hex_encode(pub) + "\", \"epoch\": 4}]}");
  EXPECT_EQ(core::hex_encode(authority->kid).size(), 16u);
  expect_answer(get("/healthz"), 200, "text/plain", "ok");
  // Health asks the predicate on each request, so the change shows in the next answer.
  synced = false;
  expect_answer(get("/healthz"), 503, "text/plain", "not synchronised");
}

TEST_F(TimeServerTest, LayerLinesReachTheModuleLoggerAtInfo) {
  core::logging::ScopedCapture cap(LOGGER_NAME);
  log_message("127.0.0.1", "\"GET /healthz HTTP/1.0\" 200 -");
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::logging::INFO);
  // The name is written out, so a change of LOGGER_NAME fails here even though the capture would
  // follow it.
  EXPECT_EQ(records[0].name, "badgelink.time_service");
  EXPECT_EQ(cap.messages()[0], "127.0.0.1 \"GET /healthz HTTP/1.0\" 200 -");
}

}  // namespace
}  // namespace talvenor::badgelink::time_server
