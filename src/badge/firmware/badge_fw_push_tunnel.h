// Firmware pushes through a bridge's badge tunnel: the tunnel and hybrid
// device finders and the push-session factories that match them.
//
//   ServiceOptions o;
//   o.device_finder = make_hybrid_device_finder(bridge_service);
//   o.fwpush_factory = hybrid_fwpush_factory;
//
// The tunnel finder looks for a connected tunnel route of the badge on the
// bridges (a fresh debug-HID enumeration plus the bridge service's connected
// bridges) and returns a _TunnelTarget. The hybrid finder prefers that route
// and otherwise falls back to the CTAP HID search, taking a bridge-proxied
// badge only when the caller holds the bridge lease. Neither keeps state
// between calls; the clients belong to the management channel's cache.
// Deadlines and pauses run on the injected clock's monotonic time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "badge/firmware/badge_fw_push_service.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/clock.h"
#include "devices/upkeep/fw_push_session.h"
#include "devices/protocol/mgmt_hid.h"
#include "platform/hid.h"

namespace talvenor::badge::badge_fw_push_tunnel {

using badge_fw_push_service::DeviceFinder;
using badge_fw_push_service::PushSessionPtr;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.badge_fw_push_tunnel";

// Attempts of one tunnelled sub-command while it fails with BUSY (in all).
inline constexpr int _BUSY_RETRIES = 40;
inline constexpr double _BUSY_BACKOFF_SEC = 0.05;
inline constexpr double TUNNEL_FINDER_DEFAULT_TIMEOUT_SEC = 10.0;

// A badge reached through a bridge tunnel. `close` does nothing: the client
// belongs to the management channel's cache.
class _TunnelTarget final : public BadgeDevice {
 public:
  _TunnelTarget(bridge::MgmtClientPtr client_, std::int64_t route_id_, std::int64_t max_blob_)
      : client(std::move(client_)), route_id(route_id_), max_blob(max_blob_) {}
  void close() override {}

  const bridge::MgmtClientPtr client;
  const std::int64_t route_id;
  const std::int64_t max_blob;  // 0 when the route reports none
};

// A route's address as the bridge reports it: raw bytes.
struct MacBytes {
  std::string_view bytes;
};
// True when the route's address names `mac_hex` (upper-case hex without
// separators; the caller normalises it). Bytes match in either byte order;
// text matches with ":" removed, upper-cased; an absent text is "".
bool _mac_matches(MacBytes route_mac, std::string_view mac_hex);
bool _mac_matches(std::optional<std::string_view> route_mac, std::string_view mac_hex);

// The badge serial as MAC text: ":" removed, upper-cased.
std::string mac_hex_of(std::string_view badge_serial);

struct TunnelFinderDeps {
  bridge::MgmtChannel* mgmt = nullptr;           // null: the process's channel
  platform::hid::HidBackend* backend = nullptr;  // the fresh enumeration; null: hidraw
  // A client's route list; empty: the client's cached_routes.
  std::function<devices::RouteList(devices::MgmtHidClient& client, double timeout)> cached_routes;
  const core::Clock* clock = nullptr;  // null: the system clock
  core::Sleeper* sleeper = nullptr;    // null: the system sleeper
};

// One pass's bridge devices, in probing order: the first device of a fresh
// debug-HID enumeration, then each connected bridge's held device. The same
// bridge may appear twice. The first listed device is opened only when no
// connected bridge holds one on its path (that one stands in for it); `fresh`
// receives the freshly opened device (or null); its owner closes it when the
// pass ends.
std::vector<std::shared_ptr<devices::DebugHidDevice>> _bridge_hids(
    const std::shared_ptr<bridge::BridgeService>& bridge_service, const TunnelFinderDeps& deps,
    std::shared_ptr<devices::DebugHidDevice>& fresh);

// (badge serial, seconds) -> _TunnelTarget or null.
using TunnelFinder = std::function<BadgeDevicePtr(const std::string& badge_serial, double timeout_sec)>;
TunnelFinder make_tunnel_device_finder(std::weak_ptr<bridge::BridgeService> bridge_service,
                                       TunnelFinderDeps deps = {});

struct HybridFinderDeps {
  TunnelFinderDeps tunnel;
  badge_fw_push_service::DefaultFinderOptions ctap;
  // In place of _default_device_finder; empty: that one with `ctap`.
  std::function<BadgeDevicePtr(const std::string& badge_serial, double timeout_sec)> ctap_finder;
};
// The tunnel route first (half the budget), then the CTAP HID search (the
// rest, at least 0.5 s); a badge behind a bridge's CTAP proxy only with
// `allow_bridge_proxy`, else it is closed and none is returned.
DeviceFinder make_hybrid_device_finder(std::weak_ptr<bridge::BridgeService> bridge_service,
                                       HybridFinderDeps deps = {});

// ---------------------------------------------------------------- sessions

// The tunnel session whose firmware sub-commands ride out BUSY answers:
// up to _BUSY_RETRIES attempts, _BUSY_BACKOFF_SEC apart. APPLY, which the
// tunnel session sends itself, is not retried.
class _RetryingTunnelFwPushSession : public devices::TunnelFwPushSession {
 public:
  using devices::TunnelFwPushSession::TunnelFwPushSession;
  std::string _send(devices::commands::FwUpdateSubCommand subcmd, std::string_view payload = {},
                    double timeout = 10.0) override;
};

// "fwpush[tunnel]: " + msg at INFO for "info", at WARNING for every other level.
void _on_log(const std::string& level, const std::string& msg);

struct TunnelSessionOptions {
  const core::Clock* clock = nullptr;
  core::Sleeper* sleeper = nullptr;
};
// A retrying tunnel session on the target's client and route; the FIDO gate
// is not used (the tunnel session never waits for it), nor is max_blob.
PushSessionPtr tunnel_fwpush_factory(const BadgeDevicePtr& device, devices::FidoInProgressFn fido_gate,
                                     devices::ProgressCallback on_progress, const TunnelSessionOptions& options = {});
// A tunnel session for a _TunnelTarget, the direct session otherwise.
PushSessionPtr hybrid_fwpush_factory(const BadgeDevicePtr& device, devices::FidoInProgressFn fido_gate,
                                     devices::ProgressCallback on_progress);

// The push service's interface over any firmware push session.
PushSessionPtr wrap_push_session(std::unique_ptr<devices::FwPushSession> session);

}  // namespace talvenor::badge::badge_fw_push_tunnel
