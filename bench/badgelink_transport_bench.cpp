// Badge link transport beside the bare operations it is built on, in the same
// run, on the virtual HID bus:
//   a 1 KiB frame round trip through a badge tunnel over the USB path, against
//     MgmtSession::call(0x50) of the same sub-call bytes on the same badge node;
//   the same over the bridge path with the route known, against a bare
//     tunnel_sub_call on the cached route (route list requests per call counted
//     on the bridge's wire);
//   mac_key of MAC text and find_route over 8 routes, against bytes_fromhex of
//     the same MAC's hexadecimal digits;
//   parse_bridge_info of a full record, against load_public of its identity.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "badge/link/badgelink_transport.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/wire.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_frame.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/usb_badge_node.h"

#include "bench/allocation_counter.h"

namespace talvenor {
namespace {

namespace blt = badge::badgelink_transport;
using blt::Bytes;

// Six raw bytes, the same address that MAC_TEXT and MAC_HEX spell out as text. None is zero, so
// building the string from a literal keeps all six.
const std::string MAC = "\xA1\xB2\xC3\xD4\xE5\xF6";
// The sub-call carries 4 header bytes and the frame: 1 KiB on the wire.
constexpr std::size_t FRAME_BYTES = devices::TUNNEL_RESPONSE_BUF_SIZE - devices::TUNNEL_SUB_HDR_SIZE;

// Returns the payload unchanged whatever the first argument is, which lets the round-trip
// benchmarks check an answer by its length alone.
devices::BadgeLinkAnswer echo(std::uint8_t, const std::string& payload) {
  return devices::BadgeLinkAnswer::reply(payload);
}

// ---------------------------------------------------------------- USB path

struct UsbRig {
  UsbRig() : node(bus, MAC) {
    node.badge().set_badgelink_handler(echo);
    // Discovery is needed only to find the node's device. The client is built from the listed
    // entry first, and that entry is closed afterwards.
    auto listing = devices::fido_hid::list_devices(bus, false, true);
    auto dev = listing.next();
    client = std::make_shared<devices::MgmtHidClient>(bus, *dev);
    dev->close();
  }
  // The destructor body runs before any member is destroyed, so the client closes while the node
  // and bus still exist.
  ~UsbRig() { client->close(); }
  // Declared first because node is constructed on it. Members are destroyed in reverse order, so
  // the bus outlives both the node and the client.
  platform::hid::VirtualHidBus bus;
  testing::UsbBadgeNode node;
  std::shared_ptr<devices::MgmtHidClient> client;
};

void BM_UsbTunnelFrameRoundTrip(benchmark::State& state) {
  // Raises the threshold so that lower-level log output does not enter the timing. The setting is
  // on the root logger and remains in force after this benchmark.
  core::logging::root_logger().set_level(core::logging::ERROR);
  UsbRig rig;
  blt::BadgeTunnel tunnel(std::make_unique<blt::UsbTunnelPath>(rig.client, false));
  const Bytes frame(FRAME_BYTES, 0x5A);
  for (auto _ : state) {
    const std::optional<Bytes> answer = tunnel(frame);
    // An empty optional is tested before size() is read. A missing or wrongly sized answer ends
    // the run with an error instead of a misleading time.
    if (!answer || answer->size() != FRAME_BYTES) {
      state.SkipWithError("the badge did not echo the frame");
      break;
    }
  }
  // The factor of two counts the frame once going out and once coming back; header bytes are left
  // out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAME_BYTES * 2));
}
BENCHMARK(BM_UsbTunnelFrameRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_BareMgmtCallTunnelSub(benchmark::State& state) {
  UsbRig rig;
  // The braces build a string of exactly four characters, zero bytes included, where a C string
  // would stop at the first zero. These are the header that comes before the frame in the
  // sub-call.
  std::string sub = {static_cast<char>(blt::TUNNEL_OP_BADGELINK), 1, 0, 0};
  sub.append(FRAME_BYTES, 0x5A);
  // The session is opened once and held across the loop, so only the call itself is timed.
  devices::SessionScope session = rig.client->session();
  for (auto _ : state) {
    const std::string answer = session->call(blt::OP_TUNNEL_SUB, sub, 10.0);
    // Compared with the whole sub-call, not with FRAME_BYTES, because the raw answer carries a
    // header as long as the request's.
    if (answer.size() != sub.size()) {
      state.SkipWithError("the badge did not echo the frame");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAME_BYTES * 2));
}
BENCHMARK(BM_BareMgmtCallTunnelSub)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- bridge path

// The bridge's write connection, counting route list requests as they leave.
class CountingWrite final : public platform::hid::ReportConnection {
 public:
  // Takes ownership of the wrapped connection but only refers to the counter, so the counter must
  // outlive this object.
  CountingWrite(std::unique_ptr<platform::hid::ReportConnection> inner, std::atomic<std::int64_t>& route_lists)
      : inner_(std::move(inner)), route_lists_(route_lists) {}
  void write_report(std::span<const std::uint8_t> data, platform::hid::Deadline deadline,
                    std::stop_token cancel) override {
    // A report counts only if it decodes and is the initial request for a route list; anything
    // else, including a report that does not decode, passes uncounted. Counting comes before
    // forwarding, so a request whose write throws is still included. Relaxed order is enough,
    // since the counter guards no other data.
    if (const auto frame = devices::decode(data);
        frame && frame->ins == devices::INS_V2_REQ_INIT && frame->op == devices::OP_ROUTE_LIST)
      route_lists_.fetch_add(1, std::memory_order_relaxed);
    inner_->write_report(data, deadline, cancel);
  }
  std::vector<std::uint8_t> read_report(platform::hid::Deadline deadline, std::stop_token cancel) override {
    return inner_->read_report(deadline, cancel);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<platform::hid::ReportConnection> inner_;
  std::atomic<std::int64_t>& route_lists_;
};

struct BridgeRig {
  BridgeRig() : bridge(std::make_shared<devices::VirtualBridge>()) {
    // Zero latency keeps simulated delay out of the measured times.
    auto badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = MAC, .latency_ms = 0});
    badge->set_badgelink_handler(echo);
    bridge->attach_badge(badge, 1);
    // Both transports share this queue, so replies to what the write side sends can be picked up
    // by the read side.
    auto queue = std::make_shared<devices::VirtualReplyQueue>();
    devices::ConnectionPair pair;
    // Only the write side is wrapped, because requests leave through it.
    pair.write = std::make_unique<CountingWrite>(std::make_unique<devices::VirtualTransport>(bridge, queue, "write"),
                                                 route_lists);
    pair.read = std::make_unique<devices::VirtualTransport>(bridge, queue, "read");
    client = std::make_shared<devices::MgmtHidClient>(std::move(pair),
                                                      static_cast<std::int64_t>(devices::OUT_REPORT_SIZE));
    // Fetching the routes here means the timed loops start with the route already known. The list
    // is kept in a local because r points into it.
    const devices::RouteList routes = client->cached_routes({.force = true});
    const devices::RouteInfo* r = blt::find_route(routes.get(), blt::MacArg(blt::bytes_of(MAC)));
    if (r == nullptr) throw std::runtime_error("the badge is not on the bridge");
    // Copied by value, since r would dangle once the local list is gone.
    route = *r;
  }
  // The client is closed first, while the bridge it talks to is still running.
  ~BridgeRig() {
    client->close();
    bridge->stop();
  }
  // Declared before client so that it is destroyed after it: the client's write connection holds a
  // reference to this counter.
  std::atomic<std::int64_t> route_lists{0};
  std::shared_ptr<devices::VirtualBridge> bridge;
  std::shared_ptr<devices::MgmtHidClient> client;
  devices::RouteInfo route;
};

void BM_BridgeTunnelFrameRoundTrip(benchmark::State& state) {
  core::logging::root_logger().set_level(core::logging::ERROR);
  BridgeRig rig;
  blt::BadgeTunnel tunnel(std::make_unique<blt::BridgeTunnelPath>(rig.client, rig.route));
  const Bytes frame(FRAME_BYTES, 0x5A);
  // The rig's constructor has already requested a route list, so the starting value is subtracted
  // from the result below.
  const std::int64_t before = rig.route_lists.load();
  for (auto _ : state) {
    const std::optional<Bytes> answer = tunnel(frame);
    if (!answer || answer->size() != FRAME_BYTES) {
      state.SkipWithError("the badge did not echo the frame");
      break;
    }
  }
  // The result is 0 if the known route was reused throughout and 1 if every call asked for the
  // list again.
  state.counters["route_lists_per_call"] =
      static_cast<double>(rig.route_lists.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BridgeTunnelFrameRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_BareTunnelSubCallCachedRoute(benchmark::State& state) {
  BridgeRig rig;
  const std::string frame(FRAME_BYTES, 0x5A);
  devices::TunnelOptions opts;
  opts.mac = rig.route.mac;
  opts.timeout = 10.0;
  const std::int64_t before = rig.route_lists.load();
  for (auto _ : state) {
    // Opened inside the loop, so acquiring and releasing the session is part of the time, unlike
    // in BM_BareMgmtCallTunnelSub.
    devices::SessionScope session = rig.client->session();
    const devices::TunnelCallResult r =
        session->tunnel_sub_call(rig.route.route_id(), blt::TUNNEL_OP_BADGELINK, frame, opts);
    // The order of the tests matters: inner is optional and may be read only once it is known to
    // be present. The payload here has no sub-call header, so it is compared with FRAME_BYTES
    // alone.
    if (!r.outer.ok() || !r.inner || r.inner->payload.size() != FRAME_BYTES) {
      state.SkipWithError("the badge did not echo the frame");
      break;
    }
  }
  state.counters["route_lists_per_call"] =
      static_cast<double>(rig.route_lists.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareTunnelSubCallCachedRoute)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- addressing

const std::string MAC_TEXT = "A1:B2:C3:D4:E5:F6";
// The same twelve digits as MAC_TEXT without the colons, so both parsers yield the same six bytes.
const std::string MAC_HEX = "A1B2C3D4E5F6";

// The caller must read before after its setup and right ahead of the loop, or setup allocations
// would be averaged in. For example, 3,000 allocations over 1,000 iterations give 3 per call.
void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_MacKeyOfText(benchmark::State& state) {
  // Built before the counter is read, so the argument's own allocations are not charged to
  // mac_key.
  const blt::MacArg mac(MAC_TEXT);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(blt::mac_key(mac));
  count_allocations(state, before);
}
BENCHMARK(BM_MacKeyOfText);

// Seven other badges first, the one asked for last, in reversed byte order.
void BM_FindRouteOver8(benchmark::State& state) {
  std::vector<devices::RouteInfo> routes;
  for (int i = 0; i < 7; ++i) {
    devices::RouteInfo r;
    r.slot_id = static_cast<std::uint8_t>(i + 1);
    // The last byte runs from 0x00 to 0x06. Appending it as a char keeps the zero in the first
    // address, so each one is six bytes long and none matches MAC in either byte order.
    r.mac = std::string("\x10\x20\x30\x40\x50", 5) + static_cast<char>(i);
    r.connected = true;
    routes.push_back(r);
  }
  devices::RouteInfo last;
  last.slot_id = 8;
  // Stored as F6 E5 D4 C3 B2 A1 while the lookup asks for A1:B2:C3:D4:E5:F6, so a hit requires
  // find_route to accept the reversed order as well. Being last, it also puts seven non-matching
  // entries ahead of the match.
  last.mac = std::string(MAC.rbegin(), MAC.rend());
  last.connected = true;
  routes.push_back(last);
  const blt::MacArg mac(MAC_TEXT);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    const devices::RouteInfo* r = blt::find_route(&routes, mac);
    // Slot 8 belongs only to the reversed entry, so this confirms which route was matched, not
    // merely that one was.
    if (r == nullptr || r->slot_id != 8) state.SkipWithError("the route was not found");
    benchmark::DoNotOptimize(r);
  }
  count_allocations(state, before);
  state.counters["routes"] = static_cast<double>(routes.size());
}
BENCHMARK(BM_FindRouteOver8);

void BM_BareBytesFromhexMac(benchmark::State& state) {
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(core::pytext::bytes_fromhex(MAC_HEX));
  count_allocations(state, before);
}
BENCHMARK(BM_BareBytesFromhexMac);

// ---------------------------------------------------------------- bridge information

struct InfoRecord {
  InfoRecord() {
    // A freshly generated public key, not filler bytes, because load_public has to accept it. It
    // is kept as a field so the bare benchmark can load an identity without parsing a record.
    identity = badgelink::crypto::public_bytes(badgelink::crypto::generate_p256());
    record = badgelink::wire::encode_tlv({{blt::TAG_IDENTITY, identity},
                                          {blt::TAG_STATE, Bytes{blt::RELAY_READY}},
                                          {blt::TAG_ROUTE, blt::bytes_of(MAC)},
                                          {blt::TAG_SESSION_PREFIX, Bytes(blt::SESSION_PREFIX_LEN, 0x33)},
                                          {blt::TAG_LAST_FAILURE, Bytes{3}},
                                          {blt::TAG_DEVICE_CRED, Bytes(72, 0x44)}});
  }
  Bytes identity;
  Bytes record;
};

void BM_ParseBridgeInfoFull(benchmark::State& state) {
  // Key generation and encoding happen here, outside the loop, so only parsing is timed.
  const InfoRecord r;
  for (auto _ : state) benchmark::DoNotOptimize(blt::parse_bridge_info(r.record));
  state.counters["record_bytes"] = static_cast<double>(r.record.size());
}
BENCHMARK(BM_ParseBridgeInfoFull);

void BM_BareLoadPublicIdentity(benchmark::State& state) {
  // This builds its own record, so the key differs from the one parsed in BM_ParseBridgeInfoFull,
  // though it is generated the same way.
  const InfoRecord r;
  for (auto _ : state) benchmark::DoNotOptimize(badgelink::crypto::load_public(r.identity));
}
BENCHMARK(BM_BareLoadPublicIdentity);

}  // namespace
}  // namespace talvenor
