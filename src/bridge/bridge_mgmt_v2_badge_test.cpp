// Badge tunnel commands, time push and settings read: the classifiers, a bridge whose
// tunnel answers are scripted step by step, and the virtual bridge with a badge.
#include <gtest/gtest.h>

#include <deque>

#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace talvenor::bridge {
namespace {

using namespace std::chrono_literals;
using devices::TunnelResult;
using devices::TunnelSubResult;
using testing::hex_bytes;

// Drives MgmtChannel with canned badge answers and checks both the result and what was sent. The
// scripted bridge parses forwarded tunnel frames, records each sub-request payload and replies
// from a queue, while a fake clock and sleeper make retries countable without real waiting. The
// carrier tests swap the bridge for lambdas, and the last test runs a virtual badge behind the
// virtual bridge. MAC_A and MAC_B name the badges on the scripted routes.
const std::string MAC_A = hex_bytes("0A 1B 2C 3D 4E 5F");
const std::string MAC_B = hex_bytes("11 22 33 44 55 66");
constexpr auto none = std::nullopt;

// ---------------------------------------------------------------- classifiers

TEST(MgmtChannelClassify, StatusWordRule) {
  // The status word is the last two bytes, so anything shorter is an error that quotes the bytes
  // in hex. A word other than 0x9000 is a rejection and drops the data before it: 01 69 82 leaves
  // only 0x6982.
  const std::pair<std::string, ApduOutcome> cases[] = {
      {"", {"error", none, none, "extension response too short: "}},
      {"90", {"error", none, none, "extension response too short: 90"}},
      {"90 00", {"ok", "", 0x9000, none}},
      {"01 02 90 00", {"ok", hex_bytes("01 02"), 0x9000, none}},
      {"6A 80", {"rejected", none, 0x6A80, "SW=0x6a80"}},
      {"01 69 82", {"rejected", none, 0x6982, "SW=0x6982"}},
  };
  for (const auto& [hex, want] : cases) EXPECT_EQ(classify_apdu_response(hex_bytes(hex)), want) << hex;
}

TEST(MgmtChannelClassify, TunnelAndBadgeStatusesComeBeforeTheStatusWord) {
  // The payload defaults to a success word, so the cases with a bad sub-status prove that the
  // sub-status wins over it.
  const auto sub = [](std::uint8_t status, std::string payload = hex_bytes("90 00")) {
    return std::optional<TunnelSubResult>(TunnelSubResult{0x10, 1, status, std::move(payload)});
  };
  struct Case {
    TunnelResult outer;
    std::optional<TunnelSubResult> inner;
    ApduOutcome want;
  };
  // The rows follow the order of the checks: tunnel status, missing sub-result, badge sub-status,
  // then the status word. Unknown codes keep their number, as in ?(42), and the payload "x" is the
  // single byte 0x78, hence "too short: 78".
  const Case cases[] = {
      {{devices::TUNNEL_BUSY, ""}, none, {"busy", none, none, "tunnel busy"}},
      {{devices::TUNNEL_TIMEOUT, ""}, none, {"error", none, none, "tunnel transport failed: TIMEOUT"}},
      {{42, ""}, none, {"error", none, none, "tunnel transport failed: ?(42)"}},
      {{devices::TUNNEL_OK, ""}, none, {"error", none, none, "tunnel custom-cmd failed: no-sub-result"}},
      {{devices::TUNNEL_OK, ""}, sub(devices::TUNNEL_SUB_STATUS_BUSY), {"busy", none, none, "badge busy"}},
      {{devices::TUNNEL_OK, ""}, sub(devices::TUNNEL_SUB_STATUS_INTERNAL),
       {"error", none, none, "tunnel custom-cmd failed: INTERNAL"}},
      {{devices::TUNNEL_OK, ""}, sub(9), {"error", none, none, "tunnel custom-cmd failed: ?(9)"}},
      {{devices::TUNNEL_OK, ""}, sub(0, "x"), {"error", none, none, "extension response too short: 78"}},
      {{devices::TUNNEL_OK, ""}, sub(0), {"ok", "", 0x9000, none}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_extension_response(c.outer, c.inner), c.want) << c.want.error.value_or("ok");
}

TEST(MgmtChannelClassify, SettingsReadRule) {
  // A body that starts with version 1 and decodes to a device time of 0x2A, which is 42.
  const std::string ts_item = hex_bytes("01 00 00 00 00 00 2A");
  struct Case {
    ApduOutcome outcome;
    std::string status;
    std::optional<int> sw;
    std::optional<std::string> error;
  };
  // Two status words have a meaning of their own: 0x6D00 becomes unsupported and 0x6982 locked,
  // both without error text. Other failures become error with the page number in front of the
  // cause. A good status word is not enough either, since an empty, cut or unknown-version body is
  // an error that still carries 0x9000.
  const Case cases[] = {
      {{"rejected", none, 0x6D00, "SW=0x6d00"}, "unsupported", 0x6D00, none},
      {{"rejected", none, 0x6982, "SW=0x6982"}, "locked", 0x6982, none},
      {{"rejected", none, 0x6A86, "SW=0x6a86"}, "error", 0x6A86, "LOAD_SETTINGS P1=0: SW=0x6a86"},
      {{"busy", none, none, "badge busy"}, "error", none, "LOAD_SETTINGS P1=0: badge busy"},
      {{"ok", "", 0x9000, none}, "error", 0x9000, "undecodable settings P1=0: empty settings body"},
      {{"ok", hex_bytes("07"), 0x9000, none}, "error", 0x9000,
       "undecodable settings P1=0: unsupported settings version: 7"},
      {{"ok", hex_bytes("01 00 00 00"), 0x9000, none}, "error", 0x9000, "truncated settings body P1=0"},
      {{"ok", ts_item, 0x9000, none}, "ok", 0x9000, none},
      {{"ok", ts_item + hex_bytes("FE 01"), 0x9000, none}, "ok", 0x9000, none},
  };
  for (const Case& c : cases) {
    const BadgeSettingsRead r = settings_read(c.outcome, 0);
    EXPECT_EQ(r.status, c.status) << c.error.value_or(c.status);
    EXPECT_EQ(r.sw, c.sw);
    EXPECT_EQ(r.error, c.error);
    // Values are present exactly when the status is ok, so callers may test either.
    EXPECT_EQ(r.values.has_value(), c.status == "ok");
  }
  // An unknown item id does not fail the read. The time decoded before it is kept, the id 0xFE is
  // listed, and complete turns false to show that the result may lack items.
  const BadgeSettingsRead cut = settings_read({"ok", ts_item + hex_bytes("FE 01"), 0x9000, none}, 0);
  EXPECT_FALSE(cut.values->complete);
  EXPECT_EQ(cut.values->unknown_ids, std::vector<int>{0xFE});
  EXPECT_EQ(cut.values->device_unix_ts, 42);
}

// ---------------------------------------------------------------- scripted tunnel

// One tunnel answer: the tunnel's status and, when that is OK, the badge's sub-status
// and payload.
struct TunnelStep {
  // The defaults let a test write just {TUNNEL_BUSY}; the sub-status and payload are not sent
  // unless this is TUNNEL_OK.
  std::uint8_t outer = devices::TUNNEL_OK;
  std::uint8_t sub = devices::TUNNEL_SUB_STATUS_OK;
  std::string payload;
};

// Low byte first: 1000 is 0x03E8, so width 2 appends E8 03. Bits above the width are dropped.
void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Yields a route that passes find_target and the capability check; tests spoil one field at a time
// to make it fail.
devices::RouteInfo tunnel_route(std::string mac, std::uint32_t caps = devices::TUNNEL_CAP_CUSTOM_CMD |
                                                                      devices::TUNNEL_CAP_GET_TALVENOR_INFO) {
  devices::RouteInfo r;
  r.slot_id = 1;
  r.mac = std::move(mac);
  r.addr_type = 1;
  r.connected = true;
  r.name = "Badge";
  r.badge_tunnel_caps = caps;
  r.badge_tunnel_max_blob = 1000;
  r.badge_protocol_version = 2;
  r.badge_caps_received = true;
  return r;
}

// A bridge whose route list and tunnel answers are scripted: each tunnel forward takes
// the next queued step, else the default one; the sub-request payloads are kept.
class ScriptedTunnelBridge {
 public:
  ScriptedTunnelBridge() : dev_(bus_, [this](const testing::MgmtRequest& r) { return handle(r); }) {
    // Filled in here because the lookup needs the path of dev_, which exists once the initialiser
    // list has run.
    device = listed_device(bus_, dev_.path());
  }
  void set_routes(const std::vector<devices::RouteInfo>& routes) {
    // The payload is a count byte followed by the routes back to back, so the count and each name
    // length must fit in one byte.
    std::string out(1, static_cast<char>(routes.size()));
    for (const devices::RouteInfo& r : routes) {
      // The field order is the wire order that the client decodes: slot, MAC, five single bytes
      // ending with the name length, the name, the capabilities in four bytes, the blob limit in
      // two, then version and received flag. Moving one field shifts all those after it.
      out.push_back(static_cast<char>(r.slot_id));
      out += r.mac;
      out += {static_cast<char>(r.addr_type), static_cast<char>(r.family), static_cast<char>(r.connected ? 1 : 0),
              static_cast<char>(r.rssi_dbm), static_cast<char>(r.name.size())};
      out += r.name;
      put_le(out, r.badge_tunnel_caps, 4);
      put_le(out, r.badge_tunnel_max_blob, 2);
      out += {static_cast<char>(r.badge_protocol_version), static_cast<char>(r.badge_caps_received ? 1 : 0)};
    }
    // The text is built before locking and swapped in whole, so the handler never sees a partial
    // list.
    std::lock_guard lk(mu_);
    routes_payload_ = std::move(out);
  }
  // Steps are used up in the order queued; once they run out, the default step answers.
  void queue(const TunnelStep& step, int times = 1) {
    std::lock_guard lk(mu_);
    for (int i = 0; i < times; ++i) steps_.push_back(step);
  }
  void set_default(TunnelStep step) {
    std::lock_guard lk(mu_);
    default_ = std::move(step);
  }
  std::vector<std::string> sub_payloads() const {
    // Returns a copy made under the lock, so a test can inspect it while the bridge goes on
    // answering.
    std::lock_guard lk(mu_);
    return sub_payloads_;
  }

  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  std::shared_ptr<devices::DebugHidDevice> device;

 private:
  testing::MgmtReply handle(const testing::MgmtRequest& r) {
    std::lock_guard lk(mu_);
    if (r.op == devices::OP_ROUTE_LIST) return testing::MgmtReply::ok(routes_payload_);
    // Fourteen bytes are ten ahead of the blob plus the four-byte head of the sub-request, which
    // keeps both substr calls below in range.
    if (r.op != devices::OP_TUNNEL_FORWARD || r.payload.size() < 14)
      return testing::MgmtReply::error(devices::STATUS_UNKNOWN_OP);
    const std::string blob = r.payload.substr(10);
    // Recorded before a step is chosen, so exchanges answered busy count as well; the retry tests
    // rely on that.
    sub_payloads_.push_back(blob.substr(4));
    TunnelStep step = default_;
    if (!steps_.empty()) {
      step = steps_.front();
      steps_.pop_front();
    }
    std::string sub;
    if (step.outer == devices::TUNNEL_OK) {
      // The badge's status takes the fourth byte, after the three echoed ones, and the payload
      // follows it.
      sub = blob.substr(0, 3) + static_cast<char>(step.sub) + step.payload;  // echoes op and id
    }
    // A reply is the tunnel status, a two-byte length and the sub-result. The default step gives a
    // length of 6: three echoed bytes, the sub-status and 90 00. A busy tunnel gives length 0 and
    // nothing after it.
    std::string reply(1, static_cast<char>(step.outer));
    put_le(reply, sub.size(), 2);
    return testing::MgmtReply::ok(reply + sub);
  }

  platform::hid::VirtualHidBus bus_;
  mutable std::mutex mu_;  // guards the script state below
  // One zero byte is a valid list of no routes, which is what the bridge reports until set_routes
  // is called.
  std::string routes_payload_ = std::string(1, '\0');
  std::deque<TunnelStep> steps_;
  TunnelStep default_{devices::TUNNEL_OK, 0, hex_bytes("90 00")};
  std::vector<std::string> sub_payloads_;
  // Declared after the script state its handler uses, so it is built later and destroyed earlier
  // than the mutex and the queue.
  testing::MgmtScriptedDevice dev_;

 public:
  // Last member, so the channel is destroyed first, while the bus, clock and sleeper it points to
  // still exist.
  MgmtChannel ch{{.backend = &bus_, .clock = &clock, .sleeper = &sleeper}};
};

// The timestamp an APDU from build_store_time_apdu carries.
std::int64_t apdu_ts(const std::string& apdu) {
  std::int64_t ts = 0;
  // The time is five bytes, high byte first: 1700000000 is 00 65 53 F1 00. The cast to unsigned
  // char keeps a byte such as F1 from being added as a negative number.
  for (int i = 7; i < 12; ++i) ts = ts * 256 + static_cast<unsigned char>(apdu[static_cast<std::size_t>(i)]);
  return ts;
}

TEST(MgmtChannelTunnel, BusyTunnelIsRetriedUpToTheFortiethExchange) {
  ScriptedTunnelBridge b;
  b.set_routes({tunnel_route(MAC_A)});
  // With 39 busy answers queued, the default success answers the fortieth exchange, the last one
  // allowed.
  b.queue({devices::TUNNEL_BUSY}, 39);
  const BadgeTimePush r = b.ch.push_badge_time(*b.device, MAC_A, {.unix_ts = 1700000000});
  EXPECT_EQ(r, (BadgeTimePush{"ok", 1700000000, 0x9000, none}));
  EXPECT_EQ(b.sub_payloads().size(), 40u);
  // One pause of 50 ms falls between two exchanges, so 40 exchanges make 39 pauses.
  EXPECT_EQ(b.sleeper.sleeps(), std::vector<core::Clock::Duration>(
                                    39, std::chrono::duration_cast<core::Clock::Duration>(50ms)));
}

TEST(MgmtChannelTunnel, StillBusyAfterFortyExchangesIsABusyOutcome) {
  // Busy can come from the tunnel or from the badge behind it. Both are retried alike, and only
  // the text tells them apart.
  for (const auto& [step, text] : {std::pair{TunnelStep{devices::TUNNEL_BUSY}, "tunnel busy"},
                                   std::pair{TunnelStep{devices::TUNNEL_OK, devices::TUNNEL_SUB_STATUS_BUSY},
                                             "badge busy"}}) {
    ScriptedTunnelBridge b;
    b.set_routes({tunnel_route(MAC_A)});
    b.set_default(step);
    EXPECT_EQ(b.ch.push_badge_time(*b.device, MAC_A, {.unix_ts = 5}), (BadgeTimePush{"busy", none, none, text}));
    EXPECT_EQ(b.sub_payloads().size(), 40u);
    // There is no pause after the last exchange, since nothing follows it.
    EXPECT_EQ(b.sleeper.sleeps().size(), 39u);
  }
}

TEST(MgmtChannelTunnel, FailuresOtherThanBusyEndAfterOneExchange) {
  struct Case {
    TunnelStep step;
    BadgeTimePush want;
  };
  // One case for each layer that can fail: the tunnel, the badge's sub-status, the status word,
  // and an answer too short to hold one.
  const Case cases[] = {
      {{devices::TUNNEL_TIMEOUT}, {"error", none, none, "tunnel transport failed: TIMEOUT"}},
      {{devices::TUNNEL_OK, 9}, {"error", none, none, "tunnel custom-cmd failed: ?(9)"}},
      {{devices::TUNNEL_OK, 0, hex_bytes("6A 80")}, {"rejected", none, 0x6A80, "SW=0x6a80"}},
      {{devices::TUNNEL_OK, 0, hex_bytes("90")}, {"error", none, none, "extension response too short: 90"}},
  };
  for (const Case& c : cases) {
    ScriptedTunnelBridge b;
    b.set_routes({tunnel_route(MAC_A)});
    b.set_default(c.step);
    EXPECT_EQ(b.ch.push_badge_time(*b.device, MAC_A, {.unix_ts = 5}), c.want);
    EXPECT_EQ(b.sub_payloads().size(), 1u);
    // No pause was requested, so the failure went straight back to the caller.
    EXPECT_TRUE(b.sleeper.sleeps().empty());
  }
}

TEST(MgmtChannelTunnel, ApduIsBuiltAgainForEveryAttempt) {
  ScriptedTunnelBridge b;
  b.set_routes({tunnel_route(MAC_A)});
  b.clock.set_time(1700000000.40);  // the third attempt, 0.1 s later, rounds up
  // Two busy answers lead to three attempts, at .40, .45 and .50 seconds past the whole second.
  b.queue({devices::TUNNEL_OK, devices::TUNNEL_SUB_STATUS_BUSY}, 2);
  const BadgeTimePush r = b.ch.push_badge_time(*b.device, MAC_A);
  const auto sent = b.sub_payloads();
  ASSERT_EQ(sent.size(), 3u);
  // Adding 0.5 and flooring leaves .40 in the same second, while .50 just reaches the next one.
  EXPECT_EQ(apdu_ts(sent[0]), 1700000000);
  EXPECT_EQ(apdu_ts(sent[2]), 1700000001);
  // The reported time has to match the APDU the badge accepted, not the first one built.
  EXPECT_EQ(r.unix_ts, 1700000001);
  EXPECT_EQ(r.status, "ok");
}

TEST(MgmtChannelTunnel, NoConnectedCapableRouteIsUnreachableBeforeAnyTunnelCommand) {
  devices::RouteInfo down = tunnel_route(MAC_A);
  down.connected = false;
  devices::RouteInfo no_caps = tunnel_route(MAC_B);
  // Its capability bits stay set, but a route whose capabilities were never received does not
  // count as supporting them.
  no_caps.badge_caps_received = false;
  ScriptedTunnelBridge b;
  b.set_routes({down, no_caps, tunnel_route(MAC_B)});  // only the first route of a MAC counts
  // MAC_A fails for want of a connected route, MAC_B because its first connected route is not
  // capable, and the last MAC because it is not listed.
  EXPECT_EQ(b.ch.push_badge_time(*b.device, MAC_A).status, "unreachable");
  EXPECT_EQ(b.ch.push_badge_time(*b.device, MAC_B).status, "unreachable");
  EXPECT_EQ(b.ch.read_badge_settings(*b.device, MAC_B).status, "unreachable");
  EXPECT_EQ(b.ch.push_badge_time(*b.device, hex_bytes("00 00 00 00 00 01")).status, "unreachable");
  // Reading the route list is the only traffic; no request reached the tunnel.
  EXPECT_TRUE(b.sub_payloads().empty());
}

TEST(MgmtChannelTunnel, SettingsReadTakesBothPagesOnOneSession) {
  const std::string values = hex_bytes("01 00 00 00 00 00 2A 90 00");
  // A policy page with a version byte and no items is complete and decodes as ok.
  const std::string policy = hex_bytes("01 90 00");
  struct Case {
    std::vector<TunnelStep> steps;
    bool include_policy;
    std::string status;
    std::optional<int> sw;
    std::optional<std::string> error;
    std::size_t exchanges;
  };
  // In these steps 0, 0 stands for an OK tunnel and an OK sub-status. The exchange count shows
  // where a read stops: a refused values page ends it after one, while a refused policy page takes
  // two and turns good values into an error.
  const Case cases[] = {
      {{{0, 0, values}, {0, 0, policy}}, true, "ok", 0x9000, none, 2},
      {{{0, 0, values}}, false, "ok", 0x9000, none, 1},
      {{{0, 0, hex_bytes("6D 00")}}, true, "unsupported", 0x6D00, none, 1},
      {{{0, 0, hex_bytes("69 82")}}, true, "locked", 0x6982, none, 1},
      {{{0, 0, values}, {0, 0, hex_bytes("6D 00")}}, true, "error", 0x6D00, "policy read failed: unsupported", 2},
      {{{0, 0, values}, {0, 0, hex_bytes("6A 86")}}, true, "error", 0x6A86,
       "policy read failed: LOAD_SETTINGS P1=1: SW=0x6a86", 2},
  };
  for (const Case& c : cases) {
    ScriptedTunnelBridge b;
    b.set_routes({tunnel_route(MAC_A)});
    for (const TunnelStep& s : c.steps) b.queue(s);
    const BadgeSettingsRead r = b.ch.read_badge_settings(*b.device, MAC_A, c.include_policy);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.sw, c.sw);
    EXPECT_EQ(r.error, c.error);
    const auto sent = b.sub_payloads();
    ASSERT_EQ(sent.size(), c.exchanges) << c.status;
    // The values page is number 0 and is requested first; the policy page is number 1.
    EXPECT_EQ(sent[0], devices::build_load_settings_apdu(0));
    if (c.exchanges > 1) { EXPECT_EQ(sent[1], devices::build_load_settings_apdu(1)); }
    if (r.status == "ok") {
      EXPECT_EQ(r.values->device_unix_ts, 42);
      EXPECT_EQ(r.policy.has_value(), c.include_policy);
    }
    // The cache returns the client the read used. Six free session ids show that the session was
    // given back on each path, early returns included.
    EXPECT_EQ(b.ch.get_client_for(*b.device)->free_sids().size(), 6u);
  }
  ScriptedTunnelBridge busy;
  busy.set_routes({tunnel_route(MAC_A)});
  busy.set_default({devices::TUNNEL_OK, devices::TUNNEL_SUB_STATUS_BUSY});
  const BadgeSettingsRead r = busy.ch.read_badge_settings(*busy.device, MAC_A);
  // A settings read reports exhausted retries as error with the busy text, whereas a time push
  // keeps busy as its status.
  EXPECT_EQ(r, (BadgeSettingsRead{"error", none, none, none, "LOAD_SETTINGS P1=0: badge busy"}));
}

TEST(MgmtChannelTunnel, BadApduArgumentsAndMissingLibrariesRaise) {
  ScriptedTunnelBridge b;
  b.set_routes({tunnel_route(MAC_A)});
  // 2^40 needs six bytes and the APDU has room for five, so the builder throws while the session
  // is open. The next check shows that unwinding released it.
  EXPECT_THROW(b.ch.push_badge_time(*b.device, MAC_A, {.unix_ts = std::int64_t{1} << 40}), std::invalid_argument);
  EXPECT_EQ(b.ch.get_client_for(*b.device)->free_sids().size(), 6u);

  MgmtChannel no_lib({.v2_lib_available = false});
  // The factory fails the test when called, which proves that the codec check comes before any
  // client is opened.
  MgmtChannel no_codec({.settings_codec_available = false, .open_client = [](const MgmtHidDevice&) -> MgmtClientPtr {
                          ADD_FAILURE();
                          return nullptr;
                        }});
  try {
    no_lib.push_badge_time(*b.device, MAC_A);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mgmt-HID v2 library not available");
  }
  EXPECT_THROW(no_lib.read_badge_settings(*b.device, MAC_A), std::runtime_error);
  try {
    no_codec.read_badge_settings(*b.device, MAC_A);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "talvenor-fido2 predates the settings codec");
  }
  const Carrier never = [](const std::string&) -> std::optional<std::string> {
    ADD_FAILURE() << "no APDU may be carried";
    return std::nullopt;
  };
  // The carrier road signals a missing library with nullopt instead of an exception, and does so
  // before using the carrier.
  EXPECT_EQ(no_lib.push_badge_time_over(never), std::nullopt);
  EXPECT_EQ(no_lib.read_badge_settings_over(never), std::nullopt);
  EXPECT_EQ(no_codec.read_badge_settings_over(never), std::nullopt);
}

