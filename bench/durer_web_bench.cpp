// The web layer of the local HTTPS service, each beside its yardstick in the
// same run, the two alternating in one loop so load on the machine weighs on
// both alike (the counters give the yardstick and the ratio):
//   GET /v1/info over one kept-alive loopback TLS connection  vs  a bare Beast
//     responder answering the same bytes on the same loopback, with the same
//     client (`over_bare`, mean and p99)
//   a 1 KiB event broadcast to 1, 10 and 100 event WebSocket clients until
//     every client has it  vs  the same text written directly to each of as
//     many bare Beast WebSockets (`over_direct`)
//   100 broadcast_error_sync notices and the flush that sends them  vs  100
//     pushes on a locked deque and a flush popping each and making its report,
//     time stamp included
//     (`over_deque`)
//   validate_body of a 2 KiB request body  vs  nlohmann's parse of it
//     (`over_parse`)
//   a session's start, consent page and finish, each  vs  GET /v1/info on the
//     same connection (`rate_of_info`: its request rate over info's)
// The application is built as create_app builds it (same layers), with the
// info, session and event routers; the event socket's caps are raised for
// 100 clients of one user.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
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

#include "core/http_client.h"
#include "core/pytext.h"
#include "core/transport_guard_fake.h"
#include "durer/web/api_events.h"
#include "durer/web/api_info.h"
#include "durer/web/api_session.h"
#include "durer/web/api_talvenor.h"
#include "durer/web/app.h"
#include "durer/config.h"
#include "durer/config_fake.h"
#include "durer/web/error_broadcaster.h"
#include "durer/web/web_server.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
using durer::web_app::Json;
namespace web_app = durer::web_app;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "https://console.invalid";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}

// The service's application on its HTTPS server, on a thread of its own.
struct Rig {
  durer::testing::ScopedSettingsReset reset;
  testing::TempDir dir{"durer-web-bench"};
  web_app::Application app;
  std::unique_ptr<durer::web_server::WebServer> server;
  std::thread thread;
  std::string base;

  Rig() {
    durer::set_environment_overlay({{"DURER_BACKEND_JWKS_URL", "https://keys.invalid/jwks"},
                                    {"DURER_ALLOWED_ORIGINS", Json::array({kOrigin}).dump()}});
    durer::api_events::detail::reset_connections();
    durer::error_broadcaster::detail::reset_pending();
    durer::generate_tls_pair(dir.path() / "key.pem", dir.path() / "cert.pem",
                             static_cast<std::int64_t>(std::time(nullptr)));
    web_app::CorsConfig cors;
    cors.allow_origins = {kOrigin};
    app.add_layer(durer::cors_layer(cors));
    app.add_layer(durer::private_network_access_layer());
    app.add_layer(durer::error_broadcast_layer());
    app.include_router(durer::api_info::router(), "/v1");
    app.include_router(durer::api_session::router(), "/v1");
    app.include_router(durer::api_events::router(), "/v1");
    durer::web_server::Config config;
    config.application = &app;
    config.port = 0;
    config.keyfile = (dir.path() / "key.pem").string();
    config.certfile = (dir.path() / "cert.pem").string();
    config.max_connections = 256;
    config.max_websockets = 128;
    config.max_websockets_per_user = 128;
    server = std::make_unique<durer::web_server::WebServer>(config);
    server->listen();
    base = "https://127.0.0.1:" + std::to_string(server->port());
    thread = std::thread([this] { server->run(); });
  }
  ~Rig() {
    server->request_exit();
    thread.join();
    durer::api_events::detail::reset_connections();
  }
  std::string cert() const { return (dir.path() / "cert.pem").string(); }
  std::string key() const { return (dir.path() / "key.pem").string(); }
};

Rig& rig() {
  static Rig r;
  return r;
}

std::unique_ptr<core::http::Session> session() {
  auto s = std::make_unique<core::http::Session>(std::make_shared<core::RecordingTransportGuard>());
  s->verify = false;  // the loopback server's own self-signed certificate
  s->trust_env = false;
  s->proxy = "";
  return s;
}

core::http::Response call(core::http::Session& s, const std::string& url, const std::string& method = "GET",
                          const std::string& body = "") {
  core::http::RequestOptions o;
  o.timeout = core::http::Seconds(10);
  o.allow_redirects = false;
  o.headers.set("Origin", kOrigin);
  if (!body.empty()) {
    o.data = body;
    o.headers.set("Content-Type", "application/json");
  }
  return s.request(method, url, o);
}

// --- /v1/info against a bare responder ---

