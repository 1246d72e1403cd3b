// The monitor's default bridge access: the bridge's debug connection and the
// process's management channel.
#include "bridge/bridge_advertisement_monitor.h"

namespace talvenor::bridge {

namespace {

class DefaultIo final : public AdvMonitorIo {
 public:
  explicit DefaultIo(MgmtChannel* channel) : channel_(channel) {}

  std::optional<std::string> safe_call(devices::DebugConnection& conn, int ins,
                                       std::optional<std::string_view> data) override {
    return conn.safe_call(ins, data);
  }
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

 private:
  MgmtChannel& ch() { return channel_ ? *channel_ : mgmt_channel(); }
  MgmtChannel* channel_;
};

}  // namespace

std::shared_ptr<AdvMonitorIo> make_default_adv_monitor_io(MgmtChannel* channel) {
  return std::make_shared<DefaultIo>(channel);
}

}  // namespace talvenor::bridge
