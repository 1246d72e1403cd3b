/*
 * Checks that settings records decode, encode and print as expected, and that they are read,
 * written and verified correctly over both management channels. The first tests need only byte
 * strings and maps. The later ones use SettingsRig, which puts a fake bridge on a virtual bus of
 * its own and points a BridgeSettingsIo at it, so pauses, printed lines and requests can be
 * inspected. ScriptedV2 adds a management device that does keep settings, for the version 2 path.
 * Captured log lines are part of what is checked, and each capture has to exist before the call it
 * observes.
 */
#include "bridge/bridge_settings.h"

#include "core/logging_fake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <chrono>
#include <memory>
#include <vector>
#include "bridge/bridge_info.h"
#include "bridge/bridge_mgmt_v2.h"
#include "core/clock.h"
#include "devices/protocol/hid_debug.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid.h"
#include "platform/hid_fake.h"
#include "platform/std_streams.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/mgmt_ring_device.h"
#include "core/bytes.h"
#include "core/json.h"

namespace talvenor::bridge {
namespace {

using Json = nlohmann::ordered_json;

// Takes ints so that values such as 0xFF need no cast at the call, and builds by push_back so that
// zero bytes are kept; a C string would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Bytes that the payload does not reach decode as zero. Three bytes set both switches and the
// connect threshold, 0x46 being 70 and read as -70, while the other two thresholds stay 0.
TEST(BridgeSettings, DecodesShortAndEmptyPayloads) {
  const BridgeSettings empty = BridgeSettings::from_bytes("");
  EXPECT_EQ(empty, BridgeSettings{});
  EXPECT_EQ(empty.raw_settings, "");

  const BridgeSettings three = BridgeSettings::from_bytes(bytes({0x01, 0x01, 0x46}));
  EXPECT_EQ(three.fido_bridge_enabled, true);
  EXPECT_EQ(three.smartcard_bridge_enabled, true);
  EXPECT_EQ(three.rssi_connect_threshold, -70);
  EXPECT_EQ(three.rssi_disconnect_threshold, 0);
  EXPECT_EQ(three.rssi_fastconnect_threshold, 0);
}

TEST(BridgeSettings, LayoutsAndAdditionalBytes) {
  const BridgeSettings five = BridgeSettings::from_bytes(bytes({0x01, 0x00, 0x46, 0x50, 0x3C}));
  EXPECT_EQ(five.to_dict(), Json::parse(R"({"fido_bridge_enabled": true, "smartcard_bridge_enabled": false,
      "smartcard_bridge_aux_enabled": null, "aux_supported": false, "rssi_connect_threshold": -70,
      "rssi_disconnect_threshold": -80, "rssi_fastconnect_threshold": -60, "raw_settings": "010046503c"})"));
  // Asking for the auxiliary layout is not enough: with five bytes there is no switch to read, and
  // the record says so.
  EXPECT_EQ(BridgeSettings::from_bytes(bytes({1, 0, 0x46, 0x50, 0x3C}), true).aux_supported, false);

  // The same six bytes are read both ways. In the plain layout the last byte is unknown and kept
  // as the hex text "01"; in the auxiliary layout it is the switch, and nothing is left over.
  const std::string six = bytes({0x01, 0x00, 0x46, 0x50, 0x3C, 0x01});
  const BridgeSettings v1 = BridgeSettings::from_bytes(six);
  EXPECT_EQ(v1.additional_settings, "01");
  EXPECT_EQ(v1.aux_supported, false);
  EXPECT_TRUE(v1.smartcard_bridge_aux_enabled.is_null());
  const BridgeSettings v2 = BridgeSettings::from_bytes(six, true);
  EXPECT_EQ(v2.aux_supported, true);
  EXPECT_EQ(v2.smartcard_bridge_aux_enabled, true);
  EXPECT_TRUE(v2.additional_settings.is_null());

  // Offset 5 is the switch and offsets 6 and 7 are kept as "0000". Zero bytes are kept like
  // others, otherwise the write form would come back shorter than the eight bytes read.
  const std::string eight = bytes({0x01, 0x00, 0x46, 0x50, 0x3C, 0x00, 0x00, 0x00});
  const BridgeSettings long_read = BridgeSettings::from_bytes(eight, true);
  EXPECT_EQ(long_read.smartcard_bridge_aux_enabled, false);
  EXPECT_EQ(long_read.additional_settings, "0000");
  EXPECT_EQ(long_read.to_bytes(), eight);

  const Json decoded = decode_settings(six);
  // Eight keys are present even in a default record; the ninth is additional_settings, which
  // appears only when there is something in it.
  EXPECT_EQ(decoded.size(), 9u);
  EXPECT_EQ(decoded["additional_settings"], "01");
}

// A threshold is written without its sign, so -70 and 70 both become 0x46. One byte holds
// magnitudes up to 255; -256 has to throw, since cutting it to a byte would silently write 0.
TEST(BridgeSettings, WritesMagnitudesAndRefusesOversizedThresholds) {
  BridgeSettings s;
  s.rssi_connect_threshold = -70;
  s.rssi_disconnect_threshold = 70;
  EXPECT_EQ(s.to_bytes(), bytes({0, 0, 0x46, 0x46, 0}));
  s.aux_supported = true;  // no auxiliary switch: offset 5 is 0
  EXPECT_EQ(s.to_bytes(), bytes({0, 0, 0x46, 0x46, 0, 0}));
  s.rssi_fastconnect_threshold = -256;
  EXPECT_THROW(s.to_bytes(), std::out_of_range);
  s.rssi_fastconnect_threshold = -255;
  EXPECT_EQ(static_cast<unsigned char>(s.to_bytes()[4]), 255);
}

// Text that is not hex costs only the additional bytes: the known ones are still written, 5 in the
// plain layout and 6 with the auxiliary switch. Spaces and mixed case are accepted, so "0A ff"
// lands at offsets 6 and 7, after the switch.
TEST(BridgeSettings, AdditionalSettingsThatDoNotDecodeAreDroppedAndLogged) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  BridgeSettings s;
  s.additional_settings = "zz";
  EXPECT_EQ(s.to_bytes().size(), 5u);
  EXPECT_TRUE(cap.contains("Error converting additional settings to bytes: non-hexadecimal number found in "
                           "fromhex() arg at position 0"));
  s.aux_supported = true;
  EXPECT_EQ(s.to_bytes().size(), 6u);
  s.additional_settings = "0A ff";
  EXPECT_EQ(s.to_bytes(), bytes({0, 0, 0, 0, 0, 0, 0x0A, 0xFF}));
}

TEST(BridgeSettings, DictForms) {
  EXPECT_EQ(BridgeSettings{}.to_dict().size(), 8u);
  // The key's presence counts, not its value, so a null switch is still a device setting. The next
  // check shows that aux_supported, raw_settings and additional_settings do not count.
  EXPECT_TRUE(BridgeSettings::has_device_settings(Json::parse(R"({"smartcard_bridge_aux_enabled": null})")));
  EXPECT_FALSE(BridgeSettings::has_device_settings(
      Json::parse(R"({"aux_supported": true, "raw_settings": "00", "additional_settings": "01"})")));
  EXPECT_EQ(BridgeSettings::from_dict(Json::parse(R"({"fido_bridge_enabled": true})")).to_bytes(),
            bytes({1, 0, 0, 0, 0}));
  // Seven bytes fill every field: both switches, three thresholds, the auxiliary switch and one
  // additional byte. A key lost in either direction would make the records differ.
  const BridgeSettings round = BridgeSettings::from_bytes(bytes({1, 1, 0x46, 0x50, 0x3C, 0x01, 0x07}), true);
  EXPECT_EQ(BridgeSettings::from_dict(round.to_dict()), round);
}

// A map form is taken as it stands: switches are written by their truth
// value, thresholds must be whole numbers of dBm, and nothing is converted on
// the way in. Values the record cannot write fail the write rather than
// turning into something else.
TEST(BridgeSettings, MapValuesAreTakenUnchanged) {
  struct Case {
    const char* map;
    std::optional<std::string> payload;  // none: to_bytes fails
    const char* text_line;               // a line the text form holds
  };
  // Truth follows Python: "no" and [0] are true because they are not empty, while "", 0.0, null
  // and {} are false. A threshold must be an integer, so -70.0 fails although it has no fraction,
  // and true counts as 1. The two huge values sit at the ends of the 64-bit ranges, where taking a
  // magnitude or a signed conversion could overflow; they must fail as well.
  const Case cases[] = {
      {R"({"fido_bridge_enabled": "yes"})", bytes({1, 0, 0, 0, 0}), "  FIDO Bridge: Enabled"},
      {R"({"fido_bridge_enabled": "no"})", bytes({1, 0, 0, 0, 0}), "  FIDO Bridge: Enabled"},
      {R"({"fido_bridge_enabled": ""})", bytes({0, 0, 0, 0, 0}), "  FIDO Bridge: Disabled"},
      {R"({"fido_bridge_enabled": null})", bytes({0, 0, 0, 0, 0}), "  FIDO Bridge: Disabled"},
      {R"({"smartcard_bridge_enabled": [0]})", bytes({0, 1, 0, 0, 0}), "  Smartcard Bridge: Enabled"},
      {R"({"smartcard_bridge_enabled": 0.0})", bytes({0, 0, 0, 0, 0}), "  Smartcard Bridge: Disabled"},
      {R"({"smartcard_bridge_enabled": 2})", bytes({0, 1, 0, 0, 0}), "  Smartcard Bridge: Enabled"},
      {R"({"aux_supported": "yes", "smartcard_bridge_aux_enabled": "on"})", bytes({0, 0, 0, 0, 0, 1}),
       "  Smartcard Bridge AUX: Enabled"},
      {R"({"aux_supported": 1, "smartcard_bridge_aux_enabled": {}})", bytes({0, 0, 0, 0, 0, 0}),
       "  Smartcard Bridge AUX: Disabled"},
      {R"({"rssi_connect_threshold": -70.5})", std::nullopt, "  RSSI Connect Threshold: -70.5 dBm"},
      {R"({"rssi_connect_threshold": -70.0})", std::nullopt, "  RSSI Connect Threshold: -70.0 dBm"},
      {R"({"rssi_disconnect_threshold": "-70"})", std::nullopt, "  RSSI Disconnect Threshold: -70 dBm"},
      {R"({"rssi_fastconnect_threshold": null})", std::nullopt, "  RSSI Fast Connect Threshold: None dBm"},
      {R"({"rssi_fastconnect_threshold": [70]})", std::nullopt, "  RSSI Fast Connect Threshold: [70] dBm"},
      {R"({"rssi_connect_threshold": true})", bytes({0, 0, 1, 0, 0}), "  RSSI Connect Threshold: True dBm"},
      {R"({"rssi_connect_threshold": -256})", std::nullopt, "  RSSI Connect Threshold: -256 dBm"},
      {R"({"rssi_connect_threshold": 18446744073709551615})", std::nullopt,
       "  RSSI Connect Threshold: 18446744073709551615 dBm"},
      {R"({"rssi_connect_threshold": -9223372036854775808})", std::nullopt,
       "  RSSI Connect Threshold: -9223372036854775808 dBm"},
      {R"({"raw_settings": 7})", bytes({0, 0, 0, 0, 0}), "  Raw Settings (hex): 7"},
      {R"({"additional_settings": 0})", bytes({0, 0, 0, 0, 0}), "  Raw Settings (hex): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    const Json map = Json::parse(c.map);
    const BridgeSettings s = BridgeSettings::from_dict(map);
    const Json back = s.to_dict();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it.key() == "additional_settings") continue;  // only a non-empty one shows
      // Compared as text because JSON equality treats 0 and 0.0 as the same number; the dump also
      // shows a change of type.
      EXPECT_EQ(back[it.key()].dump(), it->dump()) << it.key() << " comes back as it was given";
    }
    if (c.payload) {
      EXPECT_EQ(s.to_bytes(), *c.payload);
    } else {
      EXPECT_ANY_THROW(s.to_bytes());
    }
    // The newlines added on both sides make the match cover a whole line, the first and the last
    // included. Without them "Raw Settings (hex): " would also match a line that goes on with a
    // value.
    EXPECT_NE(("\n" + s.str() + "\n").find("\n" + std::string(c.text_line) + "\n"), std::string::npos) << s.str();
  }
  // 0 is not a usable value for this key, so the map form leaves the key out; this is why the loop
  // above skips it.
  EXPECT_FALSE(BridgeSettings::from_dict(Json::parse(R"({"additional_settings": 0})")).to_dict().contains(
      "additional_settings"));
}

