#pragma once

// The agent's HTTPS server for a web_app::Application over the core HTTP
// server's app form: HTTP/1.1 with keep-alive and WebSocket, TLS 1.2 or newer
// without client certificates, one loop run by the thread that calls run(),
// a worker pool of 4 threads "QCMDurerWork<n>" for synchronous dependencies
// (the token checks among them, bounded per local user: see auth.h).
//
// Limits: a head over 16 KiB (every byte counted) answers 431 and closes, one
// not finished 10 s after its first byte 408, as does a body not finished
// 10 s after its head's end plus a second for each KiB received; a body over
// 1 MiB answers 413; a chunk line or
// trailer over 4 KiB 400; an idle connection closes after 60 s and a TLS
// handshake after 10 s. A connection thus holds at most about 1.1 MiB (its
// body, a 20 KiB read buffer, OpenSSL's record buffers), a WebSocket about
// 1.2 MiB (a 64 KiB message, a 1 MiB send queue). At most 128 connections,
// HTTP and WebSocket together, 32 of one local user (the owner of the peer
// socket), and users other than root and the user of the active console
// session at most 96 together, so that root and the console's user always
// find a slot. When all are taken, the one that has waited longest without a
// whole request (an unfinished head or body among them) gives way to a new
// one. A peer's time-out is a warning once per user and minute, with the
// count of those not written. WebSockets hold at most 64 of
// them, so requests always keep the rest, 16 of one user, and users other
// than root and the user of the active console session at most 32 together,
// so that two users cannot lock out the one at the console. A handshake
// beyond any is refused with 403, as a refused origin is; an admitted one
// stays until it closes. A request whose Host is not a loopback name
// (localhost, 127.0.0.1, [::1], with or without the port) is answered 421
// (400 without one): a rebound DNS name reaches no route.

// request_exit() (any thread) stops accepting, closes WebSockets with 1001,
// gives requests in progress up to 5 s, runs the application's shutdown half
// and lets run() return.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/http_server.h"
#include "core/retry_delay.h"
#include "durer/web/web_app.h"

namespace talvenor::machine {
class ConsoleUserWatch;
}

namespace talvenor::durer::web_server {

class WebServer;

// Binding again while another process holds the address: the pause after
// `failures` failed tries in a row, as every held name is waited for.
using core::BIND_RETRY_FIRST;
using core::BIND_RETRY_MAX;
using core::bind_retry_delay;

// The uid owning a TCP socket that listens on `port`, from one of the
// kernel's socket tables (the text of /proc/net/tcp or tcp6); nullopt when
// the table lists none.
std::optional<std::uint32_t> listener_uid_in_table(std::string_view table, std::uint16_t port);
// The same from this machine's tables (IPv4, then IPv6).
std::optional<std::uint32_t> port_holder_uid(std::uint16_t port);

struct BindRetry {
  // The pause before the next try (default: bind_retry_delay).
  std::function<std::chrono::milliseconds(int failures)> delay;
  // Pauses for the given time unless told to stop; true when told to stop.
  // Required.
  std::function<bool(std::chrono::milliseconds)> wait;
  // Told once, at the first refusal, with the holder's uid when the socket
  // table names one.
  std::function<void(const std::system_error&, std::optional<std::uint32_t> holder)> refused;
  // Told when a try succeeds after `failures` refused ones.
  std::function<void(int failures)> bound;
};
// Listens on the server's address, trying again after each refusal (the
// address in use, or not there yet) without end; false when told to stop
// first. Any other failure throws as WebServer::listen() does. `port` names
// the address's port for the holder's uid.
bool listen_with_retry(WebServer& server, std::uint16_t port, const BindRetry& retry);

// Whether a Host field names this machine's loopback service.
bool loopback_host(std::string_view host);

inline constexpr std::size_t WORKER_THREADS = 4;
inline constexpr const char* WORKER_THREAD_NAME = "QCMDurerWork";
// Runs the application's start-up half while the listener already accepts.
inline constexpr const char* STARTUP_THREAD_NAME = "QCMDurerStart";

struct Config {
  web_app::Application* application = nullptr;
  std::string host = "127.0.0.1";
  std::uint16_t port = 17620;  // 0: a free port, see WebServer::port()
  std::string keyfile;
  std::string certfile;  // PEM, the chain served
  std::string log_level = "info";
  bool access_log = false;  // info lines on "durer.server.access"
  std::size_t max_connections = 128;
  std::size_t max_connections_per_user = 32;
  std::size_t max_websockets = 64;
  std::size_t max_websockets_per_user = 16;
  std::size_t max_websockets_unreserved = 32;
  std::size_t max_connections_unreserved = 96;
  // Users with room of their own among the connections and WebSockets, and
  // among the token checks. Unset: root and the user of the active console
  // session, which logind is asked for off the loop (machine/console_user.h).
  std::function<bool(const std::optional<std::uint32_t>& user)> reserved_user;
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds head_timeout{10000};
  // A body ends within body_timeout of its head's end, plus a second for
  // each min_body_bytes_per_second bytes received.
  std::chrono::milliseconds body_timeout{10000};
  std::size_t min_body_bytes_per_second = 1024;
  std::chrono::milliseconds shutdown_grace{5000};
};

class WebServer {
 public:
  explicit WebServer(Config config);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and listens (run() does it when not done yet); throws on failure.
  void listen();
  std::uint16_t port() const;
  // Serves until request_exit(); returns early, after logging "Application
  // startup failed. Exiting.", when the start half throws.
  void run();
  // From any thread, also before run(). Also ends the outbound requests made
  // for the application (State::stopping).
  void request_exit();
  // Serves the certificate and key files as they stand now to connections
  // accepted from here on (a renewed certificate); open ones keep theirs.
  // Throws, and keeps the pair it had, when the files do not load.
  void reload_certificate();
  // Connections open now (HTTP and WebSocket).
  std::size_t connection_count() const;
  // A synchronous dependency: `work` on the pool, then `done` on the loop.
  void offload(std::function<void()> work, std::function<void()> done);

 private:
  struct StartGate;
  void handle_http(web_app::Application& application, bool log_access,
                   std::shared_ptr<core::http_server::AppRequest> in, core::http_server::AppAnswer answer);
  static void handle_websocket(web_app::Application& application, core::http_server::AppRequest upgrade,
                               std::shared_ptr<core::http_server::WebSocketStream> stream);

  Config config_;
  std::shared_ptr<machine::ConsoleUserWatch> console_user_;  // without a reserved_user of the config's
  std::shared_ptr<StartGate> gate_;
  std::stop_source stopping_;  // requested by request_exit()
  std::unique_ptr<core::http_server::HttpServer> server_;
};

}  // namespace talvenor::durer::web_server
