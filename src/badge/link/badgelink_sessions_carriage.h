#pragma once

// Badge link command carriage: what travels over the live sessions of the
// session table (and over one-off sessions): the path of each exchange, the
// extension APDU carrier, runs of the console's signed commands, single command
// delivery, follow-ups after a session opens, USB sessions, silent links, Find
// and message, the attested status and the clock correction.
//
// Everything runs on its callers' threads except the USB arrivals and the
// follow-ups, which run on the module's spawner. Waits go through the
// carriage's sleeper, so that tests run long patience on a fake clock and the
// ordered stop cuts them short.
//
// Locks, outermost first: a badge's run turn or silent turn, the badge's mutex
// (_badge_lock), a session's lock, then the module's _lock (table work only).
// No lock is held across a console request, a log line or a sleep, except a
// session's lock around the one badge exchange it guards.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "badge/link/badgelink_sessions.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badge/link/badgelink_transport.h"
#include "core/clock.h"
#include "devices/protocol/mgmt_hid_frame.h"

namespace talvenor::devices::fido_hid {
class CtapHidDeviceBase;
}

namespace talvenor::badge::badgelink_sessions {

using TunnelPtr = std::shared_ptr<badgelink_transport::BadgeTunnel>;
using PluginPtr = std::shared_ptr<badgelink::durer_plugin::DurerPlugin>;
using HidDevice = devices::fido_hid::CtapHidDeviceBase;
using HidPtr = badgelink_transport::HidDevicePtr;
using CommandList = std::vector<std::pair<std::string, std::optional<Bytes>>>;
// One frame to the badge and its answer, as the plug-ins take it.
using FrameFn = std::function<std::optional<Bytes>(const Bytes&)>;

inline constexpr double USB_SESSION_TIMEOUT_SEC = 8.0;
inline constexpr double RUN_TIMEOUT_SEC = 8.0;
inline constexpr double DELIVER_TIMEOUT_SEC = 15.0;
inline constexpr double CONNECT_TIMEOUT_SEC = 15.0;
inline constexpr double SILENT_TIMEOUT_SEC = 15.0;
inline constexpr double NOTIFY_TIMEOUT_SEC = 15.0;
inline constexpr double RENEWAL_TIMEOUT_SEC = 8.0;
inline constexpr double ROUTE_MAX_AGE_SEC = 0.25;
inline constexpr double QUIET_POLL_SEC = 1.0;
inline constexpr double SILENT_POLL_SEC = 0.3;
inline constexpr std::uint8_t MGMT_RELEASE_CODE = 0x48;

// Find and message refusals; the text is meant for the user.
class NotifyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one run (or one exchange) carries a badge's commands through.
// Carriers compare by address.
struct _Carrier {
  AgentSession sess;
  std::shared_ptr<std::timed_mutex> lock;  // a live session's own lock, or a new one
  std::function<TunnelPtr()> tunnel;       // none: the session can no longer be reached
  std::function<void(const std::string& why)> lost;
};
using CarrierPtr = std::shared_ptr<_Carrier>;

// The plug-in operations the carriage makes. Empty members take the real
// plug-ins' (tests put fakes in).
struct AgentOps {
  std::function<Bytes(const AgentSession&)> owner_pub;  // peer credential's subject
  // (receipt result, reply); CommandRefused when the badge refuses.
  std::function<std::pair<Bytes, Bytes>(const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes& command)>
      run_command;
  std::function<Bytes(const PluginPtr&, const AgentSession&, const FrameFn&)> command_challenge;
  std::function<Bytes(const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes& apdu)> ext_apdu;
  std::function<bool(const Plugin&, const AgentSession&)> membership_needs_renewal;
  std::function<void(const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes& membership)>
      renew_membership;
  // The signed status bytes.
  std::function<Bytes(const PluginPtr&, const AgentSession&, const FrameFn&, const Bytes& nonce)> attest_status;
  std::function<bool(const PluginPtr&)> can_correct_clock;
  std::function<std::string(const PluginPtr&, const AgentSession&, const FrameFn&)> correct_clock;
  std::function<std::int64_t(const AgentSession&, const FrameFn&, std::int64_t seconds, std::int64_t flags)> find;
  std::function<std::int64_t(const AgentSession&, const FrameFn&, std::int64_t msg_id, const std::string& text,
                             bool needs_ack, bool urgent)>
      show_message;
};

// Everything outside the module the carriage calls. Empty members take the
// process's own (the transport, the console client, the bridge channel).
struct CarriageDeps {
  // ---- transport
  std::function<bool(const MacArg&)> on_usb;
  std::function<std::vector<Bytes>()> usb_badges;
  std::function<bool(const MacArg&)> usb_was_busy;
  std::function<TunnelPtr(const MacArg&)> badge_transport_for;
  std::function<TunnelPtr(const MacArg&, double frame_timeout)> usb_transport_for;
  std::function<TunnelPtr(const MacArg&)> silent_transport_for;
  std::function<std::vector<badgelink_transport::BridgePair>()> connected_bridges;
  std::function<ClientPtr(const HidDevice*)> mgmt_client;
  std::function<Bytes(const HidDevice*)> bridge_key;
  // The bridge's route list, a cached one accepted up to `max_age` old.
  std::function<std::vector<devices::RouteInfo>(const ClientPtr&, double max_age, double timeout)> routes;
  std::function<std::optional<badgelink_transport::BridgeInfo>(const ClientPtr&, const std::optional<std::string>&,
                                                               double timeout)>
      relay_info;
  std::function<TunnelPtr(const ClientPtr&, const devices::RouteInfo&, double frame_timeout)> bridge_tunnel;
  // ---- a bridge's silent-link slots; `wire` is the address in the bridges' order
  std::function<std::optional<devices::SlotInfo>(const HidPtr&, const Bytes& wire)> find_silent_slot;
  std::function<std::optional<devices::SlotInfo>(const HidPtr&, const Bytes& wire)> find_silent_request;
  std::function<bool(const HidPtr&, const Bytes& wire)> request_silent;
  // ---- console
  std::function<std::pair<CommandList, Bytes>(const Bytes& owner_pub)> fetch_commands;
  std::function<Bytes(const std::string& command_id, const Bytes& nonce)> sign_command_from_qdm;
  std::function<void(const std::string& command_id, const std::optional<Bytes>& reply,
                     std::optional<std::int64_t> sw)>
      command_result_to_qdm;
  std::function<Bytes(const Bytes& owner_pub)> membership_from_qdm;
  std::function<Json(const Bytes& owner_pub, const Bytes& nonce, const Bytes& signed_status)> status_to_qdm;
  std::function<PluginPtr()> current;  // the machine's plug-in
  // ---- the session module's own steps that other files build; empty: not available
  std::function<AgentSession(const Plugin&, badgelink_transport::BadgeTunnel&, const MacArg&)> open;  // State::_open
  // The relay-key hand-off through `bridge`: its outcome word; HandoffSkipped when it
  // does not apply. Empty: every hand-off is skipped.
  std::function<std::string(const Plugin&, BridgeServiceTransport& bridge, const MacArg&, double deadline,
                            bool reuse, bool followups)>
      handoff;
  std::function<bool()> remembers_a_badge;  // empty: no remembered pairing
  // Reads the bound bridge service's connected badges (which tells the arrivals
  // of them) and gives the transport it read through; none without a bridge.
  std::function<std::shared_ptr<BridgeServiceTransport>()> read_bridge_links;
  std::function<void(const MacArg&, const std::string& where)> retired_seen;
  std::function<void(const Plugin&, const MacArg&, const std::exception&)> ticket_refused;
  // Over the tunnel on which an open just failed: a receipt its probe took is there.
  std::function<void(const MacArg&, badgelink_transport::BadgeTunnel& open)> collect_late_release;
  // ---- the logon connect service's CTAP-quiet window; empty: never waited for
  std::function<bool()> ctap_quiet_active;
  // ---- a 32-bit draw of the kernel's random source
  std::function<std::uint32_t()> random32;
  AgentOps agent;
};

// The console's reply to an attested status, read: flags, the clock finding
// (`anomalies`, and `skew_sec` and `clock_epoch` when they are integers) and
// whether a clock correction is called for. std::invalid_argument for a reply
// that is no object, anomalies that are not a list of texts, or clock flags that
// do not read as an integer.
struct ClockRead {
  std::int64_t flags = 0;
  Json finding = Json::object();
  std::vector<std::string> anomalies;
  bool wanted() const;  // "clock" among the anomalies, or flags set
};
ClockRead clock_finding(const Json& reply, double now_unix);

// An APDU's instruction byte for log lines: its second byte, or 0.
int instruction_byte(const Bytes& apdu) noexcept;

// One carry attempt's result (the run's state machine).
struct CarryResult {
  std::string state;  // "done", "busy", "skip", "stop"
  std::optional<Bytes> command;
  std::optional<Bytes> reply;       // "done": the badge ran it
  std::optional<std::int64_t> sw;   // "done": the badge refused it
  std::string busy_reason;          // "busy"
  TunnelPtr tunnel;                 // "done"
};

class Carriage {
 public:
  // `clock` gives the wall time of the clock finding (the system clock when null);
  // `sleeper` every pause (a sleeper that the ordered stop interrupts when null).
  explicit Carriage(State& state, CarriageDeps deps = {}, const core::Clock* clock = nullptr,
                    core::Sleeper* sleeper = nullptr);
  Carriage(const Carriage&) = delete;
  Carriage& operator=(const Carriage&) = delete;

