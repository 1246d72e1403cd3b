// GetPivData of a 1.9 KB certificate object through pcscd and the virtual
// card, beside a bare transmit loop of the same APDUs over the same
// connection. Skips without pcscd.
#include <benchmark/benchmark.h>

#include "platform/smartcard.h"
#include "provider/smartcard_discovery.h"
#include "tests/fixtures/piv_card.h"

namespace {

namespace sc = talvenor::platform::smartcard;
namespace pv = talvenor::provider;
using talvenor::testing::Bytes;

constexpr std::uint32_t kCertTag = 0x5FC105;

// The connection both benchmarks share, plus the APDUs recorded for replay. Members are destroyed
// in reverse order, so the card goes before the pcscd peer whose port it was built with.
struct Peer {
  std::unique_ptr<talvenor::testing::PcscdPeer> pcscd;
  std::unique_ptr<talvenor::testing::PivCard> card;
  std::string reader;
  sc::Context ctx = 0;
  sc::CardHandle handle = 0;
  std::uint32_t protocol = 0;
  std::vector<Bytes> apdus;  // what one GetPivData sends
  std::size_t object_bytes = 0;

  bool start() {
    if (!talvenor::testing::PcscdPeer::available()) return false;
    pcscd = talvenor::testing::start_piv_reader();
    card = std::make_unique<talvenor::testing::PivCard>(pcscd->vpcd_port());
    // The object is in place before the card is inserted, so the first read already finds it.
    card->script().set_object(kCertTag,
                              talvenor::testing::piv_certificate_object(talvenor::testing::fake_certificate(1900)));
    if (!card->insert()) return false;
    reader = talvenor::testing::wait_for_card_reader();
    if (reader.empty()) return false;
    sc::SmartCardApi& api = sc::system_smartcard();
    if (api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx) != 0) return false;
    // 3 is the PC/SC mask for T=0 (1) or T=1 (2); protocol receives the one agreed on.
    if (api.connect(ctx, reader, sc::SCARD_SHARE_SHARED, 3, handle, protocol) != 0) return false;
    pv::SmartcardDiscovery discovery;
    // Marks where the recording starts: with 3 commands already received and 11 after the read,
    // apdus gets the last 8.
    const std::size_t before = card->script().received().size();
    std::vector<std::uint8_t> out;
    if (!discovery.GetPivData(handle, protocol, kCertTag, out)) return false;
    object_bytes = out.size();
    const auto all = card->script().received();
    apdus.assign(all.begin() + static_cast<long>(before), all.end());
    return true;
  }
};

// Set-up runs once, on the first call, and a failure is kept, not retried.
Peer& peer() {
  static Peer p;
  static const bool ok = p.start();
  // start() can fail after reader is set, for instance in connect, so the name is cleared: an
  // empty reader is what the benchmarks test for.
  if (!ok) p.reader.clear();
  return p;
}

void BM_GetPivDataThroughPcscd(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd or vpcd missing");
    return;
  }
  pv::SmartcardDiscovery discovery;
  std::vector<std::uint8_t> out;
  for (auto _ : state) benchmark::DoNotOptimize(discovery.GetPivData(p.handle, p.protocol, kCertTag, out));
  state.counters["apdus"] = static_cast<double>(p.apdus.size());
  state.counters["bytes"] = static_cast<double>(p.object_bytes);
}
// Wall time, because the work done in the pcscd process would not show in this process's CPU time.
BENCHMARK(BM_GetPivDataThroughPcscd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareTransmitLoopOfTheSameApdus(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd or vpcd missing");
    return;
  }
  sc::SmartCardApi& api = sc::system_smartcard();
  // 2 is T=1 in PC/SC; any other value is sent as T=0.
  const sc::Protocol proto = p.protocol == 2 ? sc::Protocol::T1 : sc::Protocol::T0;
  Bytes r;
  for (auto _ : state) {
    // Replays the recorded commands in order, reusing one response buffer.
    for (const Bytes& apdu : p.apdus) api.transmit(p.handle, proto, apdu, r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["apdus"] = static_cast<double>(p.apdus.size());
}
BENCHMARK(BM_BareTransmitLoopOfTheSameApdus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
