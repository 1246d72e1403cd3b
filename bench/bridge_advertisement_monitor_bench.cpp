// The advertisement monitor's hot paths on an unstarted monitor with a silent
// bridge: summary processing with cached information (17-summary batches over
// 200 addresses, 20 of them badges; goal 50x the full-speed HID ceiling of
// about 4,900 summaries/s), one stream report (goal <= 10 us, 1% of the 1 ms
// report interval), and the publish pass with 100 badges at 10
// advertisements/s over the 30 s window (goal < 10 ms; JSON size against the
// pipeline's 1,048,576-byte batch limit).
//
// And the running monitor: CPU time and wake-ups of one v2 monitor with its
// maintenance thread at rest, reading a silent advertisement ring through a
// real management client on the virtual bus (goal < 0.1% of a core). In the
// same run the whole process is measured twice over the same window, first
// with no bridge attached, then with the v2 bridge at rest and its monitor
// running: the ratio of the process's CPU time (goal <= 1.1x) and the
// management client's wake-ups (goal: none). The window is
// TALVENOR_BENCH_REST_SECONDS (default 10; 60 for the full measure). Then
// re-plug of a v1 bridge under a new path to the first read on the new
// handle; `stop` during a 30 s back-off (goal < 100 ms).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_mgmt_v2.h"
#include "devices/protocol/mgmt_hid.h"
#include "bridge/bridge_service_fake.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace {

using namespace talvenor;
using bridge::AdvJson;
using bridge::BridgeAdvertisementMonitor;

// A bridge that answers nothing.
struct SilentIo : bridge::AdvMonitorIo {
  std::optional<std::string> safe_call(devices::DebugConnection&, int, std::optional<std::string_view>) override {
    return std::nullopt;
  }
  void set_stream_handler(devices::DebugConnection&, StreamHandler) override {}
  devices::AdvPayload adv_payload(const bridge::MgmtHidDevice&, std::int64_t, double) override { return {}; }
  AdvJson read_conn_info_v1_shape(const bridge::MgmtHidDevice&, double) override { return AdvJson::object(); }
  devices::RouteList list_routes(const bridge::MgmtHidDevice&, double) override { return {}; }
  std::optional<devices::DeviceInfo> get_badge_tunnel_info(const bridge::MgmtHidDevice&, std::string_view,
                                                           double) override {
    return std::nullopt;
  }
  void close_client_for(const bridge::MgmtHidDevice&) override {}
  void adv_reset(const bridge::MgmtHidDevice&) override {}
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const bridge::MgmtHidDevice&) override { return nullptr; }
};

struct Fixture {
  explicit Fixture(BridgeAdvertisementMonitor::EventHandler handler = {}) {
    bridge::AdvMonitorDeps deps;
    deps.io = std::make_shared<SilentIo>();
    deps.clock = &clock;
    deps.other_policy = &policy;
    mon = std::make_unique<BridgeAdvertisementMonitor>(std::make_shared<devices::DebugConnection>(nullptr), "BENCH",
                                                       std::move(handler), nullptr, nullptr, true, deps);
  }
  core::FakeClock clock;
  bridge::adv_other::OtherDevicesPolicy policy{{}, &clock};
  std::unique_ptr<BridgeAdvertisementMonitor> mon;
};

std::string mac_of(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "C1:22:33:44:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

std::string id_of(int i) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "C1223344%04X", i);
  return buf;
}

void BM_ProcessSummariesCached(benchmark::State& state) {
  Fixture f;
  constexpr int kAddresses = 200;
  constexpr int kBadges = 20;
  {
    std::lock_guard lock(f.mon->mu_);
    const double now = f.clock.time();
    for (int i = 0; i < kAddresses; ++i) {
      devices::ParsedAdvertisement info;
      info.name = i < kBadges ? "XQ@" + id_of(i) : "Phone " + std::to_string(i);
      if (i < kBadges) info.device_identifier = id_of(i);
      f.mon->mac_to_latest_info[mac_of(i)] = std::make_shared<const devices::ParsedAdvertisement>(info);
      f.mon->_mac_last_fetch[mac_of(i)] = now + 1e9;  // never due: the cached path only
    }
  }
  std::vector<devices::AdvRingBatch> batches(kAddresses);
  for (int b = 0; b < kAddresses; ++b) {
    auto& batch = batches[b];
    batch.entries_ret = 17;
    for (int k = 0; k < 17; ++k) {
      devices::AdvRingSummary s;
      s.addr = mac_of((b * 17 + k) % kAddresses);
      s.addr_type = 1;
      s.rssi = -40 - k;
      s.ch_index = 37;
      batch.summaries.push_back(s);
    }
  }
  std::uint32_t seq = 0;
  std::size_t b = 0;
  for (auto _ : state) {
    auto& batch = batches[b++ % batches.size()];
    batch.start_seq_ret = seq;
    seq += 17;
    f.mon->_process_advertisement_summaries(batch);
    f.clock.advance(std::chrono::milliseconds(3));  // 17 summaries at the ceiling take about 3.5 ms
  }
  state.SetItemsProcessed(state.iterations() * 17);
}
BENCHMARK(BM_ProcessSummariesCached);

