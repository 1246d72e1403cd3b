#pragma once

// The project's HTTP/1.x server over Asio and Beast: one io_context loop
// (run by serve_forever()'s caller, or by a thread of its own after start()),
// a worker pool for blocking work, at most `max_connections` connections and
// a bounded stop. Completion handlers only, no coroutines.
//
// When every slot is taken, a new connection pushes out the one that has
// waited longest without a whole request head (a fresh connection, one
// between keep-alive requests or inside an unfinished head, one lingering
// after its answer), so idle or dribbling peers cannot hold a request out;
// when every connection is busy, new ones wait in the listen backlog. One
// local user (the owner of the peer socket) holds at most
// `max_connections_per_user` connections: beyond it a newcomer pushes out
// that user's own longest waiting one, or is closed. WebSockets are never
// pushed out: they stay until they close, and hold slots only within their
// own share (`max_websockets`, of which one user holds at most
// `max_websockets_per_user`, and the users without reserved room together at
// most `max_websockets_unreserved`); a handshake beyond any is refused with
// 403, logged once per user until that user's count falls. Likewise the users
// without reserved room hold at most `max_connections_unreserved` connections
// together: beyond it a newcomer of theirs pushes out the longest waiting of
// theirs, or is closed.
//
// Two handler forms:
//
// - Handler (the badge link programs): the layer reads the head itself
//   (request line, raw target, header fields in order, at most
//   `max_head_bytes`, else 431 and close) and never interprets
//   Content-Length. The handler runs on the worker pool and reads the body
//   with Request::read_body; it answers status, ordered headers and body, and
//   the layer writes the status line, Server and Date before them. One
//   request per connection. A handler that throws is logged through the
//   error hook and its connection closed without an answer; a head or body
//   that does not arrive within `read_timeout` closes the connection, logged.
//
// - AppHandlers (the agent's web application): HTTP/1.1 with keep-alive over
//   TLS (1.3, or 1.2 with ECDHE and AEAD suites only; no client
//   certificates) parsed by Beast, WebSocket upgrades handed over as a
//   WebSocketStream. Every read is bounded: the head (431), the body (413), a
//   chunk line with its extensions and the trailer (`max_chunk_line_bytes`,
//   400), the time from a head's first byte to its end (`head_timeout`, 408),
//   the body's pace from the head's end (`body_timeout`,
//   `min_body_bytes_per_second`, 408); each refusal closes the connection,
//   and a time-out is a warning once per user and minute. A request being
//   read, head or body, counts as waiting (it may give way). A connection's memory is at most
//   about its body, the read buffer (head bound and a little), OpenSSL's
//   record buffers (~40 KiB) and, for a WebSocket, its message bound and
//   send queue. The handler runs on the loop and answers through a callback;
//   blocking work goes to the pool with offload().
//
// request_stop() (any thread, also before the loop runs) stops accepting,
// closes WebSockets with 1001 and idle connections at once, wakes body
// reads, gives requests in progress `shutdown_grace`, then closes the rest;
// the loop ends with the last connection and joins the pool.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// A request of the badge link handler form.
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
  // Head and each body read (Handler form).
  std::chrono::milliseconds read_timeout{10000};
  std::size_t max_head_bytes = 16 * 1024;
  int backlog = 128;
  // Handler form: one request per connection, HTTP/1.0 status lines.
  std::string server_banner = "talvenor-http/1";
  // Access lines: "\"<request line>\" <status> -". Unset: standard error.
  LogHook access_log;
  // The layer's own failures (bad requests, time-outs, handler errors). Unset: standard error.
  LogHook error_log;
  // Refusals a client may provoke at will (shares full). Unset: standard error.
  LogHook warning_log;

  // Worker threads, started as work comes. 0: one per connection allowed,
  // since a body read holds its worker (Handler form).
  std::size_t worker_threads = 0;
  std::string worker_name = "HttpWork";  // threads "<worker_name><n>"
  std::string loop_name = "HttpServer";  // the loop's thread after start()
  std::chrono::milliseconds shutdown_grace{5000};

  // AppHandlers form.
  std::string tls_certfile;  // PEM, the chain served
  std::string tls_keyfile;
  std::size_t max_body_bytes = 1024 * 1024;
  std::size_t max_ws_message_bytes = 64 * 1024;
  // A chunk's size line with its extensions; the trailer.
  std::size_t max_chunk_line_bytes = 4096;
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds handshake_timeout{10000};
  // From a request head's first byte to its end.
  std::chrono::milliseconds head_timeout{10000};
  // Connections of one user, HTTP and WebSocket (0: no bound of its own).
  std::size_t max_connections_per_user = 0;
  // WebSockets open at once, all users together, and of one user (0: no
  // bound of their own; they still count within max_connections).
  std::size_t max_websockets = 0;
  std::size_t max_websockets_per_user = 0;
  // Of those, what users without reserved room may hold together (0: no
  // bound of its own), so the reserved users always find some.
  std::size_t max_websockets_unreserved = 0;
  std::function<bool(const std::optional<std::uint32_t>& user)> reserved_user;
  // Text bytes queued on one WebSocket; a send beyond fails at once.
  std::size_t max_ws_queue_bytes = 1024 * 1024;
  // The local user owning the peer of an accepted socket, nullopt when none
  // is known (all such peers count as one user). Unset: the kernel's record
  // of the peer socket.
  std::function<std::optional<std::uint32_t>(int socket_fd)> peer_user;
  // Connections of the users without reserved room, all together (0: no
  // bound of its own), so that root and the console's user always find a
  // slot however many other users fill theirs.
  std::size_t max_connections_unreserved = 0;
  // App form: a body must end within `body_timeout` of its head's end, plus
  // a second for each `min_body_bytes_per_second` bytes received, else 408.
  std::chrono::milliseconds body_timeout{10000};
  std::size_t min_body_bytes_per_second = 1024;
  // The clock of the per-user bounds of time-out lines. Unset: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Lines a peer can provoke at will, bounded per local user: at most