// An integer that does not fit a byte is out_of_range, a value of another type is
// invalid_argument. The message shows the value in Python's quoted form, which tells the text
// '-30' from the number.
TEST(BridgeSettings, ThresholdFailuresSayWhichKindOfFailure) {
  BridgeSettings s;
  s.rssi_connect_threshold = -300;
  EXPECT_THROW(s.to_bytes(), std::out_of_range);
  s.rssi_connect_threshold = "-30";
  EXPECT_THROW(s.to_bytes(), std::invalid_argument);
  try {
    s.to_bytes();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "rssi_connect_threshold must be a whole number of dBm, not '-30'");
  }
}

// Unlike 0, the number 5 is kept and shown in the map and text forms. Only the write drops it,
// with a logged error, because it is not hex text.
TEST(BridgeSettings, AdditionalSettingsOfAnotherKindAreDroppedAndLogged) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  const BridgeSettings s = BridgeSettings::from_dict(Json::parse(R"({"additional_settings": 5})"));
  EXPECT_EQ(s.to_bytes(), bytes({0, 0, 0, 0, 0}));
  EXPECT_TRUE(cap.contains("Error converting additional settings to bytes: "));
  EXPECT_EQ(s.to_dict()["additional_settings"], 5);
  EXPECT_NE(s.str().find("\n  Additional Settings (hex): 5\n"), std::string::npos);
}

