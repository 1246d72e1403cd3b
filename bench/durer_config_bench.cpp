// Durer settings and TLS upkeep against their yardsticks, same run:
// get_settings() after the first call vs a bare atomic shared_ptr load;
// construction from a 30-entry env file vs reading and splitting its lines;
// tls_cert_problem on a good pair vs the bare PEM reads plus two i2d_PUBKEY.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "durer/config.h"
#include "durer/config_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer {
namespace {

namespace fs = std::filesystem;

std::string env_file_30() {
  std::string text;
  const char* names[] = {"VERSION", "DEBUG", "PORT", "HOST", "SSL_KEYFILE", "SSL_CERTFILE", "USE_DOMAIN_CERT",
                         "DOMAIN_CERT_PATH", "DOMAIN_KEY_PATH", "ALLOWED_ORIGINS", "BACKEND_JWKS_URL",
                         "TOKEN_ISSUER", "TOKEN_AUDIENCE", "LOG_LEVEL", "WALLET_PROVIDER", "PKCS11_MODULE",
                         "HARDWARE_WALLET_PIN", "PIV_TOOL_PATH", "PIV_MANAGEMENT_KEY", "PWM_BROKER_URL",
                         "PWM_SESSION_BROKER_URL", "PWM_INTERNAL_TOKEN", "PWM_USER_UPN", "PWM_DETECTION_ENABLED",
                         "PWM_DETECTION_INTERVAL_MS", "PWM_DETECTION_METHODS", "PWM_INJECTION_TIMEOUT",
                         "PWM_AUTO_INJECT", "PASSWORD_MANAGER_ENABLED", "ALLOW_REMOTE_ACCESS"};
  const char* values[] = {"1.2.0", "false", "17621", "127.0.0.1", "/tmp/k.pem", "/tmp/c.pem", "true", "/tmp/d.pem",
                          "/tmp/dk.pem", "[\"https://a.invalid\",\"https://b.invalid\"]",
                          "https://qcm.talvenor.invalid/.well-known/jwks.json", "qcm-backend", "qcm-agent", "DEBUG",
                          "hardware", "/usr/lib/p11.so", "123456", "yubico-piv-tool",
                          "975318642097531864209753186420975318642097531864", "https://pwm.talvenor.invalid",
                          "https://pwm-session.talvenor.invalid", "tok", "ann@example.invalid", "true", "250",
                          "window_title, process_name", "15", "false", "true", "false"};
  for (int i = 0; i < 30; ++i) text += std::string("DURER_") + names[i] + "=" + values[i] + "\n";
  return text;
}

void BM_GetSettingsMemo(benchmark::State& state) {
  testing::ScopedSettingsReset reset;
  (void)get_settings();
  for (auto _ : state) benchmark::DoNotOptimize(get_settings());
}
BENCHMARK(BM_GetSettingsMemo);

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  std::atomic<std::shared_ptr<const Settings>> memo(std::make_shared<const Settings>());
  for (auto _ : state) benchmark::DoNotOptimize(memo.load(std::memory_order_acquire));
}
BENCHMARK(BM_AtomicSharedPtrLoad);

void BM_BuildFromEnvFile30(benchmark::State& state) {
  const std::string text = env_file_30();
  for (auto _ : state) benchmark::DoNotOptimize(build_settings(SettingsSources{{}, text}));
}
BENCHMARK(BM_BuildFromEnvFile30);

void BM_SplitEnvFileLinesBare(benchmark::State& state) {
  const std::string text = env_file_30();
  for (auto _ : state) {
    std::istringstream in(text);
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SplitEnvFileLinesBare);

struct Pair {
  talvenor::testing::TempDir dir;
  fs::path key = dir.path() / "key.pem";
  fs::path cert = dir.path() / "cert.pem";
  Pair() { generate_tls_pair(key, cert, 1893456000); }
};
Pair& pair() {
  static Pair p;
  return p;
}

void BM_TlsCertProblemGoodPair(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) benchmark::DoNotOptimize(tls_cert_problem(p.cert, p.key, 1893456000 + 86400));
}
BENCHMARK(BM_TlsCertProblemGoodPair);

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_BarePemReadsAndTwoSpki(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) {
    const std::string c = slurp(p.cert);
    const std::string k = slurp(p.key);
    BIO* cb = BIO_new_mem_buf(c.data(), static_cast<int>(c.size()));
    BIO* kb = BIO_new_mem_buf(k.data(), static_cast<int>(k.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    unsigned char* a = nullptr;
    unsigned char* b = nullptr;
    const int la = i2d_PUBKEY(X509_get0_pubkey(x), &a);
    const int lb = i2d_PUBKEY(key, &b);
    benchmark::DoNotOptimize(la == lb);
    OPENSSL_free(a);
    OPENSSL_free(b);
    EVP_PKEY_free(key);
    X509_free(x);
    BIO_free(kb);
    BIO_free(cb);
  }
}
BENCHMARK(BM_BarePemReadsAndTwoSpki);

}  // namespace
}  // namespace talvenor::durer
