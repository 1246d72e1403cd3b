#include "service/logon_side_fake.h"

#include "service/logon_side.h"

namespace talvenor::service::testing {

using Json = logon::BridgeTransport::Json;

std::string slot_rec(const std::string& mac) {
  std::string raw;
  for (std::size_t i = 0; i < mac.size(); i += 3) raw.push_back(static_cast<char>(std::stoi(mac.substr(i, 2), nullptr, 16)));
  std::string r(2, '\1');
  r.append(raw.rbegin(), raw.rend());
  r.push_back(static_cast<char>(-40));
  r.push_back('\x20');
  r.push_back('\0');
  r.resize(devices::CONN_SLOT_SIZE, '\0');
  return r;
}

VirtualBridgeRig::Bridge::Bridge(platform::hid::VirtualHidBus& bus)
    : fake(bus),
      dev(fake.open()),
      conn(std::make_shared<devices::DebugConnection>(dev)),
      monitor(std::make_shared<badge::FakeCacheMonitor>(conn)) {}

namespace {
std::vector<std::unique_ptr<VirtualBridgeRig::Bridge>> make_bridges(platform::hid::VirtualHidBus& bus, int count) {
  std::vector<std::unique_ptr<VirtualBridgeRig::Bridge>> out;
  for (int i = 0; i < std::max(1, count); ++i) out.push_back(std::make_unique<VirtualBridgeRig::Bridge>(bus));
  return out;
}
}  // namespace

VirtualBridgeRig::VirtualBridgeRig(int count)
    : bridges(make_bridges(bus, count)), fake(bridges[0]->fake), monitor(bridges[0]->monitor) {
  const char* ids[] = {"c20a1b3c4d5e", "c20a1b3c4d5f", "c20a1b3c4d60", "c20a1b3c4d61"};
  for (std::size_t i = 0; i < bridges.size(); ++i) {
    bridge::BridgeEntry e;
    e.connection = bridges[i]->conn;
    e.info = Json{{"device_id", ids[i % 4]}};
    const std::string id = "bridge-" + std::to_string(i + 1);
    service->connected_bridges.put(id, std::make_shared<const bridge::BridgeEntry>(e));
    service->advertisement_monitors.put(id, bridges[i]->monitor);
    bridges[i]->fake.set_slot(1, slot_rec(RIG_OTHER));
  }
}

badge::TransportDeps VirtualBridgeRig::deps() {
  badge::TransportDeps d;
  d.clock = &clock;
  d.sleeper = &sleeper;
  d.mgmt = &channel;
  d.list_devices = [this] {
    std::vector<std::shared_ptr<devices::DebugHidDevice>> out;
    for (const auto& b : bridges) out.push_back(b->dev);
    return out;
  };
  d.bridge_key = [](const std::string& path) -> std::optional<std::string> { return "USB\\KEY:" + path; };
  d.list_routes = [](const bridge::MgmtHidDevice&, double) -> devices::RouteList {
    return std::make_shared<const std::vector<devices::RouteInfo>>();
  };
  d.disconnect_slot = [this](const bridge::MgmtHidDevice& dev, std::int64_t route, double) {
    if (on_disconnect) on_disconnect();
    for (std::size_t i = 0; i < bridges.size(); ++i) {
      if (bridges[i]->dev->descriptor().path != dev.descriptor().path) continue;
      {
        std::lock_guard lock(mu_);
        drops_.push_back(Drop{i, route});
      }
      bridges[i]->fake.set_slot(static_cast<int>(route - devices::ROUTE_SLOT_PRIMARY + 1), "");
    }
  };
  return d;
}

std::vector<VirtualBridgeRig::Drop> VirtualBridgeRig::drop_list() {
  std::lock_guard lock(mu_);
  return drops_;
}

logon::LogonBuildInputs rig_inputs(VirtualBridgeRig& rig, talvenor::testing::TempDir& dir) {
  logon::LogonBuildInputs in = logon_build_inputs(rig.service, {}, rig.deps());
  in.server.incident_dir = (dir.path() / "incidents").string();
  in.server.pipe_name = (dir.path() / "TalvenorDurerCP").string();
  in.names.path = (dir.path() / "names.json").string();
  in.resolve_names = [](const std::vector<std::string>&) { return Json::array(); };
  in.usb.enumerate_devices = [] { return std::optional<logon::cp_usb_badges::DeviceMap>(logon::cp_usb_badges::DeviceMap{}); };
  in.usb.reader_map = [] { return std::optional<logon::cp_usb_badges::ReaderMap>(logon::cp_usb_badges::ReaderMap{}); };
  in.present_usb_serials = [] { return std::set<std::string>{"C20A1B3C4D5E"}; };
  in.presence_store_path = (dir.path() / "presence_lock.json").string();
  in.presence.reader_watcher = [](logon::cp_presence_lock::ReaderChange) {
    return std::unique_ptr<logon::cp_presence_lock::ReaderWatch>(std::make_unique<logon::cp_usb_badges::NoReaderWatch>());
  };
  in.presence.console = [] { return std::optional<machine::ConsoleState>(); };
  in.presence.locker = [](std::int64_t) { return false; };
  in.piv.enabled = [] { return false; };
  in.sink_deps.console_reader = [] { return std::optional<Json>(); };
  // The connect executor's deadlines and poll pauses on the rig's fake time.
  in.executor.clock = &rig.clock;
  in.executor.sleeper = &rig.sleeper;
  return in;
}

}  // namespace talvenor::service::testing
