// The agent update catalog against its yardsticks, same run:
// update_url_allowed over a real hive vs one bare registry read of the same
// value; list_durer_releases of a 2,000-row database served from memory vs
// parsing the same text; verify_msi_signature vs a bare PEM load plus
// EVP_PKEY_verify; from_directory over 20 packages of 5 MB and a 10 MB tool
// vs sha256sum of the same bytes (each package, and the tool once per
// package, as the records need).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <string>

#include "core/json.h"
#include "core/pkey.h"
#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "settings/settings_client.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "update/release_catalog.h"
#include "update/update_database.h"
#include "update/update_hosts.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;

struct Hive {
  Hive() {
    reg->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH)
        .set_value("DurerUpdateHosts", platform::RegistryValue::sz("mirror.example, other.example"));
  }
  platform::TempRegistry reg{true};
};

void BM_UpdateUrlAllowed(benchmark::State& state) {
  Hive hive;
  for (auto _ : state) benchmark::DoNotOptimize(update_url_allowed(std::string_view("https://mirror.example/x/a.msi")));
}
BENCHMARK(BM_UpdateUrlAllowed);

void BM_BareRegistryRead(benchmark::State& state) {
  Hive hive;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        settings::settings_client::_read_registry_string(settings::DURER_REGISTRY_PATH, "DurerUpdateHosts"));
}
BENCHMARK(BM_BareRegistryRead);

std::string installer_database(int rows) {
  nlohmann::ordered_json db = nlohmann::ordered_json::array();
  for (int i = 0; i < rows; ++i) {
    db.push_back({{"arch", i % 3 == 0 ? "x86" : "x64"},
                  {"version", "1.0." + std::to_string(i)},
                  {"filepath", "TalvenorDurer-1.0." + std::to_string(i) + ".msi"},
                  {"sha256_digest", std::string(64, 'a')},
                  {"size", 31457280},
                  {"digital_signature", std::string(96, 'S')},
                  {"signature_timestamp", "2026-12-01T00:00:00Z"}});
  }
  return db.dump();
}

void BM_ListDurerReleases2000(benchmark::State& state) {
  const std::string text = installer_database(2000);
  ListingRequest request;
  request.get = [&](const std::string& url, const GetRequest&) {
    core::http::Response r;
    r.status_code = 200;
    r.content = text;
    r.url = url;
    return r;
  };
  for (auto _ : state) benchmark::DoNotOptimize(list_durer_releases("STABLE", request));
}
BENCHMARK(BM_ListDurerReleases2000)->Unit(benchmark::kMillisecond);

void BM_ParseSameDatabase(benchmark::State& state) {
  const std::string text = installer_database(2000);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
}
BENCHMARK(BM_ParseSameDatabase)->Unit(benchmark::kMillisecond);

struct Signed {
  Signed() {
    const auto key = core::pkey::generate_ec();
    pem = core::pkey::public_pem(key);
    digest = std::string(32, '\x5a');
    // pkey::sign hashes its message: sign the digest's preimage through EVP instead.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    std::size_t len = 0;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    der.resize(len);
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    der.resize(len);
    EVP_PKEY_CTX_free(ctx);
    hex = std::string();
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : digest) {
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    b64 = base64(der);
  }
  static std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  std::string pem, digest, der, hex, b64;
};

void BM_VerifyMsiSignature(benchmark::State& state) {
  Signed s;
  if (!verify_msi_signature(s.hex, s.b64, s.pem)) state.SkipWithError("signature does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(verify_msi_signature(s.hex, s.b64, s.pem));
}
BENCHMARK(BM_VerifyMsiSignature);

void BM_BarePemLoadAndVerify(benchmark::State& state) {
  Signed s;
  for (auto _ : state) {
    BIO* bio = BIO_new_mem_buf(s.pem.data(), static_cast<int>(s.pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_verify_init(ctx);
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(s.der.data()), s.der.size(),
                                             reinterpret_cast<const unsigned char*>(s.digest.data()),
                                             s.digest.size()));
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    BIO_free(bio);
  }
}
BENCHMARK(BM_BarePemLoadAndVerify);

struct Packages {
  Packages() {
    const std::string five(5u << 20, 'p');
    for (int i = 0; i < 20; ++i) dir.write("Bridge_APP_1.0." + std::to_string(i) + "+ab_HW_2_.zip", five);
    dir.write("nrfutil.exe", std::string(10u << 20, 't'));
  }
  talvenor::testing::TempDir dir{"fw-bench"};
};

void BM_FromDirectory20x5MB(benchmark::State& state) {
  Packages p;
  talvenor::testing::FdCapture quiet(1);
  for (auto _ : state) benchmark::DoNotOptimize(FirmwareDatabase::from_directory(p.dir.path().string()));
  (void)quiet.text();
  state.SetBytesProcessed(state.iterations() * 20 * (15ll << 20));
}
BENCHMARK(BM_FromDirectory20x5MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sumSameBytes(benchmark::State& state) {
  Packages p;
  std::string files;
  for (const auto& e : fs::directory_iterator(p.dir.path())) {
    if (e.path().extension() == ".zip") files += " " + talvenor::testing::shell_quote(e.path().string());
  }
  for (int i = 0; i < 20; ++i) files += " " + talvenor::testing::shell_quote((p.dir.path() / "nrfutil.exe").string());
  for (auto _ : state) benchmark::DoNotOptimize(talvenor::testing::shell_output("sha256sum" + files));
  state.SetBytesProcessed(state.iterations() * 20 * (15ll << 20));
}
BENCHMARK(BM_Sha256sumSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvenor::update
