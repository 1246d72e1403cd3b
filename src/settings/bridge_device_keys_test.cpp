#include "settings/bridge_device_keys.h"

#include <gtest/gtest.h>

namespace talvenor::settings::bridge_device_keys {
namespace {

using Json = nlohmann::ordered_json;

struct Case {
  const char* input;
  const char* values;
  std::vector<std::string> refusals;
};

// Expected refusal texts are Python's "%r" renderings of the raw values.
TEST(BridgeDeviceKeys, NormalizeDeviceSettingsTable) {
  const std::vector<Case> cases = {
      {"{}", "{}", {}},
      {R"("text")", "{}", {}},
      {"[1, 2]", "{}", {}},
      {"null", "{}", {}},
      {R"({"fido_bridge_enabled": "  Yes ", "smartcard_bridge_enabled": 0})",
       R"({"fido_bridge_enabled": true, "smartcard_bridge_enabled": false})",
       {}},
      {R"({"fido_bridge_enabled": 2})", "{}", {"fido_bridge_enabled: 2 is not true or false"}},
      {R"({"fido_bridge_enabled": 1.0})", "{}", {"fido_bridge_enabled: 1.0 is not true or false"}},
      {R"({"fido_bridge_enabled": "maybe", "smartcard_bridge_enabled": true, "smartcard_bridge_aux_enabled": "on"})",
       R"({"smartcard_bridge_aux_enabled": true})",
       {"fido_bridge_enabled: 'maybe' is not true or false",
        "smartcard_bridge_enabled: not applied because fido_bridge_enabled was refused - the bridge keeps the mode "
        "it has"}},
      {R"({"fido_bridge_enabled": true, "smartcard_bridge_enabled": "x"})",
       "{}",
       {"smartcard_bridge_enabled: 'x' is not true or false",
        "fido_bridge_enabled: not applied because smartcard_bridge_enabled was refused - the bridge keeps the mode "
        "it has"}},
      {R"({"fido_bridge_enabled": "x", "smartcard_bridge_enabled": "x"})",
       "{}",
       {"fido_bridge_enabled: 'x' is not true or false", "smartcard_bridge_enabled: 'x' is not true or false"}},
      {R"({"fido_bridge_enabled": null, "smartcard_bridge_enabled": "x"})",
       "{}",
       {"smartcard_bridge_enabled: 'x' is not true or false"}},
      {R"({"smartcard_bridge_aux_enabled": [true], "fido_bridge_enabled": "OFF"})",
       R"({"fido_bridge_enabled": false})",
       {"smartcard_bridge_aux_enabled: [True] is not true or false"}},
      {R"({"rssi_connect_threshold": -100, "rssi_disconnect_threshold": 0, "rssi_fastconnect_threshold": "0"})",
       R"({"rssi_connect_threshold": -100, "rssi_disconnect_threshold": 0, "rssi_fastconnect_threshold": 0})",
       {}},
      {R"({"rssi_connect_threshold": -101})",
       "{}",
       {"rssi_connect_threshold: -101 is outside -100..0 dBm (0 turns that gate off)"}},
      {R"({"rssi_connect_threshold": "-60.0"})", R"({"rssi_connect_threshold": -60})", {}},
      {R"({"rssi_connect_threshold": " -6e1 "})", R"({"rssi_connect_threshold": -60})", {}},
      {R"({"rssi_connect_threshold": "-1_0"})", R"({"rssi_connect_threshold": -10})", {}},
      {R"({"rssi_connect_threshold": -60.5})", "{}", {"rssi_connect_threshold: -60.5 is not a whole number of dBm"}},
      {R"({"rssi_connect_threshold": true})", "{}", {"rssi_connect_threshold: True is not a whole number of dBm"}},
      {R"({"rssi_connect_threshold": "0x10"})", "{}", {"rssi_connect_threshold: '0x10' is not a whole number of dBm"}},
      {R"({"rssi_connect_threshold": "nan"})", "{}", {"rssi_connect_threshold: 'nan' is not a whole number of dBm"}},
      {R"({"rssi_connect_threshold": ""})", "{}", {"rssi_connect_threshold: '' is not a whole number of dBm"}},
      {R"({"rssi_connect_threshold": "-120"})",
       "{}",
       {"rssi_connect_threshold: '-120' is outside -100..0 dBm (0 turns that gate off)"}},
      {R"({"rssi_connect_threshold": -120.0})",
       "{}",
       {"rssi_connect_threshold: -120.0 is outside -100..0 dBm (0 turns that gate off)"}},
      {R"({"rssi_connect_threshold": 1e300})",
       "{}",
       {"rssi_connect_threshold: 1e+300 is outside -100..0 dBm (0 turns that gate off)"}},
      {R"({"other": "x", "fido_bridge_enabled": "enabled", "rssi_disconnect_threshold": -70})",
       R"({"fido_bridge_enabled": true, "rssi_disconnect_threshold": -70})",
       {}},
  };
  for (const Case& c : cases) {
    const NormalizedDeviceSettings got = normalize_device_settings(Json::parse(c.input));
    EXPECT_EQ(got.values, Json::parse(c.values)) << c.input;
    EXPECT_EQ(got.refusals, c.refusals) << c.input;
  }
}

}  // namespace
}  // namespace talvenor::settings::bridge_device_keys
