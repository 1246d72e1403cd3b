/*
 * Serves HTTPS and WebSocket connections for one application on a single Asio loop. An accepted
 * socket becomes an HttpSession, which does the TLS handshake, then reads, dispatches and answers
 * one request at a time; an upgrade request moves the stream into a WsSession. Sessions are kept
 * alive by their pending handlers, and their destructors lower the connection count in the shared
 * ServerCore. That count pauses and resumes accepting and tells a shutdown when it may end.
 * WebServer wraps the core: listen binds, run drives the loop until it is out of work, and
 * request_exit starts the shutdown.
 */
#include "durer/web_server.h"

#include <openssl/ssl.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/logging.h"
#include "durer/app.h"

namespace talvenor::durer::web_server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Stream = beast::ssl_stream<beast::tcp_stream>;

namespace {

core::logging::Logger& server_log() { return core::logging::get_logger("durer.server"); }
core::logging::Logger& access_log() { return core::logging::get_logger("durer.server.access"); }

// What a shutdown must reach: every open connection.
class Closable {
 public:
  virtual ~Closable() = default;
  // Graceful: WebSockets close with 1001; idle HTTP connections close now,
  // busy ones after their answer.
  virtual void begin_close() = 0;
  // The grace is over: the socket closes at once.
  virtual void force_close() = 0;
};

}  // namespace

// State shared by the server and its sessions. Sessions and queued handlers hold it by shared_ptr,
// so it outlives the last of them, and it must itself be owned by a shared_ptr.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(Config c) : config(std::move(c)), tls(ssl::context::tls_server), acceptor(io) {}

  Config config;
  // Declared before the acceptor and the grace timer, which are built on it and so must be
  // destroyed first.
  net::io_context io;
  ssl::context tls;
  tcp::acceptor acceptor;
  std::atomic<bool> exit_requested{false};
  std::atomic<std::size_t> connections{0};
  bool listening = false;
  bool accepting = false;
  bool stopping = false;  // loop only
  // Weak, so that this list never prolongs a connection: a session that has nothing pending can
  // end and be counted off.
  std::vector<std::weak_ptr<Closable>> open;  // loop only
  std::optional<net::steady_timer> grace;

  void setup_tls();
  void do_accept();
  // Expired entries are dropped on each addition, which keeps the list from growing with every
  // connection ever made.
  void opened(const std::shared_ptr<Closable>& c) {
    std::erase_if(open, [](const auto& w) { return w.expired(); });
    open.push_back(c);
  }
  // Called from session destructors. During a shutdown the last one cancels the grace timer so
  // that the loop can end early; otherwise a free place restarts accepting if it was paused. With
  // a limit of 100, the drop from 100 to 99 starts the next accept.
  void closed() {
    connections.fetch_sub(1);
    if (stopping) {
      if (connections.load() == 0 && grace) grace->cancel();
    } else if (!accepting) {
      do_accept();
    }
  }
  void begin_shutdown();
};

