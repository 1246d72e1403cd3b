// Durer TLS pair generation and certificate trust checks against their
// yardsticks, same run: generating a missing pair vs `openssl req -x509
// -newkey rsa:2048 -nodes` spawned (medians of 20); the thumbprint and the
// Linux trust check vs a bare d2i_X509 plus SHA-1 of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/process.h"
#include "durer/trust/cert_trust.h"
#include "durer/config.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kNow = 1893456000;

void BM_GenerateMissingPair(benchmark::State& state) {
  talvenor::testing::TempDir dir;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dir.path() / "key.pem");
    fs::remove(dir.path() / "cert.pem");
    state.ResumeTiming();
    generate_tls_pair(dir.path() / "key.pem", dir.path() / "cert.pem", kNow);
  }
}
BENCHMARK(BM_GenerateMissingPair)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_OpensslReqSpawned(benchmark::State& state) {
  talvenor::testing::TempDir dir;
  const std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                         "-keyout", (dir.path() / "key.pem").string(), "-out",
                                         (dir.path() / "cert.pem").string(), "-subj", "/CN=localhost/O=QCM2 Durer",
                                         "-days", "365"};
  for (auto _ : state) {
    const auto r = core::run_process(argv, std::chrono::seconds(60));
    if (!r.ok()) state.SkipWithError("openssl req failed");
  }
}
BENCHMARK(BM_OpensslReqSpawned)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

struct Installed {
  talvenor::testing::TempDir dir;
  fs::path cert = dir.path() / "cert.pem";
  TrustEnvironment env;
  std::string der;
  Installed() {
    generate_tls_pair(dir.path() / "key.pem", cert, kNow);
    fs::create_directories(dir.path() / "ca");
    fs::copy_file(cert, dir.path() / "ca" / "qcm2-durer.crt");
    env.system_name = [] { return std::string("Linux"); };
    env.is_root = [] { return true; };
    env.local_ca_dir = dir.path() / "ca";
    std::ifstream in(cert, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    der = *cert_trust_detail::first_certificate_der(s.str());
  }
};
Installed& installed() {
  static Installed i;
  return i;
}

void BM_CertThumbprint(benchmark::State& state) {
  const CertificateTrustManager manager(installed().cert.string(), installed().env);
  for (auto _ : state) benchmark::DoNotOptimize(manager._get_cert_thumbprint());
}
BENCHMARK(BM_CertThumbprint);

void BM_LinuxTrustCheck(benchmark::State& state) {
  const CertificateTrustManager manager(installed().cert.string(), installed().env);
  if (!manager._is_trusted_linux()) state.SkipWithError("not installed");
  for (auto _ : state) benchmark::DoNotOptimize(manager._is_trusted_linux());
}
BENCHMARK(BM_LinuxTrustCheck);

void BM_BareD2iAndSha1(benchmark::State& state) {
  const std::string& der = installed().der;
  for (auto _ : state) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
    benchmark::DoNotOptimize(md[0]);
    X509_free(x);
  }
}
BENCHMARK(BM_BareD2iAndSha1);

}  // namespace
}  // namespace talvenor::durer
