// The console settings client against a real TLS peer: `openssl s_server
// -HTTP` serving whole HTTP responses, and a listener that never answers.
#include "settings/settings_client.h"

#include "core/logging_fake.h"
#include "platform/tls_context.h"
#include "tests/fixtures/http_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace talvenor::settings::settings_client {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::ChildProcess;
using talvenor::testing::TestPki;

struct AllowAll : core::TransportGuard {
  void check(core::TransportUse, std::string_view) const override {}
};

// s_server -HTTP serves the files below its working folder by URL path.
class SettingsServer {
 public:
  explicit SettingsServer(const std::map<std::string, std::string>& files) {
    const TestPki& pki = TestPki::shared();
    dir_ = talvenor::testing::make_temp_dir("talvenor-settings-server");
    for (const auto& [name, bytes] : files) {
      fs::create_directories((dir_ / name).parent_path());
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = talvenor::testing::free_loopback_port();
      child_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"openssl", "s_server", "-HTTP", "-quiet", "-accept",
                                   "127.0.0.1:" + std::to_string(port_), "-cert", pki.server_cert.string(), "-key",
                                   pki.server_key.string()},
          dir_, dir_ / "s_server.log");
      if (!talvenor::testing::wait_for_port(port_)) child_.reset();
    }
    if (!child_) throw std::runtime_error("openssl s_server did not start");
  }
  ~SettingsServer() {
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// Accepts connections (the kernel completes the handshake) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SettingsClientPeers : public ::testing::Test {
 protected:
  void use(std::string base, std::optional<double> timeout_override = std::nullopt) {
    auto tls = platform::tls::TlsContext::create_client();
    tls->load_verify_locations({.cafile = TestPki::shared().ca_cert.string()});
    Dependencies d;
    d.allowed = [] { return true; };
    d.base_url = [base] { return base; };
    d.get = [tls, timeout_override](std::string_view url, const core::http::RequestOptions& options) {
      core::http::RequestOptions o = options;
      o.tls_context = tls;
      o.proxy = "";
      if (timeout_override) o.timeout = core::http::Seconds(*timeout_override);
      return core::http::get(std::make_shared<AllowAll>(), url, o);
    };
    d.getenv = [](std::string_view name) -> std::optional<std::string> {
      if (name == "TALVENOR_API_TOKEN") return std::string("itest-secret-token");
      return std::nullopt;
    };
    set_dependencies(d);
  }
  void TearDown() override { set_dependencies({}); }

  core::logging::ScopedCapture cap_{""};
};

TEST_F(SettingsClientPeers, AnswersOfARealServer) {
  SettingsServer server({
      {"machines/m-object/settings/effective",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"fw_policy\": {\"mode\": \"hold\"}, "
       "\"bridge_settings\": {\"fido_bridge_enabled\": true}}"},
      {"machines/m-array/settings/effective", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n[1, 2]"},
      {"machines/m-text/settings/effective", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nnot json"},
      {"machines/m-missing/settings/effective",
       "HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\n\r\n{\"detail\": \"unknown machine\"}"},
  });
  use(server.base_url());
  EXPECT_EQ(get_effective_settings("m-object"),
            Json::parse(R"({"fw_policy": {"mode": "hold"}, "bridge_settings": {"fido_bridge_enabled": true}})"));
  EXPECT_EQ(get_effective_bridge_settings("m-object"), Json::parse(R"({"fido_bridge_enabled": true})"));
  EXPECT_EQ(cap_.messages().size(), 0u);

  EXPECT_FALSE(get_effective_settings("m-array"));
  EXPECT_EQ(cap_.messages().size(), 0u);

  EXPECT_FALSE(get_effective_settings("m-text"));
  ASSERT_EQ(cap_.handler().messages_at(core::logging::ERROR).size(), 1u);
  EXPECT_EQ(cap_.handler().messages_at(core::logging::ERROR)[0].rfind("Error fetching effective settings: ", 0), 0u);

  EXPECT_FALSE(get_effective_settings("m-missing"));
  EXPECT_EQ(cap_.handler().messages_at(core::logging::INFO),
            std::vector<std::string>{"Failed to fetch effective settings: HTTP 404 - {'detail': 'unknown machine'}"});
  for (const std::string& line : cap_.lines()) EXPECT_EQ(line.find("itest-secret-token"), std::string::npos) << line;
}

TEST_F(SettingsClientPeers, TimeOutBoundsAPeerThatNeverAnswers) {
  SilentListener silent;
  use(silent.base_url(), 1.0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(get_effective_settings("m"));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 8.0);
  ASSERT_EQ(cap_.handler().messages_at(core::logging::ERROR).size(), 1u);
  EXPECT_EQ(cap_.handler().messages_at(core::logging::ERROR)[0].rfind("Error fetching effective settings: ", 0), 0u);
  EXPECT_EQ(FETCH_TIMEOUT_SEC, 10.0);
}

}  // namespace
}  // namespace talvenor::settings::settings_client