namespace {

// Gives an empty string when the peer has already gone; the requests then carry no client address.
std::string endpoint_text(const tcp::socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string();
}

// One accepted WebSocket, driven by the event route.
class WsSession : public web_app::WebSocket, public Closable, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<ServerCore> core, Stream&& stream, http::request<http::string_body> upgrade,
            web_app::Request request)
      : core_(std::move(core)), ws_(std::move(stream)), upgrade_(std::move(upgrade)), request_(std::move(request)) {}
  ~WsSession() override { core_->closed(); }

  const web_app::Request& request() const override { return request_; }

  // Answers 403 on the TLS stream below the WebSocket layer, since no WebSocket handshake has
  // taken place. The response is captured by the handler because the write reads from it until
  // completion.
  void refuse() override {
    auto self = shared_from_this();
    auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, upgrade_.version());
    res->keep_alive(false);
    res->prepare_payload();
    closed_ = true;
    http::async_write(ws_.next_layer(), *res, [self, res](beast::error_code, std::size_t) { self->shutdown_tcp(); });
  }

  // The callback gets an empty string on success, else the error text.
  void accept(std::function<void(std::string)> done) override {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(web_app::MAX_WS_MESSAGE_BYTES);
    // The WebSocket layer runs its own timeouts from here, and the TCP stream's timer must not run
    // beside them.
    beast::get_lowest_layer(ws_).expires_never();
    auto self = shared_from_this();
    ws_.async_accept(upgrade_, [self, done = std::move(done)](beast::error_code ec) {
      done(ec ? ec.message() : std::string());
    });
  }

  void send_text(std::string text, std::function<void(std::string)> done) override {
    // A broadcast may come from another server's loop: the stream is only
    // touched on its own.
    auto self = shared_from_this();
    net::dispatch(ws_.get_executor(), [self, text = std::move(text), done = std::move(done)]() mutable {
      if (self->closed_) {
        done("connection closed");
        return;
      }
      // Beast allows one write at a time, so messages queue here and write_next sends them in
      // order.
      self->out_.emplace_back(std::move(text), std::move(done));
      if (!self->writing_) self->write_next();
    });
  }

  // Call it again only after its callback has run, as one read may be pending at a time. Ordinary
  // endings such as a close, a reset or a time-out arrive as kClosed, and other failures as kError
  // with their text.
  void read(std::function<void(Message)> done) override {
    auto self = shared_from_this();
    ws_.async_read(in_, [self, done = std::move(done)](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed || ec == net::error::eof || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == beast::error::timeout || self->closed_) {
          done(Message{ReadKind::kClosed, ""});
        } else {
          done(Message{ReadKind::kError, ec.message()});
        }
        return;
      }
      std::string data = beast::buffers_to_string(self->in_.data());
      // Emptied before the callback, which may start the next read into the same buffer.
      self->in_.consume(self->in_.size());
      done(Message{self->ws_.got_text() ? ReadKind::kText : ReadKind::kBinary, std::move(data)});
    });
  }

  void close(int code) override {
    // Inline on the connection's own loop, else queued to it.
    net::dispatch(ws_.get_executor(), [self = shared_from_this(), code] { self->close_now(code); });
  }

  // Runs on the connection's own loop. The flag makes a second close do nothing and makes later
  // sends fail at once.
  void close_now(int code) {
    if (closed_) return;
    closed_ = true;
    if (writing_) {
      // A write that never completes (a peer that stopped reading) holds
      // the close back: end the connection under it.
      force_close();
      return;
    }
    auto self = shared_from_this();
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                    [self](beast::error_code) {});
  }

  // Touches the timer list directly, so it belongs on the connection's own loop. The function is
  // dropped uncalled if the timer is cancelled or the session is gone.
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    if (closed_) return;  // nothing is waited for on a closed connection
    auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), delay);
    std::erase_if(timers_, [](const auto& w) { return w.expired(); });
    timers_.push_back(timer);
    std::weak_ptr<WsSession> weak = weak_from_this();
    // The handler owns the timer, which would otherwise be destroyed on return and cancelled. It
    // holds the session only weakly, so a long delay does not keep a dead connection counted.
    timer->async_wait([timer, weak, fn = std::move(fn)](beast::error_code ec) {
      if (!ec && weak.lock()) fn();
    });
  }

  void begin_close() override {
    close_now(1001);
    cancel_timers();
  }
  // Closing the socket makes pending operations finish with an error; their handlers then release
  // the session, and its destructor counts the connection off.
  void force_close() override {
    closed_ = true;
    cancel_timers();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void write_next() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(out_.front().first), [self](beast::error_code ec, std::size_t) {
      // The callback is moved out first because pop_front destroys the entry that holds it.
      auto done = std::move(self->out_.front().second);
      self->out_.pop_front();
      if (ec) {
        // The stream cannot be written again: fail what waits too.
        self->closed_ = true;
        std::deque<std::pair<std::string, std::function<void(std::string)>>> rest;
        // Flags are set and the queue is swapped out before any callback runs, so a send made from
        // a callback fails at once and cannot disturb this loop.
        rest.swap(self->out_);
        self->writing_ = false;
        done(ec.message());
        for (auto& [text, d] : rest) d("connection closed");
        return;
      }
      // writing_ is still true here, so a send from inside the callback only queues, and
      // write_next picks it up.
      done("");
      self->write_next();
    });
  }

  void cancel_timers() {
    for (auto& w : timers_)
      if (auto t = w.lock()) t->cancel();
    timers_.clear();
  }

  void shutdown_tcp() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::shared_ptr<ServerCore> core_;
  websocket::stream<Stream> ws_;
  http::request<http::string_body> upgrade_;
  web_app::Request request_;
  beast::flat_buffer in_;
  // A pending write points into the front string. A deque leaves its elements in place when more
  // are added at the back; a vector could move the text during the write.
  std::deque<std::pair<std::string, std::function<void(std::string)>>> out_;
  std::vector<std::weak_ptr<net::steady_timer>> timers_;
  bool writing_ = false;
  bool closed_ = false;
};

