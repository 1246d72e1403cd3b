// The software badge's link traffic beside the primitives it is built on, in
// the same run: a CTAP ping from the bridge through the badge to the applets
// and back (1 byte and 1 KB) against four bare AES-CCM operations of the same
// record sizes; get_status from the plug-in against four AES-CCM operations of
// its sizes; one signed deny, run_command to verified receipt, against one
// verification, one signature and four AES-CCM operations; frame_fast on a
// management frame against one bare AES-CCM open of it. The badge's side of
// a full handshake, of a ticket session, of a claim (begin to confirm) and of
// a pairing (hello to choose), and a full session set-up through the bridge
// (bridge, PC and badge together), each against the sum of its bare
// primitives timed in the same loop (the ratio counter); the two pings,
// get_status and frame_fast again, each with its anchor in the same loop.
#include <benchmark/benchmark.h>

#include <chrono>

#include "badgelink/protocol/command.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/session.h"
#include "badgelink/agent/durer_pairing.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/peers/sim_bridge.h"
#include "badgelink/protocol/pairing.h"
#include "bench/same_run_ratio.h"
#include "tests/fixtures/soft_badge_bench.h"

namespace {

using namespace talvenor::badgelink;
using wire::Bytes;
namespace m = messages;
using talvenor::testing::ORG_NOW;
using talvenor::testing::SoftBadgeBench;
using talvenor::bench::report_ratio;
using talvenor::bench::Stopwatch;
using Dur = std::chrono::steady_clock::duration;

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


// The bare primitives a badge or a PC runs, by kind, for the anchors below.
struct Primitives {
  crypto::PrivateKey key = crypto::generate_p256();
  Bytes pub = crypto::public_bytes(key);
  Bytes peer_pub = crypto::public_bytes(crypto::generate_p256());
  Bytes data = Bytes(200, 0x21);
  Bytes sig = crypto::ecdsa_sign(key, data);
  Bytes salt = Bytes(32, 0x44);
  Bytes info = Bytes(24, 0x49);

  void keygens(int n) const {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crypto::generate_p256());
  }
  void ecdhs(int n) const {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crypto::ecdh(key, peer_pub));
  }
  void signs(int n) const {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crypto::ecdsa_sign(key, data));
  }
  void verifies(int n) const {
    for (int i = 0; i < n; ++i) crypto::ecdsa_verify(pub, data, sig);
  }
  void hashes(int n) const {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crypto::sha256(data));
  }
  void hkdfs(int n) const {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crypto::hkdf(salt, salt, info, 16));
  }
  void hmacs(int n) const {
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(crypto::hmac_sha256(salt, data));
  }
  // One handshake record sealed or opened: its key derived, then AES-CCM.
  void channel_ops(int n, std::size_t size) const {
    const Bytes plain(size, 0x5A);
    for (int i = 0; i < n; ++i) {
      const auto k = crypto::hkdf(salt, salt, info, crypto::CCM_KEY_LEN);
      benchmark::DoNotOptimize(crypto::ccm_encrypt(k, nonce13(), salt, plain));
    }
  }
};

// The badge's half of a full handshake: the time inside the link, where the
// badge answers the PC's frames. Its primitives: the ephemeral key, one
// ECDH, the two verifications (the DURER credential, the PC's signature),
// the owner's signature, msg2 opened and msg3 sealed, the two session keys
// and the transcript hashes; a clock the PC sent costs one more verification.
// Whether it sent one is read from the badge after each round: the PC's clock
// source answers whatever the badge's hint flags say.
void BM_BadgeSideOfFullHandshake(benchmark::State& state) {
  SoftBadgeBench f;
  auto inner = f.org.link(*f.badge);
  Dur in_badge{}, in_anchor{};
  Stopwatch badge(in_badge), anchor(in_anchor);
  durer_plugin::BadgeTransport timed = [&](const Bytes& frame) { return badge([&] { return inner(frame); }); };
  const std::size_t cred_size = f.owner_pub().size() + f.badge->owner->membership_cred.size();
  const Primitives p;
  double n = 0, clocks = 0;
  for (auto _ : state) {
    f.badge->clock.last_outcome.reset();
    auto sess = f.pc->open_session(timed);
    if (!sess) {
      state.SkipWithError("no session");
      return;
    }
    const bool clock_sent = f.badge->clock.last_outcome.has_value();
    clocks += clock_sent ? 1 : 0;
    anchor([&] {
      p.keygens(1);
      p.ecdhs(1);
      p.verifies(clock_sent ? 3 : 2);
      p.signs(1);
      p.channel_ops(2, cred_size + 70);
      p.hkdfs(2);
      p.hashes(6);
    });
    ++n;
  }
  report_ratio(state, in_badge, in_anchor, n, 1.2);
  state.counters["clock_sent"] = n > 0 ? clocks / n : 0;
}
BENCHMARK(BM_BadgeSideOfFullHandshake)->Unit(benchmark::kMicrosecond);

