// The device manager's enumeration against the device round trips it makes,
// measured bare in the same run (same_run_ratio.h gives the ratio counter).
//
// One enumeration of 2 virtual bridges with 2 badges behind each (the real
// debug channel, management channel and tunnel operations on the virtual HID
// bus), 2 USB badges and 1 reader, caches warm, against the sum of its round
// trips done bare: the FIDO listing and 0xC9 per FIDO device, the debug
// listing and the information read per bridge, list_routes per bridge, the
// information read per route and, for a bridge with a route whose address and
// name do not name a badge the reads found (these short names name none), the
// connection-information read the route-only stage makes (bound 1.3x).
//
// The scan when every read of a bridge's routes times out, for B bridges x R
// routes: the route operations are scripted to fail as a time-out at once and
// keep the time-out each call was given, so the scan's length is its own time
// plus the waits it would have made; the bound is the pass's 3.0 s per listing
// and per information read. Two cases: the listing answers R connected routes
// and each information read times out, and the listing itself times out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/same_run_ratio.h"
#include "bridge/badge_tunnel_ops.h"
#include "bridge/bridge_mgmt_v2.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "devices/manager/device_manager.h"
#include "devices/protocol/factory_commands.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "platform/processes_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/key_storage_device.h"

namespace {

namespace dv = talvenor::devices;
namespace cbor = talvenor::core::cbor;
namespace sc = talvenor::platform::smartcard;
using talvenor::bench::same_run_ratio;
using Clock = std::chrono::steady_clock;

std::string info_map(const std::string& serial) {
  return cbor::encode(cbor::Value(cbor::Map{{cbor::Value(1), cbor::Value(serial)}}));
}

std::string bridge_serial(int n) {
  std::string s = "B";
  s += std::to_string(n);
  return s;
}

const std::vector<std::uint8_t> kAtr = {0x3B, 0xF8, 0x95, 0x00, 0x00, 0x80, 0x11, 0xFE, 0x00,
                                        0x73, 0xC8, 0x40, 0x00, 0x00, 0x90, 0x00, 0x69};

// The manager and its collaborators, as the service wires them.
struct Machine {
  talvenor::platform::hid::VirtualHidBus hid;
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  sc::FakeSmartCard pcsc;
  dv::DeviceProtocol protocol;
  dv::EventBus bus{1};
  std::shared_ptr<dv::DeviceEnumeration> en;
  std::unique_ptr<dv::DeviceManager> dm;

