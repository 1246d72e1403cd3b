// Badge time push and settings cache: the time-zone hint against the bare localtime_r
// calls it makes, the per-scan calls answered by a gate or a rate limit against one
// mutex lock and map look-up, and the extension APDU over the virtual bus against a
// CTAPHID PING of the same payload size.
#include <benchmark/benchmark.h>

#include <time.h>

#include <map>
#include <mutex>
#include <string>

#include "core/clock_fake.h"
#include "devices/upkeep/badge_settings_sync.h"
#include "devices/upkeep/badge_time_sync.h"
#include "devices/protocol/ctap1.h"
#include "devices/protocol/fido_hid.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/ctaphid_authenticator.h"

namespace talvenor::devices {
namespace {

constexpr std::int64_t T0 = 1700000000;

void BM_ComputeTzHintHostZone(benchmark::State& state) {
  BadgeTimeSync sync;
  for (auto _ : state) benchmark::DoNotOptimize(sync.compute_tz_hint(T0));
}
BENCHMARK(BM_ComputeTzHintHostZone);

void BM_BareLocaltime1601(benchmark::State& state) {
  tzset();
  for (auto _ : state) {
    long sum = 0;
    for (std::int64_t k = 0; k <= 1600; ++k) {
      const time_t t = static_cast<time_t>(T0 + k * 21600);
      struct tm tm {};
      localtime_r(&t, &tm);
      sum += tm.tm_gmtoff;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BareLocaltime1601);

void BM_MutexAndMapLookup(benchmark::State& state) {
  std::mutex mu;
  std::map<std::string, double> table;
  for (int i = 0; i < 8; ++i) table["BADGE" + std::to_string(i)] = i;
  const std::string serial = "BADGE3";
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(table.find(serial));
  }
}
BENCHMARK(BM_MutexAndMapLookup);

struct OkReads : BadgeTunnelOps {
  bool bridge_exclusive_active() override { return false; }
  BadgeTimePush push_badge_time(const BridgeHidDevice&, std::string_view, const TunnelTimePush&) override {
    return {"ok", T0, 0x9000, std::nullopt};
  }
  std::optional<BadgeTimePush> push_badge_time_over(const Carrier&, std::optional<std::int64_t>,
                                                    const std::optional<TzHint>&) override {
    return std::nullopt;
  }
  BadgeSettingsRead read_badge_settings(const BridgeHidDevice&, std::string_view, bool, double) override {
    return {"ok", decode_settings_body(std::string("\x01\x08\x01", 3)), std::nullopt, 0x9000, std::nullopt};
  }
  std::optional<BadgeSettingsRead> read_badge_settings_over(const Carrier&, bool) override { return std::nullopt; }
};

struct Bus {
  platform::hid::VirtualHidBus bus;
  testing::CtaphidAuthenticator key{bus};
  std::unique_ptr<fido_hid::CtapHidDevice> dev;
  Bus() {
    key.set_script([](const testing::CtaphidRequest&) {
      return std::vector<testing::CtaphidAction>{testing::CtaphidAction::answer(std::string("\x90\x00", 2))};
    });
    dev = fido_hid::open_device(bus, key.path());
  }
};

const EnvReader NO_ENV = [](const char*) { return std::optional<std::string>(); };

void BM_RefreshAnsweredByGate(benchmark::State& state) {
  core::FakeClock clock;
  BadgeSettingsSync sync({.clock = &clock, .env = NO_ENV});
  sync.set_tunnel(std::make_shared<OkReads>());
  Bus b;
  for (int i = 0; i < 8; ++i) sync.refresh_via_tunnel(*b.dev, "MAC", "BADGE" + std::to_string(i), "1.0");
  const std::string serial = "BADGE3";
  for (auto _ : state) benchmark::DoNotOptimize(sync.refresh_via_tunnel(*b.dev, "MAC", serial, "1.0"));
}
BENCHMARK(BM_RefreshAnsweredByGate);

void BM_SyncRefusedByRateLimit(benchmark::State& state) {
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  BadgeTimeSync sync({.clock = &clock, .sleeper = &sleeper, .env = NO_ENV,
                      .offset_minutes_at = [](std::int64_t) -> std::int64_t { return 0; }});
  Bus b;
  for (int i = 0; i < 8; ++i) sync.sync_badge_time(*b.dev, "BADGE" + std::to_string(i));
  const std::string serial = "BADGE3";
  for (auto _ : state) benchmark::DoNotOptimize(sync.sync_badge_time(*b.dev, serial));
}
BENCHMARK(BM_SyncRefusedByRateLimit);

void BM_ExtensionApduOverVirtualBus(benchmark::State& state) {
  Bus b;
  BadgeTimeSync sync;
  const std::string apdu = build_store_time_apdu(T0, TzHint{60, T0 + 86400, 120});
  for (auto _ : state) benchmark::DoNotOptimize(sync.send_extension_apdu(*b.dev, apdu));
}
BENCHMARK(BM_ExtensionApduOverVirtualBus)->UseRealTime();

void BM_PingSamePayloadSize(benchmark::State& state) {
  Bus b;
  const std::string apdu = build_store_time_apdu(T0, TzHint{60, T0 + 86400, 120});
  const std::string payload(encode_extended_apdu(0, 2, 8, 0, u2f_carriage_body(apdu)).size(), 'p');
  for (auto _ : state) benchmark::DoNotOptimize(b.dev->ping(payload));
}
BENCHMARK(BM_PingSamePayloadSize)->UseRealTime();

}  // namespace
}  // namespace talvenor::devices
