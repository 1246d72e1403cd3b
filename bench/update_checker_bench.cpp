// The update checker against its yardsticks, same run: verify_signature of a
// 256 MiB installer vs sha256sum of the same file (with the resident memory
// it adds); download_installer of the same 256 MiB from a TLS server on
// 127.0.0.1 (openssl s_server, its own process) vs curl -o of the same
// address, both into tmpfs; increment_install_attempt on a 20-record ledger,
// save included, vs core's atomic write of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/pkey.h"
#include "core/pytext.h"
#include "platform/std_streams.h"
#include "core/http_client.h"
#include "core/transport_guard_fake.h"
#include "platform/registry_fake.h"
#include "platform/tls_context.h"
#include "tests/fixtures/http_peers.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "update/release_catalog.h"
#include "update/private_download.h"
#include "update/update_checker.h"
#include "update/update_hosts.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kInstallerBytes = 256u << 20;

struct Installer {
  Installer() {
    platform::set_std_stream(platform::StdStreamName::Stdout, nullptr);
    path = dir.path() / "big.msi";
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < kInstallerBytes; i += block.size()) {
      for (std::size_t j = 0; j < block.size(); j += 64) block[j] = static_cast<char>((i + j) / 64);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    const std::string sha = sha256_of(path);
    std::string digest;
    for (std::size_t i = 0; i < sha.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(sha.substr(i, 2), nullptr, 16)));
    // An ECDSA signature over the digest as given, as the release process makes it.
    const auto key = core::pkey::generate_ec();
    pem = core::pkey::public_pem(key);
    entry = {{"sha256_digest", sha}, {"digital_signature", core::base64_encode(sign_digest(key, digest))}};
  }
  static std::string sign_digest(const core::pkey::Key& key, const std::string& digest);
  talvenor::testing::TempDir dir{"checker-bench"};
  fs::path path;
  std::string pem;
  nlohmann::ordered_json entry;
};

std::string Installer::sign_digest(const core::pkey::Key& key, const std::string& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  std::size_t len = 0;
  std::string sig;
  if (ctx && EVP_PKEY_sign_init(ctx) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1) {
    sig.resize(len);
    if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

Installer& installer() {
  static Installer* i = new Installer();
  return *i;
}

long max_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_VerifySignature256MiB(benchmark::State& state) {
  auto& in = installer();
  UpdateCheckerOptions o;
  o.install_attempts_file = (in.dir.path() / "a.json").string();
  o.public_key_pem = in.pem;
  UpdateChecker c(o);
  const long before = max_rss_kib();
  for (auto _ : state) {
    if (!c.verify_signature(in.entry, in.path.string())) state.SkipWithError("did not verify");
  }
  state.counters["rss_growth_kib"] = static_cast<double>(max_rss_kib() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_VerifySignature256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum256MiB(benchmark::State& state) {
  auto& in = installer();
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::testing::shell_output("sha256sum " + in.path.string()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_Sha256sum256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The installer behind openssl s_server -WWW, in a process of its own.
struct ReleaseServer {
  ReleaseServer() {
    const auto& pki = talvenor::testing::TestPki::shared();
    port = talvenor::testing::free_loopback_port();
    server = std::make_unique<talvenor::testing::ChildProcess>(
        std::vector<std::string>{"openssl", "s_server", "-WWW", "-quiet", "-accept",
                                 "127.0.0.1:" + std::to_string(port), "-cert", pki.server_cert.string(), "-key",
                                 pki.server_key.string()},
        installer().dir.path(), installer().dir.path() / "server.log");
    talvenor::testing::wait_for_port(port);
    tls = platform::tls::TlsContext::create_client();
    tls->load_verify_locations({.cafile = pki.ca_cert.string()});
  }
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + name;
  }
  int port = 0;
  std::unique_ptr<talvenor::testing::ChildProcess> server;
  platform::tls::TlsContextPtr tls;
};

void BM_DownloadInstaller256MiB(benchmark::State& state) {
  auto& in = installer();
  ReleaseServer srv;
  platform::TempRegistry hive(true);
  talvenor::testing::ScopedEnv hosts(std::string(UPDATE_HOSTS_ENV), "127.0.0.1");
  talvenor::testing::ScopedEnv local("LOCALAPPDATA", "/dev/shm/talvenor-checker-bench");
  UpdateCheckerOptions o;
  o.install_attempts_file = (in.dir.path() / "a.json").string();
  auto tls = srv.tls;
  o.http_get = [tls](const std::string& url, const core::http::RequestOptions& given) {
    core::http::RequestOptions ro = given;
    ro.tls_context = tls;
    ro.proxy = "";
    return core::http::get(std::make_shared<core::RecordingTransportGuard>(), url, ro);
  };
  UpdateChecker c(o);  // no address yet: nothing is fetched at construction
  c.database_url = srv.url("installer_database.json");
  const long before = max_rss_kib();
  for (auto _ : state) {
    const auto path = c.download_installer({{"filepath", "big.msi"}, {"sha256_digest", in.entry["sha256_digest"]}});
    if (!path) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    fs::remove_all(path->parent_path());
    state.ResumeTiming();
  }
  state.counters["rss_growth_kib"] = static_cast<double>(max_rss_kib() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
  fs::remove_all("/dev/shm/talvenor-checker-bench");
}
BENCHMARK(BM_DownloadInstaller256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlDownload256MiB(benchmark::State& state) {
  ReleaseServer srv;
  const std::string out = "/dev/shm/talvenor-checker-bench-curl.msi";
  const std::string command = "curl -sS --noproxy '*' --cacert " + talvenor::testing::TestPki::shared().ca_cert.string() +
                              " -o " + out + " " + srv.url("big.msi");
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::testing::shell_output(command));
  fs::remove(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstallerBytes));
}
BENCHMARK(BM_CurlDownload256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

nlohmann::ordered_json table20() {
  nlohmann::ordered_json t = nlohmann::ordered_json::object();
  for (int i = 0; i < 20; ++i)
    t[std::string(64, static_cast<char>('a' + i % 6)) + std::to_string(i)] = {{"count", 1}, {"timestamp", 1.7e9 + i}};
  return t;
}

void BM_IncrementAttempt20(benchmark::State& state) {
  talvenor::testing::TempDir dir("ledger-bench");
  UpdateCheckerOptions o;
  o.install_attempts_file = (dir.path() / "attempts.json").string();
  o.attempt_expiry_hours = 1 << 20;
  UpdateChecker c(o);
  c.set_install_attempts(table20());
  const nlohmann::ordered_json info = {{"sha256_digest", table20().begin().key()}};
  for (auto _ : state) benchmark::DoNotOptimize(c.increment_install_attempt("/x/durer.msi", info));
}
BENCHMARK(BM_IncrementAttempt20);

void BM_AtomicWriteSameBytes(benchmark::State& state) {
  talvenor::testing::TempDir dir("ledger-bench");
  core::pytext::DumpOptions opts;
  opts.indent = 2;
  const std::string text = core::pytext::dumps(table20(), opts);
  const fs::path file = dir.path() / "attempts.json";
  for (auto _ : state) core::atomic_write(file, text);
}
BENCHMARK(BM_AtomicWriteSameBytes);

}  // namespace
}  // namespace talvenor::update