// The same bytes print differently by layout. Read as auxiliary, the last one is the AUX line;
// read as plain, there is no AUX line and it shows as additional "00", since a zero byte is still
// content. The text has no newline at its end.
TEST(BridgeSettings, TextForm) {
  const std::string six = bytes({0x01, 0x00, 0x46, 0x50, 0x3C, 0x00});
  EXPECT_EQ(BridgeSettings::from_bytes(six, true).str(),
            "Bridge Settings:\n"
            "  FIDO Bridge: Enabled\n"
            "  Smartcard Bridge: Disabled\n"
            "  Smartcard Bridge AUX: Disabled\n"
            "  RSSI Connect Threshold: -70 dBm\n"
            "  RSSI Disconnect Threshold: -80 dBm\n"
            "  RSSI Fast Connect Threshold: -60 dBm\n"
            "  Raw Settings (hex): 010046503c00");
  EXPECT_EQ(BridgeSettings::from_bytes(six).str(),
            "Bridge Settings:\n"
            "  FIDO Bridge: Enabled\n"
            "  Smartcard Bridge: Disabled\n"
            "  RSSI Connect Threshold: -70 dBm\n"
            "  RSSI Disconnect Threshold: -80 dBm\n"
            "  RSSI Fast Connect Threshold: -60 dBm\n"
            "  Additional Settings (hex): 00\n"
            "  Raw Settings (hex): 010046503c00");
}

