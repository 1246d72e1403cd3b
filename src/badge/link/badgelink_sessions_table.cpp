// The live-session table, the per-badge locks and the module's small helpers.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "badge/badge_fleet_transport.h"
#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/protocol/errors.h"
#include "bridge/bridge_advertisement_monitor.h"
#include "core/logging.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

std::optional<Bytes> key_or_none(const MacArg& mac) {
  try {
    return bt::mac_key(mac);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string why_suffix(std::string_view why) { return why.empty() ? std::string() : " (" + std::string(why) + ")"; }

}  // namespace

std::optional<Bytes> session_id_of(const AgentSession& sess) {
  return std::visit(
      [](const auto& s) -> std::optional<Bytes> {
        if (!s) return std::nullopt;
        using T = std::decay_t<decltype(*s)>;
        if constexpr (std::is_same_v<T, badgelink::durer_pairing::PairingResult>) {
          return s->session_id;
        } else {
          return s->session_id;
        }
      },
      sess);
}

LiveSession::LiveSession(AgentSession sess_, ClientPtr client_, Bytes bridge_key_,
                         std::optional<std::string> bridge_id_, std::optional<std::int64_t> slot_id_,
                         Bytes route_mac_, double opened_at_, std::optional<std::string> relay_to_, bool usb_)
    : sess(std::move(sess_)),
      client(std::move(client_)),
      bridge_key(std::move(bridge_key_)),
      bridge_id(std::move(bridge_id_)),
      slot_id(slot_id_),
      route_mac(std::move(route_mac_)),
      relay_to(std::move(relay_to_)),
      usb(usb_),
      opened_at(opened_at_),
      relayed_(relay_to.has_value()) {}

void LiveSession::set_relay_to(std::string bridge) {
  relay_to = std::move(bridge);
  relayed_.store(true, std::memory_order_release);
}

std::optional<Bytes> LiveSession::session_prefix() const {
  std::optional<Bytes> id = session_id_of(sess);
  if (!id || id->empty()) return std::nullopt;
  const std::size_t n = std::min(id->size(), bt::SESSION_PREFIX_LEN);
  return Bytes(id->begin(), id->begin() + static_cast<std::ptrdiff_t>(n));
}

// ---------------------------------------------------------------- failures

bool session_lost_class(const std::exception& exc) noexcept {
  return dynamic_cast<const bt::BadgeTransportError*>(&exc) || dynamic_cast<const badgelink::CryptoError*>(&exc) ||
         dynamic_cast<const badgelink::ReplayError*>(&exc) || dynamic_cast<const badgelink::StateError*>(&exc) ||
         dynamic_cast<const badgelink::WireFormatError*>(&exc);
}

bool _session_lost(const std::exception& exc) noexcept {
  return session_lost_class(exc) && !dynamic_cast<const bt::BadgeBusy*>(&exc);
}

std::string _reason(const std::exception& exc) {
  std::string name = bridge::error_class_name(exc);
  std::string text = exc.what();
  if (text.empty() || text == name) return name;
  return name + ": " + text;
}

std::optional<std::string> _bridge_of(const BridgeServiceTransport* transport) {
  if (!transport) return std::nullopt;
  std::optional<std::string> id = transport->served_bridge_id();
  if (!id || id->empty() || *id == "0") return std::nullopt;
  return id;
}

std::string key_hex(const Bytes& key) { return bt::hex_of(key); }

std::chrono::steady_clock::duration real_span(double seconds) {
  return std::chrono::ceil<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

std::string mac_text(const MacArg& mac) {
  if (const auto* s = std::get_if<std::string>(&mac)) return *s;
  if (const auto* b = std::get_if<Bytes>(&mac)) return bt::hex_of(*b);
  return "?";
}

std::string colon_text(const Bytes& b) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", b[i]);
    out += buf;
  }
  return out;
}

// ---------------------------------------------------------------- state

State::State(StateOptions options)
    : clock_(options.clock ? *options.clock : core::system_clock()),
      sleeper_(options.sleeper ? *options.sleeper : core::system_sleeper()),
      options_(std::move(options)) {}

double State::mono() const { return bt::mono_s(clock_); }

LivePtr State::get(const MacArg& mac) const {
  const std::optional<Bytes> key = key_or_none(mac);
  if (!key) return nullptr;
  std::lock_guard lock(_lock);
  const auto it = _live.find(*key);
  return it == _live.end() ? nullptr : it->second;
}

void State::_put(const MacArg& mac, LivePtr live) {
  Bytes key = bt::mac_key(mac);
  LivePtr old;  // released after the lock
  std::lock_guard lock(_lock);
  LivePtr& slot = _live[std::move(key)];
  old = std::exchange(slot, std::move(live));
}

void State::forget(const MacArg& mac, std::string_view why, const LivePtr& only) {
  const std::optional<Bytes> key = key_or_none(mac);
  if (!key) return;
  LivePtr removed;
  {
    std::lock_guard lock(_lock);
    const auto it = _live.find(*key);
    if (it == _live.end()) return;
    if (only && it->second != only) return;
    removed = std::move(it->second);
    _live.erase(it);
  }
  if (removed) log().info("badgelink: session with %s dropped%s", key_hex(*key), why_suffix(why));
}

void State::forget_all(std::string_view why) {
  std::map<Bytes, LivePtr> dropped;  // released after the lock
  {
    std::lock_guard lock(_lock);
    dropped.swap(_live);
    _arrivals_failed.clear();
    _usb_tried.clear();
    _clock_reported.clear();
    _clock_fixed.clear();
  }
  if (!dropped.empty()) {
    log().info("badgelink: %d session(s) dropped%s", static_cast<long long>(dropped.size()), why_suffix(why));
  }
}

std::shared_ptr<std::timed_mutex> State::_badge_lock(const Bytes& key) {
  std::lock_guard lock(_lock);
  auto& slot = _badge_locks[key];
  if (!slot) slot = std::make_shared<std::timed_mutex>();
  return slot;
}

double State::_left(double deadline, double cap) const { return std::max(0.05, std::min(cap, deadline - mono())); }

Plugin State::_plugin_for(const MacArg& mac) const {
  Plugin out;
  out.machine = options_.current ? options_.current() : badgelink_durer::current();
  if (out.machine) return out;
  try {
    out.paired = options_.plugin_for ? options_.plugin_for(mac) : badgelink_pairing::plugin_for(mac);
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: no pairing plugin");
    out.paired = nullptr;
  }
  return out;
}

std::shared_ptr<BridgeServiceTransport> State::relay_transport() const {
  if (auto t = _relay_transport.load()) return t;
  return options_.latest_bridge ? options_.latest_bridge() : latest_bridge_transport();
}

namespace {
std::atomic<State*> g_override{nullptr};
}  // namespace

State& process_instance() {
  static State state;
  return state;
}

State& instance() {
  if (State* o = g_override.load()) return *o;
  return process_instance();
}

ScopedState::ScopedState(State& replacement) : previous_(g_override.exchange(&replacement)) {}
ScopedState::~ScopedState() { g_override.store(previous_); }

// ---------------------------------------------------------------- process functions

LivePtr get(const MacArg& mac) { return instance().get(mac); }
void forget(const MacArg& mac, std::string_view why, const LivePtr& only) { instance().forget(mac, why, only); }
void forget_all(std::string_view why) { instance().forget_all(why); }
std::shared_ptr<BridgeServiceTransport> relay_transport() { return instance().relay_transport(); }

}  // namespace talvenor::badge::badgelink_sessions
