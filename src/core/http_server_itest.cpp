// The app form over TLS against a Beast client: keep-alive, answers given
// later from another thread, the layer's refusals, a WebSocket closed with
// 1001 by a stop.
#include "core/http_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/process.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::core::http_server {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A TLS WebSocket client of the server's "/ws", handshakes done.
struct WsClient {
  explicit WsClient(std::uint16_t port) {
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("localhost", "/ws");
  }
  net::io_context io;
  ssl::context tls{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws{io, tls};
};

class AppForm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new talvenor::testing::TempDir("core-http-app");
    const auto r = run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                "-nodes", "-subj", "/CN=localhost", "-days", "1", "-keyout",
                                (dir->path() / "key.pem").string(), "-out", (dir->path() / "cert.pem").string()},
                               std::chrono::seconds(30));
    ASSERT_TRUE(r.ok()) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  virtual void tune(ServerOptions&) {}

  void SetUp() override {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.tls_certfile = (dir->path() / "cert.pem").string();
    o.tls_keyfile = (dir->path() / "key.pem").string();
    o.max_head_bytes = 2048;
    o.max_body_bytes = 1000;
    o.worker_threads = 2;
    tune(o);
    AppHandlers h;
    h.http = [this](std::shared_ptr<AppRequest> req, AppAnswer answer) {
      Response r{200, {{"Content-Type", "text/plain"}}, req->method + " " + req->target + " " + req->body};
      if (req->target == "/hold") {
        // In progress until the test lets it go.
        const std::lock_guard hold(held_mu);
        held.push_back(std::move(answer));
        return;
      }
      if (req->target == "/stall") {
        // Holds the loop itself until the test lets it go, so that what
        // arrives meanwhile is taken up in one turn.
        std::unique_lock lock(stall_mu);
        stalled = true;
        stall_cv.notify_all();
        stall_cv.wait(lock, [this] { return !stall; });
        stalled = false;
      }
      if (req->target != "/later") {
        answer(std::move(r));
        return;
      }
      // Answered from a thread of its own, as a broadcast's last send does.
      later.emplace_back([answer = std::move(answer), r = std::move(r)]() mutable {
        std::this_thread::sleep_for(20ms);
        answer(std::move(r));
      });
    };
    h.websocket = [this](AppRequest, std::shared_ptr<WebSocketStream> ws) {
      ws->accept([this, ws](std::string error) {
        if (!error.empty()) return;
        ws->read([this, ws](WebSocketStream::Message m) {
          {
            std::lock_guard lock(kinds_mu);
            first_read_kinds.push_back(m.kind);
          }
          kinds_cv.notify_all();
          if (m.data.rfind("timers ", 0) == 0) {
            // Asks for that many long timers in two halves, and tells how
            // long each half took to ask.
            const int n = std::stoi(m.data.substr(7));
            double halves[2];
            for (double& half : halves) {
              const auto t0 = std::chrono::steady_clock::now();
              for (int i = 0; i < n / 2; ++i) ws->run_after(60s, [] {});
              half = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            }
            ws->send_text(std::to_string(halves[0]) + " " + std::to_string(halves[1]), [](std::string) {});
            ws->read([ws](WebSocketStream::Message) {});  // held open until the stop
            return;
          }
          if (m.data.rfind("flood ", 0) == 0) {
            // That many 64 KiB texts to a client that reads none of them.
            const int n = std::stoi(m.data.substr(6));
            for (int i = 0; i < n; ++i) {
              ws->send_text(std::string(64 * 1024, 'f'), [this](std::string error) {
                if (error == "send queue full") ++queue_full;
              });
            }
            ws->read([ws](WebSocketStream::Message) {});  // held open until the stop
            return;
          }
          if (m.data == "close from afar") {
            // Another thread closes, then asks for a timer, while the loop is
            // held here: both reach the loop in that order.
            std::thread other([this, ws] {
              ws->close(1000);
              ws->run_after(0ms, [this] { timer_fired = true; });
            });
            other.join();
            return;
          }
          ws->send_text("echo:" + m.data, [](std::string) {});
          if (m.data == "bye") {
            ws->close(1000);  // while the echo is still being written
            return;
          }
          ws->read([ws](WebSocketStream::Message) {});  // held open until the stop
        });
      });
    };
    server = std::make_unique<HttpServer>(o, h);
    server->start();
  }
  void TearDown() override {
    release_stall();
    answer_held();
    server->stop();
    for (auto& t : later) t.join();
  }
  void answer_held() {
    std::vector<AppAnswer> answers;
    {
      const std::lock_guard hold(held_mu);
      answers.swap(held);
    }
    for (auto& a : answers) a(Response{200, {}, "held"});
  }
  void release_stall() {
    const std::lock_guard lock(stall_mu);
    stall = false;
    stall_cv.notify_all();
  }
  std::size_t held_count() {
    const std::lock_guard hold(held_mu);
    return held.size();
  }

  // A TLS client stream connected to the server.
  struct TlsClient {
    net::io_context io;
    ssl::context tls{ssl::context::tls_client};
    beast::ssl_stream<tcp::socket> stream{io, tls};
    // `tls12`: no tickets come after the handshake, so anything readable is the server's answer.
    explicit TlsClient(std::uint16_t port, bool tls12 = false) {
      if (tls12) SSL_set_max_proto_version(stream.native_handle(), TLS1_2_VERSION);
      stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      // A server that never takes the connection fails the test, not hangs it.
      const timeval bound{5, 0};
      ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      stream.handshake(ssl::stream_base::client);
    }
  };

  static inline talvenor::testing::TempDir* dir = nullptr;
  std::vector<std::thread> later;
  std::atomic<bool> timer_fired{false};
  std::atomic<int> queue_full{0};
  std::mutex kinds_mu;  // guards first_read_kinds; pairs with kinds_cv
  std::condition_variable kinds_cv;
  std::vector<WebSocketStream::ReadKind> first_read_kinds;  // of each WebSocket's first read
  std::mutex stall_mu;  // guards stall and stalled; pairs with stall_cv
  std::condition_variable stall_cv;
  bool stall = true;     // "/stall" holds the loop while set
  bool stalled = false;  // the loop is held
  std::mutex held_mu;  // guards held
  std::vector<AppAnswer> held;  // answers of "/hold" not given yet
  std::unique_ptr<HttpServer> server;
};

