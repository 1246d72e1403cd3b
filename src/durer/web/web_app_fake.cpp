/*
 * Plays the server's part for tests: TestClient builds a Request and hands it to
 * Application::handle or to a WebSocket route's handler, which run on the caller's stack. A
 * FakeWebSocket keeps what the handler sends and parks its read callback until the test supplies a
 * message or either side closes. Sockets share their TestClient's FakeTimers, so delayed callbacks
 * run only while its clock is advanced.
 */
#include "durer/web/web_app_fake.h"

#include <algorithm>
#include <stdexcept>

namespace talvenor::durer::web_app::testing {

void FakeTimers::add(std::chrono::milliseconds delay, std::function<void()> fn) {
  timers_.emplace_back(now_ + delay, std::move(fn));
}

// The earliest timer is looked up anew each round, so one added by a callback still fires if due
// by `until`. A callback at 100 ms that re-adds itself with 100 ms runs at 100 and 200 under
// advance(250), and the clock ends at 250. Equal times fire in the order added.
void FakeTimers::advance(std::chrono::milliseconds by) {
  const auto until = now_ + by;
  for (;;) {
    auto due = std::min_element(timers_.begin(), timers_.end(),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
    if (due == timers_.end() || due->first > until) break;
    now_ = due->first;
    // Taken out before the call: `fn` may add timers, which can invalidate `due`.
    std::function<void()> fn = std::move(due->second);
    timers_.erase(due);
    fn();
  }
  now_ = until;
}

void FakeWebSocket::accept(std::function<void(std::string)> done) {
  accepted_ = true;
  done("");
}

void FakeWebSocket::send_text(std::string text, std::function<void(std::string)> done) {
  if (closed_) {
    done("connection closed");
    return;
  }
  if (!send_error_.empty()) {
    done(send_error_);
    return;
  }
  if (stalled_) return;  // never completes: the client stopped reading
  received_.push_back(std::move(text));
  done("");
}

void FakeWebSocket::read(std::function<void(Message)> done) {
  if (closed_) {
    done(Message{ReadKind::kClosed, ""});
    return;
  }
  reader_ = std::move(done);
}

void FakeWebSocket::close(int code) {
  if (closed_) return;
  closed_ = true;
  close_code_ = code;
  if (reader_) deliver(Message{ReadKind::kClosed, ""});
}

void FakeWebSocket::abandon() { reader_ = nullptr; }

void FakeWebSocket::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // A weak reference, so a waiting timer does not itself keep the socket alive; once the socket is
  // gone, `fn` is skipped.
  std::weak_ptr<FakeWebSocket> weak = weak_from_this();
  timers_->add(delay, [weak, fn = std::move(fn)] {
    if (weak.lock()) fn();
  });
}

std::vector<Json> FakeWebSocket::received_json() const {
  std::vector<Json> out;
  for (const auto& text : received_) out.push_back(Json::parse(text));
  return out;
}

// Throws when no read is pending, so a test must let the handler read before each client message.
void FakeWebSocket::deliver(Message m) {
  if (!reader_) throw std::logic_error("the server is not reading");
  auto reader = std::move(reader_);
  // Emptied before the call, so the callback can queue its next read.
  reader_ = nullptr;
  reader(std::move(m));
}

void FakeWebSocket::client_text(std::string text) { deliver(Message{ReadKind::kText, std::move(text)}); }
void FakeWebSocket::client_binary(std::string data) { deliver(Message{ReadKind::kBinary, std::move(data)}); }

// Leaves close_code_ unset, which tells a client's close from the server's.
void FakeWebSocket::client_close() {
  if (closed_) return;
  closed_ = true;
  if (reader_) deliver(Message{ReadKind::kClosed, ""});
}

TestClient::~TestClient() {
  timers_->clear();
  for (const auto& weak : sockets_) {
    if (auto ws = weak.lock()) ws->abandon();
  }
}

Response TestClient::request(std::string method, std::string target, HeaderList headers, std::string body) {
  auto req = std::make_shared<Request>();
  req->method = std::move(method);
  req->set_target(target);
  req->headers = std::move(headers);
  req->body = std::move(body);
  req->client_ip = client_ip_;
  req->peer_user = peer_user_;
  std::optional<Response> answer;
  app_.handle(req, [&answer](Response r) { answer = std::move(r); });
  // A request waiting on a stalled send is answered when its timer fires.
  for (int i = 0; !answer && i < 1000 && timers_->pending() > 0; ++i) timers_->advance(std::chrono::milliseconds(100));
  if (!answer) throw std::logic_error("the request was never answered");
  return std::move(*answer);
}

Response TestClient::post_json(std::string target, const Json& body, HeaderList headers) {
  headers.emplace_back("content-type", "application/json");
  return request("POST", std::move(target), std::move(headers), body.dump());
}

std::shared_ptr<FakeWebSocket> TestClient::websocket(std::string target, HeaderList headers) {
  Request req;
  req.method = "GET";
  req.set_target(target);
  req.headers = std::move(headers);
  req.client_ip = client_ip_;
  req.peer_user = peer_user_;
  req.state = &app_.state;
  std::map<std::string, std::string> params;
  const Route* route = app_.websocket_route(req.path, &params);
  req.path_params = params;
  auto ws = std::make_shared<FakeWebSocket>(std::move(req), timers_);
  // Held weakly: the destructor only abandons sockets still alive.
  sockets_.push_back(ws);
  if (!route) {
    ws->refuse();
    return ws;
  }
  route->websocket(ws);
  return ws;
}

}  // namespace talvenor::durer::web_app::testing
