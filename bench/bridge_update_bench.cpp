// Bridge firmware updater: the flashing tool's output path, file digests,
// and the bridge traffic of an update pass with nothing due.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>

#include "bridge/bridge_update.h"
#include "bridge/bridge_update_monitor.h"
#include "core/process.h"
#include "platform/serial_ports_fake.h"
#include "tests/fixtures/scratch.h"
#include "update/release_catalog.h"

namespace {
using namespace talvenor;

// 10 MB of CR-redrawn percentages, as the flashing tool prints them.
const talvenor::testing::TempDir& data_dir() {
  // Declared before the flag below, because the lambda that sets the flag writes into this
  // directory.
  static talvenor::testing::TempDir dir("bridge_update_bench");
  // A static initializer runs once, so the first benchmark to call this function pays for building
  // both files, and does so before its timing loop starts. Later calls only return the directory.
  static bool made = [] {
    std::string out;
    // The size is checked only between lines, so the file ends past 10 MiB by less than one line.
    // A line holds 101 redraws, 0% to 100%, and a single newline.
    while (out.size() < 10u * 1024 * 1024) {
      for (int p = 0; p <= 100; ++p) out += "\r[################      ] " + std::to_string(p) + "%";
      out += "\n";
    }
    dir.write("output.txt", out);
    std::string big(64u * 1024 * 1024, '\0');
    // The multiplication binds before the shift, and the cast keeps the low eight bits. Index 0
    // gives 0x00; index 1 gives 2654435761 >> 13 = 324027, stored as 0xBB.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
    dir.write("big.bin", big);
    return true;
  }();
  (void)made;
  return dir;
}

void BM_RunNrfutilOnRedrawnOutput(benchmark::State& state) {
  auto file = (data_dir().path() / "output.txt").string();
  std::size_t lines = 0;
  for (auto _ : state) {
    // Running cat in the tool's place leaves the handling of its output as the main cost; the
    // callback does no more than count.
    auto [status, tail] = bridge::run_nrfutil({"cat", file}, [&](const std::string&) { ++lines; });
    benchmark::DoNotOptimize(tail);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10 * 1024 * 1024);
}
BENCHMARK(BM_RunNrfutilOnRedrawnOutput)->Unit(benchmark::kMillisecond);

void BM_CatOfTheSameOutput(benchmark::State& state) {
  auto file = (data_dir().path() / "output.txt").string();
  for (auto _ : state) {
    core::ProcessOptions o;
    // Leaves room for the whole file, which is slightly larger than 10 MiB.
    o.max_output_bytes = 16u * 1024 * 1024;
    auto r = core::run_process({"cat", file}, o);
    benchmark::DoNotOptimize(r.output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10 * 1024 * 1024);
}
BENCHMARK(BM_CatOfTheSameOutput)->Unit(benchmark::kMillisecond);

void BM_Sha256Of64MiB(benchmark::State& state) {
  auto file = data_dir().path() / "big.bin";
  for (auto _ : state) benchmark::DoNotOptimize(update::sha256_of(file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024 * 1024);
}
BENCHMARK(BM_Sha256Of64MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256sumOf64MiB(benchmark::State& state) {
  auto file = (data_dir().path() / "big.bin").string();
  // Each iteration also starts a process, a cost the in-process digest above does not have.
  for (auto _ : state) benchmark::DoNotOptimize(core::run_process({"sha256sum", file}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 1024 * 1024);
}
BENCHMARK(BM_Sha256sumOf64MiB)->Unit(benchmark::kMillisecond);

// A pass over four bridges that are all current: device-information round
// trips per bridge.
void BM_PassOverFourCurrentBridges(benchmark::State& state) {
  std::atomic<int> round_trips{0};
  bridge::BridgeUpdateMonitor::Options o;
  o.update_url = "https://releases.talvenor.invalid/Firmware/STABLE/";
  o.sources.damage = [](std::string_view) { return std::optional<std::string>(); };
  o.sources.document_states = [](std::string_view) { return nlohmann::ordered_json(); };
  o.sources.strays = [](std::string_view) { return std::optional<std::string>(); };
  // The nested braces build an object with the single key "mode", not an array.
  o.sources.effective_fw_policy = [] { return std::optional<nlohmann::ordered_json>(nlohmann::ordered_json{{"mode", "latest"}}); };
  o.sources.effective_bridge_settings = [] { return std::optional<nlohmann::ordered_json>(); };
  o.sources.console_settings = [](std::stop_token) { return std::optional<nlohmann::ordered_json>(); };
  o.pass_io.dfu.ports = std::make_shared<platform::FakeSerialPorts>();
  o.pass_io.is_push_active = [] { return false; };
  o.pass_io.list_devices = [&] {
    std::vector<bridge::PassDevice> out;
    for (int i = 0; i < 4; ++i) {
      bridge::PassDevice d;
      d.text = "DebugConnection(/dev/hidraw" + std::to_string(i) + ")";
      // The index is copied because the loop variable is gone by the time the device is opened.
      // The counter is captured by reference and must outlive these callbacks.
      d.open = [&, i] {
        bridge::UpdateIo u;
        u.get_info = [&, i] {
          ++round_trips;
          bridge::BridgeCtapInfo info;
          info.device_id = "BR-" + std::to_string(i);
          // This version and hardware number 52 equal the single database entry added below, which
          // is what leaves the pass with nothing to install.
          info.fw_version = "2.1.0";
          info.bl_version = 4;
          info.hw_version_integer = 52;
          return std::optional<bridge::BridgeCtapInfo>(info);
        };
        return u;
      };
      out.push_back(std::move(d));
    }
    return out;
  };
  auto m = bridge::BridgeUpdateMonitor::create(o);
  update::FirmwareDatabase db;
  update::FirmwareInfo f;
  f.app_version = "2.1.0";
  f.hw_version = 52;
  db.add_firmware(f);
  m->db = db;
  // A stream with failbit set discards formatted output. The clear() after the loop is needed
  // because the benchmark library prints its own report to the same stream.
  std::cout.setstate(std::ios::failbit);  // the database's search lines
  for (auto _ : state) m->_check_devices_for_updates();
  std::cout.clear();
  // Four bridges per pass: 1000 passes with 4000 reads would give 1. The counter is local, so it
  // restarts together with the iteration count on each run of this function.
  state.counters["round_trips_per_bridge"] =
      static_cast<double>(round_trips.load()) / (4.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PassOverFourCurrentBridges);

}  // namespace
