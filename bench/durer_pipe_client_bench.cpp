// The provider's logon pipe client, each path beside its yardstick measured in
// the same run (x_raw is the path's time over the yardstick's):
//   BM_PostCommandToServer/N  PostCommand of an N-byte payload until the frame is
//                             at the server, against one raw SEQPACKET message of
//                             the same size from send to arrival (goal <= 2x)
//   BM_RawSeqpacket/N         the yardstick alone
//   BM_Burst32Commands        32 commands posted at once until all are at the server
//   BM_Burst16Events          16 telemetry records queued at once, same
//   BM_StopConnected          Stop of a connected, idle client (the worker is
//                             in its 250 ms read)
#include <benchmark/benchmark.h>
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

// A minimal agent: answers HELLO and counts every other frame it receives.
class CountingAgent {
 public:
  explicit CountingAgent(const std::filesystem::path& path)
      : listener_(pipe::Listener::bind(path, pipe::parse_sddl("D:P(A;;GA;;;SY)"))) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingAgent() {
    stop_.set();
    thread_.join();
  }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }

 private:
  void Run() {
    std::unique_ptr<pipe::Connection> conn;
    std::vector<std::uint8_t> buf;
    while (true) {
      if (!conn) {
        const auto r = listener_->wait(std::chrono::milliseconds(50), stop_.fd());
        if (r == pipe::Listener::Readiness::Woken) return;
        if (r != pipe::Listener::Readiness::Ready) continue;
        auto a = listener_->accept_one();
        if (a.status == pipe::Listener::AcceptStatus::Connected) conn = std::move(a.connection);
        continue;
      }
      pollfd p[2] = {{conn->fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      ::poll(p, 2, 50);
      if (p[1].revents & POLLIN) return;
      if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
      const auto r = conn->read(std::chrono::milliseconds(0), buf);
      if (r.status != pipe::Connection::ReadStatus::Message) {
        if (r.status != pipe::Connection::ReadStatus::Nothing) conn.reset();
        continue;
      }
      const std::uint16_t type = static_cast<std::uint16_t>(buf[0] | (buf[1] << 8));
      if (type == DURER_HELLO) {
        const std::string ack = R"({"protocol":1,"server":"bench"})";
        conn->write(BuildDurerFrame(DURER_HELLO_ACK, 1, {reinterpret_cast<const std::uint8_t*>(ack.data()), ack.size()}),
                    std::chrono::milliseconds(1000));
        continue;
      }
      received_.fetch_add(1, std::memory_order_release);
    }
  }

  std::unique_ptr<pipe::Listener> listener_;
  pipe::WakeEvent stop_;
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
    while (agent->received() < n) {
    }
  }
};

// The raw yardstick: one SEQPACKET message from send to arrival at a reading thread.
class RawPair {
 public:
  RawPair() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv_) != 0) sv_[0] = sv_[1] = -1;
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> buf(DURER_FRAME_MAX);
      while (!stop_.load()) {
        pollfd p{sv_[1], POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::recv(sv_[1], buf.data(), buf.size(), MSG_DONTWAIT) > 0) got_.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~RawPair() {
    stop_ = true;
    reader_.join();
    ::close(sv_[0]);
    ::close(sv_[1]);
  }
  // Seconds from send to arrival of one message of `size` payload bytes plus a header.
  double Once(std::size_t size) {
    if (message_.size() != size + DURER_HEADER_SIZE) message_.assign(size + DURER_HEADER_SIZE, 'x');
    const std::uint64_t want = got_.load() + 1;
    const auto t0 = Clock::now();
    ::send(sv_[0], message_.data(), message_.size(), MSG_NOSIGNAL);
    while (got_.load(std::memory_order_acquire) < want) {
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

 private:
  int sv_[2] = {-1, -1};
  std::atomic<std::uint64_t> got_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::uint8_t> message_;
  std::thread reader_;
};

double RawSeconds(std::size_t size, int rounds) {
  RawPair pair;
  double total = 0;
  for (int i = 0; i < rounds; ++i) total += pair.Once(size);
  return total / rounds;
}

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
  double total = 0;
  std::uint64_t n = rig.agent->received();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.client->PostCommand(DURER_BADGE_IDENTITY, payload);
    rig.WaitFor(++n);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    total += s;
    state.SetIterationTime(s);
  }
  const double raw = RawSeconds(size, 2000);
  state.counters["x_raw"] = raw > 0 ? (total / static_cast<double>(state.iterations())) / raw : 0;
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
