// Machine proofs: a cached generation against a bare atomic load and copy of
// three records; a self-signed proof with the key loaded against a bare
// RSA-2048 EVP_DigestSign of the same signing input; the expiry check over
// three proofs against three lenient base64 decodes plus three d2i_X509; a
// capability discovery that misses its cache through python3 stand-ins on
// PATH against running the same programs directly; key and certificate
// generation once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <string>

#include "cloud/machine/auth_capabilities.h"
#include "cloud/machine/auth_proof.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "core/process.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::auth_proof {
namespace {

struct Loaded {
  testing::TempDir dir{"auth-proof-bench"};
  std::unique_ptr<SelfSignedKey> key;
  std::string token;
  Json proofs = Json::array();

  Loaded() {
    SelfSignedDeps d;
    d.key_dir = dir.path() / "auth";
    d.hook = [] { return std::shared_ptr<const CertEventCallback>(); };
    key = std::make_unique<SelfSignedKey>(std::move(d));
    token = key->generate_proof("bench-machine", "BENCH-PC", Json::object()).value();
    for (const char* type : {"entra-device", "adcs-machine", "self-signed"})
      proofs.push_back(Json{{"cert_type", type}, {"jwt", token}});
  }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

void BM_GenerateCached(benchmark::State& state) {
  // A generation that made all three proofs fills the cache.
  ProofDeps d;
  d.run_ps = [](const std::string& script, int) -> std::optional<std::string> {
    if (script.find("GetRSAPrivateKey") != std::string::npos) return std::string("c2ln");
    return "ab|" + loaded().key->values()->cert_b64;
  };
  d.self_signed_proof = [](const std::string&, const std::string&, const Json&) {
    return std::optional<std::string>(loaded().token);
  };
  d.check_expiry = [](const Json&) {};
  ProofGenerator g(std::move(d));
  const Json caps = {{"is_entra_joined", true}, {"has_machine_cert", true}};
  if (g.generate("m", "h", caps).size() != 3) state.SkipWithError("no three proofs");
  for (auto _ : state) benchmark::DoNotOptimize(g.generate("m", "h", caps));
}
BENCHMARK(BM_GenerateCached);

void BM_BareAtomicCopy(benchmark::State& state) {
  std::atomic<std::shared_ptr<const Json>> slot(std::make_shared<const Json>(loaded().proofs));
  for (auto _ : state) {
    Json copy = *slot.load();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BareAtomicCopy);

void BM_SelfSignedProofLoaded(benchmark::State& state) {
  SelfSignedKey& key = *loaded().key;
  for (auto _ : state) benchmark::DoNotOptimize(key.generate_proof("bench-machine", "BENCH-PC", Json::object()));
}
BENCHMARK(BM_SelfSignedProofLoaded)->Unit(benchmark::kMicrosecond);

void BM_BareDigestSign(benchmark::State& state) {
  const std::string& token = loaded().token;
  const std::string input = token.substr(0, token.rfind('.'));
  EVP_PKEY* pkey = loaded().key->values()->key.get();
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareDigestSign)->Unit(benchmark::kMicrosecond);

void BM_ExpiryCheckThreeProofs(benchmark::State& state) {
  const Json& proofs = loaded().proofs;
  const core::FakeClock clock;
  std::size_t calls = 0;
  const CertEventCallback hook = [&](const Json&) { ++calls; };
  for (auto _ : state) check_cert_expiry(proofs, &hook, clock);
  benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_ExpiryCheckThreeProofs)->Unit(benchmark::kMicrosecond);

void BM_BareDecodeThreeCertificates(benchmark::State& state) {
  const std::string& b64 = loaded().key->values()->cert_b64;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      const core::LenientBase64 der = core::base64_decode_lenient(b64, core::Base64Alphabet::kStandard);
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.bytes->data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.bytes->size()));
      benchmark::DoNotOptimize(x);
      X509_free(x);
    }
  }
}
BENCHMARK(BM_BareDecodeThreeCertificates)->Unit(benchmark::kMicrosecond);

// ---- reported only

constexpr const char* STAND_IN = "#!/usr/bin/python3\nprint('AzureAdJoined : NO')\n";

struct StandIns {
  testing::TempDir dir{"auth-bench-standins"};
  testing::ScopedEnv path{"PATH", (dir.path() / "bin").string()};
  StandIns() {
    std::filesystem::create_directories(dir.path() / "bin");
    for (const char* name : {"dsregcmd", "powershell", "azcmagent"})
      core::atomic_write(dir.path() / "bin" / name, STAND_IN, 0755);
  }
};

void BM_DiscoveryMissThroughStandIns(benchmark::State& state) {
  StandIns s;
  auth_capabilities::Discoverer d;
  for (auto _ : state) benchmark::DoNotOptimize(d.discover(true));
}
BENCHMARK(BM_DiscoveryMissThroughStandIns)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameProgramsDirectly(benchmark::State& state) {
  StandIns s;
  const std::string bin = (s.dir.path() / "bin").string();
  for (auto _ : state) {
    for (const char* name : {"dsregcmd", "azcmagent", "powershell"})
      benchmark::DoNotOptimize(core::run_process({bin + "/" + name}, std::chrono::milliseconds(10000)));
  }
}
BENCHMARK(BM_SameProgramsDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeyAndCertificateGeneration(benchmark::State& state) {
  for (auto _ : state) {
    testing::TempDir dir("auth-bench-gen");
    SelfSignedDeps d;
    d.key_dir = dir.path() / "auth";
    d.hook = [] { return std::shared_ptr<const CertEventCallback>(); };
    SelfSignedKey key(std::move(d));
    benchmark::DoNotOptimize(key.ensure("bench-machine"));
  }
}
BENCHMARK(BM_KeyAndCertificateGeneration)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace talvenor::cloud::auth_proof
