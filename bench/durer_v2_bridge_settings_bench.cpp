// The second host's bridge settings handling of one connect against its
// yardstick in the same loop (same_run_ratio.h gives the ratio counter), on a
// v1 debug-HID responder: the connect of a bridge whose settings differ from
// the desired ones (read, compare, merge, write, announce) against a bare
// read and write of the same settings on the same connection (bound 1.1x).
// The desired value alternates, so every connect writes.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bench/same_run_ratio.h"
#include "bridge/bridge_settings.h"
#include "devices/simulated/hid_debug_fake.h"
#include "durer_v2/devices/bridge_settings_service.h"
#include "durer_v2/host/device_services.h"
#include "durer_v2/host/device_services_fake.h"
#include "platform/hid_fake.h"

namespace {

namespace v2 = talvenor::durer_v2;
namespace dv = talvenor::devices;
using Json = nlohmann::ordered_json;
using talvenor::bench::same_run_ratio;

void BM_ConnectHandlingAgainstBareReadWrite(benchmark::State& state) {
  talvenor::platform::hid::VirtualHidBus hid;
  dv::HidDebugFakeOptions fo;
  fo.v2_bridge = false;
  dv::HidDebugFake responder(hid, fo);
  responder.set_settings_v1(std::string("\x01\x01\x46\x50\x3c", 5));  // both on, -70, -80, -60
  const dv::DeviceProtocol protocol = v2::with_device_service_providers({});
  v2::DeviceHostFake host(&protocol);
  host.present({v2::make_device("BR1", dv::DeviceType::BRIDGE, "1.4.15", responder.path())});
  auto conn = std::make_shared<dv::DebugConnection>(responder.open());
  host.manager->_store_persistent_conn(responder.path(), conn);
  int turn = 0;
  v2::BridgeSettingsService::Options o;
  o.protocol = &protocol;
  o.desired_settings = [&turn] { return std::optional<Json>(Json{{"rssi_connect_threshold", turn % 2 ? -55 : -57}}); };
  auto s = std::make_shared<v2::BridgeSettingsService>(o);
  s->start(host.context());
  const dv::DeviceConnected event(v2::make_device("BR1", dv::DeviceType::BRIDGE));
  s->_on_device_connected(event);
  if (talvenor::bridge::BridgeSettings::from_bytes(responder.settings_v1()).rssi_connect_threshold != -57) {
    state.SkipWithError("the connect did not write the desired settings");
    s->stop();
    host.manager->_close_persistent_conns();
    return;
  }
  same_run_ratio(
      state, 1.1,
      [&] {
        ++turn;
        s->_on_device_connected(event);
      },
      [&] {
        auto read = talvenor::bridge::get_bridge_settings(conn);
        benchmark::DoNotOptimize(read);
        Json desired = Json{{"rssi_connect_threshold", turn % 2 ? -55 : -57}};
        benchmark::DoNotOptimize(talvenor::bridge::set_bridge_settings(desired, conn));
      });
  s->stop();
  host.manager->_close_persistent_conns();
}
BENCHMARK(BM_ConnectHandlingAgainstBareReadWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