// ---------------------------------------------------------------- carrier road

TEST(MgmtChannelCarrier, TimePushThroughACarrier) {
  core::FakeClock clock;
  clock.set_time(1700000000.6);
  // The carrier road needs no client. Supplying a factory also keeps the constructor from taking
  // the process's HID backend.
  MgmtChannel ch({.open_client = [](const MgmtHidDevice&) -> MgmtClientPtr { return nullptr; }, .clock = &clock});
  std::vector<std::string> carried;
  std::optional<std::string> answer = hex_bytes("90 00");
  // The answer is captured by reference, so assigning to it changes what the next call receives.
  const Carrier carrier = [&](const std::string& apdu) {
    carried.push_back(apdu);
    return answer;
  };
  // The clock stands at .6 of a second, so the time sent is rounded up to 1700000001.
  EXPECT_EQ(ch.push_badge_time_over(carrier), (BadgeTimePush{"ok", 1700000001, 0x9000, none}));
  EXPECT_EQ(carried.back(), devices::build_store_time_apdu(1700000001));
  answer = hex_bytes("69 82");
  EXPECT_EQ(ch.push_badge_time_over(carrier, 7), (BadgeTimePush{"rejected", none, 0x6982, "SW=0x6982"}));
  answer = std::nullopt;
  // A silent carrier is nullopt, distinct from the rejected record of a badge that did answer.
  EXPECT_EQ(ch.push_badge_time_over(carrier, 7), std::nullopt);
}