// Answers every request on each connection it takes with one fixed answer,
// over TLS, synchronously, until the client goes.
class BareResponder {
 public:
  BareResponder(const Rig& r, std::string content_type, std::string body)
      : content_type_(std::move(content_type)), body_(std::move(body)) {
    tls_.use_certificate_chain_file(r.cert());
    tls_.use_private_key_file(r.key(), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~BareResponder() {
    stop_ = true;
    beast::error_code ec;
    // Wakes the accept with a connection that is closed at once.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    poke.close(ec);
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void serve() {
    while (!stop_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      socket.set_option(tcp::no_delay(true), ec);
      beast::ssl_stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buffer;
      for (;;) {
        bhttp::request<bhttp::string_body> req;
        bhttp::read(stream, buffer, req, ec);
        if (ec) break;
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, content_type_);
        res.set(bhttp::field::access_control_allow_origin, kOrigin);
        res.set(bhttp::field::vary, "Origin");
        res.keep_alive(req.keep_alive());
        res.body() = body_;
        res.prepare_payload();
        bhttp::write(stream, res, ec);
        if (ec || !req.keep_alive()) break;
      }
    }
  }

  std::string content_type_;
  std::string body_;
  net::io_context io_;
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_InfoOverTls(benchmark::State& state) {
  Rig& r = rig();
  auto s = session();
  const auto first = call(*s, r.base + "/v1/info");
  if (first.status_code != 200) return state.SkipWithError("GET /v1/info failed");
  const std::string type = first.headers.get("Content-Type").value_or("application/json");
  BareResponder bare(r, type, first.content);
  auto b = session();
  if (call(*b, bare.url() + "/v1/info").content != first.content) return state.SkipWithError("the bare answer differs");
  std::vector<double> ours;
  std::vector<double> theirs;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto a = call(*s, r.base + "/v1/info");
    const double one = seconds_since(start);
    start = Clock::now();
    const auto y = call(*b, bare.url() + "/v1/info");
    theirs.push_back(seconds_since(start));
    if (a.status_code != 200 || y.status_code != 200) return state.SkipWithError("a request failed");
    ours.push_back(one);
    state.SetIterationTime(one);
  }
  const auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  state.counters["bare_us"] = sum(theirs) / static_cast<double>(theirs.size()) * 1e6;
  state.counters["over_bare"] = sum(ours) / sum(theirs);
  state.counters["p99_us"] = p99(ours) * 1e6;
  state.counters["bare_p99_us"] = p99(theirs) * 1e6;
  state.counters["p99_over_bare"] = p99(ours) / p99(theirs);
}
BENCHMARK(BM_InfoOverTls)->Unit(benchmark::kMicrosecond)->UseManualTime();

// --- a broadcast against direct writes ---

using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

// WebSocket clients on one loop of their own, counting the texts they get.
class Clients {
 public:
  // Connects (TLS, handshake) `n` clients to `port` at `path`.
  Clients(std::uint16_t port, std::size_t n, const std::string& path) {
    for (std::size_t i = 0; i < n; ++i) {
      auto ws = std::make_unique<WsStream>(io_, tls_);
      beast::get_lowest_layer(*ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
      ws->next_layer().handshake(ssl::stream_base::client);
      ws->handshake("localhost", path);
      streams_.push_back(std::move(ws));
      buffers_.emplace_back();
    }
    for (std::size_t i = 0; i < n; ++i) read(i);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Clients() {
    net::post(io_, [this] {
      for (auto& ws : streams_) beast::get_lowest_layer(*ws).close();
    });
    thread_.join();
  }
  // Waits until `total` texts have come in all (bounded: false on a stall).
  bool wait_for(std::size_t total) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_ >= total; });
  }
  std::size_t got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  void read(std::size_t i) {
    streams_[i]->async_read(buffers_[i], [this, i](beast::error_code ec, std::size_t) {
      if (ec) return;
      buffers_[i].consume(buffers_[i].size());
      {
        std::lock_guard lock(mu_);
        ++got_;
      }
      cv_.notify_all();
      read(i);
    });
  }

  net::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  std::vector<std::unique_ptr<WsStream>> streams_;
  std::vector<beast::flat_buffer> buffers_;
  std::mutex mu_;  // guards got_; pairs with cv_
  std::condition_variable cv_;
  std::size_t got_ = 0;
  std::thread thread_;
};

// Bare Beast WebSockets, accepted over TLS. Their writes run on a loop
// thread of their own, as the server's do, so both sides pay the one hop
// from the caller to the writer.
class DirectSockets {
 public:
  explicit DirectSockets(const Rig& r) {
    tls_.use_certificate_chain_file(r.cert());
    tls_.use_private_key_file(r.key(), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
  }
  ~DirectSockets() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Accepts `n` on a thread while `connect` connects them, then starts the
  // writing loop.
  template <typename Connect>
  auto accept_while(std::size_t n, Connect connect) {
    std::thread t([this, n] {
      for (std::size_t i = 0; i < n; ++i) {
        tcp::socket socket(io_);
        acceptor_.accept(socket);
        socket.set_option(tcp::no_delay(true));
        auto ws = std::make_unique<WsStream>(std::move(socket), tls_);
        ws->next_layer().handshake(ssl::stream_base::server);
        ws->accept();
        ws->text(true);
        streams_.push_back(std::move(ws));
      }
    });
    auto made = connect();
    t.join();
    thread_ = std::thread([this] { io_.run(); });
    return made;
  }
  // Writes `text` to each socket in turn, on the loop; `done` after the last.
  void write_all(const std::string& text, std::function<void()> done) {
    net::post(io_, [this, &text, done = std::move(done)]() mutable { write_from(0, text, std::move(done)); });
  }

 private:
  void write_from(std::size_t i, const std::string& text, std::function<void()> done) {
    if (i == streams_.size()) return done();
    streams_[i]->async_write(net::buffer(text), [this, i, &text, done = std::move(done)](beast::error_code,
                                                                                            std::size_t) mutable {
      write_from(i + 1, text, std::move(done));
    });
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  ssl::context tls_{ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::vector<std::unique_ptr<WsStream>> streams_;
  std::thread thread_;
};

void BM_Broadcast1KiB(benchmark::State& state) {
  Rig& r = rig();
  const auto n = static_cast<std::size_t>(state.range(0));
  // The clients of an earlier run of this function are gone first.
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (r.server->connection_count() > 0 && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  durer::api_events::detail::reset_connections();
  Clients ours(r.server->port(), n, "/v1/events");
  if (!ours.wait_for(n)) return state.SkipWithError("greetings did not come");  // one greeting each
  DirectSockets direct(r);
  auto theirs = direct.accept_while(n, [&] { return std::make_unique<Clients>(direct.port(), n, "/"); });
  const Json data = {{"source", "bench"}, {"payload", std::string(1000, 'x')}};
  const std::string text =
      core::pytext::dumps(Json{{"type", "bench"}, {"data", data}, {"timestamp", durer::api_events::timestamp_now()}});
  std::size_t ours_expected = ours.got();
  std::size_t theirs_expected = 0;
  double ours_s = 0;
  double theirs_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::promise<void> sent;
    durer::api_events::broadcast_event("bench", data, [&] { sent.set_value(); });
    ours_expected += n;
    const bool arrived = ours.wait_for(ours_expected);
    sent.get_future().wait();
    const double one = seconds_since(start);
    start = Clock::now();
    std::promise<void> written;
    direct.write_all(text, [&] { written.set_value(); });
    theirs_expected += n;
    const bool direct_arrived = theirs->wait_for(theirs_expected);
    written.get_future().wait();
    theirs_s += seconds_since(start);
    if (!arrived || !direct_arrived) return state.SkipWithError("a client did not get the event");
    ours_s += one;
    state.SetIterationTime(one);
  }
  state.counters["event_bytes"] = static_cast<double>(text.size());
  state.counters["direct_us"] = theirs_s / static_cast<double>(state.iterations()) * 1e6;
  state.counters["over_direct"] = ours_s / theirs_s;
  theirs.reset();
}
BENCHMARK(BM_Broadcast1KiB)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond)->UseManualTime();

// --- queued notices against a deque ---

void BM_BroadcastErrorSync100AndFlush(benchmark::State& state) {
  namespace eb = durer::error_broadcaster;
  durer::api_events::detail::reset_connections();  // no client: a flush sends nothing
  eb::detail::reset_pending();
  std::mutex mu;
  std::deque<eb::PendingError> plain;
  double ours_s = 0;
  double theirs_s = 0;
  std::size_t reports = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < 100; ++i) eb::broadcast_error_sync("Bench Source", "notice text", "what happened", "error");
    bool flushed = false;
    eb::flush_pending_errors([&] { flushed = true; });
    const double one = seconds_since(start);
    start = Clock::now();
    for (int i = 0; i < 100; ++i) {
      std::lock_guard lock(mu);
      plain.push_back(eb::PendingError{"Bench Source", "notice text", "what happened", "error"});
    }
    for (;;) {
      std::optional<eb::PendingError> e;
      {
        std::lock_guard lock(mu);
        if (plain.empty()) break;
        e = std::move(plain.front());
        plain.pop_front();
      }
      // A report carries the time it was made, as a flushed notice's does.
      Json report = eb::error_report(*e, durer::api_events::timestamp_now());
      benchmark::DoNotOptimize(report);
      ++reports;
    }
    theirs_s += seconds_since(start);
    if (!flushed || eb::pending_count() != 0) return state.SkipWithError("the flush did not end");
    ours_s += one;
    state.SetIterationTime(one);
  }
  state.counters["deque_us"] = theirs_s / static_cast<double>(state.iterations()) * 1e6;
  state.counters["over_deque"] = ours_s / theirs_s;
  benchmark::DoNotOptimize(reports);
}
BENCHMARK(BM_BroadcastErrorSync100AndFlush)->Unit(benchmark::kMicrosecond)->UseManualTime();

// --- body validation against a parse ---

// A certificate request of about 2 KiB: long but valid subject and names.
std::string two_kib_body() {
  Json body = {{"device_id", "talvenor-badge-0042"},
               {"slot", "9a"},
               {"key_algorithm", "RSA"},
               {"key_size", 2048},
               {"subject",
                {{"cn", "Alice Example " + std::string(40, 'a')},
                 {"o", "Example Organisation " + std::string(40, 'o')},
                 {"ou", "Engineering " + std::string(40, 'u')},
                 {"l", "Town"},
                 {"st", "State"},
                 {"c", "FI"}}},
               {"san",
                {{"upn", "alice@example.invalid"},
                 {"email", "alice@example.invalid"},
                 {"dns", "alice.example.invalid"}}},
               {"template_name", "User"},
               {"format", "pem"},
               {"challenge_password", std::string(64, 'p')},
               {"pin_policy", "once"},
               {"touch_policy", "never"}};
  std::string text = body.dump();
  // Pads with a member the model ignores, up to 2 KiB in all.
  if (text.size() < 2048) body["comment"] = std::string(2048 - text.size() - 14, 'c');
  return body.dump();
}

void BM_ValidateBody2KiB(benchmark::State& state) {
  const std::string body = two_kib_body();
  try {
    benchmark::DoNotOptimize(web_app::validate_body(durer::api_talvenor::GenerateCsrRequest, body));
  } catch (const std::exception& e) {
    return state.SkipWithError((std::string("the body does not validate: ") + e.what()).c_str());
  }
  double ours_s = 0;
  double theirs_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(web_app::validate_body(durer::api_talvenor::GenerateCsrRequest, body));
    const double one = seconds_since(start);
    start = Clock::now();
    benchmark::DoNotOptimize(Json::parse(body));
    theirs_s += seconds_since(start);
    ours_s += one;
    state.SetIterationTime(one);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["parse_us"] = theirs_s / static_cast<double>(state.iterations()) * 1e6;
  state.counters["over_parse"] = ours_s / theirs_s;
}
BENCHMARK(BM_ValidateBody2KiB)->Unit(benchmark::kMicrosecond)->UseManualTime();

// --- a session's three requests against /v1/info ---

void BM_SessionStartConsentFinish(benchmark::State& state) {
  Rig& r = rig();
  auto s = session();
  if (call(*s, r.base + "/v1/info").status_code != 200) return state.SkipWithError("GET /v1/info failed");
  const std::string start_body = Json{{"origin", kOrigin}, {"user_agent", "bench"}}.dump();
  double step_s[3] = {0, 0, 0};
  double info_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto started = call(*s, r.base + "/v1/session/start", "POST", start_body);
    step_s[0] += seconds_since(start);
    const Json answer = Json::parse(started.content, nullptr, false);
    if (started.status_code != 200 || !answer.contains("session_id")) return state.SkipWithError("start failed");
    const std::string sid = answer["session_id"];
    start = Clock::now();
    const auto consent = call(*s, r.base + "/v1/consent?session_id=" + sid + "&action=allow");
    step_s[1] += seconds_since(start);
    start = Clock::now();
    const auto finish = call(*s, r.base + "/v1/session/finish", "POST",
                             Json{{"session_id", sid}, {"consent_granted", true}}.dump());
    step_s[2] += seconds_since(start);
    start = Clock::now();
    const auto info = call(*s, r.base + "/v1/info");
    info_s += seconds_since(start);
    if (consent.status_code != 200 || finish.status_code != 200 || info.status_code != 200)
      return state.SkipWithError("a request failed");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["info_us"] = info_s / n * 1e6;
  const char* names[] = {"start", "consent", "finish"};
  for (int i = 0; i < 3; ++i) {
    state.counters[std::string(names[i]) + "_us"] = step_s[i] / n * 1e6;
    state.counters[std::string(names[i]) + "_rate_of_info"] = info_s / step_s[i];
  }
}
BENCHMARK(BM_SessionStartConsentFinish)->Unit(benchmark::kMicrosecond);

}  // namespace
