// The network and service sections against real peers on loopback: a Beast
// HTTP server for the console's health resource (200, 503, a redirect, a
// stall), a TLS server whose self-signed certificate is refused, and a
// listening socket in a temporary pipe folder for the reader-event pipe.
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/clock.h"
#include "core/process.h"
#include "core/transport_guard_fake.h"
#include "tests/fixtures/beast_http_server.h"

namespace talvenor::diagnostics {
namespace {

using namespace std::chrono_literals;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;

// Runs the network, service and disk collectors against real servers, sockets and folders, and
// checks the JSON they return. This helper makes the inputs for the network section: a hook that
// allows the request, a recording guard, and a hub that hands back the URL under test. Each test
// sets up its own peer or temporary folder, so the tests share no state and can run in any order.
// Those that need openssl or python3 are skipped where the program is not installed.
DiagnosticsInputs network_inputs(const std::string& url) {
  DiagnosticsInputs in;
  in.env.allowed = [] { return true; };
  in.env.http_guard = std::make_shared<core::RecordingTransportGuard>();
  in.hub = HubView{};
  in.hub->cloud_sync_url = [url] { return std::optional<std::string>(url); };
  return in;
}

TEST(DiagnosticsNetworkPeers, HealthAnswersRedirectsAndStalls) {
  BeastHttpServer srv;
  std::string status_path = "/health";
  srv.set_handler([&](const HttpExchange& x) {
    if (x.target == "/moved") return HttpReply{200, {}, "ok"};
    if (x.target == "/stalled/health") return HttpReply{200, {}, "", true};
    if (x.target == "/down/health") return HttpReply{503, {}, "maintenance"};
    if (x.target == "/redirect/health") return HttpReply{301, {{"Location", "/moved"}}, ""};
    return HttpReply{x.target == "/health" ? 200 : 404, {}, "ok"};
  });
  const std::string base = srv.base_url();

  // The health address replaces the last path segment, with or without a closing slash: /api/
  // leads to /health, /down/api to /down/health.
  const Json up = _collect_network(network_inputs(base + "/api/"));
  EXPECT_EQ(up["backend_reachable"], true) << up.dump();
  EXPECT_EQ(up["backend_url"], base + "/api/");
  EXPECT_TRUE(up["backend_response_ms"].is_number_integer());
  EXPECT_FALSE(up.contains("backend_error"));
  EXPECT_EQ(up["dns_resolution_ok"], true);
  ASSERT_FALSE(srv.requests().empty());
  EXPECT_EQ(srv.requests().back().target, "/health");
  // The health request must not carry the bearer token.
  EXPECT_FALSE(srv.requests().back().header("Authorization"));

  const Json down = _collect_network(network_inputs(base + "/down/api"));
  // A 503 is still an answer: it counts as unreachable, yet it has a response time and no error
  // text.
  EXPECT_EQ(down["backend_reachable"], false);
  EXPECT_TRUE(down.contains("backend_response_ms"));
  EXPECT_FALSE(down.contains("backend_error"));

  const Json moved = _collect_network(network_inputs(base + "/redirect/x"));
  // The 301 itself is not the result: the redirect leads to /moved, which answers 200.
  EXPECT_EQ(moved["backend_reachable"], true) << moved.dump();

  DiagnosticsInputs stalled = network_inputs(base + "/stalled/x/");
  stalled.env.health_timeout_s = 0.5;
  const auto t0 = std::chrono::steady_clock::now();
  const Json stall = _collect_network(stalled);
  // The limit is far above the 0.5 second time-out, so a slow machine does not fail the test while
  // a missing time-out does.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(stall["backend_reachable"], false);
  EXPECT_TRUE(stall.contains("backend_error")) << stall.dump();
  EXPECT_FALSE(stall.contains("backend_response_ms"));
  srv.stop();
}

TEST(DiagnosticsNetworkPeers, SelfSignedTlsServerIsAFailureWithoutReply) {
  if (!core::find_program("openssl")) GTEST_SKIP() << "openssl not installed";
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/diag_tls_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const core::ProcessResult made = core::run_process(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1",
       "-keyout", key, "-out", cert},
      60s);
  ASSERT_TRUE(made.ok()) << made.output;
  {
    // The inner block ends the server before the folder with its certificate and key is removed.
    BeastHttpServer srv(talvenor::testing::TlsServerFiles{cert, key});
    const Json n = _collect_network(network_inputs(srv.base_url() + "/api/"));
    EXPECT_EQ(n["backend_reachable"], false);
    EXPECT_TRUE(n.contains("backend_error")) << n.dump();
    EXPECT_EQ(srv.request_count(), 0u);  // nothing was sent over the refused handshake
    srv.stop();
  }
  fs::remove_all(dir);
}

TEST(DiagnosticsServicePeers, ReaderEventPipeSocketAndPort) {
  char tmpl[] = "/tmp/diag_pipe_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path path = dir / std::string(READER_EVENT_PIPE);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  DiagnosticsInputs in;
  in.env.pipe_dir = dir;
  // Nothing is expected to listen on port 1, so the service must show as not running.
  in.env.qcm_port = 1;
  const Json s = _collect_services(in);
  EXPECT_EQ(s["named_pipe"]["exists"], true);
  EXPECT_EQ(s["qcm_durer"]["running"], false);
  ::close(fd);
  // Closing a bound Unix socket leaves its file behind; removing the folder is what takes it away.
  fs::remove_all(dir);
  EXPECT_EQ(_collect_services(in)["named_pipe"]["exists"], false);  // the folder is gone
}

// python3's os.walk and os.stat as the oracle of the folder sizes.
TEST(DiagnosticsDiskPeers, SizesAgreeWithPythonsWalk) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  char tmpl[] = "/tmp/diag_walk_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  auto put = [](const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(n, 'z');
  };
  put(dir / "top.bin", 1000000);
  // Spreads 30 files over four folders of three subfolders, each with its own size: number 29
  // lands in d1/s2/f29 with 29007 bytes.
  for (int i = 0; i < 30; ++i) put(dir / ("d" + std::to_string(i % 4)) / ("s" + std::to_string(i % 3)) / ("f" + std::to_string(i)), 1000u * i + 7);
  put(dir / "outside" / "big", 5000000);
  fs::create_directories(dir / "data");
  // Just d0 moves into the measured folder. Its eight files hold 112056 bytes and top.link adds
  // the 1000000 of its target, so 1112056 are expected. Entering the folder link would add
  // 5000000, and the broken link adds nothing.
  fs::rename(dir / "d0", dir / "data" / "d0");
  fs::create_directory_symlink(dir / "outside", dir / "data" / "link");
  fs::create_symlink(dir / "top.bin", dir / "data" / "top.link");
  fs::create_symlink(dir / "missing", dir / "data" / "broken.link");
  const core::ProcessResult py = core::run_process(
      {"python3", "-c",
       "import os,sys\n"
       "t=0\n"
       "for r,ds,fs in os.walk(sys.argv[1]):\n"
       "  for n in fs:\n"
       "    try: t+=os.stat(os.path.join(r,n)).st_size\n"
       "    except OSError: pass\n"
       "print(t)",
       (dir / "data").string()},
      20s);
  ASSERT_TRUE(py.ok()) << py.output;
  const double bytes = std::stod(py.output);
  // Exact equality works because both sides divide the same whole byte count by the same number.
  EXPECT_EQ(_dir_size_mb(dir / "data"), bytes / 1048576.0);
  EXPECT_EQ(_dir_total_and_breakdown(dir / "data").first, bytes / 1048576.0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::diagnostics
