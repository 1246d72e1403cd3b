#include "durer_v2/devices/bridge_settings_service.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/bridge_settings.h"
#include "devices/simulated/hid_debug_fake.h"
#include "durer_v2/host/device_services.h"
#include "durer_v2/host/device_services_fake.h"
#include "platform/hid_fake.h"

namespace talvenor::durer_v2 {
namespace {

using Json = nlohmann::ordered_json;
using devices::DeviceType;

const Json BRIDGE_NOW = {{"fido_bridge_enabled", true},
                         {"smartcard_bridge_enabled", true},
                         {"smartcard_bridge_aux_enabled", nullptr},
                         {"aux_supported", false},
                         {"rssi_connect_threshold", -70},
                         {"rssi_disconnect_threshold", -80},
                         {"rssi_fastconnect_threshold", -60},
                         {"raw_settings", "0101babcc4"}};

// A bridge whose settings live in a map; every write is recorded.
struct ScriptedBridge {
  std::mutex mu;
  Json current = BRIDGE_NOW;
  std::vector<Json> writes;
  bool read_fails = false;
  bool write_fails = false;
  bool store = true;  // off: every bridge keeps reading BRIDGE_NOW

  devices::DeviceProtocol protocol() {
    devices::DeviceProtocol p;
    p.BridgeSettings = [](const Json& m) { return bridge::BridgeSettings::from_dict(m).to_dict(); };
    p.get_bridge_settings = [this](std::shared_ptr<devices::DebugConnection>) {
      std::lock_guard lock(mu);
      return read_fails ? Json{{"error", "read failed"}} : current;
    };
    p.set_bridge_settings = [this](const Json& m, std::shared_ptr<devices::DebugConnection>) {
      std::lock_guard lock(mu);
      writes.push_back(m);
      if (write_fails) return false;
      if (store) current = m;
      return true;
    };
    return p;
  }
};

class BridgeSettingsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protocol = scripted.protocol();
    host = std::make_unique<DeviceHostFake>(&protocol);
    host->present({make_device("BR1", DeviceType::BRIDGE, "1.4.15", "/dev/hidraw7"),
                   make_device("BR2", DeviceType::BRIDGE, "1.4.15", "/dev/hidraw8")});
    host->manager->_store_persistent_conn("/dev/hidraw7", std::make_shared<devices::DebugConnection>(nullptr));
    host->manager->_store_persistent_conn("/dev/hidraw8", std::make_shared<devices::DebugConnection>(nullptr));
  }

  std::shared_ptr<BridgeSettingsService> service(std::optional<Json> desired, bool auto_apply = true) {
    BridgeSettingsService::Options o;
    o.protocol = &protocol;
    o.desired_settings = [desired] { return desired; };
    auto s = std::make_shared<BridgeSettingsService>(o);
    Config c;
    c.bridge_settings_auto_apply = auto_apply;
    s->start(host->context(c));
    return s;
  }
  void connect(BridgeSettingsService& s, const std::string& serial, DeviceType type = DeviceType::BRIDGE) {
    s._on_device_connected(devices::DeviceConnected(make_device(serial, type)));
  }
  std::vector<std::string> handled() const {
    std::vector<std::string> out;
    for (auto& e : event_names(cap))
      if (e != "bridge_settings_service_started") out.push_back(e);
    return out;
  }

  core::logging::ScopedCapture cap{BRIDGE_SETTINGS_LOGGER};
  ScriptedBridge scripted;
  devices::DeviceProtocol protocol;
  std::unique_ptr<DeviceHostFake> host;
};

