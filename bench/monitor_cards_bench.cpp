// The smart-card reader monitor's costs, each against its yardstick in the same run:
// - PivCardOberver::run_apdu of the maker's card through pcscd and vpcd, against a bare
//   connect, status, transmit of the same APDU and disconnect on the same reader;
// - one ReaderMonitor cycle with no reader change (3 readers on the in-memory service, one
//   scripted key-storage device on the virtual bus), against the bare CTAP listing plus
//   one bare list_readers;
// - a card inserted until the observer's `update` sees it, against a bare status-change
//   waiter on the same reader seeing the same insertion (both stamped on each insertion).
// The pcscd benchmarks skip without pcscd or vpcd.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/cbor.h"
#include "core/clock_fake.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "monitors/card_monitor.h"
#include "monitors/monitor_cards.h"
#include "platform/sessions_fake.h"
#include "platform/smartcard.h"
#include "platform/smartcard_fake.h"
#include "platform/std_streams.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/pcsc_peer.h"
#include "tests/fixtures/piv_card.h"

namespace {

using namespace talvenor;
namespace sc = platform::smartcard;
namespace mc = monitors::monitor_cards;
namespace cm = monitors::card_monitor;
namespace pc = monitors::pcsc_cards;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::vector<std::uint8_t> kPivAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                           0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

std::vector<std::uint8_t> info_answer() {
  core::cbor::Map m;
  m.emplace_back(1, core::cbor::Value::bytes("SER1"));
  m.emplace_back(2, core::cbor::Value::bytes("2.1.0"));
  m.emplace_back(3, core::cbor::Value::bytes("B3"));
  m.emplace_back(5, 1);
  const std::string wire = core::cbor::encode(core::cbor::Value(std::move(m)));
  std::vector<std::uint8_t> out(wire.begin(), wire.end());
  out.push_back(0x90);
  out.push_back(0x00);
  return out;
}

// Takes the printed lines and drops them, so the formatting is paid but nothing piles up.
class DiscardStream final : public platform::TextStream {
 public:
  bool write(std::string_view) override { return true; }
};

// Standard output and error discarded for the life of the object.
struct QuietStreams {
  std::shared_ptr<platform::TextStream> out = platform::std_stream(platform::StdStreamName::Stdout);
  std::shared_ptr<platform::TextStream> err = platform::std_stream(platform::StdStreamName::Stderr);
  QuietStreams() {
    platform::set_std_stream(platform::StdStreamName::Stdout, std::make_shared<DiscardStream>());
    platform::set_std_stream(platform::StdStreamName::Stderr, std::make_shared<DiscardStream>());
  }
  ~QuietStreams() {
    platform::set_std_stream(platform::StdStreamName::Stdout, out);
    platform::set_std_stream(platform::StdStreamName::Stderr, err);
  }
};

// pcscd with vpcd and the maker's card in its first slot, for the whole program.
struct Peer {
  std::unique_ptr<testing::PcscdPeer> pcscd;
  std::unique_ptr<testing::VirtualCard> card;
  std::string reader;

