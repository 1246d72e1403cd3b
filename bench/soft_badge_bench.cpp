// The software badge's link traffic beside the primitives it is built on, in
// the same run: a CTAP ping from the bridge through the badge to the applets
// and back (1 byte and 1 KB) against four bare AES-CCM operations of the same
// record sizes; get_status from the plug-in against four AES-CCM operations of
// its sizes; one signed deny, run_command to verified receipt, against one
// verification, one signature and four AES-CCM operations; frame_fast on a
// management frame against one bare AES-CCM open of it.
#include <benchmark/benchmark.h>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/session.h"
#include "badgelink/peers/sim_bridge.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace {

using namespace talvenor::badgelink;
using wire::Bytes;
namespace m = messages;
using talvenor::testing::ORG_NOW;
using talvenor::testing::SoftBadgeBench;

// A claimed badge, a PC session through a bridge that holds the relay key.
struct Road {
  Road() {
    bridge = f.org.bridge(*f.badge);
    f.pc->pin_bridge(bridge->identity_pub);
    link = [this](const Bytes& frame) { return bridge->passthrough(frame); };
    sess = f.pc->open_session(link);
    f.pc->handoff_relay(*sess, [this](const Bytes& frame) { return bridge->install_key(frame); }, f.badge->mac);
  }
  SoftBadgeBench f;
  std::unique_ptr<sim_bridge::Bridge> bridge;
  durer_plugin::BadgeTransport link;
  std::unique_ptr<durer_plugin::DurerSession> sess;
};

const Bytes& key16() {
  static const Bytes k(16, 0x4C);
  return k;
}
const Bytes& nonce13() {
  static const Bytes n(13, 0x01);
  return n;
}

// `pairs` AES-CCM seal+open pairs of records of `size` bytes.
void ccm_pairs(std::size_t size, int pairs) {
  const Bytes plain(size, 0x5A);
  const std::uint8_t aad[1] = {0};
  for (int i = 0; i < pairs; ++i) {
    const Bytes ct = crypto::ccm_encrypt(key16(), nonce13(), aad, plain);
    benchmark::DoNotOptimize(crypto::ccm_decrypt(key16(), nonce13(), aad, ct));
  }
}

void BM_CtapPingThroughBridgeAndBadge(benchmark::State& state) {
  Road r;
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(r.bridge->ctap(applets::CTAPBLE_PING, payload));
}
BENCHMARK(BM_CtapPingThroughBridgeAndBadge)->Arg(1)->Arg(1024);

// Anchor: the bridge's seal and open, the badge's open and seal of a record
// of kind, command byte and payload.
void BM_CtapPingAnchorFourCcm(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) + 2;
  for (auto _ : state) ccm_pairs(size, 2);
}
BENCHMARK(BM_CtapPingAnchorFourCcm)->Arg(1)->Arg(1024);

void BM_GetStatusThroughBadge(benchmark::State& state) {
  Road r;
  for (auto _ : state) benchmark::DoNotOptimize(r.f.pc->get_status(*r.sess, r.link));
}
BENCHMARK(BM_GetStatusThroughBadge);

// Anchor: the one-byte request sealed and opened, the 60-byte answer sealed and opened.
void BM_GetStatusAnchorFourCcm(benchmark::State& state) {
  for (auto _ : state) {
    ccm_pairs(1, 1);
    ccm_pairs(60, 1);
  }
}
BENCHMARK(BM_GetStatusAnchorFourCcm);

void BM_SignedDenyToVerifiedReceipt(benchmark::State& state) {
  Road r;
  const Bytes owner_pub = r.f.owner_pub();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes cmd = r.f.org.command(owner_pub, ++counter, m::MGMT_DENY_DURER,
                                      command::deny_body(Bytes(8, 1), ORG_NOW + 60))
                          .encode();
    state.ResumeTiming();
    benchmark::DoNotOptimize(r.f.pc->run_command(*r.sess, r.link, cmd));
  }
}
BENCHMARK(BM_SignedDenyToVerifiedReceipt);

// Anchor: the badge's verification of the command and signature of the
// receipt (the PC's receipt verification stands for the second half of the
// verify budget), and four AES-CCM operations of the command's size.
void BM_SignedDenyAnchor(benchmark::State& state) {
  const crypto::PrivateKey key = crypto::generate_p256();
  const Bytes pub = crypto::public_bytes(key);
  const Bytes data(200, 0x21);
  const Bytes sig = crypto::ecdsa_sign(key, data);
  for (auto _ : state) {
    crypto::ecdsa_verify(pub, data, sig);
    benchmark::DoNotOptimize(crypto::ecdsa_sign(key, data));
    ccm_pairs(data.size(), 2);
  }
}
BENCHMARK(BM_SignedDenyAnchor);

void BM_FrameFastOnManagementFrame(benchmark::State& state) {
  SoftBadgeBench f;
  auto end = f.attach(f.peer(credential::Scope::RELAY | credential::Scope::OBSERVE));
  const Bytes frame = end.seal(Bytes{m::MGMT_GET_STATUS}, session::CH_MGMT);
  for (auto _ : state) benchmark::DoNotOptimize(f.badge->frame_fast(frame));
}
BENCHMARK(BM_FrameFastOnManagementFrame);

void BM_FrameFastAnchorOneOpen(benchmark::State& state) {
  const std::uint8_t aad[1] = {1};
  const Bytes ct = crypto::ccm_encrypt(key16(), nonce13(), aad, Bytes{m::MGMT_GET_STATUS});
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ccm_decrypt(key16(), nonce13(), aad, ct));
}
BENCHMARK(BM_FrameFastAnchorOneOpen);

}  // namespace