TEST_F(BridgeSettingsServiceTest, MatchRuleFollowsPythonEqualityWithAbsentKeysAsNull) {
  struct Case {
    Json desired;
    bool match;
  };
  const Case cases[] = {
      {Json::object(), true},
      {{{"fido_bridge_enabled", 1}}, true},
      {{{"fido_bridge_enabled", 1.0}, {"rssi_connect_threshold", -70.0}}, true},
      {{{"fido_bridge_enabled", "true"}}, false},
      {{{"additional_settings", nullptr}}, true},
      {{{"smartcard_bridge_aux_enabled", nullptr}}, true},
      {{{"smartcard_bridge_aux_enabled", false}}, false},
      {{{"unknown_key", 5}}, false},
      {{{"unknown_key", nullptr}}, true},
      {{{"rssi_connect_threshold", -71}}, false},
      {Json::array({1}), false},
      {Json("text"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BridgeSettingsService::_settings_match(BRIDGE_NOW, c.desired), c.match) << c.desired.dump();
  EXPECT_FALSE(BridgeSettingsService::_settings_match(Json("x"), Json::object()));
}

TEST_F(BridgeSettingsServiceTest, NonBridgesAndAutoApplyOffProduceNothing) {
  auto s = service(Json{{"fido_bridge_enabled", false}});
  connect(*s, "B1", DeviceType::BADGE);
  connect(*s, "B1", DeviceType::BADGE_VIA_BRIDGE);
  auto off = service(Json{{"fido_bridge_enabled", false}}, false);
  connect(*off, "BR1");
  EXPECT_TRUE(handled().empty());
  EXPECT_TRUE(scripted.writes.empty());
}

TEST_F(BridgeSettingsServiceTest, EarlyEndsLogTheirEventAndWriteNothing) {
  struct Case {
    std::string serial;
    std::optional<Json> desired;
    bool read_fails;
    std::string last;
  };
  const Case cases[] = {
      {"NOPE", Json::object(), false, "bridge_hid_device_not_found"},
      {"BR1", Json::object(), true, "bridge_settings_read_failed"},
      {"BR1", std::nullopt, false, "no_desired_settings_configured"},
      {"BR1", Json::object(), false, "bridge_settings_already_correct"},
      {"BR1", Json{{"fido_bridge_enabled", 1}}, false, "bridge_settings_already_correct"},
  };
  for (const auto& c : cases) {
    cap.clear();
    scripted.read_fails = c.read_fails;
    auto s = service(c.desired);
    connect(*s, c.serial);
    auto names = handled();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "bridge_connected_checking_settings");
    EXPECT_EQ(names.back(), c.last) << c.serial;
    EXPECT_TRUE(scripted.writes.empty()) << c.last;
    for (auto& r : cap.records())
      if (r.event != "bridge_settings_service_started") {
        EXPECT_EQ(field(r, "bridge_serial"), c.serial);
      }
  }
}

TEST_F(BridgeSettingsServiceTest, PartialSectionKeepsTheBridgesOtherValuesAndAnnouncesTheDesiredMapping) {
  BusCollector<devices::BridgeSettingsApplied> applied(*host->bus);
  const Json desired = {{"rssi_connect_threshold", -55}, {"not_a_field", 3}};
  auto s = service(desired);
  connect(*s, "BR1");
  ASSERT_EQ(scripted.writes.size(), 1u);
  const Json& written = scripted.writes[0];
  EXPECT_EQ(written["rssi_connect_threshold"], -55);
  EXPECT_EQ(written["fido_bridge_enabled"], true);
  EXPECT_EQ(written["smartcard_bridge_enabled"], true);
  EXPECT_EQ(written["rssi_disconnect_threshold"], -80);
  EXPECT_EQ(written["rssi_fastconnect_threshold"], -60);
  EXPECT_FALSE(written.contains("not_a_field"));
  auto done = events_named(cap, "bridge_settings_applied");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(field(done[0], "settings"), desired);
  ASSERT_TRUE(applied.wait_for(1));
  EXPECT_EQ(applied.get()[0].bridge_serial, "BR1");
  EXPECT_EQ(applied.get()[0].settings, desired);
  // The unknown key never matches: the next connection writes again.
  connect(*s, "BR1");
  EXPECT_EQ(scripted.writes.size(), 2u);
}

TEST_F(BridgeSettingsServiceTest, FailedWriteGivesWriteErrorAndNoAnnouncement) {
  BusCollector<devices::BridgeSettingsApplied> applied(*host->bus);
  scripted.write_fails = true;
  auto s = service(Json{{"fido_bridge_enabled", "true"}});
  connect(*s, "BR1");
  EXPECT_EQ(scripted.writes.size(), 1u);
  EXPECT_EQ(handled().back(), "bridge_settings_write_error");
  EXPECT_TRUE(events_named(cap, "bridge_settings_applied").empty());
  host->bus->shutdown(true);
  EXPECT_TRUE(applied.get().empty());
}

TEST_F(BridgeSettingsServiceTest, TwoBridgesOnTheBusAreHandledEachWithItsSerial) {
  scripted.store = false;
  auto s = service(Json{{"rssi_connect_threshold", -50}});
  BusCollector<devices::BridgeSettingsApplied> applied(*host->bus);
  host->bus->publish(std::make_shared<const devices::DeviceConnected>(make_device("BR1", DeviceType::BRIDGE)));
  host->bus->publish(std::make_shared<const devices::DeviceConnected>(make_device("BR2", DeviceType::BRIDGE)));
  ASSERT_TRUE(applied.wait_for(2));
  std::set<std::string> serials;
  for (auto& e : applied.get()) serials.insert(e.bridge_serial);
  EXPECT_EQ(serials, (std::set<std::string>{"BR1", "BR2"}));
  for (auto& r : events_named(cap, "bridge_settings_applied")) {
    const Json serial = field(r, "bridge_serial");
    EXPECT_TRUE(serial == "BR1" || serial == "BR2");
    EXPECT_EQ(field(r, "service"), "bridge_settings");
  }
}

// The v1 responder keeps its settings; the real providers read and write them.
TEST(BridgeSettingsServiceResponder, PartialSectionWritesTheMergedRecordToTheBridge) {
  platform::hid::VirtualHidBus hid;
  devices::HidDebugFakeOptions fo;
  fo.v2_bridge = false;
  devices::HidDebugFake responder(hid, fo);
  responder.set_settings_v1(std::string("\x01\x01\x46\x50\x3c", 5));  // both on, -70, -80, -60
  const devices::DeviceProtocol protocol = with_device_service_providers({});
  DeviceHostFake host(&protocol);
  host.present({make_device("BR1", DeviceType::BRIDGE, "1.4.15", responder.path())});
  auto conn = std::make_shared<devices::DebugConnection>(responder.open());
  host.manager->_store_persistent_conn(responder.path(), conn);

  core::logging::ScopedCapture cap{BRIDGE_SETTINGS_LOGGER};
  for (const Json& desired : {Json{{"rssi_connect_threshold", -55}}, Json{{"fido_bridge_enabled", "true"}}}) {
    BridgeSettingsService::Options o;
    o.protocol = &protocol;
    o.desired_settings = [desired] { return desired; };
    auto s = std::make_shared<BridgeSettingsService>(o);
    s->start(host.context());
    s->_on_device_connected(devices::DeviceConnected(make_device("BR1", DeviceType::BRIDGE)));
  }
  EXPECT_EQ(events_named(cap, "bridge_settings_applied").size(), 2u) << ::testing::PrintToString(event_names(cap));
  const bridge::BridgeSettings stored = bridge::BridgeSettings::from_bytes(responder.settings_v1());
  EXPECT_EQ(stored.rssi_connect_threshold, -55);
  EXPECT_EQ(stored.fido_bridge_enabled, true);
  EXPECT_EQ(stored.smartcard_bridge_enabled, true);
  EXPECT_EQ(stored.rssi_disconnect_threshold, -80);
  EXPECT_EQ(stored.rssi_fastconnect_threshold, -60);
  host.manager->_close_persistent_conns();
}

}  // namespace
}  // namespace talvenor::durer_v2
