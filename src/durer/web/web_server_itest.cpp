// The agent's HTTPS server against real peers: curl, openssl s_client and a
// Beast WebSocket client, on a free loopback port.
#include "durer/web/web_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/bytes.h"
#include "core/jwt.h"
#include "core/log_escape.h"
#include "core/logging_fake.h"
#include "core/pkey.h"
#include "core/process.h"
#include "durer/web/api_events.h"
#include "durer/web/api_session.h"
#include "durer/web/app.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/web/error_broadcaster.h"
#include "durer/web/key_set_cache.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer::web_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using web_app::Json;

constexpr const char* ORIGIN = "https://localhost:3000";

class WebServerPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new talvenor::testing::TempDir("durer-web-server");
    generate_tls_pair(dir->path() / "key.pem", dir->path() / "cert.pem", static_cast<std::int64_t>(::time(nullptr)));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    set_environment_overlay({{"DURER_ALLOWED_ORIGINS", R"(["https://localhost:3000"])"}, {"DURER_VERSION", "3.2.1"}});
    api_events::detail::reset_connections();
    application = create_app();
    web_app::Router crash;
    crash.get("/crash", [](web_app::Context&) -> web_app::Response { throw std::runtime_error("handler failed"); });
    application->include_router(crash, "/v1");
    Config config;
    config.application = application.get();
    config.port = 0;
    config.keyfile = (dir->path() / "key.pem").string();
    config.certfile = cert();
    tune(config);
    server = std::make_unique<WebServer>(config);
    server->listen();
    port = std::to_string(server->port());
    thread = std::thread([this] { server->run(); });
  }
  // Before the server starts.
  virtual void tune(Config&) {}
  void TearDown() override {
    server->request_exit();
    thread.join();
    api_events::detail::reset_connections();
    // Whatever the peers sent, no line reached the log with a control
    // character of its own (a forged record).
    for (const std::string& m : sink.messages()) EXPECT_FALSE(core::logging::has_control(m)) << m;
  }
  static std::string cert() { return (dir->path() / "cert.pem").string(); }
  std::string url(const std::string& path) const { return "https://localhost:" + port + path; }
  core::ProcessResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "--cacert", cert(), "--noproxy", "*", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    core::ProcessResult r = core::run_process(argv, std::chrono::seconds(20));
    // Header names as the server wrote them; the tests compare in lower case.
    if (std::find(args.begin(), args.end(), "-i") != args.end())
      for (char& c : r.output) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
  }

  static inline talvenor::testing::TempDir* dir = nullptr;
  core::logging::ScopedCapture sink{"", core::logging::DEBUG};
  testing::ScopedSettingsReset reset;
  std::shared_ptr<web_app::Application> application;
  std::unique_ptr<WebServer> server;
  std::string port;
  std::thread thread;
};

TEST_F(WebServerPeers, CurlRoutesStatusesAndKeepAlive) {
  auto r = curl({"-v", url("/v1/info"), url("/v1/nothing")});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find(R"({"version":"3.2.1","status":"running")"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(R"({"detail":"Not Found"})"), std::string::npos);
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;

  struct Case {
    std::vector<std::string> args;
    std::string want;  // status line and body, as curl -w prints them
  } cases[] = {
      {{"-X", "DELETE", url("/v1/info")}, R"({"detail":"Method Not Allowed"} 405)"},
      {{"-X", "POST", "-H", "Origin: " + std::string(ORIGIN), "--data", R"({"user_agent":"x"})", url("/v1/session/start")},
       R"({"detail":[{"loc":["body","origin"],"msg":"Field required","type":"missing"}]} 422)"},
      {{"-H", "Origin: " + std::string(ORIGIN), url("/v1/crash")}, "Internal Server Error 500"},
      {{"-H", "X-Big: " + std::string(17000, 'a'), url("/v1/info")}, "Request Header Fields Too Large 431"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"-w", " %{http_code}"});
    auto res = curl(args);
    EXPECT_EQ(res.output, c.want);
  }
  // The handler's 500 carries no CORS header; an ordinary answer does.
  auto crash = curl({"-i", "-H", "Origin: " + std::string(ORIGIN), url("/v1/crash")});
  EXPECT_EQ(crash.output.find("access-control-allow-origin"), std::string::npos) << crash.output;
  auto info = curl({"-i", "-H", "Origin: " + std::string(ORIGIN), url("/v1/info")});
  EXPECT_NE(info.output.find("access-control-allow-origin: https://localhost:3000"), std::string::npos) << info.output;
}

TEST_F(WebServerPeers, BodyOverOneMebibyteIs413) {
  const auto big = dir->write("big.bin", std::string(1024 * 1024 + 1, 'x'));
  // curl waits for "100 Continue"; the answer comes first and it sends nothing.
  auto r = curl({"-w", " %{http_code}", "-X", "POST", "--data-binary", "@" + big.string(),
                 url("/v1/session/start")});
  EXPECT_EQ(r.output, R"({"detail":"Request body too large"} 413)");
}