// `per_window` of one user in a window; those beyond are counted and the
// count told with that user's next written line. Any thread.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using User = std::optional<std::uint32_t>;
  LineBudget(std::size_t per_window, Clock::duration window, std::function<Clock::time_point()> now = {});

  struct Verdict {
    bool write = false;
    std::size_t dropped = 0;  // with a written line: those not written since the last one
  };
  Verdict take(const User& user);
  // " (N more of user U not written)" after a line, or nothing.
  static std::string dropped_text(const User& user, std::size_t dropped, std::string_view what = "");

 private:
  struct Window {
    Clock::time_point start;
    std::size_t written = 0;
    std::size_t dropped = 0;
  };
  std::size_t per_window_;
  Clock::duration window_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;  // guards windows_
  std::map<User, Window> windows_;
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

// Where a request head ends in what has arrived: the first empty line ("\n"
// or "\r\n"), looked for in the first `limit` bytes only.
struct HeadScan {
  enum class State { kIncomplete, kComplete, kTooLarge };
  State state = State::kIncomplete;
  std::size_t head_size = 0;  // the lines before the empty line
  std::size_t consumed = 0;   // those and the empty line
};
HeadScan scan_head(std::string_view buffer, std::size_t limit);

// The reason phrase of a status (Python's http.HTTPStatus phrases).
std::string_view reason_phrase(int status);
// "Sat, 19 Dec 2026 12:30:00 GMT".
std::string http_date(std::chrono::system_clock::time_point t);
// The whole answer as the layer writes it.
std::string serialize(const Response& response, std::string_view banner, std::string_view version,
                      std::chrono::system_clock::time_point now);

// ---------------------------------------------------------------- worker pool

// Threads registered as "<prefix><n>" (n from 0), started as jobs come, up
// to `max_threads`. stop() drops jobs not started and joins the threads.
class WorkerPool {
 public:
  WorkerPool(std::string prefix, std::size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False after stop(): the job is dropped.
  bool post(std::function<void()> job);
  void stop();
  std::size_t thread_count() const;

 private:
  void work();

  std::string prefix_;
  std::size_t max_threads_;
  mutable std::mutex mu_;  // guards the fields below; pairs with cv_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// ---------------------------------------------------------------- app form

// A request parsed by Beast, body included.
struct AppRequest {
  std::string method;
  std::string target;  // raw
  unsigned version = 11;  // 10 or 11
  HeaderList headers;     // in arrival order
  std::string body;
  std::string client_address;  // empty when unknown
  bool keep_alive = true;
  // The local user owning the peer socket (nullopt: unknown), and whether
  // that user has reserved room (ServerOptions::reserved_user).
  std::optional<std::uint32_t> user;
  bool reserved_user = false;
};

// An accepted WebSocket upgrade, driven by completion callbacks on the loop.
// An empty error text is success.
class WebSocketStream {
 public:
  virtual ~WebSocketStream() = default;
  // Refuses the upgrade: HTTP 403 with an empty body; the connection ends.
  virtual void refuse() = 0;
  virtual void accept(std::function<void(std::string error)> done) = 0;
  // Any thread: queued to the connection's loop, written in turn by the
  // connection itself; fails at once ("send queue full") when its queue
  // holds max_ws_queue_bytes already.
  virtual void send_text(std::string text, std::function<void(std::string error)> done) = 0;

  enum class ReadKind { kText, kBinary, kClosed, kError };
  struct Message {
    ReadKind kind;
    std::string data;  // the text, or the error text
  };
  virtual void read(std::function<void(Message)> done) = 0;
  // Sends a close frame with `code` (best effort) and ends the connection.
  virtual void close(int code) = 0;
  // Calls `fn` on the loop after `delay`, unless the connection is gone.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

using AppAnswer = std::function<void(Response)>;
struct AppHandlers {
  // On the loop; `answer` is called once, maybe later, from the loop.
  std::function<void(std::shared_ptr<AppRequest>, AppAnswer answer)> http;
  // On the loop. A throw ends the connection at once.
  std::function<void(AppRequest upgrade, std::shared_ptr<WebSocketStream>)> websocket;
  // The layer's own answers: 400 (unparsable), 408 (a head too slow), 413
  // (body), 431 (head).
  // Unset: text/plain with the reason phrase.
  std::function<Response(int status)> refusal;
};

class ServerCore;

class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  HttpServer(ServerOptions options, AppHandlers handlers);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; std::system_error when the address is in use or not
  // permitted; TLS files that do not load throw too.
  void listen();
  // The bound port (after listen).
  std::uint16_t port() const noexcept;
  // Listens if needed and runs the loop on an owned thread.
  void start();
  // Listens if needed and runs the loop on the calling thread until the
  // server is stopped (at once when request_stop() came first); returns
  // at once after stop().
  void serve_forever();
  // Any thread, never blocks.
  void request_stop();
  // request_stop(), then returns when the loop and every worker have ended.
  // Idempotent.
  void stop();

  // App form: reads the certificate and key files again and serves them to
  // connections accepted from now on; those open keep theirs. Throws, and
  // keeps serving the pair it had, when the files do not load.
  void reload_tls();

  // Connections being served now (also those closing after giving way).
  std::size_t active_connections() const;
  // Runs `work` on the pool, then `done` on the loop. Either is dropped
  // when the server stops first.
  void offload(std::function<void()> work, std::function<void()> done);
  // The loop's executor, for work posted to it from other threads.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace talvenor::core::http_server
