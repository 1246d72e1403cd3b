/*
 * Checks the badge records as plain byte conversions, then runs BadgeClient against a simulated
 * bus. BadgeRig answers management operations itself and hands tunnel payloads to a VirtualBadge,
 * unless reply_override holds a canned reply. The scripted device records what it receives, which
 * lets the tests compare exact bytes and show that refused arguments send nothing. Request ids
 * start at 1 for each client and advance with tunnel calls that name no id, so a canned reply has
 * to carry the id of the call it answers. The last two tests cover finding a badge, the log
 * messages on the way and closing.
 */
#include "devices/protocol/mgmt_hid_badge.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"
#include "tests/fixtures/mgmt_ring_device.h"

namespace talvenor::devices {
namespace {

namespace mb = mgmt_hid_badge;
using platform::hid::HidOp;
using platform::hid::VirtualHidBus;
using testing::MgmtDeviceOptions;
using testing::MgmtReply;
using testing::MgmtRequest;
using testing::MgmtScriptedDevice;

// Appends byte by byte, so zero bytes count towards the length; a plain string literal converted
// to std::string would end at the first one.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Usage 2 and this product name make the scripted device one that BadgeClient::open picks up; a
// device with default options is passed over.
MgmtDeviceOptions badge_node() {
  return {.usage = 2, .product = "Talvenor Badge Debug HID", .serial = "TALVENOR_BADGE"};
}

// ---------------------------------------------------------------- records

TEST(BadgeSettings, BlobRoundTripsAndFlagsNormalise) {
  EXPECT_EQ(BadgeSettings{}.to_bytes(), B({1, 0, 0, 0, 0, 0, 0, 0}));
  const BadgeSettings s = BadgeSettings::from_bytes(B({1, 1, 0, 1, 0, 1, 0, 2}));
  EXPECT_EQ(s, (BadgeSettings{1, true, false, true, false, true, false, 2}));
  EXPECT_EQ(s.to_bytes(), B({1, 1, 0, 1, 0, 1, 0, 2}));
  // Any non-zero flag byte reads as true and is written as 1, so 2 and 0xFF both come back as 1.
  EXPECT_EQ(BadgeSettings::from_bytes(B({1, 2, 0xFF, 0, 0, 0, 0, 0})).to_bytes(), B({1, 1, 1, 0, 0, 0, 0, 0}));
  // Bytes beyond the eighth are ignored, so a longer blob still parses.
  EXPECT_EQ(BadgeSettings::from_bytes(B({1, 0, 0, 0, 0, 0, 0, 7, 9, 9, 9, 9})).language, 7);
  BadgeSettings lang;
  lang.language = 300;
  // Language keeps its low byte instead of being range-checked: 300 is 0x12C, which leaves 0x2C,
  // and -1 leaves 0xFF.
  EXPECT_EQ(lang.to_bytes()[7], '\x2C');
  lang.language = -1;
  EXPECT_EQ(lang.to_bytes()[7], '\xFF');
  lang.schema_version = 256;
  // The schema version, unlike the language, is refused outside 0..255 rather than cut to its low
  // byte.
  EXPECT_THROW(lang.to_bytes(), std::invalid_argument);
}

// The blob {2, 0, 0} is both too short and of another version; the expected text shows that the
// length is checked first.
TEST(BadgeSettings, MalformedBlobsAreRefusedLengthFirst) {
  struct Case {
    std::string blob;
    const char* text;
  } cases[] = {{B({1, 0, 0, 0, 0, 0, 0}), "badge settings blob too short: 7 < 8"},
               {"", "badge settings blob too short: 0 < 8"},
               {B({2, 0, 0}), "badge settings blob too short: 3 < 8"},
               {B({2, 0, 0, 0, 0, 0, 0, 0}),
                "badge settings schema_version=2 unsupported (this library expects 1)"}};
  for (const Case& c : cases) {
    try {
      BadgeSettings::from_bytes(c.blob);
      // ADD_FAILURE rather than FAIL, so that the remaining cases still run.
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(BadgeTunnelRecords, RequestsRepliesAndExtensionUnwrapping) {
  EXPECT_EQ(build_tunnel_request(0x10, 0x1234, B({0xAA})), B({0x10, 0x34, 0x12, 0, 0xAA}));
  // Only the low 16 bits of the id survive: 0x12345 becomes 0x2345, sent as 45 23.
  EXPECT_EQ(build_tunnel_request(0x10, 0x12345), B({0x10, 0x45, 0x23, 0}));
  EXPECT_THROW(build_tunnel_request(256, 1), std::invalid_argument);
  EXPECT_EQ(TunnelResponse::parse(B({3, 1, 0, 0})), (TunnelResponse{3, 1, 0, ""}));
  EXPECT_TRUE(TunnelResponse::parse(B({3, 1, 0, 0})).ok());
  try {
    TunnelResponse::parse(B({3, 1, 0}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tunnel response too short: 3");
  }
  // A null error marks a case that must succeed with data. The first row ends in 90 00 and still
  // fails, because the tunnel status is looked at before the status word; the last row shows the
  // word being cut off the end.
  struct Case {
    TunnelResponse resp;
    const char* error;
    std::string data;
  } cases[] = {
      {{0x10, 1, 3, B({0x90, 0})}, "tunnel custom-cmd failed: status=0x03", ""},
      {{0x10, 1, 0, B({0x90})}, "extension response too short: 90", ""},
      {{0x10, 1, 0, ""}, "extension response too short: ", ""},
      {{0x10, 1, 0, B({0x6A, 0x82})}, "extension command rejected: SW=0x6a82", ""},
      {{0x10, 1, 0, B({0x90, 0})}, nullptr, ""},
      {{0x10, 1, 0, B({1, 2, 0x90, 0})}, nullptr, B({1, 2})},
  };
  for (const Case& c : cases) {
    if (c.error) {
      try {
        unwrap_extension_response(c.resp);
        ADD_FAILURE() << c.error;
      } catch (const MgmtHidError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(unwrap_extension_response(c.resp), c.data);
    }
  }
}

// ---------------------------------------------------------------- client on a badge node

// A badge on USB: management ops answered here, OP_TUNNEL_SUB by a VirtualBadge.
struct BadgeRig {
  BadgeRig()
      : sleeper(clock),
        badge(std::make_shared<VirtualBadge>(
            VirtualBadgeFields{.mac = std::string(6, '\x01'), .latency_ms = 0}, clock, sleeper)),
        dev(bus, [this](const MgmtRequest& r) { return answer(r); }, badge_node()) {}

  // Stands in for the device side of each management request; an operation without a case gets an
  // error reply.
  MgmtReply answer(const MgmtRequest& r) {
    switch (r.op) {
      case mb::OP_ECHO:
        return MgmtReply::ok(r.payload);
      case mb::OP_DEVICE_INFO:
        return MgmtReply::ok(B({0xA1, 0x01, 0x61, 0x78}));
      case mb::OP_GET_SETTINGS:
        return MgmtReply::ok(settings);
      case mb::OP_SET_SETTINGS:
        settings = r.payload;
        return MgmtReply::ok();
      case mb::OP_STATUS:
        return MgmtReply::ok(std::string(7, '\0'));
      case mb::OP_BW_FILL:
      case mb::OP_CRASH_READ:
      case mb::OP_CRASH_CLEAR:
      case mb::OP_CRASH_INJECT:
        // Sends the request payload back behind a fixed prefix, so a test can read the exact
        // argument bytes from the result.
        return MgmtReply::ok("crash:" + r.payload);
      case mb::OP_TUNNEL_SUB:
        // An override replaces the VirtualBadge's answer for tunnel requests only; it stays in
        // force until changed, whatever id the request carries.
        if (reply_override) return MgmtReply::ok(*reply_override);
        return MgmtReply::ok(badge->handle(r.payload));
    }
    return MgmtReply::error(STATUS_UNKNOWN_OP);
  }
  BadgeClient& client() {
    // Opened on first use and then reused, so all calls in a test share one request id counter.
    if (!bc) bc = BadgeClient::open(bus);
    return *bc;
  }
  std::vector<std::string> tunnel_requests() const {
    std::vector<std::string> out;
    for (const auto& r : dev.requests())
      if (r.op == mb::OP_TUNNEL_SUB) out.push_back(r.payload);
    return out;
  }

  // Member order matters. The handler in dev reads badge, settings and reply_override, so these
  // are built before it and destroyed after it. The client comes last and is therefore destroyed
  // first, closing while the device and the bus still exist.
  VirtualHidBus bus;
  core::FakeClock clock;  // the badge's sleeps pass at once
  core::FakeSleeper sleeper;
  std::shared_ptr<VirtualBadge> badge;
  std::string settings = B({1, 0, 1, 0, 0, 0, 0, 3});
  std::optional<std::string> reply_override;
  MgmtScriptedDevice dev;
  std::unique_ptr<BadgeClient> bc;
};

TEST(BadgeClient, ManagementOperationsEachInASessionOfTheirOwn) {
  BadgeRig rig;
  BadgeClient& c = rig.client();
  EXPECT_EQ(c.echo("hi"), "hi");
  EXPECT_EQ(c.device_info(), B({0xA1, 0x01, 0x61, 0x78}));
  BadgeSettings s = c.get_settings();
  EXPECT_TRUE(s.fido_over_usb);
  EXPECT_EQ(s.language, 3);
  s.nfc_enabled = true;
  c.set_settings(s);
  // Only byte 4, the NFC flag, differs from the blob the rig started with; the other fields
  // survive the read and write back.
  EXPECT_EQ(rig.settings, B({1, 0, 1, 0, 1, 0, 0, 3}));
  // The payload is the seed followed by the length in big-endian order: 232 is 0x00E8, hence 7, 0,
  // 0xE8.
  EXPECT_EQ(c.bw_fill(7, 232), "crash:" + B({7, 0, 0xE8}));
  EXPECT_EQ(c.bw_fill(7, 0), "crash:" + B({7, 0, 0}));
  EXPECT_EQ(c.crash_read(), "crash:");
  c.crash_clear();
  c.crash_inject();
  // A call that kept its session would leave fewer than six ids free here.
  EXPECT_EQ(c.client().free_sids().size(), 6u);
  // Taken before the refused calls, so the later comparison shows that bad arguments are rejected
  // before anything is sent.
  const auto before = rig.dev.requests().size();
  EXPECT_THROW(c.bw_fill(256, 1), std::invalid_argument);
  EXPECT_THROW(c.bw_fill(-1, 1), std::invalid_argument);
  try {
    // 233 is the first length refused; 232 went through above.
    c.bw_fill(1, 233);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "resp_len must be 0..232 (single-chunk window)");
  }
  EXPECT_THROW(c.tunnel_fill(256, 1), std::invalid_argument);
  EXPECT_EQ(rig.dev.requests().size(), before);
  EXPECT_EQ(c.next_req_id(), 1);  // refused calls did not move the counter
  // Here the reply arrives and only then fails to parse, so the session must also be given back
  // when an exception leaves the call.
  rig.settings = B({2, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_THROW(c.get_settings(), std::invalid_argument);
  EXPECT_EQ(c.client().free_sids().size(), 6u);
}

TEST(BadgeClient, TunnelPayloadsReachTheBadge) {
  BadgeRig rig;
  BadgeClient& c = rig.client();
  EXPECT_TRUE(c.tunnel_ping().ok());
  c.tunnel_fill(1, 300);
  c.tunnel_fill(1, 70000);
  c.tunnel_sleep(1500);
  c.tunnel_sleep(1500, true);
  c.tunnel_sleep(65536);
  const auto reqs = rig.tunnel_requests();
  ASSERT_EQ(reqs.size(), 6u);
  // The first id drawn is 1, sent low byte first; no payload follows the header.
  EXPECT_EQ(reqs[0], B({mb::TUNNEL_OP_PING, 1, 0, 0}));
  EXPECT_EQ(reqs[1].substr(4), B({1, 1, 0x2C}));
  // Unlike bw_fill, the tunnel version cuts the length to 16 bits: 70000 is 0x11170, so 0x1170
  // goes out.
  EXPECT_EQ(reqs[2].substr(4), B({1, 0x11, 0x70}));
  // The sleep duration is little-endian, in contrast to the fill length: 1500 is 0x05DC, sent as
  // DC 05, then the keepalive flag.
  EXPECT_EQ(reqs[3].substr(4), B({0xDC, 5, 0}));
  EXPECT_EQ(reqs[4].substr(4), B({0xDC, 5, 1}));
  // 65536 does not fit in 16 bits and wraps to a duration of 0.
  EXPECT_EQ(reqs[5].substr(4), B({0, 0, 0}));
  const TunnelResponse fill = c.tunnel_fill(9, 100);
  EXPECT_EQ(fill.payload, bw_fill_expected(9, 100));
}

TEST(BadgeClient, ClockAndSettingsThroughExtensionCommands) {
  BadgeRig rig;
  auto stored = std::make_shared<std::string>();
  rig.badge->set_custom_cmd_handler([stored](const std::string& apdu) -> std::string {
    // Byte 1 of an APDU is its instruction. 0xC1 stores the data after the four header bytes and
    // the length byte; any other instruction reads the stored data back.
    if (static_cast<std::uint8_t>(apdu[1]) == 0xC1) {
      *stored = apdu.substr(5);
      return B({0x90, 0});
    }
    return *stored + B({0x90, 0});
  });
  BadgeClient& c = rig.client();
  c.set_time(0);
  // An explicit 0 is sent as a time of its own; only an absent argument means the current time.
  EXPECT_EQ(*stored, B({1, 0, 0, 0, 0, 0, 0}));
  c.set_time(1700000000, TzHint{-300, 1710054000, -240});
  const SettingsView v = c.read_settings();
  EXPECT_EQ(v.timestamp, 1700000000);
  EXPECT_EQ(v.tz, (TzHint{-300, 1710054000, -240}));
  c.set_time();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock may tick between sending and comparing, so two seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(*c.read_settings().timestamp), static_cast<double>(now), 2.0);
  // A busy badge: returned by the plain calls, an error for the extension commands.
  rig.reply_override = B({mb::TUNNEL_OP_PING, 0, 0, mb::TUNNEL_STATUS_BUSY});
  // Calling next_req_id uses up an id, so the ping gets the one after it: if 6 is returned here,
  // the ping is sent as 7. The canned reply must match, or the call would fail on the id before
  // its status could be seen.
  const std::uint16_t next = static_cast<std::uint16_t>(c.next_req_id() + 1);
  (*rig.reply_override)[1] = static_cast<char>(next & 0xFF);
  (*rig.reply_override)[2] = static_cast<char>(next >> 8);
  // The ping consumes the id in next, so the canned reply then moves on by one for set_time.
  // Changing the low byte is enough while ids are this small.
  EXPECT_FALSE(c.tunnel_ping().ok());
  (*rig.reply_override)[1] = static_cast<char>((next + 1) & 0xFF);
  try {
    c.set_time(5);
    FAIL();
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "tunnel custom-cmd failed: status=0x03");
  }
}

TEST(BadgeClient, RequestIdsCountPerClientAndMismatchesFail) {
  BadgeRig rig;
  BadgeClient& c = rig.client();
  EXPECT_EQ(c.next_req_id(), 1);
  EXPECT_EQ(c.next_req_id(), 2);
  // The deleter does nothing because c still owns the management client. Sharing it shows that the
  // counter belongs to each BadgeClient, not to the connection underneath.
  std::shared_ptr<MgmtHidClient> shared(&c.client(), [](MgmtHidClient*) {});
  BadgeClient other(shared);
  EXPECT_EQ(other.next_req_id(), 1);
  // Ids 1 and 2 are already taken; the loop uses 3 to 65535, and the next one wraps to 1, skipping
  // 0.
  for (int i = 3; i <= 65535; ++i) c.next_req_id();
  EXPECT_EQ(c.next_req_id(), 1);
  // An explicit id of 0 goes out as such and leaves the counter alone.
  rig.reply_override = B({0, 0, 0, 0});
  EXPECT_EQ(c.tunnel(mb::TUNNEL_OP_PING, {}, 0).req_id, 0);
  EXPECT_EQ(rig.tunnel_requests().back(), B({0, 0, 0, 0}));
  rig.reply_override = B({0, 1, 0, 0});
  try {
    c.tunnel(mb::TUNNEL_OP_PING, {}, 2);
    FAIL();
  } catch (const MgmtHidError& e) {
    EXPECT_STREQ(e.what(), "tunnel req_id mismatch: sent 0x0002, got 0x0001");
  }
  // The counter stood at 1 after the wrap, so getting 2 shows that neither explicit id moved it.
  EXPECT_EQ(c.next_req_id(), 2);
  // Two bytes are less than the header, so parsing fails before the id can be compared, and with a
  // different exception type.
  rig.reply_override = B({0, 9});
  EXPECT_THROW(c.tunnel_ping(), std::invalid_argument);
}

TEST(BadgeClientOpen, FindsBadgesByProductAndWarnsOnSeveral) {
  VirtualHidBus bus;
  try {
    BadgeClient::open(bus);
    FAIL();
  } catch (const MgmtHidError& e) {
    // rfind with position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("no Talvenor badge debug HID device found (usage_page=0xF1DC, usage=0x02).", 0), 0u);
  }
  auto echo = [](const MgmtRequest& r) { return MgmtReply::ok(r.payload); };
  MgmtScriptedDevice bridge(bus, echo);  // a bridge's debug node is not a badge
  MgmtScriptedDevice one(bus, echo, badge_node());
  {
    core::logging::ScopedCapture cap(mb::LOGGER_NAME);
    // Both words occur in the product name whatever their case, and an empty filter accepts any
    // badge.
    for (const char* filter : {"badge", "DEBUG", ""}) {
      auto c = BadgeClient::open(bus, std::string(filter));
      EXPECT_EQ(c->echo("x"), "x");
    }
    EXPECT_EQ(cap.handler().size(), 0u);
    try {
      // The filter is applied to badges alone, so the bridge on the bus neither matches nor
      // appears among the available names.
      BadgeClient::open(bus, std::string("bridge"));
      FAIL();
    } catch (const MgmtHidError& e) {
      EXPECT_STREQ(e.what(), "no badge matches product_filter='bridge'; available: ['Talvenor Badge Debug HID']");
    }
  }
  MgmtScriptedDevice two(bus, echo, badge_node());
  core::logging::ScopedCapture cap(mb::LOGGER_NAME);
  auto c = BadgeClient::open(bus);
  const auto warnings = cap.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "multiple badges enumerated; using first (path tail: " + one.path() + ")");
  // Per filter a barrier echo and the call, then this open's barrier echo.
  EXPECT_EQ(one.request_count(OP_ECHO), 7u);
  // The second badge receives no traffic at all, not even a barrier echo.
  EXPECT_EQ(two.request_count(OP_ECHO), 0u);
}

TEST(BadgeClientOpen, FailedDrainIsLoggedAndCloseClosesTheManagementClient) {
  VirtualHidBus bus;
  MgmtScriptedDevice dev(bus, [](const MgmtRequest& r) { return MgmtReply::ok(r.payload); }, badge_node());
  // Makes a single write fail, which hits the barrier drain during open; the echo afterwards works
  // because the error is used up.
  dev.device()->inject_error(HidOp::write, EACCES, 1);
  core::logging::ScopedCapture cap(mb::LOGGER_NAME);
  auto c = BadgeClient::open(bus);
  EXPECT_TRUE(cap.contains("badge barrier drain failed; continuing"));
  EXPECT_EQ(c->echo("usable"), "usable");
  c->close();
  EXPECT_EQ(dev.device()->open_connections(), 0u);
  // Closing again must do no harm, since the destructor closes too.
  c->close();
}

}  // namespace
}  // namespace talvenor::devices