// One TLS connection, handling requests in turn. Handlers hold the session, so a handler that
// returns without starting another operation thereby ends the connection.
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<ServerCore> core, tcp::socket socket)
      : core_(std::move(core)), stream_(beast::tcp_stream(std::move(socket)), core_->tls) {
    client_ip_ = endpoint_text(beast::get_lowest_layer(stream_).socket());
  }
  ~HttpSession() override {
    // After an upgrade the WsSession counts the connection off; doing it here as well would
    // subtract it twice.
    if (!handed_over_) core_->closed();
  }

  void start() {
    beast::get_lowest_layer(stream_).expires_after(core_->config.handshake_timeout);
    auto self = shared_from_this();
    stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return;  // refused protocol, time-out or a peer gone: the socket closes with us
      self->read_next();
    });
  }

  // A busy session is left alone: write sees closing_ and answers without keep-alive, then
  // finishes.
  void begin_close() override {
    closing_ = true;
    if (!busy_) force_close();
  }
  void force_close() override {
    beast::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }

 private:
  void read_next() {
    if (closing_) return;
    // A parser handles a single message, so each request gets a fresh one. buffer_ stays, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(web_app::MAX_HEAD_BYTES));
    parser_->body_limit(web_app::MAX_BODY_BYTES);
    // One deadline covers both the idle wait and the reading of the whole request.
    beast::get_lowest_layer(stream_).expires_after(core_->config.idle_timeout);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      web_app::Response r = web_app::text_response("Request Header Fields Too Large", 431);
      // No keep-alive, because the unread rest of the request would be taken for the next one. The
      // empty line keeps this answer out of the access log.
      write(std::move(r), false, "");
      return;
    }
    if (ec == http::error::body_limit) {
      write(web_app::json_response(web_app::Json{{"detail", "Request body too large"}}, 413), false, "");
      return;
    }
    // bad_target only supplies the HTTP error category to compare with. Malformed requests get a
    // 400, while a connection that ended, even in mid-message, gets no answer.
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      write(web_app::text_response("Invalid HTTP request received.", 400), false, "");
      return;
    }
    if (ec) return;  // the peer went, or the idle time-out: close
    http::request<http::string_body> msg = parser_->release();
    if (websocket::is_upgrade(msg)) {
      upgrade(std::move(msg));
      return;
    }
    auto req = std::make_shared<web_app::Request>();
    req->method = std::string(msg.method_string());
    req->set_target(std::string_view(msg.target().data(), msg.target().size()));
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(msg.body());
    req->client_ip = client_ip_.empty() ? std::nullopt : std::optional<std::string>(client_ip_);
    const bool keep_alive = msg.keep_alive();
    // The version is one number, so 11 becomes "1.1" and 10 becomes "1.0".
    const std::string line = req->method + " " + req->target + " HTTP/" + std::to_string(msg.version() / 10) + "." +
                             std::to_string(msg.version() % 10);
    busy_ = true;
    // The application may take as long as it needs; write sets a deadline again.
    beast::get_lowest_layer(stream_).expires_never();
    auto self = shared_from_this();
    core_->config.application->handle(req, [self, keep_alive, line](web_app::Response r) {
      self->write(std::move(r), keep_alive, line);
    });
  }

  void write(web_app::Response r, bool keep_alive, const std::string& line) {
    busy_ = true;
    if (core_->config.access_log && !line.empty())
      access_log().info("%s - \"%s\" %d", client_ip_, line, r.status);
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(r.status));
    // insert keeps repeated headers such as several Set-Cookie lines, where set would leave only
    // the last.
    for (auto& [n, v] : r.headers) res->insert(n, v);
    res->body() = std::move(r.body);
    res->keep_alive(keep_alive && !closing_);
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(core_->config.idle_timeout);
    auto self = shared_from_this();
    http::async_write(stream_, *res, [self, res](beast::error_code ec, std::size_t) {
      self->busy_ = false;
      // closing_ is checked again because a shutdown may have begun while the answer was being
      // written.
      if (ec || !res->keep_alive() || self->closing_) {
        self->finish();
        return;
      }
      self->read_next();
    });
  }

  // Ends TLS properly before closing. The deadline bounds the wait for a peer that does not
  // answer.
  void finish() {
    beast::get_lowest_layer(stream_).expires_after(core_->config.handshake_timeout);
    auto self = shared_from_this();
    stream_.async_shutdown([self](beast::error_code) {
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }

  // Moves the connection to a WsSession. The count stays as it is, since one session replaces the
  // other. The session is built even without a matching route, because refuse needs its stream.
  void upgrade(http::request<http::string_body> msg) {
    web_app::Request req;
    req.method = std::string(msg.method_string());
    req.set_target(std::string_view(msg.target().data(), msg.target().size()));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.client_ip = client_ip_.empty() ? std::nullopt : std::optional<std::string>(client_ip_);
    req.state = &core_->config.application->state;
    std::map<std::string, std::string> params;
    const web_app::Route* route = core_->config.application->websocket_route(req.path, &params);
    req.path_params = params;
    beast::get_lowest_layer(stream_).expires_never();
    handed_over_ = true;  // the WebSocket session counts the connection from here
    auto ws = std::make_shared<WsSession>(core_, std::move(stream_), std::move(msg), std::move(req));
    core_->opened(ws);
    if (!route) {
      ws->refuse();
      return;
    }
    try {
      route->websocket(ws);
    } catch (const std::exception&) {
      server_log().exception("Exception in WebSocket handler");
      ws->force_close();
    }
  }

  // Declared before stream_, whose initializer reads the TLS context through it.
  std::shared_ptr<ServerCore> core_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string client_ip_;
  bool busy_ = false;
  bool closing_ = false;
  bool handed_over_ = false;
};

}  // namespace

