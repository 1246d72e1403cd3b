// The app form over TLS against a Beast client: keep-alive, answers given
// later from another thread, the layer's refusals, a WebSocket closed with
// 1001 by a stop.
#include "core/http_server.h"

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
    server->stop();
    for (auto& t : later) t.join();
  }

  // A TLS client stream connected to the server.
  struct TlsClient {
    net::io_context io;
    ssl::context tls{ssl::context::tls_client};
    beast::ssl_stream<tcp::socket> stream{io, tls};
    explicit TlsClient(std::uint16_t port) {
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
  std::mutex kinds_mu;  // guards first_read_kinds; pairs with kinds_cv
  std::condition_variable kinds_cv;
  std::vector<WebSocketStream::ReadKind> first_read_kinds;  // of each WebSocket's first read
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

// WebSockets within their share, per user, the rest for requests.
class AppFormBounded : public AppForm {
 protected:
  void tune(ServerOptions& o) override {
    o.max_connections = 6;
    o.max_websockets = 4;
    o.max_websockets_per_user = 2;
    o.peer_user = [this](int) -> std::optional<std::uint32_t> { return user.load(); };
    o.error_log = [this](const std::string&, const std::string& line) {
      const std::lock_guard hold(mu);
      errors.push_back(line);
    };
  }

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
  std::vector<std::string> errors_copy() {
    const std::lock_guard hold(mu);
    return errors;
  }

  std::atomic<std::uint32_t> user{0};
  std::mutex mu;
  std::vector<std::string> errors;
};

TEST_F(AppFormBounded, WebSocketsStayWithinTheirShareAndEachUsersPart) {
  std::unique_ptr<WsClient> a1, a2, a3, b1, b2, c1;
  EXPECT_EQ(open_as(1, a1), 101u);
  EXPECT_EQ(open_as(1, a2), 101u);
  EXPECT_EQ(open_as(1, a3), 403u);  // user 1 holds its part
  EXPECT_EQ(open_as(2, b1), 101u);
  EXPECT_EQ(open_as(2, b2), 101u);
  EXPECT_EQ(open_as(3, c1), 403u);  // the share is full, though user 3 has none
  EXPECT_EQ(a1->echo("still"), "echo:still");
  // Requests keep the rest of the slots.
  EXPECT_EQ(get("/a"), "GET /a ");
  EXPECT_EQ(get("/b"), "GET /b ");
  const auto errors = errors_copy();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "WebSocket refused: user 1 holds 2, the most one user may");

  // A WebSocket that closes frees its slot for another user.
  a2->ws.close(websocket::close_code::normal);
  beast::flat_buffer buf;
  beast::error_code ec;
  a2->ws.read(buf, ec);
  unsigned status = 0;
  for (int i = 0; i < 100 && (status = open_as(3, c1)) != 101u; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status, 101u);
  EXPECT_EQ(c1->echo("in"), "echo:in");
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

}  // namespace
}  // namespace talvenor::core::http_server
