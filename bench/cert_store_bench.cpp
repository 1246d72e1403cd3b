// The machine certificate module against its yardsticks: the uncached
// listing over 1,000 certificates (5 client-auth with keys) against bare
// d2i_X509 of each plus five signatures; a cache hit against one atomic
// shared_ptr load and copy; the depth-2 chain walk over stores of 300
// against the parses it makes; the signer against a bare EVP sign; the trust
// plan over 200 roots against SHA-1 of each; and one update-ca-certificates
// run over a sandbox.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cloud/machine/cert_store.h"
#include "cloud/machine/qcm_cert_trust.h"
#include "core/clock_fake.h"
#include "core/crypto.h"
#include "core/pkey.h"
#include "core/process.h"
#include "core/x509.h"
#include "platform/machine_cert_store_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud::cert_store {
namespace {

namespace mcs = platform::machine_cert_store;
namespace x509 = core::x509;

// Times the machine certificate module's operations, each next to a yardstick that does only the
// unavoidable work on the same data. Fixtures are built on first use in function-local statics, so
// their many signatures fall outside the timed loops and a benchmark shares its bytes with its
// yardstick. The module benchmarks build a Module from a Deps that points into such a fixture's
// fake backend, then call it in the loop. Where the result has a known size, the loop checks it,
// so that a listing or walk that finds too little is not reported as fast.
std::string self_signed(const core::pkey::Key& key, const std::string& cn, bool client_auth) {
  x509::SelfSignedRequest r;
  r.name = {{"CN", cn}, {"O", "Bench"}};
  // The validity runs from 2020-01-01 to 2040-01-01 UTC, so the fixed time that BM_ListUncached
  // passes, 1767225600 or 2026-01-01, falls inside it.
  r.not_before = 1577836800;
  r.not_after = 2208988800;
  if (client_auth) r.extensions.push_back({"extendedKeyUsage", "clientAuth"});
  return x509::build_self_signed(key, r).der();
}

void parse_all(const std::vector<std::string>& ders) {
  for (const auto& d : ders) {
    // d2i_X509 advances the pointer it is given past the bytes it read, so each certificate gets
    // its own p and the string's data pointer stays untouched.
    const auto* p = reinterpret_cast<const unsigned char*>(d.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    benchmark::DoNotOptimize(x);
    X509_free(x);
  }
}

// Holds 1,000 certificates in one store. The 995 fillers share a single key, which saves
// generating one for each, and carry no clientAuth usage; no private key is registered for them in
// the fake. The five client certificates each have their own key, kept in keys so that the
// yardstick can sign with the same ones.
struct ListingStore {
  mcs::FakeBackend fake;
  std::vector<std::string> ders;
  std::vector<core::pkey::Key> keys;
  core::FakeClock clock;
  ListingStore() {
    const auto filler = core::pkey::generate_ec();
    for (int i = 0; i < 995; ++i) ders.push_back(self_signed(filler, "filler-" + std::to_string(i), false));
    for (int i = 0; i < 5; ++i) {
      keys.push_back(core::pkey::generate_ec());
      const std::string der = self_signed(keys.back(), "client-" + std::to_string(i), true);
      // The client certificates end up at indexes 100, 300, 500, 700 and 900. Each insertion lies
      // beyond the earlier ones, so it shifts only fillers and the positions stay spread through
      // the store.
      ders.insert(ders.begin() + 200 * i + 100, der);
      mcs::FakeKeyScript s;
      s.private_key_pem = core::pkey::private_pkcs8_pem(keys.back());
      fake.set_key(der, s);
    }
    fake.set_store("My", ders);
  }
  // The Deps hold raw pointers to this object's fake and clock, so a Module built from them must
  // not outlive the ListingStore.
  Module::Deps deps() {
    Module::Deps d;
    d.backend = &fake;
    d.clock = &clock;
    d.hostname = [] { return std::string("ws17"); };
    return d;
  }
};

// The object is allocated once and kept until the process ends, so the pointers handed out by
// deps() stay valid for every benchmark that uses them.
ListingStore& listing_store() {
  static auto* s = new ListingStore;
  return *s;
}

void BM_ListUncached(benchmark::State& state) {
  auto& s = listing_store();
  Module m(s.deps());
  for (auto _ : state) {
    auto list = m._list_adcs_client_auth_certs_uncached(1767225600);
    if (list->size() != 5) state.SkipWithError("expected five certificates");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListUncached)->Unit(benchmark::kMillisecond);

// Parses all 1,000 certificates and makes one signature with each of the five client keys, the
// floor for a listing that has to read every certificate and prove each key.
void BM_ListYardstick(benchmark::State& state) {
  auto& s = listing_store();
  const std::string digest(32, 'd');
  for (auto _ : state) {
    parse_all(s.ders);
    for (const auto& k : s.keys) benchmark::DoNotOptimize(core::pkey::sign(k, "talvenor-adcs-signing-probe-v1"));
  }
}
BENCHMARK(BM_ListYardstick)->Unit(benchmark::kMillisecond);

void BM_ListCacheHit(benchmark::State& state) {
  auto& s = listing_store();
  Module::Deps d = s.deps();
  d.clock = &core::system_clock();  // the clock a service reads
  Module m(d);
  // This first call does the full listing outside the loop, so that the loop times repeated calls
  // on a filled cache.
  m.list_adcs_client_auth_certs();
  for (auto _ : state) benchmark::DoNotOptimize(m.list_adcs_client_auth_certs());
}
BENCHMARK(BM_ListCacheHit);

void BM_AtomicSharedPtrYardstick(benchmark::State& state) {
  // The vector can stay empty: a load copies only the pointer and raises the reference count,
  // whatever the vector holds.
  std::atomic<std::shared_ptr<const std::vector<MachineCert>>> slot(std::make_shared<const std::vector<MachineCert>>());
  for (auto _ : state) benchmark::DoNotOptimize(slot.load());
}
BENCHMARK(BM_AtomicSharedPtrYardstick);

// Builds a leaf, its issuing certificate and a root, and hides the two issuers at the very end of
// stores of 300. A search from the front therefore passes every filler before it finds a match,
// which is the longest walk these stores allow.
struct ChainStores {
  mcs::FakeBackend fake;
  std::string leaf;
  std::vector<std::string> my, ca, root;
  ChainStores() {
    const auto r = testing::issue_certificate({.subject = "/CN=Bench Root", .extensions = "basicConstraints=CA:true"});
    const auto i = testing::issue_certificate(
        {.subject = "/CN=Bench Issuing", .issuer = &r, .extensions = "basicConstraints=CA:true"});
    const auto l = testing::issue_certificate({.subject = "/CN=leaf", .issuer = &i});
    leaf = l.der;
    const auto filler = core::pkey::generate_ec();
    for (int n = 0; n < 299; ++n) {
      my.push_back(self_signed(filler, "my-" + std::to_string(n), false));
      ca.push_back(self_signed(filler, "ca-" + std::to_string(n), false));
      root.push_back(self_signed(filler, "root-" + std::to_string(n), false));
    }
    // My gets a 300th filler in place of an issuer, so a search there finds nothing and has to go
    // on to the next store.
    my.push_back(self_signed(filler, "my-last", false));
    ca.push_back(i.der);
    root.push_back(r.der);
    fake.set_store("My", my);
    fake.set_store("CA", ca);
    fake.set_store("Root", root);
  }
};

ChainStores& chain_stores() {
  static auto* s = new ChainStores;
  return *s;
}

void BM_WalkIssuerChain(benchmark::State& state) {
  auto& s = chain_stores();
  core::FakeClock clock;
  Module::Deps d;
  d.backend = &s.fake;
  d.clock = &clock;
  Module m(d);
  // The store is opened once, before the loop, so the figure covers the walk from the leaf and not
  // this opening.
  const auto my = s.fake.open_store(mcs::CERT_STORE_PROV_SYSTEM_W, 0x20004, "My");
  for (auto _ : state) {
    auto chain = m._walk_issuer_chain(s.leaf, my);
    if (chain.size() != 3) state.SkipWithError("expected a chain of three");
    benchmark::DoNotOptimize(chain);
  }
}
BENCHMARK(BM_WalkIssuerChain)->Unit(benchmark::kMillisecond);

// Repeats the parses of a full search by hand: 1 for the leaf, 600 to find its issuer and 900 to
// find the root, 1,501 in each iteration.
void BM_WalkYardstick(benchmark::State& state) {
  auto& s = chain_stores();
  for (auto _ : state) {
    parse_all({s.leaf});
    parse_all(s.my);  // issuer of the leaf: My, then CA to its end
    parse_all(s.ca);
    parse_all(s.my);  // issuer of the intermediate: My, CA, then Root to its end
    parse_all(s.ca);
    parse_all(s.root);
  }
}
BENCHMARK(BM_WalkYardstick)->Unit(benchmark::kMillisecond);

// Generated once, so that BM_Signer and BM_SignerYardstick sign with the same key and neither
// times key generation.
const std::string& signer_key_pem() {
  static const std::string pem = core::pkey::private_pkcs8_pem(core::pkey::generate_ec());
  return pem;
}

void BM_Signer(benchmark::State& state) {
  const Signer signer(mcs::key_handle_from_pem(signer_key_pem()), mcs::CERT_NCRYPT_KEY_SPEC, false, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(signer("bind-message"));
}
BENCHMARK(BM_Signer)->Unit(benchmark::kMicrosecond);

void BM_SignerYardstick(benchmark::State& state) {
  const auto key = core::pkey::load_private_pem(signer_key_pem());
  for (auto _ : state) {
    // The digest is computed inside the loop because the signer is handed the whole message. The
    // 12 is the length of "bind-message" without its terminator.
    const auto d = core::crypto::sha256(core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>("bind-message"), 12));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_sign_init(ctx);
    unsigned char sig[80];
    // EVP_PKEY_sign reads n as the buffer's capacity and overwrites it with the signature's
    // length, so it must be set again in every iteration.
    std::size_t n = sizeof sig;
    EVP_PKEY_sign(ctx, sig, &n, d.data(), d.size());
    benchmark::DoNotOptimize(sig);
    EVP_PKEY_CTX_free(ctx);
  }
}
BENCHMARK(BM_SignerYardstick)->Unit(benchmark::kMicrosecond);

std::vector<std::string>& roots200() {
  static auto* v = [] {
    auto* out = new std::vector<std::string>;
    const auto key = core::pkey::generate_ec();
    for (int i = 0; i < 200; ++i) out->push_back(self_signed(key, "root-" + std::to_string(i), false));
    return out;
  }();
  return *v;
}

void BM_PlanRootSync(benchmark::State& state) {
  const auto& roots = roots200();
  // The served root is a byte-for-byte copy of an entry in the middle of the list, so the plan is
  // made for a root that is already there.
  const std::optional<std::string> served = roots[100];
  for (auto _ : state) benchmark::DoNotOptimize(qcm_cert_trust::plan_root_sync(served, roots));
}
BENCHMARK(BM_PlanRootSync)->Unit(benchmark::kMicrosecond);

void BM_PlanYardstick(benchmark::State& state) {
  const auto& roots = roots200();
  for (auto _ : state) {
    for (const auto& d : roots) benchmark::DoNotOptimize(core::crypto::sha1_hex_upper(d));
  }
}
BENCHMARK(BM_PlanYardstick)->Unit(benchmark::kMicrosecond);

void BM_UpdateCaCertificates(benchmark::State& state) {
  testing::TempDir dir("bench-update-ca");
  const auto local = dir.path() / "local-ca";
  std::filesystem::create_directories(local);
  const auto key = core::pkey::generate_ec();
  for (int i = 0; i < 3; ++i) {
    // The temporary stream is closed at the end of this statement, so each file is completely
    // written before the wrapper runs.
    std::ofstream(local / ("ca-" + std::to_string(i) + ".crt"))
        << x509::from_der(self_signed(key, "ca-" + std::to_string(i), false)).pem();
  }
  core::ProcessOptions options;
  options.env_overrides = {{"TALVENOR_LOCAL_CA_DIR", local.string()}};
  options.timeout = std::chrono::seconds(30);
  // The program is <tree>/build/<dir>/bench/cert_store_bench.
  const auto tree = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
  // The four parent_path calls above climb from the program through bench, <dir> and build to
  // <tree>; moving the binary to another depth breaks this path.
  const std::string wrapper = (tree / "tests/fixtures/update_ca_wrapper").string();
  for (auto _ : state) {
    if (!core::run_process({wrapper}, options).ok()) state.SkipWithError("update-ca-certificates failed");
  }
}
// The count is fixed at ten because each iteration starts a whole external process. All ten run
// over the same three certificate files.
BENCHMARK(BM_UpdateCaCertificates)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace talvenor::cloud::cert_store
