#include "logon/pipe/cp_bridge_server_build_fake.h"

#include <sys/stat.h>

#include "logon/presence/cp_presence_lock.h"

namespace talvenor::logon {

std::vector<platform::DeviceNode> FakeLogonSide::Tree::nodes() {
  ++walks;
  return {};
}

FakeLogonSide::FakeLogonSide(std::filesystem::path d) : dir(std::move(d)) {
  std::filesystem::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0755);
}

LogonBuildInputs FakeLogonSide::inputs(std::shared_ptr<BridgeTransport> given) {
  LogonBuildInputs in;
  cp_presence_probes::BridgeServiceView view;
  view.connected_bridges = [this] {
    ++bridge_reads;
    return std::vector<Json>{Json{{"info", Json{{"device_id", "a0b1c2d3e4f5"}}}}};
  };
  view.advertisement_monitors = [] { return true; };
  in.bridge_service = view;
  std::shared_ptr<BridgeTransport> t = given ? given : std::shared_ptr<BridgeTransport>(transport);
  in.make_transport = [t] { return t; };
  in.add_event = [](const Json&, const std::string&, const Json&, const Json&) {};
  in.get_mqtt = [] { return std::shared_ptr<cloud::DurerMqtt>(); };
  in.sink_deps.console_reader = [] { return std::optional<Json>(); };
  in.server.pipe_name = pipe().string();
  in.server.incident_dir = (dir / "incidents").string();
  in.server.refresh_interval = 0.05;
  in.names.path = (dir / "names.json").string();
  in.resolve_names = [](const std::vector<std::string>&) { return Json::array(); };
  in.usb.enumerate_devices = [] { return std::optional<cp_usb_badges::DeviceMap>(cp_usb_badges::DeviceMap{}); };
  in.usb.reader_map = [] { return std::optional<cp_usb_badges::ReaderMap>(cp_usb_badges::ReaderMap{}); };
  in.present_usb_serials = [this] {
    ++usb_walks;
    return std::set<std::string>{"A0B1C2D3E4F5"};
  };
  in.device_tree = &tree;
  in.clock = &clock;
  in.presence_store_path = (dir / "presence_lock.json").string();
  in.presence.console = [] { return std::optional<machine::ConsoleState>(); };
  in.presence.locker = [](std::int64_t) { return false; };
  in.presence.reader_watcher = [](cp_presence_lock::ReaderChange) {
    return std::unique_ptr<cp_presence_lock::ReaderWatch>(std::make_unique<cp_usb_badges::NoReaderWatch>());
  };
  in.presence.provider_reader = [](const Json&) { return std::string(); };
  in.presence.logon_time = [](std::int64_t) { return std::optional<std::int64_t>(); };
  in.piv.enabled = [] { return false; };
  return in;
}

cp_hint_roster::RosterConfig FakeLogonSide::enabled() {
  return cp_hint_roster::RosterConfig::from_dict(
      Json{{"enabled", true}, {"membership_dwell_sec", 0.0}, {"named_only", false}});
}

}  // namespace talvenor::logon
