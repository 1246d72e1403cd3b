#include "durer_v2/host/device_services_fake.h"

#include <thread>
#include <utility>

#include "platform/processes_fake.h"

namespace talvenor::durer_v2 {

DeviceHostFake::DeviceHostFake(const devices::DeviceProtocol* protocol) {
  devices::DeviceManagerOptions m;
  m.clock = &mgr_clock;
  m.sleeper = &mgr_sleeper;
  m.protocol = protocol;
  m.enumeration = enumeration;
  m.processes = std::make_shared<platform::FakeProcesses>();
  m.window_available = [] { return false; };
  m.forget = [](const std::string&) {};
  m.fw_state_query = [](devices::CofferonDevice*) { return std::optional<std::int64_t>(); };
  manager = std::make_shared<devices::DeviceManager>(*bus, m);
}

DeviceHostFake::~DeviceHostFake() {
  bus->shutdown(true);
  manager.reset();
}

void DeviceHostFake::present(std::vector<devices::DevicePtr> devices) {
  enumeration->set(std::move(devices));
  manager->_scan_devices();
}

ServiceContext DeviceHostFake::context(Config config) const {
  return ServiceContext{bus, std::make_shared<const Config>(std::move(config)), manager};
}

devices::DevicePtr make_device(std::string serial, devices::DeviceType type, std::string fw_version,
                               std::string device_path) {
  devices::TalvenorDevice d;
  d.serial = std::move(serial);
  d.device_type = type;
  d.fw_version = std::move(fw_version);
  d.device_path = std::move(device_path);
  return std::make_shared<const devices::TalvenorDevice>(std::move(d));
}

std::vector<core::logging::Record> events_named(const core::logging::ScopedCapture& cap, std::string_view event) {
  std::vector<core::logging::Record> out;
  for (auto& r : cap.records())
    if (r.event == event) out.push_back(r);
  return out;
}

std::vector<std::string> event_names(const core::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (auto& r : cap.records())
    if (!r.event.empty()) out.push_back(r.event);
  return out;
}

core::structlog::Value field(const core::logging::Record& r, std::string_view key) {
  for (const auto& [k, v] : r.fields)
    if (k == key) return v;
  return core::structlog::Value();
}

bool wait_for_event(const core::logging::ScopedCapture& cap, std::string_view event, std::size_t n,
                    std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (events_named(cap, event).size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace talvenor::durer_v2
