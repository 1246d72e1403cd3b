// DFU package reading: extract_dfu_package of a 1 MiB package against
// `unzip -p` of the same two members, timed in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "core/process.h"
#include "devices/upkeep/fw_push.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices {
namespace {

// Reads one zip package through two timed loops, the in-process reader and an external unzip run,
// so their rates can be set side by side. The package is built on first use and then shared by
// path, so neither loop pays for making it. Both loops check the result size and count only the
// image bytes as processed, which gives the two rates the same numerator.
constexpr std::size_t kImageBytes = 1024 * 1024;

// A package with an incompressible 1 MiB image, made once per process.
const std::string& package_path() {
  // Declared before path, because the initializer below writes into this directory. If that
  // initializer throws, path stays uninitialized and the next call tries again in the same
  // directory.
  static testing::TempDir dir("fw-push-bench");
  static const std::string path = [] {
    // The fixed seed gives the same image bytes on each run.
    std::mt19937 rng(7);
    std::string image(kImageBytes, '\0');
    for (auto& c : image) c = static_cast<char>(rng());
    dir.write("manifest.json", R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})");
    dir.write("app.dat", std::string("\x12\x04init\x50\xDB\x4F", 9));
    dir.write("app.bin", image);
    core::ProcessOptions options;
    options.cwd = dir.path();
    if (!core::run_process({"zip", "-q", "-X", "pkg.zip", "manifest.json", "app.dat", "app.bin"}, options).ok()) {
      throw std::runtime_error("zip failed");
    }
    return (dir.path() / "pkg.zip").string();
  }();
  return path;
}

void BM_ExtractDfuPackage(benchmark::State& state) {
  const std::string& path = package_path();
  for (auto _ : state) {
    DfuPackage package = extract_dfu_package(path);
    if (package.fw_bin.size() != kImageBytes) state.SkipWithError("wrong image size");
    benchmark::DoNotOptimize(package);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_ExtractDfuPackage)->Unit(benchmark::kMillisecond);

void BM_UnzipBothMembers(benchmark::State& state) {
  const std::string& path = package_path();
  core::ProcessOptions options;
  // The two members together come to 1,048,585 bytes (1 MiB plus the 9 of app.dat), well under
  // this 4 MiB cap.
  options.max_output_bytes = 4 * kImageBytes;
  for (auto _ : state) {
    // Process start and output capture are part of the timed work here.
    const auto result = core::run_process({"unzip", "-p", path, "app.dat", "app.bin"}, options);
    if (!result.ok() || result.output.size() < kImageBytes) state.SkipWithError("unzip failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_UnzipBothMembers)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenor::devices
