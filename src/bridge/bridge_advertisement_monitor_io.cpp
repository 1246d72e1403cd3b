// The monitor's default bridge access: the bridge's debug connection and the
// process's management channel.
#include "bridge/bridge_advertisement_monitor.h"

#include "bridge/bridge_device_registry.h"
#include "devices/protocol/fido_hid_diag.h"
#include "platform/hid.h"

namespace talvenor::bridge {

namespace {

// Connects the monitor's bridge interface to the real modules. Calls that take a debug connection
// go straight to that connection, calls that take a management device go through the channel
// picked by ch(), and slot reports and registry paths go to the bridge_slots and
// bridge_device_registry functions. Listing and opening debug devices use the HID backend held
// here. The class catches no exceptions and takes no locks of its own, so failures reach the
// monitor, which has to handle them.
class DefaultIo final : public AdvMonitorIo {
 public:
  DefaultIo(MgmtChannel* channel, platform::hid::HidBackend* backend) : channel_(channel), backend_(backend) {
    // Without a backend from the caller the object takes a handle of its own: own_ keeps it alive
    // and backend_ points into it. A backend passed in stays with the caller and has to outlive
    // this object.
    if (!backend_) {
      own_ = platform::hid::process_backend_handle();
      backend_ = own_.get();
    }
  }

  std::optional<std::string> safe_call(devices::DebugConnection& conn, int ins,
                                       std::optional<std::string_view> data) override {
    return conn.safe_call(ins, data);
  }
  // stop() passes a null handler through here to detach the monitor from a connection that lives
  // on.
  void set_stream_handler(devices::DebugConnection& conn, StreamHandler handler) override {
    conn.set_stream_handler(std::move(handler));
  }
  devices::AdvPayload adv_payload(const MgmtHidDevice& dev, std::int64_t seq, double timeout) override {
    return ch().adv_payload(dev, seq, timeout);
  }
  AdvJson read_conn_info_v1_shape(const MgmtHidDevice& dev, double timeout) override {
    return ch().read_conn_info_v1_shape(dev, timeout);
  }
  devices::RouteList list_routes(const MgmtHidDevice& dev, double timeout) override {
    return ch().list_routes(dev, timeout);
  }
  std::optional<devices::DeviceInfo> get_badge_tunnel_info(const MgmtHidDevice& dev, std::string_view mac,
                                                           double timeout) override {
    return ch().get_badge_tunnel_info(dev, mac, timeout);
  }
  void close_client_for(const MgmtHidDevice& dev) override { ch().close_client_for(dev); }
  void adv_reset(const MgmtHidDevice& dev) override { ch().adv_reset(dev); }
  std::unique_ptr<devices::AdvSubscription> subscribe_adv(const MgmtHidDevice& dev) override {
    return ch().subscribe_adv(dev);
  }
  bool supports_v2(std::int64_t api_features) override { return ch().supports_v2(api_features); }
  std::int64_t adv_ring_head(const MgmtHidDevice& dev, double timeout) override {
    return ch().adv_ring_head(dev, timeout);
  }
  std::optional<double> adv_puller_stalled_for(const MgmtHidDevice& dev) override {
    return ch().adv_puller_stalled_for(dev);
  }
  std::string get_info_cbor(const MgmtHidDevice& dev, double timeout) override {
    return ch().get_info_cbor(dev, timeout);
  }
  KeepaliveStatus keepalive_arm(const MgmtHidDevice& dev, const KeepaliveArm& arm) override {
    return ch().keepalive_arm(dev, arm);
  }
  KeepaliveStatus keepalive_disarm(const MgmtHidDevice& dev, double timeout) override {
    return ch().keepalive_disarm(dev, timeout);
  }
  std::vector<devices::SlotInfo> list_slots(const MgmtHidDevice& dev, double timeout) override {
    return ch().list_slots(dev, timeout);
  }
  void close_client_for_path(const std::string& path) override { ch().close_client_for(path); }
  // The monitor calls this and slots_forget with slots_mu_ held and tests its stop flag under that
  // lock, so a late report cannot put back a bridge that stop() has removed.
  void slots_update(const std::string& id, const bridge_slots::SlotEntries& slots) override {
    bridge_slots::update(id, slots);
  }
  void slots_forget(const std::string& id) override { bridge_slots::forget(id); }
  void invalidate_path(const std::string& path) override { bridge_device_registry::invalidate_path(path); }
  std::vector<std::string> registry_paths() override {
    std::vector<std::string> out;
    // Null entries in the registry's list are skipped; the result holds copies of the paths, not
    // the devices.
    for (const auto& dev : bridge_device_registry::list_devices())
      if (dev) out.push_back(dev->descriptor().path);
    return out;
  }
  DeviceList list_debug_devices() override {
    DeviceList out;
    // The listing hands out one device at a time and a null one ends the loop. Ownership moves
    // from the listing into the shared pointers returned.
    auto listing = devices::list_devices(*backend_);
    while (auto dev = listing.next()) out.push_back(std::shared_ptr<devices::DebugHidDevice>(std::move(dev)));
    return out;
  }
  std::shared_ptr<devices::DebugHidDevice> open_debug_device(const std::string& path) override {
    // The path is first resolved to a descriptor, then opened, both on the same backend.
    return devices::open_debug_device(
        *backend_, devices::fido_hid_diag::get_descriptor(*backend_, path, /*debug_descriptors_only=*/true));
  }

 private:
  // A null channel_ is a valid state, so members go through here instead of using the pointer. The
  // process's channel is looked up at each call, not in the constructor.
  MgmtChannel& ch() { return channel_ ? *channel_ : mgmt_channel(); }
  MgmtChannel* channel_;
  std::unique_ptr<platform::hid::HidBackend> own_;
  platform::hid::HidBackend* backend_;
};

}  // namespace

// Either pointer may be null: the process's channel and an own backend handle then take their
// place. The fuzz target defines this same function, so the two cannot be linked together.
std::shared_ptr<AdvMonitorIo> make_default_adv_monitor_io(MgmtChannel* channel, platform::hid::HidBackend* backend) {
  return std::make_shared<DefaultIo>(channel, backend);
}

// The debug channel's own calls, defaults of the bridge access: kept here,
// beside the real modules, so the fuzz target links without the channel.
std::string AdvMonitorIo::get_ctap_info(devices::DebugConnection& conn) { return conn.get_ctap_info(); }
std::string AdvMonitorIo::echo(devices::DebugConnection& conn) { return conn.echo(); }
// Each call makes a new connection, which is handed a share in the device.
std::shared_ptr<devices::DebugConnection> AdvMonitorIo::make_connection(std::shared_ptr<devices::DebugHidDevice> dev) {
  return std::make_shared<devices::DebugConnection>(std::move(dev));
}

}  // namespace talvenor::bridge