// ---------------------------------------------------------------- reading and writing

using talvenor::testing::hex_bytes;
using talvenor::testing::MgmtReply;
using talvenor::testing::MgmtRequest;
using talvenor::testing::MgmtScriptedDevice;

// 512 is the single bit 0x200 and is enough to make a bridge eligible for version 2. The other
// value, 511, has every lower bit set but not that one, so it shows that the other bits do not
// count.
constexpr const char* FEATURES_V2 = "a1 0e 19 02 00";      // {14: 512}
constexpr const char* FEATURES_NONE = "a1 0e 19 01 ff";    // {14: 511}

// Records each pause; `hook` runs with the pause's number (from 1).
struct HookSleeper final : core::Sleeper {
  std::vector<double> pauses;
  std::function<void(int)> hook;
  // Returns at once, so retry tests take no real time. The pause is recorded before the hook runs,
  // which makes the first pause number 1. The hook runs between two attempts and can change what
  // the bridge answers next.
  bool sleep_for(core::Clock::Duration d) override {
    pauses.push_back(std::chrono::duration<double>(d).count());
    if (hook) hook(static_cast<int>(pauses.size()));
    return false;
  }
  using core::Sleeper::sleep_for;
};

// A bridge's debug interface on a bus of its own, a connection to it, and a
// management channel on that bus.
// A management bridge without the settings operation.
devices::HidDebugFakeOptions without_v2_records() {
  devices::HidDebugFakeOptions o;
  o.v2_records = false;
  return o;
}

// Every part that BridgeSettingsIo can replace is set, so neither the real HID backend nor a real
// pause or console is used. The default device information leaves the version 2 bit clear, so
// tests reach version 1 unless they ask otherwise.
struct SettingsRig {
  explicit SettingsRig(std::string device_info = hex_bytes(FEATURES_NONE), MgmtChannelOptions options = {},
                       devices::HidDebugFakeOptions fake = {})
      : bridge(*bus, std::move(fake)) {
    bridge.set_device_info(std::move(device_info));
    // The backend is set here whatever the options held, but an open_client given by ScriptedV2 is
    // kept, so such a channel still talks to the scripted device.
    options.backend = bus.get();
    channel = std::make_unique<MgmtChannel>(std::move(options));
    io.backend = bus.get();
    io.channel = channel.get();
    io.sleeper = &sleeper;
    // Captures the rig's address, so a rig must stay where it was built.
    io.print = [this](const std::string& line) { printed.push_back(line); };
  }
  ~SettingsRig() { device->close(); }

  // OUT reports of the debug channel with instruction `ins`.
  std::vector<std::string> requests(std::uint8_t ins) const {
    std::vector<std::string> out;
    for (const std::string& r : bridge.requests())
      if (!r.empty() && static_cast<std::uint8_t>(r[0]) == ins) out.push_back(r);
    return out;
  }

  // The order of these members matters: bridge is built on *bus, device is opened from bridge, and
  // conn wraps device. Putting bus later would hand the bridge an object that does not exist yet.
  std::shared_ptr<platform::hid::VirtualHidBus> bus = std::make_shared<platform::hid::VirtualHidBus>();
  devices::HidDebugFake bridge;
  std::shared_ptr<devices::DebugHidDevice> device = bridge.open();
  BridgeConnectionPtr conn = std::make_shared<devices::DebugConnection>(device);
  HookSleeper sleeper;
  std::vector<std::string> printed;
  std::unique_ptr<MgmtChannel> channel;
  BridgeSettingsIo io;
};

// A channel whose every client talks to a scripted management device that
// keeps a settings payload (version 2 operations 0x31 and 0x32).
struct ScriptedV2 {
  explicit ScriptedV2(platform::hid::VirtualHidBus& bus, std::string stored)
      : settings(std::move(stored)),
        device(bus, [this](const MgmtRequest& r) {
          std::lock_guard g(mu);
          if (r.op == devices::OP_GET_SETTINGS) return MgmtReply::ok(settings);
          if (r.op == devices::OP_SET_SETTINGS) {
            writes.push_back(r.payload);
            // With keep_writes off the write is recorded and acknowledged but the stored payload
            // stays, which imitates a bridge that accepts a write and ignores it.
            if (keep_writes) settings = r.payload;
            return MgmtReply::ok();
          }
          return MgmtReply::error(devices::STATUS_UNKNOWN_OP);
        }) {}

  MgmtChannelOptions options(platform::hid::VirtualHidBus& bus) {
    MgmtChannelOptions o;
    // Ignores which device the channel asked for and opens the scripted one. The function keeps
    // this object and the bus by reference, so both have to outlive the channel; the tests declare
    // them before the rig.
    o.open_client = [this, &bus](const MgmtHidDevice&) {
      return std::make_shared<devices::MgmtHidClient>(bus.open(device.path(), 240), bus.open(device.path(), 240), 64);
    };
    return o;
  }

