#include <gtest/gtest.h>

#include <stdexcept>

#include "diagnostics/diagnostics.h"

namespace talvenor::diagnostics {
namespace {

std::optional<HubView> hub_with(Json state) {
  HubView v;
  v.state_entry = [state](const std::string& key) {
    return state.is_object() && state.contains(key) ? state[key] : Json();
  };
  return v;
}

TEST(ReaderSection, Shapes) {
  struct Case {
    const char* name;
    std::optional<HubView> hub;
    const char* expected;
  };
  const Case cases[] = {
      {"no hub", std::nullopt, R"({"connected":[],"count":0})"},
      {"hub without state", HubView{}, R"({"connected":[],"count":0})"},
      {"before any event", hub_with(Json::parse(R"({"reader_state":{}})")), R"({"connected":[],"count":0})"},
      {"state record",
       hub_with(Json::parse(R"({"reader_state":{"timestamp":1,"state":{
          "R1":{"cofferon_info":{"device_id":"D1","fw_version":"2.0","interface_type":"usb","battery_level":80,
                                 "pin_set":true}},
          "R2":{"other":1},
          "R3":"plain"}}})")),
       R"({"connected":[{"reader_name":"R1","device_id":"D1","fw_version":"2.0","interface":"usb","battery_level":80},)"
       R"({"reader_name":"R2","device_id":null,"fw_version":null,"interface":null,"battery_level":null},)"
       R"({"reader_name":"R3","device_id":null,"fw_version":null,"interface":null,"battery_level":null}],"count":3})"},
      {"mapping held directly", hub_with(Json::parse(R"({"reader_state":{"R9":{"cofferon_info":{"device_id":7}}}})")),
       R"({"connected":[{"reader_name":"R9","device_id":7,"fw_version":null,"interface":null,"battery_level":null}],"count":1})"},
      {"cofferon_info null fails",
       hub_with(Json::parse(R"({"reader_state":{"state":{"R1":{"cofferon_info":{"device_id":"D"}},"R2":{"cofferon_info":null}}}})")),
       R"({"connected":[],"count":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(_collect_readers(c.hub).dump(), c.expected) << c.name;
}

TEST(UserSection, DisplayNames) {
  struct Case {
    const char* record;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {R"({"UserName":"user1","LogonDomain":"CORP","Upn":"u1@corp.example"})", "CORP\\user1"},
      {R"({"UserName":"","LogonDomain":"CORP","Upn":"u1@corp.example"})", "u1@corp.example"},
      {R"({"LogonDomain":"CORP"})", std::nullopt},
      {R"({"UserName":"  user1\t"})", "user1"},
      {R"({"UserName":"","username":"user2"})", "user2"},
      {R"({"UserName":"   ","username":"user2"})", std::nullopt},
      {R"({"username":"u3","logon_domain":"D","upn":"x@y"})", "D\\u3"},
      {R"({"UserName":null,"upn":" p@q "})", "p@q"},
  };
  for (const Case& c : cases) EXPECT_EQ(session_display_name(Json::parse(c.record)), c.name) << c.record;
  EXPECT_THROW(session_display_name(Json::parse(R"({"UserName":5})")), std::invalid_argument);
}

TEST(UserSection, SessionsWalkedInOrder) {
  const Json state = Json::parse(R"({"users_state":{"timestamp":2,"state":{"sessions":{
      "1":{"UserName":"user1","LogonDomain":"CORP"},
      "2":"not a record",
      "3":{"LogonDomain":"CORP"},
      "4":{"UserName":"user1","LogonDomain":"CORP"}}}}})");
  EXPECT_EQ(_collect_users(hub_with(state)).dump(), R"({"logged_in":["CORP\\user1","CORP\\user1"],"sessions":2})");
  EXPECT_EQ(_collect_users(hub_with(Json::parse(R"({"users_state":{"state":{}}})"))).dump(),
            R"({"logged_in":[],"sessions":0})");
  EXPECT_EQ(_collect_users(std::nullopt).dump(), R"({"logged_in":[],"sessions":0})");
  const Json bad = Json::parse(R"({"users_state":{"state":{"sessions":{"1":{"UserName":"a"},"2":{"Upn":["x"]}}}}})");
  EXPECT_EQ(_collect_users(hub_with(bad)).dump(), R"({"logged_in":[],"sessions":0})");
}

DiagnosticsInputs settings_inputs(Json doc) {
  DiagnosticsInputs in;
  in.env.effective_settings = [doc] { return doc; };
  in.env.local_overrides_state = [] { return Json{{"active", true}, {"overrides", {{"bridge_settings", {{"x", 1}}}}}}; };
  return in;
}

TEST(SettingsSection, CopiesAndMasksOnlyMqtt) {
  const Json doc = Json::parse(R"({
    "badgelink_pairing":{"secret":"s"},
    "credential_provider":null,
    "bridge_settings":{"tx_power":4},
    "machine_settings":{"mqtt":{"host":"broker.invalid","jwt_token":"tok"},"MQTT":{"k":1},"log_level":"DEBUG"}})");
  const Json out = _collect_settings(settings_inputs(doc));
  EXPECT_EQ(out.dump(),
            R"({"local_overrides":{"active":true,"overrides":{"bridge_settings":{"x":1}}},"bridge_settings":{"tx_power":4},)"
            R"("credential_provider":null,"machine_settings":{"mqtt":"configured","MQTT":{"k":1},"log_level":"DEBUG"}})");
  EXPECT_EQ(out.dump().find("tok"), std::string::npos);

  const Json null_mqtt = _collect_settings(settings_inputs(Json::parse(R"({"machine_settings":{"mqtt":null,"a":2}})")));
  EXPECT_EQ(null_mqtt["machine_settings"].dump(), R"({"mqtt":"configured","a":2})");
  EXPECT_EQ(_collect_settings(settings_inputs(Json())).dump(),
            R"({"local_overrides":{"active":true,"overrides":{"bridge_settings":{"x":1}}}})");
  EXPECT_FALSE(_collect_settings(settings_inputs(Json::parse(R"({"machine_settings":{}})")))
                   .contains("machine_settings"));
}

TEST(SettingsSection, FailuresGiveEmptyObject) {
  EXPECT_EQ(_collect_settings(settings_inputs(Json::parse(R"({"machine_settings":[1]})"))), Json::object());
  DiagnosticsInputs in = settings_inputs(Json::object());
  in.env.local_overrides_state = []() -> Json { throw std::runtime_error("overrides gone"); };
  EXPECT_EQ(_collect_settings(in), Json::object());
}

}  // namespace
}  // namespace talvenor::diagnostics