TEST_F(WebServerPeers, PreflightWithPrivateNetworkAccess) {
  for (const std::string& origin : {std::string(ORIGIN), std::string("https://evil.invalid")}) {
    auto r = curl({"-i", "-X", "OPTIONS", "-H", "Origin: " + origin, "-H", "Access-Control-Request-Method: GET", "-H",
                   "Access-Control-Request-Private-Network: TRUE", url("/v1/info")});
    EXPECT_NE(r.output.find("access-control-allow-private-network: true"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(origin == ORIGIN ? "http/1.1 200" : "http/1.1 400"), std::string::npos) << r.output;
  }
}

TEST_F(WebServerPeers, TlsVersions) {
  auto s_client = [&](const std::string& version) {
    return core::run_process({"sh", "-c", "echo | openssl s_client -connect 127.0.0.1:" + port + " " + version +
                                              " -CAfile " + cert() + " 2>&1"},
                             std::chrono::seconds(20));
  };
  for (const char* v : {"-tls1_2", "-tls1_3"}) {
    auto r = s_client(v);
    EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << v << r.output;
    EXPECT_NE(r.output.find("CN = localhost"), std::string::npos) << v;
  }
  auto old = s_client("-tls1");
  EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
  EXPECT_NE(old.output.find("Cipher    : 0000"), std::string::npos) << old.output;
}

// TLS 1.2 with ECDHE and AEAD only (the key is RSA): no static RSA key
// exchange, no CBC, no finite-field DHE.
TEST_F(WebServerPeers, Tls12OffersOnlyEcdheWithAead) {
  const std::pair<const char*, bool> suites[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},   {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},   {"AES128-SHA256", false},
      {"AES256-SHA256", false},                {"AES128-GCM-SHA256", false},
      {"AES256-GCM-SHA384", false},            {"AES128-SHA", false},
      {"ECDHE-RSA-AES128-SHA256", false},      {"ECDHE-RSA-AES256-SHA", false},
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  for (const auto& [suite, accepted] : suites) {
    auto r = core::run_process({"sh", "-c", "echo | openssl s_client -connect 127.0.0.1:" + port +
                                                " -tls1_2 -cipher " + suite + " -CAfile " + cert() + " 2>&1"},
                               std::chrono::seconds(20));
    const bool negotiated = r.output.find(std::string("Cipher is ") + suite) != std::string::npos;
    EXPECT_EQ(negotiated, accepted) << suite << "\n" << r.output;
  }
}

// The Host must name loopback: a page reached through a rebound DNS name
// gets no route, whatever the certificate.
TEST_F(WebServerPeers, HostMustNameLoopback) {
  const std::string p = port;
  struct Row {
    std::vector<std::string> args;
    std::string want;  // body and status
  } rows[] = {
      {{"--resolve", "evil.invalid:" + p + ":127.0.0.1", "-k", "https://evil.invalid:" + p + "/v1/info"},
       R"({"detail":"Misdirected Request"} 421)"},
      {{"--resolve", "localhost.evil.invalid:" + p + ":127.0.0.1", "-k",
        "https://localhost.evil.invalid:" + p + "/v1/info"},
       R"({"detail":"Misdirected Request"} 421)"},
      {{"-H", "Host: localhost:" + p + "x", url("/v1/info")}, R"({"detail":"Misdirected Request"} 421)"},
      {{"-H", "Host: 127.0.0.2", url("/v1/info")}, R"({"detail":"Misdirected Request"} 421)"},
      {{"-H", "Host:", url("/v1/info")}, R"({"detail":"Missing Host header"} 400)"},
      {{"-X", "POST", "-H", "Host: evil.invalid", url("/v1/test-error?message=rebound")},
       R"({"detail":"Misdirected Request"} 421)"},
  };
  for (const auto& r : rows) {
    auto args = r.args;
    args.insert(args.begin(), {"-w", " %{http_code}"});
    EXPECT_EQ(curl(args).output, r.want) << args.back();
  }
  for (const std::string& host : std::vector<std::string>{"localhost", "LOCALHOST:" + p, "127.0.0.1",
                                                          "127.0.0.1:" + p, "[::1]", "[::1]:" + p}) {
    auto r = curl({"-w", " %{http_code}", "-H", "Host: " + host, url("/v1/info")});
    EXPECT_NE(r.output.find("\"status\":\"running\""), std::string::npos) << host << ": " << r.output;
  }
  // The events socket too.
  auto ws = curl({"-i", "--http1.1", "-H", "Host: evil.invalid", "-H", "Connection: Upgrade", "-H",
                  "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", url("/v1/events")});
  EXPECT_EQ(ws.output.rfind("http/1.1 403", 0), 0u) << ws.output;
}

// A blocking WebSocket client over TLS.
struct WsClient {
  net::io_context io;
  ssl::context tls{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws{io, tls};
  beast::flat_buffer buffer;
  std::string last_error;

  int receive_buffer = 0;  // SO_RCVBUF when set

  // The upgrade's HTTP status (101 when accepted).
  unsigned open(const std::string& port, const std::string& origin) {
    tls.set_verify_mode(ssl::verify_none);
    auto& socket = beast::get_lowest_layer(ws);
    socket.open(tcp::v4());
    if (receive_buffer) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "localhost", "/v1/events", ec);
    if (ec) last_error = ec.message();
    return res.result_int();
  }
  Json read() {
    buffer.clear();
    ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }
};

TEST_F(WebServerPeers, EventWebSocketGreetingPingAndShutdownClose) {
  // A refused origin: 403 to the upgrade, with an empty body.
  auto refused = curl({"-i", "--http1.1", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                       "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "-H",
                       "Origin: https://evil.invalid", url("/v1/events")});
  EXPECT_EQ(refused.output.rfind("http/1.1 403", 0), 0u) << refused.output;
  EXPECT_NE(refused.output.find("content-length: 0"), std::string::npos) << refused.output;
  WsClient declined;
  EXPECT_NE(declined.open(port, "https://localhost:3000/"), 101u);

  WsClient client;
  ASSERT_EQ(client.open(port, ORIGIN), 101u);
  EXPECT_EQ(client.read()["type"], "connected");
  client.ws.write(net::buffer(std::string(R"({"type":"ping"})")));
  EXPECT_EQ(client.read()["type"], "pong");
  client.ws.write(net::buffer(std::string("nope")));
  EXPECT_EQ(client.read()["message"], "Invalid JSON");

  // A notice from the test route reaches the socket.
  auto r = curl({"-X", "POST", url("/v1/test-error?severity=info&message=hello")});
  EXPECT_EQ(Json::parse(r.output)["severity"], "info");
  const Json event = client.read();
  EXPECT_EQ(event["type"], "durer.error");
  EXPECT_EQ(event["data"]["message"], "hello");
  // A caller's line break and escape sequence reach the consoles escaped; its answer keeps them.
  r = curl({"-X", "POST", url("/v1/test-error?severity=info&message=a%0Ab%1B%5B31m")});
  EXPECT_EQ(Json::parse(r.output)["message"], "a\nb\x1b[31m");
  EXPECT_EQ(client.read()["data"]["message"], "a\\nb\\x1b[31m");

  server->request_exit();
  beast::error_code ec;
  client.buffer.clear();
  client.ws.read(client.buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, 1001);
}

// A page of a foreign origin is refused on every route, simple requests
// (no preflight) included: the test route would otherwise broadcast its text
// to every console. Without an Origin (curl and the like) it is served.
TEST_F(WebServerPeers, AForeignOriginIsRefusedOnEveryRoute) {
  WsClient console;
  ASSERT_EQ(console.open(port, ORIGIN), 101u);
  EXPECT_EQ(console.read()["type"], "connected");
  struct Row {
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {{"-X", "POST", "-H", "Origin: https://evil.invalid", url("/v1/test-error?message=foreign")},
       R"({"detail":"Origin not allowed"} 403)"},
      {{"-X", "POST", "-H", "Origin: null", url("/v1/test-error?message=sandboxed")},
       R"({"detail":"Origin not allowed"} 403)"},
      {{"-H", "Origin: https://evil.invalid", url("/v1/info")}, R"({"detail":"Origin not allowed"} 403)"},
      {{"-H", "Origin: https://evil.invalid", url("/v1/nothing")}, R"({"detail":"Origin not allowed"} 403)"},
      {{"-X", "POST", "-H", "Content-Type: text/plain", "-H", "Origin: https://evil.invalid", "--data", "{}",
        url("/v1/session/start")},
       R"({"detail":"Origin not allowed"} 403)"},
  };
  for (const auto& r : rows) {
    auto args = r.args;
    args.insert(args.begin(), {"-w", " %{http_code}"});
    EXPECT_EQ(curl(args).output, r.want) << args.back();
  }
  // Neither refused request reached the console; the allowed origin's and
  // the origin-less one's do, in order.
  auto allowed = curl({"-X", "POST", "-H", "Origin: " + std::string(ORIGIN), url("/v1/test-error?message=ours")});
  EXPECT_NE(allowed.output.find("\"ours\""), std::string::npos) << allowed.output;
  auto bare = curl({"-X", "POST", url("/v1/test-error?message=bare")});
  EXPECT_NE(bare.output.find("\"bare\""), std::string::npos) << bare.output;
  EXPECT_EQ(console.read()["data"]["message"], "ours");
  EXPECT_EQ(console.read()["data"]["message"], "bare");
}

// Never-reading consoles cannot hold anyone's events or answers: each
// recipient writes its own bounded queue, and an answer waits on no flush.
TEST_F(WebServerPeers, NeverReadingWebSocketsHoldNoEventNorAnswer) {
  std::vector<std::unique_ptr<WsClient>> stalled;
  for (int i = 0; i < 8; ++i) {
    auto c = std::make_unique<WsClient>();
    c->receive_buffer = 2048;
    ASSERT_EQ(c->open(port, ORIGIN), 101u);
    stalled.push_back(std::move(c));  // reads nothing, not even the greeting
  }
  WsClient console;
  ASSERT_EQ(console.open(port, ORIGIN), 101u);
  EXPECT_EQ(console.read()["type"], "connected");
  // 20 MiB at every socket: past what theirs buffer and their queues hold.
  const std::string pad(64 * 1024, 'p');
  for (int i = 0; i < 320; ++i) {
    std::promise<void> queued;
    api_events::broadcast_event("fill", Json{{"i", i}, {"pad", pad}}, [&] { queued.set_value(); });
    ASSERT_EQ(queued.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready) << i;
    console.buffer.clear();
    console.ws.read(console.buffer);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = curl({"-X", "POST", url("/v1/test-error?message=prompt")});
  EXPECT_NE(r.output.find("\"prompt\""), std::string::npos) << r.output;
  const Json event = console.read();
  EXPECT_EQ(event["data"]["message"], "prompt");
  auto info = curl({url("/v1/info")});
  EXPECT_NE(info.output.find("\"status\":\"running\""), std::string::npos) << info.output;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The stalled ones were dropped, within a short bound.
  for (int i = 0; i < 200 && api_events::EventManager::connection_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(api_events::EventManager::connection_count(), 1u);
}

// Any local process may open the events socket without an origin: one
// user's WebSockets hold only a part of the server, requests keep the rest.
TEST_F(WebServerPeers, OneUsersWebSocketsCannotTakeTheServiceOffTheAir) {
  std::vector<std::unique_ptr<WsClient>> sockets;
  std::size_t admitted = 0;
  for (int i = 0; i < 128; ++i) {
    sockets.push_back(std::make_unique<WsClient>());
    if (sockets.back()->open(port, i % 2 ? ORIGIN : "") == 101u) ++admitted;
  }
  EXPECT_EQ(admitted, 16u);
  auto info = curl({"--max-time", "5", url("/v1/info")});
  EXPECT_NE(info.output.find("\"status\":\"running\""), std::string::npos) << info.output;
  // Beyond the user's part the handshake is refused as a bad origin is.
  auto refused = curl({"-i", "--max-time", "5", "--http1.1", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                       "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                       url("/v1/events")});
  EXPECT_EQ(refused.output.rfind("http/1.1 403", 0), 0u) << refused.output;
  // An admitted one stays and is served; one that closes frees its slot.
  std::size_t first = 0;
  while (first < sockets.size() && !sockets[first]->ws.is_open()) ++first;
  ASSERT_LT(first, sockets.size());
  EXPECT_EQ(sockets[first]->read()["type"], "connected");
  sockets[first]->ws.close(websocket::close_code::normal);
  unsigned status = 0;
  for (int i = 0; i < 100 && status != 101u; ++i) {
    WsClient again;
    status = again.open(port, ORIGIN);
    if (status != 101u) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 101u);
}

// Hostile local peers: python3 run as other accounts (root runs them).
constexpr const char* HOSTILE_PY = R"PY(import asyncio, json, os, select, socket, ssl, sys, time
mode, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
release = os.path.join(os.path.dirname(out), "release")
def report(**kw):
    with open(out + ".tmp", "w") as f:
        json.dump(kw, f)
    os.replace(out + ".tmp", out)
def tls():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(s, server_hostname="localhost")
def gone(c):
    # Anything readable (an answer, a close) ends a held connection.
    return bool(select.select([c], [], [], 0)[0]) or c.pending() > 0
def refill(conns, most, tries, first):
    # Drops the connections that ended and opens new ones (at most `tries`,
    # up to `most` held), each sending `first`; how many it opened.
    for c in [c for c in conns if gone(c)]:
        c.close()
        conns.remove(c)
    opened = 0
    for _ in range(tries):
        if len(conns) >= most:
            break
        try:
            c = tls()
            c.sendall(first)
            conns.append(c)
            opened += 1
        except OSError:
            break
    return opened
if mode == "partial":
    # As many connections as it may hold, each inside a head, reopened when dropped.
    conns, opened, until = [], 0, time.monotonic() + 60
    while not os.path.exists(release) and time.monotonic() < until:
        opened += refill(conns, 128, 16, b"GET /v1/info HTTP/1.1\r\n")
        report(held=len(conns), opened=opened)
        time.sleep(0.02)
elif mode == "websockets":
    import websockets
    async def main():
        held = []
        for _ in range(40):
            try:
                held.append(await websockets.connect("wss://localhost:%d/v1/events" % port, ssl=ctx,
                                                     ping_interval=None))
            except Exception:
                pass
        report(admitted=len(held))
        until = time.monotonic() + 60
        while not os.path.exists(release) and time.monotonic() < until:
            await asyncio.sleep(0.02)
        for ws in held:
            ws.transport.abort()
    asyncio.run(main())
elif mode == "chunk":
    def answer(c):
        # What the server has said so far; a TLS 1.3 session ticket alone makes
        # the socket readable without saying anything.
        if not select.select([c], [], [], 0)[0] and c.pending() == 0:
            return b""
        c.settimeout(0)
        try:
            return c.recv(4096) or b"closed"
        except ssl.SSLWantReadError:
            return b""
        finally:
            c.settimeout(10)
    c = tls()
    c.sendall(b"POST /v1/test-error HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;e=")
    sent, first = 0, b""
    while sent < 300 * 1024 * 1024 and not (first := answer(c)):
        try:
            c.sendall(b"a" * 4096)
        except OSError:
            break
        sent += 4096
    c.settimeout(10)
    try:
        status = (first or c.recv(4096)).split(b"\r\n")[0].decode()
    except OSError as e:
        status = "error " + str(e)
    report(sent=sent, status=status)
elif mode == "trickle":
    # Every connection it may hold inside a long body, a byte a second on
    # each, reopening those that end. TLS 1.2: nothing comes unasked after
    # the handshake, so anything readable ends a connection.
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    head = (b"POST /v1/test-error HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
            b"Content-Length: 100000\r\n\r\n")
    conns, opened, rounds, until = [], 0, 0, time.monotonic() + 60
    while not os.path.exists(release) and time.monotonic() < until:
        if rounds % 4 == 0:
            for c in list(conns):
                try:
                    c.sendall(b"x")
                except OSError:
                    c.close()
                    conns.remove(c)
        opened += refill(conns, 32, 4, head)
        report(held=len(conns), opened=opened)
        rounds += 1
        time.sleep(0.25)
else:
    # Keep-alive connections sending one request as fast as they are answered.
    import base64, threading
    if mode == "tokens":
        # A token whose key id the key set lacks, on 32 connections.
        b64 = lambda d: base64.urlsafe_b64encode(json.dumps(d).encode()).rstrip(b"=").decode()
        bad = b64({"alg": "RS256", "kid": "made-up"}) + "." + b64({"sub": "x"}) + ".c2ln"
        request = ("GET /v1/devices HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + bad +
                   "\r\n\r\n").encode()
        connections, total = 32, None
    else:
        # "sessions": 2000 session starts from a foreign origin, no Origin header, on 2 connections.
        body = b'{"origin":"https://x.example"}'
        request = (b"POST /v1/session/start HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        connections, total = 2, 2000
    counts, lock, until = {}, threading.Lock(), time.monotonic() + 60
    def more_to_send():
        with lock:
            sent = sum(counts.values())
        return not os.path.exists(release) and time.monotonic() < until and (total is None or sent < total)
    def run():
        c = None
        while more_to_send():
            try:
                if c is None:
                    c = tls()
                c.sendall(request)
                data = b""
                while b"\r\n\r\n" not in data:
                    more = c.recv(4096)
                    if not more:
                        raise OSError("closed")
                    data += more
                head, _, rest = data.partition(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                while len(rest) < length:
                    more = c.recv(4096)
                    if not more:
                        raise OSError("closed")
                    rest += more
                status = head.split(b" ")[1].decode()
            except (OSError, ValueError, IndexError):
                status = "error"
                if c is not None:
                    c.close()
                c = None
            with lock:
                counts[status] = counts.get(status, 0) + 1
    threads = [threading.Thread(target=run) for _ in range(connections)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        with lock:
            report(counts=dict(counts), answered=sum(v for k, v in counts.items() if k != "error"))
        time.sleep(0.05)
    with lock:
        report(counts=dict(counts), answered=sum(v for k, v in counts.items() if k != "error"), ended=True)
)PY";

const core::pkey::Key& signing_key() {
  static const core::pkey::Key key = core::pkey::generate_rsa(2048);
  return key;
}

std::string good_token() {
  const Json claims = {{"sub", "root"}, {"iss", "qcm-backend"}, {"aud", "qcm-agent"},
                       {"exp", static_cast<std::int64_t>(std::time(nullptr)) + 3600}};
  return core::jwt::encode(claims, signing_key(), "RS256", {{"kid", "k1"}});
}

// The uid standing for the console's user.
constexpr std::uint32_t CONSOLE_UID = 1000;

class HostilePeers : public WebServerPeers {
 protected:
  void tune(Config& config) override {
    config.reserved_user = [](const std::optional<std::uint32_t>& u) { return u && (*u == 0 || *u == CONSOLE_UID); };
    config.body_timeout = std::chrono::milliseconds(3000);
    // A key set server answering in half a second, as a slow backend does;
    // each fetch waits on its own, as concurrent requests to one would.
    application->state.fetch_key_set = [this](const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      fetches.fetch_add(1);
      const auto [n, e] = core::pkey::rsa_public_components(signing_key());
      const Json jwk = {{"kty", "RSA"}, {"kid", "k1"}, {"n", core::base64url_encode_nopad(n)},
                        {"e", core::base64url_encode_nopad(e)}};
      return Json{{"keys", Json::array({jwk})}}.dump();
    };
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other accounts";
    WebServerPeers::SetUp();
    ::chmod(peers.path().c_str(), 0777);
    script = peers.write("hostile.py", HOSTILE_PY);
    ::chmod(script.c_str(), 0644);
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    std::ofstream(peers.path() / "release") << "go";
    for (auto& t : running) t.join();
    WebServerPeers::TearDown();
  }
  // Starts the script as `uid`; its report lands in <peers>/<name>.json.
  void start_as(std::uint32_t uid, const std::string& mode, const std::string& name) {
    const std::string id = std::to_string(uid);
    const std::string report = (peers.path() / (name + ".json")).string();
    running.emplace_back([this, id, mode, report] {
      const auto r = core::run_process({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                        "/usr/bin/python3", script.string(), mode, port, report},
                                       std::chrono::seconds(90));
      if (!r.ok()) std::ofstream(report + ".failed") << r.output;
    });
  }
  // The report once `ready` holds of it (or the last one after 30 s).
  Json report(const std::string& name, const std::function<bool(const Json&)>& ready) {
    Json last;
    for (int i = 0; i < 1500; ++i) {
      std::ifstream in(peers.path() / (name + ".json"));
      if (in) {
        try {
          last = Json::parse(in);
          if (ready(last)) return last;
        } catch (const std::exception&) {
        }
      }
      if (std::ifstream failed{peers.path() / (name + ".json.failed")}) {
        ADD_FAILURE() << name << ": " << std::string(std::istreambuf_iterator<char>(failed), {});
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last.is_object() ? last : Json::object();
  }

  // Seconds a curl of `target` took as `uid` (root: as we are), and its
  // output; the status code ends the output.
  std::pair<double, std::string> timed_curl(std::uint32_t uid, const std::string& target,
                                            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv;
    if (uid != 0)
      argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups"};
    for (const char* a : {"curl", "-sk", "--noproxy", "*", "--max-time", "5", "-w", " %{http_code}"}) argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(target));
    const auto t0 = std::chrono::steady_clock::now();
    const core::ProcessResult r = core::run_process(argv, std::chrono::seconds(20));
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), r.output};
  }
  std::size_t error_lines() const {
    std::size_t n = 0;
    for (const auto& rec : sink.records()) n += rec.level >= core::logging::ERROR ? 1 : 0;
    return n;
  }

  talvenor::testing::TempDir peers{"durer-hostile"};
  std::filesystem::path script;
  std::vector<std::thread> running;
  std::atomic<int> fetches{0};
};

// Four accounts trickling request bodies on every connection they may hold
// (and reopening those that end): root's and the console user's requests are
// answered at once throughout, and the trickles end at their pace's deadline.
TEST_F(HostilePeers, TricklingBodiesOfFourUsersLeaveRoomForRootAndTheConsoleUser) {
  const std::vector<std::uint32_t> hostile = {1, 2, 3, 65534};
  for (const std::uint32_t uid : hostile) start_as(uid, "trickle", "trickle" + std::to_string(uid));
  // Their reports: connections held now, and opened so far.
  const auto totals = [&] {
    std::pair<int, int> sum{0, 0};
    for (const std::uint32_t uid : hostile) {
      const Json r = report("trickle" + std::to_string(uid), [](const Json& j) { return j.contains("held"); });
      sum.first += r.value("held", 0);
      sum.second += r.value("opened", 0);
    }
    return sum;
  };
  std::pair<int, int> start = totals();
  for (int i = 0; i < 300 && start.first < 80; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    start = totals();
  }
  ASSERT_GE(start.first, 80) << "the accounts never held their share";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
  int probes = 0;
  double slowest = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (const std::uint32_t uid : {0u, CONSOLE_UID}) {
      const auto [seconds, output] = timed_curl(uid, "/v1/info");
      EXPECT_NE(output.find("\"status\":\"running\""), std::string::npos) << uid << ": " << output;
      EXPECT_LE(seconds, 1.0) << uid << " probe " << probes;
      slowest = std::max(slowest, seconds);
      ++probes;
    }
  }
  EXPECT_GE(probes, 6);
  RecordProperty("slowest_probe_ms", static_cast<int>(slowest * 1000));
  // They held no more than the unreserved share, and their bodies ended:
  // they had to reopen beyond what they first held.
  // (What they report held may include up to 4 a round each that a newcomer
  // of theirs pushed out and they have not noticed yet.)
  const auto [held, opened] = totals();
  EXPECT_LE(held, 96 + 4 * 4);
  EXPECT_GT(opened, start.second + 32);
  // A time-out of theirs is a warning, once per user and minute.
  std::size_t timeouts = 0;
  for (const auto& rec : sink.records()) {
    if (rec.message.find("Request timed out") == std::string::npos) continue;
    ++timeouts;
    EXPECT_EQ(rec.level, core::logging::WARNING) << rec.message;
  }
  EXPECT_LE(timeouts, hostile.size());
}

// One account sending tokens with a made-up key id on 32 connections: root's
// token route takes about as long as without it (the key set answers in
// 0.5 s), and the refusals write a bounded number of ERROR lines.
TEST_F(HostilePeers, BadTokensOfOneUserCostThatUserAlone) {
  const std::vector<std::string> bearer = {"-H", "Authorization: Bearer " + good_token()};
  const auto median_of_three = [&] {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
      const auto [seconds, output] = timed_curl(0, "/v1/devices", bearer);
      EXPECT_EQ(output.find(" 429"), std::string::npos) << output;
      EXPECT_EQ(output.find(" 401"), std::string::npos) << output;
      t.push_back(seconds);
    }
    std::sort(t.begin(), t.end());
    return t[1];
  };
  const double alone = median_of_three();
  const std::size_t errors_before = error_lines();
  const int fetches_before = fetches.load();
  const auto attack_began = std::chrono::steady_clock::now();
  start_as(65534, "tokens", "tokens");
  const Json started = report("tokens", [](const Json& j) { return j.value("answered", 0) >= 40; });
  ASSERT_GE(started.value("answered", 0), 40) << started.dump();
  // Waiting behind the attacker's key fetches stretches every try; a loaded machine's CPU, shared
  // with the attacker, stretches one now and then: the best of a few is judged.
  // With the key set kept, root's check fetches nothing and takes a few ms of the curl's tens: the
  // bound keeps the slack it had when every check waited half a second for the key set.
  const double bound = std::max(1.5 * alone, alone + 0.25);
  double attacked = median_of_three();
  for (int i = 0; i < 4 && attacked > bound; ++i) attacked = std::min(attacked, median_of_three());
  EXPECT_LE(attacked, bound) << "alone " << alone << " s, attacked " << attacked << " s";
  RecordProperty("alone_ms", static_cast<int>(alone * 1000));
  RecordProperty("attacked_ms", static_cast<int>(attacked * 1000));
  const Json counts = report("tokens", [](const Json&) { return true; }).value("counts", Json::object());
  // Made-up key ids are answered from the key set kept: a fetch every few seconds at most.
  const auto attack = std::chrono::steady_clock::now() - attack_began;
  EXPECT_LE(fetches.load() - fetches_before, 1 + attack / auth::KeySetCacheLimits{}.refetch_gap) << counts.dump();
  EXPECT_GT(counts.value("500", 0), 40) << counts.dump();
  EXPECT_LE(error_lines() - errors_before, 6u) << counts.dump();
  RecordProperty("error_lines", static_cast<int>(error_lines() - errors_before));
  RecordProperty("answered", counts.dump());
}

// One account's made-up key ids on 32 connections keep no other account
// without reserved room (a second session's user) from its valid tokens.
TEST_F(HostilePeers, OneUsersTokenLoopKeepsNoOtherUserOut) {
  const std::vector<std::string> bearer = {"-H", "Authorization: Bearer " + good_token()};
  start_as(65534, "tokens", "tokens");
  const Json started = report("tokens", [](const Json& j) { return j.value("answered", 0) >= 40; });
  ASSERT_GE(started.value("answered", 0), 40) << started.dump();
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    const auto [seconds, output] = timed_curl(65533, "/v1/devices", bearer);
    answered += output.ends_with(" 200");
    EXPECT_EQ(output.find(" 429"), std::string::npos) << output;
  }
  EXPECT_EQ(answered, 20);
}

// One account with no session starting sessions for a foreign origin on two
// keep-alive connections as fast as it is answered: thousands of refusals
// cost its budget's lines, and root's own start is still told.
TEST_F(HostilePeers, SessionStartsOfOneUserCostItsBudgetOfLines) {
  const auto session_lines = [&] {
    std::size_t n = 0;
    for (const auto& rec : sink.records()) n += rec.name == "durer.api.session" ? 1 : 0;
    return n;
  };
  start_as(65534, "sessions", "sessions");
  const Json done = report("sessions", [](const Json& j) { return j.value("ended", false); });
  const Json counts = done.value("counts", Json::object());
  ASSERT_GE(counts.value("403", 0), 1900) << done.dump();
  // Two minutes of budget at most: the flood may straddle the turn of one.
  EXPECT_LE(session_lines(), 2 * web_app::CLIENT_LINES_PER_MINUTE) << counts.dump();
  RecordProperty("session_lines", static_cast<int>(session_lines()));
  const auto [seconds, output] =
      timed_curl(0, "/v1/session/start",
                 {"-H", "Content-Type: application/json", "--data", R"({"origin":"https://localhost:3000"})"});
  EXPECT_NE(output.find(" 200"), std::string::npos) << output;
  bool told = false;
  for (const auto& rec : sink.records())
    told = told || (rec.message.starts_with("No Origin header present, using payload origin: https://localhost:3000") &&
                    rec.message.find("not written") == std::string::npos);
  EXPECT_TRUE(told);
}

// One account holding every connection it can inside a request head, and
// reopening each one dropped, keeps root's requests off the air no longer.
TEST_F(HostilePeers, PartialHeadsOfOneUserLeaveRoomForOthers) {
  start_as(65534, "partial", "nobody");
  const Json held = report("nobody", [](const Json& j) { return j.value("opened", 0) >= 64; });
  EXPECT_GE(held.value("opened", 0), 64) << held.dump();
  EXPECT_LE(held.value("held", 0), 32) << held.dump();  // its share
  for (int probe = 0; probe < 3; ++probe) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = curl({url("/v1/info")});
    EXPECT_NE(r.output.find("\"status\":\"running\""), std::string::npos) << probe << ": " << r.output;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

// Two accounts (nobody and daemon) with every WebSocket they may open: root
// (and the console's user) still find room.
TEST_F(HostilePeers, TwoOtherUsersCannotLockRootOutOfTheEvents) {
  start_as(65534, "websockets", "nobody");
  start_as(1, "websockets", "daemon");
  const auto has = [](const Json& j) { return j.contains("admitted"); };
  const Json nobody = report("nobody", has);
  const Json daemon = report("daemon", has);
  EXPECT_EQ(nobody.value("admitted", -1) + daemon.value("admitted", -1), 32) << nobody.dump() << daemon.dump();
  EXPECT_LE(nobody.value("admitted", -1), 16);
  WsClient root;
  ASSERT_EQ(root.open(port, ORIGIN), 101u) << root.last_error;
  EXPECT_EQ(root.read()["type"], "connected");
  // Refused as often as they retried, each account logged once, as a warning.
  std::size_t refusals = 0;
  for (const auto& rec : sink.records()) {
    if (rec.message.find("WebSocket refused") == std::string::npos) continue;
    ++refusals;
    EXPECT_EQ(rec.level, core::logging::WARNING) << rec.message;
  }
  EXPECT_EQ(refusals, 2u);
}

// An endless chunk extension from an unprivileged peer: refused at its
// bound, not read for the whole idle time-out.
TEST_F(HostilePeers, AnEndlessChunkExtensionIsRefusedAtItsBound) {
  start_as(65534, "chunk", "chunk");
  const Json r = report("chunk", [](const Json& j) { return j.contains("status"); });
  EXPECT_EQ(r.value("status", ""), "HTTP/1.1 400 Bad Request") << r.dump();
  // What the peer sent before it saw the answer includes what the socket buffers on both
  // ends took meanwhile (about a megabyte under load), far below the 300 MiB of the attack.
  EXPECT_LT(r.value("sent", 0), 4 * 1024 * 1024) << r.dump();
}

// The console user as the server learns it by itself, from a logind stand-in
// that comes to answer slowly, or not at all.
class SlowLogind : public HostilePeers {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other accounts";
    if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    logind = std::make_unique<talvenor::testing::LogindPeer>();
    logind->add_session("2", "console", "user", "active", false, 0);
    logind->describe("2", CONSOLE_UID, "x11", "gdm-password", false);
    logind->set_active("2");
    logind->serve();
    HostilePeers::SetUp();
  }
  void tune(Config& config) override {
    HostilePeers::tune(config);
    config.reserved_user = nullptr;  // the server's own: root and the console's user, from logind
  }
  void TearDown() override {
    logind.reset();  // first: a question it holds fails at once
    HostilePeers::TearDown();
  }
  std::unique_ptr<talvenor::testing::LogindPeer> logind;
};

// Another account keeps connecting while logind takes 2 s, or never answers:
// root's and the console user's requests are answered within a second
// throughout, since no connection's admission waits for logind.
TEST_F(SlowLogind, NoAnswerOfLogindHoldsTheLoop) {
  for (const auto delay : {std::chrono::milliseconds(2000), talvenor::testing::LogindPeer::NEVER}) {
    SCOPED_TRACE(delay == talvenor::testing::LogindPeer::NEVER ? "never" : "2 s");
    logind->set_answer_delay(delay);
    std::atomic<bool> done{false};
    std::thread other([&] {
      while (!done) timed_curl(65534, "/v1/info");
    });
    for (int probe = 0; probe < 4; ++probe) {
      for (const std::uint32_t uid : {0u, CONSOLE_UID}) {
        const auto [seconds, output] = timed_curl(uid, "/v1/info");
        EXPECT_LT(seconds, 1.0) << uid << " probe " << probe;
        EXPECT_NE(output.find("\"status\":\"running\""), std::string::npos) << uid << ": " << output;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the kept answer's age
    }
    done = true;
    other.join();
  }
}

TEST_F(WebServerPeers, OversizedWebSocketMessageCloses1009) {
  WsClient client;
  ASSERT_EQ(client.open(port, ""), 101u);
  client.read();
  client.ws.write(net::buffer(std::string(web_app::MAX_WS_MESSAGE_BYTES + 1, 'x')));
  beast::error_code ec;
  client.buffer.clear();
  client.ws.read(client.buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, 1009);
}

// python3-websockets as the console: the greeting first, ping and pong, the
// "Invalid JSON" reply, the texts json.dumps writes, what ends a connection,
// and a refused origin.
TEST_F(WebServerPeers, PythonWebSocketsConsole) {
  const auto script = dir->write("console.py", R"PY(import asyncio, json, ssl, sys
import websockets
port, cafile, origin = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=cafile)
uri = "wss://localhost:%s/v1/events" % port
out = {}
async def main():
    async with websockets.connect(uri, ssl=ctx, origin=origin) as ws:
        g = await ws.recv()
        out["greeting"] = json.loads(g)["type"]
        out["greeting_is_dumps"] = json.dumps(json.loads(g)) == g
        await ws.send('{"type": "ping"}')
        p = await ws.recv()
        out["pong"] = json.loads(p)["type"]
        out["pong_is_dumps"] = json.dumps(json.loads(p)) == p
        await ws.send("nope")
        out["invalid"] = json.loads(await ws.recv())["message"]
    ends = {}
    for text in ["[1]", "5", '"ping"', "null"]:
        async with websockets.connect(uri, ssl=ctx, origin=origin) as ws:
            await ws.recv()
            await ws.send(text)
            try:
                await asyncio.wait_for(ws.recv(), 5)
                ends[text] = "answered"
            except websockets.ConnectionClosed as e:
                ends[text] = e.rcvd.code if e.rcvd else "no close frame"
    out["ends"] = ends
    try:
        async with websockets.connect(uri, ssl=ctx, origin="https://evil.invalid"):
            out["refused"] = "opened"
    except websockets.InvalidStatusCode as e:
        out["refused"] = e.status_code
asyncio.run(main())
print(json.dumps(out, sort_keys=True))
)PY");
  // The Debian interpreter, where setup.sh installs python3-websockets.
  auto r = core::run_process({"/usr/bin/python3", script.string(), port, cert(), ORIGIN}, std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(Json::parse(r.output), Json::parse(R"({"ends": {"\"ping\"": 1000, "5": 1000, "[1]": 1000, "null": 1000},
      "greeting": "connected", "greeting_is_dumps": true, "invalid": "Invalid JSON", "pong": "pong",
      "pong_is_dumps": true, "refused": 403})"))
      << r.output;
}

// Two python3-websockets clients, one that stops reading: with a shortened
// send limit the reading one gets every event and the stalled one is dropped.
TEST_F(WebServerPeers, PythonWebSocketsStalledClientIsDroppedOthersGetEveryEvent) {
  const auto script = dir->write("stalled.py", R"PY(import asyncio, json, socket, ssl, sys
import websockets
port, cafile, origin = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=cafile)
uri = "wss://localhost:%s/v1/events" % port
async def main():
    # Reads one message, then nothing: the library stops reading its
    # socket once its one-message queue is full.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", int(port)))
    stalled = await websockets.connect(uri, ssl=ctx, origin=origin, sock=s, server_hostname="localhost",
                                       max_size=None, max_queue=1, read_limit=4096, ping_interval=None)
    async with websockets.connect(uri, ssl=ctx, origin=origin, max_size=None, ping_interval=None) as ws:
        await ws.recv()  # the greeting
        n = 0
        while True:
            m = json.loads(await asyncio.wait_for(ws.recv(), 30))
            if m["type"] == "last":
                break
            n += 1
    stalled.transport.abort()
    print(json.dumps({"events": n}))
asyncio.run(main())
)PY");
  api_events::set_send_timeout(std::chrono::seconds(2));
  core::ProcessResult r;
  std::thread peer([&] {
    r = core::run_process({"/usr/bin/python3", script.string(), port, cert(), ORIGIN}, std::chrono::seconds(90));
  });
  for (int i = 0; i < 400 && api_events::EventManager::connection_count() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(api_events::EventManager::connection_count(), 2u);
  auto broadcast = [](const std::string& type, Json data) {
    auto sent = std::make_shared<std::promise<void>>();
    auto done = sent->get_future();
    api_events::broadcast_event(type, std::move(data), [sent] { sent->set_value(); });
    return done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  // 10 MiB, past what the stalled peer's sockets buffer, in events small enough that a
  // reader slowed by a loaded machine stays well inside its 1 MiB queue.
  constexpr int kEvents = 320;
  for (int i = 0; i < kEvents; ++i) {
    if (!broadcast("bulk", Json{{"i", i}, {"pad", std::string(32 * 1024, 'x')}})) {
      ADD_FAILURE() << "broadcast " << i << " did not end";
      break;
    }
    // A broadcast waits on no one: paced at a rate a reading console keeps up with.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 200 && api_events::EventManager::connection_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(api_events::EventManager::connection_count(), 1u);  // the stalled one is dropped
  EXPECT_TRUE(broadcast("last", Json::object()));
  peer.join();
  api_events::set_send_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(Json::parse(r.output), (Json{{"events", kEvents}})) << r.output;
}

// python3's json.dumps as the oracle of the bytes: the HTTP answer is compact
// UTF-8 (ensure_ascii off), the WebSocket event json.dumps with its defaults,
// for non-ASCII, astral and "/" texts.
TEST_F(WebServerPeers, PythonJsonDumpsIsTheOracleOfAnswerAndEventBytes) {
  const auto script = dir->write("oracle.py", R"PY(import asyncio, json, ssl, sys, urllib.parse, urllib.request
import websockets
port, cafile, origin = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=cafile)
text = "caf\u00e9 \U0001F600 a/b \"q\""
out = {}
async def main():
    async with websockets.connect("wss://localhost:%s/v1/events" % port, ssl=ctx, origin=origin) as ws:
        await ws.recv()
        url = "https://localhost:%s/v1/test-error?severity=Warning&message=%s" % (port, urllib.parse.quote(text))
        req = urllib.request.Request(url, method="POST")
        body = await asyncio.get_running_loop().run_in_executor(
            None, lambda: urllib.request.urlopen(req, context=ctx).read())
        answer = json.loads(body)
        out["answer_compact_utf8"] = json.dumps(answer, ensure_ascii=False, separators=(",", ":")).encode() == body
        event = await asyncio.wait_for(ws.recv(), 10)
        out["event_is_dumps"] = json.dumps(json.loads(event)) == event
        out["event_ascii"] = event.isascii()
        out["message_kept"] = json.loads(event)["data"]["message"] == text
asyncio.run(main())
print(json.dumps(out, sort_keys=True))
)PY");
  auto r = core::run_process({"/usr/bin/python3", script.string(), port, cert(), ORIGIN}, std::chrono::seconds(60));
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(Json::parse(r.output), Json::parse(R"({"answer_compact_utf8": true, "event_ascii": true,
      "event_is_dumps": true, "message_kept": true})"))
      << r.output;
}

// A TLS connection that sends nothing after its handshake.
struct IdleTlsClient {
  net::io_context io;
  ssl::context tls{ssl::context::tls_client};
  beast::ssl_stream<tcp::socket> stream{io, tls};
  void open(std::uint16_t port) {
    beast::get_lowest_layer(stream).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client);
  }
};

// A server on a free loopback port with the key pair written in `dir` (k.pem, c.pem).
Config local_config(web_app::Application* app, const std::filesystem::path& dir) {
  Config config;
  config.application = app;
  config.port = 0;
  config.keyfile = (dir / "k.pem").string();
  config.certfile = (dir / "c.pem").string();
  return config;
}

TEST(WebServerLimits, IdleConnectionClosesAfterItsTimeOutOrGivesWayToARequest) {
  set_environment_overlay({});
  testing::ScopedSettingsReset reset;
  auto application = create_app();
  talvenor::testing::TempDir dir("durer-web-idle");
  generate_tls_pair(dir.path() / "k.pem", dir.path() / "c.pem", static_cast<std::int64_t>(::time(nullptr)));
  // Alone, an idle connection is closed after the idle time-out; filling the
  // only slot it gives way to a request at once, long before its time-out.
  for (const auto idle_timeout : {std::chrono::milliseconds(300), std::chrono::milliseconds(10000)}) {
    const bool alone = idle_timeout.count() < 1000;
    SCOPED_TRACE(alone ? "alone" : "a request comes");
    Config config = local_config(application.get(), dir.path());
    config.max_connections = 1;
    config.idle_timeout = idle_timeout;
    WebServer server(config);
    server.listen();
    std::thread runner([&] { server.run(); });

    IdleTlsClient idle;
    idle.open(server.port());
    EXPECT_EQ(server.connection_count(), 1u);
    const auto start = std::chrono::steady_clock::now();
    if (!alone) {
      auto r = core::run_process({"curl", "-sk", "--noproxy", "*", "--max-time", "3",
                                  "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/info"},
                                 std::chrono::seconds(20));
      EXPECT_NE(r.output.find("\"status\":\"running\""), std::string::npos) << r.output;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    char byte = 0;
    beast::error_code ec;
    idle.stream.read_some(net::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);  // closed by the server
    if (alone) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    }
    server.request_exit();
    runner.join();
    EXPECT_EQ(server.connection_count(), 0u);
  }
}

// The head's time-out is answered by the web server's own refusal: 408,
// and the connection ends; the line is a warning, not an error.
TEST(WebServerLimits, AnUnfinishedHeadIsAnswered408) {
  set_environment_overlay({});
  testing::ScopedSettingsReset reset;
  core::logging::ScopedCapture sink{"", core::logging::DEBUG};
  auto application = create_app();
  talvenor::testing::TempDir dir("durer-web-head");
  generate_tls_pair(dir.path() / "k.pem", dir.path() / "c.pem", static_cast<std::int64_t>(::time(nullptr)));
  Config config = local_config(application.get(), dir.path());
  config.head_timeout = std::chrono::milliseconds(300);
  WebServer server(config);
  server.listen();
  std::thread runner([&] { server.run(); });
  {
    IdleTlsClient c;
    c.open(server.port());
    net::write(c.stream, net::buffer(std::string("GET /v1/info HTTP/1.1\r\nHost: localhost\r\n")));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(c.stream, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 408u);
    EXPECT_EQ(res.body(), "Request Timeout");
    EXPECT_FALSE(res.keep_alive());
  }
  server.request_exit();
  runner.join();
  std::size_t lines = 0;
  for (const auto& rec : sink.records()) {
    if (rec.message.find("the head did not end in time") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(rec.level, core::logging::WARNING);
  }
  EXPECT_EQ(lines, 1u);
}

TEST(WebServerRun, ExitRacingStartAndAClientStillEnds) {
  web_app::Application app;
  web_app::Router r;
  r.get("/x", [](web_app::Context&) { return web_app::text_response("x", 200); });
  app.include_router(r);
  talvenor::testing::TempDir dir("durer-web-race");
  generate_tls_pair(dir.path() / "k.pem", dir.path() / "c.pem", static_cast<std::int64_t>(::time(nullptr)));
  for (int i = 0; i < 20; ++i) {
    Config config = local_config(&app, dir.path());
    WebServer server(config);
    server.listen();
    std::thread runner([&] { server.run(); });
    std::thread client([&] {
      // Connects while the server may already be stopping: any outcome but a hang.
      IdleTlsClient c;
      try {
        c.open(server.port());
      } catch (const std::exception&) {
      }
    });
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(i));
    server.request_exit();
    client.join();
    runner.join();
  }
}

// One GET over an opened client; the body, or the error that ended it.
std::string get_over(IdleTlsClient& c, const std::string& target) {
  try {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(c.stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(c.stream, buf, res);
    return res.body();
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The listener handshakes while the start-up half still runs; a request
// that comes meanwhile is answered only after it, seeing what it set up.
TEST(WebServerRun, HandshakesDoNotWaitForStartUpButRequestsDo) {
  web_app::Application app;
  std::atomic<bool> set_up{false};
  web_app::Router r;
  r.get("/state", [&](web_app::Context&) { return web_app::text_response(set_up ? "set up" : "early", 200); });
  app.include_router(r);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  app.startup = [&] {
    released.wait();
    set_up = true;
  };
  int shutdowns = 0;
  app.shutdown = [&] { ++shutdowns; };
  talvenor::testing::TempDir dir("durer-web-start");
  generate_tls_pair(dir.path() / "k.pem", dir.path() / "c.pem", static_cast<std::int64_t>(::time(nullptr)));
  Config config = local_config(&app, dir.path());
  WebServer server(config);
  server.listen();
  std::thread runner([&] { server.run(); });
  IdleTlsClient c;
  auto opened = std::async(std::launch::async, [&] { c.open(server.port()); });
  const bool handshaken = opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(handshaken) << "the handshake waited for the start-up half";
  if (handshaken) {
    opened.get();
    auto answer = std::async(std::launch::async, [&] { return get_over(c, "/state"); });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "a request was answered before the start-up half ended";
    go.set_value();
    EXPECT_EQ(answer.get(), "set up");
  } else {
    go.set_value();
    opened.wait();
  }
  server.request_exit();
  runner.join();
  EXPECT_EQ(shutdowns, 1);
}

// A start-up half that throws ends the run without its shutdown half; a
// request that waited for it is never answered.
TEST(WebServerRun, FailedStartUpAnswersNoWaitingRequest) {
  web_app::Application app;
  std::atomic<int> handled{0};
  web_app::Router r;
  r.get("/x", [&](web_app::Context&) {
    ++handled;
    return web_app::text_response("x", 200);
  });
  app.include_router(r);
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  app.startup = [&] {
    released.wait();
    throw std::runtime_error("no provider");
  };
  int shutdowns = 0;
  app.shutdown = [&] { ++shutdowns; };
  talvenor::testing::TempDir dir("durer-web-fail");
  generate_tls_pair(dir.path() / "k.pem", dir.path() / "c.pem", static_cast<std::int64_t>(::time(nullptr)));
  Config config = local_config(&app, dir.path());
  config.shutdown_grace = std::chrono::milliseconds(200);
  auto server = std::make_unique<WebServer>(config);
  server->listen();
  const std::uint16_t port = server->port();
  std::thread runner([&] { server->run(); });
  IdleTlsClient c;
  auto opened = std::async(std::launch::async, [&] {
    try {
      c.open(port);
      return get_over(c, "/x");
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  go.set_value();
  runner.join();
  server.reset();  // the listener closes: no client waits on
  const std::string answer = opened.get();
  EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(shutdowns, 0);
}

TEST(WebServerRun, BindFailureThrowsAndExitBeforeRunReturns) {
  web_app::Application app;
  talvenor::testing::TempDir dir("durer-web-bind");
  generate_tls_pair(dir.path() / "k.pem", dir.path() / "c.pem", static_cast<std::int64_t>(::time(nullptr)));
  Config config = local_config(&app, dir.path());
  WebServer first(config);
  first.listen();
  config.port = first.port();
  WebServer second(config);
  EXPECT_THROW(second.listen(), std::exception);
  // Exit requested before run: run starts and ends; the halves both run.
  int halves = 0;
  app.startup = [&] { ++halves; };
  app.shutdown = [&] { ++halves; };
  first.request_exit();
  first.run();
  EXPECT_EQ(halves, 2);
}

// A process may end while its server still serves (the service's interrupt before its main
// loop ends it at once): the start-up thread has been joined by then, so none is left ended and
// unjoined. ThreadSanitizer reports such a thread at the exit, and the child's status is then not 0.
TEST(WebServerRun, TheStartUpThreadIsJoinedOnceStartUpEndsWhileTheServerServesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  talvenor::testing::TempDir dir("durer-web-startjoin");
  generate_tls_pair(dir.path() / "k.pem", dir.path() / "c.pem", static_cast<std::int64_t>(::time(nullptr)));
  const std::filesystem::path folder = dir.path();
  EXPECT_EXIT(
      {
        web_app::Application app;
        web_app::Router r;
        r.get("/up", [](web_app::Context&) { return web_app::text_response("up", 200); });
        app.include_router(r);
        app.startup = [] {};
        WebServer server(local_config(&app, folder));
        server.listen();
        std::thread runner([&] { server.run(); });
        IdleTlsClient c;
        c.open(server.port());
        // Answered once the gate opened, which comes after the start-up thread's join.
        const std::string answer = get_over(c, "/up");
        ::_exit(answer == "up" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// An exit requested from another thread at any point of the start (before the run, while the
// start-up half runs, once it has ended): the run returns within a bound each time, after both
// halves.
TEST(WebServerRun, ExitFromAnotherThreadAtAnyPointOfTheStartEndsTheRun) {
  talvenor::testing::TempDir dir("durer-web-startstop");
  generate_tls_pair(dir.path() / "k.pem", dir.path() / "c.pem", static_cast<std::int64_t>(::time(nullptr)));
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    web_app::Application app;
    std::atomic<int> starts{0}, shutdowns{0};
    app.startup = [&] {
      if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a start still under way
      ++starts;
    };
    app.shutdown = [&] { ++shutdowns; };
    WebServer server(local_config(&app, dir.path()));
    server.listen();
    std::promise<void> began;
    std::thread stopper([&] {
      began.get_future().wait();
      if (i % 3 == 2) std::this_thread::yield();
      server.request_exit();
    });
    if (i % 3 == 0) {
      began.set_value();  // the exit may come before the run
    }
    auto ran = std::async(std::launch::async, [&] {
      if (i % 3 != 0) began.set_value();
      server.run();
    });
    if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end after its exit";
      std::_Exit(1);  // the run holds the server: nothing here could end it
    }
    stopper.join();
    ran.get();
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(shutdowns.load(), 1);
  }
}

}  // namespace
}  // namespace talvenor::durer::web_server
