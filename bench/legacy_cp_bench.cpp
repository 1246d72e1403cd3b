// Detection over a busy hive against a bare walk that reads the same keys and
// values through the hive: the settings window asks for it with every state
// request.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "local/legacy_cp.h"
#include "platform/registry.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
using namespace talvenor::local::legacy_cp;

struct BusyHive {
  BusyHive() {
    hive = std::make_shared<platform::Registry>(dir.path() / "registry.db");
    for (int i = 0; i < 200; ++i) add_registration(std::string(PROVIDERS), i);
    for (int i = 0; i < 50; ++i) add_registration(std::string(FILTERS), 1000 + i);
    for (int i = 0; i < 1000; ++i) {
      const std::string key = std::string(UNINSTALL_KEYS[0]) + "\\{product-" + std::to_string(i) + "}";
      hive->create_key(platform::HKLM, key);
      hive->set_value(platform::HKLM, key, "DisplayName", platform::RegistryValue::sz("Product " + std::to_string(i)));
    }
    reg = std::make_shared<const Registry>(std::make_shared<local::HiveHklm>(hive));
  }
  void add_registration(const std::string& root, int i) {
    const std::string clsid = "{clsid-" + std::to_string(i) + "}";
    hive->create_key(platform::HKLM, root + "\\" + clsid);
    hive->set_value(platform::HKLM, root + "\\" + clsid, "", platform::RegistryValue::sz("provider"));
    const std::string server = std::string(CLSID_ROOT) + "\\" + clsid + "\\InprocServer32";
    hive->create_key(platform::HKLM, server);
    hive->set_value(platform::HKLM, server, "", platform::RegistryValue::sz("C:\\acme" + std::to_string(i) + ".dll"));
  }
  talvenor::testing::TempDir dir{"legacy-bench"};
  std::shared_ptr<platform::Registry> hive;
  std::shared_ptr<const Registry> reg;
};

BusyHive& busy() {
  static BusyHive h;
  return h;
}

void BM_Detect(benchmark::State& state) {
  auto& h = busy();
  const DetectOptions options{h.reg, [](const std::string&) { return false; }, "/s32"};
  for (auto _ : state) benchmark::DoNotOptimize(detect(options));
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond);

// The same reads straight from the hive: every registration's class path,
// the uninstall lists with each entry's DisplayName, the upgrade codes and
// the services.
void BM_BareWalk(benchmark::State& state) {
  auto& h = busy();
  for (auto _ : state) {
    std::size_t n = 0;
    for (auto root : {PROVIDERS, FILTERS}) {
      for (const auto& clsid : h.hive->subkeys(platform::HKLM, root)) {
        auto v = h.hive->find_value(platform::HKLM, std::string(CLSID_ROOT) + "\\" + clsid + "\\InprocServer32", "");
        n += v ? v->data.size() : 0;
      }
    }
    for (auto root : UNINSTALL_KEYS) {
      try {
        for (const auto& sub : h.hive->subkeys(platform::HKLM, root)) {
          auto v = h.hive->find_value(platform::HKLM, std::string(root) + "\\" + sub, "DisplayName");
          n += v ? v->data.size() : 0;
        }
      } catch (const platform::RegistryNotFound&) {
      }
    }
    for (auto name : OLD_SERVICES) n += h.hive->key_exists(platform::HKLM, std::string(SERVICES_ROOT) + "\\" + std::string(name));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

}  // namespace
