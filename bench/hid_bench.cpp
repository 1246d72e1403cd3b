// HID layer: the hidraw report connection on a socketpair standing in for
// the node, against bare write()/read() on the same kind of pair; the named
// mutex uncontended against a bare flock pair, and its hand-off to a waiting
// process.
#include <benchmark/benchmark.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid.h"
#include "platform/named_mutex.h"

namespace {

using talvenor::platform::NamedMutex;
using talvenor::platform::hid::Clock;
using talvenor::platform::hid::HidrawConnection;

constexpr std::size_t REPORT = 64;

struct Pair {
  int ours = -1;
  int peer = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      throw std::runtime_error("socketpair");
    }
    ours = sv[0];
    peer = sv[1];
  }
};

// The peer's side of one exchange: take the OUT report, answer with an IN one.
void peer_answer(int peer, std::uint8_t* buf) {
  if (::read(peer, buf, REPORT + 1) != static_cast<ssize_t>(REPORT + 1)) std::abort();
  if (::write(peer, buf + 1, REPORT) != static_cast<ssize_t>(REPORT)) std::abort();
}

// One OUT and one IN report through the connection per iteration.
void BM_HidrawConnectionRoundTrip(benchmark::State& state) {
  Pair p;
  HidrawConnection conn(p.ours, "/dev/hidraw-bench", REPORT);
  std::vector<std::uint8_t> out(REPORT, 0x5A);
  std::uint8_t peer_buf[REPORT + 1];
  const auto deadline = Clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    conn.write_report(out);
    peer_answer(p.peer, peer_buf);
    benchmark::DoNotOptimize(conn.read_report(deadline));
  }
  ::close(p.peer);
}
BENCHMARK(BM_HidrawConnectionRoundTrip);

// The same exchange with bare write()/read() on our end.
void BM_BareWriteReadRoundTrip(benchmark::State& state) {
  Pair p;
  std::uint8_t out[REPORT + 1] = {0x00};
  std::uint8_t in[REPORT];
  std::uint8_t peer_buf[REPORT + 1];
  for (auto _ : state) {
    if (::write(p.ours, out, sizeof out) != static_cast<ssize_t>(sizeof out)) std::abort();
    peer_answer(p.peer, peer_buf);
    if (::read(p.ours, in, sizeof in) != static_cast<ssize_t>(sizeof in)) std::abort();
    benchmark::DoNotOptimize(in);
  }
  ::close(p.ours);
  ::close(p.peer);
}
BENCHMARK(BM_BareWriteReadRoundTrip);

// A private pipe folder for the named-mutex benchmarks.
const std::filesystem::path& pipe_folder() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hid-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    const auto d = std::filesystem::path(tmpl) / "run";
    ::setenv("TALVENOR_PIPE_DIR", d.c_str(), 1);
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void BM_NamedMutexUncontended(benchmark::State& state) {
  pipe_folder();
  NamedMutex m("Talvenor_Bench_Uncontended");
  for (auto _ : state) {
    m.acquire();
    m.release();
  }
}
BENCHMARK(BM_NamedMutexUncontended);

void BM_BareFlockPair(benchmark::State& state) {
  const auto file = pipe_folder() / "bare.lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (auto _ : state) {
    if (::flock(fd, LOCK_EX) != 0) std::abort();
    if (::flock(fd, LOCK_UN) != 0) std::abort();
  }
  ::close(fd);
}
BENCHMARK(BM_BareFlockPair);

// Time from our release to another process's acquire while it waits.
void BM_NamedMutexHandOffToWaitingProcess(benchmark::State& state) {
  pipe_folder();
  // A fresh name per run: a child forked after this process opened a lock
  // file would share that open file, and with it the lock.
  static int run = 0;
  const std::string name = "Talvenor_Bench_Handoff_" + std::to_string(run++);
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
  // Forked before this process opens the lock file, so the child has its own
  // descriptor (flock locks belong to the open file).
  const pid_t child = ::fork();
  if (child == 0) {
    NamedMutex m(name);
    char cmd;
    while (::read(to_child[0], &cmd, 1) == 1 && cmd == 'a') {
      m.acquire();
      const auto t = Clock::now().time_since_epoch().count();
      m.release();
      if (::write(from_child[1], &t, sizeof t) != sizeof t) ::_exit(1);
    }
    ::_exit(0);
  }
  NamedMutex m(name);
  for (auto _ : state) {
    m.acquire();
    if (::write(to_child[1], "a", 1) != 1) std::abort();
    // Let the child settle into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto released = Clock::now().time_since_epoch().count();
    m.release();
    Clock::rep acquired = 0;
    if (::read(from_child[0], &acquired, sizeof acquired) != sizeof acquired) std::abort();
    state.SetIterationTime(static_cast<double>(acquired - released) * 1e-9);
  }
  if (::write(to_child[1], "q", 1) != 1) std::abort();
  ::waitpid(child, nullptr, 0);
  for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}
BENCHMARK(BM_NamedMutexHandOffToWaitingProcess)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
