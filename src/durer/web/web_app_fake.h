#pragma once

// A test client that runs HTTP requests and WebSocket sessions through an
// Application without a socket. Everything runs on the calling thread; a
// manual clock fires the WebSocket timers (run_after) when a test advances it.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "durer/web/web_app.h"

namespace talvenor::durer::web_app::testing {

class FakeTimers {
 public:
  void add(std::chrono::milliseconds delay, std::function<void()> fn);
  // Moves time on by `by`, firing due timers in time order.
  void advance(std::chrono::milliseconds by);
  std::size_t pending() const { return timers_.size(); }
  // Drops every pending timer unfired (their callbacks may hold sockets).
  void clear() {
    auto dropped = std::move(timers_);
    timers_.clear();
  }

 private:
  std::chrono::milliseconds now_{0};
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers_;
};

// The server side of one WebSocket; the test plays the client.
class FakeWebSocket : public WebSocket, public std::enable_shared_from_this<FakeWebSocket> {
 public:
  FakeWebSocket(Request request, std::shared_ptr<FakeTimers> timers)
      : request_(std::move(request)), timers_(std::move(timers)) {}

  // WebSocket
  const Request& request() const override { return request_; }
  void refuse() override { refused_ = true; }
  void accept(std::function<void(std::string)> done) override;
  void send_text(std::string text, std::function<void(std::string)> done) override;
  void read(std::function<void(Message)> done) override;
  void close(int code) override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override;

  // The client's view.
  bool refused() const { return refused_; }
  bool accepted() const { return accepted_; }
  std::optional<int> close_code() const { return close_code_; }
  const std::vector<std::string>& received() const { return received_; }
  // Parsed received messages.
  std::vector<Json> received_json() const;
  bool reading() const { return static_cast<bool>(reader_); }
  // Forgets the server's pending read without answering it.
  void abandon();
  // Client sends; each delivers to the pending read, if any.
  void client_text(std::string text);
  void client_binary(std::string data);
  void client_close();
  // Sends fail with this error text (empty: succeed again).
  void fail_sends(std::string error) { send_error_ = std::move(error); }
  // Sends never complete while stalled (the client stopped reading).
  void stall(bool on) { stalled_ = on; }

 private:
  void deliver(Message m);

  Request request_;
  std::shared_ptr<FakeTimers> timers_;
  bool refused_ = false;
  bool accepted_ = false;
  bool closed_ = false;
  std::optional<int> close_code_;
  std::vector<std::string> received_;
  std::function<void(Message)> reader_;
  std::string send_error_;
  bool stalled_ = false;
};

class TestClient {
 public:
  explicit TestClient(Application& app, std::optional<std::string> client_ip = "127.0.0.1")
      : app_(app), client_ip_(std::move(client_ip)), timers_(std::make_shared<FakeTimers>()) {}
  // Drops the server's pending reads and timers, as a server does when its
  // loop ends: their callbacks hold the sockets.
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Runs one request; time moves on (FakeTimers) until it is answered.
  Response request(std::string method, std::string target, HeaderList headers = {}, std::string body = "");
  Response get(std::string target, HeaderList headers = {}) { return request("GET", std::move(target), std::move(headers)); }
  Response post_json(std::string target, const Json& body, HeaderList headers = {});

  // Opens a WebSocket to `target`; a path without a WebSocket route is refused.
  std::shared_ptr<FakeWebSocket> websocket(std::string target, HeaderList headers = {});

  FakeTimers& timers() { return *timers_; }
  void set_client_ip(std::optional<std::string> ip) { client_ip_ = std::move(ip); }
  // The local user owning the peer socket (nullopt: unknown, the default).
  void set_peer_user(std::optional<std::uint32_t> user) { peer_user_ = user; }

 private:
  Application& app_;
  std::optional<std::string> client_ip_;
  std::optional<std::uint32_t> peer_user_;
  std::shared_ptr<FakeTimers> timers_;
  std::vector<std::weak_ptr<FakeWebSocket>> sockets_;
};

}  // namespace talvenor::durer::web_app::testing
