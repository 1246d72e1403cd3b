// The carriage's collaborators, the path of each exchange over a live session
// and the extension APDU carrier of the badge time and settings sync.

#include <atomic>
#include <chrono>
#include <cmath>
#include <type_traits>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_sessions_carriage.h"
#include "badgelink/agent/durer_notify.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/protocol/errors.h"
#include "bridge/bridge_mgmt_v2.h"
#include "core/bytes.h"
#include "core/logging.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;
namespace bl = badgelink;

namespace {

// Fills in each collaborator the caller left unset, finds a tunnel for one exchange over a live
// session and runs extension APDUs through it. A carrier made by carrier_for holds the plug-in,
// session and client; each call goes to run_ext_apdu, which takes the session's lock, asks
// _tunnel_for for a path and turns failures into an empty answer, dropping the session when the
// failure shows it is lost. The session's own lock covers a whole exchange, while its tunnel_lock
// guards just the remembered route and kept tunnel, for short look-ups and swaps. The free
// functions at the end forward to one process-wide carriage.
core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

// Throws StateError both for a pairing session and for an empty pointer of the right kind. The
// reference is borrowed: it is good only while the AgentSession keeps its shared pointer.
bl::durer_session::DurerSession& durer_of(const AgentSession& sess) {
  const auto* p = std::get_if<std::shared_ptr<bl::durer_session::DurerSession>>(&sess);
  if (!p || !*p) throw bl::StateError("not an organisation session");
  return **p;
}

// Unlike durer_of, accepts both kinds of session, which is why find and show_message use it and
// work from a PC that is only paired. An empty outer pointer, or one without an inner session,
// leaves out null and ends in the StateError below.
bl::session::SecureSession& secure_of(const AgentSession& sess) {
  bl::session::SecureSession* out = nullptr;
  std::visit(
      [&](const auto& s) {
        if (!s) return;
        using T = std::decay_t<decltype(*s)>;
        // The two kinds hold their inner session differently: a pairing result by smart pointer,
        // where get() may give null, the other as a value that must be tested before its address
        // is taken.
        if constexpr (std::is_same_v<T, bl::durer_pairing::PairingResult>) {
          out = s->session.get();
        } else {
          if (s->session) out = &*s->session;
        }
      },
      sess);
  if (!out) throw bl::StateError("no secure session");
  return *out;
}

std::string bytes_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Each operation is filled on its own, so a caller can replace one and keep the rest. The defaults
// that reach the session through durer_of throw StateError when given a pairing session.
void fill_agent_defaults(AgentOps& a) {
  if (!a.owner_pub) {
    a.owner_pub = [](const AgentSession& sess) -> Bytes {
      auto& ds = durer_of(sess);
      if (!ds.peer_cred) throw bl::StateError("the session has no peer credential");
      return ds.peer_cred->subject();
    };
  }
  if (!a.run_command) {
    a.run_command = [](const PluginPtr& p, const AgentSession& s, const FrameFn& f, const Bytes& c) {
      auto [receipt, reply] = p->run_command(durer_of(s), f, c);
      return std::pair<Bytes, Bytes>(receipt.result, reply);
    };
  }
  if (!a.command_challenge) {
    a.command_challenge = [](const PluginPtr& p, const AgentSession& s, const FrameFn& f) {
      return p->command_challenge(durer_of(s), f);
    };
  }
  if (!a.ext_apdu) {
    a.ext_apdu = [](const PluginPtr& p, const AgentSession& s, const FrameFn& f, const Bytes& apdu) {
      return p->ext_apdu(durer_of(s), f, apdu);
    };
  }
  if (!a.membership_needs_renewal) {
    a.membership_needs_renewal = [](const Plugin& p, const AgentSession& s) {
      // Tested before durer_of, so a plug-in without a machine answers false for any kind of
      // session instead of throwing.
      if (!p.machine) return false;
      return p.machine->membership_needs_renewal(durer_of(s));
    };
  }
  if (!a.renew_membership) {
    a.renew_membership = [](const PluginPtr& p, const AgentSession& s, const FrameFn& f, const Bytes& m) {
      p->renew_membership(durer_of(s), f, m);
    };
  }
  if (!a.attest_status) {
    a.attest_status = [](const PluginPtr& p, const AgentSession& s, const FrameFn& f, const Bytes& nonce) {
      return p->attest_status(durer_of(s), f, nonce).second;
    };
  }
  if (!a.can_correct_clock) {
    // A null plug-in reads as unable to correct the clock.
    a.can_correct_clock = [](const PluginPtr& p) { return p && p->can_correct_clock(); };
  }
  if (!a.correct_clock) {
    a.correct_clock = [](const PluginPtr& p, const AgentSession& s, const FrameFn& f) {
      return std::string(bl::badge_clock::value_of(p->correct_clock(durer_of(s), f)));
    };
  }
  if (!a.find) {
    a.find = [](const AgentSession& s, const FrameFn& f, std::int64_t seconds, std::int64_t flags) -> std::int64_t {
      return bl::durer_notify::find(secure_of(s), f, seconds, flags);
    };
  }
  if (!a.show_message) {
    a.show_message = [](const AgentSession& s, const FrameFn& f, std::int64_t msg_id, const std::string& text,
                        bool needs_ack, bool urgent) {
      return bl::durer_notify::show_message(secure_of(s), f, msg_id, std::string_view(text),
                                            bl::notify::MessageOptions{.needs_ack = needs_ack, .urgent = urgent});
    };
  }
}

// The client's shared route list; null reads as empty.
devices::RouteList route_list(const ClientPtr& c, double max_age, double timeout) {
  // In _tunnel_for this lands in the handler for a failed route list, so a missing client leads to
  // the USB fallback there and not to a null dereference.
  if (!c) throw bt::BadgeTransportError("no management client");
  return c->cached_routes({.max_age = max_age, .timeout = timeout});
}

// Several defaults capture the State by reference, so it must outlive the carriage and any copy of
// these functions.
void fill_defaults(CarriageDeps& d, State& st) {
  if (!d.on_usb) d.on_usb = [](const MacArg& m) { return bt::on_usb(m); };
  if (!d.usb_badges) d.usb_badges = [] { return bt::usb_badges(); };
  if (!d.usb_was_busy) d.usb_was_busy = [](const MacArg& m) { return bt::usb_was_busy(m); };
  if (!d.badge_transport_for) {
    d.badge_transport_for = [](const MacArg& m) { return TunnelPtr(bt::badge_transport_for(m)); };
  }
  if (!d.usb_transport_for) {
    d.usb_transport_for = [](const MacArg& m, double ft) { return TunnelPtr(bt::usb_transport_for(m, ft)); };
  }
  if (!d.silent_transport_for) {
    d.silent_transport_for = [](const MacArg& m) { return TunnelPtr(bt::silent_transport_for(m)); };
  }
  if (!d.connected_bridges) d.connected_bridges = [] { return bt::connected_bridges(); };
  // The device is dereferenced here and in bridge_key below, so callers must pass a non-null
  // pointer.
  if (!d.mgmt_client) d.mgmt_client = [](const HidDevice* h) { return bt::mgmt_client(*h); };
  if (!d.bridge_key) d.bridge_key = [](const HidDevice* h) { return bt::bridge_key(*h); };
  if (!d.routes) {
    d.routes = [](const ClientPtr& c, double max_age, double timeout) {
      const devices::RouteList list = route_list(c, max_age, timeout);
      // Copies the shared list into a vector. _tunnel_for avoids this copy by calling route_list
      // itself when the routes were not supplied by the caller.
      return list ? *list : std::vector<devices::RouteInfo>{};
    };
  }
  if (!d.relay_info) {
    d.relay_info = [](const ClientPtr& c, const std::optional<std::string>& id, double timeout) {
      return bt::BridgeRelay(c, id).info(timeout);
    };
  }
  if (!d.bridge_tunnel) {
    d.bridge_tunnel = [](const ClientPtr& c, const devices::RouteInfo& r, double ft) {
      // The frame timeout is fixed when the tunnel is built, so a kept tunnel can serve a later
      // exchange only if that one asks for the same timeout.
      return std::make_shared<bt::BadgeTunnel>(std::make_unique<bt::BridgeTunnelPath>(c, r),
                                               bt::TunnelOptions{.frame_timeout = ft});
    };
  }
  if (!d.find_silent_slot) {
    d.find_silent_slot = [](const HidPtr& h, const Bytes& wire) {
      return bridge::mgmt_channel().find_silent_slot(*h, bytes_text(wire));
    };
  }
  if (!d.find_silent_request) {
    d.find_silent_request = [](const HidPtr& h, const Bytes& wire) {
      return bridge::mgmt_channel().find_silent_request(*h, bytes_text(wire));
    };
  }
  if (!d.request_silent) {
    d.request_silent = [](const HidPtr& h, const Bytes& wire) {
      return bridge::mgmt_channel().request_silent(*h, bytes_text(wire));
    };
  }
  if (!d.fetch_commands) {
    d.fetch_commands = [](const Bytes& owner) {
      // The anchor and its console are looked up at each call, not captured when the carriage is
      // built; the other console defaults below do the same.
      return badgelink_durer::process_anchor().console().fetch_commands(owner);
    };
  }
  if (!d.sign_command_from_qdm) {
    d.sign_command_from_qdm = [](const std::string& id, const Bytes& nonce) {
      return badgelink_durer::process_anchor().console().sign_command_from_qdm(id, nonce);
    };
  }
  if (!d.command_result_to_qdm) {
    d.command_result_to_qdm = [](const std::string& id, const std::optional<Bytes>& reply,
                                 std::optional<std::int64_t> sw) {
      badgelink_durer::process_anchor().console().command_result_to_qdm(id, reply, sw);
    };
  }
  if (!d.membership_from_qdm) {
    d.membership_from_qdm = [](const Bytes& owner) {
      return badgelink_durer::process_anchor().console().membership_from_qdm(owner);
    };
  }
  if (!d.status_to_qdm) {
    d.status_to_qdm = [](const Bytes& owner, const Bytes& nonce, const Bytes& signed_status) {
      return badgelink_durer::process_anchor().console().status_to_qdm(owner, nonce, signed_status);
    };
  }
  if (!d.current) d.current = [] { return badgelink_durer::current(); };
  if (!d.open) {
    d.open = [&st](const Plugin& p, bt::BadgeTunnel& t, const MacArg& m) { return st._open(p, t, m); };
  }
  if (!d.handoff) {
    d.handoff = [&st](const Plugin& p, BridgeServiceTransport& bridge, const MacArg& m, double deadline, bool reuse,
                      bool followups) { return st._handoff(p, &bridge, m, deadline, reuse, followups); };
  }
  if (!d.retired_seen) {
    d.retired_seen = [&st](const MacArg& m, const std::string& where) { st._retired_seen(bt::mac_key(m), where); };
  }
  if (!d.ticket_refused) {
    d.ticket_refused = [&st](const Plugin& p, const MacArg& m, const std::exception& e) {
      (void)st._ticket_refused(p, m, e);
    };
  }
  if (!d.collect_late_release) {
    d.collect_late_release = [&st](const MacArg& m, bt::BadgeTunnel& open) {
      (void)st.collect_late_release(m, open);
    };
  }
  if (!d.read_bridge_links) {
    d.read_bridge_links = []() -> std::shared_ptr<BridgeServiceTransport> {
      const bt::TransportState& ts = bt::state();
      // The state holds the service weakly. Locking it gives a strong handle for the work below,
      // or null when the service is gone, which is answered as no transport.
      std::shared_ptr<bridge::BridgeService> service = ts.bridge_service.load().lock();
      if (!service) return nullptr;
      auto transport = BridgeServiceTransport::create(
          service, TransportDeps{.clock = ts.clock, .sleeper = ts.sleeper, .mgmt = ts.mgmt});
      if (!transport->available()) return nullptr;
      (void)transport->connected_macs();
      return transport;
    };
  }
  if (!d.remembers_a_badge) {
    // The state's own check: the pairing switch first, then a kept ticket.
    d.remembers_a_badge = [&st] { return st._remembers_a_badge(); };
  }
  if (!d.random32) {
    d.random32 = [] {
      std::uint8_t b[4];
      core::random_bytes(b);
      // Big-endian: bytes 01 02 03 04 give 0x01020304. The casts come before the shifts because a
      // byte promotes to signed int, where a top byte of 0x80 or more would be shifted into the
      // sign bit.
      return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
             static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    };
  }
  fill_agent_defaults(d.agent);
}

}  // namespace

