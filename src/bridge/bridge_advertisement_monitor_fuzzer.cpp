// libFuzzer target: any sequence of reports handed to the monitor's stream
// handler (with the AD-structure parser behind it), then (one input in eight)
// a publish pass.
// Nothing reads past a report, nothing crashes, and the caches stay
// consistent: every counted packet left exactly one badge sample.
//
// Input: [length][report bytes]... (a length past the end takes what is left).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_advertisement_monitor_log.h"
#include "core/clock_fake.h"

using namespace talvenor;

// ---- what the target provides itself: quiet logs, a silent bridge, and the
// collector and subscription the stream path never reaches with data.

namespace talvenor::bridge::adv_monitor_log {
bool enabled(int) { return true; }  // build every line, write none
void write(int, const std::string&) {}
void write_exception(int, const std::string&) {}
}  // namespace talvenor::bridge::adv_monitor_log

namespace {
struct SilentIo : bridge::AdvMonitorIo {
  std::optional<std::string> safe_call(devices::DebugConnection&, int, std::optional<std::string_view>) override {
    return std::nullopt;
  }
  void set_stream_handler(devices::DebugConnection&, StreamHandler) override {}
  devices::AdvPayload adv_payload(const bridge::MgmtHidDevice&, std::int64_t, double) override { return {}; }
  bridge::AdvJson read_conn_info_v1_shape(const bridge::MgmtHidDevice&, double) override {
    return bridge::AdvJson::object();
  }
  devices::RouteList list_routes(const bridge::MgmtHidDevice&, double) override { return {}; }
  std::optional<devices::DeviceInfo> get_badge_tunnel_info(const bridge::MgmtHidDevice&, std::string_view,
                                                           double) override {
    return std::nullopt;
  }
  void close_client_for(const bridge::MgmtHidDevice&) override {}
  void adv_reset(const bridge::MgmtHidDevice&) override {}
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const bridge::MgmtHidDevice&) override { return nullptr; }
};
std::size_t g_observed = 0;
}  // namespace

namespace talvenor::bridge {
std::shared_ptr<AdvMonitorIo> make_default_adv_monitor_io(MgmtChannel*, platform::hid::HidBackend*) {
  return std::make_shared<SilentIo>();
}
// The debug channel's calls: the silent bridge never answers them.
std::string AdvMonitorIo::get_ctap_info(devices::DebugConnection&) { return {}; }
std::string AdvMonitorIo::echo(devices::DebugConnection&) { return {}; }
std::shared_ptr<devices::DebugConnection> AdvMonitorIo::make_connection(std::shared_ptr<devices::DebugHidDevice>) {
  return nullptr;
}
namespace adv_other {
OtherDevicesPolicy::OtherDevicesPolicy(SettingsFn, const core::Clock* clock) : clock_(*clock) {}
OtherDevicesCollector::OtherDevicesCollector(std::string id, OtherDevicesPolicy* policy, const core::Clock* clock)
    : policy_(*policy), clock_(*clock), bridge_device_id_(std::move(id)) {}
bool OtherDevicesCollector::observe(std::string_view, std::optional<std::int64_t>, const ObserveArgs&) {
  ++g_observed;
  return false;
}
std::optional<Json> OtherDevicesCollector::frame() { return std::nullopt; }
void OtherDevicesCollector::set_bridge_device_id(std::string_view id) { bridge_device_id_.assign(id); }
}  // namespace adv_other
}  // namespace talvenor::bridge

namespace talvenor::devices {
AdvSubscription::~AdvSubscription() = default;
std::vector<AdvCacheEntry> AdvSubscription::read() { return {}; }
void AdvSubscription::close() {}
}  // namespace talvenor::devices

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::FakeClock clock;
  bridge::adv_other::OtherDevicesPolicy policy({}, &clock);
  bridge::AdvMonitorDeps deps;
  deps.io = std::make_shared<SilentIo>();
  deps.clock = &clock;
  deps.other_policy = &policy;
  std::size_t events = 0;
  bridge::BridgeAdvertisementMonitor mon(nullptr, "FUZZ", [&](const bridge::AdvJson& e) { events += !e.dump().empty(); },
                                         nullptr, nullptr, true, deps);
  std::size_t packets = 0;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t len = std::min<std::size_t>(data[i], size - i - 1);
    // An exact-size copy: a read past the report is a heap overflow ASan sees.
    const std::string report(reinterpret_cast<const char*>(data + i + 1), len);
    mon._on_stream_packet(report);
    ++packets;
    i += 1 + len;
  }
  std::int64_t samples = 0;
  for (const auto& [key, entry] : mon.adv_cache_snapshot()) {
    if (entry.advertisements.empty() || entry.mac_addresses.empty()) std::abort();
    samples += static_cast<std::int64_t>(entry.advertisements.size());
  }
  if (samples != mon.total_advertisements()) std::abort();
  if (static_cast<std::size_t>(samples) > packets) std::abort();
  // The publish pass for one input in eight (its JSON work would dominate every run).
  if (size % 8 == 0) {
    clock.advance(std::chrono::seconds(1));
    mon._show_cache_statistics();
    if (samples > 0 && events != 1) std::abort();
  }
  return 0;
}
