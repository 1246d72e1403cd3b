#pragma once

// The state, constants, failures and helpers shared by the files of the badge
// link live-session module. The process's state is `instance()`; tests build
// their own State with fake clocks and look-ups.
//
// Lock order: a badge's mutex from _badge_lock, then _handoff_lock, then _lock.
// _lock is innermost: held only while tables are read or written (no I/O, no
// other lock, no log line under it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "badge/badge_fleet_transport.h"
#include "badge/link/badgelink_sessions.h"
#include "core/clock.h"
#include "core/threads.h"

namespace talvenor::badgelink::durer_plugin {
class DurerPlugin;
}
namespace talvenor::badgelink::paired_plugin {
class PairedPlugin;
}

namespace talvenor::badge::badgelink_sessions {

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.badgelink_sessions";

inline constexpr double MIN_HANDOFF_SEC = 0.3;
inline constexpr double CAPS_WAIT_SEC = 1.5;
inline constexpr double CAPS_POLL_SEC = 0.05;
inline constexpr double ARRIVAL_BUDGET_SEC = 5.0;
inline constexpr double ARRIVAL_RETRY_SEC = 300.0;
inline constexpr double BUSY_RETRY_SEC = 5.0;
inline constexpr double BUSY_PATIENCE_SEC = 40.0;
inline constexpr double CLOCK_REPORT_SEC = 3600.0;
inline constexpr double CLOCK_FIX_SEC = 600.0;
inline constexpr std::pair<int, std::string_view> CLOCK_FLAG_NAMES[] = {
    {1, "needs_fresh"}, {2, "ahead"}, {4, "epoch"}, {8, "jump"}};
inline constexpr double RENEWAL_QUIET_WAIT_SEC = 60.0;
inline constexpr int RESULT_ATTEMPTS = 3;
inline constexpr double SILENT_RETRY_SEC = 2.0;
inline constexpr double SILENT_PATIENCE_SEC = 20.0;
inline constexpr double SILENT_CONNECT_WAIT_SEC = 12.0;
inline constexpr double SILENT_CONNECT_LONGEST_SEC = 25.0;
inline constexpr double SILENT_REASK_MIN_LEFT_SEC = 6.0;

// A relay-key hand-off that did not take place for a reason other than a link failure.
class HandoffSkipped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The badge does not advertise the badge link.
class NotBadgelink : public HandoffSkipped {
 public:
  using HandoffSkipped::HandoffSkipped;
};
// The badge or its bridge cannot pair.
class CannotPair : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a failure is of a class that loses the session (a busy badge included).
bool session_lost_class(const std::exception& exc) noexcept;
// The same, leaving a busy badge out.
bool _session_lost(const std::exception& exc) noexcept;
// "<Class>: <text>", or the bare class name when the text is empty or is that name.
std::string _reason(const std::exception& exc);
// The bridge id a transport serves, or none for an empty one.
std::optional<std::string> _bridge_of(const BridgeServiceTransport* transport);
// Whether the bridge still relays `live`'s very session for the badge on `route`;
// no I/O.
bool _still_relaying(const LiveSession& live, const badgelink_transport::BridgeInfo& info, const Bytes& key,
                     const devices::RouteInfo& route, const MacArg& mac);
// A badge key as 12 lower-case hex digits.
std::string key_hex(const Bytes& key);
// Bytes as two upper-case hex digits each, joined by ":".
std::string colon_text(const Bytes& b);
// Seconds (none below zero) as a span of the real monotonic clock, rounded up:
// waits for a lock are real even where the module's clock is not.
std::chrono::steady_clock::duration real_span(double seconds);
// A badge as its caller named it: the text itself, bytes in hex, "?" for none.
std::string mac_text(const MacArg& mac);

// The plug-in through which this PC speaks with a badge: the machine's, or the
// paired-PC one for that badge, or neither.
struct Plugin {
  std::shared_ptr<badgelink::durer_plugin::DurerPlugin> machine;
  std::shared_ptr<badgelink::paired_plugin::PairedPlugin> paired;
  explicit operator bool() const noexcept { return machine || paired; }
};

using Json = nlohmann::ordered_json;
// Shows a pairing code at the logon screen.
using ShowCode = std::function<void(const std::string& code)>;

// What tells one clock report from another; `anomalies` is null when absent.
struct ClockFinding {
  std::string source;
  std::int64_t flags = 0;
  Json anomalies;
  bool operator==(const ClockFinding&) const = default;
};

// The module's owned threads: at most MAX_THREADS at once, each named THREAD_NAME.
// A body's failure is logged and ends only its own thread.
class Spawner {
 public:
  static constexpr std::size_t MAX_THREADS = 32;
  static constexpr std::string_view THREAD_NAME = "badgelink-followup";

