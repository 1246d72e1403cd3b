// The advertisement monitor's hot paths on an unstarted monitor with a silent
// bridge: summary processing with cached information (17-summary batches over
// 200 addresses, 20 of them badges; goal 50x the full-speed HID ceiling of
// about 4,900 summaries/s), one stream report (goal <= 10 us, 1% of the 1 ms
// report interval), and the publish pass with 100 badges at 10
// advertisements/s over the 30 s window (goal < 10 ms; JSON size against the
// pipeline's 1,048,576-byte batch limit).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bridge/bridge_advertisement_monitor.h"
#include "core/clock_fake.h"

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

}  // namespace
