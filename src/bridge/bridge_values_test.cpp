#include "bridge/bridge_values.h"

#include <gtest/gtest.h>

namespace talvenor::bridge {
namespace {

using Json = nlohmann::ordered_json;

TEST(BridgeValues, KeysToWriteHonoursTheNotTakenMap) {
  BridgeSettings current;
  const Json wanted = Json::parse(R"({"fido_bridge_enabled": true})");
  EXPECT_TRUE(keys_to_write(&current, wanted, Json::parse(R"({"fido_bridge_enabled": true})")).empty());
  EXPECT_EQ(keys_to_write(&current, wanted, Json::parse(R"({"fido_bridge_enabled": false})")),
            (std::vector<std::string>{"fido_bridge_enabled"}));
  const Json two = Json::parse(R"({"fido_bridge_enabled": false, "rssi_connect_threshold": -70})");
  EXPECT_EQ(keys_to_write(nullptr, two, Json::parse(R"({"rssi_connect_threshold": -70})")),
            (std::vector<std::string>{"fido_bridge_enabled"}));
  EXPECT_EQ(keys_to_write(nullptr, two), (std::vector<std::string>{"fido_bridge_enabled", "rssi_connect_threshold"}));
  // Equal values need no write whatever the not-taken map says; 1 equals true.
  current.rssi_connect_threshold = -70;
  EXPECT_TRUE(keys_to_write(&current, two, Json::parse(R"({"fido_bridge_enabled": true})")).empty());
  current.fido_bridge_enabled = true;
  EXPECT_TRUE(keys_to_write(&current, Json::parse(R"({"fido_bridge_enabled": 1})")).empty());
}

TEST(BridgeValues, NotKeptMapsToTheWantedValue) {
  const Json wanted = Json::parse(R"({"smartcard_bridge_aux_enabled": true, "rssi_connect_threshold": -60})");
  BridgeSettings back;
  back.rssi_connect_threshold = -60;
  EXPECT_EQ(not_kept(wanted, &back), Json::parse(R"({"smartcard_bridge_aux_enabled": true})"));
  back.smartcard_bridge_aux_enabled = true;
  EXPECT_EQ(not_kept(wanted, &back), Json::object());
  EXPECT_EQ(not_kept(wanted, nullptr), wanted);
}

}  // namespace
}  // namespace talvenor::bridge