TEST_F(AppForm, KeepAliveServesRequestsInTurnOnOneConnection) {
  TlsClient c(server->port());
  beast::flat_buffer buf;
  for (const auto& [method, target, body] : {std::tuple{bhttp::verb::get, "/a?x=%20", ""},
                                             std::tuple{bhttp::verb::post, "/later", "late"},
                                             std::tuple{bhttp::verb::post, "/b", "body"}}) {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "localhost");
    req.body() = body;
    req.prepare_payload();
    bhttp::write(c.stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(c.stream, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), std::string(req.method_string()) + " " + target + " " + body);
    EXPECT_TRUE(res.keep_alive());
  }
  EXPECT_EQ(server->active_connections(), 1u);
}

TEST_F(AppForm, LayerRefusesOversizedHeadsAndBodies) {
  struct Row {
    std::string extra_header;
    std::string body;
    unsigned status;
  } rows[] = {
      {std::string(3000, 'h'), "", 431},
      {"x", std::string(1001, 'b'), 413},
      {"x", std::string(1000, 'b'), 200},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    TlsClient c(server->port());
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/", 11};
    req.set(bhttp::field::host, "localhost");
    req.set("X-Pad", r.extra_header);
    req.body() = r.body;
    req.prepare_payload();
    beast::error_code ec;
    bhttp::write(c.stream, req, ec);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(c.stream, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), r.status);
    if (r.status != 200) {
      EXPECT_EQ(res.body(), reason_phrase(static_cast<int>(r.status)));
      EXPECT_FALSE(res.keep_alive());
    }
  }
}

// Whether `s` has something to read (or was closed) within `wait`.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// One answer's status; 0 when the connection ended without one.
unsigned status_of(beast::ssl_stream<tcp::socket>& stream, bool* keep_alive = nullptr) {
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  beast::error_code ec;
  bhttp::read(stream, buf, res, ec);
  if (ec) return 0;
  if (keep_alive) *keep_alive = res.keep_alive();
  return res.result_int();
}

// A chunk line or a trailer that never ends must not be read for ever: the
// answer comes once its bound is passed, long before the client is through.
TEST_F(AppForm, AnEndlessChunkExtensionOrTrailerIsRefusedAtItsBound) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* what;
    std::string start;  // then 'a' without end
  } rows[] = {
      {"extension", head + "1;e="},
      {"trailer", head + "2\r\n{}\r\n0\r\nX-T: "},
      {"chunk size line", head + "1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TlsClient c(server->port(), true);
    net::write(c.stream, net::buffer(r.start));
    const std::string block(4096, 'a');
    std::size_t sent = 0;
    beast::error_code ec;
    while (sent < 4 * 1024 * 1024 && !readable_within(c.stream.next_layer().native_handle(), 0ms)) {
      net::write(c.stream, net::buffer(block), ec);
      if (ec) break;
      sent += block.size();
      if (sent % (64 * 1024) == 0) readable_within(c.stream.next_layer().native_handle(), 10ms);
    }
    EXPECT_LT(sent, 256u * 1024) << "the server read on";
    bool keep_alive = true;
    EXPECT_EQ(status_of(c.stream, &keep_alive), 400u);
    EXPECT_FALSE(keep_alive);
  }
  // Within the bounds a chunked body with its extension and trailer is served.
  TlsClient c(server->port());
  net::write(c.stream, net::buffer(head + "4;name=value\r\nbody\r\n0\r\nX-T: t\r\n\r\n"));
  EXPECT_EQ(status_of(c.stream), 200u);
}