TEST(MgmtChannelCarrier, SettingsThroughACarrier) {
  MgmtChannel ch({.open_client = [](const MgmtHidDevice&) -> MgmtClientPtr { return nullptr; }});
  std::deque<std::optional<std::string>> answers;
  const Carrier carrier = [&](const std::string&) {
    // Takes one answer per APDU, so the queue must hold as many answers as the read requests
    // pages.
    auto a = answers.front();
    answers.pop_front();
    return a;
  };
  answers = {hex_bytes("01 00 00 00 00 00 2A 90 00"), hex_bytes("01 90 00")};
  const auto ok = ch.read_badge_settings_over(carrier);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, "ok");
  EXPECT_EQ(ok->values->device_unix_ts, 42);
  EXPECT_EQ(ok->policy->p1, 1);
  answers = {hex_bytes("01 00 00 00 00 00 2A 90 00"), std::nullopt};
  EXPECT_EQ(ch.read_badge_settings_over(carrier), std::nullopt);  // drops the values read
  answers = {hex_bytes("01 00 00 00 00 00 2A 90 00"), hex_bytes("6D 00")};
  EXPECT_EQ(ch.read_badge_settings_over(carrier)->error, "policy read failed: unsupported");
  // One answer is enough, because a locked values page ends the read before the policy is
  // requested.
  answers = {hex_bytes("69 82")};
  EXPECT_EQ(ch.read_badge_settings_over(carrier)->status, "locked");
  answers = {hex_bytes("01 00 00 00 00 00 2A 90 00")};
  EXPECT_EQ(ch.read_badge_settings_over(carrier, false)->policy, std::nullopt);
  EXPECT_TRUE(answers.empty());
}