  State& state() noexcept { return st_; }
  // Cuts every pause and every wait for a run turn short from now on.
  void stop();
  // The logon connect service's CTAP-quiet window, set by the composition root.
  void set_ctap_quiet_active(std::function<bool()> query);

  // ---- paths and the extension APDU carrier
  TunnelPtr _tunnel_for(const LivePtr& live, const MacArg& mac, const ClientPtr& client, double timeout);
  std::optional<Bytes> run_ext_apdu(const PluginPtr& plugin, const LivePtr& live, const MacArg& mac,
                                    const Bytes& apdu, const ClientPtr& client = nullptr,
                                    double timeout = USB_SESSION_TIMEOUT_SEC);
  std::function<std::optional<Bytes>(const Bytes&)> carrier_for(const HidDevice* hid_device, const MacArg& mac,
                                                                double timeout = USB_SESSION_TIMEOUT_SEC);

  // ---- signed command runs, attested status
  CarrierPtr of_live(const LivePtr& live, const MacArg& mac, double timeout);
  std::int64_t _run_commands(const PluginPtr& plugin, const MacArg& mac, const CarrierPtr& carrier, double timeout);
  std::int64_t _run_commands_now(const PluginPtr& plugin, const MacArg& mac, const CarrierPtr& carrier,
                                 double timeout);
  CarryResult carry(const PluginPtr& plugin, const CarrierPtr& carrier, const std::string& tag,
                    const std::string& command_id, const std::optional<Bytes>& command, double timeout,
                    bool& released);
  void _report(const std::string& command_id, const std::string& tag, const std::optional<Bytes>& reply,
               std::optional<std::int64_t> sw);
  std::optional<Json> attest_status(const PluginPtr& plugin, const MacArg& mac, const LivePtr& live,
                                    const Bytes& nonce, double timeout = RUN_TIMEOUT_SEC);
  std::optional<Json> _attest(const PluginPtr& plugin, const MacArg& mac, const CarrierPtr& carrier,
                              const Bytes& nonce, double timeout);
  std::optional<std::string> _fix_clock(const PluginPtr& plugin, const MacArg& mac, const CarrierPtr& carrier,
                                        double timeout);

