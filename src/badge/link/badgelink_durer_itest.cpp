// The console calls over TLS to a loopback console with the test PKI.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "badge/link/badgelink_durer.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "cloud/enrollment/enrollment_key_store.h"
#include "core/p256.h"
#include "core/pkey.h"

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

// The machine key store's signatures against independent verifiers: the
// openssl command line, and python3-ecdsa's RFC 6979 signer where installed.
TEST(MachineKeyStorePeers, SignaturesVerifyUnderTheIdentityKey) {
  talvenor::testing::TempDir dir("machine-key-peers");
  auto store = std::make_shared<cloud::KeyStore>(dir.path() / "enrollment", true);
  MachineKeyStore ks(store);
  const std::string message = "badge link handshake transcript";
  const Bytes data(message.begin(), message.end());
  const Bytes sig = ks.sign(DURER_HANDLE, data);
  const cloud::IdentityKeypair pair = store->load_or_create_keypair();

  const auto pub = dir.write("pub.pem", core::pkey::public_pem(pair.public_key));
  const Bytes der = core::p256::raw_to_der(sig, 32);
  const auto sig_file = dir.write("sig.der", std::string(der.begin(), der.end()));
  const auto data_file = dir.write("data.bin", message);
  namespace t = talvenor::testing;
  const std::string out = t::shell_output("openssl dgst -sha256 -verify " + t::shell_quote(pub.string()) +
                                          " -signature " + t::shell_quote(sig_file.string()) + " " +
                                          t::shell_quote(data_file.string()) + " 2>&1");
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

  bool has_ecdsa = true;
  try {
    t::shell_output("/usr/bin/python3 -c 'import ecdsa' 2>/dev/null");
  } catch (const std::exception&) {
    has_ecdsa = false;
  }
  if (!has_ecdsa) GTEST_SKIP() << "python3-ecdsa is not installed; openssl verified the signature";
  const auto key = dir.write("key.pem", core::pkey::private_pkcs8_pem(pair.private_key));
  const auto script = dir.write("sign.py", R"(import ecdsa, hashlib, sys
sk = ecdsa.SigningKey.from_pem(open(sys.argv[1]).read())
print(sk.sign_deterministic(open(sys.argv[2], "rb").read(), hashfunc=hashlib.sha256).hex())
)");
  const std::string theirs = t::shell_output("/usr/bin/python3 " + t::shell_quote(script.string()) + " " +
                                             t::shell_quote(key.string()) + " " + t::shell_quote(data_file.string()));
  std::string ours;
  for (const std::uint8_t b : sig) {
    static const char* d = "0123456789abcdef";
    ours.push_back(d[b >> 4]);
    ours.push_back(d[b & 15]);
  }
  EXPECT_EQ(theirs.substr(0, 128), ours);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_durer