// A remembered PC on an unclaimed badge, its ticket from one pairing.
struct Remembered {
  Remembered() {
    const Bytes key_frame = badge_hello();
    const Bytes reveal = pairing.reveal(key_frame);
    f.badge->_pair_reveal(wire::Frame::decode(reveal), reveal);
    if (!f.badge->pair_enter_code(*pairing.code)) throw std::logic_error("the code did not match");
    f.badge->pair_choose(30);
    const auto done = f.badge->pairing_result();
    if (!done) throw std::logic_error("no pairing result");
    result = pairing.finish(*done);
    if (!result.ticket || !result.k_ticket) throw std::logic_error("no ticket");
    f.badge->select_session(0);
  }
  Bytes badge_hello() {
    const Bytes raw = pairing.hello();
    return f.badge->_pair_hello(wire::Frame::decode(raw), raw);
  }
  SoftBadgeBench f{false};
  std::shared_ptr<const crypto::PrivateKey> key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  Bytes pub = crypto::public_bytes(*key);
  durer_pairing::DurerPairing pairing{credential::Signer(key), pub,
                                      durer_pairing::PairingOptions{.name = "desk-pc", .clock = [] { return ORG_NOW; }}};
  durer_pairing::PairingResult result;
};

// The badge's half of a ticket session: its ephemeral key, one ECDH, msg2
// opened, the badge key (one ECDH and HKDF), the ticket key and the two
// session MACs (HMAC), the PC's signature verified, msg3 sealed, the two
// session keys and the transcript hashes.
void BM_BadgeSideOfTicketSession(benchmark::State& state) {
  Remembered r;
  auto& b = *r.f.badge;
  paired_plugin::PairedPlugin again(credential::Signer(r.key), r.pub, *r.result.ticket, *r.result.k_ticket,
                                    paired_plugin::PairedOptions{.clock = [] { return ORG_NOW + 60; }});
  Dur in_badge{}, in_anchor{};
  Stopwatch badge(in_badge), anchor(in_anchor);
  const durer_plugin::BadgeTransport link = [&](const Bytes& frame) -> std::optional<Bytes> {
    const wire::Frame fr = wire::Frame::decode(frame);
    if (fr.msg_type() == m::PAIR_SESSION) return badge([&] { return b.start_session(true); });
    if (fr.msg_type() == m::SESSION_MSG2) return badge([&] { return b.handle_session_msg2(frame); });
    return b.on_ble_frame(frame);  // after the handshake: not the handshake's cost
  };
  const Primitives p;
  double n = 0;
  for (auto _ : state) {
    auto sess = again.open_session(link);
    if (!sess || b.session_id() != sess->session_id) {
      state.SkipWithError("the ticket session did not open");
      return;
    }
    anchor([&] {
      p.keygens(1);
      p.ecdhs(2);
      p.hkdfs(3);
      p.hmacs(3);
      p.verifies(1);
      p.channel_ops(2, 120);
      p.hashes(6);
    });
    ++n;
  }
  report_ratio(state, in_badge, in_anchor, n, 1.2);
}
BENCHMARK(BM_BadgeSideOfTicketSession)->Unit(benchmark::kMicrosecond);

// The badge's half of a claim, begin to confirm, on a fresh unclaimed badge
// each round: the bootstrap and owner keys, one ECDH, the two proofs of
// possession and the receipt signed, ENROLL_ID and the receipt sealed, the
// result opened, the envelope and the membership verified, and the hashes.
void BM_BadgeSideOfClaim(benchmark::State& state) {
  Dur in_badge{}, in_anchor{};
  Stopwatch badge(in_badge), anchor(in_anchor);
  const Primitives p;
  double n = 0;
  for (auto _ : state) {
    SoftBadgeBench f(false);
    auto& b = *f.badge;
    const std::string link = badge([&] { return b.begin_enrollment(); });
    talvenor::testing::ClaimConsole console(f.org, link);
    const Bytes hello = console.hello();
    const Bytes id = badge([&] { return b._enroll_handle_hello(wire::Frame::decode(hello), hello); });
    console.take_id(id);
    const Bytes result = console.result(console.result_fields(ORG_NOW));
    badge([&] { b._enroll_handle_result(wire::Frame::decode(result), result); });
    const Bytes receipt = badge([&] { return b.confirm(); });
    console.check_receipt(receipt);
    anchor([&] {
      p.keygens(2);
      p.ecdhs(1);
      p.signs(3);
      p.channel_ops(3, 300);
      p.verifies(2);
      p.hkdfs(1);
      p.hashes(6);
    });
    ++n;
  }
  report_ratio(state, in_badge, in_anchor, n, 1.2);
}
BENCHMARK(BM_BadgeSideOfClaim)->Unit(benchmark::kMicrosecond);

