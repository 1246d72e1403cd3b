// Presence lock: the idle tick, the reader watcher against pcscd (card removal
// to callback, stop during a wait) and the state-file save, each beside the
// bare operation it is built on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/atomic_file.h"
#include "core/pytext.h"
#include "logon/presence/cp_presence_lock.h"
#include "platform/smartcard.h"
#include "tests/fixtures/pcsc_peer.h"

namespace cpl = talvenor::logon::cp_presence_lock;
namespace sc = talvenor::platform::smartcard;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<cpl::PresenceLock> idle_lock() {
  cpl::PresenceLockInputs in;
  in.config = [] { return std::optional<cpl::Json>("lock"); };
  in.connected = [] { return std::optional<cpl::Json>(); };
  in.console = [] { return std::optional<talvenor::machine::ConsoleState>(); };
  in.locker = [](cpl::SessionId) { return false; };
  return cpl::PresenceLock::create(std::move(in));
}

void BM_IdleTick(benchmark::State& state) {
  auto lock = idle_lock();
  for (auto _ : state) lock->tick();
}
BENCHMARK(BM_IdleTick);

void BM_BareRecursiveMutex(benchmark::State& state) {
  std::recursive_mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_BareRecursiveMutex);

const fs::path& bench_dir() {
  static const fs::path d = fs::temp_directory_path() / ("presence-bench-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

cpl::Json sample_record() {
  cpl::Json r = cpl::Json::object();
  r["version"] = 1;
  r["mac"] = "AA:BB:CC:DD:EE:01";
  r["session_id"] = 2;
  r["logon_time"] = 133000000000000000LL;
  r["source"] = "logon_result";
  r["armed_at"] = 1765000000.123456;
  r["saved_at"] = 1765000012.5;
  return r;
}

void BM_StoreSave(benchmark::State& state) {
  cpl::PresenceLockStore store(bench_dir() / "presence_lock.json");
  const cpl::Json rec = sample_record();
  for (auto _ : state) benchmark::DoNotOptimize(store.save(rec));
}
BENCHMARK(BM_StoreSave);

void BM_BareAtomicWrite(benchmark::State& state) {
  const std::string bytes = talvenor::core::pytext::dumps(sample_record());
  for (auto _ : state) talvenor::core::atomic_write(bench_dir() / "bare.json", bytes, 0600);
}
BENCHMARK(BM_BareAtomicWrite);

// ---- Through a real pcscd ----------------------------------------------------------

struct Pcscd {
  std::unique_ptr<talvenor::testing::PcscdPeer> peer;
  std::unique_ptr<talvenor::testing::VirtualCard> card;
  std::string reader;
};

Pcscd* pcscd() {
  static Pcscd* p = [] {
    auto* out = new Pcscd();
    if (!talvenor::testing::PcscdPeer::available()) return out;
    out->peer = std::make_unique<talvenor::testing::PcscdPeer>();
    out->peer->start();
    out->card = std::make_unique<talvenor::testing::VirtualCard>(out->peer->vpcd_port());
    out->card->insert();
    for (int i = 0; i < 100 && out->reader.empty(); ++i) {
      const auto r = cpl::talvenor_readers(sc::system_smartcard());
      if (r && !r->empty() && r->front().second) out->reader = r->front().first;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }();
  return p;
}

// Waits until the reader's card state is `present`.
void settle(const std::string& reader, bool present) {
  for (int i = 0; i < 200; ++i) {
    const auto r = cpl::talvenor_readers(sc::system_smartcard());
    if (r && !r->empty() && r->front().first == reader && r->front().second == present) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BM_CardRemovalToCallback(benchmark::State& state) {
  Pcscd* p = pcscd();
  if (p->reader.empty()) {
    state.SkipWithError("pcscd with vpcd is not available");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    p->card->insert();
    settle(p->reader, true);
    std::mutex mu;
    std::condition_variable cv;
    bool removed = false;
    cpl::SCardReaderWatcher w(
        [&](const std::optional<std::string>& r) {
          std::lock_guard lk(mu);
          removed = removed || r.has_value();
          cv.notify_all();
        },
        cpl::Baseline{{p->reader, true}});
    w.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watcher is waiting
    state.ResumeTiming();
    p->card->pull();
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(5), [&] { return removed; });
    }
    state.PauseTiming();
    w.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CardRemovalToCallback)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareStatusChangeLoop(benchmark::State& state) {
  Pcscd* p = pcscd();
  if (p->reader.empty()) {
    state.SkipWithError("pcscd with vpcd is not available");
    return;
  }
  sc::SmartCardApi& api = sc::system_smartcard();
  for (auto _ : state) {
    state.PauseTiming();
    p->card->insert();
    settle(p->reader, true);
    sc::Context ctx = 0;
    api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
    std::vector<sc::ReaderState> st(1);
    st[0].reader = p->reader;
    api.get_status_change(ctx, 0, st);
    st[0].current_state = st[0].event_state & ~sc::SCARD_STATE_CHANGED;
    std::thread waiter([&] {
      while (api.get_status_change(ctx, sc::INFINITE_TIMEOUT, st) == sc::SCARD_S_SUCCESS &&
             !(st[0].event_state & sc::SCARD_STATE_EMPTY)) {
        st[0].current_state = st[0].event_state & ~sc::SCARD_STATE_CHANGED;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
    p->card->pull();
    waiter.join();
    state.PauseTiming();
    api.release_context(ctx);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareStatusChangeLoop)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StopDuringWait(benchmark::State& state) {
  Pcscd* p = pcscd();
  if (p->reader.empty()) {
    state.SkipWithError("pcscd with vpcd is not available");
    return;
  }
  p->card->insert();
  settle(p->reader, true);
  for (auto _ : state) {
    state.PauseTiming();
    cpl::SCardReaderWatcher w([](const std::optional<std::string>&) {}, cpl::Baseline{{p->reader, true}});
    w.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
    w.stop();
  }
}
BENCHMARK(BM_StopDuringWait)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
