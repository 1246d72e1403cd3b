#include "durer/web/web_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "core/log_escape.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/threads.h"
#include "durer/web/app.h"
#include "durer/web/auth.h"
#include "machine/console_user.h"

namespace talvenor::durer::web_server {

namespace hs = core::http_server;

namespace {

core::logging::Logger& server_log() { return core::logging::get_logger("durer.server"); }
core::logging::Logger& access_log() { return core::logging::get_logger("durer.server.access"); }

web_app::Request to_app_request(const hs::AppRequest& in) {
  web_app::Request out;
  out.method = in.method;
  out.set_target(in.target);
  out.headers = in.headers;
  out.client_ip = in.client_address.empty() ? std::nullopt : std::optional<std::string>(in.client_address);
  out.peer_user = in.user;
  out.peer_reserved = in.reserved_user;
  return out;
}

hs::Response to_core(web_app::Response r) { return hs::Response{r.status, std::move(r.headers), std::move(r.body)}; }

// The answer to a request whose Host names no loopback service, if so.
std::optional<hs::Response> host_refusal(const hs::AppRequest& in) {
  const hs::HeaderList& headers = in.headers;
  const auto host = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
    return core::pytext::lower(h.first) == "host";
  });
  if (host == headers.end())
    return to_core(web_app::json_response(web_app::Json{{"detail", "Missing Host header"}}, 400));
  if (loopback_host(host->second)) return std::nullopt;
  return to_core(web_app::json_response(web_app::Json{{"detail", "Misdirected Request"}}, 421));
}

// The route's view of the server's stream: the same stream with its request.
class RouteSocket : public web_app::WebSocket {
 public:
  RouteSocket(std::shared_ptr<hs::WebSocketStream> stream, web_app::Request request)
      : stream_(std::move(stream)), request_(std::move(request)) {}
  const web_app::Request& request() const override { return request_; }
  void refuse() override { stream_->refuse(); }
  void accept(std::function<void(std::string)> done) override { stream_->accept(std::move(done)); }
  void send_text(std::string text, std::function<void(std::string)> done) override {
    stream_->send_text(std::move(text), std::move(done));
  }
  void read(std::function<void(Message)> done) override { stream_->read(std::move(done)); }
  void close(int code) override { stream_->close(code); }
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    stream_->run_after(delay, std::move(fn));
  }

 private:
  std::shared_ptr<hs::WebSocketStream> stream_;
  web_app::Request request_;
};

hs::Response refusal(int status) {
  switch (status) {
    case 408: return to_core(web_app::text_response("Request Timeout", 408));
    case 413: return to_core(web_app::json_response(web_app::Json{{"detail", "Request body too large"}}, 413));
    case 431: return to_core(web_app::text_response("Request Header Fields Too Large", 431));
    default: return to_core(web_app::text_response("Invalid HTTP request received.", 400));
  }
}

}  // namespace

std::optional<std::uint32_t> listener_uid_in_table(std::string_view table, std::uint16_t port) {
  constexpr std::string_view kListen = "0A";
  std::size_t at = table.find('\n');  // past the heading
  while (at != std::string_view::npos && at < table.size()) {
    const std::size_t end = std::min(table.find('\n', at + 1), table.size());
    const std::string_view line = table.substr(at + 1, end - at - 1);
    at = end == table.size() ? std::string_view::npos : end;
    // "sl local rem st tx:rx tr:when retrnsmt uid ..."
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size() && fields.size() < 8;) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t j = std::min(line.find(' ', i), line.size());
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 8 || fields[3] != kListen) continue;
    const std::size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view hex = fields[1].substr(colon + 1);
    unsigned listed = 0;
    const auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), listed, 16);
    if (ec != std::errc() || p != hex.data() + hex.size() || listed != port) continue;
    std::uint32_t uid = 0;
    const std::string_view u = fields[7];
    const auto [q, uec] = std::from_chars(u.data(), u.data() + u.size(), uid);
    if (uec == std::errc() && q == u.data() + u.size()) return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> port_holder_uid(std::uint16_t port) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    if (!in) continue;
    // A socket table is a line per socket: bounded by the machine, not by a peer.
    const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto uid = listener_uid_in_table(table, port)) return uid;
  }
  return std::nullopt;
}

bool listen_with_retry(WebServer& server, std::uint16_t port, const BindRetry& retry) {
  const auto delay = retry.delay ? retry.delay : bind_retry_delay;
  int failures = 0;
  for (;;) {
    try {
      server.listen();
      if (failures > 0 && retry.bound) retry.bound(failures);
      return true;
    } catch (const std::system_error& e) {
      if (e.code().value() != EADDRINUSE && e.code().value() != EADDRNOTAVAIL) throw;
      if (++failures == 1 && retry.refused) retry.refused(e, port_holder_uid(port));
    }
    if (retry.wait(delay(failures))) return false;
  }
}

