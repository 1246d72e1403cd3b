/*
 * Exercises make_client_tls_context() and open_stream() against things the test process sets up
 * itself: certificates made in memory, loopback listeners, a name server and a hosts file. The TLS
 * test installs its own default HTTPS context and then inspects the certificate stores by pointer
 * and by count. The connect tests call open_stream() and judge it by its error text, the time it
 * took and the number of threads left. Settings that outlive a statement, the context factory and
 * the name servers, are reset by guard objects, so an early return from an ASSERT resets them too.
 */
#include "cloud/mqtt/mqtt_transport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/name_resolver.h"
#include "tests/fixtures/own_hosts_file.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/stalling_name_server.h"
#include "tests/fixtures/tcp_blackhole.h"

namespace talvenor::cloud::mqtt {
namespace {

namespace tls = platform::tls;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A self-signed certificate made in memory, good for an hour.
X509Ptr make_self_signed(const char* common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  // Signs last because the signature covers the fields set above; a later change would invalidate
  // it. Issuer equals subject, and the key signs its own certificate.
  X509_sign(cert.get(), key, EVP_sha256());
  // Neither X509_set_pubkey nor X509_sign takes over the caller's reference, so it is released
  // here.
  EVP_PKEY_free(key);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied out before BIO_free.
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

// Compares addresses, not contents: a certificate parsed again from the same PEM would not be
// found. Entries that are revocation lists yield null and so never match a real certificate.
bool store_holds(X509_STORE* store, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)) == cert) return true;
  }
  return false;
}

// Makes one fresh client context the default HTTPS context for its lifetime, so
// make_client_tls_context() shares from a store the test can fill and count.
class SharedDefaultContext {
 public:
  SharedDefaultContext() : saved_(tls::default_https_context_factory()), ctx_(tls::TlsContext::create_client()) {
    // The previous factory is already in saved_ by now, since members are initialised before the
    // body runs. The lambda keeps its own copy of the context pointer and does not depend on this
    // object.
    tls::set_default_https_context_factory([ctx = ctx_](const tls::HttpsContextRequest&) { return ctx; });
  }
  ~SharedDefaultContext() { tls::set_default_https_context_factory(saved_); }
  const tls::TlsContextPtr& ctx() const { return ctx_; }

 private:
  tls::HttpsContextFactory saved_;
  tls::TlsContextPtr ctx_;
};

TEST(MqttClientTlsContext, SharesTheDefaultTrustByReferenceAndKeepsTheConsoleCaToItself) {
  SharedDefaultContext shared;
  X509Ptr system_ca = make_self_signed("system root");
  // The store takes its own reference, so system_ca stays valid here and its address can be looked
  // for in other stores.
  ASSERT_EQ(X509_STORE_add_cert(shared.ctx()->cert_store(), system_ca.get()), 1);
  X509Ptr console_ca = make_self_signed("console root");

  auto with_console = make_client_tls_context(to_pem(console_ca.get()));
  EXPECT_NE(with_console->native(), shared.ctx()->native());
  // One shared system root plus the console root parsed from the PEM text.
  EXPECT_EQ(with_console->cert_store_stats().x509, 2);
  EXPECT_TRUE(store_holds(with_console->cert_store(), system_ca.get())) << "the same certificate, not a re-parsed copy";
  EXPECT_EQ(shared.ctx()->cert_store_stats().x509, 1) << "the console CA must not reach the shared store";
  EXPECT_EQ(with_console->verify_mode(), tls::VerifyMode::Required);
  EXPECT_TRUE(with_console->check_hostname());

  // Built from the same default context after the first one, so a console root that had leaked
  // into the shared store would make this count 2.
  auto system_only = make_client_tls_context("");
  EXPECT_EQ(system_only->cert_store_stats().x509, 1);
  EXPECT_TRUE(store_holds(system_only->cert_store(), system_ca.get()));
}


// A broker's name that only a name server of the test's own knows, which
// answers "truncated" and holds the TCP retry until it turns prompt.
TEST(MqttTransport, AConnectBesideAStallingNameServerEndsWithItsTimeoutOrStopAndTheFirstOnceItAnswersConnects) {
  using namespace std::chrono_literals;
  talvenor::testing::StallingNameServer server;
  ASSERT_TRUE(server.ready());
  core::names::set_name_servers(server.servers());
  // Declared after `server`, hence destroyed before it: the look-ups stop pointing at the server
  // before it goes away.
  struct Restore {
    ~Restore() { core::names::set_name_servers(""); }
  } restore;
  // A repeated run in the same process gets a new name, broker-1.test and then broker-2.test, so
  // no earlier look-up of it can matter.
  static int run = 0;
  const std::string name = "broker-" + std::to_string(++run) + ".test";
  server.add_name(name, "127.0.0.1");
  // A listener whose queue takes the connect; nothing needs to accept it.
  boost::asio::io_context listen_ioc;
  boost::asio::ip::tcp::acceptor listener(listen_ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = listener.local_endpoint().port();

  boost::asio::io_context ioc;
  // Taken once the name server is up, so that whatever threads it already runs are in both counts.
  const std::size_t threads_before = talvenor::testing::process_thread_count();
  const struct {
    const char* what;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::milliseconds> stop_at;
    std::string expected;
  } rows[] = {
      {"time-out", 200ms, std::nullopt, "Connection timed out (name look-up timeout after 0.2 s)"},
      {"stop", 30000ms, 200ms, ConnectCancelled::TEXT},
  };
  // More rounds than any cap of look-ups left running would let through.
  for (int round = 0; round < 6; ++round) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", round " + std::to_string(round));
      std::stop_source stop;
      // Declared after `stop`, so it is joined before the stop source it refers to is destroyed.
      // It stays empty in the time-out row.
      std::jthread stopper;
      if (row.stop_at) stopper = std::jthread([&stop, at = *row.stop_at] {
          std::this_thread::sleep_for(at);
          stop.request_stop();
        });
      const auto start = std::chrono::steady_clock::now();
      // Stays "opened" if nothing is thrown, which then fails the comparison. ConnectCancelled
      // derives from ConnectionError, so one catch serves both rows.
      std::string got = "opened";
      try {
        open_stream(ioc, StreamOptions{}, name, port, row.timeout, {}, stop.get_token());
      } catch (const ConnectionError& e) {
        got = e.what();
      }
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(got, row.expected);
      // The lower bound shows the call really waited, with 50 ms of slack because the stopper's
      // 200 ms start before the clock is read. The upper bound shows that the stop row did not sit
      // out its 30 s.
      EXPECT_GE(took, 150ms);
      EXPECT_LT(took, 2s);
    }
  }
  // Proves that the look-ups got as far as the stalled TCP retry, rather than failing earlier.
  EXPECT_GE(server.tcp_held(), 1u);
  EXPECT_EQ(talvenor::testing::process_thread_count(), threads_before) << "no look-up is left running";

  server.set_prompt(true);
  auto stream = open_stream(ioc, StreamOptions{}, name, port, 5s, {});
  EXPECT_TRUE(stream->is_open());
  // A name the server does not know says what it answered.
  try {
    open_stream(ioc, StreamOptions{}, "unknown-" + name, port, 5s, {});
    ADD_FAILURE() << "an unknown name opened";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "[Errno -2] Name or service not known: Domain name not found");
  }
}