// A WebSocket's queue is bounded: a client that reads nothing is refused
// further texts instead of making the server hold them.
TEST_F(AppForm, AWebSocketThatDoesNotReadIsRefusedTextsBeyondItsQueue) {
  net::io_context io;
  ssl::context tls{ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<tcp::socket>> ws{io, tls};
  auto& sock = beast::get_lowest_layer(ws);
  sock.open(tcp::v4());
  sock.set_option(net::socket_base::receive_buffer_size(2048));
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.handshake("localhost", "/ws");
  ws.write(net::buffer(std::string("flood 100")));
  const auto until = std::chrono::steady_clock::now() + 5s;
  // 1 MiB queued of 6.4 MiB: the rest refused.
  while (queue_full.load() < 80 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_GE(queue_full.load(), 80);
}

TEST_F(AppForm, WebSocketEchoesAndAStopClosesItWith1001) {
  WsClient client(server->port());
  auto& ws = client.ws;
  ws.write(net::buffer(std::string("hi")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");
  const auto t0 = std::chrono::steady_clock::now();
  server->request_stop();
  beast::error_code ec;
  buf.clear();
  ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, 1001);
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // the grace is 5 s: the close ended it
  EXPECT_EQ(server->active_connections(), 0u);
}

// A browser may end a WebSocket's connection without TLS's closing alert:
// that is the client leaving, not a failed stream.
TEST_F(AppForm, AWebSocketWhosePeerDropsTheTlsStreamReadsAsClosed) {
  {
    WsClient client(server->port());
    auto& ws = client.ws;
    beast::get_lowest_layer(ws).close();
  }
  std::unique_lock lock(kinds_mu);
  ASSERT_TRUE(kinds_cv.wait_for(lock, 5s, [&] { return !first_read_kinds.empty(); }));
  EXPECT_EQ(first_read_kinds[0], WebSocketStream::ReadKind::kClosed);
}

// A send's time-out outlives the send, so a socket that sends often holds
// many timers at once: asking for one more must not cost more the more are
// waiting (the second half of the asks took three times the first when each
// looked at every waiting timer).
TEST_F(AppForm, AskingForATimerCostsTheSameHoweverManyWait) {
  WsClient client(server->port());
  auto& ws = client.ws;
  ws.write(net::buffer(std::string("timers 10000")));
  beast::flat_buffer buf;
  ws.read(buf);
  double first = 0;
  double second = 0;
  ASSERT_EQ(std::sscanf(beast::buffers_to_string(buf.data()).c_str(), "%lf %lf", &first, &second), 2);
  EXPECT_LT(second, 2 * first + 0.005) << "first half " << first << " s, second " << second << " s";
}

// The timers of a client that has gone cannot run their work; a stop does
// not wait for them to come due (these are a minute long).
TEST_F(AppForm, AStopIsNotHeldByTheTimersOfAClientThatLeft) {
  {
    WsClient client(server->port());
    auto& ws = client.ws;
    ws.write(net::buffer(std::string("timers 2")));
    beast::flat_buffer buf;
    ws.read(buf);
    beast::get_lowest_layer(ws).close();
  }
  const auto left = std::chrono::steady_clock::now() + 5s;
  while (server->active_connections() > 0 && std::chrono::steady_clock::now() < left)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->active_connections(), 0u);
  const auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST_F(AppForm, ACloseJustAfterASendComesAfterTheSentText) {
  for (int round = 0; round < 20; ++round) {
    WsClient client(server->port());
    auto& ws = client.ws;
    ws.write(net::buffer(std::string("bye")));
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    ASSERT_FALSE(ec) << "round " << round << ": " << ec.message();
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:bye");
    buf.clear();
    ws.read(buf, ec);
    ASSERT_EQ(ec, websocket::error::closed) << "round " << round << ": " << ec.message();
    EXPECT_EQ(ws.reason().code, 1000);
  }
}

TEST_F(AppForm, ATimerAskedForFromAnotherThreadAfterItsCloseNeverRuns) {
  WsClient client(server->port());
  auto& ws = client.ws;
  ws.write(net::buffer(std::string("close from afar")));
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);
  ASSERT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, 1000);
  // A timer armed off the loop, before the close had run there, would have
  // fired by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(timer_fired.load());
}

// The head bound counts every byte of the head, however it is cut into
// fields (2048 here), and whether it comes in pieces or whole.
TEST_F(AppForm, TheHeadBoundCountsEveryByte) {
  const std::string start = "GET /h HTTP/1.1\r\nHost: localhost\r\n";
  const auto empty_fields = [](int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += "a:\r\n";
    return f;
  };
  struct Row {
    const char* what;
    std::string fields;
    std::size_t piece;  // bytes per write
    unsigned status;
  } rows[] = {
      {"empty fields within the bound", empty_fields(400), 500, 200},
      {"empty fields beyond it", empty_fields(1400), 500, 431},
      {"one long field beyond it", "x: " + std::string(2100, 'v') + "\r\n", 500, 431},
      // One write, one TLS record, read whole at once: the parser takes the
      // head in one step.
      {"empty fields within the bound, whole", empty_fields(400), 4096, 200},
      {"empty fields just beyond it, whole", empty_fields(504), 4096, 431},
      {"one long field beyond it, whole", "x: " + std::string(2100, 'v') + "\r\n", 4096, 431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TlsClient c(server->port());
    const std::string head = start + row.fields + "\r\n";
    if (row.piece >= 4096) {
      ASSERT_LE(head.size(), row.piece);  // whole: one read of the server
    }
    beast::error_code ec;
    for (std::size_t at = 0; at < head.size() && !ec; at += row.piece) {
      net::write(c.stream, net::buffer(head.substr(at, row.piece)), ec);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(status_of(c.stream), row.status);
  }
}

// WebSockets within their share, per user, the rest for requests.
class AppFormBounded : public AppForm {
 protected:
  void tune(ServerOptions& o) override {
    o.max_connections = 6;
    o.max_websockets = 4;
    o.max_websockets_per_user = 2;
    o.peer_user = [this](int) -> std::optional<std::uint32_t> { return user.load(); };
    o.warning_log = [this](const std::string&, const std::string& line) {
      const std::lock_guard hold(mu);
      warnings.push_back(line);
    };
    more(o);
  }
  virtual void more(ServerOptions&) {}

  struct WsClient {
    net::io_context io;
    ssl::context tls{ssl::context::tls_client};
    websocket::stream<beast::ssl_stream<tcp::socket>> ws{io, tls};
    // The upgrade's status: 101 when accepted.
    unsigned open(std::uint16_t port) {
      beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      ws.next_layer().handshake(ssl::stream_base::client);
      // The asynchronous handshake hands over a declining answer too.
      websocket::response_type res;
      ws.async_handshake(res, "localhost", "/ws", [](beast::error_code) {});
      io.run();
      return res.result_int();
    }
    std::string echo(const std::string& text) {
      ws.write(net::buffer(text));
      beast::flat_buffer buf;
      ws.read(buf);
      return beast::buffers_to_string(buf.data());
    }
  };
  unsigned open_as(std::uint32_t uid, std::unique_ptr<WsClient>& out) {
    user = uid;
    out = std::make_unique<WsClient>();
    return out->open(server->port());
  }
  std::string get(const std::string& target) {
    TlsClient c(server->port());
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "localhost");
    req.keep_alive(false);
    bhttp::write(c.stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(c.stream, buf, res);
    return res.body();
  }
  // Whether the server closes the socket within `wait` (what it sends, such
  // as TLS session tickets, is skipped).
  static bool closed_within(tcp::socket& s, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      if (::recv(s.native_handle(), buf, sizeof buf, 0) <= 0) return true;
    }
  }
  std::vector<std::string> warnings_copy() {
    const std::lock_guard hold(mu);
    return warnings;
  }

  std::atomic<std::uint32_t> user{0};
  std::mutex mu;
  std::vector<std::string> warnings;
};

TEST_F(AppFormBounded, WebSocketsStayWithinTheirShareAndEachUsersPart) {
  std::unique_ptr<WsClient> a1, a2, a3, b1, b2, c1;
  EXPECT_EQ(open_as(1, a1), 101u);
  EXPECT_EQ(open_as(1, a2), 101u);
  // User 1 holds its part: refused, and as often as it tries, logged once.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(open_as(1, a3), 403u);
  EXPECT_EQ(open_as(2, b1), 101u);
  EXPECT_EQ(open_as(2, b2), 101u);
  EXPECT_EQ(open_as(3, c1), 403u);  // the share is full, though user 3 has none
  EXPECT_EQ(open_as(3, c1), 403u);
  EXPECT_EQ(a1->echo("still"), "echo:still");
  // Requests keep the rest of the slots.
  EXPECT_EQ(get("/a"), "GET /a ");
  EXPECT_EQ(get("/b"), "GET /b ");
  EXPECT_EQ(warnings_copy(), (std::vector<std::string>{"WebSocket refused: user 1 holds 2, the most one user may",
                                                       "WebSocket refused: 4 open, the most allowed"}));

  // A WebSocket that closes frees its slot for another user.
  a2->ws.close(websocket::close_code::normal);
  beast::flat_buffer buf;
  beast::error_code ec;
  a2->ws.read(buf, ec);
  unsigned status = 0;
  for (int i = 0; i < 100 && (status = open_as(3, c1)) != 101u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status, 101u);
  EXPECT_EQ(c1->echo("in"), "echo:in");
  // User 1's count fell: its next refusal is logged again.
  EXPECT_EQ(open_as(1, a3), 403u);
  const auto warnings = warnings_copy();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings.back(), "WebSocket refused: 4 open, the most allowed");
}

// With every slot taken, an idle connection gives way; a WebSocket never does.
TEST_F(AppFormBounded, AFullServerPushesOutTheIdleConnectionNotAWebSocket) {
  std::vector<std::unique_ptr<WsClient>> sockets(4);
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_EQ(open_as(i, sockets[i]), 101u);
  TlsClient idle1(server->port());
  TlsClient idle2(server->port());
  for (int i = 0; i < 100 && server->active_connections() < 6; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->active_connections(), 6u);
  EXPECT_EQ(get("/x"), "GET /x ");
  EXPECT_TRUE(closed_within(idle1.stream.next_layer(), 2000ms));  // the first to wait went
  EXPECT_FALSE(closed_within(idle2.stream.next_layer(), 100ms));
  for (std::size_t i = 0; i < sockets.size(); ++i) EXPECT_EQ(sockets[i]->echo("x"), "echo:x") << i;
}

// Root and the console's user (1000 here).
bool root_or_1000(const std::optional<std::uint32_t>& u) { return u && (*u == 0 || *u == 1000); }

// Users with reserved room (0 and 1000 here, as root and the console's
// user): two others together fill only their own part of the share.
class AppFormReserved : public AppFormBounded {
 protected:
  void more(ServerOptions& o) override {
    o.max_connections = 8;
    o.max_websockets = 6;
    o.max_websockets_unreserved = 2;
    o.reserved_user = root_or_1000;
  }
};

TEST_F(AppFormReserved, TwoOtherUsersCannotLockOutRootOrTheConsoleUser) {
  std::vector<std::unique_ptr<WsClient>> held(6);
  std::unique_ptr<WsClient> refused;
  EXPECT_EQ(open_as(7, held[0]), 101u);
  EXPECT_EQ(open_as(8, held[1]), 101u);
  EXPECT_EQ(open_as(8, refused), 403u);  // the others' part is full
  EXPECT_EQ(open_as(9, refused), 403u);
  EXPECT_EQ(open_as(0, held[2]), 101u);
  EXPECT_EQ(open_as(0, held[3]), 101u);
  EXPECT_EQ(open_as(1000, held[4]), 101u);
  EXPECT_EQ(open_as(1000, held[5]), 101u);
  EXPECT_EQ(held[4]->echo("console"), "echo:console");
  const auto warnings = warnings_copy();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "WebSocket refused: users without reserved room hold 2, the most they may; user 8 has none");
}

