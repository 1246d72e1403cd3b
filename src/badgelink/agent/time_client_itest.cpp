// The time source with its default opener against peers on loopback: a Beast
// server (plain HTTP and TLS with the test PKI) answering canned replies, and
// openssl s_server for a certificate the default trust does not know.
#include "badgelink/agent/time_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>

#include "core/clock_fake.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"

namespace talvenor::badgelink::time_client {
namespace {

namespace http = core::http;
using testing::BeastHttpServer;
using testing::HttpExchange;
using testing::HttpReply;

class TimeClientPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(n);
    settings::set_gate_for_testing(&gate_);
  }
  void TearDown() override { settings::set_gate_for_testing(nullptr); }

  std::string url() const { return srv_.base_url() + "/v1/clock"; }
  void reply(HttpReply r) {
    srv_.set_handler([r](const HttpExchange&) { return r; });
  }
  // The status of the HttpError a call raised, 0 when it raised none.
  int http_status(const TimeSource& source) {
    try {
      source(Bytes(16, 7));
    } catch (const http::HttpError& e) {
      return e.status_code;
    }
    return 0;
  }

  core::FakeClock clock_;
  std::atomic<bool> sync_on_{true};
  settings::QdmGate gate_{settings::QdmGate::Options{
      .clock = &clock_,
      .read = [this] { return settings::CloudSyncState{sync_on_.load(), "test switch"}; },
      .base_url = [] { return std::string("https://qdm.invalid/api/"); }}};
  BeastHttpServer srv_;
};

const std::string kJson = "application/json";

TEST_F(TimeClientPeers, ReturnsTheEnvelopeOverOneReusedSession) {
  srv_.set_handler([](const HttpExchange& x) {
    return HttpReply{200, {{"Content-Type", kJson}}, R"({"envelope": "AAEC", "t": 1700000000})"};
  });
  const auto source = http_time_source(url(), 2.0);
  EXPECT_EQ(source(Bytes(16, 0xAB)), (Bytes{0, 1, 2}));
  EXPECT_EQ(source(Bytes{}), (Bytes{0, 1, 2}));
  const auto requests = srv_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/clock");
  EXPECT_EQ(requests[0].header("content-type"), kJson);
  EXPECT_EQ(requests[0].body, R"({"nonce": "q6urq6urq6urq6urq6urqw=="})");
  EXPECT_EQ(requests[1].body, R"({"nonce": ""})");
  EXPECT_EQ(srv_.connection_count(), 1u);  // the opener is built once per source
}

TEST_F(TimeClientPeers, CannedAnswersGiveBytesOrTheirFailures) {
  const auto source = http_time_source(url(), 2.0);
  reply({200, {{"Content-Type", kJson}}, R"({"envelope": ""})"});
  EXPECT_EQ(source(Bytes(16, 1)), Bytes{});
  for (const char* body : {R"({"envelope": "AA\nEC"})", R"({"envelope": "AA EC"})", "{}", "oops"}) {
    reply({200, {{"Content-Type", kJson}}, body});
    EXPECT_THROW(source(Bytes(16, 1)), TimeSourceError) << body;
  }
  for (const int status : {400, 404, 413, 503, 302}) {
    reply({status, {{"Location", srv_.base_url() + "/elsewhere"}}, R"({"envelope": "AAEC"})"});
    EXPECT_EQ(http_status(source), status);
  }
  // The redirect was not followed.
  for (const auto& r : srv_.requests()) EXPECT_EQ(r.target, "/v1/clock");
}

TEST_F(TimeClientPeers, AnAnswerOver4096BytesFailsWithTheClientsLimit) {
  const auto source = http_time_source(url(), 2.0);
  reply({200, {{"Content-Type", kJson}}, R"({"envelope": "AAEC", "pad": ")" + std::string(5000, 'x') + "\"}"});
  try {
    source(Bytes(16, 1));
    ADD_FAILURE() << "no failure";
  } catch (const http::RequestError& e) {
    EXPECT_NE(std::string(e.what()).find("response body larger than 4096 bytes"), std::string::npos) << e.what();
  }
  reply({200, {{"Content-Type", kJson}}, R"({"envelope": "AAEC", "pad": ")" + std::string(4000, 'x') + "\"}"});
  EXPECT_EQ(source(Bytes(16, 1)), (Bytes{0, 1, 2}));
}

TEST_F(TimeClientPeers, AStalledAnswerTimesOutAndTheSourceStaysUsable) {
  const auto source = http_time_source(url(), 0.3);
  reply({.stall = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(source(Bytes(16, 1)), http::Timeout);
  // The HTTP client's low-speed bound counts whole seconds and the bytes it
  // sent, so a stalled POST gives up after a few seconds, not 0.3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  reply({200, {}, R"({"envelope": "AQ=="})"});
  EXPECT_EQ(source(Bytes(16, 1)), Bytes{1});
}

TEST_F(TimeClientPeers, NothingListeningIsAConnectionError) {
  const int port = testing::free_loopback_port();
  EXPECT_THROW(http_time_source("http://127.0.0.1:" + std::to_string(port) + "/v1/clock", 1.0)(Bytes{}),
               http::ConnectionError);
}

TEST_F(TimeClientPeers, RequestsGoThroughTheProcessTransportGuard) {
  reply({200, {}, R"({"envelope": "AQ=="})"});
  gate_.note_qdm_host("127.0.0.1");
  sync_on_ = false;
  gate_.invalidate();
  EXPECT_THROW(http_time_source(url(), 1.0)(Bytes{}), settings::CloudSyncDisabled);
  EXPECT_EQ(srv_.request_count(), 0u);
}

TEST_F(TimeClientPeers, HttpsAnswersComeOnlyFromAVerifiedServer) {
  const auto& pki = testing::TestPki::shared();
  BeastHttpServer tls(testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  tls.set_handler([](const HttpExchange&) { return HttpReply{200, {}, R"({"envelope": "AAEC"})"}; });
  testing::OpenSslHttpServer untrusted(std::map<std::string, std::string>{{"x", "HTTP/1.0 200 OK\r\n\r\n{}"}});

  // The default trust does not know the test CA.
  EXPECT_THROW(http_time_source(tls.base_url() + "/v1/clock", 2.0)(Bytes{}), http::SslError);
  EXPECT_THROW(http_time_source(untrusted.base_url() + "/v1/clock", 2.0)(Bytes{}), http::SslError);

  auto saved = platform::tls::default_https_context_factory();
  platform::tls::set_default_https_context_factory([&](const platform::tls::HttpsContextRequest&) {
    auto ctx = platform::tls::TlsContext::create_client();
    ctx->load_verify_locations({.cafile = pki.ca_cert.string()});
    return ctx;
  });
  Bytes got;
  EXPECT_NO_THROW(got = http_time_source(tls.base_url() + "/v1/clock", 2.0)(Bytes(16, 2)));
  platform::tls::set_default_https_context_factory(saved);
  EXPECT_EQ(got, (Bytes{0, 1, 2}));
  EXPECT_EQ(tls.requests().back().body, R"({"nonce": "AgICAgICAgICAgICAgICAg=="})");
}

}  // namespace
}  // namespace talvenor::badgelink::time_client
