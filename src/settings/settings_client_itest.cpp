// The console settings client against a real TLS peer: `openssl s_server
// -HTTP` serving whole HTTP responses, and a listener that never answers.
#include "settings/settings_client.h"

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/registry_fake.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "settings/qdm_http.h"
#include "tests/fixtures/http_peers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace talvenor::settings::settings_client {
namespace {

namespace fs = std::filesystem;
using talvenor::testing::ChildProcess;
using talvenor::testing::TestPki;

// The check returns for every use and address, so the tests can call the HTTP client directly on
// loopback.
struct AllowAll : core::TransportGuard {
  void check(core::TransportUse, std::string_view) const override {}
};

// s_server -HTTP serves the files below its working folder by URL path.
class SettingsServer {
 public:
  // Each key is a URL path without its leading slash, each value the complete response from status
  // line to body, as s_server sends the file's bytes unaltered.
  explicit SettingsServer(const std::map<std::string, std::string>& files) {
    const TestPki& pki = TestPki::shared();
    dir_ = talvenor::testing::make_temp_dir("talvenor-settings-server");
    for (const auto& [name, bytes] : files) {
      // The paths are nested, as in machines/m-object/settings/effective, so the folders must
      // exist before the file is opened.
      fs::create_directories((dir_ / name).parent_path());
      std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // A port that was free when picked can be taken before openssl binds it, so up to five ports
    // are tried.
    for (int attempt = 0; attempt < 5 && !child_; ++attempt) {
      port_ = talvenor::testing::free_loopback_port();
      child_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"openssl", "s_server", "-HTTP", "-quiet", "-accept",
                                   "127.0.0.1:" + std::to_string(port_), "-cert", pki.server_cert.string(), "-key",
                                   pki.server_key.string()},
          dir_, dir_ / "s_server.log");
      // Clearing child_ is what lets the loop go round again, and what the check after it reads as
      // failure.
      if (!talvenor::testing::wait_for_port(port_)) child_.reset();
    }
    if (!child_) throw std::runtime_error("openssl s_server did not start");
  }
  // The process is let go before its folder, where it runs and writes its log. The error_code
  // overload reports a failed removal without throwing, which a destructor must not do.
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
  // Nothing here calls accept: connections wait in the backlog of 8, so a client connects and then
  // gets no reply to its TLS greeting.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    // The address was bound with port 0, which makes the kernel choose one; getsockname reads back
    // which.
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

// Plain HTTP/1.1 on loopback that keeps every connection open and answers
// each request with `body`; counts the connections it accepts and can close
// the ones it holds, as a console's idle time-out does.
class KeepAliveServer {
 public:
  // Binds to port 0 and reads the chosen port back. The thread starts as the last step, when the
  // listener it polls is ready.
  explicit KeepAliveServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the connections are closed, because conns_ belongs to it until
  // then. It notices the stop within one poll period of 20 ms when idle.
  ~KeepAliveServer() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }
  // Closes the open connections; false when the server's thread did not within 5 s.
  bool close_connections() {
    // Each call takes a number and waits until the thread has reached it: the first call raises
    // close_asked_ to 1 and returns once close_done_ is 1. The closing itself is left to the
    // thread, so conns_ needs no lock.
    const int asked = ++close_asked_;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (close_done_.load() < asked) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  struct Conn {
    int fd;
    std::string in;
  };
  void run() {
    while (!stop_) {
      // Done before the poll list is built, so no closed descriptor gets into it.
      if (close_done_.load() < close_asked_.load()) {
        for (const Conn& c : conns_) ::close(c.fd);
        conns_.clear();
        close_done_ = close_asked_.load();
      }
      // The listener has index 0, so the connection at fds[i] is conns_[i - 1]; the loop below
      // relies on this.
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      // The 20 ms limit lets the loop see a stop or a close request even when no traffic arrives.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ++accepted_;
          // Appended after the poll list was built: the existing indexes stay right, and the new
          // connection is first polled in the next pass.
          conns_.push_back({fd, {}});
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns_[i - 1];
        char buf[4096];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c.fd);
          // Only marked here, since erasing inside the loop would shift the connections against
          // their poll entries; the marked ones are removed after it.
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        // A blank line ends a request, which holds for GETs as they carry no body. A header split
        // over two reads stays in c.in until its end arrives, and two requests in one read are
        // both answered.
        for (auto end = c.in.find("\r\n\r\n"); end != std::string::npos; end = c.in.find("\r\n\r\n")) {
          c.in.erase(0, end + 4);
          // Counted before the reply is sent, so a client that has its answer also finds the
          // request in the count.
          ++requests_;
          // Content-Length tells the client where the body ends, so the connection can stay open
          // for the next request.
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body_.size()) + "\r\n\r\n" + body_;
          (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Written and read across the test's thread and the server's, hence atomic.
  std::atomic<int> accepted_{0}, requests_{0}, close_asked_{0}, close_done_{0};
  std::vector<Conn> conns_;  // the server's thread only
  std::thread thread_;
};

// The default path: the gated console access, its kept session.
class SettingsClientKeptSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy named in the environment could draw the loopback requests away from the test's
    // server.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(n);
    set_gate_for_testing(&gate_);
    qdm_http::set_resolver_for_testing(nullptr);  // a kept session of this test's own
  }
  // The gate is a member of the fixture, so the pointer to it is withdrawn before the fixture is
  // destroyed.
  void TearDown() override {
    set_dependencies({});
    qdm_http::set_resolver_for_testing(nullptr);
    set_gate_for_testing(nullptr);
  }
  // `allowed` and `get` are left empty on purpose of the defaults: the fetch passes the real gate
  // and uses the kept session.
  void use(const std::string& base) {
    Dependencies d;
    d.base_url = [base] { return base; };
    d.machine_id = [] { return std::string("m-kept"); };
    d.getenv = [](std::string_view name) -> std::optional<std::string> {
      if (name == "TALVENOR_API_TOKEN") return std::string("itest-secret-token");
      return std::nullopt;
    };
    set_dependencies(d);
  }

  platform::TempRegistry reg_{true};
  core::FakeClock clock_;
  // Declared after clock_, whose address it holds, so the clock is destroyed later than the gate.
  QdmGate gate_{QdmGate::Options{.clock = &clock_, .read = [] { return CloudSyncState{true, "test switch"}; }}};
};

TEST_F(SettingsClientKeptSession, FetchesInARowShareOneConnectionAndOutliveItsClose) {
  KeepAliveServer server(R"({"bridge_settings": {"fido_bridge_enabled": true}})");
  use(server.base_url());
  const Json expected = Json::parse(R"({"bridge_settings": {"fido_bridge_enabled": true}})");
  EXPECT_EQ(get_effective_settings(), expected);
  EXPECT_EQ(get_effective_settings(), expected);
  // Two requests over one accepted connection show that the second fetch reused the first one's.
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.accepted(), 1);