// Plain connections of one user within a share of their own; a head begun
// and not finished counts as waiting and ends with 408 at its deadline.
class AppFormShared : public AppFormBounded {
 protected:
  void more(ServerOptions& o) override {
    o.max_connections = 4;
    o.max_connections_per_user = 2;
    o.head_timeout = 1500ms;
  }
  // A client that has sent the first line of a head and nothing more.
  std::unique_ptr<TlsClient> partial_as(std::uint32_t uid) {
    user = uid;
    auto c = std::make_unique<TlsClient>(server->port());
    net::write(c->stream, net::buffer(std::string("GET /v HTTP/1.1\r\n")));
    return c;
  }
  std::string get_as(std::uint32_t uid, const std::string& target) {
    user = uid;
    return get(target);
  }
  void wait_for_connections(std::size_t n) {
    for (int i = 0; i < 400 && server->active_connections() != n; ++i) std::this_thread::sleep_for(5ms);
  }
};

TEST_F(AppFormShared, AUserBeyondItsSharePushesOutItsOwnOrIsRefused) {
  auto a1 = partial_as(1);
  auto a2 = partial_as(1);
  wait_for_connections(2);
  // User 1's third pushes out its own oldest, not another user's.
  auto b1 = partial_as(2);
  wait_for_connections(3);
  auto a3 = partial_as(1);
  EXPECT_TRUE(closed_within(a1->stream.next_layer(), 2000ms));
  EXPECT_FALSE(closed_within(b1->stream.next_layer(), 100ms));
  // User 1 holding two WebSockets, which never wait, has no room left.
  a2.reset();
  a3.reset();
  wait_for_connections(1);
  std::unique_ptr<WsClient> w1, w2;
  ASSERT_EQ(open_as(1, w1), 101u);
  ASSERT_EQ(open_as(1, w2), 101u);
  for (int i = 0; i < 3; ++i) {
    user = 1;
    EXPECT_THROW(TlsClient refused(server->port()), std::exception);
  }
  EXPECT_EQ(get_as(2, "/other"), "GET /other ");
  EXPECT_EQ(warnings_copy(), std::vector<std::string>{"Connection refused: user 1 holds 2, the most one user may"});
}