// A name whose first address swallows every SYN (a broken IPv6 path, a
// vanished host) and whose second answers: the connect tries the second
// beside the first after a short delay and opens on it, long before the
// time-out the first alone would have taken. The name comes from a hosts
// file of the test's own, on a thread of its own.
TEST(MqttTransport, AConnectWhoseFirstAddressSwallowsSynsOpensOnTheNextWithinAFewSeconds) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    const char* dead;
    const char* good;
  } rows[] = {
      {"a dead AAAA beside a good A", "::1", "127.0.0.1"},
      {"a dead first A beside a good second", "127.0.0.2", "127.0.0.1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    boost::asio::io_context listen_ioc;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> good;
    std::unique_ptr<talvenor::testing::TcpBlackhole> dead;
    // Both addresses need the same port: the listener takes a free one, and the black hole then
    // tries it on the dead address. If that fails, another port is tried, up to 20 times.
    for (int attempt = 0; attempt < 20 && !(dead && dead->ready()); ++attempt) {
      good = std::make_unique<boost::asio::ip::tcp::acceptor>(
          listen_ioc, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address(row.good), 0});
      dead = std::make_unique<talvenor::testing::TcpBlackhole>(row.dead, good->local_endpoint().port());
    }
    ASSERT_TRUE(dead && dead->ready()) << "no port free on both addresses, or the queue could not be filled";
    const int port = good->local_endpoint().port();
    talvenor::testing::TempDir dir("mqtt-dead-first");
    const std::string name = "broker.test";
    const auto hosts = dir.write("hosts", std::string(row.dead) + " " + name + "\n" + row.good + " " + name + "\n");

    std::string skipped;
    std::vector<std::string> found;
    std::string got = "opened";
    bool open = false;
    std::chrono::steady_clock::duration took{};
    const std::size_t threads_before = talvenor::testing::process_thread_count();
    // Results go out through captured variables and are judged after the join, because a skip or
    // ASSERT inside the lambda would only leave the lambda.
    std::thread([&] {
      skipped = talvenor::testing::own_hosts::on_this_thread(hosts);
      if (!skipped.empty()) return;
      // Looks the name up separately first, so a missing address or another order is told apart
      // from a failure to connect.
      found = core::names::look_up(name, std::chrono::steady_clock::now() + 5s).addresses;
      if (found.size() < 2 || found.front() != row.dead) return;
      boost::asio::io_context ioc;
      const auto start = std::chrono::steady_clock::now();
      try {
        open = open_stream(ioc, StreamOptions{}, name, port, 8s, {})->is_open();
      } catch (const ConnectionError& e) {
        got = e.what();
      }
      took = std::chrono::steady_clock::now() - start;
    }).join();
    // A joined thread leaves the task list a moment later; the tests that count threads come after.
    for (const auto give_up = std::chrono::steady_clock::now() + 2s;
         talvenor::testing::process_thread_count() > threads_before && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(1ms);
    // Skipping returns from the whole test, so the remaining rows are not run either.
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    if (found.size() < 2) GTEST_SKIP() << "the look-up gave " << found.size() << " address(es) (no IPv6 route?)";
    ASSERT_EQ(found.front(), row.dead) << "the dead address must be tried first";
    EXPECT_EQ(got, "opened");
    EXPECT_TRUE(open);
    // The second address is started 250 ms after the first, so 3 s is ample, whereas waiting on
    // the dead address alone would use up the 8 s.
    EXPECT_LT(took, 3s);
    // It is the good listener's connection.
    boost::asio::ip::tcp::socket accepted(listen_ioc);
    // Without this, accept() would hang if no connection had reached the listener; now it reports
    // an error. The client has already closed, but its completed connection still waits in the
    // queue.
    good->non_blocking(true);
    boost::system::error_code ec;
    good->accept(accepted, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}
}  // namespace
}  // namespace talvenor::cloud::mqtt