  bool start() {
    if (!testing::PcscdPeer::available()) return false;
    pcscd = std::make_unique<testing::PcscdPeer>();
    pcscd->start();
    card = std::make_unique<testing::VirtualCard>(
        pcscd->vpcd_port(), [](std::span<const std::uint8_t>) { return info_answer(); }, kPivAtr);
    if (!card->insert()) return false;
    reader = testing::wait_for_card_reader();
    return !reader.empty();
  }
};

Peer& peer() {
  static Peer p;
  static const bool ok = p.start();
  if (!ok) p.reader.clear();
  return p;
}

// ---- run_apdu ---------------------------------------------------------------

void BM_RunApduThroughPcscd(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd or vpcd missing");
    return;
  }
  QuietStreams quiet;
  pc::Library lib(sc::system_smartcard());
  mc::ReaderInfoMap info;
  mc::PivCardOberver observer(nullptr, lib, info);
  auto card = std::make_shared<cm::CardRecord>(cm::CardRecord{p.reader, kPivAtr, nullptr});
  std::size_t full = 0;
  for (auto _ : state) {
    const mc::RecordPtr record = observer.run_apdu(card);
    full += record->contains("device_id") ? 1 : 0;
    benchmark::DoNotOptimize(record);
  }
  card->connection.reset();
  state.counters["full_records"] = static_cast<double>(full);
}
BENCHMARK(BM_RunApduThroughPcscd)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareConnectStatusTransmit(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd or vpcd missing");
    return;
  }
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != 0) {
    state.SkipWithError("no context");
    return;
  }
  const std::vector<std::uint8_t> apdu(std::begin(pc::VENDOR_INFO_APDU), std::end(pc::VENDOR_INFO_APDU));
  std::vector<std::uint8_t> atr;
  std::vector<std::uint8_t> answer;
  std::size_t ok = 0;
  for (auto _ : state) {
    sc::CardHandle h = 0;
    std::uint32_t proto = 0;
    if (api.connect(ctx, p.reader, sc::SCARD_SHARE_SHARED, 3, h, proto) != 0) continue;
    api.status(h, atr);
    if (api.transmit(h, proto == 2 ? sc::Protocol::T1 : sc::Protocol::T0, apdu, answer) == 0) ++ok;
    api.disconnect(h, sc::SCARD_LEAVE_CARD);
    benchmark::DoNotOptimize(answer);
  }
  api.release_context(ctx);
  state.counters["answers"] = static_cast<double>(ok);
}
BENCHMARK(BM_BareConnectStatusTransmit)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- a cycle with no reader change -------------------------------------------

// Three readers, the maker's card in the first; one key-storage device on the bus.
struct CycleRig {
  testing::KeyStorageEnv keys;
  testing::KeyStorageDevice key{keys.bus};
  sc::FakeSmartCard api;
  pc::Library lib{api};
  CycleRig() {
    api.add_reader("Reader A");
    api.add_reader("Reader B");
    api.add_reader("Reader C");
    api.insert_card("Reader A", kPivAtr, [](std::span<const std::uint8_t>) { return info_answer(); });
  }
};

void BM_ReaderMonitorCycleNoChange(benchmark::State& state) {
  CycleRig rig;
  cm::CardMonitor cards(rig.lib);
  mc::ReaderInfoMap info;
  platform::sessions::FakeSessionApi sessions;
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  mc::ReaderMonitorEnvironment env;
  env.library = &rig.lib;
  env.card_monitor = &cards;
  env.info = &info;
  env.sessions = &sessions;
  env.sleeper = &sleeper;  // ctap_list left empty: the module's own listing
  int changes = 0;
  mc::ReaderMonitor monitor([&](const mc::ReadersMap&, const mc::ChangeSummary&) { ++changes; }, nullptr, env);
  monitor.update();  // the first cycle adds the three readers
  const int lists_before = rig.api.list_calls();
  for (auto _ : state) monitor.update();
  state.counters["changes_after_first"] = static_cast<double>(changes - 1);
  state.counters["list_calls_per_cycle"] =
      static_cast<double>(rig.api.list_calls() - lists_before) / static_cast<double>(state.iterations());
  state.counters["devices"] = static_cast<double>(monitor.ctap_cofferon_info_by_device_id().size());
}
BENCHMARK(BM_ReaderMonitorCycleNoChange)->Unit(benchmark::kMicrosecond);

void BM_BareCtapListingPlusListReaders(benchmark::State& state) {
  CycleRig rig;
  sc::Context ctx = 0;
  rig.api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
  std::vector<std::string> readers;
  std::size_t devices = 0;
  for (auto _ : state) {
    devices = devices::ctap_cofferons::list(true).size();
    rig.api.list_readers(ctx, readers);
    benchmark::DoNotOptimize(readers);
  }
  rig.api.release_context(ctx);
  state.counters["devices"] = static_cast<double>(devices);
  state.counters["readers"] = static_cast<double>(readers.size());
}
BENCHMARK(BM_BareCtapListingPlusListReaders)->Unit(benchmark::kMicrosecond);

