// Relay filters and simulated applets: check_apdu beside parse_apdu of the
// same 10-byte PIV SELECT, check_ctap of a 1 KB CTAP2 message, on_apdu of a
// right-PIN VERIFY, each with `allocs_per_op`; and one SELECT through pcscd
// and vpcd answered by the applets (filter, then on_apdu) beside the same
// SELECT answered by the fixture's plain card.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "allocation_counter.h"
#include "badgelink/peers/applets.h"
#include "platform/smartcard.h"
#include "tests/fixtures/pcsc_peer.h"

namespace {

using namespace talvenor::badgelink::applets;
namespace sc = talvenor::platform::smartcard;

const Bytes kSelect{0x00, 0xA4, 0x04, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x03, 0x08};
const Bytes kRightPin{0x00, 0x20, 0x00, 0x80, 0x08, 0x34, 0x37, 0x33, 0x39, 0x31, 0x35, 0xFF, 0xFF};

template <class F>
void measured(benchmark::State& state, F&& f) {
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    f();
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs_per_op"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_ParseApduPivSelect(benchmark::State& state) {
  measured(state, [] {
    const Apdu a = parse_apdu(kSelect);
    benchmark::DoNotOptimize(a);
  });
}
BENCHMARK(BM_ParseApduPivSelect);

void BM_CheckApduPivSelect(benchmark::State& state) {
  measured(state, [] {
    auto r = check_apdu(kSelect);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_CheckApduPivSelect);

void BM_CheckCtap1KiBCtap2Message(benchmark::State& state) {
  Bytes message(1024, 0xA5);
  message[0] = 0x02;  // authenticatorGetAssertion
  measured(state, [&] {
    auto r = check_ctap(CTAPBLE_MSG, message);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_CheckCtap1KiBCtap2Message);

void BM_OnApduRightPinVerify(benchmark::State& state) {
  SimulatedApplets applets("473915", {.clock = [] { return std::int64_t{1000}; }});
  applets.on_apdu(kSelect);
  measured(state, [&] {
    Bytes r = applets.on_apdu(kRightPin);
    benchmark::DoNotOptimize(r.data());
  });
}
BENCHMARK(BM_OnApduRightPinVerify);

// --- through pcscd ---

talvenor::testing::PcscdPeer* pcscd() {
  static std::unique_ptr<talvenor::testing::PcscdPeer> peer = [] {
    std::unique_ptr<talvenor::testing::PcscdPeer> p;
    if (!talvenor::testing::PcscdPeer::available()) return p;
    p = std::make_unique<talvenor::testing::PcscdPeer>("Talvenor Applets Bench");
    p->start();
    return p;
  }();
  return peer.get();
}

// Inserts a card answering with `apdu`, sends kSelect in a loop over one
// connection, then pulls the card.
void select_through_pcscd(benchmark::State& state, talvenor::testing::VirtualCard::Apdu apdu) {
  auto* peer = pcscd();
  if (!peer) {
    state.SkipWithError("pcscd or vpcd missing");
    return;
  }
  talvenor::testing::VirtualCard card(peer->vpcd_port(), std::move(apdu));
  if (!card.insert()) {
    state.SkipWithError("card not inserted");
    return;
  }
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
  sc::CardHandle handle = 0;
  std::uint32_t proto = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool connected = false;
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> readers;
    if (api.list_readers(ctx, readers) == sc::SCARD_S_SUCCESS && !readers.empty()) {
      connected = api.connect(ctx, readers.front(), sc::SCARD_SHARE_SHARED, 3, handle, proto) == sc::SCARD_S_SUCCESS;
    }
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!connected) {
    state.SkipWithError("no card in the reader");
  } else {
    const sc::Protocol p = proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1;
    Bytes r;
    for (auto _ : state) {
      api.transmit(handle, p, kSelect, r);
      benchmark::DoNotOptimize(r.data());
    }
    api.disconnect(handle, sc::SCARD_LEAVE_CARD);
  }
  api.release_context(ctx);
  card.pull();
  // Let the reader see the card gone before the next benchmark inserts one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void BM_SelectThroughPcscdAnsweredByApplets(benchmark::State& state) {
  std::mutex mutex;
  SimulatedApplets applets;
  select_through_pcscd(state, [&](std::span<const std::uint8_t> command) {
    std::lock_guard lock(mutex);
    if (const auto refusal = check_apdu(command)) {
      const auto word = sw(*refusal);
      return Bytes(word.begin(), word.end());
    }
    return applets.on_apdu(command);
  });
}
BENCHMARK(BM_SelectThroughPcscdAnsweredByApplets)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SelectThroughPcscdAnsweredByPlainCard(benchmark::State& state) {
  select_through_pcscd(state, nullptr);
}
BENCHMARK(BM_SelectThroughPcscdAnsweredByPlainCard)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
