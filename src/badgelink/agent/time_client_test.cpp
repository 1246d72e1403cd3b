// The time source over openers of the test's own: the request it sends, the
// answers it decodes or refuses, and that a given opener is used unchanged.
#include "badgelink/agent/time_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvenor::badgelink::time_client {
namespace {

namespace http = core::http;

struct Seen {
  std::vector<TimeRequest> requests;
  std::vector<double> timeouts;
};

Opener answering(Seen& seen, int status, std::string body) {
  return [&seen, status, body](const TimeRequest& r, http::Seconds timeout) {
    seen.requests.push_back(r);
    seen.timeouts.push_back(timeout.count());
    http::Response response;
    response.status_code = status;
    response.content = body;
    return response;
  };
}

TEST(TimeClient, PostsTheNonceAsOneJsonMemberWithOnlyAContentType) {
  EXPECT_EQ(DEFAULT_URL, "https://time.talvenor.invalid/v1/clock");
  Seen seen;
  const auto source = http_time_source("http://127.0.0.1:1/v1/clock", 0.5, answering(seen, 200, R"({"envelope": ""})"));
  EXPECT_EQ(source(Bytes{0x00, 0xFB, 0xFF}), Bytes{});
  EXPECT_EQ(source(Bytes{}), Bytes{});
  ASSERT_EQ(seen.requests.size(), 2u);
  const TimeRequest& r = seen.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:1/v1/clock");
  EXPECT_EQ(r.headers, (http::Headers{{"Content-Type", "application/json"}}));
  EXPECT_EQ(r.body, R"({"nonce": "APv/"})");
  EXPECT_EQ(seen.requests[1].body, R"({"nonce": ""})");
  EXPECT_EQ(seen.timeouts, (std::vector<double>{0.5, 0.5}));

  const auto defaults = http_time_source(DEFAULT_URL, DEFAULT_TIMEOUT_S, answering(seen, 200, "{}"));
  EXPECT_EQ(defaults.url(), DEFAULT_URL);
  EXPECT_EQ(defaults.timeout_s(), 3.0);
}

TEST(TimeClient, DecodesTheEnvelopeAndRefusesEveryOtherAnswer) {
  EXPECT_EQ(decode_answer(R"({"envelope": "AAEC", "t": 1700000000})"), (Bytes{0, 1, 2}));
  EXPECT_EQ(decode_answer(R"({"t": 1, "envelope": "+/8="})"), (Bytes{0xFB, 0xFF}));
  EXPECT_EQ(decode_answer(R"({"envelope": ""})"), Bytes{});
  EXPECT_EQ(decode_answer("\xEF\xBB\xBF{\"envelope\": \"AA==\"}"), Bytes{0});  // json.loads takes a BOM in bytes
  const char* refused[] = {
      "",
      "not json",
      R"({"envelope": "AAEC")",
      "[]",
      R"("AAEC")",
      R"({"t": 1})",
      R"({"envelope": 5})",
      R"({"envelope": null})",
      R"({"envelope": "AAEC\n"})",
      R"({"envelope": "AA EC"})",
      R"({"envelope": "AAE"})",
      R"({"envelope": "AA-_"})",
      R"({"envelope": "AA=="x})",
      "{\"envelope\": \"AA\xC3\xA9=\"}",
      "{\"envelope\": \"\xff\"}",
  };
  for (const char* body : refused) EXPECT_THROW(decode_answer(body), TimeSourceError) << body;
}

TEST(TimeClient, AGivenOpenerKeepsItsOwnStatusRulesAndItsFailuresPassThrough) {
  Seen seen;
  // No status check of the source's own: a 503 with an envelope is an envelope.
  EXPECT_EQ(http_time_source("u", 1.0, answering(seen, 503, R"({"envelope": "AQ=="})"))(Bytes{1}), Bytes{1});
  const auto failing = http_time_source("u", 1.0, [](const TimeRequest&, http::Seconds) -> http::Response {
    throw http::HttpError("HTTP Error 400: Bad Request", 400);
  });
  try {
    failing(Bytes{});
    ADD_FAILURE() << "no failure";
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status_code, 400);
  }
  EXPECT_THROW(failing(Bytes{}), std::runtime_error);  // still usable, same failure
}

TEST(TimeClient, ReadsNoMoreThan4096BytesOfAnAnswer) {
  Seen seen;
  const std::string head = R"({"envelope": "AAEC"})";
  // The remainder past 4096 bytes is never read, so trailing junk there is unseen...
  EXPECT_EQ(http_time_source("u", 1.0, answering(seen, 200, head + std::string(4096 - head.size(), ' ') + "junk"))(
                Bytes{}),
            (Bytes{0, 1, 2}));
  // ...and an answer that is JSON only as a whole fails.
  const std::string big = R"({"pad": ")" + std::string(5000, 'x') + R"(", "envelope": "AAEC"})";
  EXPECT_THROW(http_time_source("u", 1.0, answering(seen, 200, big))(Bytes{}), TimeSourceError);
}

}  // namespace
}  // namespace talvenor::badgelink::time_client
