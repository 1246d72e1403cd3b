// Test doubles of the logon pipe server: a session host that records what a
// session hands it, and a raw pipe peer that speaks frames byte by byte.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock_fake.h"
#include "logon/pipe/cp_bridge_server.h"

namespace talvenor::logon {

// Polls `cond` until it holds or `limit` (real time) has passed; its last answer.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Records emits, telemetry records and requests; serves a fixed hints payload.
class FakeSessionHost : public SessionHost {
 public:
  struct Emitted {
    std::string kind;
    int tier;
    Json hint_id;
    Json session;
    Json data;
  };
  struct Request {
    std::uint16_t msg_type;
    Json hint_id;
    Json timeout_ms;
    bool force_relink = false;
    Json obj;
  };

  FakeSessionHost();

  std::atomic<bool> stopping{false};
  core::FakeClock clock;
  Json hints = Json::object();
  bool handle_requests = false;  // false: the five requests are "unsupported"
  std::function<void(const Json&)> on_event;  // may throw

  std::vector<Emitted> emitted() const;
  std::vector<Json> events() const;
  std::vector<Request> requests() const;
  std::size_t dropped() const;

  bool host_stopping() const override { return stopping.load(); }
  const core::Clock& host_clock() const override { return clock; }
  std::string host_durer_version() const override { return "9.8.7"; }
  Json hints_payload() override { return hints; }
  void _drop_session(const SessionPtr& session) override;
  void _emit(std::string_view kind, int tier, const Json& hint_id, const Json& session, const Json& data) override;
  void on_cp_event(const SessionPtr& session, const Json& obj) override;
  bool handles(std::uint16_t msg_type) const override;
  void request_connect(const SessionPtr&, const Json& hint_id, const Json& timeout_ms, bool force_relink) override;
  void request_disconnect(const SessionPtr&, const Json& hint_id) override;
  void request_card_refresh(const SessionPtr&, const Json& obj) override;
  void request_badge_identity(const SessionPtr&, const Json& obj) override;
  void cancel_connect(const Json& hint_id) override;

 private:
  mutable std::mutex mu_;  // everything below
  std::vector<Emitted> emitted_;
  std::vector<Json> events_;
  std::vector<Request> requests_;
  std::size_t dropped_ = 0;
};

// The client end of a connected SOCK_SEQPACKET pair, speaking raw frames.
class PipePeer {
 public:
  struct Frame {
    std::uint16_t msg_type = 0;
    std::uint32_t seq = 0;
    std::string payload;
    Json json() const;
  };
  // A connected pair: the peer keeps one end, the other becomes a Connection.
  static std::pair<PipePeer, std::unique_ptr<platform::pipe::Connection>> pair();
  // A client connected to the socket at `path`; throws std::system_error.
  static PipePeer connect(const std::filesystem::path& path);
  explicit PipePeer(int fd) : fd_(fd) {}
  PipePeer(PipePeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~PipePeer();

  void send_frame(std::uint16_t msg_type, std::uint32_t seq, std::string_view payload);
  void send_json(std::uint16_t msg_type, std::uint32_t seq, const Json& payload);
  void send_bytes(std::string_view bytes);
  // The next message as a frame; nullopt on time-out or end. The default
  // bound is generous: it only matters when a frame is late on a loaded host.
  std::optional<Frame> recv(int timeout_ms = 10000);
  // True when the other end has closed (a read gives 0 bytes) within the time.
  bool closed_within(int timeout_ms);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A session of `server` over a socket pair, listed and served by the server;
// with `hello` it has completed the handshake (its HELLO_ACK already read).
// The peer end is appended to `peers`: closing it ends the session.
SessionPtr listed_session(CpBridgeServer& server, std::vector<PipePeer>& peers, const std::string& tag,
                          bool hello = true);

// The JSON values among the lines a python3 provider client printed; other
// lines are skipped.
std::vector<Json> json_lines(const std::string& output);

}  // namespace talvenor::logon
