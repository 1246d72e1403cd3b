/*
 * Plays the agent's end of the logon pipe from one background thread, with real sockets and the
 * client's own frame codec. Run alternates between two states: without a session it accepts a
 * connection, with one it reads frames, records them and answers through Send, the same path a
 * test's thread uses. The session, recorded frames and scripted reply are shared under mu_, while
 * writes and the disconnect take turns under write_mu_; the two locks are not held together. The
 * free functions at the end supply hooks and options that let a client in this same process accept
 * the agent.
 */
#include "provider/durer_pipe_client_fake.h"

#include <poll.h>
#include <unistd.h>

#include "provider/durer_pipe_client.h"

namespace talvenor::provider {

namespace pipe = platform::pipe;

FakeDurerAgent::FakeDurerAgent(std::filesystem::path socket) {
  // Binding happens before the thread starts, so the socket is already listening when the
  // constructor returns and Run finds listener_ set.
  listener_ = pipe::Listener::bind(socket, pipe::parse_sddl("D:P(A;;GA;;;SY)"));
  thread_ = std::thread([this] { Run(); });
}

FakeDurerAgent::~FakeDurerAgent() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

void FakeDurerAgent::SetHintsReply(std::string payload) {
  std::lock_guard lock(mu_);
  hints_reply_ = std::move(payload);
}

bool FakeDurerAgent::SendRaw(const std::vector<std::uint8_t>& message) {
  // Only the pointer is taken under mu_. A write may block for 2 s, and holding mu_ that long
  // would stall Frames, Connected and Run.
  std::shared_ptr<pipe::Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return false;
  std::lock_guard w(write_mu_);
  // The connection is tested under write_mu_ because close_session disconnects under that lock. A
  // failed or timed-out write also gives false.
  return conn->connected() && conn->write(message, std::chrono::milliseconds(2000)) == 0;
}

bool FakeDurerAgent::Send(std::uint16_t type, const std::string& payload) {
  // Each frame carries sequence number 7; the client's dispatch passes on only the payload, so the
  // number need not advance.
  return SendRaw(BuildDurerFrame(type, 7, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
}

void FakeDurerAgent::Drop() {
  drop_.set();
  WaitFor([this] { return !Connected(); }, std::chrono::milliseconds(2000));
}

std::vector<FakeDurerAgent::Frame> FakeDurerAgent::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<FakeDurerAgent::Frame> FakeDurerAgent::FramesOf(std::uint16_t type) const {
  std::vector<Frame> out;
  for (auto& f : Frames()) {
    if (f.type == type) out.push_back(f);
  }
  return out;
}

int FakeDurerAgent::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

bool FakeDurerAgent::Connected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is tried before the deadline is looked at, so it runs at least once even with a
  // zero limit. No lock is held, so it may call Frames or Connected.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool FakeDurerAgent::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return WaitUntil(pred, limit);
}

void FakeDurerAgent::Run() {
  std::vector<std::uint8_t> buffer;
  const auto close_session = [&] {
    std::shared_ptr<pipe::Connection> conn;
    {
      std::lock_guard lock(mu_);
      conn = std::move(conn_);
      conn_.reset();
    }
    if (conn) {
      std::lock_guard w(write_mu_);
      conn->disconnect();
    }
  };
  while (true) {
    std::shared_ptr<pipe::Connection> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    // Without a session the listener waits; with one, the session is read.
    if (!conn) {
      const auto ready = listener_->wait(std::chrono::milliseconds(20), stop_.fd());
      if (ready == pipe::Listener::Readiness::Woken) break;
      if (ready != pipe::Listener::Readiness::Ready) continue;
      auto accepted = listener_->accept_one();
      if (accepted.status == pipe::Listener::AcceptStatus::Connected) {
        std::lock_guard lock(mu_);
        conn_ = std::shared_ptr<pipe::Connection>(std::move(accepted.connection));
        ++sessions_;
      }
      continue;
    }
    // poll skips a negative descriptor, so clearing `reading` leaves the frames in the socket. The
    // 20 ms limit lets a change of the flag take effect in a later round.
    pollfd p[3] = {{stop_.fd(), POLLIN, 0}, {drop_.fd(), POLLIN, 0}, {reading.load() ? conn->fd() : -1, POLLIN, 0}};
    ::poll(p, 3, 20);
    if (p[0].revents & POLLIN) break;
    if (p[1].revents & POLLIN) {
      drop_.reset();
      close_session();
      continue;
    }
    // A hang-up or error also goes on to the read, whose status then ends the session.
    if (!(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const auto r = conn->read(std::chrono::milliseconds(0), buffer);
    if (r.status == pipe::Connection::ReadStatus::Nothing) continue;
    if (r.status != pipe::Connection::ReadStatus::Message) {
      close_session();
      continue;
    }
    DurerFrameHeader header;
    std::span<const std::uint8_t> payload;
    if (CheckDurerFrame({buffer.data(), r.size}, header, payload) != DurerFrameCheck::Ok) {
      close_session();
      continue;
    }
    Frame f{header.type, header.seq, std::string(payload.begin(), payload.end())};
    {
      // Recorded before any answer goes out, so a client that has seen the reply can rely on its
      // request being in Frames. The lock must end here, since Send takes mu_ again.
      std::lock_guard lock(mu_);
      frames_.push_back(f);
    }
    if (header.type == DURER_HELLO && answer_hello.load()) {
      Send(DURER_HELLO_ACK, R"({"protocol":)" + std::to_string(ack_protocol.load()) +
                                R"(,"server":"fake-agent","version":"test","capabilities":[]})");
    } else if (header.type == DURER_GET_HINTS) {
      std::string reply;
      {
        std::lock_guard lock(mu_);
        reply = hints_reply_;
      }
      if (!reply.empty()) Send(DURER_HINTS, reply);
    }
  }
  close_session();
}

std::shared_ptr<DurerPipeHooks> FakeAgentClientHooks(std::shared_ptr<platform::Registry> registry) {
  auto hooks = std::make_shared<DurerPipeHooks>();
  hooks->service_probe = [] {
    DurerServiceProbe p;
    p.scm_state = 5;
    // The client compares the peer's pid with this one; agent and client share the test process,
    // so they match. State 5 above is "running".
    p.main_pid = ::getpid();
    p.process_age_s = 30;
    return p;
  };
  hooks->installer_busy = [] { return false; };
  hooks->registry = std::move(registry);
  return hooks;
}

DurerPipeOptions FakeAgentClientOptions(const std::filesystem::path& socket, std::shared_ptr<DurerPipeHooks> hooks) {
  using namespace std::chrono_literals;
  DurerPipeOptions o;
  o.pipe_path = socket;
  o.timings.reconnect = 40ms;
  o.timings.connect_wait = 20ms;
  o.timings.read = 30ms;
  o.hooks = std::move(hooks);
  return o;
}

}  // namespace talvenor::provider