// Runs before the port is opened. An unreadable certificate or key throws, so listen fails without
// having bound anything.
void ServerCore::setup_tls() {
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::single_dh_use);
  tls.set_verify_mode(ssl::verify_none);  // no client certificates
  tls.use_certificate_chain_file(config.certfile);
  tls.use_private_key_file(config.keyfile, ssl::context::pem);
}

// Keeps at most one accept pending; each completed accept starts the next. At the connection limit
// it stops, and new peers wait in the kernel's backlog.
void ServerCore::do_accept() {
  if (stopping || !acceptor.is_open()) {
    accepting = false;
    return;
  }
  if (connections.load() >= config.max_connections) {
    accepting = false;  // resumed by closed()
    return;
  }
  accepting = true;
  auto self = shared_from_this();
  // Each socket gets its own strand, so the handlers of one connection never run at the same time.
  acceptor.async_accept(net::make_strand(io), [self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      self->accepting = false;
      if (!self->stopping && ec != net::error::operation_aborted) self->do_accept();
      return;
    }
    // Counted before the session exists, because the session's destructor takes one off.
    self->connections.fetch_add(1);
    auto session = std::make_shared<HttpSession>(self, std::move(socket));
    self->opened(session);
    session->start();
    self->do_accept();
  });
}

// Stops accepting, asks each open connection to close and gives them the grace period. Later calls
// do nothing.
void ServerCore::begin_shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  for (auto& w : open)
    if (auto c = w.lock()) c->begin_close();
  grace.emplace(io, config.shutdown_grace);
  auto self = shared_from_this();
  // The error code is ignored: a timer cancelled by the last connection finds only expired
  // entries.
  grace->async_wait([self](beast::error_code) {
    for (auto& w : self->open)
      if (auto c = w.lock()) c->force_close();
  });
  // If the count reached zero before the timer existed, closed() had nothing to cancel, and the
  // loop would otherwise sit out the whole grace.
  if (connections.load() == 0) grace->cancel();
}

