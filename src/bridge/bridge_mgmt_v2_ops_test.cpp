// Information, settings, advertisement ring and keepalive requests against a scripted
// bridge on the virtual HID bus.
#include <gtest/gtest.h>

#include <atomic>

#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_mgmt_v2_fake.h"
#include "core/clock_fake.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace talvenor::bridge {
namespace {

using devices::MgmtHidClient;
using testing::hex_bytes;
using testing::MgmtReply;
using testing::MgmtRequest;
using testing::MgmtScriptedDevice;

// A scripted bridge, its listed device and a channel that builds clients on the bus.
struct ScriptedBridge {
  explicit ScriptedBridge(MgmtScriptedDevice::Script script = {})
      : dev(bus, std::move(script)), device(listed_device(bus, dev.path())) {}
  MgmtClientPtr client() { return ch.get_client_for(*device); }
  std::vector<std::string> payloads(std::uint8_t op) const {
    std::vector<std::string> out;
    for (const MgmtRequest& r : dev.requests())
      if (r.op == op) out.push_back(r.payload);
    return out;
  }
  platform::hid::VirtualHidBus bus;
  MgmtScriptedDevice dev;
  std::shared_ptr<devices::DebugHidDevice> device;
  core::FakeClock clock;
  MgmtChannel ch{{.backend = &bus, .clock = &clock}};
};

TEST(MgmtChannelOps, AdvResetSendsTheDefaultFlagsOnlyWhenNoneAreGiven) {
  ScriptedBridge b([](const MgmtRequest&) { return MgmtReply::ok(); });
  b.ch.adv_reset(*b.device);
  b.ch.adv_reset(*b.device, 0);
  b.ch.adv_reset(*b.device, 0x1FF);
  EXPECT_EQ(b.payloads(devices::OP_ADV_RESET),
            (std::vector<std::string>{std::string("\x03", 1), std::string("\x00", 1), "\xFF"}));
}

TEST(MgmtChannelOps, AdvPayloadTakesTheLengthByteAndWhatFollows) {
  std::string reply;
  ScriptedBridge b([&](const MgmtRequest&) { return MgmtReply::ok(reply); });
  reply = hex_bytes("01 02 03 04");
  EXPECT_EQ(b.ch.adv_payload(*b.device, 7), (devices::AdvPayload{0, ""}));
  reply = hex_bytes("00 00 00 00 14") + std::string(10, 'a');
  EXPECT_EQ(b.ch.adv_payload(*b.device, 0x01020304), (devices::AdvPayload{20, std::string(10, 'a')}));
  EXPECT_EQ(b.payloads(devices::OP_ADV_PAYLOAD).back(), hex_bytes("04 03 02 01"));
}

TEST(MgmtChannelOps, InfoBytesComeBackExactlyAsReceived) {
  const std::string not_cbor = hex_bytes("FF 00 C3 7E");
  ScriptedBridge b([&](const MgmtRequest& r) {
    return r.op == devices::OP_DEVICE_INFO ? MgmtReply::ok(not_cbor) : MgmtReply::error(1);
  });
  EXPECT_EQ(b.ch.get_info_cbor(*b.device), not_cbor);
  EXPECT_EQ(b.payloads(devices::OP_DEVICE_INFO), (std::vector<std::string>{""}));
}

TEST(MgmtChannelOps, SettingsRequestsHoldThePullerAndReleaseItAfterwards) {
  std::atomic<MgmtHidClient*> cli{nullptr};
  std::atomic<int> paused_during{0};
  ScriptedBridge b([&](const MgmtRequest& r) {
    if (cli.load() && cli.load()->puller_paused()) ++paused_during;
    if (r.op == devices::OP_GET_SETTINGS) return MgmtReply::ok(hex_bytes("01 01 46 50 3C"));
    return MgmtReply::ok();
  });
  MgmtClientPtr c = b.client();
  cli = c.get();
  EXPECT_EQ(b.ch.get_settings_bytes(*b.device), hex_bytes("01 01 46 50 3C"));
  b.ch.set_settings_bytes(*b.device, hex_bytes("01 00 46 50 3C"));
  EXPECT_EQ(paused_during, 2);
  EXPECT_FALSE(c->puller_paused());
  EXPECT_EQ(b.payloads(devices::OP_SET_SETTINGS), (std::vector<std::string>{hex_bytes("01 00 46 50 3C")}));

  // A short payload is refused before anything is sent; the session is given back and
  // the puller runs again.
  try {
    b.ch.set_settings_bytes(*b.device, "abcd");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "settings must be ≥5 bytes, got 4");
  }
  EXPECT_EQ(b.payloads(devices::OP_SET_SETTINGS).size(), 1u);
  EXPECT_EQ(c->free_sids().size(), 6u);
  EXPECT_FALSE(c->puller_paused());

  // While a fleet operation holds the bridges, a settings read leaves the puller held.
  b.ch.pause_all_pullers();
  b.ch.get_settings_bytes(*b.device);
  EXPECT_TRUE(c->puller_paused());
}

