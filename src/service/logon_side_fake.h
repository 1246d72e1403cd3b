// The logon side over a real bridge service whose bridges live on the virtual
// HID bus (v1 debug fakes), for tests that assemble it with build_server and
// the real bridge transport. Each bridge holds another badge on handle 0.
#pragma once

#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "badge/badge_fleet_transport.h"
#include "badge/badge_fleet_transport_fake.h"
#include "core/clock_fake.h"
#include "devices/simulated/hid_debug_fake.h"
#include "logon/pipe/cp_bridge_server_build.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service::testing {

// The badge the tests connect and the one that holds handle 0.
inline constexpr const char* RIG_BADGE = "AA:BB:CC:DD:EE:01";
inline constexpr const char* RIG_OTHER = "AA:BB:CC:DD:EE:02";

// A connected 30-byte v1 slot record for a MAC text.
std::string slot_rec(const std::string& mac);

struct VirtualBridgeRig {
  struct Bridge {
    explicit Bridge(platform::hid::VirtualHidBus& bus);
    devices::HidDebugFake fake;
    std::shared_ptr<devices::DebugHidDevice> dev;
    std::shared_ptr<devices::DebugConnection> conn;
    std::shared_ptr<badge::FakeCacheMonitor> monitor;
  };
  struct Drop {
    std::size_t bridge;  // index in `bridges`
    std::int64_t route;
  };

  // `count` bridges, filed in the service's table in order ("bridge-1", ...).
  explicit VirtualBridgeRig(int count = 1);

  // The bridge transport's dependencies over the bus: no v2 routes, and a slot
  // disconnect that clears the slot on the bridge it was sent to.
  badge::TransportDeps deps();
  std::vector<Drop> drop_list();

  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  platform::hid::VirtualHidBus bus;
  std::vector<std::unique_ptr<Bridge>> bridges;
  devices::HidDebugFake& fake;  // the first bridge's
  std::shared_ptr<badge::FakeCacheMonitor>& monitor;
  bridge::MgmtChannel channel{{.backend = &bus, .clock = &clock, .sleeper = &sleeper}};
  std::shared_ptr<bridge::BridgeService> service = std::make_shared<bridge::BridgeService>();
  // Called inside each slot disconnect (the transport holds its lease then).
  std::function<void()> on_disconnect;

 private:
  std::mutex mu_;
  std::vector<Drop> drops_;
};

// build_server's inputs over the rig, the machine's pieces stood in for and
// every file in `dir`; the connect executor runs on the rig's fake clock.
logon::LogonBuildInputs rig_inputs(VirtualBridgeRig& rig, talvenor::testing::TempDir& dir);

}  // namespace talvenor::service::testing