  // Waits until the server has really closed its side, so the next fetch meets a kept connection
  // that is already dead.
  ASSERT_TRUE(server.close_connections());
  EXPECT_EQ(get_effective_settings(), expected);
  EXPECT_EQ(get_effective_bridge_settings(), Json::parse(R"({"fido_bridge_enabled": true})"));
  // Four answered requests over two connections: one new connection replaced the closed one, and
  // the bridge fetch then shared it.
  EXPECT_EQ(server.requests(), 4);
  EXPECT_EQ(server.accepted(), 2);
}

class SettingsClientPeers : public ::testing::Test {
 protected:
  // Replaces the gate and the transport, so these tests go straight to the HTTP client with a TLS
  // context that accepts the test CA. The machine id keeps its default, which is why the tests
  // pass one.
  void use(std::string base, std::optional<double> timeout_override = std::nullopt) {
    auto tls = platform::tls::TlsContext::create_client();
    tls->load_verify_locations({.cafile = TestPki::shared().ca_cert.string()});
    Dependencies d;
    d.allowed = [] { return true; };
    d.base_url = [base] { return base; };
    d.get = [tls, timeout_override](std::string_view url, const core::http::RequestOptions& options) {
      // The options arrive const and are copied, which keeps the client's headers and cancel token
      // and changes only what the test peer needs.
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
  // One machine id per kind of answer: an object, an array, a text that is not JSON, and a 404
  // with a JSON body.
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

  // A well-formed answer of the wrong shape is dropped silently, so the log is still empty.
  EXPECT_FALSE(get_effective_settings("m-array"));
  EXPECT_EQ(cap_.messages().size(), 0u);

  EXPECT_FALSE(get_effective_settings("m-text"));
  ASSERT_EQ(cap_.handler().messages_at(core::logging::ERROR).size(), 1u);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(cap_.handler().messages_at(core::logging::ERROR)[0].rfind("Error fetching effective settings: ", 0), 0u);

  EXPECT_FALSE(get_effective_settings("m-missing"));
  // The body was sent with double quotes and is logged with single ones, as Python would print it.
  EXPECT_EQ(cap_.handler().messages_at(core::logging::INFO),
            std::vector<std::string>{"Failed to fetch effective settings: HTTP 404 - {'detail': 'unknown machine'}"});
  // The token is configured for each of these fetches, including the failed ones, and must not
  // show up in any captured line.
  for (const std::string& line : cap_.lines()) EXPECT_EQ(line.find("itest-secret-token"), std::string::npos) << line;
}

TEST_F(SettingsClientPeers, TimeOutBoundsAPeerThatNeverAnswers) {
  SilentListener silent;
  // The override shortens the limit to 1 second, so the test need not wait for the client's own
  // 10.
  use(silent.base_url(), 1.0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(get_effective_settings("m"));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the fetch waited for the limit and did not fail at once. The upper
  // one, 8, lies below the default of 10, so it also shows that the override was in force.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 8.0);
  ASSERT_EQ(cap_.handler().messages_at(core::logging::ERROR).size(), 1u);
  EXPECT_EQ(cap_.handler().messages_at(core::logging::ERROR)[0].rfind("Error fetching effective settings: ", 0), 0u);
  EXPECT_EQ(FETCH_TIMEOUT_SEC, 10.0);
}

}  // namespace
}  // namespace talvenor::settings::settings_client