TEST_F(AppFormShared, AnUnfinishedHeadGivesWayAndEndsWith408) {
  // Partial heads of four users fill every slot: a newcomer still gets in.
  std::vector<std::unique_ptr<TlsClient>> partial;
  for (std::uint32_t u = 1; u <= 4; ++u) partial.push_back(partial_as(u));
  wait_for_connections(4);
  EXPECT_EQ(get_as(5, "/in"), "GET /in ");
  // The rest end at the head's deadline with 408, not at the idle time-out.
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t timed_out = 0;
  for (auto& c : partial) {
    bool keep_alive = true;
    const unsigned status = status_of(c->stream, &keep_alive);
    if (status == 0) continue;  // the one that gave way
    EXPECT_EQ(status, 408u);
    EXPECT_FALSE(keep_alive);
    ++timed_out;
  }
  EXPECT_EQ(timed_out, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // A connection that has sent nothing is not held to the head's deadline.
  user = 6;
  TlsClient quiet(server->port());
  EXPECT_FALSE(closed_within(quiet.stream.next_layer(), 800ms));
}

// A stop racing newcomers that push out partial heads: it ends in its bound
// with every connection (and each user's count) gone.
TEST_F(AppFormShared, AStopRacingPartialHeadsAndNewcomersEndsEveryConnection) {
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<TlsClient>> partial;
    for (std::uint32_t u = 1; u <= 4; ++u) partial.push_back(partial_as(u));
    std::thread newcomers([&] {
      for (int i = 0; i < 4; ++i) {
        try {
          TlsClient c(server->port());
          net::write(c.stream, net::buffer(std::string("GET /n HTTP/1.1\r\n")));
        } catch (const std::exception&) {
          // refused or closed by the stop: either is an outcome
        }
      }
    });
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    const auto t0 = std::chrono::steady_clock::now();
    server->stop();
    newcomers.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << round;
    EXPECT_EQ(server->active_connections(), 0u) << round;
    SetUp();  // a fresh server for the next round; TearDown stops the last
  }
}