  std::mutex mu;  // guards settings, writes, keep_writes
  std::string settings;
  std::vector<std::string> writes;
  bool keep_writes = true;
  // Declared last, so it is built after the state its handler uses and destroyed before it.
  MgmtScriptedDevice device;
};

TEST(BridgeSettingsIo, NoBridgePresent) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  platform::hid::VirtualHidBus empty;
  std::vector<std::string> printed;
  BridgeSettingsIo io;
  io.backend = &empty;
  io.print = [&](const std::string& line) { printed.push_back(line); };
  // A null connection makes the call look for a bridge itself, and the bus is empty. The read and
  // the write each log one warning, hence two below; the printout prints the same text and does
  // not log it.
  const BridgeSettingsRead read = get_bridge_settings(nullptr, io);
  EXPECT_FALSE(read.ok());
  EXPECT_EQ(read.to_dict(), Json({{"error", "No bridge devices found"}}));
  EXPECT_FALSE(set_bridge_settings(BridgeSettings{}, nullptr, io));
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            (std::vector<std::string>{"No bridge devices found", "No bridge devices found"}));
  get_and_print_all_bridge_settings(io);
  EXPECT_EQ(printed, std::vector<std::string>{"No bridge devices found"});

  core::logging::ScopedCapture service("talvenor_durer.bridge_service");
  EXPECT_EQ(read_bridge_settings(nullptr, io), std::nullopt);
  EXPECT_TRUE(service.contains("Error getting bridge settings: No bridge devices found"));
}

// The bridge announces version 2, but the library is marked unavailable, so no device information
// may be requested. The version 1 reply still gives the auxiliary layout, because that channel
// brings its own flag.
TEST(BridgeSettingsIo, WithoutTheV2LibraryTheBridgeIsNotProbed) {
  SettingsRig rig(hex_bytes(FEATURES_V2), MgmtChannelOptions{.v2_lib_available = false});
  rig.bridge.set_settings_v2(hex_bytes("01 00 46 50 3c 01"));
  const BridgeSettingsRead read = get_bridge_settings(rig.conn, rig.io);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.settings->aux_supported, true);
  EXPECT_EQ(read.settings->smartcard_bridge_aux_enabled, true);
  EXPECT_EQ(read.settings->rssi_disconnect_threshold, -80);
  EXPECT_TRUE(rig.requests(devices::INS::CTAP_INFO_GET).empty());
  EXPECT_FALSE(_v2_eligible(rig.conn, rig.io));
}

TEST(BridgeSettingsIo, StaleVersion1RepliesAreRetried) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig rig;
  rig.bridge.set_settings_v2(hex_bytes("02 01 46 50 3c 00"));
  // The first reply starts with 0x02 and is taken as stale. During the pause the hook swaps in a
  // payload starting with 0x00, and the second attempt accepts it: 0x41 is 65, so the threshold
  // reads -65 after a single pause.
  rig.sleeper.hook = [&](int n) {
    if (n == 1) rig.bridge.set_settings_v2(hex_bytes("00 01 41 4b 37 00"));
  };
  const BridgeSettingsRead read = get_bridge_settings(rig.conn, rig.io);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.settings->rssi_connect_threshold, -65);
  EXPECT_EQ(rig.sleeper.pauses, std::vector<double>{0.5});
  EXPECT_EQ(cap.handler().messages_at(core::logging::WARNING),
            std::vector<std::string>{
                "get_settings() attempt 1/5: got stale data (first byte 0x02, expected 0x00 or 0x01). Retrying..."});
}

// No hook changes the reply, so every attempt fails. There are five requests, five warnings and
// five pauses, the last pause coming after the final attempt, then one error line.
TEST(BridgeSettingsIo, FiveStaleRepliesGiveTheStaleError) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig rig;
  rig.bridge.set_settings_v2(hex_bytes("fe 01 46 50 3c 00"));
  const BridgeSettingsRead read = get_bridge_settings(rig.conn, rig.io);
  EXPECT_EQ(read.to_dict(), Json({{"error", "Stale HID response after retries"}}));
  EXPECT_EQ(rig.sleeper.pauses, std::vector<double>(5, 0.5));
  const auto warnings = cap.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[4].rfind("get_settings() attempt 5/5: got stale data (first byte 0xfe,", 0), 0u) << warnings[4];
  EXPECT_EQ(cap.handler().messages_at(core::logging::ERROR),
            std::vector<std::string>{"get_settings() returned stale data after 5 retries"});
  EXPECT_EQ(rig.requests(devices::INS::GET_SETTINGS).size(), 5u);
}

