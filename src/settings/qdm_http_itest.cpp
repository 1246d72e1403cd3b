// Gated console HTTP and the transport guard against real peers on loopback:
// a Beast server, openssl s_server and tinyproxy. Console names ("qdm.test")
// reach 127.0.0.1 only through the injected resolver, which counts look-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/clock_fake.h"
#include "platform/registry_fake.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"

namespace talvenor::settings {
namespace {

using core::http::Seconds;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

class GatedPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy named in the environment of the test machine could take the requests away from the
    // loopback peers and the injected look-up.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(n);
    set_gate_for_testing(&gate_);
    qdm_http::set_resolver_for_testing([this](const std::string& host, int) {
      {
        std::lock_guard lk(mu_);
        looked_up_.push_back(host);
      }
      return std::vector<std::string>{"127.0.0.1"};
    });
  }
  void TearDown() override {
    // The look-up and the gate both point into this fixture, so they are taken out before its
    // members are destroyed. This also drops a kept session that holds the look-up.
    qdm_http::set_resolver_for_testing(nullptr);
    set_gate_for_testing(nullptr);
    ::unsetenv("TALVENOR_API_BASE_URL");
  }
  void set_base(const std::string& base) { ::setenv("TALVENOR_API_BASE_URL", base.c_str(), 1); }
  void turn_off() {
    sync_on_ = false;
    // The gate is told to drop what it knows, so the changed switch is read now rather than when
    // the clock moves on, which it does not do here.
    gate_.invalidate();
    ASSERT_FALSE(gate_.allowed());
  }
  std::vector<std::string> looked_up() {
    std::lock_guard lk(mu_);
    return looked_up_;
  }

  platform::TempRegistry reg_{true};
  core::FakeClock clock_;
  std::atomic<bool> sync_on_{true};
  // Declared after clock_ and sync_on_, which it uses through a pointer and a captured this, so it
  // is destroyed before them.
  QdmGate gate_{QdmGate::Options{.clock = &clock_, .read = [this] {
                                   return CloudSyncState{sync_on_.load(), "test switch"};
                                 }}};
  std::mutex mu_;  // guards looked_up_
  std::vector<std::string> looked_up_;
};

TEST_F(GatedPeers, ConsoleCallsReachTheServerWhileOn) {
  BeastHttpServer srv;
  srv.set_handler([](const HttpExchange& x) {
    return HttpReply{200, {{"Content-Type", "application/json"}}, R"({"path": ")" + x.target + R"("})"};
  });
  // The trailing "/" here and the leading one in "/events/push" must collapse: the server has to
  // see "/api/events/push", with no double slash.
  set_base("http://qdm.test:" + std::to_string(srv.port()) + "/api/");
  auto r = qdm_http::post("/events/push", {.json = nlohmann::ordered_json{{"n", 1}}, .timeout = Seconds(10)});
  EXPECT_EQ(r.json()["path"], "/api/events/push");
  auto s = qdm_http::session();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get(qdm_http::url("settings"), {.timeout = Seconds(10)}).status_code, 200);
  EXPECT_EQ(srv.connection_count(), 2u);  // one for the one-shot, one reused by the session
  auto reqs = srv.requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"n": 1})");
  EXPECT_EQ(looked_up().front(), "qdm.test");
}

// Checks both sides of the limit, for the one-shot calls and for a session: an answer of exactly
// the bound arrives whole, one byte more fails.
TEST_F(GatedPeers, AConsoleAnswerPastItsBoundFailsWithTheBoundInTheError) {
  BeastHttpServer srv;
  std::atomic<std::size_t> size{qdm_http::CONSOLE_ANSWER_MAX_BYTES};
  srv.set_handler([&](const HttpExchange&) { return HttpReply{200, {}, std::string(size.load(), 'x')}; });
  set_base("http://qdm.test:" + std::to_string(srv.port()));
  auto s = qdm_http::session();
  EXPECT_EQ(qdm_http::get("settings", {.timeout = Seconds(10)}).content.size(), size.load());
  EXPECT_EQ(s.get(qdm_http::url("settings"), {.timeout = Seconds(10)}).content.size(), size.load());
  size = qdm_http::CONSOLE_ANSWER_MAX_BYTES + 1;
  const std::string bound = "response body larger than " + std::to_string(qdm_http::CONSOLE_ANSWER_MAX_BYTES) + " bytes";
  // The first pass lets the client collect the body, the second hands it to on_body in pieces; the
  // bound has to hold for both.
  for (int streamed = 0; streamed < 2; ++streamed) {
    core::http::RequestOptions o{.timeout = Seconds(10)};
    if (streamed) o.on_body = [](std::string_view) {};
    try {
      s.get(qdm_http::url("settings"), o);
      ADD_FAILURE() << "an answer past the console bound passed (streamed: " << streamed << ")";
    } catch (const core::http::RequestError& e) {
      EXPECT_NE(std::string(e.what()).find(bound), std::string::npos) << e.what();
    }
    // Only the error type is checked for the one-shot call; the text with the bound is checked on
    // the session above.
    EXPECT_THROW(qdm_http::post("settings", o), core::http::RequestError);
  }
  // A request that names its own bound keeps it.
  EXPECT_EQ(s.get(qdm_http::url("settings"), {.timeout = Seconds(10), .max_response_bytes = size.load()})
                .content.size(),
            size.load());
}

