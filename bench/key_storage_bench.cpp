// Key-storage vendor commands and crash harvesting, each against its bare
// counterpart in the same run:
//   CofferonDevice::get_ctap_info (no gate)  vs  Ctap2::send_cbor(0xC9) on the same scripted device
//   decode_ctap_info of a 16-key answer      vs  core::cbor::decode of the same bytes
//   mark_reported at 500 entries             vs  core::atomic_write of the same bytes
//   harvest_crash_by_serial over 4 devices   vs  4 bare open + INIT + getInfo + C9 exchanges
//   is_direct_usb_connection                 vs  one RE2 match of its longest pattern
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "core/atomic_file.h"
#include "devices/protocol/commands.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/upkeep/ctap_cofferons.h"
#include "devices/protocol/factory_commands.h"
#include "tests/fixtures/key_storage_device.h"

namespace {

using namespace talvenor;
using core::cbor::Value;

// Decided by the VID/PID rule (the longest pattern): no device-tree scan.
const std::string WINDOWS_PATH = "\\\\?\\HID#VID_1915&PID_520F#C0FFEE000001#{4d1e55b2-f16f-11cf-88cb-001111000030}";

void BM_GetCtapInfo(benchmark::State& state) {
  testing::KeyStorageEnv env;
  testing::KeyStorageDevice key(env.bus);
  auto listing = devices::CofferonDevice::list_devices();
  auto dev = listing.next();
  for (auto _ : state) benchmark::DoNotOptimize(dev->get_ctap_info());
}
BENCHMARK(BM_GetCtapInfo);

void BM_BareSendCborC9(benchmark::State& state) {
  testing::KeyStorageEnv env;
  testing::KeyStorageDevice key(env.bus);
  auto listing = devices::CofferonDevice::list_devices();
  auto dev = listing.next();
  devices::Ctap2 plain(dev->device());
  for (auto _ : state) benchmark::DoNotOptimize(plain.send_cbor(0xC9, Value(0)));
}
BENCHMARK(BM_BareSendCborC9);

std::string sixteen_key_answer() {
  core::cbor::Map m;
  m.emplace_back(1, Value::bytes("A1B2C3D4E5F6"));
  m.emplace_back(2, Value::bytes("1.4.2"));
  m.emplace_back(3, Value::bytes("B"));
  m.emplace_back(4, Value(2));
  m.emplace_back(5, Value(1));
  m.emplace_back(6, Value(3));
  m.emplace_back(7, Value(3900));
  m.emplace_back(8, Value(80));
  m.emplace_back(9, Value(100));
  m.emplace_back(10, Value(7));
  m.emplace_back(11, Value::bytes(std::string("\x00\x01\x00", 3)));
  m.emplace_back(12, Value(0));
  m.emplace_back(13, Value(3));
  m.emplace_back(14, Value(255));
  m.emplace_back(15, Value::bytes("\xAB\xCD\xEF"));
  m.emplace_back(16, Value(1));
  return core::cbor::encode_canonical(Value(std::move(m)));
}

void BM_DecodeCtapInfo(benchmark::State& state) {
  const std::string bytes = sixteen_key_answer();
  for (auto _ : state) {
    const Value v = core::cbor::decode(bytes);
    benchmark::DoNotOptimize(devices::ctap_cofferons::decode_ctap_info(v));
  }
}
BENCHMARK(BM_DecodeCtapInfo);

void BM_BareCborDecode(benchmark::State& state) {
  const std::string bytes = sixteen_key_answer();
  for (auto _ : state) benchmark::DoNotOptimize(core::cbor::decode(bytes));
}
BENCHMARK(BM_BareCborDecode);

void BM_MarkReportedAt500(benchmark::State& state) {
  testing::KeyStorageEnv env;
  devices::CrashHarvester::Options o;
  o.cache_dir = env.cache_dir("bench");
  devices::CrashHarvester h(o);
  for (int i = 0; i < 500; ++i) h.mark_reported("h" + std::to_string(i), "https://crash.talvenor.invalid/r/AA", "S");
  int i = 0;
  for (auto _ : state) h.mark_reported("h" + std::to_string(i++ % 500), "https://crash.talvenor.invalid/r/AA", "S");
}
BENCHMARK(BM_MarkReportedAt500);

void BM_BareAtomicWrite500(benchmark::State& state) {
  testing::KeyStorageEnv env;
  devices::CrashHarvester::Options o;
  o.cache_dir = env.cache_dir("bare");
  devices::CrashHarvester h(o);
  for (int i = 0; i < 500; ++i) h.mark_reported("h" + std::to_string(i), "https://crash.talvenor.invalid/r/AA", "S");
  const std::string text = devices::crash_harvester::dump_cache(h.cache());
  const auto path = env.cache_dir("bare") / "copy.json";
  for (auto _ : state) core::atomic_write(path, text);
}
BENCHMARK(BM_BareAtomicWrite500);

void BM_HarvestBySerialFourDevices(benchmark::State& state) {
  testing::KeyStorageEnv env;
  std::vector<std::unique_ptr<testing::KeyStorageDevice>> keys;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(std::make_unique<testing::KeyStorageDevice>(
        env.bus, testing::KeyStorageDevice::Options{.serial = std::string(11, 'A') + char('0' + i)}));
  }
  for (auto _ : state) benchmark::DoNotOptimize(devices::ctap_cofferons::harvest_crash_by_serial("AAAAAAAAAAA3"));
}
BENCHMARK(BM_HarvestBySerialFourDevices);

void BM_BareFourExchanges(benchmark::State& state) {
  testing::KeyStorageEnv env;
  std::vector<std::unique_ptr<testing::KeyStorageDevice>> keys;
  for (int i = 0; i < 4; ++i) {
    keys.push_back(std::make_unique<testing::KeyStorageDevice>(
        env.bus, testing::KeyStorageDevice::Options{.serial = std::string(11, 'A') + char('0' + i)}));
  }
  for (auto _ : state) {
    for (const auto& k : keys) {
      auto dev = devices::fido_hid_diag::open_device(env.bus, k->path());
      devices::Ctap2 ctap(*dev);
      benchmark::DoNotOptimize(ctap.send_cbor(0x04));
      benchmark::DoNotOptimize(ctap.send_cbor(0xC9, Value(0)));
    }
  }
}
BENCHMARK(BM_BareFourExchanges);

void BM_IsDirectUsbConnection(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(devices::is_direct_usb_connection("C0FFEE000002", WINDOWS_PATH));
}
BENCHMARK(BM_IsDirectUsbConnection);

void BM_BareRe2LongestPattern(benchmark::State& state) {
  static const RE2 pattern("(?i)VID_[0-9A-F]+&PID_[0-9A-F]+[#\\\\]([0-9A-F]+)");
  std::string group;
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(WINDOWS_PATH, pattern, &group));
}
BENCHMARK(BM_BareRe2LongestPattern);

}  // namespace