TEST(BridgeSettingsIo, FailedVersion2ReadFallsBackToVersion1) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig rig(hex_bytes(FEATURES_V2), {}, without_v2_records());
  rig.bridge.set_settings_v1(hex_bytes("01 01 46 50 3c"));
  // This check already probes the bridge and caches the bits. The read that follows reuses them,
  // which is why only one information request is counted at the end.
  ASSERT_TRUE(_v2_eligible(rig.conn, rig.io));
  // The virtual bridge behind the debug interface has no settings operation.
  const BridgeSettingsRead read = get_bridge_settings(rig.conn, rig.io);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.settings->smartcard_bridge_enabled, true);
  const auto warnings = cap.handler().messages_at(core::logging::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("v2 get_settings failed: ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("; falling back to v1"), std::string::npos);
  EXPECT_EQ(rig.requests(devices::INS::CTAP_INFO_GET).size(), 1u);  // probed once
}

TEST(BridgeSettingsIo, Version2PayloadLengthDecidesTheAuxiliaryLayout) {
  for (const char* payload : {"01 00 46 50 3c", "01 00 46 50 3c 01"}) {
    // Used only for its bus, a home for the scripted device apart from the rig's own. Being
    // declared first, it outlives both the device and the channel that opens it.
    SettingsRig probe_only(hex_bytes(FEATURES_V2));
    ScriptedV2 v2(*probe_only.bus, hex_bytes(payload));
    SettingsRig rig(hex_bytes(FEATURES_V2), v2.options(*probe_only.bus));
    const BridgeSettingsRead read = get_bridge_settings(rig.conn, rig.io);
    ASSERT_TRUE(read.ok()) << read.error;
    // Counts characters of the hex text: five bytes take 14 with their spaces and six take 17.
    const bool six = std::string(payload).size() > 14;
    EXPECT_EQ(read.settings->aux_supported, six) << payload;
    EXPECT_EQ(read.settings->smartcard_bridge_aux_enabled, six ? Json(true) : Json(nullptr));
    EXPECT_EQ(read.settings->raw_settings, core::hex_encode(hex_bytes(payload)));
    EXPECT_TRUE(rig.requests(devices::INS::GET_SETTINGS).empty());  // no version 1 read
  }
}

TEST(BridgeSettingsIo, FailedProbeMakesAVersion1ConnectionForGood) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig rig(hex_bytes("82 0e 19"));  // an array, not a map
  // The reply is not a map, so the probe throws and the connection counts as having no features.
  // That 0 is cached like a real answer, so the two reads below send no further request and log no
  // second probe failure.
  EXPECT_EQ(_api_features_for(rig.conn), 0);
  ASSERT_TRUE(get_bridge_settings(rig.conn, rig.io).ok());
  ASSERT_TRUE(get_bridge_settings(rig.conn, rig.io).ok());
  EXPECT_EQ(rig.requests(devices::INS::CTAP_INFO_GET).size(), 1u);
  int probe_lines = 0;
  for (const std::string& m : cap.messages()) probe_lines += m == "bridge_settings: api_features probe failed";
  EXPECT_EQ(probe_lines, 1);
  // Another connection to the same bridge is probed anew.
  auto other = std::make_shared<devices::DebugConnection>(rig.device);
  // A second connection on the same device has its own ownership and therefore its own cache
  // entry, so the count of requests rises to 2.
  EXPECT_EQ(_api_features_for(other), 0);
  EXPECT_EQ(rig.requests(devices::INS::CTAP_INFO_GET).size(), 2u);
}

// Falsy values and an absent key give 0, and decimal text and whole floats are converted. The
// second list must throw rather than give 0. _api_features_for turns both into 0, but only a throw
// is logged as a failed probe.
TEST(BridgeSettingsIo, FeatureBitsFromDeviceInformation) {
  const struct {
    const char* cbor;
    std::int64_t bits;
  } ok[] = {
      {"a1 0e 19 02 1f", 0x21F},          // {14: 543}
      {"a1 0e 19 02 00 ff ff", 512},      // trailing bytes ignored
      {"a0", 0},                          // {}
      {"a1 0e f4", 0},                    // {14: False}
      {"a1 0e f6", 0},                    // {14: None}
      {"a1 0e 60", 0},                    // {14: ''}
      {"a1 0e f5", 1},                    // {14: True}
      {"a1 0e 63 35 31 32", 512},         // {14: '512'}
      {"a1 0e fb 40 80 08 00 00 00 00 00", 513},  // {14: 513.0}
  };
  for (const auto& c : ok) EXPECT_EQ(api_features_from_info(hex_bytes(c.cbor)), c.bits) << c.cbor;
  for (const char* bad : {"", "80", "a1 0e 63 78 79 7a", "a1 0e 81 01", "a1 0e fb 7f f8 00 00 00 00 00 00",
                          "a1 0e 1b ff ff ff ff ff ff ff ff", "a1 0e"})
    EXPECT_ANY_THROW(api_features_from_info(hex_bytes(bad))) << bad;
}

TEST(BridgeSettingsIo, ErrorMapIsNotWritten) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig rig;
  EXPECT_FALSE(set_bridge_settings(Json{{"error", "x"}}, rig.conn, rig.io));
  EXPECT_TRUE(cap.contains("Cannot set settings: x"));
  // No request of any kind, so the refusal comes before the feature probe as well as before the
  // write.
  EXPECT_TRUE(rig.bridge.requests().empty());
}