std::string stream_report(bool badge) {
  std::string p = std::string("\x75\x01", 2) + std::string("\x66\x55\x44\x33\x22\xC1", 6) +
                  std::string("\x01\x00\xC4\x25\x00\x00\x00", 7);
  const std::string name = badge ? "XQ@C12233445566" : "Pixel 7 phone";
  const std::string ad = std::string("\x02\x01\x06", 3) + static_cast<char>(name.size() + 1) + '\x09' + name;
  p.push_back(static_cast<char>(ad.size()));
  p += ad;
  p.resize(64, '\0');
  return p;
}

void BM_StreamPacket(benchmark::State& state) {
  Fixture f;
  const std::string report = stream_report(state.range(0) != 0);
  for (auto _ : state) {
    f.mon->_on_stream_packet(report);
    f.clock.advance(std::chrono::milliseconds(1));
  }
  state.SetLabel(state.range(0) ? "badge" : "other device");
}
BENCHMARK(BM_StreamPacket)->Arg(1)->Arg(0);

void BM_PublishPass100Badges(benchmark::State& state) {
  std::size_t last_size = 0;
  bool measure = false;
  Fixture f([&](const AdvJson& e) {
    if (measure) last_size = e.dump().size();
  });
  f.mon->use_v2.store(true);
  f.mon->_v2_hid_device.store(nullptr);
  const auto add_second = [&](double start) {
    std::lock_guard lock(f.mon->mu_);
    for (int d = 0; d < 100; ++d) {
      auto& e = f.mon->adv_cache[id_of(d)];
      e.name = "XQ@" + id_of(d);
      e.mac_addresses.insert(mac_of(d));
      for (int k = 0; k < 10; ++k) e.advertisements.push_back({-40 - (d + k) % 40, start + k * 0.1, mac_of(d)});
    }
  };
  // A full window first: 30 s of advertisements.
  for (int s = 0; s < 30; ++s) add_second(f.clock.time() + s - 30.0);
  measure = true;
  f.clock.advance(std::chrono::seconds(1));
  f.mon->_show_cache_statistics();
  const std::size_t first_size = last_size;
  for (auto _ : state) {
    state.PauseTiming();
    add_second(f.clock.time());
    f.clock.advance(std::chrono::seconds(1));
    measure = false;
    state.ResumeTiming();
    f.mon->_show_cache_statistics();
  }
  measure = true;
  add_second(f.clock.time());
  f.clock.advance(std::chrono::seconds(1));
  f.mon->_show_cache_statistics();
  state.counters["json_bytes_first"] = static_cast<double>(first_size);
  state.counters["json_bytes_steady"] = static_cast<double>(last_size);
  state.counters["share_of_batch_limit"] = static_cast<double>(first_size) / 1048576.0;
}
BENCHMARK(BM_PublishPass100Badges)->Unit(benchmark::kMillisecond);


// ---------------------------------------------------------------- running monitor

using SteadyClock = std::chrono::steady_clock;
using devices::commands::TalvenorInfoKey;

std::string v2_info(const std::string& serial) {
  namespace cbor = core::cbor;
  return bridge::testing::info_cbor({{TalvenorInfoKey::SERIAL, cbor::Value(serial)},
                                     {TalvenorInfoKey::API_VERSION, cbor::Value(2)},
                                     {TalvenorInfoKey::API_FEATURES, cbor::Value(std::int64_t{0x280})}});
}

