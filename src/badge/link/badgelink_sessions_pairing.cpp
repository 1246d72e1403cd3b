// Pairing hand-off: a badge paired on the spot through the bridge that relays it,
// the fresh session kept as its live session and its relay key handed to that
// bridge, at the logon screen or from the settings window.

#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/agent/paired_plugin.h"
#include "core/logging.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;
using badgelink::paired_plugin::PairingResult;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

// Outer bound of the relay-key install; the bridge's own confirmation wait
// (2.0 s) ends it sooner.
constexpr double PAIRED_INSTALL_SEC = 5.0;

}  // namespace

// Checks that bridge and badge can pair, drops the old session, pairs, stores the new session and
// then installs the relay key. CannotPair from the checks means that nothing was touched. A later
// error can leave the new session in the table without a relay, so both callers forget it before
// they go on.
std::shared_ptr<PairingResult> State::_pair_and_hand_off(const BadgelinkBridge* transport, const MacArg& mac,
                                                         const PairingCode& on_code,
                                                         const std::function<bool()>& cancelled,
                                                         const std::string& origin) {
  if (!transport) throw CannotPair("the bridge cannot pair");
  auto [hid_device, bridge_id] = transport->badgelink_bridge();
  if (!hid_device) throw bt::BadgeTransportError("the bridge has no HID device");
  ClientPtr client = bt::mgmt_client(*hid_device);
  bt::BridgeRelay relay(client, bridge_id, timing());
  const std::optional<bt::BridgeInfo> info = relay.info(1.0);
  // The wait for the badge's capabilities has a limit of its own, counted from here and
  // independent of the time the pairing itself takes.
  const std::optional<devices::RouteInfo> route =
      _route_with_caps(*client, mac, mono() + CAPS_WAIT_SEC + MIN_HANDOFF_SEC);
  if (!route || !info || !route->supports(bt::TUNNEL_CAP_BADGELINK)) {
    throw CannotPair("the badge or the bridge cannot pair");
  }
  // Taken before the pairing and pinned on the plugin before the install, so the relay key is
  // meant for the bridge that answered here.
  const Bytes identity = bt::BridgeRelay::wrap_key(*info);
  bt::TunnelOptions topts;
  topts.clock = &clock_;
  topts.sleeper = &sleeper_;
  bt::BadgeTunnel tunnel(std::make_unique<bt::BridgeTunnelPath>(client, *route, bt::BUSY_WAIT_SEC, timing()), topts);

  // Only now, with the checks passed: a badge that cannot pair keeps the session it had.
  forget(mac, "a pairing starts");
  std::shared_ptr<PairingResult> result;
  // A pair function from the options replaces the whole exchange; otherwise the tunnel is wrapped
  // for the real one.
  if (options_.pair) {
    result = std::make_shared<PairingResult>(options_.pair(tunnel, mac, on_code, cancelled, origin));
  } else {
    const std::unique_ptr<badgelink_pairing::PairingTunnel> pt = badgelink_pairing::pairing_tunnel(tunnel);
    badgelink_pairing::PairArgs args;
    args.cancelled = cancelled;
    args.origin = origin;
    result = std::make_shared<PairingResult>(badgelink_pairing::pair(*pt, mac, on_code, std::move(args)));
  }

  const Bytes key = bt::bridge_key(*hid_device);
  // The pairing result itself serves as the session, so the badge needs no second handshake. Slot
  // and MAC come from the route the pairing used.
  auto live = std::make_shared<LiveSession>(AgentSession(result), client, key, bridge_id,
                                            std::optional<std::int64_t>(route->slot_id), bt::bytes_of(route->mac),
                                            mono());
  // Stored before the relay key is installed, so the session can already be found while the
  // install is running.
  _put(mac, live);
  const std::shared_ptr<badgelink::paired_plugin::PairedPlugin> plugin =
      options_.handoff_plugin ? options_.handoff_plugin(*result) : badgelink_pairing::handoff_plugin(*result);
  if (!plugin) throw std::runtime_error("no plugin for the pairing's ticket");

  // The install's own deadline bounds the wait for another badge's hand-off.
  const double lock_deadline = mono() + PAIRED_INSTALL_SEC;
  // One lock serves the hand-offs of all badges. The wait is timed, so a slow hand-off elsewhere
  // ends this pairing with an error and does not block it for good.
  if (!_handoff_lock.try_lock_for(real_span(lock_deadline - mono()))) {
    throw bt::BadgeTransportError("the connect budget is spent");
  }
  {
    std::lock_guard held(_handoff_lock, std::adopt_lock);
    // Must come before handoff_relay, which prepares the frame for the install.
    plugin->pin_bridge(identity);
    const badgelink::durer_plugin::BridgeInstall install = [this, &relay](const Bytes& frame) {
      // The deadline is set when the frame is sent: after 2 s spent waiting for the lock, the
      // install still gets its full 5 s.
      return relay.install(frame, mono() + PAIRED_INSTALL_SEC);
    };
    plugin->handoff_relay(*result, install, bt::mac_bytes(mac));
  }
  {
    // The record is in the table already: arrivals read it under _lock.
    std::lock_guard lock(_lock);
    // A bridge without an id, or with an empty one, is noted as "?", so the record still shows
    // that a relay was handed off.
    live->set_relay_to((bridge_id && !bridge_id->empty()) ? *bridge_id : std::string("?"));
  }

  bool remembered = false;
  // The answer only chooses a word in the log line below, so a failed lookup must not undo a
  // pairing that is complete.
  try {
    remembered = options_.remembered ? options_.remembered(mac)
                                     : badgelink_pairing::remembered_until(mac).has_value();
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: pairing listing unavailable");
  }
  log().warning("badgelink: %s paired %s (%s); relay key handed off", mac_text(mac),
                origin == badgelink_pairing::ORIGIN_LOGON ? "at the logon screen" : "from the settings window",
                remembered ? "remembered" : "this session only");
  return result;
}