  // ---- delivery and live-session runs
  bool deliver_command(const PluginPtr& plugin, const MacArg& mac, const std::string& command_id,
                       const Bytes& command, double timeout = DELIVER_TIMEOUT_SEC);
  std::int64_t run_commands(const PluginPtr& plugin, const MacArg& mac, const LivePtr& live,
                            double timeout = RUN_TIMEOUT_SEC);

  // ---- connect-on-request runs
  std::optional<std::int64_t> run_commands_connected(const PluginPtr& plugin, const MacArg& mac,
                                                     double timeout = CONNECT_TIMEOUT_SEC);
  std::optional<std::int64_t> _run_commands_handed_off(const PluginPtr& plugin, const MacArg& mac, double timeout);

  // ---- follow-ups
  void _schedule_followups(const Plugin& plugin, const MacArg& mac, const LivePtr& live);
  void _followups(const Plugin& plugin, const Bytes& key, const LivePtr& live, bool renew);
  void _wait_quiet();
  bool renew_membership(const PluginPtr& plugin, const MacArg& mac, const LivePtr& live,
                        double timeout = RENEWAL_TIMEOUT_SEC);

  // ---- USB sessions
  LivePtr usb_session(const Plugin& plugin, const MacArg& mac, double timeout = USB_SESSION_TIMEOUT_SEC);
  void usb_changed(const std::string& kind, const std::optional<std::string>& device_id);
  void usb_tick();
  void _usb_arrive(const Bytes& key);
  std::optional<std::int64_t> run_commands_usb(const PluginPtr& plugin, const MacArg& mac,
                                               double timeout = USB_SESSION_TIMEOUT_SEC);

