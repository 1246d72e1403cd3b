#pragma once

// The agent's HTTPS server for a web_app::Application: HTTP/1.1 with
// keep-alive and WebSocket over Beast, TLS 1.2 or newer without client
// certificates, one boost::asio::io_context run by the thread that calls
// run(). Completion handlers only.
//
// Limits: a head over 16 KiB answers 431 and closes; a body over 1 MiB
// answers 413; an idle connection closes after 60 s and a TLS handshake after
// 10 s; at most 128 connections (HTTP and WebSocket together; further ones
// wait in the listen backlog).
//
// request_exit() (any thread) stops accepting, closes WebSockets with 1001,
// gives requests in progress up to 5 s, runs the application's shutdown half
// and lets run() return.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "durer/web_app.h"

namespace talvenor::durer::web_server {

struct Config {
  web_app::Application* application = nullptr;
  std::string host = "127.0.0.1";
  std::uint16_t port = 17620;  // 0: a free port, see WebServer::port()
  std::string keyfile;
  std::string certfile;  // PEM, the chain served
  std::string log_level = "info";
  bool access_log = false;  // info lines on "durer.server.access"
  std::size_t max_connections = 128;
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds shutdown_grace{5000};
};

class ServerCore;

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

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace talvenor::durer::web_server
