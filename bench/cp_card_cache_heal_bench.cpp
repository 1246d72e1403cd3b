// The certificate probe's SELECT and GET DATA through pcscd (vpcd and the
// scripted PIV card on 127.0.0.1), beside two bare SCardTransmit calls on the
// same connection; and the whole probe (context, reader list, connect,
// transaction) for scale.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "logon/cp_card_cache_heal.h"
#include "platform/smartcard.h"
#include "tests/fixtures/piv_card.h"

// pcsc-lite's own header last: its macros share names with our layer's
// constants, which this file therefore writes without the namespace.
#include <PCSC/winscard.h>

namespace heal = talvenor::logon::cp_card_cache_heal;
namespace sc = talvenor::platform::smartcard;
using talvenor::testing::PcscdPeer;
using talvenor::testing::PivCard;

namespace {

struct Peer {
  std::unique_ptr<PcscdPeer> pcscd;
  std::unique_ptr<PivCard> card;
  std::string reader;
};

// pcscd with the PIV card in its reader; an empty reader when unavailable.
Peer* peer() {
  static Peer* p = [] {
    auto* out = new Peer();  // lives for the whole run
    if (!PcscdPeer::available()) return out;
    out->pcscd = talvenor::testing::start_piv_reader();
    out->card = std::make_unique<PivCard>(out->pcscd->vpcd_port());
    // A small certificate object: one short answer per command.
    out->card->script().set_object(talvenor::testing::kPivAuthCertTag, talvenor::testing::fake_certificate(120));
    out->card->insert();
    sc::SmartCardApi& api = sc::system_smartcard();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      sc::Context ctx = 0;
      api.establish_context(SCARD_SCOPE_SYSTEM, ctx);
      std::vector<std::string> readers;
      if (api.list_readers(ctx, readers) == SCARD_S_SUCCESS && !readers.empty()) {
        std::vector<sc::ReaderState> st(1);
        st[0].reader = readers.front();
        if (api.get_status_change(ctx, 0, st) == SCARD_S_SUCCESS && (st[0].event_state & SCARD_STATE_PRESENT)) {
          out->reader = readers.front();
        }
      }
      api.release_context(ctx);
      if (!out->reader.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }();
  return p;
}

void BM_ProbeCommands(benchmark::State& state) {
  Peer* p = peer();
  if (p->reader.empty()) {
    state.SkipWithError("pcscd with vpcd is not available");
    return;
  }
  sc::SmartCardApi& api = sc::system_smartcard();
  sc::Context ctx = 0;
  api.establish_context(SCARD_SCOPE_SYSTEM, ctx);
  sc::CardHandle card = 0;
  std::uint32_t proto = 0;
  api.connect(ctx, p->reader, SCARD_SHARE_SHARED, heal::SCARD_PROTOCOL_T0_T1, card, proto);
  for (auto _ : state) {
    const auto sel = heal::transmit(api, card, proto, heal::SELECT_PIV);
    const auto resp = heal::transmit(api, card, proto, heal::GET_CERT_9A);
    if (heal::classify_cert_answer(resp) != true || sel.size() < 2) state.SkipWithError("unexpected answer");
  }
  api.disconnect(card, SCARD_LEAVE_CARD);
  api.release_context(ctx);
}
BENCHMARK(BM_ProbeCommands)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareTransmit(benchmark::State& state) {
  Peer* p = peer();
  if (p->reader.empty()) {
    state.SkipWithError("pcscd with vpcd is not available");
    return;
  }
  SCARDCONTEXT ctx = 0;
  SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  SCARDHANDLE card = 0;
  DWORD proto = 0;
  SCardConnect(ctx, p->reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto);
  const SCARD_IO_REQUEST pci{proto, sizeof(SCARD_IO_REQUEST)};
  unsigned char buf[1024];
  for (auto _ : state) {
    DWORD len = sizeof buf;
    SCardTransmit(card, &pci, heal::SELECT_PIV, sizeof heal::SELECT_PIV, nullptr, buf, &len);
    len = sizeof buf;
    SCardTransmit(card, &pci, heal::GET_CERT_9A, sizeof heal::GET_CERT_9A, nullptr, buf, &len);
    benchmark::DoNotOptimize(buf);
  }
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
}
BENCHMARK(BM_BareTransmit)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WholeProbe(benchmark::State& state) {
  Peer* p = peer();
  if (p->reader.empty()) {
    state.SkipWithError("pcscd with vpcd is not available");
    return;
  }
  for (auto _ : state) {
    const heal::Presence r = heal::raw_certificate_present();
    if (r.first != true) state.SkipWithError("unexpected answer");
  }
}
BENCHMARK(BM_WholeProbe)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