  // ---- silent links
  std::optional<std::int64_t> run_commands_silent(const PluginPtr& plugin, const MacArg& mac,
                                                  double timeout = SILENT_TIMEOUT_SEC,
                                                  double patience = SILENT_PATIENCE_SEC);
  bool hold_silently(const MacArg& mac, double wait = SILENT_CONNECT_WAIT_SEC,
                     double longest = SILENT_CONNECT_LONGEST_SEC, double poll = SILENT_POLL_SEC);

  // ---- Find and message
  std::int64_t notify_paired(const MacArg& mac, const std::string& what, std::int64_t seconds = 30,
                             std::optional<std::int64_t> flags = std::nullopt, const std::string& text = "",
                             std::optional<std::int64_t> msg_id = std::nullopt, bool needs_ack = false,
                             bool urgent = false, double timeout = NOTIFY_TIMEOUT_SEC);

  const CarriageDeps& deps() const noexcept { return deps_; }

 private:
  // True when the pause was cut short by the stop: the caller gives up its wait.
  bool sleep(double seconds);
  bool stopping() const noexcept { return stopping_.load(); }
  // A lock wait of `seconds` of real time that the stop ends (a free lock is taken
  // all the same); true when locked.
  bool lock_unless_stopped(std::timed_mutex& mu, double seconds);
  double wall() const;
  std::shared_ptr<std::timed_mutex> turn_of(std::map<Bytes, std::shared_ptr<std::timed_mutex>>& table,
                                            const Bytes& key);
  // The badge's USB path by the session's route address; none when it is not plugged in.
  TunnelPtr usb_path(const LivePtr& live, double timeout);
  TunnelPtr usb_path(const MacArg& route_mac, double timeout);
  // No session, no arrival under way and no try too recent; call under st_._lock.
  bool due_for_usb(const Bytes& key, double now) const;
  // The default bridge tunnel on the session's own client, reusing the last one when
  // that is exactly what a new one would be.
  TunnelPtr reused_bridge_tunnel(const LivePtr& live, const devices::RouteInfo& route, double timeout);

  State& st_;
  CarriageDeps deps_;
  bool own_routes_;          // deps_.routes is the default reader: read the shared list
  bool own_bridge_tunnels_;  // deps_.bridge_tunnel is the default builder
  mutable std::mutex hooks_mu_;  // guards quiet_ only
  std::function<bool()> quiet_;
  const core::Clock& clock_;
  std::atomic<bool> stopping_{false};  // set by stop(), whichever sleeper pauses
  std::unique_ptr<core::StopSignal> own_stop_;
  std::unique_ptr<core::SignalSleeper> own_sleeper_;
  core::Sleeper& sleeper_;
};

// A lock wait of `seconds` (never negative).
bool try_lock_s(std::timed_mutex& mu, double seconds);

// The process's carriage, over the process's session table.
Carriage& carriage();
// At the ordered stop, before the module's threads are joined: cuts waits short.
void stop_carriage();

// ---- the process's entry points
// The follow-ups after a relay-key hand-off or a USB arrival opened `live`.
void _schedule_followups(const Plugin& plugin, const MacArg& mac, const LivePtr& live);
void usb_changed(const std::string& kind, const std::optional<std::string>& device_id);
void usb_tick();
bool deliver_command(const PluginPtr& plugin, const MacArg& mac, const std::string& command_id,
                     const Bytes& command, double timeout = DELIVER_TIMEOUT_SEC);
std::function<std::optional<Bytes>(const Bytes&)> carrier_for(const HidDevice& hid_device, const MacArg& mac,
                                                              double timeout = USB_SESSION_TIMEOUT_SEC);
std::optional<std::int64_t> run_commands(const PluginPtr& plugin, const MacArg& mac);
std::optional<std::int64_t> run_commands_usb(const PluginPtr& plugin, const MacArg& mac);
std::optional<std::int64_t> run_commands_silent(const PluginPtr& plugin, const MacArg& mac);
std::optional<std::int64_t> run_commands_connected(const PluginPtr& plugin, const MacArg& mac);
bool hold_silently(const MacArg& mac);
std::int64_t notify_paired(const MacArg& mac, const std::string& what, std::int64_t seconds = 30,
                           std::optional<std::int64_t> flags = std::nullopt, const std::string& text = "",
                           std::optional<std::int64_t> msg_id = std::nullopt, bool needs_ack = false,
                           bool urgent = false);

}  // namespace talvenor::badge::badgelink_sessions