// CPU time (ns) and context switches of this process's threads whose name
// starts with `prefix`, from /proc.
struct ThreadUse {
  double cpu_ns = 0;
  double switches = 0;
  int threads = 0;
};
ThreadUse thread_use(const std::string& prefix) {
  ThreadUse u;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    ++u.threads;
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    sched >> ns;
    u.cpu_ns += ns;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        u.switches += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return u;
}

// CPU time (ns) and context switches of the whole process, ended threads included.
struct ProcessUse {
  double cpu_ns = 0;
  double switches = 0;
};
ProcessUse process_use() {
  ProcessUse u;
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  u.cpu_ns = static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  u.switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
  return u;
}

template <class Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit) {
  for (const auto end = SteadyClock::now() + limit; SteadyClock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

// One v1 bridge on the virtual bus, read through the monitor's real bridge
// access.
struct LiveBridge {
  LiveBridge() {
    fake->set_device_info(bridge::testing::v1_info_cbor("BENCH", "1.4.15"));
    bridge::MgmtChannelOptions o;
    o.backend = &bus;
    channel = std::make_unique<bridge::MgmtChannel>(std::move(o));
  }
  ~LiveBridge() { channel->shutdown(); }
  std::unique_ptr<BridgeAdvertisementMonitor> monitor(bridge::AdvMonitorDeps deps = {}) {
    if (!deps.io) deps.io = bridge::make_default_adv_monitor_io(channel.get(), &bus);
    return std::make_unique<BridgeAdvertisementMonitor>(std::make_shared<devices::DebugConnection>(fake->open()),
                                                        "BENCH", [](const AdvJson&) {}, nullptr, nullptr, true, deps);
  }
  platform::hid::VirtualHidBus bus;
  std::unique_ptr<devices::HidDebugFake> fake = std::make_unique<devices::HidDebugFake>(bus);
  std::unique_ptr<bridge::MgmtChannel> channel;
};

// A v2 bridge whose advertisement ring stays empty: the subscription is a
// real management client's on a ring device; everything else is silent.
struct SilentRingIo : SilentIo {
  explicit SilentRingIo(platform::hid::VirtualHidBus& bus) : ring(bus) {
    client = std::make_unique<devices::MgmtHidClient>(bus.open(ring.path(), 240), bus.open(ring.path(), 240), 64,
                                                      "mgmt-hid-reader");
  }
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const bridge::MgmtHidDevice&) override {
    return client->subscribe_adv();
  }
  std::string get_ctap_info(devices::DebugConnection&) override { return v2_info("BENCH"); }
  bool supports_v2(std::int64_t) override { return true; }
  talvenor::testing::MgmtRingDevice ring;
  std::unique_ptr<devices::MgmtHidClient> client;
};

void BM_AtRestV2Monitor(benchmark::State& state) {
  const char* env = std::getenv("TALVENOR_BENCH_REST_SECONDS");
  const double seconds = env ? std::atof(env) : 10.0;
  const auto window = std::chrono::duration<double>(seconds);
  for (auto _ : state) {
    // The same process with no bridge attached.
    std::this_thread::sleep_for(std::chrono::seconds(1));  // what came before has settled
    const ProcessUse bare_before = process_use();
    auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(window);
    const double bare_wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const ProcessUse bare_after = process_use();

    // A v2 bridge at rest with its monitor running.
    platform::hid::VirtualHidBus bus;
    devices::HidDebugFake fake(bus);
    bridge::AdvMonitorDeps deps;
    auto io = std::make_shared<SilentRingIo>(bus);
    deps.io = io;
    auto mon = std::make_unique<BridgeAdvertisementMonitor>(std::make_shared<devices::DebugConnection>(fake.open()),
                                                            "BENCH", [](const AdvJson&) {}, nullptr, nullptr, true, deps);
    mon->start();
    if (!wait_until([&] { return mon->maintenance_alive() && mon->use_v2.load(); }, std::chrono::seconds(10))) {
      state.SkipWithError("the maintenance thread did not start (not a v2 monitor)");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settled
    const ProcessUse before = process_use();
    const ThreadUse monitor_before = thread_use("adv-");
    const ThreadUse client_before = thread_use("mgmt-hid");
    const std::size_t reads_before = io->ring.adv_reads();
    t0 = SteadyClock::now();
    std::this_thread::sleep_for(window);
    const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const ProcessUse after = process_use();
    const ThreadUse monitor_after = thread_use("adv-");
    const ThreadUse client_after = thread_use("mgmt-hid");
    const std::size_t reads_after = io->ring.adv_reads();
    mon->stop();

    state.SetIterationTime(wall);
    const double bare_cpu = (bare_after.cpu_ns - bare_before.cpu_ns) / 1e9;
    const double bridge_cpu = (after.cpu_ns - before.cpu_ns) / 1e9 * (bare_wall / wall);  // same window
    state.counters["window_s"] = wall;
    state.counters["bare_process_cpu_ms"] = bare_cpu * 1e3;
    state.counters["bridge_process_cpu_ms"] = bridge_cpu * 1e3;
    // A bare process that used no measurable time at all counts as 1 us.
    state.counters["process_cpu_ratio"] = bridge_cpu / std::max(bare_cpu, 1e-6);
    state.counters["bare_process_wakeups"] = bare_after.switches - bare_before.switches;
    state.counters["bridge_process_wakeups"] = after.switches - before.switches;
    // Where the bridge phase's time goes: the monitor's threads and the client's.
    state.counters["monitor_cpu_ms"] = (monitor_after.cpu_ns - monitor_before.cpu_ns) / 1e6;
    state.counters["monitor_wakeups"] = monitor_after.switches - monitor_before.switches;
    state.counters["client_cpu_ms"] = (client_after.cpu_ns - client_before.cpu_ns) / 1e6;
    state.counters["core_percent"] = (monitor_after.cpu_ns - monitor_before.cpu_ns) / 1e9 / wall * 100.0;
    state.counters["wakeups_per_s"] = (monitor_after.switches - monitor_before.switches) / wall;
    state.counters["threads"] = monitor_after.threads;
    state.counters["client_core_percent"] = (client_after.cpu_ns - client_before.cpu_ns) / 1e9 / wall * 100.0;
    state.counters["client_wakeups"] = client_after.switches - client_before.switches;
    state.counters["client_ring_reads"] = static_cast<double>(reads_after - reads_before);
  }
}
BENCHMARK(BM_AtRestV2Monitor)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The bridge is unplugged and comes back under a new path; time from the
// new device's appearance to the monitor's first successful read on it.
void BM_ReplugToFirstRead(benchmark::State& state) {
  core::logging::ScopedCapture cap(bridge::ADV_MONITOR_LOGGER);
  for (auto _ : state) {
    LiveBridge live;
    auto mon = live.monitor();
    mon->start();
    const double started = mon->last_successful_read.load();
    if (!wait_until([&] { return mon->last_successful_read.load() > started; }, std::chrono::seconds(10))) {
      state.SkipWithError("no first read");
      return;
    }
    live.fake->unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loss is seen
    auto replug = std::make_unique<devices::HidDebugFake>(live.bus);
    replug->set_device_info(bridge::testing::v1_info_cbor("BENCH", "1.4.15"));
    const double before = mon->last_successful_read.load();
    const auto t0 = SteadyClock::now();
    const bool rebound = wait_until(
        [&] {
          const auto c = mon->connection.load();
          const auto dev = c ? c->hid_device() : nullptr;
          return dev && dev->descriptor().path == replug->path() && mon->last_successful_read.load() > before;
        },
        std::chrono::seconds(60));
    const double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    mon->stop();
    if (!rebound) {
      state.SkipWithError("the monitor did not read from the new path within 60 s");
      return;
    }
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_ReplugToFirstRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Every ring read fails with a plain error: the cycle backs off 30 s.
struct FailingIo : SilentIo {
  std::optional<std::string> safe_call(devices::DebugConnection&, int, std::optional<std::string_view>) override {
    throw std::runtime_error("ring read failed");
  }
};

void BM_StopDuringThirtySecondBackoff(benchmark::State& state) {
  for (auto _ : state) {
    core::logging::ScopedCapture cap(bridge::ADV_MONITOR_LOGGER);
    LiveBridge live;
    bridge::AdvMonitorDeps deps;
    deps.io = std::make_shared<FailingIo>();
    auto mon = live.monitor(deps);
    mon->error_backoff_base = 30.0;
    mon->start();
    if (!wait_until([&] { return cap.contains("Error reading advertisements (error #1)"); }, std::chrono::seconds(10))) {
      state.SkipWithError("no back-off");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside the 30 s wait
    const auto t0 = SteadyClock::now();
    mon->stop();
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - t0).count());
    if (mon->thread_alive()) state.SkipWithError("the thread outlived stop");
  }
}
BENCHMARK(BM_StopDuringThirtySecondBackoff)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
