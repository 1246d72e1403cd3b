// Detection over a busy hive against a bare walk that reads the same keys and
// values through the hive: the settings window asks for it with every state
// request. And the removal on a clean machine against one detection: it
// detects exactly three times and writes nothing; its only children are the
// forced ends of the old processes, which it runs whatever it found (the
// "detections", "children" and "writes" counters, per removal).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local/hklm.h"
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

// The machine's HKLM with its uninstall-list reads (only a detection reads
// that list, once) and its key deletions counted.
class CountingHklm final : public local::Hklm {
 public:
  explicit CountingHklm(std::shared_ptr<local::Hklm> inner) : inner_(std::move(inner)) {}
  void open_key(std::string_view path) override { inner_->open_key(path); }
  std::optional<platform::RegistryValue> read_value(std::string_view path, std::string_view name) override {
    return inner_->read_value(path, name);
  }
  std::vector<std::string> subkey_names(std::string_view path) override {
    if (path == UNINSTALL_KEYS[0]) ++detections;
    return inner_->subkey_names(path);
  }
  std::vector<std::string> value_names(std::string_view path) override { return inner_->value_names(path); }
  void delete_key(std::string_view path) override {
    ++deletions;
    inner_->delete_key(path);
  }
  std::int64_t detections = 0;
  std::int64_t deletions = 0;

 private:
  std::shared_ptr<local::Hklm> inner_;
};

class QuietJob final : public core::JobContext {
 public:
  const std::string& job_id() const override { return id_; }
  void progress(std::optional<double>, const std::string&) override {}
  void progress_secret(const std::string&, const std::string&) override {}
  void log(const std::string&) override {}

 private:
  const std::string id_ = "bench";
};

// A hive with only what every machine has: no old provider, product or service.
struct CleanHive {
  CleanHive() {
    hive = std::make_shared<platform::Registry>(dir.path() / "registry.db");
    hive->create_key(platform::HKLM, std::string(PROVIDERS));
    hklm = std::make_shared<CountingHklm>(std::make_shared<local::HiveHklm>(hive));
    reg = std::make_shared<const Registry>(hklm);
  }
  talvenor::testing::TempDir dir{"legacy-clean-bench"};
  std::shared_ptr<platform::Registry> hive;
  std::shared_ptr<CountingHklm> hklm;
  std::shared_ptr<const Registry> reg;
};

void BM_RemoveOnACleanMachine(benchmark::State& state) {
  CleanHive h;
  std::int64_t children = 0, file_writes = 0;
  RemoveOptions o;
  o.reg = h.reg;
  o.run = [&](const std::vector<std::string>&, double) {
    ++children;
    return RunResult{};
  };
  o.exists = [](const std::string&) { return false; };
  o.delete_file = [&](const std::string&) { ++file_writes; };
  o.delete_at_reboot = [&](const std::string&) {
    ++file_writes;
    return true;
  };
  o.system32 = (h.dir.path() / "System32").string();
  o.log_dir = (h.dir.path() / "logs").string();
  QuietJob job;
  for (auto _ : state) benchmark::DoNotOptimize(remove(job, o));
  using C = benchmark::Counter;
  state.counters["detections"] = C(static_cast<double>(h.hklm->detections), C::kAvgIterations);
  state.counters["children"] = C(static_cast<double>(children), C::kAvgIterations);
  state.counters["writes"] = C(static_cast<double>(h.hklm->deletions + file_writes), C::kAvgIterations);
}
BENCHMARK(BM_RemoveOnACleanMachine)->Unit(benchmark::kMicrosecond);

void BM_DetectOnACleanMachine(benchmark::State& state) {
  CleanHive h;
  const DetectOptions options{h.reg, [](const std::string&) { return false; }, (h.dir.path() / "System32").string()};
  for (auto _ : state) benchmark::DoNotOptimize(detect(options));
  using C = benchmark::Counter;
  state.counters["detections"] = C(static_cast<double>(h.hklm->detections), C::kAvgIterations);
}
BENCHMARK(BM_DetectOnACleanMachine)->Unit(benchmark::kMicrosecond);

}  // namespace
