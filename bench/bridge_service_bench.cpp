// Bridge service.
//
// SteadyTick/N: one main-loop tick over N bridges whose information and
// settings are cached and whose settings already match the desired ones, the
// legacy-program check left out: enumeration, map work and the settings
// decision only (goal: under 1 ms at 8 bridges); "settings_calls_per_tick"
// counts the settings callback's calls of one tick.
// FetchBridgeSettingsFromCache: the supervisor's settings callback when the
// settings cache holds a section (calls per second).
// ConnectedHook: one registry CONNECTED hook with an instant information
// read, i.e. what the registry thread pays beyond get_info's own retries and
// a monitor's stop.
// SoftReset8Monitors: the soft reset of 8 bridges with 8 monitors whose stop
// returns at once; the time _adv_monitors_lock is held is part of it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_device_registry_fake.h"
#include "bridge/bridge_service.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "service/monitor_all.h"

namespace {

using namespace talvenor;
using bridge::Json;

struct InstantMonitor final : bridge::AdvMonitor {
  std::string id;
  bool alive = false;
  void start() override { alive = true; }
  void stop() override { alive = false; }
  bool has_thread() const override { return true; }
  bool thread_alive() const override { return alive; }
  std::optional<std::string> device_id() const override { return id; }
  bool recovery_in_progress() const override { return false; }
  std::optional<double> seconds_since_successful_read() const override { return 1.0; }
};

struct Bench {
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  bridge::RegistryDevices devices;
  Json desired = Json{{"rssi_connect_threshold", -70}};
  std::size_t settings_calls = 0;

  explicit Bench(int n) {
    for (int i = 0; i < n; ++i) devices.push_back(bridge::make_stub_registry_device("/dev/hidraw" + std::to_string(i)));
  }

  std::unique_ptr<bridge::BridgeService> make(bool monitors = false) {
    bridge::BridgeServiceDeps d;
    d.clock = &clock;
    d.sleeper = &sleeper;
    d.list_devices = [this] { return devices; };
    d.registry_add_listener = [](const bridge::RegistryListener&) {};
    d.registry_remove_listener = [](const bridge::RegistryListener&) {};
    d.invalidate_path = [](const std::string&) {};
    d.get_info = [](const bridge::ConnectionPtr& c) -> std::optional<Json> {
      return Json{{"device_id", c->to_string()}, {"fw_version", "1.4.15"}};
    };
    d.read_bridge_settings = [](const bridge::ConnectionPtr&) {
      bridge::BridgeSettings s;
      s.rssi_connect_threshold = -70;
      return std::optional<bridge::BridgeSettings>(s);
    };
    d.v2_eligible = [](const bridge::ConnectionPtr&) { return false; };
    d.set_computer_name = [](const bridge::ConnectionPtr&, const std::string&) {};
    d.computer_name = [] { return std::string("PC"); };
    d.disable_legacy_name_service = [] {};
    d.list_ctap_descriptors = [] { return std::vector<devices::fido_hid::HidDescriptor>{}; };
    d.open_power_events = []() -> std::unique_ptr<platform::PowerEventSource> {
      throw platform::PowerEventError("none");
    };
    d.console = [](const std::string&) {};
    if (monitors) {
      d.make_adv_monitor = [](bridge::AdvMonitorArgs a) {
        auto m = std::make_shared<InstantMonitor>();
        m->id = a.device_id;
        return m;
      };
    }
    bridge::BridgeServiceOptions o;
    o.enable_advertisement_monitoring = monitors;
    o.event_handler = [](const Json&, const Json&) {};
    if (monitors) o.advertisement_handler = [](const Json&) {};
    o.settings_callback = [this](const std::optional<std::string>&) {
      ++settings_calls;
      return std::optional<Json>(desired);
    };
    auto s = std::make_unique<bridge::BridgeService>(o, d);
    s->startup();
    return s;
  }
};

void SteadyTick(benchmark::State& state) {
  core::logging::get_logger(bridge::BRIDGE_SERVICE_LOGGER).set_level(core::logging::WARNING);
  Bench b(static_cast<int>(state.range(0)));
  auto s = b.make();
  s->tick();
  s->end_of_tick();
  b.settings_calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->tick());
    s->end_of_tick();
  }
  // Each call is one console request while the cache holds no section and
  // cloud sync is on (the callback itself keeps nothing).
  state.counters["settings_calls_per_tick"] =
      static_cast<double>(b.settings_calls) / static_cast<double>(state.iterations());
  s->stop();
}
BENCHMARK(SteadyTick)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

void FetchBridgeSettingsFromCache(benchmark::State& state) {
  core::logging::get_logger(service::SUPERVISOR_LOGGER).set_level(core::logging::WARNING);
  const Json section = {{"harvest_advertisements", true},
                        {"rssi_connect_threshold", -70},
                        {"rssi_disconnect_threshold", -90},
                        {"fido_bridge_enabled", true}};
  service::BridgeSettingsSources src;
  src.cached = [&] { return std::optional<Json>(section); };
  src.allowed = [] { return false; };
  src.getenv = [](const char*) { return std::optional<std::string>(); };
  for (auto _ : state) benchmark::DoNotOptimize(service::_fetch_bridge_settings(std::nullopt, src));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FetchBridgeSettingsFromCache);

void ConnectedHook(benchmark::State& state) {
  core::logging::get_logger(bridge::BRIDGE_SERVICE_LOGGER).set_level(core::logging::WARNING);
  Bench b(8);
  auto s = b.make();
  for (auto _ : state) s->_on_registry_event("CONNECTED", std::string("/dev/hidraw7"));
  s->stop();
}
BENCHMARK(ConnectedHook)->Unit(benchmark::kMicrosecond);

void SoftReset8Monitors(benchmark::State& state) {
  core::logging::get_logger(bridge::BRIDGE_SERVICE_LOGGER).set_level(core::logging::WARNING);
  Bench b(8);
  auto s = b.make(true);
  for (auto _ : state) {
    state.PauseTiming();
    s->tick();
    s->end_of_tick();
    state.ResumeTiming();
    s->_soft_reset_hid_state("bench");
  }
  s->stop();
}
BENCHMARK(SoftReset8Monitors)->Unit(benchmark::kMicrosecond);

}  // namespace