// ---- insertion to update -----------------------------------------------------

// The observer, stamping the moment its update starts with the card added or removed.
class StampingObserver : public mc::PivCardOberver {
 public:
  using mc::PivCardOberver::PivCardOberver;
  void update(cm::CardMonitor* observable, const cm::Actions& actions) override {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu_);
      if (actions.size() == 2 && !actions[0].empty()) added_at_ = now, ++added_;
      if (actions.size() == 2 && !actions[1].empty()) ++removed_;
    }
    cv_.notify_all();
    mc::PivCardOberver::update(observable, actions);
  }
  bool wait_added(int n, Clock::time_point& at) {
    std::unique_lock lock(mu_);
    const bool ok = cv_.wait_for(lock, 10s, [&] { return added_ >= n; });
    at = added_at_;
    return ok;
  }
  bool wait_removed(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return removed_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int added_ = 0;
  int removed_ = 0;
  Clock::time_point added_at_;
};

void BM_InsertionToObserverUpdate(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd or vpcd missing");
    return;
  }
  QuietStreams quiet;
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context waiter_ctx = 0;
  if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, waiter_ctx) != 0) {
    state.SkipWithError("no context");
    return;
  }
  pc::Library lib(sc::system_smartcard());
  mc::ReaderInfoMap info;
  StampingObserver observer(nullptr, lib, info);
  cm::CardMonitor monitor(lib);
  monitor.add_observer(&observer);
  Clock::time_point at;
  int added = 1;
  int removed = 0;
  if (!observer.wait_added(added, at)) {  // the first report lists the card present
    monitor.delete_observer(&observer);
    api.release_context(waiter_ctx);
    state.SkipWithError("no first report");
    return;
  }
  double observer_total = 0;
  double bare_total = 0;
  bool failed = false;
  for (auto _ : state) {
    p.card->pull();
    if (!observer.wait_removed(++removed)) {
      failed = true;
      break;
    }
    // The bare waiter learns the empty state, then waits for the next change.
    std::vector<sc::ReaderState> states(1);
    states[0].reader = p.reader;
    for (int i = 0; i < 100; ++i) {
      states[0].current_state = sc::SCARD_STATE_UNAWARE;
      api.get_status_change(waiter_ctx, 0, states);
      if (states[0].event_state & sc::SCARD_STATE_EMPTY) break;
      std::this_thread::sleep_for(10ms);
    }
    states[0].current_state = states[0].event_state;
    Clock::time_point bare_at;
    std::thread waiter([&] {
      for (int i = 0; i < 10; ++i) {
        if (api.get_status_change(waiter_ctx, 1000, states) == 0 && (states[0].event_state & sc::SCARD_STATE_PRESENT))
          break;
        states[0].current_state = states[0].event_state;
      }
      bare_at = Clock::now();
    });
    std::this_thread::sleep_for(50ms);  // lets the waiter enter its wait
    const auto t0 = Clock::now();
    const bool inserted = p.card->insert();
    const bool seen = inserted && observer.wait_added(++added, at);
    waiter.join();
    if (!seen) {
      failed = true;
      break;
    }
    const double obs = std::chrono::duration<double>(at - t0).count();
    observer_total += obs;
    bare_total += std::chrono::duration<double>(bare_at - t0).count();
    state.SetIterationTime(obs);
  }
  monitor.delete_observer(&observer);
  api.release_context(waiter_ctx);
  if (failed) {
    state.SkipWithError("an insertion or removal was not reported within 10 s");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["observer_ms"] = observer_total / n * 1000;
  state.counters["bare_waiter_ms"] = bare_total / n * 1000;
  state.counters["ratio"] = bare_total > 0 ? observer_total / bare_total : 0;
}
BENCHMARK(BM_InsertionToObserverUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

}  // namespace
