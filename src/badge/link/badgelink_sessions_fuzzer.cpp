// Outside input into the live-session module; the first byte picks one: a reading
// of the bridge's links as JSON of any shape to links_changed (a transport without
// a bridge, bodies run inline), route and relay records to the reuse test, route
// records on a virtual bridge to the capability wait, and a badge's answer to the
// release receipt poll. Each ends with the module's own outcome, never a crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "badge/link/badgelink_sessions_detail.h"
#include "core/clock_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"

namespace sess = talvenor::badge::badgelink_sessions;
namespace blt = talvenor::badge::badgelink_transport;
namespace devices = talvenor::devices;
using blt::Bytes;

namespace {

class NoBridge final : public talvenor::badge::BadgelinkBridge {
 public:
  std::pair<std::shared_ptr<devices::DebugHidDevice>, std::optional<std::string>> badgelink_bridge() const override {
    throw blt::BadgeTransportError("no connected bridge available");
  }
};

// Gives the same answer to every call, whatever the arguments, so a second poll would meet the
// same receipt again.
class OneAnswer final : public blt::TunnelPath {
 public:
  explicit OneAnswer(blt::SubAnswer a) : answer_(std::move(a)) {}
  blt::SubAnswer sub_call(int, const Bytes&, double) override { return answer_; }