TEST(BridgeSettingsIo, ReadBackPaddingIsTrimmedAndTheLayoutFollowsTheRecord) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig rig;
  rig.bridge.set_settings_v2(hex_bytes("01 00 46 50 3c 01"));
  BridgeSettingsRead read = get_bridge_settings(rig.conn, rig.io);
  ASSERT_TRUE(read.ok());
  // The version 1 read returned 62 bytes: the six known ones and 56 zeros kept as hex text. That
  // text is not empty, so it counts as true although all its bytes are zero.
  ASSERT_TRUE(core::json::truthy(read.settings->additional_settings));  // the report's zero padding
  read.settings->rssi_connect_threshold = -60;
  rig.bridge.clear_requests();
  ASSERT_TRUE(set_bridge_settings(*read.settings, rig.conn, rig.io));
  const auto writes = rig.requests(devices::INS::SET_SETTINGS);
  ASSERT_EQ(writes.size(), 1u);
  // The instruction 66 and layout 02 come first, then the six settings bytes. Only the third has
  // changed, from 0x46 to 0x3c, for the new threshold of -60.
  EXPECT_EQ(writes[0].substr(0, 8), hex_bytes("66 02 01 00 3c 50 3c 01"));
  EXPECT_EQ(writes[0].find_first_not_of('\0', 8), std::string::npos);
  EXPECT_TRUE(cap.contains("Trimming settings write payload 62B -> 6B (dropping read-back padding)"));
  EXPECT_EQ(rig.bridge.settings_v2(), hex_bytes("01 00 3c 50 3c 01"));
  EXPECT_TRUE(cap.contains("Verified settings: "));

  // A map form without aux_supported: 5 bytes in layout 1, even here.
  rig.bridge.clear_requests();
  // The layout follows the record, not the bridge. Without aux_supported the map gives five bytes
  // under layout 01, with 0 for the two thresholds it does not name.
  ASSERT_TRUE(set_bridge_settings(Json{{"fido_bridge_enabled", true}, {"rssi_connect_threshold", -70}}, rig.conn,
                                  rig.io));
  const auto plain = rig.requests(devices::INS::SET_SETTINGS);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].substr(0, 7), hex_bytes("66 01 01 00 46 00 00"));
}

TEST(BridgeSettingsIo, FailedVersion2WriteFallsBackToVersion1) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig rig(hex_bytes(FEATURES_V2), {}, without_v2_records());
  BridgeSettings s;
  s.fido_bridge_enabled = true;
  s.rssi_connect_threshold = -75;
  // The version 2 failure is logged as a warning and does not affect the result. Exactly one
  // debug-channel write follows, with -75 stored as 0x4b, and the read-back then succeeds over
  // version 1.
  EXPECT_TRUE(set_bridge_settings(s, rig.conn, rig.io));
  EXPECT_EQ(rig.requests(devices::INS::SET_SETTINGS).size(), 1u);
  EXPECT_EQ(rig.bridge.settings_v1().substr(0, 5), hex_bytes("01 00 4b 00 00"));
  EXPECT_TRUE(cap.contains("v2 set_settings failed: "));
  EXPECT_TRUE(cap.contains("Successfully set bridge settings: Bridge Settings:"));
}

TEST(BridgeSettingsIo, Version2WriteIsReadBackAndOtherValuesStillCount) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig probe_only(hex_bytes(FEATURES_V2));
  ScriptedV2 v2(*probe_only.bus, hex_bytes("00 00 46 50 3c"));
  SettingsRig rig(hex_bytes(FEATURES_V2), v2.options(*probe_only.bus));
  BridgeSettings s;
  s.smartcard_bridge_enabled = true;
  s.rssi_fastconnect_threshold = -55;
  v2.keep_writes = false;  // the bridge keeps its old values
  // The read-back shows the old values, yet the call returns true, since verification asks only
  // for a readable record. The payload ends in 0x37 for -55, and nothing is sent over the debug
  // channel because the version 2 write succeeded.
  EXPECT_TRUE(set_bridge_settings(s, rig.conn, rig.io));
  EXPECT_EQ(v2.writes, std::vector<std::string>{hex_bytes("00 01 00 00 37")});
  EXPECT_TRUE(rig.requests(devices::INS::SET_SETTINGS).empty());
  EXPECT_TRUE(cap.contains("Successfully set bridge settings via v2: "));
  EXPECT_TRUE(cap.contains("Verified settings: "));
}

TEST(BridgeSettingsIo, UnwritableThresholdWritesNothing) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  SettingsRig rig;
  BridgeSettings s;
  s.rssi_disconnect_threshold = -300;
  // The magnitude 300 does not fit a byte, so encoding throws before a channel is chosen. The
  // caller gets false and one error line, not an exception.
  EXPECT_FALSE(set_bridge_settings(s, rig.conn, rig.io));
  EXPECT_TRUE(rig.requests(devices::INS::SET_SETTINGS).empty());
  const auto errors = cap.handler().messages_at(core::logging::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error setting bridge settings: ", 0), 0u) << errors[0];
}

