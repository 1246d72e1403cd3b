#include "bridge/bridge_settings.h"

#include "core/logging_fake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace talvenor::bridge {
namespace {

using Json = nlohmann::ordered_json;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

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
  EXPECT_EQ(BridgeSettings::from_bytes(bytes({1, 0, 0x46, 0x50, 0x3C}), true).aux_supported, false);

  const std::string six = bytes({0x01, 0x00, 0x46, 0x50, 0x3C, 0x01});
  const BridgeSettings v1 = BridgeSettings::from_bytes(six);
  EXPECT_EQ(v1.additional_settings, "01");
  EXPECT_EQ(v1.aux_supported, false);
  EXPECT_TRUE(v1.smartcard_bridge_aux_enabled.is_null());
  const BridgeSettings v2 = BridgeSettings::from_bytes(six, true);
  EXPECT_EQ(v2.aux_supported, true);
  EXPECT_EQ(v2.smartcard_bridge_aux_enabled, true);
  EXPECT_TRUE(v2.additional_settings.is_null());

  const std::string eight = bytes({0x01, 0x00, 0x46, 0x50, 0x3C, 0x00, 0x00, 0x00});
  const BridgeSettings long_read = BridgeSettings::from_bytes(eight, true);
  EXPECT_EQ(long_read.smartcard_bridge_aux_enabled, false);
  EXPECT_EQ(long_read.additional_settings, "0000");
  EXPECT_EQ(long_read.to_bytes(), eight);

  const Json decoded = decode_settings(six);
  EXPECT_EQ(decoded.size(), 9u);
  EXPECT_EQ(decoded["additional_settings"], "01");
}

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
  EXPECT_TRUE(BridgeSettings::has_device_settings(Json::parse(R"({"smartcard_bridge_aux_enabled": null})")));
  EXPECT_FALSE(BridgeSettings::has_device_settings(
      Json::parse(R"({"aux_supported": true, "raw_settings": "00", "additional_settings": "01"})")));
  EXPECT_EQ(BridgeSettings::from_dict(Json::parse(R"({"fido_bridge_enabled": true})")).to_bytes(),
            bytes({1, 0, 0, 0, 0}));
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
      EXPECT_EQ(back[it.key()].dump(), it->dump()) << it.key() << " comes back as it was given";
    }
    if (c.payload) {
      EXPECT_EQ(s.to_bytes(), *c.payload);
    } else {
      EXPECT_ANY_THROW(s.to_bytes());
    }
    EXPECT_NE(("\n" + s.str() + "\n").find("\n" + std::string(c.text_line) + "\n"), std::string::npos) << s.str();
  }
  EXPECT_FALSE(BridgeSettings::from_dict(Json::parse(R"({"additional_settings": 0})")).to_dict().contains(
      "additional_settings"));
}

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

TEST(BridgeSettings, AdditionalSettingsOfAnotherKindAreDroppedAndLogged) {
  core::logging::ScopedCapture cap("talvenor_durer.bridge_settings");
  const BridgeSettings s = BridgeSettings::from_dict(Json::parse(R"({"additional_settings": 5})"));
  EXPECT_EQ(s.to_bytes(), bytes({0, 0, 0, 0, 0}));
  EXPECT_TRUE(cap.contains("Error converting additional settings to bytes: "));
  EXPECT_EQ(s.to_dict()["additional_settings"], 5);
  EXPECT_NE(s.str().find("\n  Additional Settings (hex): 5\n"), std::string::npos);
}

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

}  // namespace
}  // namespace talvenor::bridge