// One user far beyond its share, all upgrading at once: the newcomers keep
// pushing out connections whose upgrade is already on its way. Every wait of
// these clients is bounded, so a server that stops taking connections fails
// the test rather than hanging it.
class AppFormCrowded : public AppFormShared {
 protected:
  void more(ServerOptions& o) override {
    o.max_connections = 8;
    o.max_connections_per_user = 3;
    o.head_timeout = 10s;
  }
  static inline const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  // A TLS 1.3 client whose handshake the test takes step by step: OpenSSL
  // reads and writes memory, and the test moves the bytes.
  struct SteppedClient {
    explicit SteppedClient(std::uint16_t port) {
      socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      ssl = SSL_new(ctx);
      SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
      SSL_set_connect_state(ssl);
    }
    ~SteppedClient() {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    }
    // The handshake as far as what was taken in lets it go: 1 when done.
    int step() {
      const int r = SSL_connect(ssl);
      return r == 1 ? 1 : SSL_get_error(ssl, r);
    }
    // What OpenSSL wrote, in one write.
    void send() {
      std::string out(static_cast<std::size_t>(BIO_ctrl_pending(SSL_get_wbio(ssl))), '\0');
      if (out.empty()) return;
      BIO_read(SSL_get_wbio(ssl), out.data(), static_cast<int>(out.size()));
      beast::error_code ec;
      net::write(socket, net::buffer(out), ec);
    }
    // What the server sent within `quiet` of the last byte, handed to
    // OpenSSL; false once the server has closed.
    bool take(std::chrono::milliseconds quiet) {
      char buf[16384];
      while (readable_within(socket.native_handle(), quiet)) {
        const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
        if (n <= 0) return false;
        BIO_write(SSL_get_rbio(ssl), buf, static_cast<int>(n));
      }
      return true;
    }
    // The whole handshake, each wait for the server at most `bound`.
    bool handshake(std::chrono::milliseconds bound) {
      for (;;) {
        const int r = step();
        send();
        if (r == 1) return true;
        if (r != SSL_ERROR_WANT_READ || !readable_within(socket.native_handle(), bound) || !take(0ms)) return false;
      }
    }
    // The answer's head, each wait at most `bound`; empty when none came.
    std::string answer_head(std::chrono::milliseconds bound) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !readable_within(socket.native_handle(), bound) ||
            !take(0ms))
          return {};
      }
      return in;
    }
    net::io_context io;
    tcp::socket socket{io};
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
  };
  bool wait_stalled() {
    std::unique_lock lock(stall_mu);
    return stall_cv.wait_for(lock, 5s, [this] { return stalled; });
  }
  // Whether a newcomer of `uid` is taken (counted) within two seconds.
  bool takes_one_more(std::uint32_t uid, std::vector<std::unique_ptr<tcp::socket>>& kept, net::io_context& io) {
    const std::size_t before = server->active_connections();
    user = uid;
    kept.push_back(std::make_unique<tcp::socket>(io));
    kept.back()->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    wait_for_connections(before + 1);
    return server->active_connections() == before + 1;
  }
  // Opens, upgrades, reads the answer and closes, again and again until `until`.
  void upgrade_until(std::chrono::steady_clock::time_point until, std::atomic<int>& answered) {
    while (std::chrono::steady_clock::now() < until) {
      SteppedClient c(server->port());
      if (!c.handshake(2000ms)) continue;  // pushed out, or refused
      SSL_write(c.ssl, upgrade.data(), static_cast<int>(upgrade.size()));
      c.send();
      if (!c.answer_head(2000ms).empty()) ++answered;
    }
  }
};