// A 500 must not throw: the caller gets the status and can still read the JSON body.
TEST_F(GatedPeers, AServerErrorComesBackAsAResponse) {
  const auto& pki = talvenor::testing::TestPki::shared();
  talvenor::testing::OpenSslHttpServer srv(std::map<std::string, std::string>{
      {"settings", "HTTP/1.0 500 Internal Server Error\r\nContent-Type: application/json\r\n\r\n{\"error\": 1}"}});
  auto saved = platform::tls::default_https_context_factory();
  // The one-shot call names no TLS context of its own, so the process-wide factory is replaced by
  // one that trusts the test CA.
  platform::tls::set_default_https_context_factory([&](const platform::tls::HttpsContextRequest&) {
    auto ctx = platform::tls::TlsContext::create_client();
    ctx->load_verify_locations({.cafile = pki.ca_cert.string()});
    return ctx;
  });
  set_base("https://qdm.test:" + std::to_string(srv.port()));
  core::http::Response r;
  // EXPECT_NO_THROW catches an exception and lets the test go on, so the saved factory is put back
  // on the next line even when the request fails.
  EXPECT_NO_THROW(r = qdm_http::get("settings", {.timeout = Seconds(10)}));
  platform::tls::set_default_https_context_factory(saved);
  EXPECT_EQ(r.status_code, 500);
  EXPECT_EQ(r.json()["error"], 1);
}

TEST_F(GatedPeers, NoLookupOfAConsoleHostHappensWhileOff) {
  BeastHttpServer srv;
  const std::string port = std::to_string(srv.port());
  set_base("http://qdm.test:" + port + "/api");
  // Makes a second name count as a console host, one that is not part of the base URL.
  gate_.note_qdm_host("broker.test");
  turn_off();
  // The gated calls refuse before anything else.
  EXPECT_THROW(qdm_http::get("settings"), CloudSyncDisabled);
  EXPECT_THROW(qdm_http::session().post(qdm_http::url("x")), CloudSyncDisabled);
  // Other roads to console hosts meet the guard at the look-up.
  core::http::Session direct(transport_guard(), qdm_http::session_options());
  // "QDM.test." is the same DNS name in another spelling, and the last host is refused without
  // being noted in this test.
  for (const std::string host : {"qdm.test", "QDM.test.", "broker.test", "crash.talvenor.invalid"}) {
    try {
      direct.get("http://" + host + ":" + port + "/direct");
      ADD_FAILURE() << host;
    } catch (const CloudSyncDisabled& e) {
      // The text tells a refusal at the look-up from one made earlier by a gated call.
      EXPECT_TRUE(std::string(e.what()).find("DNS lookup") != std::string::npos) << e.what();
    }
  }
  // Has to come before the request to "api.test", which adds the first look-up and the first
  // request to the counts.
  EXPECT_TRUE(looked_up().empty());
  EXPECT_EQ(srv.request_count(), 0u);
  // A host that is not the console's is not the gate's business.
  EXPECT_EQ(direct.get("http://api.test:" + port + "/other").status_code, 200);
  EXPECT_EQ(looked_up(), std::vector<std::string>{"api.test"});
  // A redirect from an allowed host to the console is refused at that hop.
  srv.set_handler([&](const HttpExchange&) {
    return HttpReply{302, {{"Location", "http://qdm.test:" + port + "/api/x"}}, ""};
  });
  EXPECT_THROW(direct.get("http://api.test:" + port + "/hop"), CloudSyncDisabled);
  // The two are "/other" and "/hop"; the redirect's target "/api/x" never arrived.
  EXPECT_EQ(srv.request_count(), 2u);
}

// First proves that the tunnel works, so the later refusal cannot be mistaken for a broken proxy
// or certificate set-up.
TEST_F(GatedPeers, TinyproxyIsNotAskedForATunnelToTheConsoleWhileOff) {
  const auto& pki = talvenor::testing::TestPki::shared();
  talvenor::testing::TinyProxy proxy;
  BeastHttpServer tls(talvenor::testing::TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
  auto trust = platform::tls::TlsContext::create_client();
  trust->load_verify_locations({.cafile = pki.ca_cert.string()});
  const std::string port = std::to_string(tls.port());

  // While on, a tunnel through the proxy works (to an address the proxy need
  // not look up).
  core::http::Session s(transport_guard(), qdm_http::session_options());
  s.proxy = proxy.url();
  EXPECT_EQ(s.get("https://127.0.0.1:" + port + "/via", {.timeout = Seconds(10), .tls_context = trust}).content,
            "ok");
  EXPECT_EQ(tls.request_count(), 1u);

  // Set only now, so that "qdm.test" is the console's host by the time cloud sync goes off.
  set_base("https://qdm.test:" + port + "/api");
  turn_off();
  // Taken after the working tunnel and compared at the end, so even a connection to the proxy
  // without a tunnel request would show.
  const int connections = proxy.connection_count();
  try {
    s.get("https://qdm.test:" + port + "/api/x", {.timeout = Seconds(10), .tls_context = trust});
    ADD_FAILURE();
  } catch (const core::ConnectionError& e) {
    // Through a proxy the refusal is caught as a ConnectionError, with the console's host in its
    // text.
    EXPECT_STREQ(e.what(), "cloud sync is off: proxy tunnel to qdm.test refused");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let a stray log line land
  EXPECT_EQ(proxy.connection_count(), connections);
  EXPECT_EQ(tls.request_count(), 1u);
  // The list is never cleared, so this covers the first, allowed request as well.
  EXPECT_TRUE(looked_up().empty());  // not even the proxy's address was looked up
}

}  // namespace
}  // namespace talvenor::settings
