#include "logon/pipe/cp_bridge_server_fake.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/json.h"

namespace talvenor::logon {

FakeSessionHost::FakeSessionHost() = default;

std::vector<FakeSessionHost::Emitted> FakeSessionHost::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<Json> FakeSessionHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<FakeSessionHost::Request> FakeSessionHost::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeSessionHost::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void FakeSessionHost::_drop_session(const SessionPtr&) {
  std::lock_guard lock(mu_);
  ++dropped_;
}

void FakeSessionHost::_emit(std::string_view kind, int tier, const Json& hint_id, const Json& session,
                            const Json& data) {
  std::lock_guard lock(mu_);
  emitted_.push_back({std::string(kind), tier, hint_id, session, data});
}

void FakeSessionHost::on_cp_event(const SessionPtr&, const Json& obj) {
  if (on_event) on_event(obj);
  std::lock_guard lock(mu_);
  events_.push_back(obj);
}

bool FakeSessionHost::handles(std::uint16_t msg_type) const {
  return handle_requests && (msg_type == MSG_CONNECT_BADGE || msg_type == MSG_DISCONNECT_BADGE ||
                             msg_type == MSG_REFRESH_CARD || msg_type == MSG_BADGE_IDENTITY ||
                             msg_type == MSG_CANCEL_CONNECT);
}

void FakeSessionHost::request_connect(const SessionPtr&, const Json& hint_id, const Json& timeout_ms,
                                      bool force_relink) {
  std::lock_guard lock(mu_);
  requests_.push_back({MSG_CONNECT_BADGE, hint_id, timeout_ms, force_relink, nullptr});
}

void FakeSessionHost::request_disconnect(const SessionPtr&, const Json& hint_id) {
  std::lock_guard lock(mu_);
  requests_.push_back({MSG_DISCONNECT_BADGE, hint_id, nullptr, false, nullptr});
}

void FakeSessionHost::request_card_refresh(const SessionPtr&, const Json& obj) {
  std::lock_guard lock(mu_);
  requests_.push_back({MSG_REFRESH_CARD, nullptr, nullptr, false, obj});
}

void FakeSessionHost::request_badge_identity(const SessionPtr&, const Json& obj) {
  std::lock_guard lock(mu_);
  requests_.push_back({MSG_BADGE_IDENTITY, nullptr, nullptr, false, obj});
}

void FakeSessionHost::cancel_connect(const Json& hint_id) {
  std::lock_guard lock(mu_);
  requests_.push_back({MSG_CANCEL_CONNECT, hint_id, nullptr, false, nullptr});
}

// ---- PipePeer ---------------------------------------------------------------------------

Json PipePeer::Frame::json() const { return payload.empty() ? Json(nullptr) : *core::json::try_parse(payload); }

std::pair<PipePeer, std::unique_ptr<platform::pipe::Connection>> PipePeer::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  return {PipePeer(fds[0]), std::make_unique<platform::pipe::Connection>(fds[1])};
}

PipePeer PipePeer::connect(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) {
    ::close(fd);
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "connect");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "connect");
  }
  return PipePeer(fd);
}

PipePeer::~PipePeer() { close(); }

void PipePeer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PipePeer::send_bytes(std::string_view bytes) {
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw std::system_error(errno, std::generic_category(), "send");
  }
}

void PipePeer::send_frame(std::uint16_t msg_type, std::uint32_t seq, std::string_view payload) {
  std::string frame(HEADER_SIZE, '\0');
  pack_header({msg_type, seq, static_cast<std::uint32_t>(payload.size())}, reinterpret_cast<std::uint8_t*>(frame.data()));
  frame.append(payload);
  send_bytes(frame);
}

void PipePeer::send_json(std::uint16_t msg_type, std::uint32_t seq, const Json& payload) {
  send_frame(msg_type, seq, encode_payload(payload));
}

std::optional<PipePeer::Frame> PipePeer::recv(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  std::string buf(FRAME_MAX + 16, '\0');
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < static_cast<ssize_t>(HEADER_SIZE)) return std::nullopt;
  const FrameHeader h = unpack_header(reinterpret_cast<const std::uint8_t*>(buf.data()));
  return Frame{h.msg_type, h.seq, buf.substr(HEADER_SIZE, static_cast<std::size_t>(n) - HEADER_SIZE)};
}

bool PipePeer::closed_within(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0) return n == 0 || errno != EAGAIN;
  }
  return false;
}

SessionPtr listed_session(CpBridgeServer& server, std::vector<PipePeer>& peers, const std::string& tag, bool hello) {
  auto [peer, conn] = PipePeer::pair();
  auto sess = std::make_shared<Session>(std::move(conn), server, tag);
  if (hello) {
    sess->_dispatch(MSG_HELLO, 1, Json{{"protocol", 1}, {"client", "test"}});
    auto ack = peer.recv();
    if (!ack || ack->msg_type != MSG_HELLO_ACK) throw std::runtime_error("no HELLO_ACK");
  }
  peers.push_back(std::move(peer));
  // Served as an admitted session is: its own thread reads and writes its queue.
  server._serve_session(sess, "CpBridgeSess" + tag);
  return sess;
}

std::vector<Json> json_lines(const std::string& output) {
  std::vector<Json> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (auto j = core::json::try_parse(line)) out.push_back(std::move(*j));
  }
  return out;
}

}  // namespace talvenor::logon