// The badge's half of a pairing, hello to choose, on a fresh badge each
// round: its ephemeral key, the commitment checked, the PC's signature
// verified, one ECDH, the code derived, the badge key (ECDH and HKDF), the
// ticket key, PAIR_DONE sealed, the two session keys and the hashes.
void BM_BadgeSideOfPairing(benchmark::State& state) {
  Dur in_badge{}, in_anchor{};
  Stopwatch badge(in_badge), anchor(in_anchor);
  const Primitives p;
  double n = 0;
  for (auto _ : state) {
    SoftBadgeBench f(false);
    auto& b = *f.badge;
    const auto key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
    durer_pairing::DurerPairing pc(credential::Signer(key), crypto::public_bytes(*key),
                                   durer_pairing::PairingOptions{.name = "desk-pc", .clock = [] { return ORG_NOW; }});
    const Bytes hello = pc.hello();
    const Bytes key_frame = badge([&] { return b._pair_hello(wire::Frame::decode(hello), hello); });
    const Bytes reveal = pc.reveal(key_frame);
    badge([&] { b._pair_reveal(wire::Frame::decode(reveal), reveal); });
    const bool matched = badge([&] { return b.pair_enter_code(*pc.code); });
    badge([&] { b.pair_choose(30); });
    const auto done = b.pairing_result();
    if (!matched || !done || !pc.finish(*done).ticket) {
      state.SkipWithError("the pairing did not finish with a ticket");
      return;
    }
    anchor([&] {
      p.keygens(1);
      p.verifies(1);
      p.ecdhs(2);
      p.hkdfs(4);
      p.hmacs(1);
      p.channel_ops(1, 120);
      p.hashes(7);
    });
    ++n;
  }
  report_ratio(state, in_badge, in_anchor, n, 1.2);
}
BENCHMARK(BM_BadgeSideOfPairing)->Unit(benchmark::kMicrosecond);

// A full session set-up through the bridge, PC and badge together, against
// both sides' primitives: per side one ephemeral key and one ECDH, the PC's
// and the badge's signatures and the two verifications each side makes, the
// two handshake records sealed and opened, the session keys of both sides
// and the transcript hashes.
void BM_FullSessionSetUpThroughTheBridge(benchmark::State& state) {
  Road r;
  Dur in_path{}, in_anchor{};
  Stopwatch path(in_path), anchor(in_anchor);
  const std::size_t cred_size = r.f.owner_pub().size() + r.f.badge->owner->membership_cred.size();
  const Primitives p;
  double n = 0;
  for (auto _ : state) {
    auto sess = path([&] { return r.f.pc->open_session(r.link); });
    if (!sess) {
      state.SkipWithError("no session");
      return;
    }
    anchor([&] {
      p.keygens(2);
      p.ecdhs(2);
      p.signs(2);
      p.verifies(4);
      p.channel_ops(4, cred_size + 70);
      p.hkdfs(4);
      p.hashes(12);
    });
    ++n;
  }
  report_ratio(state, in_path, in_anchor, n, 1.2);
}
BENCHMARK(BM_FullSessionSetUpThroughTheBridge)->Unit(benchmark::kMicrosecond);

// The four link paths above again, each with its anchor in the same loop
// (the ratio counter): 0 a CTAP ping of 1 byte, 1 of 1 KB (bound 1.3x), 2
// get_status (1.3x), 3 frame_fast on a management frame (1.1x).
void BM_LinkPathsAgainstTheirAnchorsSameLoop(benchmark::State& state) {
  const auto which = state.range(0);
  if (which <= 1) {
    Road r;
    const Bytes payload(which == 0 ? 1 : 1024, 0x33);
    talvenor::bench::same_run_ratio(
        state, 1.3, [&] { benchmark::DoNotOptimize(r.bridge->ctap(applets::CTAPBLE_PING, payload)); },
        [&] { ccm_pairs(payload.size() + 2, 2); });
    state.SetLabel(which == 0 ? "ctap ping 1 B" : "ctap ping 1 KB");
  } else if (which == 2) {
    Road r;
    talvenor::bench::same_run_ratio(
        state, 1.3, [&] { benchmark::DoNotOptimize(r.f.pc->get_status(*r.sess, r.link)); },
        [&] {
          ccm_pairs(1, 1);
          ccm_pairs(60, 1);
        });
    state.SetLabel("get_status");
  } else {
    SoftBadgeBench f;
    auto end = f.attach(f.peer(credential::Scope::RELAY | credential::Scope::OBSERVE));
    const Bytes frame = end.seal(Bytes{m::MGMT_GET_STATUS}, session::CH_MGMT);
    const std::uint8_t aad[1] = {1};
    const Bytes ct = crypto::ccm_encrypt(key16(), nonce13(), aad, Bytes{m::MGMT_GET_STATUS});
    talvenor::bench::same_run_ratio(
        state, 1.1, [&] { benchmark::DoNotOptimize(f.badge->frame_fast(frame)); },
        [&] { benchmark::DoNotOptimize(crypto::ccm_decrypt(key16(), nonce13(), aad, ct)); }, 16);
    state.SetLabel("frame_fast");
  }
}
BENCHMARK(BM_LinkPathsAgainstTheirAnchorsSameLoop)->DenseRange(0, 3);

}  // namespace