// ---------------------------------------------------------------- badge information

TEST(MgmtChannelBadgeInfo, DecodesMapsAndQuietlyDropsTheRest) {
  core::cbor::Map map;
  map.emplace_back(core::cbor::Value(1), core::cbor::Value::text("B-0001"));
  const std::string map_cbor = core::cbor::encode(core::cbor::Value(std::move(map)));
  struct Case {
    std::string cbor;
    bool record;
    bool logged;
  };
  // A decode failure is logged as an error, while an empty answer or valid CBOR that is not a map
  // is dropped silently. The 40 bytes of 0x81 are one-element arrays inside one another.
  const Case cases[] = {
      {"", false, false},
      {hex_bytes("FF FF"), false, true},                      // not CBOR
      {hex_bytes("82 01 02"), false, false},                  // an array
      {hex_bytes("18 2A"), false, false},                     // an integer
      {std::string(40, '\x81') + hex_bytes("01"), false, true},  // nested past the decoder's depth
      {map_cbor, true, false},
  };
  for (const Case& c : cases) {
    ScriptedTunnelBridge b;
    core::logging::ScopedCapture cap(BRIDGE_MGMT_V2_LOGGER);
    b.set_routes({tunnel_route(MAC_A)});
    // Here the badge's payload is the CBOR itself, with no status word behind it.
    b.set_default({devices::TUNNEL_OK, 0, c.cbor});
    const std::optional<devices::DeviceInfo> info = b.ch.get_badge_tunnel_info(*b.device, MAC_A);
    EXPECT_EQ(info.has_value(), c.record) << core::hex_encode(c.cbor);
    const auto errors = cap.handler().messages_at(core::logging::ERROR);
    EXPECT_EQ(errors.size(), c.logged ? 1u : 0u) << core::hex_encode(c.cbor);
    // The message names the badge by its MAC in hex, so a bad record can be traced to its sender.
    if (c.logged) { EXPECT_EQ(errors[0], "bridge_mgmt_v2: cbor decode failed for 0A1B2C3D4E5F"); }
  }
}

