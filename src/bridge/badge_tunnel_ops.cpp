#include "bridge/badge_tunnel_ops.h"

namespace talvenor::bridge {

bool MgmtBadgeTunnelOps::bridge_exclusive_active() { return channel().bridge_exclusive_active(); }

BadgeTimePush MgmtBadgeTunnelOps::push_badge_time(const devices::BridgeHidDevice& hid_device, std::string_view mac,
                                                  const devices::TunnelTimePush& push) {
  return channel().push_badge_time(hid_device, mac, {.unix_ts = push.unix_ts, .tz = push.tz, .timeout = push.timeout});
}

std::optional<BadgeTimePush> MgmtBadgeTunnelOps::push_badge_time_over(const Carrier& carrier,
                                                                      std::optional<std::int64_t> unix_ts,
                                                                      const std::optional<devices::TzHint>& tz) {
  return channel().push_badge_time_over(carrier, unix_ts, tz);
}

BadgeSettingsRead MgmtBadgeTunnelOps::read_badge_settings(const devices::BridgeHidDevice& hid_device,
                                                          std::string_view mac, bool include_policy, double timeout) {
  return channel().read_badge_settings(hid_device, mac, include_policy, timeout);
}

std::optional<BadgeSettingsRead> MgmtBadgeTunnelOps::read_badge_settings_over(const Carrier& carrier,
                                                                              bool include_policy) {
  return channel().read_badge_settings_over(carrier, include_policy);
}

std::shared_ptr<devices::BadgeTunnelOps> make_badge_tunnel_ops(MgmtChannel* channel) {
  return std::make_shared<MgmtBadgeTunnelOps>(channel);
}

void add_route_operations(devices::DeviceManagerLinks& links, MgmtChannel* channel) {
  auto pick = [channel]() -> MgmtChannel& { return channel ? *channel : mgmt_channel(); };
  links.is_v2_lib_available = [pick] { return pick().is_v2_lib_available(); };
  links.list_routes = [pick](const devices::BridgeHidDevice& hid_device, double timeout) {
    return pick().list_routes(hid_device, timeout);
  };
  links.get_badge_talvenor_info_cbor = [pick](const devices::BridgeHidDevice& hid_device, std::string_view mac,
                                              double timeout) {
    return pick().get_badge_talvenor_info_cbor(hid_device, mac, timeout);
  };
}

}  // namespace talvenor::bridge
