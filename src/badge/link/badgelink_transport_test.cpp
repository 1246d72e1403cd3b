/*
 * Drives badge link frames over a bridge tunnel and over USB against simulated devices, and checks
 * the answers, the exact error texts and the time spent. The tests climb in layers: MAC handling,
 * the two kinds of path, the tunnel that sits on a path and waits for receipts, the relay key
 * hand-off to a bridge, the choice of a route, and the monitor that records USB badges. Most
 * timing runs on a fake clock that a fake sleeper moves, so waits cost no real time and can be
 * compared as exact sums. The route tests share one bound transport state, which a scoped member
 * of their fixture installs, and need the service and monitor attached before a lookup finds
 * anything. The last monitor tests start real poll threads and wait for them with bounded loops.
 */
#include "badge/link/badgelink_transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <atomic>
#include <algorithm>
#include <deque>
#include <functional>

#include "badgelink/protocol/crypto.h"
#include "core/bytes.h"
#include "core/clock_fake.h"
#include "badge/link/badge_usb_monitor.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/logging_fake.h"
#include "core/outlived_threads.h"
#include "core/threads.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/python_peer.h"
#include "tests/fixtures/sim_bridge_relay.h"
#include "tests/fixtures/soft_badge_bench.h"
#include "tests/fixtures/usb_badge_node.h"

