// Badge link signed records beside the bare operations that bound them, timed
// in the same run: credential decode + verify against one bare P-256 verify of
// its signing bytes (and decode alone against decode_tlv), signing against
// ecdsa_sign of the same 134 bytes, verify_time against a bare verify, the
// attestation check against a bare EVP_PKEY_verify of a digest (counting
// certificate parses), and BadgeClock::apply against ClockEnvelope::decode
// (counting heap allocations).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>

#include "allocation_counter.h"
#include "badgelink/agent/badge_clock.h"
#include "badgelink/protocol/attestation.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/protocol/wire.h"
#include "core/p256.h"

// Counts certificate parses: this definition stands in for libcrypto's and
// hands the call on to it.
std::atomic<std::uint64_t> g_d2i_x509{0};
extern "C" X509* d2i_X509(X509** out, const unsigned char** in, long len) {
  using Fn = X509* (*)(X509**, const unsigned char**, long);
  // RTLD_NEXT finds the definition after this one in the lookup order; searching the default scope
  // for the name could return this function and recurse without end. The static keeps the look-up
  // to the first call.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "d2i_X509"));
  // Relaxed is enough because the counter orders no other data; only its value is read.
  g_d2i_x509.fetch_add(1, std::memory_order_relaxed);
  return real(out, in, len);
}

namespace {

using namespace talvenor::badgelink;
using crypto::Bytes;
using crypto::ByteView;

// One key per process, made on first use. It signs the records below, and pub() is its public
// half, so both must come from the same pair for the verifications to hold.
const crypto::PrivateKey& key() {
  static const crypto::PrivateKey k = crypto::generate_p256();
  return k;
}
const Bytes& pub() {
  static const Bytes p = crypto::public_bytes(key());
  return p;
}

// The subject is a throwaway key, while the issuer id and the signature come from pub() and key().
// Decoding and verifying against pub() therefore matches, and the 1500 passed to verify falls
// between 1000 and 2000.
const credential::Credential& acme() {
  static const credential::Credential c =
      credential::Credential(credential::CredType::DURER, crypto::public_bytes(crypto::generate_p256()),
                             credential::kid_of(pub()), "acme",
                             credential::Scope::RELAY | credential::Scope::OBSERVE, 1000, 2000)
          .signed_by(key());
  return c;
}

void BM_CredentialDecodeVerify(benchmark::State& state) {
  const Bytes enc = acme().encode();
  for (auto _ : state) {
    const auto cred = credential::Credential::decode(enc);
    cred.verify(pub(), 1500);
  }
  state.SetLabel(std::to_string(enc.size()) + " bytes");
}
BENCHMARK(BM_CredentialDecodeVerify);

void BM_BareVerifyOfSigningBytes(benchmark::State& state) {
  const Bytes signing = acme().signing_bytes();
  // The key is loaded once, ahead of the loop, so an iteration times the signature check alone.
  // BM_CredentialDecodeVerify hands verify the raw public bytes each time instead.
  const auto key_obj = crypto::load_public(pub());
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvenor::core::p256::verify(key_obj, signing, acme().signature()));
  }
}
BENCHMARK(BM_BareVerifyOfSigningBytes);

void BM_CredentialDecode(benchmark::State& state) {
  const Bytes enc = acme().encode();
  for (auto _ : state) benchmark::DoNotOptimize(credential::Credential::decode(enc));
}
BENCHMARK(BM_CredentialDecode);

// Takes the same encoded bytes as BM_CredentialDecode, so the gap between the two is what decoding
// costs beyond splitting the TLV.
void BM_DecodeTlvOfCredential(benchmark::State& state) {
  const Bytes enc = acme().encode();
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode_tlv(enc));
}
BENCHMARK(BM_DecodeTlvOfCredential);

void BM_CredentialSignedBy(benchmark::State& state) {
  // Built once so that making the signer from the key stays out of the timed loop.
  const credential::Signer signer(key());
  for (auto _ : state) benchmark::DoNotOptimize(acme().signed_by(signer));
}
BENCHMARK(BM_CredentialSignedBy);

