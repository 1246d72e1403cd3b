#include "cloud/mqtt/mqtt_transport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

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
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

bool store_holds(X509_STORE* store, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)) == cert) return true;
  }
  return false;
}

class SharedDefaultContext {
 public:
  SharedDefaultContext() : saved_(tls::default_https_context_factory()), ctx_(tls::TlsContext::create_client()) {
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
  ASSERT_EQ(X509_STORE_add_cert(shared.ctx()->cert_store(), system_ca.get()), 1);
  X509Ptr console_ca = make_self_signed("console root");

  auto with_console = make_client_tls_context(to_pem(console_ca.get()));
  EXPECT_NE(with_console->native(), shared.ctx()->native());
  EXPECT_EQ(with_console->cert_store_stats().x509, 2);
  EXPECT_TRUE(store_holds(with_console->cert_store(), system_ca.get())) << "the same certificate, not a re-parsed copy";
  EXPECT_EQ(shared.ctx()->cert_store_stats().x509, 1) << "the console CA must not reach the shared store";
  EXPECT_EQ(with_console->verify_mode(), tls::VerifyMode::Required);
  EXPECT_TRUE(with_console->check_hostname());

  auto system_only = make_client_tls_context("");
  EXPECT_EQ(system_only->cert_store_stats().x509, 1);
  EXPECT_TRUE(store_holds(system_only->cert_store(), system_ca.get()));
}


// A name server that never answers: every look-up of a name waits until the
// test lets it end (an address is no name and is refused at once).
struct SilentNameServer {
  static inline std::mutex mu;  // guards answering; pairs with cv
  static inline std::condition_variable cv;
  static inline bool answering = false;
  static inline std::atomic<int> asked{0};
  static int lookup(const char*, const char*, const addrinfo* hints, addrinfo**) {
    if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
    ++asked;
    std::unique_lock lk(mu);
    cv.wait(lk, [] { return answering; });
    return EAI_NONAME;
  }
  static void answer() {
    std::lock_guard lk(mu);
    answering = true;
    cv.notify_all();
  }
};

TEST(MqttTransport, ANameServerThatNeverAnswersHoldsABoundedNumberOfLookupsThroughAThousandStops) {
  using namespace std::chrono_literals;
  SilentNameServer::answering = false;
  SilentNameServer::asked = 0;
  set_name_lookup(&SilentNameServer::lookup);
  struct Restore {
    ~Restore() {
      SilentNameServer::answer();
      set_name_lookup(nullptr);
    }
  } restore;
  boost::asio::io_context ioc;
  const auto attempt = [&](std::stop_source& stop) {
    return std::async(std::launch::async, [&ioc, token = stop.get_token()]() -> std::string {
      try {
        open_stream(ioc, StreamOptions{}, "broker.talvenor.invalid", 1883, 30s, {}, token);
        return "opened";
      } catch (const ConnectCancelled&) {
        return "cancelled";
      } catch (const ConnectionError& e) {
        return e.what();
      }
    });
  };
  int cancelled = 0, refused = 0;
  std::string other;
  for (int round = 0; round < 1000; ++round) {
    std::stop_source stop;
    const int asked_before = SilentNameServer::asked;
    auto outcome = attempt(stop);
    // The stop comes once the look-up hangs, or at once for a connect refused before it.
    while (SilentNameServer::asked == asked_before && outcome.wait_for(1ms) != std::future_status::ready) {
    }
    stop.request_stop();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "round " << round << ": the stop did not end it";
    const std::string got = outcome.get();
    if (got == "cancelled") {
      ++cancelled;
    } else if (got.find("[Errno -3]") == 0 && got.find("look-ups of earlier connects still running") != std::string::npos) {
      ++refused;
    } else {
      other = got;
    }
  }
  EXPECT_EQ(other, "");
  EXPECT_EQ(cancelled, static_cast<int>(MAX_NAME_LOOKUPS_RUNNING));
  EXPECT_EQ(refused, 1000 - static_cast<int>(MAX_NAME_LOOKUPS_RUNNING));
  EXPECT_EQ(SilentNameServer::asked, static_cast<int>(MAX_NAME_LOOKUPS_RUNNING));
  EXPECT_EQ(name_lookups_running(), MAX_NAME_LOOKUPS_RUNNING);

  // Once the name server answers, the left look-ups end and a connect looks up again.
  SilentNameServer::answer();
  for (const auto give_up = std::chrono::steady_clock::now() + 5s;
       name_lookups_running() > 0 && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(name_lookups_running(), 0u);
  std::stop_source stop;
  EXPECT_EQ(attempt(stop).get(), "[Errno -2] Name or service not known");
}

}  // namespace
}  // namespace talvenor::cloud::mqtt