  Spawner() = default;
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // False when full, stopped or the system could not start a thread.
  bool spawn(std::function<void()> body);
  // Stops further starts and joins within `bound`; threads that did not end
  // stay owned. Returns how many still run.
  std::size_t shutdown(std::chrono::steady_clock::duration bound);
  std::size_t running();

 private:
  // Takes the finished threads out; joined by the caller outside mu_.
  std::vector<core::NamedThread> take_finished_locked();

  std::mutex mu_;  // guards threads_ and stopped_
  std::vector<core::NamedThread> threads_;
  bool stopped_ = false;
};

struct StateOptions {
  const core::Clock* clock = nullptr;  // the system clock when null
  core::Sleeper* sleeper = nullptr;    // the system sleeper when null
  // The console client's machine plug-in; empty: the console client's `current`.
  std::function<std::shared_ptr<badgelink::durer_plugin::DurerPlugin>()> current;
  // The pairing service's plug-in for a badge; empty: the pairing service's `plugin_for`.
  std::function<std::shared_ptr<badgelink::paired_plugin::PairedPlugin>(const MacArg&)> plugin_for;
  // The fleet transport's latest bridge transport; empty: `latest_bridge_transport`.
  std::function<std::shared_ptr<BridgeServiceTransport>()> latest_bridge;
  // The console client's event report; empty: the console client's `report`.
  std::function<void(const std::string& change, const Json& fields)> report;
  // The console client's badge link mode; empty: the console client's `mode`.
  std::function<std::string()> mode;
  // Local pairing: on, remembers a badge, requires the sealed link, drops a
  // badge's ticket, writes an audit line; empty: the pairing service's own.
  std::function<bool()> pairing_enabled;
  std::function<bool()> remembers_any;
  std::function<bool()> sealed_required;
  std::function<bool(const MacArg&)> forget_ticket;
  std::function<void(const std::string& text, bool warning)> audit;
  // Hands a late release receipt to the console; empty: the console client's.
  std::function<Json(const Bytes& key, const Bytes& frame)> late_release;
  // The badge's tunnel outside its arrival bridge; empty: the transport's selection.
  std::function<std::unique_ptr<badgelink_transport::BadgeTunnel>(const Bytes& key)> badge_transport_for;
  // Starts a body on a thread of its own; empty: the module's spawner.
  std::function<bool(std::function<void()>)> spawn;
  // The pairing service's pairing flow and its parts; empty: the service's own.
  std::function<badgelink::durer_pairing::PairingResult(badgelink_transport::BadgeTunnel&, const MacArg&,
                                                        const PairingCode&, const std::function<bool()>&,
                                                        const std::string& origin)>
      pair;
  std::function<std::shared_ptr<badgelink::paired_plugin::PairedPlugin>(const badgelink::durer_pairing::PairingResult&)>
      handoff_plugin;
  std::function<bool(const MacArg&)> remembered;
  std::function<bool()> logon_pairing_allowed;
};

class State {
 public:
  explicit State(StateOptions options = {});
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  double mono() const;

