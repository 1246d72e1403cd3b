// The PIV identity read through pcscd and the virtual card, beside a bare
// transmit loop of the same APDUs in one connection. Skips without pcscd.
#include <benchmark/benchmark.h>

#include "logon/names/cp_badge_piv_identity.h"
#include "platform/smartcard.h"
#include "platform/smartcard_csp.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/piv_card.h"

namespace {

namespace sc = talvenor::platform::smartcard;
namespace csp = talvenor::platform::smartcard_csp;
namespace piv = talvenor::logon::cp_badge_piv_identity;
using talvenor::testing::Bytes;

// Holds the reader, the scripted card in it and the commands recorded from one identity read. An
// empty `reader` means the setup failed, and the benchmarks test it before they touch the card.
// `card` is declared after `pcscd`, whose port it was built with, so it is destroyed first.
struct Peer {
  std::unique_ptr<talvenor::testing::PcscdPeer> pcscd;
  std::unique_ptr<talvenor::testing::PivCard> card;
  std::string reader;
  std::vector<Bytes> apdus;  // what one read_identity sends

  bool start() {
    if (!talvenor::testing::PcscdPeer::available() || !talvenor::testing::openssl_available()) return false;
    pcscd = talvenor::testing::start_piv_reader();
    card = std::make_unique<talvenor::testing::PivCard>(pcscd->vpcd_port());
    card->script().set_object(talvenor::testing::kPivChuidTag, talvenor::testing::piv_chuid());
    const Bytes der = talvenor::testing::make_certificate("/CN=Ann Lee", "otherName:msUPN;UTF8:ann@example.com");
    card->script().set_object(0x5FC105, talvenor::testing::piv_certificate_object(der));
    if (!card->insert()) return false;
    reader = talvenor::testing::wait_for_card_reader();
    if (reader.empty()) return false;
    piv::WinscardBackend backend;
    // The card's log also holds whatever arrived before this point, so only the tail is kept. With
    // 2 commands logged before and 9 after, `apdus` gets the last 7, which the bare loops then
    // replay.
    const std::size_t before = card->script().received().size();
    backend.read_identity(reader);
    const auto all = card->script().received();
    apdus.assign(all.begin() + static_cast<long>(before), all.end());
    return !reader.empty();
  }
};

Peer& peer() {
  static Peer p;
  // The static initializer runs `start` once, on the first call, so the benchmarks share one card
  // and a failed setup is not tried again.
  static const bool ok = p.start();
  (void)ok;
  return p;
}

void BM_ReadIdentityThroughPcscd(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd, vpcd or openssl missing");
    return;
  }
  piv::WinscardBackend backend;
  for (auto _ : state) benchmark::DoNotOptimize(backend.read_identity(p.reader));
  state.counters["apdus"] = static_cast<double>(p.apdus.size());
}
// Wall time is used because the work happens in pcscd and the card, and this thread's CPU time
// would leave out the waiting.
BENCHMARK(BM_ReadIdentityThroughPcscd)->Unit(benchmark::kMillisecond)->UseRealTime();

// One card session (context, connection, transaction) sending `apdus`.
void bare_session(const std::string& reader, std::span<const Bytes> apdus) {
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
  sc::CardHandle card = 0;
  std::uint32_t proto = 0;
  // The 3 offers both T=0 (1) and T=1 (2). `proto` returns the one chosen, and each transmit below
  // must name that same protocol.
  api.connect(ctx, reader, sc::SCARD_SHARE_SHARED, 3, card, proto);
  api.begin_transaction(card);
  for (const Bytes& apdu : apdus) {
    Bytes r;
    api.transmit(card, proto == 1 ? sc::Protocol::T0 : sc::Protocol::T1, apdu, r);
  }
  api.end_transaction(card, sc::SCARD_LEAVE_CARD);
  api.disconnect(card, sc::SCARD_LEAVE_CARD);
  api.release_context(ctx);
}

void BM_BareTransmitLoopOfTheSameApdus(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd, vpcd or openssl missing");
    return;
  }
  for (auto _ : state) bare_session(p.reader, p.apdus);
}
BENCHMARK(BM_BareTransmitLoopOfTheSameApdus)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same APDUs in the two sessions the provider calls need (the card's
// container list, then the one container), split at the second SELECT.
void BM_BareTransmitLoopInTwoSessions(benchmark::State& state) {
  Peer& p = peer();
  if (p.reader.empty()) {
    state.SkipWithError("pcscd, vpcd or openssl missing");
    return;
  }
  // Without a second SELECT the split stays at the end, so the second session opens and closes
  // without sending anything.
  std::size_t split = p.apdus.size();
  for (std::size_t i = 1; i < p.apdus.size(); ++i) {
    // Byte 1 of an APDU is its instruction, and 0xA4 is SELECT. The search starts at index 1 to
    // pass over the opening command. For SELECT, GET, GET, SELECT, GET the split is 3, giving
    // sessions of 3 and 2 commands.
    if (p.apdus[i].size() > 1 && p.apdus[i][1] == 0xA4) {
      split = i;
      break;
    }
  }
  const std::span<const Bytes> all(p.apdus);
  for (auto _ : state) {
    bare_session(p.reader, all.first(split));
    bare_session(p.reader, all.subspan(split));
  }
}
BENCHMARK(BM_BareTransmitLoopInTwoSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