bool loopback_host(std::string_view host) {
  for (const std::string_view name : {std::string_view("localhost"), std::string_view("127.0.0.1"),
                                      std::string_view("[::1]")}) {
    if (host.size() < name.size() || core::pytext::lower(host.substr(0, name.size())) != name) continue;
    const std::string_view rest = host.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// The listener accepts and handshakes while the application's start-up half
// runs; requests and WebSocket upgrades that come meanwhile wait here and
// are handed to the loop once it has ended, so each sees the application as
// it stands after its start-up.
struct WebServer::StartGate {
  // `deferred` tells a dispatch held for release() from one run at once.
  using Dispatch = std::function<void(bool deferred)>;
  std::atomic<bool> open{false};
  std::mutex mu;  // guards waiting
  std::vector<Dispatch> waiting;

  // Runs `dispatch` now once open; before, keeps it for release().
  void pass(Dispatch dispatch) {
    if (!open.load(std::memory_order_acquire)) {
      std::unique_lock lock(mu);
      if (!open.load(std::memory_order_relaxed)) {
        waiting.push_back(std::move(dispatch));
        return;
      }
    }
    dispatch(false);
  }
  // Posts what waits to the loop, in arrival order, and opens the gate.
  void release(const boost::asio::any_io_executor& loop) {
    std::lock_guard lock(mu);
    for (auto& dispatch : waiting) boost::asio::post(loop, [d = std::move(dispatch)] { d(true); });
    waiting.clear();
    open.store(true, std::memory_order_release);
  }
  // After a failed start-up: what waits is let go (each holds its
  // connection, which holds the server's handlers, which hold this gate).
  void drop() {
    std::vector<Dispatch> gone;
    {
      std::lock_guard lock(mu);
      gone.swap(waiting);
    }
  }
};

WebServer::WebServer(Config config) : config_(std::move(config)), gate_(std::make_shared<StartGate>()) {
  if (!config_.application) throw std::invalid_argument("web server without an application");
  web_app::Application* app = config_.application;
  const bool log_access = config_.access_log;
  // The peers are local users: one user's bad tokens cost that user alone.
  if (!app->state.token_check_bounds) app->state.token_check_bounds = std::make_shared<auth::TokenCheckBounds>();

  hs::ServerOptions o;
  o.host = config_.host;
  o.port = config_.port;
  o.tls_certfile = config_.certfile;
  o.tls_keyfile = config_.keyfile;
  o.max_connections = config_.max_connections;
  o.max_connections_per_user = config_.max_connections_per_user;
  o.max_websockets = config_.max_websockets;
  o.max_websockets_per_user = config_.max_websockets_per_user;
  o.max_websockets_unreserved = config_.max_websockets_unreserved;
  o.max_connections_unreserved = config_.max_connections_unreserved;
  o.body_timeout = config_.body_timeout;
  o.min_body_bytes_per_second = config_.min_body_bytes_per_second;
  if (config_.reserved_user) {
    o.reserved_user = config_.reserved_user;
  } else {
    // Asked on the loop for every connection of a user other than root: the
    // watch answers from what it knows, never waiting for logind.
    console_user_ = std::make_shared<machine::ConsoleUserWatch>();
    o.reserved_user = [watch = console_user_](const std::optional<std::uint32_t>& user) {
      return machine::has_reserved_room(user, *watch);
    };
  }
  o.head_timeout = config_.head_timeout;
  o.max_head_bytes = web_app::MAX_HEAD_BYTES;
  o.max_body_bytes = web_app::MAX_BODY_BYTES;
  o.max_ws_message_bytes = web_app::MAX_WS_MESSAGE_BYTES;
  o.idle_timeout = config_.idle_timeout;
  o.handshake_timeout = config_.handshake_timeout;
  o.shutdown_grace = config_.shutdown_grace;
  o.worker_threads = WORKER_THREADS;
  o.worker_name = WORKER_THREAD_NAME;
  o.access_log = [](const std::string&, const std::string&) {};  // written below, with the status
  // The layer's lines carry what peers sent (request lines, error texts).
  o.error_log = [](const std::string& client, const std::string& line) {
    server_log().error("%s %s", client, core::logging::outside(line));
  };
  o.warning_log = [](const std::string& client, const std::string& line) {
    server_log().warning("%s %s", client, core::logging::outside(line));
  };

  hs::AppHandlers handlers;
  // A handler's error goes to the server, which logs it and ends the
  // connection; one handed over after start-up has no server frame around
  // it, so the same line is written here and the connection ends as its
  // last owner lets it go.
  handlers.http = [this, app, log_access, gate = gate_](std::shared_ptr<hs::AppRequest> in, hs::AppAnswer answer) {
    gate->pass([this, app, log_access, in = std::move(in), answer = std::move(answer)](bool deferred) mutable {
      if (!deferred) return handle_http(*app, log_access, std::move(in), std::move(answer));
      const std::string client = in->client_address;
      try {
        handle_http(*app, log_access, std::move(in), std::move(answer));
      } catch (const std::exception& e) {
        server_log().error("%s %s", client, core::logging::outside(std::string("error handling request: ") + e.what()));
      }
    });
  };
  handlers.websocket = [app, gate = gate_](hs::AppRequest upgrade, std::shared_ptr<hs::WebSocketStream> stream) {
    gate->pass([app, upgrade = std::move(upgrade), stream = std::move(stream)](bool deferred) mutable {
      if (!deferred) return handle_websocket(*app, std::move(upgrade), std::move(stream));
      const std::string client = upgrade.client_address;
      try {
        handle_websocket(*app, std::move(upgrade), std::move(stream));
      } catch (const std::exception& e) {
        server_log().error("%s %s", client,
                           core::logging::outside(std::string("error in WebSocket handler: ") + e.what()));
      }
    });
  };
  handlers.refusal = refusal;
  server_ = std::make_unique<hs::HttpServer>(std::move(o), std::move(handlers));
}

void WebServer::handle_http(web_app::Application& application, bool log_access, std::shared_ptr<hs::AppRequest> in,
                            hs::AppAnswer answer) {
  web_app::Application* app = &application;
  if (std::optional<hs::Response> refused = host_refusal(*in)) {
    // Before any route: a page under a rebound name is not this service's.
    answer(std::move(*refused));
    return;
  }
  {
    auto req = std::make_shared<web_app::Request>(to_app_request(*in));
    req->body = std::move(in->body);
    // Request dependencies run their blocking part on the pool; requests
    // are handled on the loop, which ends before the server goes.
    req->offload = [this](std::function<void()> work, std::function<void()> done) {
      offload(std::move(work), std::move(done));
    };
    std::string line;
    if (log_access) {
      line = req->method + " " + req->target + " HTTP/" + std::to_string(in->version / 10) + "." +
             std::to_string(in->version % 10);
    }
    app->handle(req, [answer = std::move(answer), client = in->client_address, line](web_app::Response r) {
      if (!line.empty()) access_log().info("%s - \"%s\" %d", client, core::logging::outside(line), r.status);
      answer(to_core(std::move(r)));
    });
  }
}

void WebServer::handle_websocket(web_app::Application& application, hs::AppRequest upgrade,
                                 std::shared_ptr<hs::WebSocketStream> stream) {
  web_app::Application* app = &application;
  if (host_refusal(upgrade)) {
    stream->refuse();
    return;
  }
  {
    web_app::Request req = to_app_request(upgrade);
    req.state = &app->state;
    std::map<std::string, std::string> params;
    const web_app::Route* route = app->websocket_route(req.path, &params);
    req.path_params = params;
    if (!route) {
      stream->refuse();
      return;
    }
    try {
      route->websocket(std::make_shared<RouteSocket>(std::move(stream), std::move(req)));
    } catch (const std::exception&) {
      server_log().exception("Exception in WebSocket handler");
      throw;  // the server ends the connection
    }
  }
}

WebServer::~WebServer() {
  if (console_user_) console_user_->stop();
}

void WebServer::listen() { server_->listen(); }

std::uint16_t WebServer::port() const { return server_->port(); }

void WebServer::run() {
  const int level = log_level_from_setting(config_.log_level);
  server_log().set_level(level);
  access_log().set_level(level);
  listen();
  web_app::Application& app = *config_.application;
  app.executor = server_->executor();
  app.state.stopping = stopping_.get_token();
  // The start-up half runs beside the loop, so the first client's handshake
  // does not wait for it; its requests do, at the gate.
  bool started = false;
  std::exception_ptr foreign;  // not a std::exception: rethrown here, as before
  // Its thread is joined by the loop as soon as it is done, not when the loop ends: a process
  // that ends while the server still serves leaves no ended thread unjoined. The gate opens
  // after that join, so a request answered means the start-up thread is gone.
  auto starter = std::make_shared<core::NamedThread>();
  const boost::asio::any_io_executor loop = server_->executor();
  *starter = core::NamedThread(STARTUP_THREAD_NAME, [&, held = std::weak_ptr<core::NamedThread>(starter), loop] {
    try {
      if (app.startup) app.startup();
      started = true;
    } catch (const std::exception&) {
      server_log().exception("Application startup failed. Exiting.");
      server_->request_stop();
    } catch (...) {
      foreign = std::current_exception();
      server_->request_stop();
    }
    // A loop that has ended drops this; the join after serve_forever() stands in for it.
    boost::asio::post(loop, [held, loop, gate = gate_, opens = started] {
      const std::shared_ptr<core::NamedThread> thread = held.lock();
      if (!thread) return;  // run() has returned
      thread->join();
      if (opens) gate->release(loop);
    });
  });
  server_->serve_forever();
  starter->join();
  // Never opened (a failed start-up, or a loop that ended first): what waits goes.
  if (!gate_->open.load()) gate_->drop();
  if (foreign) std::rethrow_exception(foreign);
  if (!started) return;
  try {
    if (app.shutdown) app.shutdown();
  } catch (const std::exception&) {
    server_log().exception("Application shutdown failed");
  }
}

void WebServer::request_exit() {
  stopping_.request_stop();
  server_->request_stop();
}

void WebServer::reload_certificate() { server_->reload_tls(); }

std::size_t WebServer::connection_count() const { return server_->active_connections(); }

void WebServer::offload(std::function<void()> work, std::function<void()> done) {
  server_->offload(std::move(work), std::move(done));
}

}  // namespace talvenor::durer::web_server
