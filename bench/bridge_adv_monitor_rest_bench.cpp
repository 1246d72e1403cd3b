// A bridge at rest against the bare cycle the monitor must run, in the same
// run and the same process:
//
// - v2: the process's CPU time over a window while one v2 monitor (with its
//   maintenance thread) reads a silent advertisement ring through a real
//   management client, against the same process running only the bare cycle
//   on the same client: one empty subscription read, the 0.05 s sleep after
//   the read and the no-data step's 0.5 s sleep. Goal <= 1.2x. Also against
//   that cycle plus the bare once-a-second wake of the maintenance thread,
//   which the v2 monitor must run beside it.
// - v1: the same with a v1 bridge on the virtual bus, ring polling: the bare
//   cycle is one empty ring read over the debug connection and the two sleeps.
// - badges in range, nothing changing: the cost of one unchanged badge
//   advertisement through summary processing (cached information, fetch
//   throttled) against the bare bookkeeping it asks for (counter, per-address
//   count, RSSI sum, cache entry sample), with allocations and hand-overs
//   counted per advertisement.
//
// The window is TALVENOR_BENCH_REST_SECONDS per side (default 30; 60 for the full
// measure), split into TALVENOR_BENCH_REST_ROUNDS (default 3) alternating bare
// and monitor phases (each long enough for some 18 cycles); the ratios are the
// medians of the rounds' ratios, for the whole process and for the cycle's own
// threads alone ("own").
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "allocation_counter.h"
#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service_fake.h"
#include "core/clock_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace {

using namespace talvenor;
using bridge::AdvJson;
using bridge::BridgeAdvertisementMonitor;
using SteadyClock = std::chrono::steady_clock;
using devices::commands::TalvenorInfoKey;

double window_seconds() {
  const char* env = std::getenv("TALVENOR_BENCH_REST_SECONDS");
  const double s = env ? std::atof(env) : 30.0;
  return s > 0 ? s : 30.0;
}

// Bare and monitor phases alternate this many times, each window/rounds long.
int rounds_count() {
  const char* env = std::getenv("TALVENOR_BENCH_REST_ROUNDS");
  const int n = env ? std::atoi(env) : 3;
  return n > 0 ? n : 3;
}

double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU nanoseconds of this process's live threads by name prefix (the part of
// the name before its first '-' or '_'), from /proc: where the time goes.
std::map<std::string, double> thread_cpu_ns() {
  std::map<std::string, double> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // "adv-mon-B1" -> "adv-mon", "mgmt-hid-reader" -> "mgmt-hid"
    const std::size_t first = name.find('-');
    const std::string group = first == std::string::npos ? name : name.substr(0, name.find('-', first + 1));
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    sched >> ns;
    out[group] += ns;
  }
  return out;
}

void add_thread_use(std::map<std::string, double>& sum, const std::map<std::string, double>& before,
                    const std::map<std::string, double>& after) {
  for (const auto& [group, ns] : after) {
    const auto it = before.find(group);
    const double d = ns - (it == before.end() ? 0.0 : it->second);
    if (d > 0) sum[group] += d;
  }
}