bool try_lock_s(std::timed_mutex& mu, double seconds) {
  // A free lock is taken without reading the clock for a deadline it will not need.
  if (mu.try_lock()) return true;
  // Written as a negated comparison so that NaN is refused along with zero and negatives: all of
  // them get just the single try above.
  if (!(seconds > 0)) return false;
  // The cap keeps the deadline arithmetic in range: 1e9 seconds is 1e18 nanoseconds, below the
  // 64-bit limit of about 9.2e18, while an infinite wait would not convert.
  return mu.try_lock_for(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

// The second byte of an APDU is its instruction: 80 CA 00 00 gives 0xCA. Empty and one-byte input
// give 0, so a 0 does not prove the byte was there.
int instruction_byte(const Bytes& apdu) noexcept { return apdu.size() > 1 ? apdu[1] : 0; }

// own_routes_ and own_bridge_tunnels_ record which collaborators were left unset, so they have to
// be read after deps_ is moved in and before fill_defaults runs; afterwards every slot looks
// supplied. The private stop signal and sleeper exist only when no sleeper was passed.
Carriage::Carriage(State& state, CarriageDeps deps, const core::Clock* clock, core::Sleeper* sleeper)
    : st_(state),
      deps_(std::move(deps)),
      own_routes_(!deps_.routes),
      own_bridge_tunnels_(!deps_.bridge_tunnel),
      clock_(clock ? *clock : core::system_clock()),
      own_stop_(sleeper ? nullptr : std::make_unique<core::StopSignal>(clock_)),
      own_sleeper_(sleeper ? nullptr : std::make_unique<core::SignalSleeper>(*own_stop_)),
      sleeper_(sleeper ? *sleeper : *own_sleeper_) {
  fill_defaults(deps_, st_);
  quiet_ = deps_.ctap_quiet_active;
}

// The flag is set before the signal, so a sleeper woken by it already finds the carriage stopping.
// With a supplied sleeper there is no signal to raise, and only the flag is set.
void Carriage::stop() {
  stopping_.store(true);
  if (own_stop_) own_stop_->request_stop();
}

// False means either a stop or a wait that ran out; a caller that needs to know which must ask
// stopping().
bool Carriage::lock_unless_stopped(std::timed_mutex& mu, double seconds) {
  if (mu.try_lock()) return true;  // a free turn is taken, stop or not: only the wait is cut
  // Short slices: a timed mutex cannot be woken, so the stop is looked at between them.
  constexpr auto SLICE = std::chrono::milliseconds(50);
  // Measured on the real steady clock, not on clock_, because the mutex wait itself runs in real
  // time even when the carriage was given another clock.
  const auto end = std::chrono::steady_clock::now() + real_span(seconds);
  for (;;) {
    if (stopping()) return false;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // The last slice is cut to what is left: a real wait of 120 ms is tried as about 50, 50 and 20
    // ms, so a stop is noticed within roughly one slice.
    if (mu.try_lock_for(std::min<std::chrono::steady_clock::duration>(left, SLICE))) return true;
  }
}

// Returns true without sleeping when a stop has already been asked for; otherwise the answer is
// the sleeper's own.
bool Carriage::sleep(double seconds) {
  if (stopping()) return true;
  // Negative waits become zero, and rounding up keeps a tiny positive wait from turning into none:
  // 0.25 s gives 250000000, and a tenth of a nanosecond gives 1.
  const double ns = std::ceil(std::max(0.0, seconds) * 1e9);
  return sleeper_.sleep_for(core::Clock::Duration(static_cast<core::Clock::Duration::rep>(ns)));
}

// Seconds since the epoch with their fraction, read from the carriage's clock_, so a supplied
// clock governs this value too.
double Carriage::wall() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

// The first request for a key creates its mutex and later ones get the same one. The state's lock
// covers only the look-up; the caller waits on the returned mutex after it is released, and the
// shared handle keeps that mutex alive whatever happens to the table entry.
std::shared_ptr<std::timed_mutex> Carriage::turn_of(std::map<Bytes, std::shared_ptr<std::timed_mutex>>& table,
                                                    const Bytes& key) {
  std::lock_guard lock(st_._lock);
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}

// ---------------------------------------------------------------- paths

TunnelPtr Carriage::usb_path(const LivePtr& live, double timeout) { return usb_path(MacArg(live->route_mac), timeout); }

TunnelPtr Carriage::usb_path(const MacArg& route_mac, double timeout) {
  return deps_.usb_transport_for(route_mac, timeout);
}

namespace {

// The tunnel kept in `last` when nobody else holds it and it is exactly what a new
// one on `route` with `timeout` would be; call under the session's tunnel_lock.
TunnelPtr reusable(const LiveSession::ReusableTunnel& last, const devices::RouteInfo& route, double timeout) {
  // Copying the handle raises its count with an acquiring step, which orders the
  // last other holder's use (released as it dropped its handle) before this reuse.
  // A count of two: only this slot and this copy hold the tunnel, and no one can
  // take it but through this lock.
  TunnelPtr copy = last.tunnel;
  if (!copy || copy.use_count() != 2) return nullptr;
  const bt::BadgeTunnel& t = *copy;
  // The remembered path is dereferenced only after it proves to be the tunnel's present path. If
  // the tunnel has changed paths since, the pointer may be stale, and the comparison stops before
  // using it.
  const auto* held =
      t.path() == last.path && last.path->route() ? std::get_if<devices::RouteInfo>(&*last.path->route()) : nullptr;
  // A new tunnel would have none of these leftovers: a relink hook, a bridge id, a kept receipt or
  // a timed-out claim would carry one exchange's state into the next. A changed route or timeout
  // rules reuse out as well.
  if (held && *held == route && last.frame_timeout == timeout && !t.relink && !t.bridge_id &&
      !t.has_kept_receipt() && !t.claim_timed_out())
    return copy;
  return nullptr;
}

}  // namespace

// The tunnel is built between two short lock sections, so tunnel_lock is not held during the
// build. Two callers may therefore both build one; the later swap wins the slot, and each keeps
// its own handle.
TunnelPtr Carriage::reused_bridge_tunnel(const LivePtr& live, const devices::RouteInfo& route, double timeout) {
  LiveSession::ReusableTunnel& last = live->last_tunnel;
  {
    std::lock_guard guard(live->tunnel_lock);
    if (TunnelPtr copy = reusable(last, route, timeout)) return copy;
  }
  TunnelPtr fresh = deps_.bridge_tunnel(live->client, route, timeout);
  // Only a tunnel over a BridgeTunnelPath can be compared with a route later. For any other, or
  // for null, the slot is emptied and the fresh tunnel serves this exchange alone.
  const auto* path = fresh ? dynamic_cast<const bt::BridgeTunnelPath*>(fresh->path()) : nullptr;
  LiveSession::ReusableTunnel replaced{path ? fresh : nullptr, path, timeout};
  {
    std::lock_guard guard(live->tunnel_lock);
    std::swap(last, replaced);
  }
  return fresh;  // the one replaced goes here, outside the lock
}

// Null means no path for this exchange, not always a lost session. The session is forgotten when
// its badge left USB, its route or slot changed, or the bridge lost its relay key; a failed
// question to the bridge leaves it in place.
TunnelPtr Carriage::_tunnel_for(const LivePtr& live, const MacArg& mac, const ClientPtr& client, double timeout) {
  // A session opened over USB never moves to a bridge: without its USB path it is dropped.
  if (live->usb) {
    TunnelPtr path = usb_path(live, timeout);
    if (!path) st_.forget(mac, "its badge left this PC's USB", live);
    return path;
  }
  devices::RouteList routes;
  try {
    // Reading routes may use at most 2 seconds of the exchange's time: a timeout of 10 gives 2,
    // one of 0.5 stays 0.5.
    const double t = std::min(timeout, 2.0);
    routes = own_routes_ ? route_list(client, ROUTE_MAX_AGE_SEC, t)
                         : std::make_shared<const std::vector<devices::RouteInfo>>(
                               deps_.routes(client, ROUTE_MAX_AGE_SEC, t));
  } catch (const std::exception& e) {
    log().debug("badgelink: route list for %s failed: %s", key_hex(bt::mac_key(mac)), std::string(e.what()));
    // An unreadable list does not show that the link is gone, so the session stays and USB is
    // tried if the badge is there.
    return deps_.on_usb(MacArg(live->route_mac)) ? usb_path(live, timeout) : nullptr;
  }
  // The default bridge tunnel on the session's own client is kept for the next exchange.
  const bool keeps = own_bridge_tunnels_ && client && client == live->client;
  // The same shared list as last time: the route found on it then, and (one look-up
  // under one lock) the kept tunnel when it can be reused.
  const devices::RouteInfo* route = nullptr;
  TunnelPtr kept;
  if (own_routes_ && routes) {
    std::lock_guard guard(live->tunnel_lock);
    // Equal pointers mean the very same list, so the remembered route still points into living
    // memory and had its slot checked when it was stored. Supplied routes are wrapped in a new
    // list on each call, so they skip this shortcut.
    if (live->checked_route.routes == routes) {
      route = live->checked_route.route;
      if (keeps) kept = reusable(live->last_tunnel, *route, timeout);
    }
  }
  if (!route) {
    route = bt::find_route(routes.get(), MacArg(live->route_mac));
    // Wrapping the slot in an optional makes a session without a slot fail too: with slot 2
    // stored, route slot 2 passes, while slot 3, or no stored slot at all, forgets the session.
    if (!route || std::optional<std::int64_t>(route->slot_id) != live->slot_id) {
      st_.forget(mac, "link lost or slot changed", live);
      return nullptr;
    }
    if (own_routes_) {
      // The list is stored beside the route because the route points into it. Being declared
      // before the guard, this object releases the previous list after the lock is gone.
      LiveSession::CheckedRoute checked{routes, route};
      std::lock_guard guard(live->tunnel_lock);
      std::swap(live->checked_route, checked);
    }
  }
  if (live->relayed()) {
    std::optional<bt::BridgeInfo> info;
    try {
      info = deps_.relay_info(client, live->bridge_id, std::min(timeout, 1.0));
    } catch (const bt::BadgeTransportError&) {
      // The bridge could not be asked, which proves nothing about its key: this exchange has no
      // path but the session stays. Other exception types pass on to the caller.
      return nullptr;
    }
    // A bridge with no relay information, or with another session's prefix, cannot carry this
    // session's frames any more.
    if (!info || info->session_prefix != live->session_prefix()) {
      st_.forget(mac, "the bridge no longer holds its relay key", live);
      return nullptr;
    }
  }
  // USB wins over the bridge for the exchange, but only after the route and relay checks, so it
  // does not rescue a session that failed them.
  if (TunnelPtr usb = usb_path(live, timeout)) return usb;
  if (kept) return kept;
  if (keeps) return reused_bridge_tunnel(live, *route, timeout);
  // Reached with a supplied tunnel maker or a client other than the session's own; the result is
  // not kept for reuse.
  return deps_.bridge_tunnel(client, *route, timeout);
}

// ---------------------------------------------------------------- extension APDUs

std::optional<Bytes> Carriage::run_ext_apdu(const PluginPtr& plugin, const LivePtr& live, const MacArg& mac,
                                            const Bytes& apdu, const ClientPtr& client, double timeout) {
  // The timeout bounds this wait and is then handed to the path as well, so a whole call can last
  // longer than one timeout. A session still busy gives the same empty answer as a failure.
  if (!try_lock_s(live->lock, timeout)) return std::nullopt;
  // Adopts the mutex already locked above and releases it on every way out, including the handlers
  // below, where forget runs with it still held.
  std::unique_lock held(live->lock, std::adopt_lock);
  const Bytes key = bt::mac_key(mac);
  // Only a failure's log line names the badge in hex: nothing is spent on it otherwise.
  const auto tag = [&key] { return key_hex(key); };
  const int ins = instruction_byte(apdu);
  // Handlers are tried in order, so the narrow ones must stay above the general BadgeLinkError: a
  // missing scope or a busy badge has to leave the session in place.
  try {
    TunnelPtr path = _tunnel_for(live, mac, client ? client : live->client, timeout);
    if (!path) return std::nullopt;
    // The local handle keeps the tunnel alive through the exchange. Dropping it on return brings
    // the use count back down, which is what lets the next exchange reuse a kept tunnel.
    return deps_.agent.ext_apdu(plugin, live->sess, bt::as_transport(*path), apdu);
  } catch (const bl::ScopeDenied& e) {
    log().info("badgelink: %s: INS 0x%02x needs a scope this machine's credential lacks (%s)", tag(), ins,
               _reason(e));
  } catch (const bt::BadgeBusy& e) {
    log().info("badgelink: %s: badge busy (%s); INS 0x%02x not now, the session stays", tag(), _reason(e), ins);
  } catch (const bl::BadgeLinkError& e) {
    // Only errors classed as losing the session drop it; any other refusal is logged and the next
    // APDU may use the same session.
    if (session_lost_class(e)) {
      st_.forget(mac, "management failed: " + _reason(e), live);
    } else {
      log().info("badgelink: %s: INS 0x%02x refused over the session (%s)", tag(), ins, _reason(e));
    }
  } catch (const std::exception& e) {
    log().log_exception(core::logging::WARNING, "badgelink: management over the session with %s crashed", tag());
    st_.forget(mac, "management crashed", live);
  }
  return std::nullopt;
}

// Gives an empty function when there is no plug-in, no live session, or the device is not the
// session's bridge, so test the result before calling it.
std::function<std::optional<Bytes>(const Bytes&)> Carriage::carrier_for(const HidDevice* hid_device,
                                                                        const MacArg& mac, double timeout) {
  PluginPtr plugin = deps_.current();
  if (!plugin) return {};
  LivePtr live = st_.get(mac);
  if (!live) return {};
  ClientPtr client;
  try {
    // A session belongs to the bridge it was made through; a client on another bridge must not be
    // paired with it.
    if (deps_.bridge_key(hid_device) != live->bridge_key) return {};
    client = deps_.mgmt_client(hid_device);
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: no client for the session's bridge");
    return {};
  }
  // Plug-in, session and client are held by value and stay alive with the carrier, but the
  // carriage is a bare pointer and must outlive it. A session opened later for the same badge is
  // not picked up.
  return [this, plugin, live, mac, client, timeout](const Bytes& apdu) {
    return run_ext_apdu(plugin, live, mac, apdu, client, timeout);
  };
}

// ---------------------------------------------------------------- the process's carriage

Carriage& carriage() {
  // Bound to the process's own state, never to a test's replacement.
  static Carriage c(process_instance());
  return c;
}

// Goes through carriage(), so it builds the process's carriage if nothing has used it yet.
void stop_carriage() { carriage().stop(); }

void _schedule_followups(const Plugin& plugin, const MacArg& mac, const LivePtr& live) {
  carriage()._schedule_followups(plugin, mac, live);
}

void usb_changed(const std::string& kind, const std::optional<std::string>& device_id) {
  carriage().usb_changed(kind, device_id);
}
void usb_tick() { carriage().usb_tick(); }
bool deliver_command(const PluginPtr& plugin, const MacArg& mac, const std::string& command_id,
                     const Bytes& command, double timeout) {
  return carriage().deliver_command(plugin, mac, command_id, command, timeout);
}
std::function<std::optional<Bytes>(const Bytes&)> carrier_for(const HidDevice& hid_device, const MacArg& mac,
                                                              double timeout) {
  return carriage().carrier_for(&hid_device, mac, timeout);
}
std::optional<std::int64_t> run_commands(const PluginPtr& plugin, const MacArg& mac) {
  LivePtr live = get(mac);
  // No live session gives an empty answer, which stays distinct from a run that counted 0
  // commands.
  if (!live) return std::nullopt;
  return carriage().run_commands(plugin, mac, live);
}
std::optional<std::int64_t> run_commands_usb(const PluginPtr& plugin, const MacArg& mac) {
  return carriage().run_commands_usb(plugin, mac);
}
std::optional<std::int64_t> run_commands_silent(const PluginPtr& plugin, const MacArg& mac) {
  return carriage().run_commands_silent(plugin, mac);
}
std::optional<std::int64_t> run_commands_connected(const PluginPtr& plugin, const MacArg& mac) {
  return carriage().run_commands_connected(plugin, mac);
}
bool hold_silently(const MacArg& mac) { return carriage().hold_silently(mac); }
std::int64_t notify_paired(const MacArg& mac, const std::string& what, std::int64_t seconds,
                           std::optional<std::int64_t> flags, const std::string& text,
                           std::optional<std::int64_t> msg_id, bool needs_ack, bool urgent) {
  return carriage().notify_paired(mac, what, seconds, flags, text, msg_id, needs_ack, urgent);
}

}  // namespace talvenor::badge::badgelink_sessions
