// The PC's agent role beside the primitives it is built on, in the same run:
// the PC's side of one custom handshake (handle_msg1 + handle_msg3, the badge's
// work paused) against one key generation, one ECDH, one key-store signature,
// two verifications and the HKDF and AES-CCM calls; the clock source with a
// fresh cache against one ClockEnvelope::decode, and the provider calls over
// 10,000 sessions that report no clock flags; a get_status round trip against
// two bare AES-CCM seal+open pairs of the same record sizes.
#include <benchmark/benchmark.h>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/durer_session_fake.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/protocol/records.h"
#include "badgelink/protocol/wire.h"

namespace {

using namespace talvenor::badgelink;
using namespace talvenor::badgelink::durer_plugin;
using durer_session::ScriptedBadge;
using durer_session::TestOrg;

constexpr std::uint64_t NOW = 1'700'000'000;

struct World {
  TestOrg org;
  std::shared_ptr<InMemoryKeyStore> ks = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<DurerPlugin> plugin;
  Bytes agent_cred;
  int provider_calls = 0;

  World() {
    PluginOptions o;
    o.clock = [] { return NOW; };
    o.handshake = "custom";
    plugin = DurerPlugin::create(ks, o);
    agent_cred = org.issue(credential::CredType::DURER, plugin->public_key());
    plugin->install_credential(agent_cred, org.anchor_pub);
    plugin->install_clock(org.clock_envelope(NOW, NOW + 3600));
    plugin->set_clock_provider([this](const Bytes& n) {
      ++provider_calls;
      return org.clock_envelope(NOW, NOW + 3600, n);
    });
  }
};

void BM_DurerHandshakePcSide(benchmark::State& state) {
  World w;
  ScriptedBadge badge(w.org);
  const std::shared_ptr<KeyStore> ks = w.ks;
  const credential::Signer signer([ks](ByteView d) { return ks->sign("durer_key", d); });
  durer_session::SessionOptions o;
  o.clock = [] { return NOW; };
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes msg1 = badge.msg1();
    state.ResumeTiming();
    durer_session::DurerSession s(w.agent_cred, signer, w.org.anchor_pub, o);
    const Bytes msg2 = s.handle_msg1(msg1);
    state.PauseTiming();
    const Bytes msg3 = badge.msg3(msg2);
    state.ResumeTiming();
    s.handle_msg3(msg3);
    benchmark::DoNotOptimize(s.session_id);
  }
}
BENCHMARK(BM_DurerHandshakePcSide);

void BM_DurerHandshakePrimitives(benchmark::State& state) {
  World w;
  const auto badge_eph = crypto::generate_p256();
  const Bytes badge_eph_pub = crypto::public_bytes(badge_eph);
  const auto owner = durer_session::fixed_key("badge owner");
  const Bytes owner_pub = crypto::public_bytes(owner);
  const Bytes data(96, 1);
  const Bytes sig = crypto::ecdsa_sign(owner, data);
  const Bytes anchor_sig = crypto::ecdsa_sign(w.org.anchor, data);
  const Bytes inner2(w.agent_cred.size() + 64 + 6, 2), inner3(w.agent_cred.size() + 64 + 6, 3);
  const Bytes nonce(13, 0), salt(32, 4);
  for (auto _ : state) {
    const auto eph = crypto::generate_p256();
    const auto z = crypto::ecdh(eph, badge_eph_pub);
    benchmark::DoNotOptimize(w.ks->sign("durer_key", data));
    crypto::ecdsa_verify(w.org.anchor_pub, data, anchor_sig);
    crypto::ecdsa_verify(owner_pub, data, sig);
    const auto k2 = crypto::hkdf(z, salt, wire::bytes_of("session-handshake1"), 16);
    const auto k3 = crypto::hkdf(z, salt, wire::bytes_of("session-handshake2"), 16);
    benchmark::DoNotOptimize(crypto::hkdf(z, salt, wire::bytes_of("relay-channel"), 16));
    benchmark::DoNotOptimize(crypto::hkdf(z, salt, wire::bytes_of("mgmt-channel"), 16));
    benchmark::DoNotOptimize(crypto::ccm_encrypt(k2, nonce, salt, inner2));
    state.PauseTiming();
    const Bytes ct3 = crypto::ccm_encrypt(k3, nonce, salt, inner3);  // the badge's share
    state.ResumeTiming();
    benchmark::DoNotOptimize(crypto::ccm_decrypt(k3, nonce, salt, ct3));
  }
}
BENCHMARK(BM_DurerHandshakePrimitives);

void BM_ClockForFreshCache(benchmark::State& state) {
  World w;
  const Bytes nonce(16, 1);
  for (auto _ : state) benchmark::DoNotOptimize(w.plugin->_clock_for(nonce, 0));
}
BENCHMARK(BM_ClockForFreshCache);

void BM_ClockEnvelopeDecode(benchmark::State& state) {
  World w;
  const Bytes env = *w.plugin->cached_clock();
  for (auto _ : state) benchmark::DoNotOptimize(clock::ClockEnvelope::decode(env));
}
BENCHMARK(BM_ClockEnvelopeDecode);

// Provider calls over 10,000 sessions whose badges report no clock flags.
void BM_ClockForTenThousandSessionsFlagsZero(benchmark::State& state) {
  World w;
  const Bytes nonce(16, 1);
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(w.plugin->_clock_for(nonce, 0));
  }
  state.counters["provider_calls"] = w.provider_calls;
}
BENCHMARK(BM_ClockForTenThousandSessionsFlagsZero)->Iterations(1);

Bytes status_tlv() {
  namespace m = messages;
  return wire::encode_tlv({{m::ST_STATE, wire::bytes_of("claimed")},
                           {m::ST_ORG, wire::bytes_of("acme")},
                           {m::ST_EPOCH, wire::u32(2)},
                           {m::ST_RELAY_ENDPOINT, Bytes{1}},
                           {m::ST_CLOCK_NOW, wire::u64(NOW)},
                           {m::ST_CLOCK_EPOCH, wire::u32(1)},
                           {m::ST_CLOCK_FLAGS, Bytes{0}}});
}

void BM_MgmtGetStatusRoundTrip(benchmark::State& state) {
  World w;
  ScriptedBadge badge(w.org);
  auto sess = w.plugin->open_session(badge.transport());
  const Bytes reply = records::encode(0x41, status_tlv());
  const BadgeTransport transport = [&](const Bytes& request) -> std::optional<Bytes> {
    badge.session->open(request);
    return badge.session->seal(reply, session::CH_MGMT);
  };
  for (auto _ : state) benchmark::DoNotOptimize(w.plugin->get_status(*sess, transport));
}
BENCHMARK(BM_MgmtGetStatusRoundTrip);

void BM_TwoBareCcmPairs(benchmark::State& state) {
  const Bytes key(16, 1), nonce(13, 2), aad{1};
  const Bytes request{0x41}, reply = records::encode(0x41, status_tlv());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ccm_decrypt(key, nonce, aad, crypto::ccm_encrypt(key, nonce, aad, request)));
    benchmark::DoNotOptimize(crypto::ccm_decrypt(key, nonce, aad, crypto::ccm_encrypt(key, nonce, aad, reply)));
  }
}
BENCHMARK(BM_TwoBareCcmPairs);

}  // namespace
