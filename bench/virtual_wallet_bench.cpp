// The software wallet, each measurement beside its bare counterpart in the
// same run:
//   encode_cbor_map of the attestation object ({"fmt", "attStmt", "authData"}
//     as make_credential builds it)  vs  core/cbor's encode of the same map;
//     both with `allocs_per_op`
//   get_assertion for one relying party among 10,000 stored records  vs  the
//     three SHA-256 calls of an assertion alone
//   generate_key RSA2048  vs  a bare EVP RSA-2048 key generation
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "allocation_counter.h"
#include "core/cbor.h"
#include "core/crypto.h"
#include "durer/wallet/virtual_wallet.h"

namespace {

using namespace talvenor;
using durer::VirtualWalletProvider;
using durer::WalletJson;
namespace vw = durer::virtual_wallet;

// Counts heap allocations of f alone: the global counter is read right before and right after each
// call and only the difference is added, so allocations made by the caller's setup or by the
// benchmark loop stay out. Other threads allocating during f would be counted too. Both counter
// reads lie inside the timed loop, equally for each caller.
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

// Registration authenticator data of a 16-byte credential id (164 bytes).
std::string auth_data() {
  VirtualWalletProvider wallet;
  return wallet.build_authenticator_data("example.com", std::string(16, '\x42'), 0x41).first;
}

// The map is built once, before measured() starts, so time and allocations cover the encoding and
// the release of its output string.
void BM_WalletEncodeAttestationObject(benchmark::State& state) {
  const std::string data = auth_data();
  WalletJson attestation = WalletJson::object();
  attestation["fmt"] = "none";
  attestation["attStmt"] = WalletJson::object();
  // Wrapped as binary because the authenticator data is raw bytes; a plain JSON string would be a
  // text value, and the two encoders would no longer be given the same map.
  attestation["authData"] = WalletJson::binary(std::vector<std::uint8_t>(data.begin(), data.end()));
  std::size_t size = 0;
  measured(state, [&] {
    const std::string out = vw::encode_cbor_map(attestation);
    // Kept from the last run for the "bytes" counter, which lets a reader check that this encoder
    // and the core one produce output of the same length.
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WalletEncodeAttestationObject);

void BM_CoreCborEncodeAttestationObject(benchmark::State& state) {
  const std::string data = auth_data();
  core::cbor::Map m;
  m.emplace_back("fmt", "none");
  m.emplace_back("attStmt", core::cbor::Map{});
  m.emplace_back("authData", core::cbor::Value::bytes(data));
  // The map is moved into its Value outside the measured part, so building it costs the core
  // encoder nothing, just as with the wallet's map.
  const core::cbor::Value value(std::move(m));
  std::size_t size = 0;
  measured(state, [&] {
    const std::string out = core::cbor::encode(value);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  });
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CoreCborEncodeAttestationObject);

// --- assertions ---

// The seeded wallet plus 10,000 passkeys of other relying parties.
VirtualWalletProvider& crowded_wallet() {
  // A function-local static, because the library may call a benchmark function several times while
  // it settles the iteration count; the 10,000 registrations then run once. The wallet is shared
  // by those calls, so a change made to it in one call is still there in the next.
  static std::unique_ptr<VirtualWalletProvider> w = [] {
    auto out = std::make_unique<VirtualWalletProvider>();
    for (int i = 0; i < 10'000; ++i) {
      const std::string n = std::to_string(i);
      out->make_credential("rp" + n + ".example.invalid", "user" + n, "user" + n, "Y2hhbGxlbmdl",
                           WalletJson::array());
    }
    return out;
  }();
  return *w;
}

const std::string kChallenge = "dGhlLWNoYWxsZW5nZS1vZi1hLWJlbmNoLXJ1bg";

void BM_GetAssertionAmong10000(benchmark::State& state) {
  VirtualWalletProvider& wallet = crowded_wallet();
  // Read from the wallet itself rather than written as 10,000, so the counter also includes the
  // records a new wallet starts with.
  state.counters["records"] = static_cast<double>(wallet.list_credentials().size());
  for (auto _ : state) {
    const WalletJson r = wallet.get_assertion(vw::SEEDED_RP_ID, kChallenge);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetAssertionAmong10000)->Unit(benchmark::kMicrosecond);

// The floor for an assertion: one hash of the relying party id, one of the client data, and one of
// authenticator data, client hash and credential id joined. The last input is 37 + 32 + 32 = 101
// bytes. No record lookup, JSON or encoding is included, but the small string copies and joins
// are.
void BM_ThreeSha256OfAnAssertion(benchmark::State& state) {
  const std::string rp_id = vw::SEEDED_RP_ID;
  const std::string client = R"({"type":"webauthn.get","challenge":")" + kChallenge +
                             R"(","origin":"https://example.com","crossOrigin":false})";
  const std::string id(32, 'a');
  auto sha = [](std::string_view s) {
    const auto d = core::crypto::sha256({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    return std::string(d.begin(), d.end());
  };
  for (auto _ : state) {
    std::string auth = sha(rp_id);
    // The explicit length 5 is needed because the literal holds zero bytes; without it the string
    // would end after the first byte and the authenticator data would be 33 bytes instead of 37.
    auth += std::string("\x01\x00\x00\x00\x07", 5);
    const std::string signature = sha(auth + sha(client) + id);
    benchmark::DoNotOptimize(signature.data());
  }
}
BENCHMARK(BM_ThreeSha256OfAnAssertion)->Unit(benchmark::kMicrosecond);

// --- key generation ---

void BM_WalletGenerateKeyRsa2048(benchmark::State& state) {
  // One wallet serves all iterations, so each generation after the first goes to a slot that has
  // already been used, and constructing the wallet is not timed.
  VirtualWalletProvider wallet;
  for (auto _ : state) benchmark::DoNotOptimize(wallet.generate_key(vw::DEVICE_ID, "9a", "RSA2048"));
}
// The search for RSA primes takes a random number of tries, so single runs vary widely. The count
// is fixed at 40 here and in the bare benchmark, so both averages rest on the same number of keys.
BENCHMARK(BM_WalletGenerateKeyRsa2048)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_BareEvpRsa2048Keygen(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* key = nullptr;
    // The checks short-circuit, so a null context is caught before anything uses it. Creating and
    // freeing the context is part of the timed work, once per key.
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) != 1 ||
        EVP_PKEY_keygen(ctx, &key) != 1) {
      // Freeing here keeps the early return from leaking the context; EVP_PKEY_CTX_free accepts
      // null, which covers the case where creating it failed.
      EVP_PKEY_CTX_free(ctx);
      return state.SkipWithError("EVP keygen failed");
    }
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
  }
}
BENCHMARK(BM_BareEvpRsa2048Keygen)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