  Machine() {
    clock.set_time(1700000000.0);
    protocol.DebugConnection = [](std::shared_ptr<dv::DebugHidDevice> d) {
      return std::make_shared<dv::DebugConnection>(std::move(d));
    };
    protocol.hid_list_devices = [this] { return dv::list_devices(hid); };
    protocol.CofferonDevice = [this] { return dv::CofferonDevice::Listing(dv::fido_hid_diag::list_devices(hid)); };
  }
  ~Machine() {
    if (dm) dm->_close_persistent_conns();
    dm.reset();
    bus.shutdown(true);
  }
  void build(dv::DeviceManagerLinks links) {
    en = std::make_shared<dv::DeviceEnumeration>(dv::DeviceEnumerationOptions{
        .smartcard = &pcsc,
        .host_name = [] { return std::string("PC-7"); },
        .sync_badge_time = [](dv::CtapDevice&, const std::string&) {},
        .sync_badge_time_via_tunnel = [](const dv::BridgeHidDevice&, std::string_view, const std::string&,
                                         const std::string&) {},
        .refresh_via_tunnel = [](const dv::BridgeHidDevice&, std::string_view, const std::string&,
                                 const std::string&) { return dv::BadgeSettingsReport(); },
        .cached_report = [](const std::string&) { return dv::BadgeSettingsReport(); }});
    dv::DeviceManagerOptions m;
    m.clock = &clock;
    m.sleeper = &sleeper;
    m.protocol = &protocol;
    m.links = std::move(links);
    m.enumeration = en;
    m.forget = [](const std::string&) {};
    m.fw_state_query = [](dv::CofferonDevice*) { return std::optional<std::int64_t>(3); };
    m.processes = std::make_shared<talvenor::platform::FakeProcesses>();
    m.window_available = [] { return false; };
    dm = std::make_unique<dv::DeviceManager>(bus, std::move(m));
  }
};

void BM_EnumerationAgainstItsRoundTrips(benchmark::State& state) {
  Machine machine;
  talvenor::bridge::MgmtChannel channel{{.backend = &machine.hid, .clock = &machine.clock, .sleeper = &machine.sleeper}};
  std::vector<std::unique_ptr<dv::HidDebugFake>> bridges;
  std::vector<std::shared_ptr<dv::VirtualBadge>> badges;
  // Short badge names: the route list is one frame, and two routes with
  // 12-character names do not fit it.
  for (int b = 0; b < 2; ++b) {
    bridges.push_back(std::make_unique<dv::HidDebugFake>(machine.hid));
    bridges.back()->set_device_info(info_map(bridge_serial(100 + b)));
    for (int s = 0; s < 2; ++s) {
      std::string mac("\x0A\x1B\x2C\x3D\x4E\x50", 6);
      mac[5] = static_cast<char>(0x50 + b * 2 + s);
      badges.push_back(std::make_shared<dv::VirtualBadge>(dv::VirtualBadgeFields{
          .mac = mac, .name = "VB", .latency_ms = 0, .talvenor_info = info_map(std::string{'V', static_cast<char>('0' + b), static_cast<char>('0' + s)})}));
      bridges.back()->v2_bridge()->attach_badge(badges.back(), s + 1);
    }
  }
  std::vector<std::unique_ptr<talvenor::testing::KeyStorageDevice>> keys;
  for (const char* serial : {"S1", "S2"}) {
    keys.push_back(std::make_unique<talvenor::testing::KeyStorageDevice>(
        machine.hid, talvenor::testing::KeyStorageDevice::Options{.serial = serial}));
  }
  const std::string reader = "Talvenor Cofferon CCID 00 00";
  machine.pcsc.add_reader(reader);
  machine.pcsc.insert_card(reader, kAtr, [](std::span<const std::uint8_t>) {
    std::string body = info_map("S1");
    std::vector<std::uint8_t> out(body.begin(), body.end());
    out.push_back(0x90);
    out.push_back(0x00);
    return out;
  });
  machine.pcsc.set_reader_instance_id(reader, "USB\\VID_1915&PID_520B&MI_01\\1-3:1.1");
  dv::DeviceManagerLinks links;
  talvenor::bridge::add_route_operations(links, &channel);
  machine.build(links);

  const dv::DeviceMap first = machine.en->enumerate(*machine.dm);  // caches warm from here on
  if (first.size() != 8) {
    std::string keys;
    for (const auto& k : first.keys()) keys += " " + k;
    state.SkipWithError(("the enumeration found" + keys + ", not 8 devices").c_str());
    channel.shutdown();
    return;
  }
  std::vector<std::shared_ptr<dv::DebugConnection>> conns;
  for (const auto& b : bridges) conns.push_back(machine.dm->_persistent_conn(b->path()));
  // A bridge whose connected routes do not all resolve to a badge the reads
  // found gets the connection-information read of the route-only stage.
  std::vector<bool> reads_conn_info;
  for (const auto& conn : conns) {
    bool unresolved = false;
    for (const dv::RouteInfo& r : *channel.list_routes(*conn->hid_device(), dv::ROUTE_TIMEOUT_SEC)) {
      if (!r.connected) continue;
      const dv::DevicePtr d = first.get(dv::DeviceManager::_key(dv::DeviceEnumeration::_route_serial(r),
                                                                 dv::DeviceType::BADGE_VIA_BRIDGE));
      unresolved = unresolved || !d;
    }
    reads_conn_info.push_back(unresolved);
  }
  std::size_t bare_routes = 0;
  same_run_ratio(
      state, 1.3, [&] { benchmark::DoNotOptimize(machine.en->enumerate(*machine.dm)); },
      [&] {
        dv::CofferonDevice::Listing listing(dv::fido_hid_diag::list_devices(machine.hid));
        while (std::unique_ptr<dv::CofferonDevice> kv = listing.next()) benchmark::DoNotOptimize(kv->get_ctap_info());
        auto debug_listing = machine.protocol.hid_list_devices();
        while (std::shared_ptr<dv::DebugHidDevice> item = debug_listing.next()) dv::_close_quiet(item);
        bare_routes = 0;
        for (std::size_t i = 0; i < conns.size(); ++i) {
          const auto& conn = conns[i];
          benchmark::DoNotOptimize(conn->get_ctap_info());
          const auto hid = conn->hid_device();
          const dv::RouteList routes = channel.list_routes(*hid, dv::ROUTE_TIMEOUT_SEC);
          for (const dv::RouteInfo& r : *routes) {
            if (!r.connected) continue;
            benchmark::DoNotOptimize(channel.get_badge_talvenor_info_cbor(*hid, r.mac, dv::ROUTE_TIMEOUT_SEC));
            ++bare_routes;
          }
          if (reads_conn_info[i]) benchmark::DoNotOptimize(conn->get_bridge_conn_info());
        }
      });
  if (bare_routes != 4) state.SkipWithError("the bare reads did not reach the four badges");
  state.counters["bare_conn_info_reads"] =
      static_cast<double>(std::count(reads_conn_info.begin(), reads_conn_info.end(), true));
  channel.shutdown();
}
BENCHMARK(BM_EnumerationAgainstItsRoundTrips)->Unit(benchmark::kMicrosecond);

// args: bridges, routes, whether the listing itself times out.
void BM_ScanWhenEveryRouteReadTimesOut(benchmark::State& state) {
  const int bridge_count = static_cast<int>(state.range(0));
  const int route_count = static_cast<int>(state.range(1));
  const bool listing_times_out = state.range(2) != 0;
  Machine machine;
  std::vector<std::unique_ptr<dv::HidDebugFake>> bridges;
  for (int b = 0; b < bridge_count; ++b) {
    bridges.push_back(
        std::make_unique<dv::HidDebugFake>(machine.hid, dv::HidDebugFakeOptions{.v2_bridge = false}));
    bridges.back()->set_device_info(info_map(bridge_serial(100 + b)));
  }
  auto routes = std::make_shared<std::vector<dv::RouteInfo>>();
  for (int r = 0; r < route_count; ++r) {
    dv::RouteInfo info;
    info.slot_id = r + 1;
    info.mac = std::string("\x01\x02\x03\x04\x05", 5) + static_cast<char>(r);
    info.addr_type = 1;
    info.connected = true;
    routes->push_back(info);
  }
  double asked_s = 0;
  int calls = 0;
  dv::DeviceManagerLinks links;
  links.is_v2_lib_available = [] { return true; };
  links.list_routes = [&](const dv::BridgeHidDevice&, double timeout) -> dv::RouteList {
    ++calls;
    if (listing_times_out) {
      asked_s += timeout;
      throw talvenor::platform::TimeoutError("route listing timed out");
    }
    return routes;
  };
  links.get_badge_talvenor_info_cbor = [&](const dv::BridgeHidDevice&, std::string_view,
                                           double timeout) -> std::optional<std::string> {
    ++calls;
    asked_s += timeout;
    throw talvenor::platform::TimeoutError("information read timed out");
  };
  machine.build(links);
  const dv::DeviceMap known = [&] {
    dv::DeviceMap k;
    for (const auto& d : machine.en->_enumerate_bridges(*machine.dm).values()) k.put(dv::DeviceManager::_device_key(*d), d);
    return k;
  }();
  if (static_cast<int>(known.size()) != bridge_count) {
    state.SkipWithError("not every bridge was found");
    return;
  }
  Clock::duration own{};
  double scans = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(machine.en->_detect_badges_via_bridges(*machine.dm, known));
    own += Clock::now() - t0;
    ++scans;
  }
  if (scans == 0) return;
  const double own_s = std::chrono::duration<double>(own).count() / scans;
  const double waits_s = asked_s / scans;
  // Each call that times out waits its 3.0 s once; the listing that answers waits nothing.
  const double bound_s = bridge_count * (listing_times_out ? 1 : route_count) * dv::ROUTE_TIMEOUT_SEC;
  state.counters["scan_s"] = own_s + waits_s;
  state.counters["own_ms"] = own_s * 1000;
  state.counters["bound_s"] = bound_s;
  state.counters["calls_per_scan"] = calls / scans;
  state.counters["within"] = waits_s <= bound_s ? 1 : 0;
}
BENCHMARK(BM_ScanWhenEveryRouteReadTimesOut)
    ->ArgsProduct({{1, 2, 4}, {1, 4, 8}, {0}})
    ->Args({2, 4, 1})
    ->Args({4, 8, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
