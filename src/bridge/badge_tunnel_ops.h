// The badge tunnel operations of devices' time and settings sync, over a bridge
// management channel (the process-wide one unless told otherwise).
//
//   devices::badge_time_sync::instance().set_tunnel(bridge::make_badge_tunnel_ops());
#pragma once

#include <memory>

#include "bridge/bridge_mgmt_v2.h"
#include "devices/protocol/badge_tunnel.h"
#include "devices/manager/device_manager.h"

namespace talvenor::bridge {

class MgmtBadgeTunnelOps final : public devices::BadgeTunnelOps {
 public:
  // `channel` must outlive the operations; null: mgmt_channel(), taken at each call so
  // that installing the operations opens nothing.
  explicit MgmtBadgeTunnelOps(MgmtChannel* channel) : channel_(channel) {}

  bool bridge_exclusive_active() override;
  BadgeTimePush push_badge_time(const devices::BridgeHidDevice& hid_device, std::string_view mac,
                                const devices::TunnelTimePush& push) override;
  std::optional<BadgeTimePush> push_badge_time_over(const Carrier& carrier, std::optional<std::int64_t> unix_ts,
                                                    const std::optional<devices::TzHint>& tz) override;
  BadgeSettingsRead read_badge_settings(const devices::BridgeHidDevice& hid_device, std::string_view mac,
                                        bool include_policy, double timeout) override;
  std::optional<BadgeSettingsRead> read_badge_settings_over(const Carrier& carrier, bool include_policy) override;

 private:
  MgmtChannel& channel() const { return channel_ ? *channel_ : mgmt_channel(); }

  MgmtChannel* const channel_;
};

// Over `channel`, or over mgmt_channel() when none is given.
std::shared_ptr<devices::BadgeTunnelOps> make_badge_tunnel_ops(MgmtChannel* channel = nullptr);

// Fills the device manager's route operations (is_v2_lib_available, list_routes,
// get_badge_talvenor_info_cbor) over `channel`, or over mgmt_channel() taken at each
// call when none is given; `channel` must outlive the manager.
void add_route_operations(devices::DeviceManagerLinks& links, MgmtChannel* channel = nullptr);

}  // namespace talvenor::bridge