// Answers nullopt when the connect may go on and a text when it must fail. Pairing that is
// switched off, impossible or failed all ends in _without_sealed_link, which decides whether this
// PC may do without the sealed link.
std::optional<std::string> State::_pair_at_logon(const BadgelinkBridge* transport, const std::string& mac,
                                                 const ShowCode& show_code, const std::function<bool()>& cancelled) {
  try {
    const bool allowed =
        options_.logon_pairing_allowed ? options_.logon_pairing_allowed() : badgelink_pairing::logon_pairing_allowed();
    if (!allowed) return _without_sealed_link(mac, "pairing at the sign-in screen is off");
    // The console's callback takes a second number that the logon screen has no use for, so the
    // lambda drops it. It refers to show_code, which outlives the call.
    _pair_and_hand_off(
        transport, mac, [&show_code](const std::string& code, std::int64_t) { show_code(code); }, cancelled,
        std::string(badgelink_pairing::ORIGIN_LOGON));
  } catch (const CannotPair& e) {
    // Handled apart from other errors because no pairing was begun, so there is no session to
    // forget.
    return _without_sealed_link(mac, e.what());
  } catch (const std::exception& e) {
    // The error may have come after the new session was stored, for instance from the install, so
    // the half-finished session is removed.
    forget(mac, "the pairing did not finish");
    const std::string reason = _reason(e);
    std::optional<std::string> failure = _without_sealed_link(mac, "no pairing (" + reason + ")");
    // No failure text means that the sign-in continues over the legacy relay; this line is then
    // the record of why no pairing came about.
    if (!failure) log().info("badgelink: %s - no pairing (%s); legacy relay", mac, reason);
    return failure;
  }
  return std::nullopt;
}

// Unlike the logon path, this one reports failures by throwing, and it never falls back to the
// legacy relay.
std::shared_ptr<PairingResult> State::pair_from_console(const MacArg& mac, const PairingCode& on_code,
                                                        const std::function<bool()>& cancelled) {
  // The shared pointer is kept for the whole call, since the pairing works with the bare pointer
  // taken from it.
  const std::shared_ptr<BridgeServiceTransport> transport = relay_transport();
  if (!transport) throw std::runtime_error("no bridge to pair through");
  try {
    return _pair_and_hand_off(transport.get(), mac, on_code, cancelled, std::string(badgelink_pairing::ORIGIN_CONSOLE));
  } catch (const CannotPair& e) {
    // Keeps the text but changes the type, so callers need not know CannotPair. It has to stand
    // before the catch-all, which would also forget the session.
    throw std::runtime_error(e.what());
  } catch (...) {
    forget(mac, "the pairing did not finish");
    // Rethrows the original exception, so its type and text reach the settings window unchanged.
    throw;
  }
}

// ---------------------------------------------------------------- process functions

std::shared_ptr<PairingResult> pair_from_console(const MacArg& mac, const PairingCode& on_code,
                                                 const std::function<bool()>& cancelled) {
  return instance().pair_from_console(mac, on_code, cancelled);
}

}  // namespace talvenor::badge::badgelink_sessions
