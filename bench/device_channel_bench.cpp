// Exchanges of several modules on one bridge's shared channel: four modules (each
// its own listing and connection) each completing one exchange at once, against
// one module completing four alone, in the same run. The exchanges take turns under
// the per-device lock, so four at once should cost little more than four in a row
// (bound 1.3). The same for a big CBOR exchange (a 300-byte echo).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/same_run_ratio.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "devices/simulated/hid_debug_fake.h"

namespace {

using namespace talvenor;
using namespace talvenor::devices;

constexpr int kModules = 4;
constexpr double kBound = 1.3;

// A private lock folder for the per-device lock.
struct PipeDir {
  PipeDir() {
    char templ[] = "/tmp/device-channel-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    path = templ;
    ::setenv("TALVENOR_PIPE_DIR", (path + "/run").c_str(), 1);
  }
  ~PipeDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

HidDebugFakeOptions gen2() {
  HidDebugFakeOptions o;
  o.report_size_in = IN_REPORT_SIZE;
  o.report_size_out = OUT_REPORT_SIZE;
  return o;
}

// A generation 2 bridge and four modules on it, each with the device its own
// listing gave it.
struct Bridge {
  PipeDir dir;
  platform::hid::VirtualHidBus bus;
  HidDebugFake fake{bus, gen2()};
  std::vector<std::shared_ptr<DebugHidDevice>> devices;
  std::vector<std::unique_ptr<DebugConnection>> modules;
  Bridge() {
    for (int i = 0; i < kModules; ++i) {
      auto listing = list_devices(bus);
      devices.emplace_back(listing.next());
      modules.push_back(std::make_unique<DebugConnection>(devices.back()));
    }
  }
  ~Bridge() {
    modules.clear();
    for (auto& d : devices) d->close();
  }
};

// Modules 1..3 on threads of their own, started together with module 0 on the
// caller's thread; run() returns once all four have completed their exchange.
class Gang {
 public:
  explicit Gang(std::function<void(int)> exchange) : exchange_(std::move(exchange)) {
    for (int m = 1; m < kModules; ++m) {
      threads_.emplace_back([this, m](std::stop_token stop) {
        std::uint64_t seen = 0;
        for (;;) {
          {
            std::unique_lock lock(mu_);
            if (!go_.wait(lock, stop, [&] { return round_ != seen; })) return;
            seen = round_;
          }
          exchange_(m);
          {
            std::lock_guard lock(mu_);
            ++finished_;
          }
          done_.notify_all();
        }
      });
    }
  }
  ~Gang() {
    for (auto& t : threads_) t.request_stop();
  }
  void run() {
    {
      std::lock_guard lock(mu_);
      ++round_;
      finished_ = 0;
    }
    go_.notify_all();
    exchange_(0);
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return finished_ == kModules - 1; });
  }

 private:
  std::function<void(int)> exchange_;
  std::mutex mu_;  // guards round_, finished_
  std::condition_variable_any go_;
  std::condition_variable done_;
  std::uint64_t round_ = 0;
  int finished_ = 0;
  std::vector<std::jthread> threads_;  // last: stopped before the rest goes
};

void four_at_once_against_one_alone(benchmark::State& state, const std::function<void(DebugConnection&)>& exchange) {
  Bridge b;
  Gang gang([&](int m) { exchange(*b.modules[m]); });
  talvenor::bench::same_run_ratio(
      state, kBound,
      [&] {
        gang.run();
        b.fake.clear_requests();  // the fake keeps every report written
      },
      [&] {
        for (int i = 0; i < kModules; ++i) exchange(*b.modules[0]);
        b.fake.clear_requests();
      });
}

void BM_FourModulesExchangeAtOnce(benchmark::State& state) {
  four_at_once_against_one_alone(state, [](DebugConnection& c) { benchmark::DoNotOptimize(c.echo()); });
}
BENCHMARK(BM_FourModulesExchangeAtOnce)->UseRealTime()->MinTime(1.0);

void BM_FourModulesBigCborAtOnce(benchmark::State& state) {
  const std::string data(300, 'b');
  four_at_once_against_one_alone(state, [&](DebugConnection& c) {
    if (c.big_echo(data) != data) std::abort();
  });
}
BENCHMARK(BM_FourModulesBigCborAtOnce)->UseRealTime()->MinTime(1.0);

}  // namespace
