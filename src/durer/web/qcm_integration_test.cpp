#include "durer/qcm_integration.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/http_client.h"
#include "core/logging_fake.h"
#include "core/transport_guard_fake.h"
#include "durer/app.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/wallet_provider_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

using namespace std::chrono_literals;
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