TEST(BridgeSettingsIo, ConsolePrintouts) {
  SettingsRig rig;
  print_bridge_settings(Json{{"error", "x"}}, rig.io);
  EXPECT_EQ(rig.printed, std::vector<std::string>{"Error: x"});
  rig.printed.clear();
  const BridgeSettings s = BridgeSettings::from_bytes(hex_bytes("01 00 46 50 3c"));
  print_bridge_settings(s.to_dict(), rig.io);
  EXPECT_EQ(rig.printed, (std::vector<std::string>{"", "=== Bridge Settings ===", s.str(), "======================", ""}));

  // Every bridge listed, numbered.
  devices::HidDebugFake second(*rig.bus);
  second.set_settings_v1(hex_bytes("00 01 41 4b 37"));
  rig.printed.clear();
  get_and_print_all_bridge_settings(rig.io);
  // Each bridge takes seven calls: a blank line, its number and the five of the record. Two
  // bridges make 14, so the second one's heading is at index 8 and its text form at index 11.
  ASSERT_EQ(rig.printed.size(), 14u);
  EXPECT_EQ(rig.printed[1], "Device 1/2");
  EXPECT_EQ(rig.printed[8], "Device 2/2");
  EXPECT_EQ(rig.printed[10], "=== Bridge Settings ===");
  EXPECT_NE(rig.printed[11].find("RSSI Connect Threshold: -65 dBm"), std::string::npos) << rig.printed[11];
}

TEST(BridgeSettingsIo, OwnConnectionOnTheFirstBridgeListed) {
  SettingsRig rig;
  rig.bridge.set_settings_v1(hex_bytes("01 01 46 50 3c"));
  // The rig's own handle is already in this count, so the checks look for a return to this number,
  // not to zero. An increase would mean that a call left its own device open.
  const std::size_t open_before = rig.bridge.device()->open_connections();
  const BridgeSettingsRead read = get_bridge_settings(nullptr, rig.io);
  ASSERT_TRUE(read.ok()) << read.error;
  EXPECT_EQ(read.settings->smartcard_bridge_enabled, true);
  // The call's own device is closed again, after a write with read-back too.
  EXPECT_EQ(rig.bridge.device()->open_connections(), open_before);
  // Write and read-back share the connection this call opens; it is closed once, when the outer
  // call ends.
  ASSERT_TRUE(set_bridge_settings(*read.settings, nullptr, rig.io));
  EXPECT_EQ(rig.bridge.device()->open_connections(), open_before);
  get_and_print_all_bridge_settings(rig.io);
  EXPECT_EQ(rig.bridge.device()->open_connections(), open_before);
}

TEST(BridgeSettingsIo, CallersConnectionStaysOpen) {
  SettingsRig rig;
  const std::size_t open_before = rig.bridge.device()->open_connections();
  ASSERT_TRUE(get_bridge_settings(rig.conn, rig.io).ok());
  ASSERT_TRUE(set_bridge_settings(BridgeSettings{}, rig.conn, rig.io));
  EXPECT_EQ(rig.bridge.device()->open_connections(), open_before);
  // An exchange on the connection shows that it still works, which the count of open handles alone
  // would not prove.
  EXPECT_NO_THROW(rig.conn->echo());
}

// A bridge pulled as its settings are read: the read fails as gone, and neither the
// read nor the service logs its going as an error.
TEST(BridgeSettingsIo, ABridgeThatLeftDuringTheReadIsNoError) {
  core::logging::ScopedCapture io_log("talvenor_durer.bridge_settings");
  core::logging::ScopedCapture service("talvenor_durer.bridge_service");
  SettingsRig rig;
  rig.bridge.unplug();
  // A failed feature probe is swallowed, so it is the version 1 read that throws here. Its error
  // is recognised as a dead device, which sets gone and logs an info line in place of an error.
  const BridgeSettingsRead read = get_bridge_settings(rig.conn, rig.io);
  EXPECT_FALSE(read.ok());
  EXPECT_TRUE(read.gone) << read.error;
  EXPECT_EQ(read_bridge_settings(rig.conn, rig.io), std::nullopt);
  EXPECT_TRUE(service.contains("No bridge settings: the bridge left"));
  EXPECT_TRUE(io_log.handler().messages_at(core::logging::ERROR).empty());
  EXPECT_TRUE(service.handler().messages_at(core::logging::ERROR).empty());
}

TEST(BridgeSettingsIo, ReadBridgeSettingsLogsTheRecord) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_service");
  SettingsRig rig;
  rig.bridge.set_settings_v1(hex_bytes("01 00 46 50 3c"));
  const std::optional<BridgeSettings> s = read_bridge_settings(rig.conn, rig.io);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->rssi_connect_threshold, -70);
  // The service logs the record as a Python-style dictionary, with single quotes and True or
  // False, in the order of the map form. Only its beginning is compared.
  EXPECT_TRUE(cap.contains("Bridge settings: {'fido_bridge_enabled': True, 'smartcard_bridge_enabled': False,"));
}

}  // namespace
}  // namespace talvenor::bridge
