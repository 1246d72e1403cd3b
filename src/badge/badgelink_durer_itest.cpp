// The console calls over TLS to a loopback console with the test PKI.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "badge/badgelink_durer.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"

namespace talvenor::badge::badgelink_durer {
namespace {

using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::TestPki;
using talvenor::testing::TlsServerFiles;

class ConsoleOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestPki& pki = TestPki::shared();
    server_ = std::make_unique<BeastHttpServer>(TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    server_->set_handler([this](const HttpExchange& x) {
      std::lock_guard lock(mu_);
      HttpReply r = replies_.empty() ? HttpReply{200, {{"Content-Type", "application/json"}}, R"({"envelope": "QUJD"})"}
                                     : replies_.front();
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      (void)x;
      return r;
    });
    gate_ = std::make_unique<settings::QdmGate>(settings::QdmGate::Options{
        .read = [] { return settings::CloudSyncState{true, "test switch"}; },
        .base_url = [this] { return server_->base_url() + "/api"; }});
    settings::set_gate_for_testing(gate_.get());
    tls_ = platform::tls::TlsContext::create_client();
    tls_->load_verify_locations({.cafile = pki.ca_cert.string()});
  }
  void TearDown() override {
    settings::set_gate_for_testing(nullptr);
    server_->stop();
  }

  QdmPostDeps deps() {
    QdmPostDeps d;
    d.auth_token = [] { return std::optional<std::string>("tok-1"); };
    d.refresh = [this](const std::optional<std::string>&, std::string_view) {
      ++refreshes_;
      return fresh_;
    };
    d.url = [this](std::string_view path) { return server_->base_url() + "/api" + std::string(path); };
    d.tls_context = tls_;
    d.proxy = "";
    return d;
  }
  ConsoleCalls calls() {
    return ConsoleCalls([this](const std::string& path, const Json& body) { return _qdm_post(path, body, deps()); });
  }
  void replies(std::vector<HttpReply> r) {
    std::lock_guard lock(mu_);
    replies_ = std::move(r);
  }
  static HttpReply json(int status, std::string body) {
    return HttpReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }

  std::unique_ptr<BeastHttpServer> server_;
  std::unique_ptr<settings::QdmGate> gate_;
  platform::tls::TlsContextPtr tls_;
  std::mutex mu_;  // guards replies_
  std::vector<HttpReply> replies_;
  std::optional<std::string> fresh_ = "tok-2";
  int refreshes_ = 0;
};

TEST_F(ConsoleOverTls, BearerBodiesAndStatusWord) {
  replies({json(200, R"({"envelope": "QUJD"})")});
  EXPECT_EQ(calls()._clock_from_qdm({}), (Bytes{'A', 'B', 'C'}));
  calls()._clock_from_qdm(Bytes(16, 1));
  replies({json(200, "{}")});
  calls().command_result_to_qdm("c1", std::nullopt, 0x9000);
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/badgelink/clock");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(Json::parse(reqs[0].body), Json::object());
  EXPECT_EQ(Json::parse(reqs[1].body)["nonce"].get<std::string>().size(), 24u);
  EXPECT_EQ(Json::parse(reqs[2].body), (Json{{"sw", 36864}}));
  // Every POST opens its own connection.
  EXPECT_EQ(server_->connection_count(), 3u);
}

TEST_F(ConsoleOverTls, NonAsciiIdentifiersArePercentEncodedOnTheWire) {
  replies({json(200, R"({"command": "QUJD"})")});
  calls().sign_command_from_qdm("\xc3\xa9" "1", Bytes{1});
  EXPECT_EQ(server_->requests().at(0).target, "/api/badgelink/commands/%C3%A91/sign");
}

TEST_F(ConsoleOverTls, RefusedBearerAndErrors) {
  replies({json(401, "{}"), json(200, R"({"envelope": "QUJD"})")});
  calls()._clock_from_qdm({});
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-2");

  fresh_ = std::nullopt;
  replies({json(401, "{}")});
  try {
    calls()._clock_from_qdm({});
    ADD_FAILURE() << "no error";
  } catch (const core::http::HttpError& e) {
    EXPECT_EQ(e.status_code, 401);
  }
  EXPECT_EQ(server_->requests().size(), 3u);

  replies({json(404, "{}")});
  EXPECT_EQ(calls().firmware_authorization_from_qdm("p1"), std::nullopt);
  replies({json(500, "{}")});
  EXPECT_THROW(calls().firmware_authorization_from_qdm("p1"), core::http::HttpError);
}

TEST_F(ConsoleOverTls, AStalledConsoleTimesOut) {
  HttpReply stall;
  stall.stall = true;
  replies({stall});
  QdmPostDeps d = deps();
  d.timeout = 0.5;
  EXPECT_THROW(_qdm_post("/badgelink/clock", Json::object(), d), core::http::RequestError);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_durer
