// The provider's logon pipe client, each path beside its yardstick measured in
// the same run (x_raw is the path's time over the yardstick's):
//   BM_PostCommandToServer/N  PostCommand of an N-byte payload until the frame is
//                             at the server (two thread hand-offs: caller, worker,
//                             server), against a raw SEQPACKET ping-pong of that
//                             size (two hand-offs), interleaved (goal <= 2x)
//   BM_RawSeqpacket/N         the yardstick alone
//   BM_Burst32Commands        32 commands posted at once until all are at the server
//   BM_Burst16Events          16 telemetry records queued at once, same
//   BM_StopConnected          Stop of a connected, idle client (the worker is
//                             in its 250 ms read)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "provider/durer_pipe_client.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
using namespace talvenor::provider;
using Clock = std::chrono::steady_clock;
namespace pipe = platform::pipe;

// A minimal agent: answers HELLO and counts every other frame it receives. Once
// a client is accepted it blocks in recv, as the yardstick's far end does.
class CountingAgent {
 public:
  explicit CountingAgent(const std::filesystem::path& path)
      : listener_(pipe::Listener::bind(path, pipe::parse_sddl("D:P(A;;GA;;;SY)"))) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingAgent() {
    stop_.set();
    const int fd = conn_fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }

 private:
  void Run() {
    while (!stop_requested()) Serve();
  }
  // Accepts one client and counts its frames until it goes.
  void Serve() {
    std::unique_ptr<pipe::Connection> conn;
    while (!conn) {
      const auto r = listener_->wait(std::chrono::milliseconds(50), stop_.fd());
      if (r == pipe::Listener::Readiness::Woken) return;
      if (r != pipe::Listener::Readiness::Ready) continue;
      auto a = listener_->accept_one();
      if (a.status == pipe::Listener::AcceptStatus::Connected) conn = std::move(a.connection);
    }
    const int fd = conn->fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    conn_fd_ = fd;
    if (stop_requested()) {
      conn_fd_ = -1;
      return;
    }
    std::vector<std::uint8_t> buf(DURER_FRAME_MAX);
    while (true) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {  // the client went, or the destructor shut the socket
        conn_fd_ = -1;
        return;
      }
      const std::uint16_t type = static_cast<std::uint16_t>(buf[0] | (buf[1] << 8));
      if (type == DURER_HELLO) {
        const std::string ack = R"({"protocol":1,"server":"bench"})";
        const auto frame =
            BuildDurerFrame(DURER_HELLO_ACK, 1, {reinterpret_cast<const std::uint8_t*>(ack.data()), ack.size()});
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        continue;
      }
      received_.fetch_add(1, std::memory_order_release);
    }
  }
  bool stop_requested() const {
    pollfd p{stop_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  std::unique_ptr<pipe::Listener> listener_;
  pipe::WakeEvent stop_;
  std::atomic<int> conn_fd_{-1};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

struct Rig {
  testing::TempDir dir{"durer-bench"};
  std::unique_ptr<CountingAgent> agent;
  std::unique_ptr<DurerPipeClient> client;

  Rig() {
    std::filesystem::create_directory(dir.path() / "run");
    const auto path = dir.path() / "run" / "TalvenorDurerCP";
    agent = std::make_unique<CountingAgent>(path);
    auto hooks = std::make_shared<DurerPipeHooks>();
    hooks->service_probe = [] {
      DurerServiceProbe p;
      p.scm_state = 5;
      p.main_pid = ::getpid();
      return p;
    };
    hooks->installer_busy = [] { return false; };
    DurerPipeOptions o;
    o.pipe_path = path;
    o.hooks = hooks;
    client = std::make_unique<DurerPipeClient>(o);
  }
  bool Up() {
    client->Start(nullptr, nullptr);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!client->IsAvailable() || agent->received() == 0) {  // UP and its GET_HINTS arrived
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void WaitFor(std::uint64_t n) const {
    while (agent->received() < n) std::this_thread::yield();  // leaves the cores to the path
  }
};

// The raw yardstick: a SEQPACKET ping-pong, one message of the size there and
// a header-sized answer back, both ends blocking in the kernel as the worker
// and the server do.
class RawPair {
 public:
  RawPair() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv_) != 0) sv_[0] = sv_[1] = -1;
    echo_ = std::thread([this] {
      std::vector<std::uint8_t> buf(DURER_FRAME_MAX);
      const std::uint8_t pong[DURER_HEADER_SIZE] = {};
      while (::recv(sv_[1], buf.data(), buf.size(), 0) > 0) ::send(sv_[1], pong, sizeof pong, MSG_NOSIGNAL);
    });
  }
  ~RawPair() {
    ::shutdown(sv_[0], SHUT_RDWR);
    echo_.join();
    ::close(sv_[0]);
    ::close(sv_[1]);
  }
  // Seconds for one round: `size` payload bytes plus a header there, the answer back.
  double Once(std::size_t size) {
    if (message_.size() != size + DURER_HEADER_SIZE) message_.assign(size + DURER_HEADER_SIZE, 'x');
    std::uint8_t pong[DURER_HEADER_SIZE];
    const auto t0 = Clock::now();
    ::send(sv_[0], message_.data(), message_.size(), MSG_NOSIGNAL);
    ::recv(sv_[0], pong, sizeof pong, 0);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  int sv_[2] = {-1, -1};
  std::vector<std::uint8_t> message_;
  std::thread echo_;
};

void BM_RawSeqpacket(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  RawPair pair;
  for (auto _ : state) state.SetIterationTime(pair.Once(size));
}
BENCHMARK(BM_RawSeqpacket)->Arg(64)->Arg(4096)->Arg(65536)->UseManualTime();

void BM_PostCommandToServer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Rig rig;
  if (!rig.Up()) {
    state.SkipWithError("client did not come up");
    return;
  }
  const std::string payload(size, 'p');
  // The yardstick runs interleaved with the path, one raw message per posted command.
  RawPair pair;
  double total = 0;
  double raw = 0;
  std::uint64_t n = rig.agent->received();
  for (auto _ : state) {
    state.PauseTiming();
    raw += pair.Once(size);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    rig.client->PostCommand(DURER_BADGE_IDENTITY, payload);
    rig.WaitFor(++n);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    total += s;
    state.SetIterationTime(s);
  }
  state.counters["x_raw"] = raw > 0 ? total / raw : 0;
}
BENCHMARK(BM_PostCommandToServer)->Arg(64)->Arg(4096)->Arg(65536)->UseManualTime();

void BM_Burst32Commands(benchmark::State& state) {
  Rig rig;
  if (!rig.Up()) {
    state.SkipWithError("client did not come up");
    return;
  }
  const std::string payload(200, 'c');
  std::uint64_t n = rig.agent->received();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 32; ++i) rig.client->PostCommand(DURER_BADGE_IDENTITY, payload);
    n += 32;
    rig.WaitFor(n);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["dropped"] = rig.client->PeekDrops().commands;
}
BENCHMARK(BM_Burst32Commands)->UseManualTime();

void BM_Burst16Events(benchmark::State& state) {
  Rig rig;
  if (!rig.Up()) {
    state.SkipWithError("client did not come up");
    return;
  }
  const std::string record(600, 'e');
  std::uint64_t n = rig.agent->received();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 16; ++i) rig.client->QueueEvent(record);
    n += 16;
    rig.WaitFor(n);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["dropped"] = rig.client->PeekDrops().events;
}
BENCHMARK(BM_Burst16Events)->UseManualTime();

void BM_StopConnected(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    if (!rig.Up()) {
      state.SkipWithError("client did not come up");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is in its read
    const auto t0 = Clock::now();
    rig.client->Stop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_StopConnected)->UseManualTime()->Iterations(20);

}  // namespace
