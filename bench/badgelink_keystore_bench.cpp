// Badge link key stores beside the primitives they wrap, in the same run:
//   BM_BareEcdsaSign / BM_MemoryStoreSign        the store's lock and look-up over RFC 6979 signing
//   BM_FileStoreSignPersistent                   a persistent key derived from its scalar on each use
//   BM_BareGenerateAndAtomicWrite / BM_FileStoreGeneratePersistent
//                                                a persistent generate in a store of 8 keys (seal
//                                                each scalar, rewrite, fsync) against generate_p256
//                                                plus atomic_write of the same bytes
// Files live on tmpfs (/dev/shm) where it exists.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "badgelink/agent/keystore_file.h"
#include "badgelink/agent/keystore_memory.h"
#include "core/atomic_file.h"

namespace {

using namespace talvenor;
using namespace talvenor::badgelink;
namespace fs = std::filesystem;

const crypto::Bytes kData(64, 0x5A);

const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto d = base / ("keystore_bench." + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::shared_ptr<platform::dpapi::DataProtection> protection() {
  static auto p = std::make_shared<platform::dpapi::MachineKeyProtection>(folder() / "machine.key");
  return p;
}

InMemoryKeyStore& memory_store() {
  static InMemoryKeyStore* s = [] {
    auto* store = new InMemoryKeyStore();
    store->generate("owner");
    return store;
  }();
  return *s;
}

void BM_BareEcdsaSign(benchmark::State& state) {
  const auto key = crypto::load_private(memory_store().export_scalar("owner"));
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ecdsa_sign(key, kData));
}
BENCHMARK(BM_BareEcdsaSign);

void BM_MemoryStoreSign(benchmark::State& state) {
  auto& s = memory_store();
  for (auto _ : state) benchmark::DoNotOptimize(s.sign("owner", kData));
}
BENCHMARK(BM_MemoryStoreSign);

void BM_FileStoreSignPersistent(benchmark::State& state) {
  fs::remove(folder() / "sign.json");
  FileKeyStore s(folder() / "sign.json", protection());
  s.generate("owner");
  for (auto _ : state) benchmark::DoNotOptimize(s.sign("owner", kData));
}
BENCHMARK(BM_FileStoreSignPersistent);

// The document a store of 8 keys writes, sealed as the store seals it.
std::string eight_key_document() {
  fs::remove(folder() / "doc.json");
  FileKeyStore s(folder() / "doc.json", protection());
  for (int i = 0; i < 8; ++i) s.generate("key" + std::to_string(i));
  return core::read_file(folder() / "doc.json");
}

void BM_BareGenerateAndAtomicWrite(benchmark::State& state) {
  const std::string doc = eight_key_document();
  const fs::path path = folder() / "bare.json";
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::generate_p256());
    core::atomic_write(path, doc, core::PRIVATE_FILE_MODE);
  }
}
BENCHMARK(BM_BareGenerateAndAtomicWrite);

void BM_FileStoreGeneratePersistent(benchmark::State& state) {
  fs::remove(folder() / "gen.json");
  FileKeyStore s(folder() / "gen.json", protection());
  for (int i = 0; i < 7; ++i) s.generate("key" + std::to_string(i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.generate("key7"));  // the eighth key
    state.PauseTiming();
    s.remove("key7");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FileStoreGeneratePersistent);

}  // namespace