void BM_EcdsaSignOfSigningBytes(benchmark::State& state) {
  const Bytes signing = acme().signing_bytes();
  state.SetLabel(std::to_string(signing.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ecdsa_sign(key(), signing));
}
BENCHMARK(BM_EcdsaSignOfSigningBytes);

// Signed by key() under the id of pub(), with two times 120 seconds apart and a nonce of NONCE_LEN
// bytes.
Bytes fresh_time_envelope() {
  return clock::ClockEnvelope(std::string(time_authority::TIME_ORG), credential::kid_of(pub()), 0, 1'700'000'000,
                              1'700'000'120, Bytes(clock::NONCE_LEN, 7))
      .sign_with(key())
      .encode();
}

void BM_VerifyTime(benchmark::State& state) {
  const Bytes blob = fresh_time_envelope();
  const auto keys = time_authority::keys_from({pub()});
  state.SetLabel(std::to_string(blob.size()) + " bytes");
  for (auto _ : state) benchmark::DoNotOptimize(time_authority::verify_time(blob, keys));
}
BENCHMARK(BM_VerifyTime);

void BM_BareVerifyOfEnvelope(benchmark::State& state) {
  const auto env = clock::ClockEnvelope::decode(fresh_time_envelope());
  const Bytes signing = env.signing_bytes();
  const auto key_obj = crypto::load_public(pub());
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::core::p256::verify(key_obj, signing, env.signature()));
}
BENCHMARK(BM_BareVerifyOfEnvelope);

void BM_AttestationCheck(benchmark::State& state) {
  const Bytes digest = attestation::claim_digest(Bytes(32, 1), Bytes(65, 2), Bytes(65, 3));
  const Bytes sig = attestation::sign_claim(key(), digest);
  const Bytes ref(attestation::REF_LEN, 9);
  // The only reference entry pairs ref with pub(), and the claim is signed with key(), so the
  // reference and signature passed to check belong together.
  const attestation::AttestationTrust trust{{{ref, pub()}}, {}, false};
  const std::optional<Bytes> ref_opt = ref, sig_opt = sig;
  // The counter is global and keeps growing, so the loop's share is the difference from here. It
  // is a total, not a rate: one parse per check over 1000 iterations would show 1000.
  const auto parses = g_d2i_x509.load();
  for (auto _ : state) benchmark::DoNotOptimize(trust.check(ref_opt, sig_opt, digest));
  state.counters["d2i_X509"] = static_cast<double>(g_d2i_x509.load() - parses);
}
BENCHMARK(BM_AttestationCheck);

void BM_BareEvpPkeyVerifyOfDigest(benchmark::State& state) {
  const Bytes digest = attestation::claim_digest(Bytes(32, 1), Bytes(65, 2), Bytes(65, 3));
  // EVP_PKEY_verify takes an ECDSA signature in DER, so the raw one, two 32-byte halves, is
  // converted before timing starts.
  const Bytes der = talvenor::core::p256::raw_to_der(attestation::sign_claim(key(), digest), 32);
  const auto key_obj = crypto::load_public(pub());
  for (auto _ : state) {
    // The context is made, initialised and freed in each iteration, so its cost counts as part of
    // the bare verify. The digest goes in as it is, with no hashing here.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_obj.get(), nullptr);
    EVP_PKEY_verify_init(ctx);
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()));
    EVP_PKEY_CTX_free(ctx);
  }
}
BENCHMARK(BM_BareEvpPkeyVerifyOfDigest);

// Passes no nonce, unlike fresh_time_envelope, and its two times are 86,400 seconds, one day,
// apart.
Bytes unchallenged_envelope() {
  return clock::ClockEnvelope("acme", credential::kid_of(pub()), 3, 1'700'000'000, 1'700'086'400)
      .sign_with(key())
      .encode();
}

void BM_BadgeClockApplyUnchallenged(benchmark::State& state) {
  const auto env = clock::ClockEnvelope::decode(unchallenged_envelope());
  // The clock's callback holds a reference to mono, so mono is declared first and outlives it. It
  // stays 0, so no monotonic time passes during the run.
  std::int64_t mono = 0;
  badge_clock::BadgeClock c([&mono] { return mono; });
  const Bytes nonce(clock::NONCE_LEN, 1);
  // Arming comes before the apply below, whose envelope carries this same nonce. The envelope
  // applied in the loop carries none.
  c.arm_nonce(nonce);
  c.apply(clock::ClockEnvelope("acme", {}, 3, 1'700'000'000, 1'700'000'000, nonce, Bytes(64)));
  // Read after the setup, so the decode, the arming and the first apply are left out. The counter
  // is the total over the loop, and 0 means that no iteration allocated.
  const auto before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(c.apply(env));
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}
BENCHMARK(BM_BadgeClockApplyUnchallenged);

void BM_ClockEnvelopeDecode(benchmark::State& state) {
  const Bytes enc = unchallenged_envelope();
  for (auto _ : state) benchmark::DoNotOptimize(clock::ClockEnvelope::decode(enc));
}
BENCHMARK(BM_ClockEnvelopeDecode);

}  // namespace
