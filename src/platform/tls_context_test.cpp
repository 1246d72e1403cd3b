#include "platform/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "platform/tls_context_fake.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::platform::tls {
namespace {

// Restores the process-wide operations a test replaced.
class TlsOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_lvl_ = load_verify_locations_op();
    saved_ldc_ = load_default_certs_op();
    saved_factory_ = default_https_context_factory();
  }
  void TearDown() override {
    set_load_verify_locations_op(saved_lvl_);
    set_load_default_certs_op(saved_ldc_);
    set_default_https_context_factory(saved_factory_);
  }

 private:
  LoadVerifyLocationsOp saved_lvl_;
  LoadDefaultCertsOp saved_ldc_;
  HttpsContextFactory saved_factory_;
};

using talvenor::testing::TempDir;

// Runs a TLS handshake between `client` and a server presenting `server_cert`
// over an in-memory BIO pair. Returns the client's verify result, or -1 when
// the handshake failed for another reason.
struct HandshakeResult {
  bool ok = false;
  long verify_result = 0;
};
HandshakeResult handshake(const TlsContext& client, const std::string& host, const TestCertificate& server_cert) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(server_cert.cert_pem.data(), static_cast<int>(server_cert.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(server_cert.key_pem.data(), static_cast<int>(server_cert.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  EXPECT_EQ(SSL_CTX_use_certificate(sctx, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(sctx, key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);

  SSL* c = client.new_connection(host);
  SSL* s = SSL_new(sctx);
  BIO *cbio = nullptr, *sbio = nullptr;
  BIO_new_bio_pair(&cbio, 0, &sbio, 0);
  SSL_set_bio(c, cbio, cbio);
  SSL_set_bio(s, sbio, sbio);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool c_done = false, s_done = false, failed = false;
  for (int i = 0; i < 50 && !(c_done && s_done) && !failed; ++i) {
    if (!c_done) {
      const int rc = SSL_do_handshake(c);
      if (rc == 1) c_done = true;
      else if (SSL_get_error(c, rc) != SSL_ERROR_WANT_READ) failed = true;
    }
    if (!s_done && !failed) {
      const int rc = SSL_do_handshake(s);
      if (rc == 1) s_done = true;
      else if (SSL_get_error(s, rc) != SSL_ERROR_WANT_READ) failed = true;
    }
  }
  HandshakeResult result{c_done && s_done && !failed, SSL_get_verify_result(c)};
  ERR_clear_error();
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(sctx);
  return result;
}

TEST(TlsContext, NewClientContextHasSecureDefaultsAndEmptyStore) {
  auto ctx = TlsContext::create_client();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->native()), TLS1_2_VERSION);
  EXPECT_TRUE(SSL_CTX_get_verify_mode(ctx->native()) & SSL_VERIFY_PEER);
  EXPECT_TRUE(ctx->check_hostname());
  EXPECT_EQ(ctx->verify_mode(), VerifyMode::Required);
  EXPECT_EQ(ctx->cert_store_stats().x509, 0);
}

TEST(TlsContext, StoreCountFollowsLoadsFromPemDerAndFile) {
  const auto ca1 = make_test_ca("CA one");
  const auto ca2 = make_test_ca("CA two");
  const auto leaf = make_test_server_cert(ca1, "leaf", {"leaf.test"});

  auto pem_ctx = TlsContext::create_client();
  pem_ctx->load_verify_locations({.cadata = CaData(ca1.cert_pem + ca2.cert_pem + leaf.cert_pem)});
  const StoreCounts counts = pem_ctx->cert_store_stats();
  EXPECT_EQ(counts.x509, 3);
  EXPECT_EQ(counts.x509_ca, 2);
  EXPECT_EQ(counts.crl, 0);
  // The same certificate again adds nothing.
  pem_ctx->load_verify_locations({.cadata = CaData(ca1.cert_pem)});
  EXPECT_EQ(pem_ctx->cert_store_stats().x509, 3);

  auto der_ctx = TlsContext::create_client();
  der_ctx->load_verify_locations({.cadata = CaData(CaBytes{ca1.cert_der + ca2.cert_der})});
  EXPECT_EQ(der_ctx->cert_store_stats().x509, 2);

  TempDir dir;
  auto file_ctx = TlsContext::create_client();
  file_ctx->load_verify_locations({.cafile = dir.write("bundle.pem", ca1.cert_pem + ca2.cert_pem).string()});
  EXPECT_EQ(file_ctx->cert_store_stats().x509, 2);
}

TEST(TlsContext, BadTrustInputFailsWithTlsErrorAndLeavesStore) {
  const auto ca = make_test_ca("CA");
  struct Case {
    const char* name;
    VerifyLocations locations;
  };
  const Case cases[] = {
      {"missing file", {.cafile = std::string("/nonexistent/ca.pem")}},
      {"text without certificate", {.cadata = CaData(std::string("not a certificate"))}},
      {"empty text", {.cadata = CaData(std::string())}},
      {"truncated pem", {.cadata = CaData(ca.cert_pem.substr(0, ca.cert_pem.size() / 2))}},
      {"garbage der", {.cadata = CaData(CaBytes{"\x30\x03\x02\x01"})}},
      {"empty der", {.cadata = CaData(CaBytes{})}},
  };
  for (const auto& c : cases) {
    auto ctx = TlsContext::create_client();
    EXPECT_THROW(ctx->load_verify_locations(c.locations), TlsError) << c.name;
    EXPECT_EQ(ctx->cert_store_stats().x509, 0) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": error queue left dirty";
  }
  auto ctx = TlsContext::create_client();
  EXPECT_THROW(ctx->load_verify_locations({}), std::invalid_argument);
}

TEST(TlsContext, DefaultCertsLoadTheSystemBundleWhenPresent) {
  auto ctx = create_default_context(Purpose::ServerAuth);
  const char* file = X509_get_default_cert_file();
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no default CA bundle at " << file;
  EXPECT_GT(ctx->cert_store_stats().x509, 0);
}

TEST(TlsContext, HandshakeVerifiesChainAndHostName) {
  const auto ca = make_test_ca("Test CA");
  const auto other_ca = make_test_ca("Other CA");
  const auto server = make_test_server_cert(ca, "server", {"svc.test"}, {"127.0.0.1"});
  auto ctx = TlsContext::create_client();
  ctx->load_verify_locations({.cadata = CaData(ca.cert_pem)});

  EXPECT_TRUE(handshake(*ctx, "svc.test", server).ok);
  EXPECT_TRUE(handshake(*ctx, "127.0.0.1", server).ok);
  const auto wrong_name = handshake(*ctx, "other.test", server);
  EXPECT_FALSE(wrong_name.ok);
  EXPECT_EQ(wrong_name.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_FALSE(handshake(*ctx, "127.0.0.2", server).ok);

  auto untrusting = TlsContext::create_client();
  untrusting->load_verify_locations({.cadata = CaData(other_ca.cert_pem)});
  EXPECT_FALSE(handshake(*untrusting, "svc.test", server).ok);

  // With host-name checking off, any name passes but the chain still counts.
  ctx->set_check_hostname(false);
  EXPECT_TRUE(handshake(*ctx, "other.test", server).ok);
  untrusting->set_check_hostname(false);
  EXPECT_FALSE(handshake(*untrusting, "svc.test", server).ok);
}

TEST(TlsContext, VerificationAndHostNameCheckingGuardEachOther) {
  auto ctx = TlsContext::create_client();
  EXPECT_THROW(ctx->set_verify_mode(VerifyMode::None), std::invalid_argument);
  ctx->set_check_hostname(false);
  ctx->set_verify_mode(VerifyMode::None);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->native()), SSL_VERIFY_NONE);
  EXPECT_THROW(ctx->set_check_hostname(true), std::invalid_argument);
  // Checking on needs a host.
  ctx->set_verify_mode(VerifyMode::Required);
  ctx->set_check_hostname(true);
  EXPECT_THROW(ctx->new_connection(""), std::invalid_argument);
}

TEST(TlsContext, DataSlotIsFreedWithTheSslCtxNotTheWrapper) {
  const int slot = TlsContext::new_data_slot();
  std::weak_ptr<void> watch;
  SSL_CTX* extra = nullptr;
  {
    auto ctx = TlsContext::create_client();
    EXPECT_EQ(ctx->data(slot), nullptr);
    auto value = std::make_shared<int>(7);
    watch = value;
    ctx->set_data(slot, value);
    value.reset();
    EXPECT_EQ(*std::static_pointer_cast<int>(ctx->data(slot)), 7);
    int made = 0;
    auto again = ctx->data_or_create(slot, [&] {
      ++made;
      return std::make_shared<int>(8);
    });
    EXPECT_EQ(made, 0);
    EXPECT_EQ(*std::static_pointer_cast<int>(again), 7);
    extra = ctx->new_native_reference();
  }
  EXPECT_FALSE(watch.expired()) << "the SSL_CTX still has a reference";
  SSL_CTX_free(extra);
  EXPECT_TRUE(watch.expired());

  // A fresh context never sees a former context's value.
  auto fresh = TlsContext::create_client();
  EXPECT_EQ(fresh->data(slot), nullptr);
  auto made = fresh->data_or_create(slot, [] { return std::make_shared<int>(9); });
  EXPECT_EQ(*std::static_pointer_cast<int>(fresh->data(slot)), 9);
}

TEST_F(TlsOpsTest, ReplacedTrustLoadsApplyToContextsThatAlreadyExist) {
  auto existing = TlsContext::create_client();
  std::vector<std::string> calls;
  const auto original_lvl = load_verify_locations_op();
  set_load_verify_locations_op([&, original_lvl](TlsContext& ctx, const VerifyLocations& loc) {
    calls.push_back("lvl");
    original_lvl(ctx, loc);
  });
  set_load_default_certs_op([&](TlsContext&, Purpose p) { calls.push_back(std::string(purpose_oid(p))); });

  const auto ca = make_test_ca("CA");
  existing->load_verify_locations({.cadata = CaData(ca.cert_pem)});
  existing->load_default_certs(Purpose::ClientAuth);
  auto made_later = create_default_context();
  EXPECT_EQ(calls, (std::vector<std::string>{"lvl", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.1"}));
  EXPECT_EQ(existing->cert_store_stats().x509, 1);

  // Clearing the replacement gives the native operations back.
  set_load_default_certs_op(nullptr);
  set_load_verify_locations_op(nullptr);
  existing->load_verify_locations({.cadata = CaData(make_test_ca("CA 2").cert_pem)});
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(existing->cert_store_stats().x509, 2);
}

TEST_F(TlsOpsTest, DefaultHttpsFactoryIsReplaceableAndInitiallyMakesNewContexts) {
  const auto ca = make_test_ca("CA");
  auto a = default_https_context();
  auto b = default_https_context();
  EXPECT_NE(a, b);
  auto with_ca = default_https_context({.locations = {.cadata = CaData(ca.cert_pem)}});
  EXPECT_EQ(with_ca->cert_store_stats().x509, 1);

  auto shared = TlsContext::create_client();
  set_default_https_context_factory([shared](const HttpsContextRequest&) { return shared; });
  EXPECT_EQ(default_https_context(), shared);
  EXPECT_EQ(default_https_context({.locations = {.cafile = std::string("/x")}}), shared);
}

TEST_F(TlsOpsTest, CurlCallbackSharesTheStoreOfTheGivenOrDefaultContext) {
  auto given = TlsContext::create_client();
  auto fallback = TlsContext::create_client();
  set_default_https_context_factory([fallback](const HttpsContextRequest&) { return fallback; });

  const auto verify_store = [](SSL_CTX* side) {
    X509_STORE* store = nullptr;
    SSL_CTX_get0_verify_cert_store(side, &store);
    return store;
  };
  SSL_CTX* curl_side = SSL_CTX_new(TLS_client_method());
  X509_STORE* own = SSL_CTX_get_cert_store(curl_side);
  EXPECT_EQ(curl_ssl_ctx_function(nullptr, curl_side, given.get()), CURLE_OK);
  EXPECT_EQ(verify_store(curl_side), given->cert_store());
  // The handle's own store is the one libcurl's set-up changes after the callback.
  EXPECT_EQ(SSL_CTX_get_cert_store(curl_side), own);
  EXPECT_EQ(curl_ssl_ctx_function(nullptr, curl_side, nullptr), CURLE_OK);
  EXPECT_EQ(verify_store(curl_side), fallback->cert_store());
  // Anchors loaded later into the shared store are seen by the curl side.
  fallback->load_verify_locations({.cadata = CaData(make_test_ca("late").cert_pem)});
  SSL_CTX_free(curl_side);  // drops only its reference to the store
  EXPECT_EQ(fallback->cert_store_stats().x509, 1);

  set_default_https_context_factory([](const HttpsContextRequest&) -> TlsContextPtr {
    throw TlsError("no context");
  });
  SSL_CTX* failing = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(curl_ssl_ctx_function(nullptr, failing, nullptr), CURLE_SSL_CERTPROBLEM);
  SSL_CTX_free(failing);
}

TEST(TlsContext, ConcurrentHandshakesOverOneContext) {
  const auto ca = make_test_ca("CA");
  const auto server = make_test_server_cert(ca, "server", {"svc.test"});
  auto ctx = TlsContext::create_client();
  ctx->load_verify_locations({.cadata = CaData(ca.cert_pem)});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) ok += handshake(*ctx, "svc.test", server).ok ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

// The first verification with a certificate of the store fills that certificate's cache of its
// extensions; a second thread's verification that comes after it, with nothing ordering the two,
// only reads it. Unless the cache was filled when the store was loaded, ThreadSanitizer reports
// that write and read. The second verification waits for the first on a relaxed flag, which
// orders nothing for the checker, from inside its own verification, past every lock before it.
struct VerifyOrder {
  std::atomic<bool> first_done{false};
};
thread_local bool t_second_verifier = false;

int verify_in_order(X509_STORE_CTX* store_ctx, void* arg) {
  auto* order = static_cast<VerifyOrder*>(arg);
  if (t_second_verifier) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!order->first_done.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
  }
  const int verified = X509_verify_cert(store_ctx);
  if (!t_second_verifier) order->first_done.store(true, std::memory_order_relaxed);
  return verified;
}

TEST(TlsContext, AFirstVerificationWritesNothingThatASecondThreadReads) {
  // Certificates made by the openssl tool: the leaf names its issuer's key, which each
  // verification compares with the CA's own, cached, key identifier.
  const auto& pki = talvenor::testing::TestPki::shared();
  const auto text = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const TestCertificate server{text(pki.server_cert), text(pki.server_key), {}};
  auto ctx = TlsContext::create_client();
  ctx->load_verify_locations({.cafile = pki.ca_cert.string()});
  VerifyOrder order;
  SSL_CTX_set_cert_verify_callback(ctx->native(), verify_in_order, &order);
  std::atomic<int> ok{0};
  std::thread first([&] { ok += handshake(*ctx, "localhost", server).ok ? 1 : 0; });
  std::thread second([&] {
    t_second_verifier = true;
    ok += handshake(*ctx, "localhost", server).ok ? 1 : 0;
  });
  first.join();
  second.join();
  EXPECT_EQ(ok.load(), 2);
}

TEST(TlsContext, NoSystemStoreEnumerationOnLinux) { EXPECT_FALSE(system_store_enumeration().has_value()); }

}  // namespace
}  // namespace talvenor::platform::tls