template <class Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit) {
  for (const auto end = SteadyClock::now() + limit; SteadyClock::now() < end;) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

// The process's CPU seconds spent while `window` passes, scaled to exactly
// `window` of wall time.
template <class Run>
double cpu_over(double window, Run&& run_for) {
  const double c0 = process_cpu_s();
  const auto t0 = SteadyClock::now();
  run_for();
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return (process_cpu_s() - c0) * (window / wall);
}

struct PhaseCpu {
  double process = 0;  // the whole process, seconds
  double own = 0;      // the cycle's own threads only, seconds
};

// The bare cycle of one monitor at rest: one read that finds nothing, the
// sleep after the read and the no-data step's sleep, on a thread of its own.
// With `maintenance_wake`, a second thread only wakes once a second, as the
// v2 maintenance thread's cycle must.
template <class Read>
PhaseCpu bare_cycle_cpu(double window, Read&& read, bool maintenance_wake = false) {
  std::atomic<bool> stop{false};
  std::thread t, m;
  PhaseCpu out;
  std::map<std::string, double> before, after;
  out.process = cpu_over(window, [&] {
    before = thread_cpu_ns();
    t = std::thread([&] {
      // Threads it starts (the debug connection's exchange worker) take the name too.
      ::pthread_setname_np(::pthread_self(), "bare-cycle");
      while (!stop.load()) {
        read();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    if (maintenance_wake)
      m = std::thread([&] {
        ::pthread_setname_np(::pthread_self(), "bare-maint");
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
      });
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    after = thread_cpu_ns();  // while the phase's threads still live
    stop.store(true);
    t.join();
    if (m.joinable()) m.join();
  });
  std::map<std::string, double> phase;
  add_thread_use(phase, before, after);
  for (const auto& [group, ns] : phase)
    if (group.rfind("bare-", 0) == 0) out.own += ns / 1e9;
  return out;
}

// The monitor's phase: the process, and the monitor's own threads.
PhaseCpu monitor_cpu(double window, std::map<std::string, double>& threads) {
  PhaseCpu out;
  const auto before = thread_cpu_ns();
  out.process = cpu_over(window, [&] { std::this_thread::sleep_for(std::chrono::duration<double>(window)); });
  const auto after = thread_cpu_ns();
  std::map<std::string, double> phase;
  add_thread_use(phase, before, after);
  for (const auto& [group, ns] : phase) {
    threads[group] += ns;
    if (group.rfind("adv-", 0) == 0) out.own += ns / 1e9;
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Per-round ratios of monitor to bare: their medians resist a change of the
// machine's load between phases better than the sums do.
struct Ratios {
  PhaseCpu bare, monitor;
  std::vector<double> process, own;
  void add(const PhaseCpu& b, const PhaseCpu& m) {
    bare.process += b.process;
    bare.own += b.own;
    monitor.process += m.process;
    monitor.own += m.own;
    process.push_back(m.process / std::max(b.process, 1e-9));
    own.push_back(m.own / std::max(b.own, 1e-9));
  }
  void report(benchmark::State& state, const std::string& name) const {
    state.counters[name + "_cpu_ms"] = bare.process * 1e3;
    state.counters[name + "_own_cpu_ms"] = bare.own * 1e3;
    state.counters["ratio_to_" + name] = median(process);
    state.counters["own_ratio_to_" + name] = median(own);
  }
};

void report_monitor(benchmark::State& state, double window, const Ratios& r,
                    const std::map<std::string, double>& threads) {
  state.SetIterationTime(window);
  state.counters["window_s"] = window;
  state.counters["monitor_cpu_ms"] = r.monitor.process * 1e3;
  state.counters["monitor_own_cpu_ms"] = r.monitor.own * 1e3;
  for (const auto& [group, ns] : threads) state.counters["cpu_ms_" + group] = ns / 1e6;
}

// ---------------------------------------------------------------- v2

std::string v2_info(const std::string& serial) {
  namespace cbor = core::cbor;
  return bridge::testing::info_cbor({{TalvenorInfoKey::SERIAL, cbor::Value(serial)},
                                     {TalvenorInfoKey::API_VERSION, cbor::Value(2)},
                                     {TalvenorInfoKey::API_FEATURES, cbor::Value(std::int64_t{0x280})}});
}

// A v2 bridge whose advertisement ring stays empty: the subscription is a
// real management client's on a ring device; the maintenance calls answer at
// once (a bridge with nothing connected that accepts the keepalive).
struct RestingV2Io : bridge::AdvMonitorIo {
  explicit RestingV2Io(platform::hid::VirtualHidBus& bus) : ring(bus) {
    client = std::make_unique<devices::MgmtHidClient>(bus.open(ring.path(), 240), bus.open(ring.path(), 240), 64,
                                                      "mgmt-hid-reader");
  }
  std::optional<std::string> safe_call(devices::DebugConnection&, int, std::optional<std::string_view>) override {
    return std::nullopt;
  }
  void set_stream_handler(devices::DebugConnection&, StreamHandler) override {}
  devices::AdvPayload adv_payload(const bridge::MgmtHidDevice&, std::int64_t, double) override { return {}; }
  AdvJson read_conn_info_v1_shape(const bridge::MgmtHidDevice&, double) override { return AdvJson::object(); }
  devices::RouteList list_routes(const bridge::MgmtHidDevice&, double) override { return routes; }
  std::optional<devices::DeviceInfo> get_badge_tunnel_info(const bridge::MgmtHidDevice&, std::string_view,
                                                           double) override {
    return std::nullopt;
  }
  void close_client_for(const bridge::MgmtHidDevice&) override {}
  void adv_reset(const bridge::MgmtHidDevice&) override {}
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const bridge::MgmtHidDevice&) override {
    return client->subscribe_adv();
  }
  std::string get_ctap_info(devices::DebugConnection&) override { return v2_info("BENCH-BRIDGE-0001"); }
  bool supports_v2(std::int64_t) override { return true; }
  bridge::KeepaliveStatus keepalive_arm(const bridge::MgmtHidDevice&, const bridge::KeepaliveArm& arm) override {
    bridge::KeepaliveStatus st;
    st.timeout_s = arm.timeout_s;
    return st;
  }
  std::vector<devices::SlotInfo> list_slots(const bridge::MgmtHidDevice&, double) override { return {}; }

  devices::RouteList routes = std::make_shared<const std::vector<devices::RouteInfo>>();
  talvenor::testing::MgmtRingDevice ring;
  std::unique_ptr<devices::MgmtHidClient> client;
};

void BM_AtRestV2AgainstBareCycle(benchmark::State& state) {
  const double window = window_seconds();
  const int rounds = rounds_count();
  const double phase = window / rounds;
  for (auto _ : state) {
    platform::hid::VirtualHidBus bus;
    devices::HidDebugFake fake(bus);
    auto io = std::make_shared<RestingV2Io>(bus);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the client settled
    Ratios cycle, cycle_and_wake;
    std::map<std::string, double> threads;
    std::size_t reads = 0;
    for (int r = 0; r < rounds; ++r) {
      // The bare cycle on a subscription of the same client, alone and with
      // the maintenance thread's bare once-a-second wake.
      PhaseCpu bare, bare_maint;
      {
        std::unique_ptr<devices::AdvSubscription> sub = io->client->subscribe_adv();
        bare = bare_cycle_cpu(phase, [&] { benchmark::DoNotOptimize(sub->read()); });
        bare_maint = bare_cycle_cpu(phase, [&] { benchmark::DoNotOptimize(sub->read()); }, true);
      }
      bridge::AdvMonitorDeps deps;
      deps.io = io;
      auto mon = std::make_unique<BridgeAdvertisementMonitor>(std::make_shared<devices::DebugConnection>(fake.open()),
                                                              "BENCH-BRIDGE-0001", [](const AdvJson&) {}, nullptr,
                                                              nullptr, true, deps);
      mon->start();
      if (!wait_until([&] { return mon->maintenance_alive() && mon->use_v2.load(); }, std::chrono::seconds(10))) {
        state.SkipWithError("the monitor did not reach v2 with its maintenance thread");
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settled, first publish passes done
      const std::size_t reads_before = io->ring.adv_reads();
      const PhaseCpu m = monitor_cpu(phase, threads);
      reads += io->ring.adv_reads() - reads_before;
      mon->stop();
      cycle.add(bare, m);
      cycle_and_wake.add(bare_maint, m);
    }
    report_monitor(state, window, cycle, threads);
    cycle.report(state, "cycle");
    cycle_and_wake.report(state, "cycle_and_maint_wake");
    state.counters["client_ring_reads"] = static_cast<double>(reads);
  }
}
BENCHMARK(BM_AtRestV2AgainstBareCycle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- v1

void BM_AtRestV1AgainstBareCycle(benchmark::State& state) {
  const double window = window_seconds();
  const int rounds = rounds_count();
  const double phase = window / rounds;
  for (auto _ : state) {
    platform::hid::VirtualHidBus bus;
    devices::HidDebugFakeOptions o;
    o.v2_bridge = false;
    devices::HidDebugFake fake(bus, o);
    fake.set_device_info(bridge::testing::v1_info_cbor("BENCH-BRIDGE-0001", "1.4.15"));
    bridge::MgmtChannelOptions co;
    co.backend = &bus;
    auto channel = std::make_unique<bridge::MgmtChannel>(std::move(co));
    Ratios cycle;
    std::map<std::string, double> threads;
    for (int r = 0; r < rounds; ++r) {
      // The bare cycle: one ring read that finds the ring empty.
      PhaseCpu bare;
      {
        devices::DebugConnection conn(fake.open());
        const std::string req("\x00\x00\x00\x00\x00\x11", 6);
        bare = bare_cycle_cpu(phase, [&] { benchmark::DoNotOptimize(conn.safe_call(devices::INS::ADV_RING_READ, req)); });
      }
      bridge::AdvMonitorDeps deps;
      deps.io = bridge::make_default_adv_monitor_io(channel.get(), &bus);
      auto mon = std::make_unique<BridgeAdvertisementMonitor>(std::make_shared<devices::DebugConnection>(fake.open()),
                                                              "BENCH-BRIDGE-0001", [](const AdvJson&) {}, nullptr,
                                                              nullptr, true, deps);
      mon->start();
      std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settled
      if (mon->use_v2.load() || mon->stream_supported.load()) {
        state.SkipWithError("the monitor is not polling a v1 ring");
        mon->stop();
        return;
      }
      cycle.add(bare, monitor_cpu(phase, threads));
      mon->stop();
    }
    channel->shutdown();
    report_monitor(state, window, cycle, threads);
    cycle.report(state, "cycle");
  }
}
BENCHMARK(BM_AtRestV1AgainstBareCycle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- badges in range, unchanged

constexpr int kBadges = 20;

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

// Batches of 17 summaries from 20 badges whose information is cached and
// whose payloads were fetched a moment ago: nothing to fetch, nothing new.
std::vector<devices::AdvRingBatch> unchanged_batches() {
  std::vector<devices::AdvRingBatch> batches(kBadges);
  for (int b = 0; b < kBadges; ++b) {
    auto& batch = batches[b];
    batch.entries_ret = 17;
    for (int k = 0; k < 17; ++k) {
      devices::AdvRingSummary s;
      s.addr = mac_of((b * 17 + k) % kBadges);
      s.addr_type = 1;
      s.rssi = -40 - k;
      s.ch_index = 37;
      batch.summaries.push_back(s);
    }
  }
  return batches;
}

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

void BM_UnchangedBadgeAdvertisement(benchmark::State& state) {
  core::FakeClock clock;
  bridge::adv_other::OtherDevicesPolicy policy{{}, &clock};
  std::size_t handed_over = 0;
  bridge::AdvMonitorDeps deps;
  deps.io = std::make_shared<SilentIo>();
  deps.clock = &clock;
  deps.other_policy = &policy;
  BridgeAdvertisementMonitor mon(std::make_shared<devices::DebugConnection>(nullptr), "BENCH-BRIDGE-0001",
                                 [&](const AdvJson&) { ++handed_over; }, nullptr, nullptr, true, deps);
  mon.publish_interval = 1e9;  // the publish pass is not what is measured here
  {
    std::lock_guard lock(mon.mu_);
    for (int i = 0; i < kBadges; ++i) {
      devices::ParsedAdvertisement info;
      info.name = "XQ@" + id_of(i);
      info.device_identifier = id_of(i);
      mon.mac_to_latest_info[mac_of(i)] = std::make_shared<const devices::ParsedAdvertisement>(info);
      mon._mac_last_fetch[mac_of(i)] = clock.time() + 1e9;  // never due: the cached path only
    }
  }
  auto batches = unchanged_batches();
  std::uint32_t seq = 0;
  std::size_t b = 0;
  std::size_t paused_handovers = 0;
  // Every 16 batches (untimed) the window ageing of the publish pass drops the
  // older half of the samples, as the real 30 s window does.
  const auto age_half = [&] {
    const std::size_t before = handed_over;
    mon.publish_interval = 0.0;
    mon.cache_interval = 0.032;
    mon._show_cache_statistics();
    mon.publish_interval = 1e9;
    paused_handovers += handed_over - before;
  };
  const auto one_batch = [&] {
    auto& batch = batches[b++ % batches.size()];
    batch.start_seq_ret = seq;
    seq += 17;
    mon._process_advertisement_summaries(batch);
    clock.advance(std::chrono::milliseconds(1));
  };
  // Warm: every badge has its cache entry and lock, the lists and spares their room.
  for (int i = 0; i < 640; ++i) {
    one_batch();
    if ((b & 15) == 0) age_half();
  }
  const std::uint64_t allocs0 = g_allocations.load();
  const std::size_t handed0 = handed_over;
  paused_handovers = 0;
  std::uint64_t paused_allocs = 0;
  for (auto _ : state) {
    one_batch();
    if ((b & 15) == 0) {
      state.PauseTiming();
      const std::uint64_t a = g_allocations.load();
      age_half();
      paused_allocs += g_allocations.load() - a;
      state.ResumeTiming();
    }
  }
  const double n = static_cast<double>(state.iterations()) * 17;
  state.SetItemsProcessed(state.iterations() * 17);
  state.counters["allocs_per_adv"] = static_cast<double>(g_allocations.load() - allocs0 - paused_allocs) / n;
  state.counters["handed_over"] = static_cast<double>(handed_over - handed0 - paused_handovers);
}
BENCHMARK(BM_UnchangedBadgeAdvertisement);

// The bookkeeping an unchanged advertisement asks for, done bare: the total,
// the address's count, its RSSI sum and one sample in its badge's entry.
void BM_BareAdvertisementBookkeeping(benchmark::State& state) {
  struct Sample {
    int rssi;
    double ts;
    const std::string* mac;
  };
  struct Entry {
    std::vector<Sample> samples;
  };
  std::int64_t total = 0;
  std::unordered_map<std::string, std::int64_t> per_mac;
  std::unordered_map<std::string, bridge::RssiAccumulator> rssi;
  std::unordered_map<std::string, std::string> mac_to_id;
  std::unordered_map<std::string, Entry> cache;
  for (int i = 0; i < kBadges; ++i) {
    per_mac[mac_of(i)] = 0;
    rssi[mac_of(i)] = {};
    mac_to_id[mac_of(i)] = id_of(i);
    cache[id_of(i)].samples.reserve(4096);
  }
  const auto batches = unchanged_batches();
  std::size_t b = 0;
  double ts = 0;
  const std::uint64_t allocs0 = g_allocations.load();
  for (auto _ : state) {
    const auto& batch = batches[b++ % batches.size()];
    for (const auto& s : batch.summaries) {
      ++total;
      ++per_mac.find(s.addr)->second;
      auto& acc = rssi.find(s.addr)->second;
      acc.sum += s.rssi;
      acc.cnt += 1;
      const auto id = mac_to_id.find(s.addr);
      cache.find(id->second)->second.samples.push_back({s.rssi, ts += 0.001, &id->first});
    }
    if ((b & 63) == 0)
      for (auto& [k, e] : cache) e.samples.clear();
    benchmark::DoNotOptimize(total);
  }
  const double n = static_cast<double>(state.iterations()) * 17;
  state.SetItemsProcessed(state.iterations() * 17);
  state.counters["allocs_per_adv"] = static_cast<double>(g_allocations.load() - allocs0) / n;
}
BENCHMARK(BM_BareAdvertisementBookkeeping);

}  // namespace
