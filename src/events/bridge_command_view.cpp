/*
 * Lets console commands act on a running bridge service through small view objects. Table entries
 * become records whose link shares the live connection and sends management calls over one
 * channel, and the pop methods take an entry out of its table and hand it to the caller. Quiet
 * periods go through the process-wide gate, which gets callbacks that hold the service only
 * weakly. Starting a monitor puts it in the service's table and stops the one it displaces.
 */
#include "events/bridge_command_view.h"

#include <climits>
#include <stdexcept>
#include <utility>

#include "core/logging.h"

namespace talvenor::events {

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger(EVENT_PROCESSOR_LOGGER);
  return logger;
}

// Shares ownership of the connection but only refers to the channel, which must outlive the link.
class DebugBridgeLink final : public BridgeLinkView {
 public:
  DebugBridgeLink(bridge::ConnectionPtr connection, bridge::MgmtChannel& channel)
      : connection_(std::move(connection)), channel_(channel) {}

  // The type is range-checked before it is narrowed: with a 32-bit int, a plain cast would turn
  // 4294967296 into 0 and pass a wrong value off as an ordinary one.
  void bridge_force_connect(const std::string& mac, std::int64_t addr_type, std::int64_t timeout_ms) override {
    // A type beyond int is out of the byte range too: the channel refuses -1 the same way.
    const int type = addr_type < INT_MIN || addr_type > INT_MAX ? -1 : static_cast<int>(addr_type);
    connection_->bridge_force_connect(mac, type, static_cast<long long>(timeout_ms));
  }
  bool has_hid_device() override { return connection_->hid_device() != nullptr; }
  // Works on one shared copy of the handle, so the device stays alive while its path is read even
  // if the connection lets go of it meanwhile.
  std::optional<std::string> hid_path() override {
    const std::shared_ptr<devices::DebugHidDevice> device = connection_->hid_device();
    if (!device) return std::nullopt;
    return device->descriptor().path;
  }
  bool request_silent(const std::string& mac_bytes, std::int64_t addr_type) override {
    return channel_.request_silent(device(), mac_bytes, addr_type);
  }
  void disconnect_route(std::int64_t route_id, double timeout_s) override {
    channel_.disconnect_slot(device(), route_id, timeout_s);
  }
  void disconnect_mac(const std::string& mac_bytes, double timeout_s) override {
    // The string_view argument names the slot by its raw address bytes, where disconnect_route
    // names it by number.
    channel_.disconnect_slot(device(), std::string_view(mac_bytes), timeout_s);
  }

 private:
  // Fetches the handle anew for each management call and parks it in device_, since the returned
  // reference would dangle if the connection dropped its own handle during the call. There is one
  // such place per link and no lock, so management calls on a link must not overlap. Throws when
  // there is no handle.
  const devices::DebugHidDevice& device() {
    device_ = connection_->hid_device();
    if (!device_) throw std::runtime_error("Bridge connection has no hid_device handle");
    return *device_;
  }
  bridge::ConnectionPtr connection_;
  bridge::MgmtChannel& channel_;
  std::shared_ptr<devices::DebugHidDevice> device_;  // kept for the call in progress
};

// Keeps a monitor alive after it has left the service's table, until the caller has stopped it and
// dropped the handle.
class MonitorHandle final : public BridgeMonitorView {
 public:
  explicit MonitorHandle(bridge::AdvMonitorPtr monitor) : monitor_(std::move(monitor)) {}
  void stop() override { monitor_->stop(); }

 private:
  bridge::AdvMonitorPtr monitor_;
};

}  // namespace

std::shared_ptr<BridgeLinkView> make_bridge_link(bridge::ConnectionPtr connection, bridge::MgmtChannel& channel) {
  if (!connection) return nullptr;
  return std::make_shared<DebugBridgeLink>(std::move(connection), channel);
}

BridgeServiceCommandView::BridgeServiceCommandView(std::shared_ptr<bridge::BridgeService> service,
                                                   bridge::MgmtChannel* channel)
    : service_(std::move(service)), channel_(channel ? *channel : bridge::mgmt_channel()) {}

// Accepts a null entry and an info that is not an object; both give {} so that callers can look up
// keys without checking the type. The link is null when the entry or its connection is, and must
// be tested before use.
BridgeRecordView BridgeServiceCommandView::record(const std::string& id, const bridge::BridgeEntryPtr& entry) const {
  BridgeRecordView r;
  r.connection_id = id;
  r.info = entry && entry->info.is_object() ? entry->info : Json::object();
  r.connection = entry ? make_bridge_link(entry->connection, channel_) : nullptr;
  return r;
}

std::vector<BridgeRecordView> BridgeServiceCommandView::connected_bridge_records() {
  std::vector<BridgeRecordView> out;
  for (const auto& [id, entry] : service_->connected_bridges.items()) out.push_back(record(id, entry));
  return out;
}

