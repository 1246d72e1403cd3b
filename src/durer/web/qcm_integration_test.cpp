#include "durer/web/qcm_integration.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "core/atomic_file.h"
#include "core/http_client.h"
#include "core/logging_fake.h"
#include "core/transport_guard_fake.h"
#include "core/x509.h"
#include "durer/web/app.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/trust/cert_trust.h"
#include "durer/wallet/wallet_provider_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/port_holder.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using talvenor::testing::ScopedEnv;
using talvenor::testing::TempDir;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A gate a fake step waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

class QcmHost : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    options.ensure_tls = [this] {
      ++tls_calls;
      if (tls_gate) tls_gate->wait();
      if (tls_error) throw std::runtime_error("disk full");
      const auto s = get_settings();
      generate_tls_pair(expand_user(s->ssl_keyfile), expand_user(s->ssl_certfile), std::time(nullptr));
    };
    options.sync_root_trust = [this](const std::filesystem::path& cert) {
      synced = cert;
      return trust_result;
    };
    // Built on the server thread, after the host's block, as the module's is.
    options.application = [this]() -> web_app::Application& {
      if (!application) application = create_app(fakes());
      return *application;
    };
    options.stop_bound = 5s;
    // create_app sets up logging as basicConfig would.
    root_handlers = core::logging::root_logger().handlers();
  }
  void TearDown() override {
    core::logging::root_logger().clear_handlers();
    for (const auto& h : root_handlers) core::logging::root_logger().add_handler(h);
  }
  ProviderFactories fakes() {
    ProviderFactories f;
    f.software = [this]() -> std::shared_ptr<WalletProvider> {
      if (factory_gate) factory_gate->wait();
      return make_fake_wallet_provider("VirtualWalletProvider");
    };
    return f;
  }
  // Waits (bounded) until the capture holds `text`.
  bool logged(const std::string& text, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (cap.handler_ptr()->contains(text)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int info_status() {
    core::http::RequestOptions o;
    o.verify = false;
    o.timeout = core::http::Seconds(5);
    o.proxy = "";
    return core::http::get(std::make_shared<core::RecordingTransportGuard>(),
                           "https://127.0.0.1:" + std::to_string(port) + "/v1/info", o)
        .status_code;
  }

  TempDir dir;
  int port = 0;
  ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  std::unique_ptr<ScopedEnv> port_env = std::make_unique<ScopedEnv>("DURER_PORT", std::to_string(0));
  ScopedEnv pwm{"DURER_PASSWORD_MANAGER_ENABLED", "false"};
  ScopedEnv wallet{"DURER_WALLET_PROVIDER", "virtual"};
  testing::ScopedSettingsReset reset;
  core::logging::ScopedCapture cap{"talvenor_durer.qcm_integration"};
  std::vector<core::logging::HandlerPtr> root_handlers;
  QcmHostOptions options;
  std::shared_ptr<web_app::Application> application;
  std::optional<cloud::qcm_cert_trust::TrustSyncResult> trust_result;
  std::filesystem::path synced;
  std::shared_ptr<Gate> tls_gate;
  std::shared_ptr<Gate> factory_gate;
  bool tls_error = false;
  std::atomic<int> tls_calls{0};
};

TEST_F(QcmHost, ServesUntilStoppedAndStartsOnce) {
  port_env = std::make_unique<ScopedEnv>("durer_port", std::to_string(port));  // any letter case wins
  auto host = QCMDurerService::create([] { return false; }, options);
  host->start();
  EXPECT_FALSE(host->is_running());
  ASSERT_TRUE(logged("QCM agent server starting..."));
  host->start();
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent server is already running"));
  // The settings got the block but kept the variable the environment has.
  EXPECT_TRUE(cap.handler_ptr()->contains("Set environment: DURER_HOST=127.0.0.1"));
  EXPECT_FALSE(cap.handler_ptr()->contains("Set environment: DURER_PORT="));
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent will bind to 127.0.0.1:" + std::to_string(port)));
  const auto qcm = dir.path() / "TalvenorDurer" / "qcm";
  EXPECT_EQ(synced, qcm / "cert.pem");
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent SSL key: " + (qcm / "key.pem").string()));

  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    try {
      status = info_status();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(host->is_running());

  cap.handler_ptr()->clear();
  host->stop();
  const auto lines = cap.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Stopping QCM agent service...");
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent server stopped"));
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent service stopped successfully"));
  EXPECT_FALSE(host->is_running());
  host->stop();
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent server is not running"));
}

// Another account holds the agent's port when the host starts, for longer
// than three tries: once it lets go the host serves within one pause, having
// said so once as an ERROR naming the port and the holder, and as an INFO
// when bound.
TEST_F(QcmHost, APortHeldAtStartIsServedOnceItsHolderLetsGo) {
  port_env = std::make_unique<ScopedEnv>("durer_port", std::to_string(port));  // see ServesUntilStoppedAndStartsOnce
  auto holder = std::make_unique<talvenor::testing::PortHolder>(port);
  constexpr auto kPause = 100ms;
  std::atomic<int> refused{0};
  options.bind_retry_delay = [&](int failures) {
    refused = failures;
    return kPause;
  };
  auto host = QCMDurerService::create([] { return false; }, options);
  host->start();
  for (int i = 0; i < 2000 && refused.load() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(refused.load(), 4);
  EXPECT_TRUE(host->is_running());
  holder->release();
  const auto released = std::chrono::steady_clock::now();
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() - released < 10s) {
    try {
      status = info_status();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - released, kPause + 1s);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> errors;
  for (const auto& r : cap.records())
    if (r.level >= core::logging::ERROR) errors.push_back(r.message);
  EXPECT_EQ(errors, std::vector<std::string>{"QCM agent server cannot bind " + where +
                                             " (Address already in use); the port is held by uid " +
                                             std::to_string(holder->uid()) + "; binding again until it is free"});
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent server bound " + where + " after "));
  host->stop();
  EXPECT_FALSE(host->is_running());
}

// A stop while the port is held ends the tries: the thread is joined, and
// nothing ever listens.
TEST_F(QcmHost, AStopWhileThePortIsHeldEndsTheTries) {
  port_env = std::make_unique<ScopedEnv>("durer_port", std::to_string(port));
  talvenor::testing::PortHolder holder(port);
  std::atomic<int> refused{0};
  options.bind_retry_delay = [&](int failures) {
    refused = failures;
    return 1h;  // only a stop ends this pause
  };
  auto host = QCMDurerService::create([] { return false; }, options);
  host->start();
  for (int i = 0; i < 2000 && refused.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(refused.load(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  host->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent service stopped successfully"));
  EXPECT_FALSE(host->has_late_thread());
}

// A run that ended by itself (here its application could not be made) waits
// to be started again, said once; the stop ends that wait and joins it: no
// ended thread is left behind.
TEST_F(QcmHost, AStopJoinsARunThatEndedByItself) {
  options.application = []() -> web_app::Application& { throw std::runtime_error("no application"); };
  auto host = QCMDurerService::create([] { return false; }, options);
  host->start();
  ASSERT_TRUE(logged("QCM agent server ended (no application); it is started again every 300 s until it runs"));
  host->stop();
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent server stopped"));
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent service stopped successfully"));
  EXPECT_FALSE(host->holds_thread());
}

// A run that ends at its start is started again, not lost for the process's
// life: after a fault of the machine with the doubling pause, after a refused
// trust step (the program's own end) or any other cause at the slow pace;
// the local HTTPS service then answers.
TEST_F(QcmHost, ARunEndedAtItsStartIsStartedAgainAndServes) {
  struct Case {
    const char* name;
    bool machine_fault;
    const char* said;
  };
  const Case cases[] = {
      {"no descriptor left", true, "QCM agent server ended for a fault of the machine ("},
      {"a refused trust step", false, "QCM agent server ended (its trust step was refused); it is started again"},
  };
  port_env = std::make_unique<ScopedEnv>("durer_port", std::to_string(port));  // see ServesUntilStoppedAndStartsOnce
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cap.handler_ptr()->clear();
    QcmHostOptions o = options;
    std::atomic<int> runs{0};
    if (c.machine_fault) {
      o.application = [this, &runs, app = options.application]() -> web_app::Application& {
        if (runs++ == 0) throw std::system_error(EMFILE, std::generic_category(), "cannot open the wallet store");
        return app();
      };
    } else {
      o.ensure_tls = [&runs, tls = options.ensure_tls] {
        if (runs++ == 0) throw ExitRequest{1};
        tls();
      };
    }
    std::mutex mu;
    std::vector<bool> delays;  // the machine-fault flag of each pause asked for
    o.rerun_delay = [&](int, bool machine) {
      std::lock_guard lock(mu);
      delays.push_back(machine);
      return 50ms;
    };
    auto host = QCMDurerService::create([] { return false; }, o);
    host->start();
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (status != 200 && std::chrono::steady_clock::now() < give_up) {
      try {
        status = info_status();
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_EQ(status, 200);
    EXPECT_EQ(runs.load(), 2);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(delays, std::vector<bool>{c.machine_fault});
    }
    EXPECT_TRUE(cap.handler_ptr()->contains(c.said));
    host->stop();
    EXPECT_FALSE(host->holds_thread());
  }
}

// A TLS client that keeps its connection: the certificate the server showed
// it, and answers to requests one after another on the same connection.
class KeptConnection {
 public:
  explicit KeptConnection(int port) : stream_(io_, ctx_) {
    ctx_.set_verify_mode(boost::asio::ssl::verify_none);
    beast::get_lowest_layer(stream_).expires_after(10s);
    beast::get_lowest_layer(stream_).connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
    stream_.handshake(boost::asio::ssl::stream_base::client);
  }
  // DER of the certificate the server showed.
  std::string peer_der() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (cert == nullptr) return {};
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(std::max(n, 0)));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
  }
  int get(const std::string& target) {
    beast::get_lowest_layer(stream_).expires_after(10s);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.keep_alive(true);
    bhttp::write(stream_, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream_, buffer_, res);
    return res.result_int();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

std::string der_of_file(const std::filesystem::path& pem) { return core::x509::from_pem(core::read_file(pem)).der(); }

// The running host with a wall clock of the test's and checks a few
// milliseconds apart, its trust synced into a sandboxed folder.
class QcmRenewal : public QcmHost {
 protected:
  void SetUp() override {
    QcmHost::SetUp();
    std::filesystem::create_directories(trust_dir);
    options.ensure_tls = [this] {
      ++tls_calls;
      TlsUpkeep upkeep;
      upkeep.now = [this] { return now.load(); };
      ensure_tls_certs(false, upkeep);
    };
    options.sync_root_trust = [](const std::filesystem::path& cert) {
      return cloud::qcm_cert_trust::sync_root_trust(cert, [] {
        return cloud::qcm_cert_trust::open_local_machine_root(cloud::qcm_cert_trust::RebuildOptions{{}, {}});
      });
    };
    options.renew_interval = 20ms;
    port_env = std::make_unique<ScopedEnv>("durer_port", std::to_string(port));  // any letter case wins
  }
  void start() {
    host = QCMDurerService::create([] { return false; }, options);
    host->start();
    ASSERT_TRUE(logged("QCM agent server starting..."));
    for (int i = 0; i < 500 && !kept; ++i) {
      try {
        kept = std::make_unique<KeptConnection>(port);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(kept);
  }
  // Waits (bounded) for `n` more checks.
  bool checks(int n) {
    const int want = tls_calls.load() + n;
    for (int i = 0; i < 1000 && tls_calls.load() < want; ++i) std::this_thread::sleep_for(5ms);
    return tls_calls.load() >= want;
  }
  bool trusted(const std::string& der) const {
    return std::filesystem::exists(trust_dir / ("talvenor-" + cloud::qcm_cert_trust::thumbprint(der) + ".crt"));
  }
  void TearDown() override {
    kept.reset();
    if (host) host->stop();
    QcmHost::TearDown();
  }

  std::filesystem::path trust_dir = dir.path() / "trust";
  ScopedEnv trust_env{"TALVENOR_LOCAL_CA_DIR", trust_dir.string()};
  std::filesystem::path certfile = dir.path() / "own" / "cert.pem";
  ScopedEnv cert_env{"DURER_SSL_CERTFILE", certfile.string()};
  ScopedEnv key_env{"DURER_SSL_KEYFILE", (dir.path() / "own" / "key.pem").string()};
  ScopedEnv domain_env{"DURER_USE_DOMAIN_CERT", "false"};
  std::atomic<std::int64_t> now{static_cast<std::int64_t>(std::time(nullptr))};
  std::shared_ptr<QCMDurerService> host;
  std::unique_ptr<KeptConnection> kept;
};

TEST_F(QcmRenewal, InItsLastThirtyDaysTheCertificateIsRenewedServedAndTrustedWithoutARestart) {
  const std::int64_t born = now.load();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first = der_of_file(certfile);
  EXPECT_EQ(kept->peer_der(), first);
  EXPECT_EQ(kept->get("/v1/info"), 200);
  EXPECT_TRUE(trusted(first));

  // 31 days before its end: checks come and change nothing.
  now = born + CERT_VALIDITY_SECONDS - 31 * 86400;
  ASSERT_TRUE(checks(3));
  EXPECT_EQ(der_of_file(certfile), first);
  EXPECT_FALSE(cap.handler_ptr()->contains("TLS certificate renewed while running"));

  // 29 days before its end: renewed, trusted, served to a new connection.
  now = born + CERT_VALIDITY_SECONDS - 29 * 86400;
  ASSERT_TRUE(logged("Serving the renewed TLS certificate to new connections"));
  const std::string renewed = der_of_file(certfile);
  EXPECT_NE(renewed, first);
  EXPECT_TRUE(trusted(renewed));
  EXPECT_FALSE(trusted(first));
  KeptConnection fresh(port);
  EXPECT_EQ(fresh.peer_der(), renewed);
  EXPECT_EQ(fresh.get("/v1/info"), 200);
  // The connection made before keeps its certificate and is still answered.
  EXPECT_EQ(kept->get("/v1/info"), 200);
  EXPECT_EQ(kept->peer_der(), first);
  // Renewed once: the next checks find the new one good.
  ASSERT_TRUE(checks(3));
  EXPECT_EQ(der_of_file(certfile), renewed);
  EXPECT_TRUE(host->is_running());
}

TEST_F(QcmRenewal, ACertificateTheAgentDidNotMakeIsNeverReplaced) {
  const auto corp = talvenor::testing::issue_certificate(
      {.subject = "/CN=localhost/O=Corp", .key = talvenor::testing::CertKey::kRsa2048,
       .not_after = talvenor::testing::utc_from_now(29 * talvenor::testing::DAY_SECONDS)});
  std::filesystem::create_directories(certfile.parent_path());
  dir.write("own/cert.pem", corp.pem);
  dir.write("own/key.pem", corp.key_pem);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(kept->peer_der(), corp.der);
  ASSERT_TRUE(checks(3));
  EXPECT_EQ(der_of_file(certfile), corp.der);
  EXPECT_FALSE(cap.handler_ptr()->contains("TLS certificate renewed while running"));
  EXPECT_EQ(KeptConnection(port).peer_der(), corp.der);
}

// A renewed pair that does not load: the error is logged and the certificate
// served before is still served.
TEST_F(QcmRenewal, ARenewedPairThatDoesNotLoadLeavesTheServedOne) {
  // Shared with the renewal thread, which may still check after the body returns.
  const auto spoil = std::make_shared<std::atomic<bool>>(false);
  const auto upkeep = options.ensure_tls;
  options.ensure_tls = [this, upkeep, spoil] {
    if (!spoil->load()) return upkeep();
    ++tls_calls;
    dir.write("own/cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  };
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first = der_of_file(certfile);
  *spoil = true;
  ASSERT_TRUE(logged("The renewed TLS certificate could not be loaded; the previous one is still served"));
  KeptConnection fresh(port);
  EXPECT_EQ(fresh.peer_der(), first);
  EXPECT_EQ(fresh.get("/v1/info"), 200);
}

// Stopping while checks run: the renewal thread ends with the server.
TEST_F(QcmRenewal, StopsWithTheServerWhileChecksRun) {
  for (int round = 0; round < 5; ++round) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(checks(1));
    kept.reset();
    host->stop();
    EXPECT_FALSE(host->is_running());
    EXPECT_FALSE(host->has_late_thread());
    host.reset();
    cap.handler_ptr()->clear();
  }
}

// Two threads stopping at once, while a check is under way or between checks.
TEST(QcmRenewalThread, StopFromTwoThreadsAtOnceJoinsOnce) {
  TempDir dir;
  const std::filesystem::path cert = dir.write("cert.pem", "unchanged");
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> checks{0};
    auto renewal = std::make_unique<CertificateRenewal>(
        cert, std::chrono::microseconds(200 * (round % 3)),
        CertificateRenewal::Steps{[&] {
                                    ++checks;
                                    if (round % 2 == 0) std::this_thread::sleep_for(1ms);
                                  },
                                  [](const std::filesystem::path&) { ADD_FAILURE() << "nothing changed"; }},
        nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 4)));
    std::thread a([&] { renewal->stop(); });
    std::thread b([&] { renewal->stop(); });
    a.join();
    b.join();
    const int after = checks.load();
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(checks.load(), after) << "a check after stop";
    renewal.reset();  // the destructor's stop after both
  }
}

// A pair replaced from outside (talvenor_durer_cert regenerate deletes the
// settings' files and writes new ones) is served within seconds, long before
// the next daily check: the folder is watched and the file compared with what
// was loaded; the service writes no pair of its own meanwhile.
TEST_F(QcmRenewal, APairReplacedFromOutsideIsServedWithoutWaitingForTheInterval) {
  options.renew_interval = std::chrono::hours(24);
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string first = der_of_file(certfile);
  EXPECT_EQ(kept->peer_der(), first);
  const int checks_before = tls_calls.load();
  std::filesystem::remove(certfile);
  std::filesystem::remove(certfile.parent_path() / "key.pem");
  generate_tls_pair(certfile.parent_path() / "key.pem", certfile, now.load());
  const std::string replaced = der_of_file(certfile);
  ASSERT_NE(replaced, first);
  std::string served;
  for (int i = 0; i < 500 && served != replaced; ++i) {
    std::this_thread::sleep_for(10ms);
    served = KeptConnection(port).peer_der();
  }
  EXPECT_EQ(served, replaced);
  EXPECT_TRUE(trusted(replaced));
  EXPECT_FALSE(trusted(first));
  EXPECT_EQ(tls_calls.load(), checks_before);  // taken as it stands: no pair of the service's own
  EXPECT_EQ(kept->peer_der(), first);  // open connections keep theirs
}

// The interval runs on the boot clock, which goes on while the machine
// sleeps, and a wall clock that steps against it brings a check at once.
TEST(QcmRenewalClocks, ChecksFollowTheBootClockAndWallClockSteps) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::system_clock;
  constexpr auto kDay = hours(24);
  struct Case {
    const char* name;
    std::chrono::nanoseconds boot;     // the boot clock moves by
    system_clock::duration wall;       // the wall clock moves by
    int checks;
  };
  const Case cases[] = {
      {"nothing moves", {}, {}, 0},
      {"a day asleep", kDay, kDay, 1},
      {"most of a day asleep", hours(23), hours(23), 0},
      {"the wall clock a year ahead", {}, hours(366 * 24), 1},
      {"the wall clock ten minutes back", {}, -minutes(10), 1},
      {"the wall clock two minutes ahead", {}, minutes(2), 0},
  };
  TempDir dir;
  const std::filesystem::path cert = dir.write("cert.pem", "unchanged");
  for (const Case& c : cases) {
    std::atomic<std::int64_t> boot{1'000'000'000'000};
    std::atomic<std::int64_t> wall{system_clock::now().time_since_epoch().count()};
    std::atomic<int> checks{0};
    RenewalClocks clocks;
    clocks.boot = [&] { return std::chrono::nanoseconds(boot.load()); };
    clocks.wall = [&] { return system_clock::time_point(system_clock::duration(wall.load())); };
    clocks.look_every = 2ms;
    CertificateRenewal renewal(cert, kDay, {[&] { ++checks; }, {}}, nullptr, clocks);
    std::this_thread::sleep_for(20ms);
    boot += c.boot.count();
    wall += c.wall.count();
    for (int i = 0; i < 200 && checks.load() < c.checks; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(30ms);  // room for a check that should not come
    renewal.stop();
    EXPECT_EQ(checks.load(), c.checks) << c.name;
  }
}

TEST_F(QcmHost, StopWhilePreparingMeansNoServerEverListens) {
  tls_gate = std::make_shared<Gate>();
  options.stop_bound = 200ms;
  auto host = QCMDurerService::create([] { return false; }, options);
  host->start();
  tls_gate->wait_entered();
  host->stop();
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent server thread did not stop gracefully"));
  EXPECT_FALSE(host->is_running());
  tls_gate->open();
  ASSERT_TRUE(logged("QCM agent server stopped"));
  EXPECT_FALSE(cap.handler_ptr()->contains("QCM agent server starting..."));
  // A new start makes a new thread that serves.
  cap.handler_ptr()->clear();
  tls_gate.reset();
  host->start();
  ASSERT_TRUE(logged("QCM agent server starting..."));
  options.stop_bound = 5s;
  host->stop();
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent server stopped"));
}

TEST_F(QcmHost, ProviderBlockingPastTheBoundIsLetGo) {
  factory_gate = std::make_shared<Gate>();
  options.stop_bound = 200ms;
  auto host = QCMDurerService::create([] { return false; }, options);
  host->start();
  factory_gate->wait_entered();
  host->stop();
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM agent server thread did not stop gracefully"));
  EXPECT_FALSE(host->is_running());
  factory_gate->open();
  // The let-go thread still ends by itself once the factory returns.
  ASSERT_TRUE(logged("QCM agent server stopped"));
}

TEST_F(QcmHost, TheModuleKeepsAHostWhoseThreadOutlivedItsStop) {
  tls_gate = std::make_shared<Gate>();
  options.stop_bound = 200ms;
  auto host = start_qcm_durer([] { return false; }, options);
  tls_gate->wait_entered();
  stop_qcm_durer();
  EXPECT_TRUE(host->has_late_thread());
  // Dropping it would wait on a thread that still reads it.
  EXPECT_EQ(get_qcm_durer(), host);
  tls_gate->open();
  ASSERT_TRUE(logged("QCM agent server stopped"));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (host->has_late_thread() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(host->has_late_thread());
  stop_qcm_durer();
  EXPECT_EQ(get_qcm_durer(), nullptr);
}

TEST_F(QcmHost, FailingTlsUpkeepWarnsAndTrustLines) {
  tls_error = true;
  // The pair is made beforehand, so the server still serves.
  {
    const auto qcm = dir.path() / "TalvenorDurer" / "qcm";
    generate_tls_pair(qcm / "key.pem", qcm / "cert.pem", std::time(nullptr));
  }
  trust_result = cloud::qcm_cert_trust::TrustSyncResult{"AB", false, {"OLD1", "OLD2"}, {}};
  auto host = QCMDurerService::create([] { return false; }, options);
  host->start();
  ASSERT_TRUE(logged("QCM agent server starting..."));
  EXPECT_TRUE(cap.handler_ptr()->contains("TLS cert generation warning: disk full"));
  EXPECT_TRUE(cap.handler_ptr()->contains(
      "QCM TLS trust synced: served=AB added=False removed=['OLD1', 'OLD2'] failed=[]"));
  host->stop();
}

TEST(QcmHostTrust, UnchangedOrFailedSync) {
  core::logging::ScopedCapture cap("talvenor_durer.qcm_integration");
  QcmHostOptions options;
  options.sync_root_trust = [](const std::filesystem::path&) {
    return std::optional<cloud::qcm_cert_trust::TrustSyncResult>(cloud::qcm_cert_trust::TrustSyncResult{"AB"});
  };
  QCMDurerService::_sync_cert_trust("/x/cert.pem", options);
  EXPECT_EQ(cap.handler_ptr()->size(), 0u);
  options.sync_root_trust = [](const std::filesystem::path&) -> std::optional<cloud::qcm_cert_trust::TrustSyncResult> {
    throw std::runtime_error("store locked");
  };
  QCMDurerService::_sync_cert_trust("/x/cert.pem", options);
  EXPECT_TRUE(cap.handler_ptr()->contains("QCM TLS trust sync failed for /x/cert.pem: store locked"));
}

TEST(QcmHostBlock, OriginsAndPaths) {
  TempDir dir;
  ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  const auto block = qcm_environment_block();
  ASSERT_EQ(block.size(), 10u);
  EXPECT_EQ(block[7], (std::pair<std::string, std::string>{"DURER_ALLOWED_ORIGINS", R"(["https://qcm.talvenor.invalid"])"}));
  EXPECT_EQ(block[8].second, (dir.path() / "TalvenorDurer" / "qcm" / "key.pem").string());
  EXPECT_EQ(block[5].second, "hardware");
}

TEST(QcmHostModule, StartStopGetAndStress) {
  EXPECT_EQ(get_qcm_durer(), nullptr);
  stop_qcm_durer();  // nothing to stop
  // Start and stop racing from two threads leave no thread behind.
  QcmHostOptions options;
  options.ensure_tls = [] { throw std::runtime_error("no pair here"); };
  options.sync_root_trust = [](const std::filesystem::path&) {
    return std::optional<cloud::qcm_cert_trust::TrustSyncResult>();
  };
  auto application = std::make_shared<web_app::Application>();
  options.application = [application]() -> web_app::Application& { return *application; };
  TempDir dir;
  ScopedEnv programdata{"PROGRAMDATA", dir.path().string()};
  ScopedEnv port{"DURER_PORT", std::to_string(free_port())};
  testing::ScopedSettingsReset reset;
  for (int round = 0; round < 10; ++round) {
    std::thread a([&] { start_qcm_durer([] { return false; }, options); });
    std::thread b([&] { stop_qcm_durer(); });
    a.join();
    b.join();
    stop_qcm_durer();
    EXPECT_EQ(get_qcm_durer(), nullptr);
  }
}

}  // namespace
}  // namespace talvenor::durer
