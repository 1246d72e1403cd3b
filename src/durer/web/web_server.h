#pragma once

// The agent's HTTPS server for a web_app::Application over the core HTTP
// server's app form: HTTP/1.1 with keep-alive and WebSocket, TLS 1.2 or newer
// without client certificates, one loop run by the thread that calls run(),
// a worker pool of 4 threads "QCMDurerWork<n>" for synchronous dependencies.
//
// Limits: a head over 16 KiB answers 431 and closes; a body over 1 MiB
// answers 413; an idle connection closes after 60 s and a TLS handshake after
// 10 s; at most 128 connections, HTTP and WebSocket together. When all are
// taken, the one that has waited longest without a request gives way to a new
// one. WebSockets hold at most 64 of them, so requests always keep the rest,
// and one local user (the owner of the peer socket) at most 32 of those: any
// local process may open the events socket, so none may take the service
// off the air. A handshake beyond either is refused with 403, as a refused
// origin is; an admitted one stays until it closes.
//
// request_exit() (any thread) stops accepting, closes WebSockets with 1001,
// gives requests in progress up to 5 s, runs the application's shutdown half
// and lets run() return.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/http_server.h"
#include "durer/web_app.h"

namespace talvenor::durer::web_server {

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
  std::size_t max_websockets = 64;
  std::size_t max_websockets_per_user = 32;
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds handshake_timeout{10000};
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
  // From any thread, also before run().
  void request_exit();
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
  std::shared_ptr<StartGate> gate_;
  std::unique_ptr<core::http_server::HttpServer> server_;
};

}  // namespace talvenor::durer::web_server