// Builds the callbacks the gate uses to silence and wake the bridges. They hold the service
// weakly, so a kept set neither prolongs its life nor fails after its end: the calls then do
// nothing or return nothing.
bridge::QuietLayers BridgeServiceCommandView::quiet_layers() const {
  bridge::QuietLayers layers;
  std::weak_ptr<bridge::BridgeService> weak = service_;
  layers.begin_exclusive = [weak] {
    if (auto bs = weak.lock()) bs->begin_exclusive();
  };
  layers.end_exclusive = [weak] {
    if (auto bs = weak.lock()) bs->end_exclusive();
  };
  // A monitor that is not pausable is still listed under its id, with a null pointer.
  layers.monitors = [weak] {
    std::vector<std::pair<std::string, std::shared_ptr<bridge::PausableMonitor>>> out;
    if (auto bs = weak.lock())
      for (const auto& [id, monitor] : bs->advertisement_monitors.items())
        out.emplace_back(id, std::dynamic_pointer_cast<bridge::PausableMonitor>(monitor));
    return out;
  };
  // Looks the id up again at the time of the call, so the result can differ from the earlier list
  // if a monitor was replaced or removed in between.
  layers.monitor_now = [weak](const std::string& id) -> std::shared_ptr<bridge::PausableMonitor> {
    auto bs = weak.lock();
    if (!bs) return nullptr;
    const std::optional<bridge::AdvMonitorPtr> m = bs->advertisement_monitors.get(id);
    return m ? std::dynamic_pointer_cast<bridge::PausableMonitor>(*m) : nullptr;
  };
  // Copied to a local pointer so that the lambdas do not capture this and stay usable after the
  // view is gone; the channel itself must still exist then.
  bridge::MgmtChannel* channel = &channel_;
  layers.pause_pullers = [channel] { return channel->pause_all_pullers(); };
  layers.resume_pullers = [channel] { channel->resume_all_pullers(); };
  return layers;
}

// A failure is logged at debug level and goes no further, so the command carries on even if the
// bridges were not quieted. The holder pointer identifies the hold, and release_bridges must be
// given the same one.
void BridgeServiceCommandView::quiet_bridges(const void* holder) {
  try {
    bridge::ExclusiveGate::instance().acquire(holder, quiet_layers(), log());
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "bridge quiet period: pausing the monitors failed");
  }
}

void BridgeServiceCommandView::release_bridges(const void* holder) {
  try {
    bridge::ExclusiveGate::instance().release(holder, quiet_layers(), log());
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "bridge quiet period: release failed");
  }
}

// The event is forwarded in every case; the path goes along only if the payload is an object with
// a string "device_path".
void BridgeServiceCommandView::registry_event(const std::string& evt, const Json& payload) {
  std::optional<std::string> path;
  if (payload.is_object()) {
    const auto it = payload.find("device_path");
    if (it != payload.end() && it->is_string()) path = it->get<std::string>();
  }
  service_->_on_registry_event(evt, path);
}

// Removes the monitor without stopping it; that is left to the caller through the handle. A
// missing entry and a stored null pointer both give null.
std::shared_ptr<BridgeMonitorView> BridgeServiceCommandView::pop_advertisement_monitor(
    const std::string& connection_id) {
  std::optional<bridge::AdvMonitorPtr> m = service_->pop_adv_monitor(connection_id);
  if (!m || !*m) return nullptr;
  return std::make_shared<MonitorHandle>(std::move(*m));
}

// The record's link shares the connection, so the bridge can still be reached after its entry has
// left the table. An entry that is present but null yields a record with {} and no link, not
// nullopt.
std::optional<BridgeRecordView> BridgeServiceCommandView::pop_connected_bridge(const std::string& connection_id) {
  std::optional<bridge::BridgeEntryPtr> e = service_->connected_bridges.pop(connection_id);
  if (!e) return std::nullopt;
  return record(connection_id, *e);
}

bool BridgeServiceCommandView::has_advertisement_handler() {
  return static_cast<bool>(service_->options().advertisement_handler);
}

// The monitor is started before it is stored: if start() throws, the table still holds the earlier
// one. A missing entry, a null entry and an entry without a connection all raise the same error.
void BridgeServiceCommandView::start_advertisement_monitor(const std::string& connection_id,
                                                           const std::string& device_id) {
  const std::optional<bridge::BridgeEntryPtr> entry = service_->connected_bridges.get(connection_id);
  if (!entry || !*entry || !(*entry)->connection) throw std::runtime_error("Bridge entry has no connection object");
  bridge::AdvMonitorPtr monitor = service_->build_command_adv_monitor((*entry)->connection, device_id);
  monitor->start();
  const bridge::AdvMonitorPtr displaced = service_->store_adv_monitor(connection_id, monitor);
  // One the service started meanwhile would otherwise run on untracked.
  if (displaced && displaced != monitor) {
    try {
      displaced->stop();
    } catch (...) {
      // Its stop is bounded; a failure leaves it to end on its own.
    }
  }
}

// The popped connection is a temporary, so the table's hold on it ends with this statement; the
// caller learns only whether there was one.
bool BridgeServiceCommandView::pop_persistent_connection(const std::string& path) {
  return service_->persistent_connections.pop(path).has_value();
}

void BridgeServiceCommandView::pop_connection_meta(const std::string& connection_id) {
  service_->_connection_meta_cache.pop(connection_id);
}

}  // namespace talvenor::events
