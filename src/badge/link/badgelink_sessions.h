#pragma once

// Badge link live sessions: the sessions this PC holds open with badges over a
// bridge's tunnel or the badge's USB cable, one per badge, kept in memory only.
// Other folders reach the process's table through the plain functions below.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "badge/link/badgelink_transport.h"
#include "badgelink/agent/durer_pairing.h"
#include "badgelink/agent/durer_session.h"

namespace talvenor::devices::fido_hid_diag {
class CtapHidDevice;
}

namespace talvenor::badge {
class BridgeServiceTransport;

// A connect transport that names the bridge through which a badge's relay key
// is handed off: its HID device and its identifier (none when it has none).
// A transport without one takes no part in hand-offs.
class BadgelinkBridge {
 public:
  virtual ~BadgelinkBridge() = default;
  virtual std::pair<std::shared_ptr<devices::fido_hid_diag::CtapHidDevice>, std::optional<std::string>>
  badgelink_bridge() const = 0;
};
}  // namespace talvenor::badge

namespace talvenor::badge::badgelink_sessions {

using Bytes = badgelink_transport::Bytes;
using MacArg = badgelink_transport::MacArg;
using ClientPtr = badgelink_transport::ClientPtr;

// The open session with a badge: an agent session, a paired-PC ticket session or
// the result of a pairing, which carries its session.
using AgentSession = std::variant<std::shared_ptr<badgelink::durer_session::DurerSession>,
                                  std::shared_ptr<badgelink::durer_pairing::TicketSession>,
                                  std::shared_ptr<badgelink::durer_pairing::PairingResult>>;

// The session identifier of any of them; none when it has none.
std::optional<Bytes> session_id_of(const AgentSession& sess);

// One live session. Shared: holders keep using a record after it left the table;
// records compare by identity only.
struct LiveSession {
  LiveSession(AgentSession sess, ClientPtr client, Bytes bridge_key, std::optional<std::string> bridge_id,
              std::optional<std::int64_t> slot_id, Bytes route_mac, double opened_at,
              std::optional<std::string> relay_to = std::nullopt, bool usb = false);
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  AgentSession sess;
  ClientPtr client;  // none over USB
  Bytes bridge_key;  // empty over USB
  std::optional<std::string> bridge_id;
  std::optional<std::int64_t> slot_id;
  Bytes route_mac;                      // in the route's byte order; the badge key over USB
  // Bridge that holds the relay key, "?" when it has no id. Set once, through
  // set_relay_to under the module's _lock, and never cleared.
  std::optional<std::string> relay_to;
  bool usb = false;
  double opened_at = 0;  // monotonic seconds
  std::timed_mutex lock;  // held for every exchange over `sess`

  // The bridge tunnel last built on `client`, reused while nobody else holds it and it
  // is still as built. A leaf lock guards it; nothing is called under it.
  struct ReusableTunnel {
    std::shared_ptr<badgelink_transport::BadgeTunnel> tunnel;
    const badgelink_transport::BridgeTunnelPath* path = nullptr;
    double frame_timeout = 0;
  };
  std::mutex tunnel_lock;
  ReusableTunnel last_tunnel;
  // The client's route list this session's route was last found on, and the route
  // in it (guarded by tunnel_lock). The lists are immutable: while the client hands
  // out that very list, the route stands found and its slot checked.
  struct CheckedRoute {
    std::shared_ptr<const std::vector<devices::RouteInfo>> routes;  // a devices::RouteList
    const devices::RouteInfo* route = nullptr;
  };
  CheckedRoute checked_route;

  // The first SESSION_PREFIX_LEN bytes of the session id; none without one.
  std::optional<Bytes> session_prefix() const;
  // Sets relay_to; call under the module's _lock.
  void set_relay_to(std::string bridge);
  // relay_to is set; needs no lock, as relay_to is never cleared once set.
  bool relayed() const noexcept { return relayed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> relayed_{false};
};
using LivePtr = std::shared_ptr<LiveSession>;

// The process's table. A `mac` that is not an address is a badge without session.
LivePtr get(const MacArg& mac);
void forget(const MacArg& mac, std::string_view why = {}, const LivePtr& only = nullptr);
void forget_all(std::string_view why = {});
// The bridge transport through which relay keys are handed off outside an arrival.
std::shared_ptr<BridgeServiceTransport> relay_transport();
// Whether the badge's arrival is under way and still within its budget.
bool arrival_pending(const MacArg& mac);
// The logon connect's hand-off: none lets the connect go on, a text fails it.
// `deadline` is wall-clock seconds; a null transport has no bridge to hand off to.
std::optional<std::string> logon_handoff(const BadgelinkBridge* transport, const std::string& mac, double deadline,
                                         bool reuse, const std::function<void(const std::string&)>& show_code = {},
                                         const std::function<bool()>& cancelled = {});
// Why the badge's logon tile is held ("retired", or "not_badgelink" in enforce
// mode); none otherwise and for a text that is not an address.
std::optional<std::string> refused(const MacArg& mac);
// Receives a pairing code and the badge's `allows` number.
using PairingCode = std::function<void(const std::string& code, std::int64_t allows)>;
// Pairs the badge from the settings window over the latest bridge transport and
// hands the fresh session's relay key to that bridge; std::runtime_error "no
// bridge to pair through" without one.
std::shared_ptr<badgelink::durer_pairing::PairingResult> pair_from_console(const MacArg& mac,
                                                                          const PairingCode& on_code,
                                                                          const std::function<bool()>& cancelled = {});
// Polls the badge once for a release receipt the console missed and forwards it
// once; true only when this call forwarded one.
bool collect_late_release(const MacArg& mac, const BadgelinkBridge* transport = nullptr);

}  // namespace talvenor::badge::badgelink_sessions
