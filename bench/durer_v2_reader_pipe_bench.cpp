// The second host's reader-event pipe against its yardsticks in the same loop
// (same_run_ratio.h gives the ratio counter):
// - _on_device_change for 10 devices with 3 reading clients against one
//   frame render of the same message plus 3 bare SEQPACKET sends of that
//   frame to 3 reading peers (bound 2x);
// - a keepalive tick with no client connected against one mutex lock and an
//   empty-set check (bound 2x).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/same_run_ratio.h"
#include "core/clock_fake.h"
#include "devices/pipe/named_pipe.h"
#include "durer_v2/host/device_services_fake.h"
#include "durer_v2/pipe/named_pipe.h"
#include "tests/fixtures/scratch.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace pipe = talvenor::platform::pipe;
using Json = v2::NamedPipeService::Json;
using talvenor::bench::same_run_ratio;
using talvenor::devices::DeviceType;

// Every fifth index is a bridge, so the ids run BR0, B1 to B4, BR5, B6 to B9. The event the
// benchmark sends names B1, which is therefore a badge that is present.
std::vector<talvenor::devices::DevicePtr> ten_devices() {
  std::vector<talvenor::devices::DevicePtr> out;
  for (int i = 0; i < 10; ++i) {
    const bool bridge = i % 5 == 0;
    out.push_back(v2::make_device((bridge ? "BR" : "B") + std::to_string(i), bridge ? DeviceType::BRIDGE : DeviceType::BADGE,
                                  "1.4." + std::to_string(i), "/dev/hidraw" + std::to_string(i)));
  }
  return out;
}

// Member order matters: path is built from dir, and the service is given pointers into clock and
// host. Members are destroyed in reverse, so the service handle goes before them.
struct PipeService {
  talvenor::testing::TempDir dir{"bench-reader-pipe"};
  talvenor::core::FakeClock clock;
  v2::DeviceHostFake host;
  std::shared_ptr<v2::NamedPipeService> service;
  std::filesystem::path path = dir.path() / "talvenor_durer_reader_event_pipe";

  PipeService() {
    host.present(ten_devices());
    v2::NamedPipeService::Options o;
    o.clock = &clock;
    o.pipe_path = path;
    // Says yes for each uid, so the answer does not depend on who is logged in on the machine
    // running the benchmark.
    o.has_session = [](uid_t) { return true; };
    o.machine_info = [] { return Json{{"machine_id", "m-1"}}; };
    service = std::make_shared<v2::NamedPipeService>(o);
    service->start(host.context());
  }
  ~PipeService() {
    // The service stops while the host's bus is still up; the bus is shut down only after that.
    service->stop();
    host.bus->shutdown(true);
  }
};

// Reads every message of a connection on its own thread until it is gone.
class Drain {
 public:
  // The thread starts in the body, once c_ and done_ are initialised, because its loop uses both
  // at once.
  explicit Drain(std::unique_ptr<pipe::Connection> c) : c_(std::move(c)) {
    t_ = std::thread([this] {
      std::vector<std::uint8_t> buf;
      for (;;) {
        const auto r = c_->read(std::chrono::milliseconds(2000), buf);
        if (r.status == pipe::Connection::ReadStatus::Message) {
          ++frames;
          continue;
        }
        // Nothing within the 2 s read is only a quiet spell, so the loop goes on unless done_ is
        // set. Any other status but Message ends the thread.
        if (r.status == pipe::Connection::ReadStatus::Nothing && !done_) continue;
        return;
      }
    });
  }
  // done_ is set before shutdown, so a read that then returns Nothing ends the loop instead of
  // starting another. disconnect waits for the join because the thread uses c_ until then.
  ~Drain() {
    done_ = true;
    c_->shutdown();
    t_.join();
    c_->disconnect();
  }
  std::atomic<std::size_t> frames{0};

 private:
  std::unique_ptr<pipe::Connection> c_;
  std::atomic<bool> done_{false};
  std::thread t_;
};

// A bare SEQPACKET pair whose far end is drained by a thread.
class BarePeer {
 public:
  BarePeer() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) throw std::runtime_error("socketpair");
    t_ = std::thread([this] {
      std::vector<char> buf(talvenor::devices::named_pipe::MESSAGE_LIMIT_BYTES);
      // SEQPACKET keeps message boundaries, so each recv takes one frame. It returns 0 after the
      // shutdown in the destructor, which ends the loop.
      while (::recv(fds_[1], buf.data(), buf.size(), 0) > 0) {
      }
    });
  }
  ~BarePeer() {
    ::shutdown(fds_[0], SHUT_RDWR);
    // The descriptors are closed only after the join, so the thread never calls recv on a closed
    // or reused number.
    t_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the process.
  void send(const std::string& frame) const { benchmark::DoNotOptimize(::send(fds_[0], frame.data(), frame.size(), MSG_NOSIGNAL)); }

 private:
  int fds_[2] = {-1, -1};
  std::thread t_;
};

void BM_DeviceChangeToThreeClients(benchmark::State& state) {
  PipeService p;
  std::vector<std::unique_ptr<Drain>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::make_unique<Drain>(
        pipe::connect(p.path, std::chrono::seconds(5), talvenor::devices::named_pipe::MESSAGE_LIMIT_BYTES)));
  // A returned connect does not yet mean the service counts the client, so this polls up to 500
  // times at 2 ms, about a second, before giving up.
  for (int i = 0; i < 500 && p.service->client_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (p.service->client_count() != 3) {
    state.SkipWithError("the clients did not join");
    return;
  }
  const Json event = {{"device_id", "B1"}, {"change", "DeviceConnected"}};
  // The yardstick renders this same message, so both sides handle the same content. The check on
  // 10 devices keeps a short, cheaper message from being measured.
  const Json message = p.service->readers_changed(event);
  if (message["device_count"] != 10) {
    state.SkipWithError("the state does not hold the 10 devices");
    return;
  }
  std::vector<std::unique_ptr<BarePeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(std::make_unique<BarePeer>());
  // The yardstick renders once and sends that frame three times, so the ratio shows what the
  // service adds to one render and three sends.
  same_run_ratio(
      state, 2.0, [&] { p.service->_on_device_change(event); },
      [&] {
        const std::string frame = talvenor::devices::named_pipe::render_frame(message);
        for (const auto& peer : peers) peer->send(frame);
      });
  state.counters["frame_bytes"] = static_cast<double>(talvenor::devices::named_pipe::render_frame(message).size());
  // With fewer clients at the end, some rounds would have had less to send and the ratio would
  // mean nothing.
  if (p.service->client_count() != 3) state.SkipWithError("a client was dropped");
}
BENCHMARK(BM_DeviceChangeToThreeClients)->Unit(benchmark::kMicrosecond);

void BM_KeepaliveWithNoClient(benchmark::State& state) {
  PipeService p;
  std::mutex mu;
  const std::vector<int> none;
  same_run_ratio(
      state, 2.0, [&] { p.service->_keepalive_once(); },
      [&] {
        // No other thread takes this mutex, so the yardstick is the cost of an uncontended lock.
        std::lock_guard lock(mu);
        benchmark::DoNotOptimize(none.empty());
      },
      16);
}
BENCHMARK(BM_KeepaliveWithNoClient);

}  // namespace