  LivePtr get(const MacArg& mac) const;
  // Replaces the badge's record; std::invalid_argument for a bad address.
  void _put(const MacArg& mac, LivePtr live);
  void forget(const MacArg& mac, std::string_view why = {}, const LivePtr& only = nullptr);
  void forget_all(std::string_view why = {});
  std::shared_ptr<std::timed_mutex> _badge_lock(const Bytes& key);
  // Seconds left until `deadline` (monotonic), at most `cap`, at least 0.05.
  double _left(double deadline, double cap) const;
  Plugin _plugin_for(const MacArg& mac) const;
  std::shared_ptr<BridgeServiceTransport> relay_transport() const;

  // The badge's route on the bridge, read afresh until its capabilities are learned
  // (at most CAPS_WAIT_SEC, never into the last MIN_HANDOFF_SEC before `deadline`);
  // what the last read found, or none. Read errors reach the caller.
  std::optional<devices::RouteInfo> _route_with_caps(devices::MgmtHidClient& client, const MacArg& mac,
                                                     double deadline);

  // Runs the plug-in's handshake over `transport` and notes the session's clock
  // conditions; stores nothing. The handshake's failures reach the caller.
  AgentSession _open(const Plugin& plugin, badgelink_transport::BadgeTunnel& transport, const MacArg& mac);
  // The same over any frame carrier.
  AgentSession _open(const Plugin& plugin, const std::function<std::optional<Bytes>(const Bytes&)>& send,
                     const MacArg& mac);
  // One clock anomaly report (a warning and a "badge_clock_desync" event), at most
  // once per badge and finding within CLOCK_REPORT_SEC. `extra` is a JSON object.
  void _report_clock(const MacArg& mac, const std::optional<Bytes>& owner_pub, const std::string& source,
                     std::int64_t flags, const Json& extra = Json::object());

  // ---- relay-key hand-off
  // Opens a session with the badge through the transport's bridge and hands its
  // relay key to that bridge: "reused" or "handed off". `deadline` is monotonic.
  std::string _handoff(const Plugin& plugin, const BadgelinkBridge* transport, const MacArg& mac, double deadline,
                       bool reuse, bool followups = true);
  // Whether the badge's route on the transport's bridge demands the secure relay;
  // false on every error.
  bool _badge_enforces(const BadgelinkBridge* transport, const MacArg& mac);
  // The work that follows a new hand-off.
  void _schedule_followups(const Plugin& plugin, const MacArg& mac, const LivePtr& live);
  // Starts `body` on one of the module's threads; false when it could not start.
  bool _spawn(std::function<void()> body);

  // ---- badge arrivals
  // One reading of the badges on the transport's bridge (colon text to slot name);
  // drops relayed sessions of badges that left, starts arrivals. Never waits.
  void links_changed(const std::shared_ptr<BadgelinkBridge>& transport, const ConnectedBadges* cur);
  // Whether the badge's arrival was scheduled less than ARRIVAL_BUDGET_SEC ago and runs.
  bool arrival_pending(const MacArg& mac) const;
  // The body of one arrival thread.
  void _arrive(const std::shared_ptr<BadgelinkBridge>& transport, const Bytes& key);
  // No relayed session, no arrival under way and no failure too recent; under _lock.
  bool _arrival_due(const Bytes& key, double now) const;
  // Whether local pairing is on and remembers a badge; false when it cannot be asked.
  bool _remembers_a_badge() const;

  // ---- logon hand-off
  // None lets the connect go on; a text fails it. `deadline` is wall-clock seconds.
  std::optional<std::string> logon_handoff(const BadgelinkBridge* transport, const std::string& mac,
                                           double deadline, bool reuse, const ShowCode& show_code = {},
                                           const std::function<bool()>& cancelled = {});
  bool _sealed_required() const;
  std::optional<std::string> _without_sealed_link(const std::string& mac, const std::string& why);
  // Whether `exc` is the badge refusing this PC's pairing ticket; forgets the ticket then.
  bool _ticket_refused(const Plugin& plugin, const MacArg& mac, const std::exception& exc);
  // Pairs the badge through the transport's bridge, keeps the session as its live
  // session and hands its relay key to that bridge. Handles no failure.
  std::shared_ptr<badgelink::durer_pairing::PairingResult> _pair_and_hand_off(const BadgelinkBridge* transport,
                                                                              const MacArg& mac,
                                                                              const PairingCode& on_code,
                                                                              const std::function<bool()>& cancelled,
                                                                              const std::string& origin);
  std::shared_ptr<badgelink::durer_pairing::PairingResult> pair_from_console(
      const MacArg& mac, const PairingCode& on_code, const std::function<bool()>& cancelled = {});
  // Pairs the badge at the logon screen and hands the fresh key off.
  std::optional<std::string> _pair_at_logon(const BadgelinkBridge* transport, const std::string& mac,
                                            const ShowCode& show_code, const std::function<bool()>& cancelled);