 private:
  blt::SubAnswer answer_;
};

struct World {
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  std::shared_ptr<devices::VirtualBridge> bridge = std::make_shared<devices::VirtualBridge>();
  std::shared_ptr<devices::VirtualBadge> badge = std::make_shared<devices::VirtualBadge>(
      devices::VirtualBadgeFields{.mac = std::string("\x05\x04\x03\x02\x01\xA0", 6), .latency_ms = 0});
  std::shared_ptr<devices::MgmtHidClient> client;
  World() {
    bridge->attach_badge(badge, 1);
    client = std::shared_ptr<devices::MgmtHidClient>(devices::VirtualBridge::open_client(bridge));
  }
};

World& world() {
  // Shared by all inputs and never deleted, so its clock runs on from one input to the next and
  // changes to the badge persist until they are overwritten.
  static World* w = new World();  // lives for the whole run
  return *w;
}

sess::StateOptions options(World& w) {
  sess::StateOptions o;
  o.clock = &w.clock;
  o.sleeper = &w.sleeper;
  o.current = [] { return std::shared_ptr<talvenor::badgelink::durer_plugin::DurerPlugin>(); };
  o.plugin_for = [](const blt::MacArg&) { return std::shared_ptr<talvenor::badgelink::paired_plugin::PairedPlugin>(); };
  o.latest_bridge = [] { return std::shared_ptr<talvenor::badge::BridgeServiceTransport>(); };
  o.report = [](const std::string&, const sess::Json&) {};
  o.mode = [] { return std::string("enforce"); };
  o.pairing_enabled = [] { return true; };
  o.remembers_any = [] { return true; };
  // Runs the body before returning, so no thread is left over and all arrival work is done once
  // links_changed() returns.
  o.spawn = [](std::function<void()> body) {
    body();
    return true;
  };
  return o;
}

void reading(const Bytes& b) {
  // With exceptions off, bad text yields a discarded value that is not an object; the module then
  // gets an empty reading, which is a valid case too.
  const sess::Json doc = sess::Json::parse(b.begin(), b.end(), nullptr, false);
  talvenor::badge::ConnectedBadges cur;
  if (doc.is_object()) {
    // Values that are not strings go in as their JSON text, so the number 5 becomes "5".
    for (const auto& [k, v] : doc.items()) cur.put(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  World& w = world();
  sess::State st(options(w));
  const auto transport = std::make_shared<NoBridge>();
  st.links_changed(transport, &cur);
  st.links_changed(transport, &cur);  // the stamps hold every badge back now
  std::lock_guard g(st._lock);
  // The bodies ran inline, so a badge still marked busy or started would be held back with nothing
  // left to clear it.
  if (!st._arrivals_busy.empty() || !st._arrivals_started.empty()) __builtin_trap();
  for (const auto& [key, at] : st._arrivals_failed) {
    // Failure stamps may exist only under six-byte keys, however odd the names in the reading
    // were.
    if (key.size() != 6) __builtin_trap();
    (void)at;
  }
}

void reuse_test(const Bytes& b) {
  if (b.size() < 4) return;
  World& w = world();
  sess::State st(options(w));
  // Four bytes steer the case and the remainder is split in two: 24 input bytes leave 20, so the
  // id and `rest` get 10 each, enough for a session prefix but not for a route.
  const std::size_t n = b.size() - 4;
  const Bytes id(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(n / 2));
  const Bytes rest(b.begin() + 4 + static_cast<std::ptrdiff_t>(n / 2), b.end());
  auto result = std::make_shared<talvenor::badgelink::durer_pairing::PairingResult>();
  result->session_id = id;
  sess::LiveSession live(sess::AgentSession(result), nullptr, Bytes{b[0]}, std::nullopt,
                         std::optional<std::int64_t>(b[1]), Bytes{}, 0.0,
                         (b[2] & 1) ? std::optional<std::string>("B") : std::nullopt);
  blt::BridgeInfo info;
  info.state = b[3] % 4;
  if (rest.size() >= 8) info.session_prefix = Bytes(rest.begin(), rest.begin() + 8);
  if (rest.size() >= 14) info.route = Bytes(rest.begin() + 8, rest.begin() + 14);
  devices::RouteInfo route;
  // The slot equals the session's unless bit 1 of b[2] is set: b[1] = 5 gives 5 without it and 7
  // with it.
  route.slot_id = b[1] ^ (b[2] & 2);
  route.mac = std::string(rest.begin(), rest.end());
  const std::string mac(rest.begin(), rest.end());
  const bool kept = sess::_still_relaying(live, info, Bytes{b[0]}, route, mac);
  // Checks one direction only: a kept session must have a relay target, a ready state and a
  // matching prefix. A refusal is accepted without a check.
  if (kept && (!live.relay_to || info.state != blt::RELAY_READY || info.session_prefix != live.session_prefix()))
    __builtin_trap();
}

void caps_wait(const Bytes& b) {
  if (b.size() < 8) return;
  World& w = world();
  w.badge->set_mac(std::string(b.begin(), b.begin() + 6));
  w.badge->set_caps(b[6]);
  w.badge->set_connected(b[7] & 1);
  // Withholds 0 to 3 reports: b[7] = 7 means connected with three withheld.
  w.badge->withhold_caps_reports((b[7] >> 1) % 4);
  sess::State st(options(w));
  // The shared clock is not reset, so the wait is measured from here.
  const double start = st.mono();
  const Bytes want(b.begin(), b.begin() + 6);
  const auto route = st._route_with_caps(*w.client, want, start + 5.0);
  if (route && !blt::same_badge(blt::bytes_of(route->mac), want)) __builtin_trap();
  // Holds the wait to the module's own limit even though the call allows 5 seconds; the small
  // margin absorbs floating-point rounding.
  if (st.mono() - start > sess::CAPS_WAIT_SEC + 1e-6) __builtin_trap();
  // The badge is shared, so reports still withheld would affect later inputs.
  w.badge->withhold_caps_reports(0);
}

void receipt(const Bytes& b) {
  if (b.empty()) return;
  World& w = world();
  sess::StateOptions o = options(w);
  const blt::SubAnswer answer{b[0] % 8, Bytes(b.begin() + 1, b.end())};
  o.badge_transport_for = [answer](const Bytes&) {
    return std::make_unique<blt::BadgeTunnel>(std::make_unique<OneAnswer>(answer));
  };
  // Declared before the State, whose hook refers to it, so it is destroyed after it.
  int sent = 0;
  o.late_release = [&sent](const Bytes&, const Bytes&) {
    ++sent;
    return sess::Json::object();
  };
  sess::State st(std::move(o));
  const Bytes key = {1, 2, 3, 4, 5, 6};
  const bool first = st.collect_late_release(key);
  const bool second = st.collect_late_release(key);
  // The marker is the second body byte: with an OK status, 00 24 counts as a receipt, while 24 00
  // or a single byte does not.
  const bool is_receipt = answer.status == blt::ST_OK && answer.body.size() >= 2 && answer.body[1] == 0x24;
  // The first call must succeed exactly for a receipt and pass it on once. The second must fail
  // although the path would repeat the answer, so the module itself has to remember that it is
  // done.
  if (first != is_receipt || second || sent != (is_receipt ? 1 : 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte. One byte is enough, and the chosen target then gets an
  // empty buffer.
  if (size == 0) return 0;
  const Bytes rest(data + 1, data + size);
  // The remainder maps every byte value to a target; a first byte of 6, for example, selects
  // caps_wait().
  switch (data[0] % 4) {
    case 0:
      reading(rest);
      break;
    case 1:
      reuse_test(rest);
      break;
    case 2:
      caps_wait(rest);
      break;
    default:
      receipt(rest);
      break;
  }
  return 0;
}