namespace talvenor::badge::badgelink_transport {
namespace {

namespace bl = badgelink;
using devices::BadgeLinkAnswer;
using devices::RouteInfo;
using devices::SlotInfo;

// Takes ints so that literals such as 0xAA or 'h' need no cast at the call. The narrowing keeps
// the low 8 bits of each value, so a number over 255 would be cut down without any message.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}
// Copies by range and not through a C string, so zero bytes inside a MAC or a frame survive.
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Returns the message of an E, or "<no error>" when f returns normally. The catch is by reference,
// so a derived class counts too: asking for BadgeTransportError also accepts a BadgeBusy. An
// exception outside E passes through and fails the test, which keeps a wrong error type from
// looking like a wrong text.
template <class E, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------- addressing

TEST(Addressing, MacTextsAndBytes) {
  // Colons and dashes may stand anywhere, even inside a pair as in "a:abb-ccddeeff", while blanks
  // are accepted around and between pairs. A blank inside a pair is refused, as the last check of
  // this test shows.
  const Bytes want = B({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  for (const char* text : {"AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff", "  aabbccddeeff ", "aa bb cc dd ee ff",
                           "a:abb-ccddeeff"})
    EXPECT_EQ(mac_bytes(std::string(text)), want) << text;
  EXPECT_EQ(mac_bytes(want), want);
  EXPECT_EQ(mac_bytes(std::string(":aa:bb:cc:dd:ee:ff-")), want);
  // The key is the smaller of the address and its reverse in byte order: FF EE DD CC BB AA
  // reversed is AA BB CC DD EE FF, which is smaller and so becomes the key.
  EXPECT_EQ(mac_key(std::string("\tffeeddccbbaa\n")), want);
  struct Bad {
    MacArg mac;
    std::string error;
  };
  // Two kinds of refusal are told apart. Text that is not hex reports a position, so 13 digits end
  // in half a pair at position 13, and the first byte of the accented letter stands at position
  // 12. Text that decodes to some other length than 6 bytes, nothing at all included, reports the
  // length.
  const Bad bad[] = {{std::string("aabbccddee"), "a MAC is 6 bytes"},
                     {Bytes{}, "a MAC is 6 bytes"},
                     {Bytes(7, 1), "a MAC is 6 bytes"},
                     {std::monostate{}, "expected a MAC"},
                     {std::string("aabbccddeeff0"), "non-hexadecimal number found in fromhex() arg at position 13"},
                     {std::string("aa:bb:cc:dd:ee:ff:00"), "a MAC is 6 bytes"},
                     {std::string("aabbccddeeff\xc3\xa9"),
                      "non-hexadecimal number found in fromhex() arg at position 12"},
                     {std::string(":-"), "a MAC is 6 bytes"}};
  for (const Bad& c : bad) EXPECT_EQ(error_of<std::invalid_argument>([&] { mac_bytes(c.mac); }), c.error);
  EXPECT_THROW(mac_bytes(std::string("zz:bb:cc:dd:ee:ff")), std::invalid_argument);
  EXPECT_THROW(mac_bytes(std::string("a abbccddeeff")), std::invalid_argument);  // blank inside a pair
}

// A comparison treats an unusable address as a mismatch and returns false, whereas mac_bytes
// throws on the same input. Callers can therefore compare against records of unknown quality
// without a try block.
TEST(Addressing, KeyIsOrderIndependentAndMismatchesNeverThrow) {
  const MacArg fwd = std::string("01:02:03:04:05:06");
  const MacArg rev = std::string("06:05:04:03:02:01");
  EXPECT_EQ(mac_key(fwd), B({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(mac_key(rev), B({1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(same_badge(fwd, rev));
  EXPECT_TRUE(same_badge(fwd, fwd));
  EXPECT_FALSE(same_badge(fwd, std::string("no mac")));
  EXPECT_FALSE(same_badge(std::monostate{}, fwd));
  EXPECT_FALSE(same_badge(fwd, std::string("01:02:03:04:05:07")));
  // The in-place key agrees with mac_key, palindromes and near-palindromes included.
  for (const Bytes& raw : {B({1, 2, 3, 4, 5, 6}), B({6, 5, 4, 3, 2, 1}), B({7, 1, 2, 2, 1, 7}),
                           B({7, 1, 2, 3, 1, 7}), B({7, 1, 3, 2, 1, 7}), B({9, 9, 9, 9, 9, 9})}) {
    // The output starts with a marker byte, so equality with mac_key shows that old content is
    // replaced and not appended to. For 7 1 2 3 1 7 the reverse is 7 1 3 2 1 7: the two first
    // differ at the third byte, 2 against 3, so the comparison has to run right up to the middle.
    Bytes out = {0xEE};
    ASSERT_TRUE(mac_key_into(raw, out));
    EXPECT_EQ(out, mac_key(raw)) << hex_of(raw);
  }
  for (const Bytes& raw : {Bytes{}, Bytes(5, 1), Bytes(7, 1)}) {
    // A refused input must leave the caller's buffer as it was, so the marker byte has to survive.
    // A caller that reuses a buffer depends on the returned bool and not on the content.
    Bytes out = {0xEE};
    EXPECT_FALSE(mac_key_into(raw, out));
    EXPECT_EQ(out, Bytes{0xEE});
  }
}

TEST(Addressing, FindRouteTakesTheFirstConnectedMatch) {
  // The first record carries the wanted address but is not connected, the second is connected
  // under another address, and the third is connected with the bytes reversed. The search has to
  // pass over the first two and return slot 3.
  RouteInfo gone{.slot_id = 1, .mac = S(B({1, 2, 3, 4, 5, 6})), .connected = false};
  RouteInfo other{.slot_id = 2, .mac = S(B({9, 9, 9, 9, 9, 9})), .connected = true};
  RouteInfo back{.slot_id = 3, .mac = S(B({6, 5, 4, 3, 2, 1})), .connected = true};
  const std::vector<RouteInfo> routes{gone, other, back};
  const RouteInfo* hit = find_route(&routes, std::string("01:02:03:04:05:06"));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->slot_id, 3);
  // The cast picks the template argument, which a bare nullptr could not supply. A null list, an
  // empty list and an unreadable address all give a null result instead of an error.
  EXPECT_EQ(find_route(static_cast<const std::vector<RouteInfo>*>(nullptr), std::string("010203040506")), nullptr);
  const std::vector<RouteInfo> none;
  EXPECT_EQ(find_route(&none, std::string("010203040506")), nullptr);
  EXPECT_EQ(find_route(&routes, std::string("bogus")), nullptr);
  // A record address that is not 6 bytes names nothing, even with a matching prefix.
  const std::vector<RouteInfo> odd{{.slot_id = 4, .mac = S(B({1, 2, 3, 4, 5, 6, 7})), .connected = true},
                                   {.slot_id = 5, .mac = S(B({1, 2, 3, 4, 5})), .connected = true}};
  EXPECT_EQ(find_route(&odd, std::string("01:02:03:04:05:06")), nullptr);
  EXPECT_EQ(find_route(&odd, std::monostate{}), nullptr);
  // The same search works on slot records, which have no connected flag here but a state, and it
  // takes the address as bytes as well as text.
  const std::vector<SlotInfo> slots{{.index = 2, .state = devices::SLOT_STATE_UP, .mac = S(B({1, 2, 3, 4, 5, 6}))}};
  EXPECT_NE(find_route(&slots, Bytes(B({6, 5, 4, 3, 2, 1}))), nullptr);
}

TEST(Addressing, FingerprintIsTheDigestPrefix) {
  // sha256("abc"), as python3 hashlib gives it.
  EXPECT_EQ(fingerprint(B({'a', 'b', 'c'})), "ba7816bf8f01cfea");
  // The fingerprint is the first 8 digest bytes as 16 hex digits. Empty input is hashed like any
  // other and gives the start of the digest of zero bytes.
  EXPECT_EQ(fingerprint(Bytes{}), "e3b0c44298fc1c14");
}

TEST(Addressing, FingerprintAgreesWithHashlib) {
  if (!testing::python_has("hashlib")) GTEST_SKIP() << "python3 hashlib missing";
  std::vector<Bytes> identities = {Bytes{}, Bytes(65, 0x04), Bytes(64, 0xFF)};
  // The lengths sit on both sides of 32, 64 and 65 bytes, and the contents are random on each run,
  // so the failure message gives the index and not a fixed value.
  for (std::size_t n : {1, 31, 32, 33, 64, 65, 66, 130}) identities.push_back(badgelink::crypto::random_bytes(n));
  identities.push_back(badgelink::crypto::public_bytes(badgelink::crypto::generate_p256()));
  std::string input;
  // The script splits its input on whitespace, which would drop an empty line and shift the later
  // answers by one. A dash stands in for the empty identity so that both lists keep the same
  // length and order.
  for (const Bytes& id : identities) input += (id.empty() ? std::string("-") : core::hex_encode(id)) + "\n";
  const std::vector<std::string> theirs = testing::python_lines(R"(import sys, hashlib
for line in open(sys.argv[1]).read().split():
    print(hashlib.sha256(b"" if line == "-" else bytes.fromhex(line)).hexdigest()[:16])
)",
                                                                input);
  ASSERT_EQ(theirs.size(), identities.size());
  for (std::size_t i = 0; i < identities.size(); ++i) EXPECT_EQ(fingerprint(identities[i]), theirs[i]) << i;
}

TEST(Errors, RefusalsAndTheTree) {
  struct Case {
    int status;
    std::string_view name;
  };
  // Statuses 1 and 10 share one class, and values outside the known range, 0 and 11 here, fall
  // back to the base class. The status number stays in the message, so the cause can still be told
  // apart where the class is shared.
  const Case cases[] = {{1, "WireFormatError"},  {2, "UnsupportedVersion"}, {3, "CryptoError"},
                        {4, "CredentialError"},  {5, "CredentialExpired"},  {6, "ScopeDenied"},
                        {7, "StateError"},       {8, "ReplayError"},        {9, "KeyStoreError"},
                        {10, "WireFormatError"}, {0, "BadgeLinkError"},     {11, "BadgeLinkError"}};
  for (const Case& c : cases) {
    try {
      // The refusal comes back as an exception pointer, so it has to be rethrown to be looked at.
      // Catching the base class by reference keeps the concrete object, whose class_name is then
      // compared.
      std::rethrow_exception(refusal(c.status));
    } catch (const bl::BadgeLinkError& e) {
      EXPECT_EQ(e.class_name(), c.name) << c.status;
      EXPECT_EQ(std::string(e.what()), "the badge refused the frame (bl_status " + std::to_string(c.status) + ")");
      EXPECT_EQ(e.detail(), "");
    }
  }
  // Callers catch at different levels, so the tree matters: the busy and not-capable errors must
  // be caught as transport errors, and a transport error as the general badge link error.
  EXPECT_THROW(throw BadgeBusy("x"), BadgeTransportError);
  EXPECT_THROW(throw BadgeNotCapable("x"), BadgeTransportError);
  EXPECT_THROW(throw BridgeNotCapable("x"), BadgeTransportError);
  EXPECT_THROW(throw BadgeTransportError("x"), bl::BadgeLinkError);
  EXPECT_EQ(BadgeBusy("x").code(), 0x6F00);
}

// ---------------------------------------------------------------- bridge path

const std::string MAC_A = S(B({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));

// One virtual bridge with one badge on slot 1 and a client open to it. The paths built here hold
// pointers to the clock and sleeper of the rig, so a path has to be gone before its rig. The tests
// get this by declaring the rig first.
struct BridgeRig {
  BridgeRig() : sleeper(clock), bridge(std::make_shared<devices::VirtualBridge>()) {
    badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = MAC_A, .latency_ms = 0});
    bridge->attach_badge(badge, 1);
    client = std::shared_ptr<devices::MgmtHidClient>(devices::VirtualBridge::open_client(bridge));
  }
  // The client is closed while the bridge still runs, and the bridge is stopped after that, before
  // the members are destroyed in reverse order.
  ~BridgeRig() {
    client->close();
    bridge->stop();
  }
  RouteInfo route() {
    // Forces a fresh list, so a badge attached a moment ago is not missed because of a cached one.
    // The list stays in a local because the found record points into it, and the record is
    // returned by copy.
    const devices::RouteList routes = client->cached_routes({.force = true});
    const RouteInfo* r = find_route(routes.get(), Bytes(bytes_of(MAC_A)));
    EXPECT_NE(r, nullptr);
    // An ASSERT cannot be used in a function that returns a value, so a miss is recorded as a
    // failure and an empty record goes back in place of a null dereference.
    return r ? *r : RouteInfo{};
  }
  std::unique_ptr<BridgeTunnelPath> path(double busy_wait = BUSY_WAIT_SEC) {
    return std::make_unique<BridgeTunnelPath>(client, route(), busy_wait, PathTiming{&clock, &sleeper});
  }
  core::FakeClock clock;
  core::FakeSleeper sleeper;
  std::shared_ptr<devices::VirtualBridge> bridge;
  std::shared_ptr<devices::VirtualBadge> badge;
  std::shared_ptr<devices::MgmtHidClient> client;
};

TEST(BridgePath, FrameRoundTripAndLabel) {
  BridgeRig rig;
  rig.badge->set_badgelink_handler([](std::uint8_t op, const std::string& p) {
    return BadgeLinkAnswer::reply("re:" + std::to_string(op) + ":" + p);
  });
  auto path = rig.path();
  EXPECT_EQ(path->label(), "bridge slot 1");
  // The handler puts the op number into its reply as decimal text, so "re:32:hi" proves that op
  // 0x20 and the payload both arrived unchanged.
  const SubAnswer a = path->sub_call(TUNNEL_OP_BADGELINK, B({'h', 'i'}), 5.0);
  EXPECT_EQ(a.status, ST_OK);
  EXPECT_EQ(S(a.body), "re:32:hi");
  path->close();  // the shared client stays usable
  EXPECT_EQ(path->sub_call(TUNNEL_OP_BADGELINK_POLL, {}, 5.0).status, ST_OK);
}

// The expected times fit pauses of 0.05 s that grow by half up to 0.25 s: 0.05 + 0.075 + 0.1125 +
// 0.16875 + 3 × 0.25 = 1.15625. After six pauses the clock stands at 0.90625, still inside the
// busy second, so the eighth try is the first one to succeed.
TEST(BridgePath, BusyScheduleOnTheFakeClock) {
  BridgeRig rig;
  const double start = mono_s(rig.clock);
  int tries = 0;
  double busy_until = 1.0;
  rig.badge->set_badgelink_handler([&](std::uint8_t, const std::string&) {
    ++tries;
    if (mono_s(rig.clock) - start < busy_until) return BadgeLinkAnswer::with_status(ST_BUSY);
    return BadgeLinkAnswer::reply("ok");
  });
  auto path = rig.path();
  EXPECT_EQ(S(path->sub_call(TUNNEL_OP_BADGELINK, {}, 5.0).body), "ok");
  EXPECT_NEAR(mono_s(rig.clock) - start, 1.15625, 1e-6);
  EXPECT_EQ(tries, 8);  // the first try and seven after each pause

  tries = 0;
  busy_until = 1e9;
  const double t0 = mono_s(rig.clock);
  EXPECT_EQ(error_of<BadgeBusy>([&] { path->sub_call(TUNNEL_OP_BADGELINK, {}, 5.0); }), "tunnel stayed busy");
  // With the badge busy for good, ten pauses add up to 1.90625 s, and an eleventh is cut to
  // 0.09375 s so that the wait ends at 2 s exactly. That makes one first try and eleven more.
  EXPECT_EQ(tries, 12);
  EXPECT_NEAR(mono_s(rig.clock) - t0, 2.0, 1e-6);

  // A silent window longer than the budget ends at the deadline, still busy.
  auto silent = rig.path(10.0);
  const double t1 = mono_s(rig.clock);
  EXPECT_EQ(error_of<BadgeBusy>([&] { silent->sub_call(TUNNEL_OP_BADGELINK, {}, 5.0); }), "tunnel stayed busy");
  EXPECT_NEAR(mono_s(rig.clock) - t1, 5.0, 1e-6);
}

TEST(BridgePath, FailuresAndRouteReset) {
  BridgeRig rig;
  rig.badge->set_badgelink_handler([](std::uint8_t, const std::string&) { return BadgeLinkAnswer::reply("x"); });
  auto path = rig.path();
  // A call with no time left is refused before anything is sent, and the route is kept. Here and
  // after the keepalive below nothing says that the route is wrong, so there is no reason to look
  // it up again.
  EXPECT_EQ(error_of<BadgeTransportError>([&] { path->sub_call(TUNNEL_OP_BADGELINK, {}, 0.0); }),
            "tunnel: out of time");
  EXPECT_TRUE(path->route().has_value());

  rig.badge->set_badgelink_handler([](std::uint8_t, const std::string&) {
    return BadgeLinkAnswer::with_status(ST_PROCESSING);
  });
  EXPECT_EQ(error_of<BadgeTransportError>([&] { path->sub_call(TUNNEL_OP_BADGELINK, {}, 5.0); }),
            "the bridge passed a badge keepalive on as the answer");
  EXPECT_TRUE(path->route().has_value());

  // The badge leaves: the forward fails and the route is dropped; later calls look it up.
  rig.bridge->detach_badge(1);
  // The tail of the message comes from the layer below, so only the prefix is compared. After a
  // failed forward the stored route is empty, which makes the next call search for the badge by
  // its address.
  const std::string lost = error_of<BadgeTransportError>([&] { path->sub_call(TUNNEL_OP_BADGELINK, {}, 5.0); });
  EXPECT_EQ(lost.rfind("tunnel transport failed: ", 0), 0u) << lost;
  EXPECT_FALSE(path->route().has_value());
  rig.client->invalidate_caches();  // past the client's route cache age
  EXPECT_EQ(error_of<BadgeTransportError>([&] { path->sub_call(TUNNEL_OP_BADGELINK, {}, 5.0); }),
            "the badge is no longer on the bridge");

  // Back on the other slot: found again by its address, label kept.
  rig.bridge->attach_badge(rig.badge, 2);
  rig.badge->set_badgelink_handler([](std::uint8_t, const std::string&) { return BadgeLinkAnswer::reply("back"); });
  std::string body;
  // A try can fail while the badge is being found again, so each failure clears the route cache
  // before the next one. The limit of 50 turns a badge that never returns into a failed comparison
  // below and not an endless loop.
  for (int i = 0; i < 50 && body.empty(); ++i) {
    try {
      body = S(path->sub_call(TUNNEL_OP_BADGELINK, {}, 5.0).body);
    } catch (const BadgeTransportError&) {
      rig.client->invalidate_caches();
    }
  }
  EXPECT_EQ(body, "back");
  ASSERT_TRUE(path->route().has_value());
  // The path now sends through slot 2 while the label still names slot 1. The label is settled
  // when the path is built, so it tells where the path began and not where its frames go.
  EXPECT_EQ(std::get<RouteInfo>(*path->route()).slot_id, 2);
  EXPECT_EQ(path->label(), "bridge slot 1");
}

// Both records hold the same address and state and differ in the slot index. Index 3 counts as
// extended and gets the silent link label, index 0 is ordinary. The longer busy wait is not
// derived from this: the caller passes it in.
TEST(BridgePath, SilentLinkOnlyConsidersExtendedSlots) {
  BridgeRig rig;
  SlotInfo ordinary{.index = 0, .state = devices::SLOT_STATE_UP, .mac = MAC_A};
  SlotInfo silent{.index = 3, .state = devices::SLOT_STATE_UP, .mac = MAC_A};
  BridgeTunnelPath s(rig.client, silent, SILENT_BUSY_WAIT_SEC, {&rig.clock, &rig.sleeper});
  EXPECT_EQ(s.label(), "bridge slot 3 (silent link)");
  EXPECT_EQ(s.busy_wait(), 10.0);
  BridgeTunnelPath o(rig.client, ordinary, BUSY_WAIT_SEC, {&rig.clock, &rig.sleeper});
  EXPECT_EQ(o.label(), "bridge slot 0");
  EXPECT_FALSE(o.extended());
  EXPECT_TRUE(s.extended());
}

// ---------------------------------------------------------------- USB path

struct UsbRig {
  // The node is a member and so sits on the bus before this body lists the devices, which is what
  // lets next() find it. The handle from the listing is closed once the client has been built from
  // it.
  UsbRig() : sleeper(clock), node(bus, MAC_A) {
    auto listing = devices::fido_hid::list_devices(bus, false, true);
    auto dev = listing.next();
    client = std::make_shared<devices::MgmtHidClient>(bus, *dev);
    dev->close();
  }
  std::unique_ptr<UsbTunnelPath> path() {
    // Passing true makes the path the owner of the client, so closing the path also stops the
    // client that the rig holds.
    return std::make_unique<UsbTunnelPath>(client, true, PathTiming{&clock, &sleeper});
  }
  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  core::FakeSleeper sleeper;
  testing::UsbBadgeNode node;
  std::shared_ptr<devices::MgmtHidClient> client;
};

// Builds an answer as the badge sends it: op, request id with the low byte first, status, body.
// For op 0x21 and id 2 the bytes start 21 02 00, followed by the status. The raw form lets a test
// forge a wrong id or op.
std::string usb_answer(int op, int id, int status, std::string body = {}) {
  std::string out{static_cast<char>(op), static_cast<char>(id & 0xFF), static_cast<char>(id >> 8),
                  static_cast<char>(status)};
  return out + body;
}

TEST(UsbPath, FrameLayoutAndRequestIds) {
  UsbRig rig;
  rig.node.badge().set_badgelink_handler([](std::uint8_t, const std::string& p) { return BadgeLinkAnswer::reply(p); });
  auto path = rig.path();
  EXPECT_EQ(path->label(), "USB");
  const SubAnswer a = path->sub_call(TUNNEL_OP_BADGELINK, B({7, 8}), 5.0);
  EXPECT_EQ(a.status, ST_OK);
  EXPECT_EQ(a.body, B({7, 8}));
  ASSERT_EQ(rig.node.tunnel_requests().size(), 1u);
  // A request has the same 4-byte head as an answer: op 0x20, id 1 as 01 00, and a zero byte in
  // the place of the status. The first request carries id 1, not 0.
  EXPECT_EQ(rig.node.tunnel_requests()[0], S(B({0x20, 0x01, 0x00, 0x00, 7, 8})));
  // An exactly 4-byte answer; processing passes through unchanged.
  rig.node.queue_tunnel_answer(usb_answer(0x21, 2, ST_PROCESSING));
  const SubAnswer p = path->sub_call(TUNNEL_OP_BADGELINK_POLL, {}, 5.0);
  EXPECT_EQ(p.status, ST_PROCESSING);
  EXPECT_TRUE(p.body.empty());
  // Zero budget sends nothing and keeps the counter.
  EXPECT_EQ(error_of<BadgeTransportError>([&] { path->sub_call(0x20, {}, 0.0); }), "USB tunnel: out of time");
  // Two calls were sent, so the counter stands at 2. The call without a budget must not use up an
  // id, because no request left for it.
  EXPECT_EQ(path->req_id(), 2);
}

TEST(UsbPath, ShortAndForeignAnswers) {
  UsbRig rig;
  auto path = rig.path();
  struct Case {
    std::string raw;
    std::string error;
  };
  // The order of the cases matters, since each call takes the next request id. The third case
  // answers request 3 with id 1, as a late answer would. The fourth carries the right id, 4, and
  // is refused for its op alone; moved elsewhere it would fail on the id instead.
  const Case cases[] = {{"", "USB tunnel answer too short (0 B)"},
                        {usb_answer(0x20, 1, 0).substr(0, 3), "USB tunnel answer too short (3 B)"},
                        {usb_answer(0x20, 1, 0), "USB tunnel answer for another request"},  // late, old id
                        {usb_answer(0x21, 4, 0), "USB tunnel answer for another request"}};  // other op
  for (const Case& c : cases) {
    rig.node.queue_tunnel_answer(c.raw);
    EXPECT_EQ(error_of<BadgeTransportError>([&] { path->sub_call(0x20, {}, 5.0); }), c.error);
  }
}

TEST(UsbPath, BusyAtBothLevelsBacksOffWithNewIds) {
  UsbRig rig;
  auto path = rig.path();
  // The first busy comes as a status inside a tunnel answer, the later one from the node refusing
  // the whole exchange. Both lead to the same pauses, and both are given up after 2 s.
  rig.node.queue_tunnel_answer(usb_answer(0x20, 1, ST_BUSY));
  rig.node.badge().set_badgelink_handler([](std::uint8_t, const std::string&) { return BadgeLinkAnswer::reply("r"); });
  EXPECT_EQ(S(path->sub_call(0x20, {}, 5.0).body), "r");
  const auto reqs = rig.node.tunnel_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Byte 1 is the low half of the request id. A repeated try must carry a new id, otherwise a late
  // answer to the first try could be taken for the answer to the second.
  EXPECT_EQ(reqs[1][1], 2);

  rig.node.set_busy(true);
  const double t0 = mono_s(rig.clock);
  EXPECT_EQ(error_of<BadgeBusy>([&] { path->sub_call(0x20, {}, 5.0); }), "the badge stayed busy");
  EXPECT_NEAR(mono_s(rig.clock) - t0, 2.0, 1e-6);
  rig.node.set_busy(false);
}

TEST(UsbPath, CloseClosesTheOwnedClientOnce) {
  UsbRig rig;
  auto path = rig.path();
  path->close();
  path->close();
  EXPECT_TRUE(rig.client->is_stopped());
  // A second close does nothing, and a call after the close fails as an ordinary transport error.
  // The text behind the prefix belongs to the client, so it is left out of the comparison.
  EXPECT_EQ(error_of<BadgeTransportError>([&] { path->sub_call(0x20, {}, 5.0); }).rfind("USB tunnel: ", 0), 0u);
  UsbRig kept;
  // With ownership set to false the path must leave the client running, since whoever lent it goes
  // on using it.
  UsbTunnelPath borrowed(kept.client, false, {&kept.clock, &kept.sleeper});
  borrowed.close();
  EXPECT_FALSE(kept.client->is_stopped());
}

// ---------------------------------------------------------------- tunnel

// A path that answers from a script and records its calls.
class ScriptPath final : public TunnelPath {
 public:
  using Step = std::function<SubAnswer(int op)>;
  // The tunnel takes ownership of the path and may destroy it, so the closes are counted in a
  // vector that belongs to the test and can be read afterwards.
  explicit ScriptPath(std::string label, std::vector<int>* closes = nullptr) : label_(std::move(label)), closes_(closes) {}
  SubAnswer sub_call(int op, const Bytes&, double timeout) override {
    ops.push_back(op);
    budgets.push_back(timeout);
    // An empty script answers each call with OK and no body, which is how a badge with nothing to
    // say looks. Several tests rely on this and add no steps at all.
    if (steps.empty()) return {ST_OK, {}};
    // The step is copied before pop_front destroys the stored one. The last step stays in the
    // queue and repeats, so one failing step stands for a link that stays down.
    Step s = steps.front();
    if (steps.size() > 1) steps.pop_front();
    return s(op);
  }
  void close() override {
    // The close is counted before the optional throw, so a close that fails is still seen as
    // having been tried.
    if (closes_) closes_->push_back(1);
    if (fail_close) throw std::runtime_error("close failed");
  }
  std::string label() const override { return label_; }
  std::deque<Step> steps;
  std::vector<int> ops;
  std::vector<double> budgets;
  bool fail_close = false;

 private:
  std::string label_;
  std::vector<int>* closes_;
};

SubAnswer ok(std::string body = {}) { return {ST_OK, bytes_of(body)}; }

struct TunnelRig {
  TunnelRig() : sleeper(clock) {}
  // Both limits are given as seconds from now and turned into points on the fake clock here. A
  // negative value therefore means a deadline that has passed already, and leaving one out means
  // that no such limit is set.
  std::unique_ptr<BadgeTunnel> tunnel(std::unique_ptr<ScriptPath> p, std::optional<double> claim_in = {},
                                      std::optional<double> deadline_in = {}) {
    TunnelOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    if (claim_in) o.claim_deadline = mono_s(clock) + *claim_in;
    if (deadline_in) o.deadline = mono_s(clock) + *deadline_in;
    return std::make_unique<BadgeTunnel>(std::move(p), o);
  }
  core::FakeClock clock;
  core::FakeSleeper sleeper;
};

TEST(Tunnel, StatusMapping) {
  struct Case {
    SubAnswer answer;
    std::string error;
    std::string_view cls;
  };
  // A refused frame carries the badge's own status as the first body byte, so body 6 becomes
  // ScopeDenied, and a missing byte is read as status 0. The processing status is an error at this
  // level, although the USB path passes it through.
  const Case cases[] = {
      {{ST_BAD_PAYLOAD, B({6})}, "the badge refused the frame (bl_status 6)", "ScopeDenied"},
      {{ST_BAD_PAYLOAD, {}}, "the badge refused the frame (bl_status 0)", "BadgeLinkError"},
      {{ST_UNKNOWN_OP, {}}, "the badge has no badgelink tunnel op", "BadgeNotCapable"},
      {{ST_INTERNAL, {}}, "badgelink is unavailable on the badge", "BadgeTransportError"},
      {{ST_PROCESSING, {}}, "unexpected tunnel status 0x05", "BadgeTransportError"},
      {{0x80, {}}, "unexpected tunnel status 0x80", "BadgeTransportError"},
  };
  TunnelRig rig;
  for (const Case& c : cases) {
    auto p = std::make_unique<ScriptPath>("P");
    const SubAnswer a = c.answer;
    p->steps.push_back([a](int) { return a; });
    auto t = rig.tunnel(std::move(p));
    try {
      (*t)(B({1}));
      // Reached when no exception came. ADD_FAILURE records the failure without leaving the loop,
      // so the remaining statuses are still checked.
      ADD_FAILURE() << c.error;
    } catch (const bl::BadgeLinkError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(e.class_name(), c.cls);
    }
  }
}

TEST(Tunnel, EmptyAnswersAndDeadlines) {
  TunnelRig rig;
  auto p = std::make_unique<ScriptPath>("P");
  ScriptPath* raw = p.get();
  auto t = rig.tunnel(std::move(p));
  // Without a claim deadline an empty answer ends the call at once: the result is empty, nothing
  // is polled and no timeout is reported.
  EXPECT_EQ((*t)(B({1})), std::nullopt);
  EXPECT_FALSE(t->claim_timed_out());
  EXPECT_EQ(raw->ops, std::vector<int>({0x20}));
  EXPECT_EQ(raw->budgets[0], FRAME_TIMEOUT_SEC);

  auto p2 = std::make_unique<ScriptPath>("P");
  // A claim deadline that has passed also gives an empty result, but sets claim_timed_out, and the
  // sleeper was never asked to wait. The flag is what tells the caller these two empty results
  // apart.
  auto passed = rig.tunnel(std::move(p2), -1.0);
  EXPECT_EQ((*passed)(B({1})), std::nullopt);
  EXPECT_TRUE(passed->claim_timed_out());
  EXPECT_TRUE(rig.sleeper.sleeps().empty());

  auto p3 = std::make_unique<ScriptPath>("P");
  ScriptPath* raw3 = p3.get();
  // The overall deadline works differently from the claim deadline: once it has passed, frames and
  // polls throw and the path is not called at all.
  auto late = rig.tunnel(std::move(p3), {}, -0.5);
  EXPECT_EQ(error_of<BadgeTransportError>([&] { (*late)(B({1})); }), "out of time");
  EXPECT_EQ(error_of<BadgeTransportError>([&] { late->poll(); }), "out of time");
  EXPECT_TRUE(raw3->ops.empty());

  auto p4 = std::make_unique<ScriptPath>("P");
  ScriptPath* raw4 = p4.get();
  auto bounded = rig.tunnel(std::move(p4), {}, 3.0);
  (*bounded)(B({1}));
  // Each call on the path gets the smaller of the usual frame limit and the time left to the
  // deadline, so 3 s here and not FRAME_TIMEOUT_SEC.
  EXPECT_DOUBLE_EQ(raw4->budgets[0], 3.0);
}

TEST(Tunnel, ReceiptWaitPollsAfterOneInterval) {
  TunnelRig rig;
  auto p = std::make_unique<ScriptPath>("P");
  ScriptPath* raw = p.get();
  p->steps.push_back([](int) { return ok(); });
  p->steps.push_back([](int) { return ok(); });
  p->steps.push_back([](int) { return ok("receipt"); });
  // The frame gets an empty answer at 0 s, the poll at 1 s is empty too and the poll at 2 s brings
  // the receipt. The wait comes before each poll, so the first poll does not follow the frame
  // directly.
  auto t = rig.tunnel(std::move(p), 30.0);
  const double t0 = mono_s(rig.clock);
  EXPECT_EQ((*t)(B({1})), bytes_of("receipt"));
  EXPECT_EQ(raw->ops, std::vector<int>({0x20, 0x21, 0x21}));
  EXPECT_DOUBLE_EQ(mono_s(rig.clock) - t0, 2.0);

  // Claim deadline reached while nothing comes.
  auto p2 = std::make_unique<ScriptPath>("P");
  auto none = rig.tunnel(std::move(p2), 2.5);
  EXPECT_EQ((*none)(B({1})), std::nullopt);
  EXPECT_TRUE(none->claim_timed_out());
}

TEST(Tunnel, ReceiptWaitEndsOnNotCapableAndRefusal) {
  TunnelRig rig;
  auto p = std::make_unique<ScriptPath>("P");
  // A missing op or a refused frame will not change with more polling, so both end the receipt
  // wait at once even though 30 s were allowed. Status 8 in the body becomes a ReplayError.
  p->steps.push_back([](int) { return ok(); });
  p->steps.push_back([](int) { return SubAnswer{ST_UNKNOWN_OP, {}}; });
  auto t = rig.tunnel(std::move(p), 30.0);
  EXPECT_THROW((*t)(B({1})), BadgeNotCapable);
  auto p2 = std::make_unique<ScriptPath>("P");
  p2->steps.push_back([](int) { return ok(); });
  p2->steps.push_back([](int) { return SubAnswer{ST_BAD_PAYLOAD, B({8})}; });
  auto t2 = rig.tunnel(std::move(p2), 30.0);
  EXPECT_THROW((*t2)(B({1})), bl::ReplayError);
}

TEST(Tunnel, RelinkAfterTwoFailuresMovesTheWait) {
  TunnelRig rig;
  core::logging::ScopedCapture cap(LOGGER_NAME);
  std::vector<int> old_closes;
  auto p = std::make_unique<ScriptPath>("bridge slot 1", &old_closes);
  p->fail_close = true;
  p->steps.push_back([](int) { return ok(); });
  // This last step repeats, so polls over the old path fail until the path is replaced. The first
  // failure is just endured; from the second on, the relink callback is asked.
  p->steps.push_back([](int) -> SubAnswer { throw BadgeBusy("tunnel stayed busy"); });
  auto t = rig.tunnel(std::move(p), 30.0);
  int relinks = 0;
  t->relink = [&]() -> std::unique_ptr<BadgeTunnel> {
    ++relinks;
    if (relinks == 1) return nullptr;  // nothing to be had yet: the wait goes on
    auto fresh = std::make_unique<ScriptPath>("bridge slot 2");
    // The new path first answers empty and then with the receipt. That shows the wait going on
    // over the new path, under the claim limit of the first tunnel, since the one made here is
    // given none.
    fresh->steps.push_back([](int) { return ok(); });
    fresh->steps.push_back([](int) { return ok("receipt"); });
    return rig.tunnel(std::move(fresh));
  };
  EXPECT_EQ((*t)(B({1})), bytes_of("receipt"));
  EXPECT_EQ(relinks, 2);  // failures 2 and 3
  // The old path was closed exactly once, and its failing close was logged and did not end the
  // wait that had just found a new link.
  EXPECT_EQ(old_closes.size(), 1u);
  EXPECT_EQ(t->label(), "bridge slot 2");
  const auto records = cap.records();
  int info_fail = 0, debug_fail = 0;
  for (const auto& r : records) {
    if (r.message.find("receipt poll over bridge slot 1 failed (tunnel stayed busy); still polling") != std::string::npos)
      (r.level == core::logging::INFO ? info_fail : debug_fail)++;
  }
  EXPECT_EQ(info_fail, 1);
  EXPECT_EQ(debug_fail, 2);
  EXPECT_TRUE(cap.contains("badgelink: closing the lost receipt link failed"));
  EXPECT_TRUE(cap.contains("badgelink: the badge is back over bridge slot 2; polling for its receipt there"));
}

TEST(Tunnel, KeptReceiptAnswersTheFirstPollOnly) {
  TunnelRig rig;
  auto p = std::make_unique<ScriptPath>("USB");
  ScriptPath* raw = p.get();
  p->steps.push_back([](int) { return ok("frame-answer"); });
  auto t = rig.tunnel(std::move(p));
  t->keep_receipt(bytes_of("release"));
  // A kept receipt belongs to polling. Handing it out here would pass it off as the answer to a
  // new frame.
  EXPECT_EQ((*t)(B({1})), bytes_of("frame-answer"));  // a frame exchange ignores it
  EXPECT_EQ(t->poll(), bytes_of("release"));
  // The poll was answered from the kept copy, so the path has still seen only the frame. The copy
  // is used up by this, and the next poll reaches the path as op 0x21.
  EXPECT_EQ(raw->ops, std::vector<int>({0x20}));
  t->poll();
  EXPECT_EQ(raw->ops, std::vector<int>({0x20, 0x21}));
  auto transport = as_transport(*t);
  EXPECT_EQ(transport(B({2})), bytes_of("frame-answer"));
}

// ---------------------------------------------------------------- relay

Bytes tlv(std::initializer_list<std::pair<int, Bytes>> items) {
  Bytes out;
  for (const auto& [tag, v] : items) {
    // Each item is one tag byte, a 2-byte length with the high byte first, then the value; a
    // 65-byte key under tag 1 starts 01 00 41. Items are written in the order given, with no
    // sorting or check, so that tests can build records the parser has to refuse.
    out.push_back(static_cast<std::uint8_t>(tag));
    out.push_back(static_cast<std::uint8_t>(v.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

Bytes identity() {
  // The key pair is made once per process, so the handlers and the expectations that call this at
  // different times compare the same key.
  static const Bytes id = bl::crypto::public_bytes(bl::crypto::generate_p256());
  return id;
}

TEST(BridgeInfoRecord, ParsesAndRefusesInOrder) {
  const Bytes id = identity();
  // Tags 1 and 2 are the required ones; with the rest left out the optional fields stay empty and
  // the failure reads "none". The fuller record shows a failure number without a name being given
  // as "code 9".
  const BridgeInfo minimal = parse_bridge_info(tlv({{1, id}, {2, B({1})}}));
  EXPECT_EQ(minimal.state, 1);
  EXPECT_FALSE(minimal.route || minimal.session_prefix || minimal.device_cred);
  EXPECT_EQ(minimal.failure(), "none");
  const BridgeInfo full = parse_bridge_info(
      tlv({{1, id}, {2, B({2})}, {3, B({1, 2, 3, 4, 5, 6})}, {4, Bytes(8, 7)}, {5, B({9})}, {6, B({0xC})}, {7, B({0})}}));
  EXPECT_EQ(full.route, B({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(full.session_prefix, Bytes(8, 7));
  EXPECT_EQ(full.failure(), "code 9");
  EXPECT_EQ(full.device_cred, B({0xC}));
  EXPECT_EQ(full.identity, id);

  Bytes off = id;
  // A given X has at most two Y values on the curve, so flipping the lowest bit of Y takes the
  // point off it but for a vanishing chance. The length and the leading byte stay right, which
  // leaves the curve check as the one that refuses it.
  off.back() ^= 1;
  Bytes compressed = id;
  compressed[0] = 0x02;
  struct Bad {
    Bytes payload;
    std::string_view cls;
    std::string error;
  };
  // Several records have more than one fault, which fixes the order of the checks. The third lacks
  // tag 2 and has a 1-byte route, yet the bad key is what gets reported. The fourth is 65 bytes
  // long but starts with 02, so the length in its message looks correct while the prefix is at
  // fault.
  const Bad bad[] = {
      {tlv({{2, B({1})}}), "WireFormatError", "missing required tag 1"},
      {tlv({{3, B({1})}}), "WireFormatError", "missing required tag 1"},
      {tlv({{1, off}, {3, B({1})}}), "CryptoError", "public key not on curve"},
      {tlv({{1, compressed}, {2, B({1})}}), "WireFormatError", "expected 65-byte uncompressed P-256 point, got 65"},
      {tlv({{1, id}, {2, B({1})}, {3, Bytes(5, 1)}}), "WireFormatError", "bridge info route is not 6 bytes"},
      {tlv({{1, id}, {2, B({1})}, {4, Bytes(9, 1)}}), "WireFormatError", "bridge info session prefix is not 8 bytes"},
      {tlv({{1, id}}), "WireFormatError", "missing required tag 2"},
      {tlv({{1, id}, {2, B({1, 2})}}), "WireFormatError", "u8 width"},
  };
  for (const Bad& c : bad) {
    try {
      parse_bridge_info(c.payload);
      ADD_FAILURE() << c.error;
    } catch (const bl::BadgeLinkError& e) {
      EXPECT_EQ(e.class_name(), c.cls) << c.error;
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Out of order or duplicated tags: the decoder's own refusal.
  EXPECT_THROW(parse_bridge_info(tlv({{2, B({1})}, {1, id}})), bl::WireFormatError);
}

// A bridge without badges whose relay operations are scripted by the test. The install handler
// stores received frames through this object, so the rig has to stay in place and outlive the
// handler; the destructor closes the client and stops the bridge first.
struct RelayRig {
  RelayRig() : sleeper(clock), bridge(std::make_shared<devices::VirtualBridge>()) {
    client = std::shared_ptr<devices::MgmtHidClient>(devices::VirtualBridge::open_client(bridge));
  }
  ~RelayRig() {
    client->close();
    bridge->stop();
  }
  BridgeRelay relay() { return BridgeRelay(client, std::string("AB12"), {&clock, &sleeper}); }
  // Install answers in turn (the last repeats), then info states in turn.
  void script(std::vector<std::optional<std::uint8_t>> installs, std::vector<int> states, int failure = 0) {
    // The handlers are kept as copyable function objects, so the positions live behind shared
    // pointers and go on counting across copies. Both lists need at least one entry, because
    // size() - 1 of an empty list would wrap around.
    auto i = std::make_shared<std::size_t>(0);
    auto s = std::make_shared<std::size_t>(0);
    devices::VirtualRelayHandler h;
    h.install = [installs, i, this](const std::string& frame) {
      frames.push_back(frame);
      auto v = installs[std::min(*i, installs.size() - 1)];
      ++*i;
      return v;
    };
    h.info = [states, s, failure]() -> std::optional<std::string> {
      // The index is held at the last entry: states 1, 1, 2 are answered as 1, 1, 2, 2 and so on.
      // A negative state stands for a bridge that gives no answer to the info operation.
      const int st = states[std::min(*s, states.size() - 1)];
      ++*s;
      if (st < 0) return std::nullopt;
      return S(tlv({{1, identity()}, {2, B({st})}, {5, B({failure})}}));
    };
    bridge->set_relay_handler(std::move(h));
  }
  core::FakeClock clock;
  core::FakeSleeper sleeper;
  std::shared_ptr<devices::VirtualBridge> bridge;
  std::shared_ptr<devices::MgmtHidClient> client;
  std::vector<std::string> frames;
};

TEST(Relay, InfoAndWrapKey) {
  RelayRig rig;
  EXPECT_EQ(rig.relay().info(), std::nullopt);  // unknown op: none
  rig.script({0}, {2});
  const auto info = rig.relay().info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->state, RELAY_READY);
  EXPECT_EQ(BridgeRelay::wrap_key(*info), identity());
  // The record was valid when it was parsed and is changed afterwards, so wrap_key has to check
  // the point again by itself. The parser's check does not cover it.
  BridgeInfo broken = *info;
  broken.identity.back() ^= 1;
  EXPECT_EQ(error_of<BadgeTransportError>([&] { BridgeRelay::wrap_key(broken); }),
            "the bridge's identity key is not a P-256 point: public key not on curve");
  devices::VirtualRelayHandler h;
  h.info = []() -> std::optional<std::string> { return S(tlv({{1, identity()}, {2, B({1})}, {3, Bytes(5, 1)}})); };
  rig.bridge->set_relay_handler(h);
  // A record that cannot be parsed becomes a transport error with the parser's text behind it, so
  // callers of info() meet the same error family as for a failing link. No answer at all is a
  // different thing and gives an empty result.
  EXPECT_EQ(error_of<BadgeTransportError>([&] { rig.relay().info(); }),
            "the bridge's badgelink info is unreadable: bridge info route is not 6 bytes");
}

TEST(Relay, InstallOutcomes) {
  struct Case {
    std::vector<std::optional<std::uint8_t>> installs;
    std::vector<int> states;
    bool result;
    std::string warning;
  };
  // Install result 0 is accepted, 3 means busy and is tried again, and the others end the install.
  // After acceptance the state is asked repeatedly: 2 confirms, 0 means the key was dropped, and 1
  // or the unknown 5 keep the wait going. An empty install answer is reported as result -1.
  const Case cases[] = {
      {{0}, {1, 1, 2}, true, ""},
      {{3, 3, 0}, {2}, true, ""},
      {{0}, {1, 0}, false, "badgelink: bridge AB12 dropped the relay key: not confirmed by the badge"},
      {{0}, {5, 5, 2}, true, ""},
      {{std::nullopt}, {2}, false, "badgelink: bridge AB12 refused the relay key: result -1"},
      {{1}, {2}, false, "badgelink: bridge AB12 refused the relay key: refused (does not unwrap)"},
      {{2}, {2}, false, "badgelink: bridge AB12 refused the relay key: no connected badge with the install's route"},
      {{9}, {2}, false, "badgelink: bridge AB12 refused the relay key: result 9"},
      {{3}, {2}, false, "badgelink: bridge AB12 stayed busy; relay key not installed"},
      {{0}, {1}, false, "badgelink: bridge AB12 did not confirm the relay key with the badge in time"},
      {{0}, {-1}, false, "badgelink: bridge AB12 stopped answering 0x52 mid-install"},
  };
  for (const Case& c : cases) {
    RelayRig rig;
    core::logging::ScopedCapture cap(LOGGER_NAME);
    // Failure code 2 is put into the info record of every case, yet it shows up in just the
    // warning about a dropped key, as "not confirmed by the badge".
    rig.script(c.installs, c.states, 2);
    const double t0 = mono_s(rig.clock);
    EXPECT_EQ(rig.relay().install(B({0xCB, 1})), c.result) << c.warning;
    // The busy retries and the wait for the confirmation share one time limit, so even the cases
    // that never finish end within it. The small margin allows for rounding in the sums.
    EXPECT_LE(mono_s(rig.clock) - t0, INSTALL_CONFIRM_SEC + 1e-9);
    if (c.warning.empty()) {
      EXPECT_TRUE(cap.messages().empty());
    } else {
      ASSERT_EQ(cap.messages().size(), 1u) << c.warning;
      EXPECT_EQ(cap.messages()[0], c.warning);
    }
    EXPECT_EQ(rig.frames.at(0), S(B({0xCB, 1})));
  }
}

TEST(Relay, DeadlinesBoundTheInstall) {
  RelayRig rig;
  rig.script({3}, {2});
  core::logging::ScopedCapture cap(LOGGER_NAME);
  // The deadline lies in the past, so no frame may be sent. It is reported like a bridge that
  // stayed busy, without any install having been tried.
  EXPECT_FALSE(rig.relay().install(B({1}), mono_s(rig.clock) - 1.0));
  EXPECT_TRUE(rig.frames.empty());
  EXPECT_TRUE(cap.contains("stayed busy"));
  const double t0 = mono_s(rig.clock);
  EXPECT_FALSE(rig.relay().install(B({1}), t0 + 0.5));
  EXPECT_NEAR(mono_s(rig.clock) - t0, 0.5, 1e-6);
  // Tries at 0, 0.05 and so on up to 0.45 s make 10. Whether one more falls on 0.5 s depends on
  // how the sums of 0.05 round, hence the allowed 11.
  EXPECT_GE(rig.frames.size(), 10u);  // one try, then one every 50 ms
  EXPECT_LE(rig.frames.size(), 11u);
  EXPECT_THROW(BridgeRelay(nullptr, std::nullopt).install(B({1})), BadgeTransportError);
}

// The PC's relay hand-off through the management operations, to a simulated bridge
// in front of a software badge.
TEST(Relay, HandOffToASimulatedBridge) {
  testing::SoftBadgeBench f;
  auto& b = *f.badge;
  auto sess = f.open();
  std::shared_ptr<badgelink::sim_bridge::Bridge> sim = f.org.bridge(b);
  RelayRig rig;
  rig.bridge->set_relay_handler(testing::sim_bridge_relay(sim));
  BridgeRelay relay = rig.relay();
  const auto before = relay.info();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->state, RELAY_NO_KEY);
  EXPECT_EQ(BridgeRelay::wrap_key(*before), sim->identity_pub);
  // The identity and credential read from the bridge's own record are pinned before the hand-off.
  // The install callback then carries the frame through the management operations, so both sides
  // of the exchange are run and not a scripted answer.
  f.pc->pin_bridge(before->identity, before->device_cred, f.org.anchor_pub);
  f.pc->handoff_relay(*sess, [&](const Bytes& frame) { return relay.install(frame); }, b.mac);
  EXPECT_TRUE(sim->card_present());
  const auto after = relay.info();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, RELAY_READY);
  // The session id is optional and has to be present before its first 8 bytes are compared. The
  // info record gives just that prefix of the session id.
  ASSERT_TRUE(sim->session_id);
  EXPECT_EQ(after->session_prefix, Bytes(sim->session_id->begin(), sim->session_id->begin() + 8));
  EXPECT_EQ(after->route, sim->route);
}

TEST(Relay, UnknownInstallOpIsNotCapable) {
  RelayRig rig;
  devices::VirtualRelayHandler h;
  h.info = []() -> std::optional<std::string> { return S(tlv({{1, identity()}, {2, B({1})}})); };
  rig.bridge->set_relay_handler(h);
  // The handler knows the info operation but no install at all. That throws, unlike an install
  // answered with a refusal, which returns false and logs a warning: a bridge that lacks the
  // operation will not gain it by waiting.
  EXPECT_EQ(error_of<BridgeNotCapable>([&] { rig.relay().install(B({1})); }),
            "the bridge does not know mgmt op 0x51");
}


// ---------------------------------------------------------------- bindings, USB, selection

const std::string MAC_B = S(B({0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}));
// Tests that pass the default capabilities alone get a badge that is reachable but does not
// advertise the tunnel.
constexpr std::int64_t BADGELINK_CAPS = devices::DEFAULT_BADGE_CAPS | TUNNEL_CAP_BADGELINK;

// Bridges of a real bridge service (v1 responder and virtual management bridge each),
// USB badge nodes on the same bus, and a monitor polled by hand.
struct Scene {
  // The members are set up before this body runs, so the scoped state takes st before these four
  // pointers are filled in. A test therefore starts its lookups after the scene is complete.
  // Declaring st before scoped also means that it is destroyed after it.
  Scene() : sleeper(clock) {
    st.backend = &bus;
    st.mgmt = &channel;
    st.clock = &clock;
    st.sleeper = &sleeper;
  }
  ~Scene() {
    for (auto& f : fakes) f->v2_bridge()->stop();
  }
  // The returned reference stays good when more bridges are added, since the vector holds pointers
  // and moves just those. Without a HID device the entry has no connection. devs grows only for
  // bridges that have one, so its indexes match fakes only while no such bridge is left out.
  devices::HidDebugFake& add_bridge(const std::string& key, std::optional<std::string> device_id, bool with_hid = true) {
    fakes.push_back(std::make_unique<devices::HidDebugFake>(bus));
    bridge::BridgeEntry e;
    if (with_hid) {
      devs.push_back(fakes.back()->open());
      e.connection = std::make_shared<devices::DebugConnection>(devs.back());
    }
    if (device_id) e.info = bridge::Json{{"device_id", *device_id}};
    service->connected_bridges.put(key, std::make_shared<const bridge::BridgeEntry>(e));
    return *fakes.back();
  }
  std::shared_ptr<devices::VirtualBadge> badge_on(devices::HidDebugFake& b, const std::string& mac, std::int64_t slot,
                                                  std::int64_t caps = BADGELINK_CAPS) {
    auto badge = std::make_shared<devices::VirtualBadge>(
        devices::VirtualBadgeFields{.mac = mac, .caps = caps, .latency_ms = 0});
    // Replies start with "bridge:" here and with "usb:" for plugged nodes, so a test can see from
    // the answer which way a frame went.
    badge->set_badgelink_handler([](std::uint8_t, const std::string& p) { return BadgeLinkAnswer::reply("bridge:" + p); });
    b.v2_bridge()->attach_badge(badge, slot);
    return badge;
  }
  testing::UsbBadgeNode& plug(const std::string& mac) {
    // Device information {1: the MAC's text}.
    const std::string id = hex_of(bytes_of(mac));
    // 0xA1 opens a CBOR map with one pair, 0x01 is its key, and 0x60 plus the length heads a short
    // text: 12 characters give 0x6C. This short form ends at 23 characters, so longer text would
    // need another header.
    std::string info = S(B({0xA1, 0x01, 0x60 + static_cast<int>(id.size())})) + id;
    nodes.push_back(std::make_unique<testing::UsbBadgeNode>(bus, mac, info));
    nodes.back()->badge().set_badgelink_handler(
        [](std::uint8_t, const std::string& p) { return BadgeLinkAnswer::reply("usb:" + p); });
    // Polls once by hand, so the record of the new badge exists when this returns and no thread
    // has to be waited for.
    monitor->tick_once();
    return *nodes.back();
  }
  void attach_all() { attach(service, monitor); }

  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  core::FakeSleeper sleeper;
  // Clients go straight to each bridge's virtual management bridge.
  bridge::MgmtChannel channel{{.open_client = [this](const bridge::MgmtHidDevice& d) -> bridge::MgmtClientPtr {
                                 // The lambda reads fakes, which is declared later than the
                                 // channel. That works because it runs when a client is wanted,
                                 // not while the scene is being built. The bridge is matched by
                                 // its device path.
                                 for (auto& f : fakes)
                                   if (f->path() == d.descriptor().path)
                                     return devices::VirtualBridge::open_client(f->v2_bridge());
                                 throw std::runtime_error("no such bridge");
                               },
                               .backend = &bus}};
  TransportState st;
  ScopedTransportState scoped{st};
  std::vector<std::unique_ptr<devices::HidDebugFake>> fakes;
  std::vector<std::shared_ptr<devices::DebugHidDevice>> devs;
  std::shared_ptr<bridge::BridgeService> service = std::make_shared<bridge::BridgeService>();
  std::vector<std::unique_ptr<testing::UsbBadgeNode>> nodes;
  std::shared_ptr<BadgeUsbMonitor> monitor =
      std::make_shared<BadgeUsbMonitor>(BadgeUsbMonitor::EventHandler{}, 3.0, BadgeUsbMonitor::TickHandler{},
                                        BadgeUsbMonitorOptions{&bus, &clock});
};

TEST(Bindings, NothingBoundMeansNothingFound) {
  Scene scene;
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_TRUE(connected_bridges().empty());
  EXPECT_TRUE(usb_badges().empty());
  EXPECT_FALSE(on_usb(bytes_of(MAC_A)));
  EXPECT_FALSE(badge_on_a_bridge(bytes_of(MAC_A)));
  EXPECT_EQ(usb_transport_for(bytes_of(MAC_A)), nullptr);
  EXPECT_EQ(badge_transport_for(bytes_of(MAC_A)), nullptr);
  EXPECT_TRUE(cap.messages().empty());
  // A null or left-out argument keeps what was bound before. After these four calls, the last with
  // two nulls, both the monitor and the service are still there.
  attach();
  attach(nullptr, scene.monitor);
  attach(scene.service);
  attach(nullptr, nullptr);
  // The state holds weak references, so binding does not keep the objects alive, and a lookup has
  // to lock them first.
  EXPECT_EQ(state().usb_monitor.load().lock(), scene.monitor);
  EXPECT_EQ(state().bridge_service.load().lock(), scene.service);
}

TEST(Bindings, ConnectedBridgesTrimsAndUpperCasesIds) {
  Scene scene;
  scene.add_bridge("1", std::string(" ab12 "));
  scene.add_bridge("2", std::nullopt);
  scene.add_bridge("3", std::string("   "));
  scene.add_bridge("4", std::string("zz"), /*with_hid=*/false);
  scene.attach_all();
  const auto pairs = connected_bridges();
  // Four bridges are entered and three come back: the one without a HID connection is left out,
  // while a missing or blank id is no reason to leave a bridge out. Such a bridge has an empty id.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].bridge_id, std::optional<std::string>("AB12"));
  EXPECT_EQ(pairs[1].bridge_id, std::nullopt);
  EXPECT_EQ(pairs[2].bridge_id, std::nullopt);
  EXPECT_EQ(bridge_key(*pairs[0].hid), bytes_of(scene.fakes[0]->path()));
  EXPECT_EQ(bridge_key(bytes_of("/dev/hidraw9")), bytes_of("/dev/hidraw9"));
  // A service that went away reads as unbound.
  scene.service.reset();
  EXPECT_TRUE(connected_bridges().empty());
}

TEST(UsbAccess, RecordsTransportsAndTheKeptProbeReceipt) {
  Scene scene;
  scene.attach_all();
  testing::UsbBadgeNode& node = scene.plug(MAC_A);
  EXPECT_EQ(usb_badges(), std::vector<Bytes>({bytes_of(MAC_A)}));
  Bytes rev = bytes_of(MAC_A);
  std::reverse(rev.begin(), rev.end());
  EXPECT_TRUE(on_usb(rev));
  // Asking about an address that cannot be read is an error of the caller and throws, unlike
  // same_badge, which would call it a mismatch.
  EXPECT_THROW(on_usb(std::string("no mac")), std::invalid_argument);
  EXPECT_EQ(open_usb_client("/dev/none"), nullptr);

  // The probe takes a pending release receipt: the tunnel keeps it for its first poll.
  bool receipt_pending = true;
  node.badge().set_badgelink_handler([&](std::uint8_t op, const std::string& p) {
    if (op == TUNNEL_OP_BADGELINK_POLL) {
      // Hands the receipt out once. The probe is itself a poll and takes it, so the first poll of
      // the tunnel can return it only from the kept copy, and the second finds the badge empty.
      // Without that copy the receipt would be lost to the probe.
      const bool had = receipt_pending;
      receipt_pending = false;
      return BadgeLinkAnswer::reply(had ? "release-receipt" : "");
    }
    return BadgeLinkAnswer::reply("usb:" + p);
  });
  auto tunnel = badge_transport_for(bytes_of(MAC_A));
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->label(), "USB");
  EXPECT_EQ((*tunnel)(B({'f'})), bytes_of("usb:f"));
  EXPECT_EQ(tunnel->poll(), bytes_of("release-receipt"));
  EXPECT_EQ(tunnel->poll(), Bytes{});
  tunnel->close();

  // Without badge link ops: no probe for usb_transport_for, the first frame fails.
  node.badge().set_badgelink_handler({});
  // usb_transport_for hands out a tunnel without asking the badge first, so the missing op shows
  // with the first frame. badge_transport_for probes, and therefore gives nothing and a log line
  // for the same badge.
  auto plain = usb_transport_for(bytes_of(MAC_A));
  ASSERT_NE(plain, nullptr);
  EXPECT_THROW((*plain)(B({1})), BadgeNotCapable);
  plain->close();
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(badge_transport_for(bytes_of(MAC_A)), nullptr);
  EXPECT_TRUE(cap.contains("badgelink: USB badge " + hex_of(bytes_of(MAC_A)) + " has no badgelink tunnel op"));
}

TEST(UsbAccess, BusyProbeIsRememberedAndTheBridgeTakesOver) {
  Scene scene;
  devices::HidDebugFake& a = scene.add_bridge("A", std::string("ab12"));
  scene.badge_on(a, MAC_A, 1);
  scene.attach_all();
  testing::UsbBadgeNode& node = scene.plug(MAC_A);
  EXPECT_FALSE(usb_was_busy(bytes_of(MAC_A)));
  node.set_busy(true);
  // The probe ends empty because the badge stayed busy, and the monitor's record is still there.
  // The busy mark is found under either byte order of the address.
  EXPECT_EQ(usb_tunnel(bytes_of(MAC_A), std::nullopt), nullptr);
  Bytes rev = bytes_of(MAC_A);
  std::reverse(rev.begin(), rev.end());
  EXPECT_TRUE(usb_was_busy(bytes_of(MAC_A)));
  EXPECT_TRUE(usb_was_busy(rev));
  // The second argument sets how long a busy mark counts. At 0 it counts for nothing, and under
  // the default it has lapsed after the 11 s added further down.
  EXPECT_FALSE(usb_was_busy(bytes_of(MAC_A), 0.0));
  auto tunnel = badge_transport_for(bytes_of(MAC_A));
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->label(), "bridge slot 1");
  EXPECT_EQ((*tunnel)(B({'x'})), bytes_of("bridge:x"));
  scene.clock.advance(std::chrono::seconds(11));
  EXPECT_FALSE(usb_was_busy(bytes_of(MAC_A)));
  EXPECT_TRUE(badge_on_a_bridge(rev));
  EXPECT_FALSE(badge_on_a_bridge(bytes_of(MAC_B)));
}

TEST(Selection, FirstBridgeWithTheBadgeDecides) {
  Scene scene;
  scene.add_bridge("0", std::string("dead"), /*with_hid=*/false);
  devices::HidDebugFake& a = scene.add_bridge("A", std::string("aa"));
  devices::HidDebugFake& b = scene.add_bridge("B", std::string("bb"));
  // This badge is on both bridges, and the second would carry its frames. The search still stops
  // at the first bridge that has the badge, logs the missing capability and returns nothing. The
  // bridge without a connection is passed over before that.
  scene.badge_on(a, MAC_A, 1, devices::DEFAULT_BADGE_CAPS);  // no badge link on A
  scene.badge_on(b, MAC_A, 2);
  scene.badge_on(b, MAC_B, 1);
  scene.attach_all();
  core::logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(badge_transport_for(bytes_of(MAC_A)), nullptr);
  EXPECT_TRUE(cap.contains("badgelink: badge " + hex_of(bytes_of(MAC_A)) + " is on bridge AA but does not advertise badgelink"));
  auto t = badge_transport_for(bytes_of(MAC_B));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label(), "bridge slot 1");
  EXPECT_EQ((*t)(B({'q'})), bytes_of("bridge:q"));
  EXPECT_EQ(badge_transport_for(B({1, 1, 1, 1, 1, 1})), nullptr);
  EXPECT_THROW(badge_transport_for(std::string("nope")), std::invalid_argument);
}

TEST(Selection, SilentLinks) {
  Scene scene;
  devices::HidDebugFake& a = scene.add_bridge("A", std::string(" ab12 "));
  devices::HidDebugFake& b = scene.add_bridge("B", std::string("cd34"));
  scene.attach_all();
  // Extended connects, completed by the badges: silent links on both bridges.
  auto connect = [&](devices::HidDebugFake& f, const std::string& mac, std::int64_t caps) {
    // Picks the device by the order in which the two bridges were added, which holds because both
    // have a HID device.
    ClientPtr c = scene.channel.get_client_for(*scene.devs[&f == &a ? 0 : 1]);
    {
      devices::SessionScope s = c->session();
      // The extended slots are enabled in one session and the connect is ordered in a second one.
      // Each scope closes its session before the next step begins.
      s->slots(devices::SLOTS_ENABLE, 4);
    }
    {
      devices::SessionScope s = c->session();
      devices::ForceConnectOptions o;
      o.extended = true;
      s->force_connect(mac, o);
    }
    auto badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{.mac = mac, .caps = caps, .latency_ms = 0});
    badge->set_badgelink_handler([](std::uint8_t, const std::string& p) { return BadgeLinkAnswer::reply("silent:" + p); });
    // Completes the pending connect with the new badge and returns the slot it got. The badge is
    // returned too, so the test holds a share of it while the link is in use.
    return std::make_pair(badge, f.v2_bridge()->complete_pending_connect(badge));
  };
  auto [ba, slot_a] = connect(a, MAC_A, BADGELINK_CAPS);
  auto [bb, slot_b] = connect(b, MAC_A, BADGELINK_CAPS);
  scene.badge_on(a, MAC_B, 1);  // an ordinary slot does not count
  // The list has one entry for each held slot, so a badge that is held by both bridges appears
  // twice. The badge on the ordinary slot is absent.
  EXPECT_EQ(silent_holds(), std::vector<Bytes>({bytes_of(MAC_A), bytes_of(MAC_A)}));
  auto t = silent_transport_for(bytes_of(MAC_A));
  ASSERT_NE(t, nullptr);
  // The slot number returned by the completed connect is one higher than the index shown in the
  // label. The first bridge wins, which the id check on the next line confirms.
  EXPECT_EQ(t->label(), "bridge slot " + std::to_string(slot_a - 1) + " (silent link)");
  EXPECT_EQ(t->bridge_id, std::optional<std::string>("AB12"));
  EXPECT_EQ(t->path()->busy_wait(), SILENT_BUSY_WAIT_SEC);
  EXPECT_EQ((*t)(B({'s'})), bytes_of("silent:s"));
  EXPECT_EQ(silent_transport_for(bytes_of(MAC_B)), nullptr);
  // The given busy wait replaces the default for silent links. The tunnel is a temporary that
  // lives to the end of this statement, so its path may still be read here.
  EXPECT_EQ(silent_transport_for(bytes_of(MAC_A), 3.0)->path()->busy_wait(), 3.0);
  (void)slot_b;
}

// ---------------------------------------------------------------- monitor

TEST(UsbMonitor, DeviceInformationFields) {
  struct Case {
    Bytes cbor;
    BadgeIdentity want;
  };
  using O = std::optional<std::string>;
  // Encoded with python3-cbor2.
  const Case cases[] = {
      {B({0xA3, 0x01, 0x42, 0x41, 0xE9, 0x02, 0x63, '1', '.', '2', 0x03, 0x05}), {O("A\u00e9"), O("1.2"), O()}},
      {B({0x83, 0x01, 0x02, 0x03}), {O(), O(), O()}},
      {B({0xBF, 0x01, 0x61, 'x', 0x03, 0x61, 'h', 0xFF}), {O("x"), O(), O("h")}},
      {B({0xA1, 0x07, 0x01}), {O(), O(), O()}},
  };
  // In the first case 42 41 E9 is a 2-byte string read as Latin-1, giving the letter A and an
  // accented e, and the integer under key 3 is left out. The third is a map of open length that
  // ends at FF. A value that is no map gives three empty fields and no error.
  for (const Case& c : cases) {
    EXPECT_EQ(identity_from_device_info(S(c.cbor)), c.want);
  }
  // Here the map promises a value that never comes. The next input announces a string of 2^64 - 1
  // bytes and then ends, so the length must be checked against the data before it is used for
  // adding or allocating.
  EXPECT_ANY_THROW(identity_from_device_info(S(B({0xA1, 0x01}))));
  EXPECT_ANY_THROW(identity_from_device_info(S(B({0x5B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))));
}

// Device information answers python3-cbor2 writes as the test runs: byte
// strings read as Latin-1, text kept, other kinds and other keys left out.
TEST(UsbMonitor, DeviceInformationFromCbor2Answers) {
  if (!testing::python_has("cbor2")) GTEST_SKIP() << "python3-cbor2 missing";
  using O = std::optional<std::string>;
  const struct {
    const char* python;
    BadgeIdentity want;
  } cases[] = {
      {"{1: b'A\\xe9', 2: '1.2', 3: 5}", {O("A\u00e9"), O("1.2"), O()}},
      {"{1: 'Zo\\u00eb', 2: 210, 3: b'\\xff'}", {O("Zo\u00eb"), O(), O("\u00ff")}},
      {"{3: 'h', 1: 'x'}", {O("x"), O(), O("h")}},
      {"{1: None, 2: [1], 3: {1: 'a'}}", {O(), O(), O()}},
      {"{7: 1, '1': 'no'}", {O(), O(), O()}},
      {"[1, 2, 3]", {O(), O(), O()}},
      {"'ABCD'", {O(), O(), O()}},
      {"{1: ''}", {O(""), O(), O()}},
  };
  std::string input;
  // The backslashes are doubled in the table so that the escape reaches Python and is resolved by
  // its eval. Two cases need care: a text key '1' is not the integer key 1, and an empty text
  // counts as present, unlike a missing one.
  for (const auto& c : cases) input += std::string(c.python) + "\n";
  const std::vector<std::string> answers = testing::python_lines(R"(import sys, cbor2
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    print(cbor2.dumps(eval(line)).hex())
)",
                                                                 input);
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(identity_from_device_info(*core::hex_decode(answers[i])), cases[i].want) << cases[i].python;
  }
}

TEST(UsbMonitor, ArrivalDepartureAndHandlers) {
  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  std::vector<std::pair<std::string, DirectBadgeRecord>> events;
  std::vector<std::size_t> seen_sizes;
  int ticks = 0;
  BadgeUsbMonitor* self = nullptr;
  BadgeUsbMonitor mon(
      [&](const std::string& kind, const DirectBadgeRecord& rec) {
        events.emplace_back(kind, rec);
        // Calling snapshot() from inside the handler works only if the monitor does not hold a
        // lock that snapshot() needs while it runs handlers. self is set right after construction,
        // before the first poll can call this.
        seen_sizes.push_back(self->snapshot().size());
        // Throws on each event, so the rest of the test also shows that a failing handler is
        // logged and stops neither the record keeping nor the tick callback: all four polls still
        // tick.
        throw std::runtime_error("handler fault");
      },
      3.0, [&] { ++ticks; }, {&bus, &clock});
  self = &mon;
  core::logging::ScopedCapture cap(BADGE_USB_MONITOR_LOGGER);
  mon.tick_once();
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(events.empty());

  auto node = std::make_unique<testing::UsbBadgeNode>(bus, MAC_A, S(B({0xA2, 0x01, 0x64, 'A', 'B', 'C', 'D', 0x02, 0x61, '9'})));
  mon.tick_once();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "CONNECTED");
  EXPECT_EQ(events[0].second.device_id, std::optional<std::string>("ABCD"));
  EXPECT_EQ(events[0].second.fw_version, std::optional<std::string>("9"));
  EXPECT_EQ(events[0].second.hw_version, std::nullopt);
  EXPECT_EQ(seen_sizes[0], 1u);  // the record is in place when the handler runs
  EXPECT_TRUE(cap.contains("BadgeUsbMonitor: handler raised on CONNECTED"));
  EXPECT_TRUE(cap.contains("Badge USB-direct CONNECTED: device_id=ABCD fw=9 hw=None path_tail=..." + node->path()));
  const double created = mon.snapshot().begin()->second.last_seen;
  clock.advance(std::chrono::seconds(5));
  mon.tick_once();
  EXPECT_EQ(events.size(), 1u);  // no second query, no second event
  // A badge that stays plugged in just has its time renewed. The device information was read on
  // arrival and is not asked for again, as the request count of 1 shows.
  EXPECT_DOUBLE_EQ(mon.snapshot().begin()->second.last_seen, created + 5.0);
  EXPECT_EQ(node->device().request_count(0x30), 1u);

  const DirectBadgeRecord connected = events[0].second;
  node->unplug();
  mon.tick_once();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "DISCONNECTED");
  EXPECT_EQ(events[1].second.device_id, connected.device_id);
  // The record is removed before the DISCONNECTED handler runs, so a handler that looks at the
  // snapshot sees the state after the change for both kinds of event.
  EXPECT_EQ(seen_sizes[1], 0u);
  EXPECT_TRUE(mon.snapshot().empty());
  EXPECT_EQ(ticks, 4);
}

TEST(UsbMonitor, FailedIdentityStillConnects) {
  platform::hid::VirtualHidBus bus;
  core::FakeClock clock;
  std::vector<DirectBadgeRecord> got;
  BadgeUsbMonitor mon([&](const std::string&, const DirectBadgeRecord& r) { got.push_back(r); }, 3.0, {}, {&bus, &clock});
  core::logging::ScopedCapture cap(BADGE_USB_MONITOR_LOGGER);
  testing::UsbBadgeNode node(bus, MAC_A, S(B({0xA1, 0x01})));  // truncated CBOR
  mon.tick_once();
  ASSERT_EQ(got.size(), 1u);
  // The badge is recorded and announced even though its identity could not be read, since the link
  // itself works without it. The following poll must not announce it a second time.
  EXPECT_EQ(got[0].device_id, std::nullopt);
  EXPECT_TRUE(cap.contains("BadgeUsbMonitor: failed to query badge info: "));
  mon.tick_once();
  EXPECT_EQ(got.size(), 1u);
}

TEST(UsbMonitor, StartStopLifecycle) {
  platform::hid::VirtualHidBus bus;
  std::atomic<int> ticks{0};
  auto mon = std::make_unique<BadgeUsbMonitor>(BadgeUsbMonitor::EventHandler{}, 0.0, [&] { ++ticks; },
                                               BadgeUsbMonitorOptions{&bus, nullptr});
  core::logging::ScopedCapture cap(BADGE_USB_MONITOR_LOGGER);
  mon->stop();
  EXPECT_TRUE(cap.messages().empty());
  mon->start();
  // A second start while the thread runs has no effect, which the count of started lines at the
  // end confirms: four calls to start() in two runs would otherwise give more than two.
  mon->start();
  // Waits for real polls with a limit, so a thread that does not run fails the comparison below
  // and does not hang the test.
  for (int i = 0; i < 2000 && ticks.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(ticks.load(), 3);
  mon->stop();
  mon->stop();  // nothing left to stop: no second line
  // stop() has returned, so the thread is joined and the count can no longer move. The short sleep
  // gives a poll that slipped through a chance to be seen.
  const int after = ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), after);
  mon->start();  // a start after a stop polls again
  for (int i = 0; i < 2000 && ticks.load() < after + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(ticks.load(), after + 3);
  mon->stop();
  int started = 0, stopped = 0;
  for (const std::string& m : cap.messages()) {
    started += m == "BadgeUsbMonitor started (poll interval=0.0s)";
    stopped += m == "BadgeUsbMonitor stopped";
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(stopped, 2);
}

// Two threads starting and stopping one monitor: never two joins of one thread,
// and what is left still starts and stops.
TEST(UsbMonitor, TwoThreadsStartingAndStopping) {
  platform::hid::VirtualHidBus bus;
  std::atomic<int> ticks{0};
  BadgeUsbMonitor mon({}, 0.0, [&] { ++ticks; }, {&bus, nullptr});
  const auto churn = [&] {
    for (int i = 0; i < 40; ++i) {
      mon.start();
      mon.stop();
    }
  };
  std::thread a(churn);
  std::thread b(churn);
  a.join();
  b.join();
  // Each thread's last call is a stop, so the last call of both together is one too and the
  // monitor is at rest here. The start that follows must really begin a new run.
  const int before = ticks.load();
  mon.start();
  for (int i = 0; i < 2000 && ticks.load() < before + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(ticks.load(), before + 3);
  // Both stops must return only after the thread has ended, also the one that found the other
  // already joining it. Otherwise the count read below could still change.
  std::thread c([&] { mon.stop(); });
  std::thread d([&] { mon.stop(); });
  c.join();
  d.join();
  // Both stops have returned: the thread is joined and no poll follows.
  const int after = ticks.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ticks.load(), after);
}

// Two stops at the same moment, then the destructor: one thread, joined once.
TEST(UsbMonitor, TwoStopsAtOnceThenTheDestructor) {
  platform::hid::VirtualHidBus bus;
  for (int round = 0; round < 20; ++round) {
    auto mon = std::make_unique<BadgeUsbMonitor>(BadgeUsbMonitor::EventHandler{}, 0.0, BadgeUsbMonitor::TickHandler{},
                                                 BadgeUsbMonitorOptions{&bus, nullptr});
    mon->start();
    std::atomic<bool> go{false};
    std::thread stopper([&] {
      while (!go.load()) std::this_thread::yield();
      mon->stop();
    });
    // The helper spins until this flag is set, which brings the two stops close together. The
    // overlap is not certain in a single round, hence the 20 rounds.
    go.store(true);
    mon->stop();
    // The helper uses the monitor through the pointer, so it has to be joined before the pointer
    // is reset.
    stopper.join();
    mon.reset();
  }
}

// Poll threads of the monitor alive in this process.
std::size_t usb_poll_threads() {
  // Counts by registered name, so it sees the poll threads of all monitors in the process. Tests
  // that rely on it first wait for those of earlier tests to end.
  const auto threads = core::registered_threads();
  return static_cast<std::size_t>(std::count_if(threads.begin(), threads.end(),
                                                [](const core::ThreadInfo& t) { return t.name == "BadgeUsbMonitor"; }));
}

bool poll_threads_end() {
  // Waits about 10 s at most, then about 1 s more for threads that were handed to the process. The
  // result tells just whether the poll threads are gone.
  for (int i = 0; i < 5000 && usb_poll_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A thread the monitor could not join is kept by the process: once ended it is joined here,
  // so none is left ended and unjoined at the exit.
  for (int i = 0; i < 500 && core::outlived_running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return usb_poll_threads() == 0;
}

// A map with two pairs: key 1 with the 4-character text ABCD and key 2 with the text 9.
const std::string INFO_ABCD = S(B({0xA2, 0x01, 0x64, 'A', 'B', 'C', 'D', 0x02, 0x61, '9'}));

// Let go of from inside its own handler, the monitor is destroyed on its poll
// thread, which goes on through the rest of its poll (a second badge, the
// records, the tick) on its own share, calls no handler again and ends.
TEST(UsbMonitor, LetGoFromItsOwnHandlerItsThreadEndsOnItsOwnShare) {
  ASSERT_TRUE(poll_threads_end());
  platform::hid::VirtualHidBus bus;
  testing::UsbBadgeNode first(bus, MAC_A, INFO_ABCD);
  testing::UsbBadgeNode second(bus, MAC_B, INFO_ABCD);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // under mu
  std::atomic<int> events{0}, ticks{0};
  std::atomic<bool> let_go{false};
  std::shared_ptr<BadgeUsbMonitor> held;
  held = std::make_shared<BadgeUsbMonitor>(
      [&](const std::string&, const DirectBadgeRecord&) {
        ++events;
        {
          std::unique_lock lock(mu);
          // The handler may run before start() has returned on the main thread. Destroying the
          // monitor then would pull it away under that call, so the handler waits until start() is
          // done.
          cv.wait_for(lock, std::chrono::seconds(5), [&] { return started; });
        }
        std::shared_ptr<BadgeUsbMonitor> last = std::move(held);
        last.reset();  // the destructor, on this thread
        // This is written through the captures of the handler after the monitor is gone, so the
        // poll thread must keep the handler itself alive and not use the monitor's copy.
        let_go = true;
      },
      0.0, [&] { ++ticks; }, BadgeUsbMonitorOptions{&bus, nullptr});
  {
    BadgeUsbMonitor* monitor = held.get();  // the handler alone touches `held` from here on
    // Held across start() and the setting of the flag, so the handler cannot see started before
    // start() has returned.
    std::lock_guard lock(mu);
    monitor->start();
    started = true;
  }
  cv.notify_all();
  for (int i = 0; i < 5000 && !let_go.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(let_go.load());
  ASSERT_TRUE(poll_threads_end());
  // Two badges are on the bus, so a thread that went on calling handlers would count 2 here, and
  // its tick would count as well.
  EXPECT_EQ(events.load(), 1) << "a handler called after the monitor went";
  EXPECT_EQ(ticks.load(), 0) << "a handler called after the monitor went";
}

// A poll thread held in its handler past the destructor's bound is left to end
// on its own: the destructor returns while it is held and says so at ERROR,
// and the thread, once let go, calls no handler again.
TEST(UsbMonitor, TheDestructorLeavesAThreadHeldInAHandlerAtItsBound) {
  ASSERT_TRUE(poll_threads_end());
  platform::hid::VirtualHidBus bus;
  testing::UsbBadgeNode badge(bus, MAC_A, INFO_ABCD);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false, left = false;  // under mu
  std::atomic<int> events{0}, ticks{0};
  core::logging::ScopedCapture cap(BADGE_USB_MONITOR_LOGGER);
  auto monitor = std::make_unique<BadgeUsbMonitor>(
      [&](const std::string&, const DirectBadgeRecord&) {
        ++events;
        std::unique_lock lock(mu);
        held = true;
        cv.notify_all();
        // Keeps the poll thread inside the handler until the test lets it go. The 20 s are a
        // fallback far beyond the 0.2 s that the destructor is given in the options below.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        left = true;
      },
      0.0, [&] { ++ticks; }, BadgeUsbMonitorOptions{&bus, nullptr, 0.2});
  monitor->start();
  {
    std::unique_lock lock(mu);
    // The thread must be inside the handler before the monitor is destroyed, otherwise the
    // destructor could join it normally and the bound would not be tested.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  monitor.reset();
  {
    std::lock_guard lock(mu);
    // Read under the lock and before release is set, so a false value proves that the destructor
    // returned while the handler was still being held.
    EXPECT_FALSE(left) << "the destructor waited for the handler";
    release = true;
  }
  cv.notify_all();
  // The handler refers to the mutex, the condition and the counters of this test, so its thread
  // has to end before they go out of scope.
  ASSERT_TRUE(poll_threads_end());
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(ticks.load(), 0) << "a handler called after the monitor went";
  const auto errors = cap.handler().messages_at(core::logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  // The thread id in the middle differs from run to run, so the line is checked by its start and
  // its end.
  EXPECT_TRUE(errors[0].starts_with("BadgeUsbMonitor: poll thread BadgeUsbMonitor (tid ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(" still running 0.2s after the stop; left to end on its own")) << errors[0];
}

TEST(UsbMonitor, StartStopRace) {
  platform::hid::VirtualHidBus bus;
  for (int round = 0; round < 20; ++round) {
    // Either call may come first. If the stop does, the thread is still running at the end of the
    // round, and the destructor has to end it.
    BadgeUsbMonitor mon({}, 0.0, {}, {&bus, nullptr});
    std::thread a([&] { mon.start(); });
    std::thread b([&] { mon.stop(); });
    a.join();
    b.join();
  }
}

}  // namespace
}  // namespace talvenor::badge::badgelink_transport