// ---------------------------------------------------------------- virtual bridge and badge

TEST(MgmtChannelVirtualBadge, TimePushAndSettingsReadThroughTheVirtualBridge) {
  VirtualBridgeRig rig;
  std::string answer;
  std::vector<std::string> seen;
  auto badge = std::make_shared<devices::VirtualBadge>(devices::VirtualBadgeFields{
      .mac = MAC_A, .latency_ms = 0, .custom_cmd_handler = [&](const std::string& apdu) {
        seen.push_back(apdu);
        return answer;
      }});
  rig.bridge->attach_badge(badge, 1);
  core::FakeClock clock;
  MgmtChannel ch({.backend = &rig.bus(), .clock = &clock});
  auto dev = rig.device();

  answer = hex_bytes("90 00");
  EXPECT_EQ(ch.push_badge_time(*dev, MAC_A, {.unix_ts = 1700000000}),
            (BadgeTimePush{"ok", 1700000000, 0x9000, none}));
  EXPECT_EQ(seen.back(), devices::build_store_time_apdu(1700000000));
  answer = hex_bytes("6D 00");
  EXPECT_EQ(ch.read_badge_settings(*dev, MAC_A).status, "unsupported");
  answer = hex_bytes("69 82");
  EXPECT_EQ(ch.read_badge_settings(*dev, MAC_A).status, "locked");
  answer = hex_bytes("90");
  EXPECT_EQ(ch.push_badge_time(*dev, MAC_A, {.unix_ts = 1}).error, "extension response too short: 90");
  answer = "";
  // The text ends in a blank because the hex dump of an empty answer is empty.
  EXPECT_EQ(ch.read_badge_settings(*dev, MAC_A).error, "LOAD_SETTINGS P1=0: extension response too short: ");
  // The same body answers both requests, so it is decoded once as values and once as policy; p1
  // tells which page the second record came from.
  answer = hex_bytes("01 00 00 00 00 00 2A 90 00");
  const BadgeSettingsRead ok = ch.read_badge_settings(*dev, MAC_A);
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.policy->p1, 1);
  badge->set_caps(devices::DEFAULT_BADGE_CAPS & ~std::int64_t{devices::TUNNEL_CAP_CUSTOM_CMD});
  // Routes come from the client's cache, so without this the push could still see the old
  // capabilities.
  ch.get_client_for(*dev)->invalidate_caches();
  EXPECT_EQ(ch.push_badge_time(*dev, MAC_A).status, "unreachable");
  // No badge with this MAC is attached, so there is nothing to report.
  EXPECT_EQ(ch.get_badge_talvenor_info_cbor(*dev, MAC_B), std::nullopt);
}

}  // namespace
}  // namespace talvenor::bridge