WebServer::WebServer(Config config) : core_(std::make_shared<ServerCore>(std::move(config))) {
  if (!core_->config.application) throw std::invalid_argument("web server without an application");
}

// run must have returned before this, as the loop may not be restarted while it is running.
WebServer::~WebServer() {
  // Handlers still queued on the loop hold the core, which owns the loop:
  // cancel what is left and let them run out, so nothing keeps the core alive.
  net::post(core_->io, [core = core_] {
    beast::error_code ec;
    core->acceptor.close(ec);
    if (core->grace) core->grace->cancel();
    for (auto& w : core->open)
      if (auto c = w.lock()) c->force_close();
  });
  // A loop that ran out of work stays stopped until restarted, and run_for would return at once.
  // The 200 ms bounds the cleanup.
  core_->io.restart();
  core_->io.run_for(std::chrono::milliseconds(200));
}

void WebServer::listen() {
  // Lets run follow an explicit listen without binding twice.
  if (core_->listening) return;
  core_->setup_tls();
  const tcp::endpoint ep(net::ip::make_address(core_->config.host), core_->config.port);
  core_->acceptor.open(ep.protocol());
  // Must come before bind to have an effect. It lets a restarted server take the port while old
  // connections linger in TIME_WAIT.
  core_->acceptor.set_option(net::socket_base::reuse_address(true));
  core_->acceptor.bind(ep);  // throws boost::system::system_error
  core_->acceptor.listen(net::socket_base::max_listen_connections);
  core_->listening = true;
}

// Reports the port actually bound, which matters when the configured one is 0. Gives 0 while
// nothing is bound.
std::uint16_t WebServer::port() const {
  beast::error_code ec;
  return core_->acceptor.local_endpoint(ec).port();
}

// Blocks until the shutdown is complete. Listening comes before the startup hook, so a bind
// failure throws before the application has started. If startup fails, the shutdown hook is not
// run.
void WebServer::run() {
  const int level = log_level_from_setting(core_->config.log_level);
  server_log().set_level(level);
  access_log().set_level(level);
  listen();
  web_app::Application& app = *core_->config.application;
  try {
    if (app.startup) app.startup();
  } catch (const std::exception&) {
    server_log().exception("Application startup failed. Exiting.");
    return;
  }
  auto core = core_;
  // An exit requested before the loop ran is honoured here, before any connection is accepted.
  net::post(core->io, [core] {
    if (core->exit_requested.load())
      core->begin_shutdown();
    else
      core->do_accept();
  });
  core->io.run();
  // Every connection has ended (or was forced to at the end of the grace).
  core->io.restart();
  // Runs handlers that are still ready, without waiting, before the application shuts down.
  core->io.poll();
  try {
    if (app.shutdown) app.shutdown();
  } catch (const std::exception&) {
    server_log().exception("Application shutdown failed");
  }
}

// May be called from another thread: the flag is atomic, and the shutdown itself is posted to the
// loop.
void WebServer::request_exit() {
  core_->exit_requested.store(true);
  auto core = core_;
  net::post(core->io, [core] { core->begin_shutdown(); });
}

std::size_t WebServer::connection_count() const { return core_->connections.load(); }

}  // namespace talvenor::durer::web_server