TEST(MgmtChannelOps, StatusAnswersAndAVanishingBridgeReachTheCaller) {
  ScriptedBridge b([](const MgmtRequest&) { return MgmtReply::error(devices::STATUS_UNKNOWN_OP); });
  try {
    b.ch.get_settings_bytes(*b.device);
    FAIL();
  } catch (const devices::MgmtHidStatusError& e) {
    EXPECT_EQ(e.status(), devices::STATUS_UNKNOWN_OP);
    EXPECT_STREQ(e.what(), "mgmt-hid op=0x31 failed: status=0x01 (UNKNOWN_OP)");
  }
  MgmtClientPtr c = b.client();
  EXPECT_FALSE(c->puller_paused());
  b.dev.device()->unplug();
  EXPECT_THROW(b.ch.get_info_cbor(*b.device), platform::OsError);
  // Out of use either way: failed by the request's write, or closed by the channel when the
  // node's own reader saw the bridge go first.
  EXPECT_TRUE(eventually([&] { return c->is_hid_failed() || c->is_stopped(); }));
  // The failed client is replaced by the next request; the bridge is gone, so the
  // opening itself fails and leaves no client.
  EXPECT_THROW(b.ch.get_info_cbor(*b.device), platform::OsError);
  EXPECT_THROW(b.ch.get_info_cbor(*b.device), platform::OsError);  // first opening: not throttled
}

TEST(MgmtChannelOps, RingHeadAndSubscriptionsOnAnAdvertisementRing) {
  platform::hid::VirtualHidBus bus;
  testing::MgmtRingDevice ring(bus);
  ring.add(5);
  auto dev = listed_device(bus, ring.path());
  core::FakeClock clock;
  MgmtChannel ch({.backend = &bus, .clock = &clock});
  EXPECT_EQ(ch.adv_ring_head(*dev), 4);  // sequence numbers 0..4
  const std::size_t before = ring.scripted().requests().size();
  auto s1 = ch.subscribe_adv(*dev);
  auto s2 = ch.subscribe_adv(*dev);
  EXPECT_NE(s1.get(), s2.get());
  EXPECT_EQ(ch.get_client_for(*dev)->adv_cache_stats().subscribers, 2u);
  ring.add(3);
  ASSERT_TRUE(eventually([&] { return s1->read().size() + s1->delivered() >= 3; }));
  EXPECT_GT(ring.scripted().requests().size(), before);  // the one puller reads the ring
  s1->close();
  s2->close();
}

// ---------------------------------------------------------------- keepalive

TEST(MgmtChannelKeepalive, ArmAndDisarmRequestsInTheirFieldWidths) {
  const std::string reply = hex_bytes(
      "01 02 1E 00 00 00 03 05 00 3C 00 00 00 04 00 00 00 01 00 00 00 E8 03 00 00 10 27 00 00 01");
  ScriptedBridge b([&](const MgmtRequest&) { return MgmtReply::ok(reply); });
  struct Case {
    KeepaliveArm arm;
    std::string sent;
  };
  const Case cases[] = {
      {{}, hex_bytes("01 00 00 00 00 00 00 00")},
      {{.timeout_s = 30, .max_attempts = 3, .fast_interval_s = 5, .slow_retry_s = 60},
       hex_bytes("01 1E 00 00 00 03 05 00 3C 00 00 00")},
      {{.slow_retry_s = 0}, hex_bytes("01 00 00 00 00 00 00 00 00 00 00 00")},
      {{.timeout_s = 4294967296, .max_attempts = 256}, hex_bytes("01 00 00 00 00 00 00 00")},
      {{.max_attempts = 300, .fast_interval_s = -1}, hex_bytes("01 00 00 00 00 2C FF FF")},
  };
  for (const Case& c : cases) {
    const KeepaliveStatus st = b.ch.keepalive_arm(*b.device, c.arm);
    EXPECT_EQ(b.payloads(OP_KEEPALIVE).back(), c.sent);
    EXPECT_EQ(st, (KeepaliveStatus{true, 2, 30, 3, 5, 60, 4, 1, 1000, 10000, true}));
  }
  b.ch.keepalive_disarm(*b.device);
  EXPECT_EQ(b.payloads(OP_KEEPALIVE).back(), hex_bytes("02"));
}

TEST(MgmtChannelKeepalive, RepliesOfEveryLengthParseOrFailCleanly) {
  const std::string full = hex_bytes(
      "02 02 1E 00 00 00 03 05 00 3C 00 00 00 04 00 00 00 01 00 00 00 E8 03 00 00 10 27 00 00 FF");
  try {
    parse_keepalive(full.substr(0, 29));
    FAIL();
  } catch (const devices::MgmtHidError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what, "short keepalive response: " + core::hex_encode(full.substr(0, 29)));
    EXPECT_EQ(what.size(), std::string("short keepalive response: ").size() + 58);
  }
  EXPECT_THROW(parse_keepalive(""), devices::MgmtHidError);
  const KeepaliveStatus st = parse_keepalive(full);
  EXPECT_TRUE(st.armed);  // 0x02
  EXPECT_TRUE(st.vbus);   // 0xFF
  EXPECT_EQ(parse_keepalive(full + std::string(10, '\x7F')), st);
}

TEST(MgmtChannelKeepalive, FirmwareWithoutTheKeepaliveAnswersAStatusError) {
  ScriptedBridge b([](const MgmtRequest&) { return MgmtReply::error(devices::STATUS_UNKNOWN_OP); });
  EXPECT_THROW(b.ch.keepalive_arm(*b.device, {.timeout_s = 30}), devices::MgmtHidStatusError);
  ScriptedBridge s([](const MgmtRequest&) { return MgmtReply::ok("short"); });
  EXPECT_THROW(s.ch.keepalive_disarm(*s.device), devices::MgmtHidError);
  EXPECT_EQ(s.client()->free_sids().size(), 6u);
}

}  // namespace
}  // namespace talvenor::bridge