  // ---- refusals and late release receipts
  void _retired_seen(const Bytes& key, const std::string& where);
  std::optional<std::string> refused(const MacArg& mac) const;
  // True only when this call handed a release receipt to the console.
  bool collect_late_release(const MacArg& mac, const BadgelinkBridge* transport = nullptr);
  // The same over a tunnel the caller holds (and closes): a receipt its probe took
  // from the badge is there, no longer on the badge.
  bool collect_late_release(const MacArg& mac, badgelink_transport::BadgeTunnel& tunnel);
  std::unique_ptr<badgelink_transport::BadgeTunnel> _tunnel_via(const BadgelinkBridge* transport, const Bytes& key);

  std::string mode() const;

  // ---- tables, guarded by _lock
  mutable std::mutex _lock;
  std::map<Bytes, LivePtr> _live;
  std::map<Bytes, std::shared_ptr<std::timed_mutex>> _badge_locks;
  std::map<Bytes, std::shared_ptr<std::timed_mutex>> _silent_locks;
  std::map<Bytes, std::shared_ptr<std::timed_mutex>> _run_turns;
  std::set<Bytes> _arrivals_busy;
  std::map<Bytes, double> _arrivals_started;
  std::map<Bytes, double> _arrivals_failed;
  std::set<Bytes> _usb_busy;
  std::map<Bytes, double> _usb_tried;
  std::map<Bytes, std::string> _refused;  // "retired" or "not_badgelink"
  std::map<Bytes, std::pair<ClockFinding, double>> _clock_reported;
  std::map<Bytes, double> _clock_fixed;
  std::set<Bytes> _late_releases;  // SHA-256 digests

  // Held while a plug-in hands a session's relay key to a bridge.
  std::timed_mutex _handoff_lock;
  // The transport that reported its links last; written without _lock.
  std::atomic<std::shared_ptr<BridgeServiceTransport>> _relay_transport;

 private:
  const core::Clock& clock_;
  core::Sleeper& sleeper_;
  StateOptions options_;

  badgelink_transport::PathTiming timing() const { return {&clock_, &sleeper_}; }
  // The tunnel's pending answer; none when the poll failed.
  std::optional<Bytes> poll_release(const Bytes& key, badgelink_transport::BadgeTunnel& tunnel);
  // Hands a release receipt to the console once; true when this call did.
  bool forward_release(const Bytes& key, const Bytes& frame);

 public:
  // Declared last, so destroyed first: its threads are joined while everything
  // they use is still there.
  Spawner _spawner;
};

// The process's state.
State& instance();
// The process's own state, whatever a test put in its place.
State& process_instance();
// Puts `replacement` in place of the process's state for its lifetime, as the
// transport's ScopedTransportState does for its own.
class ScopedState {
 public:
  explicit ScopedState(State& replacement);
  ~ScopedState();
  ScopedState(const ScopedState&) = delete;
  ScopedState& operator=(const ScopedState&) = delete;

 private:
  State* previous_;
};
// The fleet transport's links-changed hook, on the process's state.
void links_changed(const std::shared_ptr<BridgeServiceTransport>& transport, const ConnectedPtr& prev,
                   const ConnectedPtr& cur);
// At the ordered stop: joins the module's threads within a bound.
void shutdown();

}  // namespace talvenor::badge::badgelink_sessions