// However connections give way while their upgrade is handed over, the
// counts come back to nothing: afterwards a full max_connections of
// newcomers is taken, and a full server still makes room by pushing out the
// one that has waited longest.
TEST_F(AppFormCrowded, GivingWayWhileUpgradingLeavesEverySlotFree) {
  net::io_context io;
  // First, a connection's handshake ends with its upgrade read along with
  // it, while a newcomer of the same user, beyond its share, comes in a
  // moment later and pushes it out: its head may be on its way to the
  // upgrade when it gives way. The newcomer's moment varies by round, as
  // how long the end of a handshake takes varies with the machine.
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    wait_for_connections(0);
    {
      std::vector<std::unique_ptr<tcp::socket>> probe;
      ASSERT_TRUE(takes_one_more(7, probe, io));
    }
    wait_for_connections(0);
    user = 1;
    SteppedClient first(server->port());
    ASSERT_EQ(first.step(), SSL_ERROR_WANT_READ);
    first.send();  // its hello
    wait_for_connections(1);
    SteppedClient second(server->port());
    SteppedClient third(server->port());
    ASSERT_TRUE(second.handshake(2000ms));
    ASSERT_TRUE(third.handshake(2000ms));
    wait_for_connections(3);
    ASSERT_TRUE(readable_within(first.socket.native_handle(), 2000ms));
    ASSERT_TRUE(first.take(20ms));  // the server's answer, not looked at yet
    user = 2;
    SteppedClient staller(server->port());
    ASSERT_TRUE(staller.handshake(2000ms));
    {
      const std::lock_guard lock(stall_mu);
      stall = true;
    }
    const std::string stall_request = "GET /stall HTTP/1.1\r\nHost: localhost\r\n\r\n";
    SSL_write(staller.ssl, stall_request.data(), static_cast<int>(stall_request.size()));
    staller.send();
    ASSERT_TRUE(wait_stalled());
    ASSERT_EQ(first.step(), 1);
    ASSERT_EQ(SSL_write(first.ssl, upgrade.data(), static_cast<int>(upgrade.size())), static_cast<int>(upgrade.size()));
    first.send();  // the end of its handshake and its upgrade, in one write
    user = 1;
    release_stall();
    std::this_thread::sleep_for(std::chrono::microseconds(16 * (round % 25)));
    tcp::socket newcomer(io);
    newcomer.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
    EXPECT_NE(staller.answer_head(2000ms).find(" 200 "), std::string::npos);
  }
  // Then a crowd of that user, each upgrading.
  std::atomic<int> answered{0};
  const auto until = std::chrono::steady_clock::now() + 3s;
  user = 1;
  std::vector<std::thread> crowd;
  for (int i = 0; i < 16; ++i) crowd.emplace_back([&] { upgrade_until(until, answered); });
  for (auto& t : crowd) t.join();
  EXPECT_GT(answered.load(), 0);

  wait_for_connections(0);
  ASSERT_EQ(server->active_connections(), 0u);
  std::vector<std::unique_ptr<tcp::socket>> newcomers;
  for (std::uint32_t u = 1; u <= 8; ++u) ASSERT_TRUE(takes_one_more(u, newcomers, io)) << u;
  // Full: one more pushes out the first, which has waited longest.
  user = 9;
  tcp::socket ninth(io);
  ninth.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server->port()));
  EXPECT_TRUE(closed_within(*newcomers[0], 2000ms));
  EXPECT_FALSE(closed_within(*newcomers[1], 100ms));
  wait_for_connections(8);
  EXPECT_EQ(server->active_connections(), 8u);
}

