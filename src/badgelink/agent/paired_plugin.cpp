/*
 * Runs the PC's end of a badge pairing and of later ticket sessions, leaving the handshakes to
 * durer_pairing and the relay hand-off to durer_plugin. Frames go out through the caller's
 * transport, where an empty optional means no reply; the end of a pairing comes in through a
 * separate poll function instead. Both paths finish alike: when no signed time reached the badge,
 * _propose offers the PC's clock over the new session. The plug-in keeps the pinned bridge key
 * between calls, so pin_bridge has to come before handoff_relay.
 */
#include "badgelink/agent/paired_plugin.h"

#include <chrono>

#include "badgelink/protocol/messages.h"
#include "core/clock.h"

namespace talvenor::badgelink::paired_plugin {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(core::system_clock().monotonic().time_since_epoch()).count();
}

void system_sleep(double seconds) { core::system_sleeper().sleep_for(std::chrono::duration<double>(seconds)); }

}  // namespace

std::optional<std::int64_t> _propose(session::SecureSession& session, const BadgeTransport& transport,
                                     std::uint64_t t) {
  try {
    return durer_pairing::propose_time(session, transport, t);
  } catch (const BadgeLinkError&) {
    // A refused or lost proposal leaves the badge's clock to its owner; the pairing stands.
    return std::nullopt;
  }
}

PairingResult pair(const BadgeTransport& transport, const std::function<std::optional<Bytes>()>& poll,
                   const Signer& signer, const Bytes& machine_pub, PairOptions options) {
  // The fallback serves only the closing time proposal; DurerPairing is given options.clock as it
  // came, empty or not.
  const NowFunction clock = options.clock ? options.clock : NowFunction(durer_session::system_now);
  const auto monotonic = options.monotonic ? options.monotonic : std::function<double()>(steady_seconds);
  const auto sleep = options.sleep ? options.sleep : std::function<void(double)>(system_sleep);
  durer_pairing::PairingOptions po;
  po.name = options.name;
  po.clock = options.clock;
  po.time_source = options.time_source;
  durer_pairing::DurerPairing ap(signer, machine_pub, std::move(po));

  const std::optional<Bytes> key = transport(ap.hello());
  if (!key) throw StateError("the badge did not answer the pairing hello");
  if (transport(ap.reveal(*key))) throw StateError("the badge answered the reveal");
  // Runs before the deadline is taken, so time spent showing the code does not shorten the wait.
  if (options.on_code) options.on_code(*ap.code, ap.allows);
  // With a timeout of 1.0 and an interval of 0.5 the loop polls at 0 and 0.5 and gives up at 1.0;
  // a timeout of 0 never polls.
  const double end = monotonic() + options.timeout;
  while (monotonic() < end) {
    if (options.cancelled && options.cancelled()) throw PairingTimedOut("the pairing was cancelled on the PC");
    const std::optional<Bytes> done = poll();
    // A frame shorter than two bytes has no type: skipped like any other frame.
    if (done && done->size() >= 2 && (*done)[1] == messages::PAIR_DONE) {
      // finish throws when the badge ended the pairing, and that leaves the loop at once with no
      // further poll.
      PairingResult result = ap.finish(*done);
      if (!ap.brought_time) result.time_proposal = _propose(*result.session, transport, clock());
      return result;
    }
    sleep(options.interval);
  }
  throw PairingTimedOut("the code was not entered on the badge in time");
}

PairedPlugin::PairedPlugin(Signer signer, Bytes machine_pub, Bytes ticket, Bytes k_ticket, PairedOptions options)
    : signer_(std::move(signer)),
      machine_pub_(std::move(machine_pub)),
      ticket_(std::move(ticket)),
      k_ticket_(core::secret_take(k_ticket)),
      clock_(std::move(options.clock)),
      time_source_(std::move(options.time_source)) {}

std::unique_ptr<TicketSession> PairedPlugin::open_session(const BadgeTransport& badge_transport) {
  durer_pairing::TicketOptions o;
  o.clock = clock_;
  o.time_source = time_source_;
  // The stored ticket and key are not moved from, so one plug-in can open further sessions.
  auto sess = std::make_unique<TicketSession>(ticket_, Bytes(k_ticket_.begin(), k_ticket_.end()), signer_, machine_pub_,
                                              std::move(o));
  // A missing answer reaches the session as empty bytes ("frame too short").
  const Bytes msg1 = badge_transport(durer_pairing::session_request()).value_or(Bytes{});
  const Bytes msg3 = badge_transport(sess->handle_msg1(msg1)).value_or(Bytes{});
  sess->handle_msg3(msg3);
  sess->time_proposal.reset();
  if (!sess->brought_time) {
    sess->time_proposal = _propose(*sess->session, badge_transport, clock_ ? clock_() : durer_session::system_now());
  }
  return sess;
}

void PairedPlugin::pin_bridge(ByteView identity_pub) { pinned_bridge_ = Bytes(identity_pub.begin(), identity_pub.end()); }

void PairedPlugin::handoff_relay(TicketSession& sess, const BridgeInstall& install, ByteView route) {
  // A null key stands for "no bridge pinned" and makes _handoff raise StateError.
  durer_plugin::_handoff(pinned_bridge_ ? &*pinned_bridge_ : nullptr, sess.session, sess.session_id, install, route);
}

void PairedPlugin::handoff_relay(PairingResult& result, const BridgeInstall& install, ByteView route) {
  // An empty id becomes none, the form in which _handoff takes a missing session id.
  const std::optional<Bytes> id =
      result.session_id.empty() ? std::nullopt : std::optional<Bytes>(result.session_id);
  durer_plugin::_handoff(pinned_bridge_ ? &*pinned_bridge_ : nullptr, result.session.get(), id, install, route);
}

}  // namespace talvenor::badgelink::paired_plugin
