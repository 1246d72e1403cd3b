#pragma once

// A small HTTP/1.x server: a listener on host and port, at most
// `max_connections` connections served at once (further ones wait in the
// listen backlog), one worker thread per served connection, a read time-out
// for the request head and for each body read.
//
// The layer reads the head itself (request line, raw target, header fields in
// order, at most `max_head_bytes`, else 431 and close) and never interprets
// Content-Length: the handler reads the body with Request::read_body. The
// handler answers status, ordered headers and body; the layer writes the
// status line, Server and Date before them. A handler that throws is logged
// through the error hook and its connection closed without an answer. A
// request whose head or body does not arrive within the read time-out is
// closed without an answer and logged.
//
// stop() closes the listener and every connection at once (shutdown wakes
// the blocked reads) and joins every thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talvenor::core::http_server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The peer sent nothing within the read time-out.
class ReadTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Connection;

class Request {
 public:
  std::string method;
  std::string target;  // raw, query string included
  std::string version;
  std::string request_line;  // as received, without its line end
  HeaderList headers;        // in arrival order, names as sent
  std::string client_address;

  // First field of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
  // At most `n` bytes of body: fewer when the peer closes first; ReadTimeout
  // when nothing arrives within the read time-out.
  std::string read_body(std::size_t n);

  // For the server and for handler tests: body bytes served from memory.
  explicit Request(Connection* connection = nullptr) : connection_(connection) {}
  std::string buffered;  // bytes received after the head, not yet read

 private:
  Connection* connection_;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
};

using Handler = std::function<Response(Request&)>;
// Client address and the line (an access line, or an error line).
using LogHook = std::function<void(const std::string& client, const std::string& line)>;

struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8080;  // 0: a free port, see HttpServer::port()
  std::size_t max_connections = 64;
  std::chrono::milliseconds read_timeout{10000};
  std::size_t max_head_bytes = 16 * 1024;
  int backlog = 128;
  std::string server_banner = "talvenor-http/1";
  // Off: one request per connection, HTTP/1.0 status lines.
  bool keep_alive = false;
  // Access lines: "\"<request line>\" <status> -". Unset: standard error.
  LogHook access_log;
  // The layer's own failures (bad requests, time-outs, handler errors). Unset: standard error.
  LogHook error_log;
};

struct HeadResult {
  // 0: parsed; -1: a blank request, closed without an answer; else the
  // layer's own answer (400, 501).
  int refusal = 0;
  std::string message;
};
// Fills method, target, version, request line and headers of `request` from
// a head without its final empty line. Never throws on what the peer sent.
HeadResult parse_head(std::string_view raw, Request& request);

// The reason phrase of a status (Python's http.HTTPStatus phrases).
std::string_view reason_phrase(int status);
// "Sat, 19 Dec 2026 12:30:00 GMT".
std::string http_date(std::chrono::system_clock::time_point t);
// The whole answer as the layer writes it.
std::string serialize(const Response& response, std::string_view banner, std::string_view version,
                      std::chrono::system_clock::time_point now);

class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; std::system_error when the address is in use or not permitted.
  void listen();
  // The bound port (after listen).
  std::uint16_t port() const noexcept { return port_; }
  // Listens if needed and runs the accept loop on an owned thread.
  void start();
  // Listens if needed and runs the accept loop on the calling thread until stop().
  void serve_forever();
  // Idempotent; returns when every thread has ended.
  void stop();

  // Connections being served now.
  std::size_t active_connections() const;

 private:
  void accept_loop();
  void serve(int fd, std::string client);
  void reap_finished();

  ServerOptions options_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: wakes the accept loop for stop()
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable slot_free_;
  bool stopping_ = false;
  bool loop_running_ = false;
  std::set<int> open_fds_;  // connections a stop must wake
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers_;
};

}  // namespace talvenor::core::http_server