// Users with reserved room (0 and 1000) among plain connections, and bodies
// held to a pace.
class AppFormUnreserved : public AppFormShared {
 protected:
  void more(ServerOptions& o) override {
    o.max_connections = 6;
    o.max_connections_per_user = 2;
    o.max_connections_unreserved = 4;
    o.reserved_user = root_or_1000;
    o.head_timeout = 800ms;
    o.body_timeout = 800ms;
    o.min_body_bytes_per_second = 1000;
    o.now = [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew_seconds.load()); };
  }
  // A request whose handler answers only when the test lets it.
  std::unique_ptr<TlsClient> busy_as(std::uint32_t uid) {
    user = uid;
    const std::size_t before = held_count();
    auto c = std::make_unique<TlsClient>(server->port());
    net::write(c->stream, net::buffer(std::string("GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    for (int i = 0; i < 400 && held_count() == before; ++i) std::this_thread::sleep_for(5ms);
    return c;
  }
  // A whole head and the first byte of its 500-byte body.
  std::unique_ptr<TlsClient> body_as(std::uint32_t uid) {
    user = uid;
    auto c = std::make_unique<TlsClient>(server->port());
    net::write(c->stream, net::buffer(std::string("POST /b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 500\r\n\r\nx")));
    return c;
  }
  std::vector<std::string> warnings_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& w : warnings_copy())
      if (w.rfind(prefix, 0) == 0) out.push_back(w);
    return out;
  }
  std::atomic<int> skew_seconds{0};  // added to the clock of the per-user line bounds
};

TEST_F(AppFormUnreserved, OthersRequestsInProgressLeaveRoomForRootAndTheConsoleUser) {
  std::vector<std::unique_ptr<TlsClient>> busy;
  for (const std::uint32_t uid : {7u, 7u, 8u, 8u}) busy.push_back(busy_as(uid));
  ASSERT_EQ(held_count(), 4u);
  // A third user without reserved room finds none of theirs to push out.
  for (int i = 0; i < 2; ++i) {
    user = 9;
    EXPECT_THROW(TlsClient refused(server->port()), std::exception);
  }
  EXPECT_EQ(get_as(0, "/root"), "GET /root ");
  EXPECT_EQ(get_as(1000, "/console"), "GET /console ");
  EXPECT_EQ(warnings_copy(), std::vector<std::string>{
                                 "Connection refused: users without reserved room hold 4, the most they may; user 9 has none"});
  answer_held();
  for (auto& c : busy) EXPECT_EQ(status_of(c->stream), 200u);
}

// A body below its pace ends with 408 at its deadline; one at its pace is
// read through, past that deadline.
TEST_F(AppFormUnreserved, ABodyBelowItsPaceEndsWith408AndOneAtItIsRead) {
  struct Row {
    const char* what;
    std::size_t length;
    std::size_t step;  // bytes sent each 100 ms
    unsigned status;
  } rows[] = {{"a byte each 100 ms", 500, 1, 408u}, {"100 bytes each 100 ms", 900, 100, 200u}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    user = 7;
    TlsClient c(server->port(), /*tls12=*/true);  // anything readable is the answer
    net::write(c.stream, net::buffer("POST /b HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                     std::to_string(row.length) + "\r\n\r\n"));
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < row.length; sent += row.step) {
      pollfd p{c.stream.next_layer().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // answered early
      beast::error_code ec;
      net::write(c.stream, net::buffer(std::string(row.step, 'b')), ec);
      if (ec) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status_of(c.stream), row.status);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (row.status == 408u) {
      EXPECT_GE(took, 700ms);
      EXPECT_LT(took, 2500ms);
    } else {
      EXPECT_GE(took, 800ms);  // longer than the bare deadline
    }
  }
  EXPECT_EQ(warnings_starting("Request timed out").size(), 1u);
}

// Bodies in progress count as waiting: with every slot taken by them, a
// newcomer pushes out the one that has waited longest; the rest end at their
// deadline.
TEST_F(AppFormUnreserved, ABodyInProgressGivesWayToANewcomer) {
  std::vector<std::unique_ptr<TlsClient>> bodies;
  for (const std::uint32_t uid : {7u, 8u, 0u, 0u, 1000u, 1000u}) {
    bodies.push_back(body_as(uid));
    for (int i = 0; i < 400 && server->active_connections() != bodies.size(); ++i) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server->active_connections(), 6u);
  EXPECT_EQ(get_as(9, "/in"), "GET /in ");
  std::vector<unsigned> statuses;
  for (auto& c : bodies) statuses.push_back(status_of(c->stream));
  EXPECT_EQ(statuses, (std::vector<unsigned>{0u, 408u, 408u, 408u, 408u, 408u}));
}

// A peer's time-out is a warning, once per user and minute, and the next one
// tells how many were not written.
TEST_F(AppFormUnreserved, AnUnfinishedHeadIsAWarningOncePerUserAndMinute) {
  std::vector<std::unique_ptr<TlsClient>> heads;
  for (const std::uint32_t uid : {7u, 7u, 8u}) heads.push_back(partial_as(uid));
  for (auto& c : heads) EXPECT_EQ(status_of(c->stream), 408u);
  const std::string line = "Request timed out: the head did not end in time";
  EXPECT_EQ(warnings_starting(line), (std::vector<std::string>{line, line}));
  skew_seconds = 61;
  auto again = partial_as(7);
  EXPECT_EQ(status_of(again->stream), 408u);
  const auto lines = warnings_starting(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], line + " (1 more of user 7 not written)");
}

}  // namespace
}  // namespace talvenor::core::http_server
