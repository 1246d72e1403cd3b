// Badge connection commands over a fake bridge service.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge_device_registry_fake.h"
#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_service.h"
#include "core/logging_fake.h"
#include "devices/protocol/hid_debug.h"
#include "devices/simulated/hid_debug_fake.h"
#include "events/event_processor.h"
#include "events/bridge_command_view_fake.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"
#include "platform/hid_fake.h"

namespace talvenor::events {
namespace {

using testing::FakeMqttClient;
using testing::PipelineRig;
using FakeBridges = testing::FakeBridgeService;
using FakeLink = testing::FakeBridgeLink;

Json obj(std::string_view text) { return Json::parse(text); }

class BadgeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = rig.make_hub();
    client = rig.last_mqtt();
  }
  void attach() { hub->set_bridge_service(bridges); }
  Json ack_of(const Json& command) { return testing::ack_of(*hub, *client, command); }
  Json ack(std::string_view text) { return ack_of(obj(text)); }
  std::string message(std::string_view text) {
    const Json a = ack(text);
    EXPECT_EQ(a["status"], "error") << a.dump();
    return a.value("message", std::string("<none>"));
  }

  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<FakeMqttClient> client;
  std::shared_ptr<FakeBridges> bridges = std::make_shared<FakeBridges>();
};

TEST_F(BadgeCommandsTest, ForceConnectRefusalsBeforeTheBridge) {
  EXPECT_EQ(message(R"({"command": "force_connect"})"), "mac is required");
  EXPECT_TRUE(cap.contains("force_connect: missing mac"));
  for (const char* mac : {"null", "\"\"", "false", "0"})
    EXPECT_EQ(message(std::string(R"({"command": "force_connect", "mac": )") + mac + "}"), "mac is required") << mac;
  EXPECT_EQ(message(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF"})"), "Bridge service not available");
  EXPECT_TRUE(cap.contains("force_connect: Bridge service not available"));
  attach();
  EXPECT_EQ(message(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF"})"), "No bridges connected");
  bridges->add("abc", "c1");
  for (const char* id : {"ABC", " abc", "abcd"})
    EXPECT_EQ(message(std::string(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF", "bridge_device_id": ")") +
                      id + "\"}"),
              std::string("No connected bridge matches device_id=") + id);
  EXPECT_EQ(message(R"({"command": "force_connect", "mac": "AA", "bridge_device_id": 7})"),
            "No connected bridge matches device_id=7");
  // Conversions: a present null does not take the default.
  EXPECT_EQ(message(R"({"command": "force_connect", "mac": "AA", "timeout_ms": null})"),
            "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
  EXPECT_EQ(message(R"({"command": "force_connect", "mac": "AA", "addr_type": "x1"})"),
            "invalid literal for int() with base 10: 'x1'");
  EXPECT_TRUE(
      message(R"({"command": "force_connect", "mac": "AA", "timeout_ms": 18446744073709551615})").starts_with("int too large"));
  EXPECT_TRUE(cap.contains("force_connect failed"));
  EXPECT_EQ(bridges->records[0].connection ? std::static_pointer_cast<FakeLink>(bridges->records[0].connection)->calls.size()
                                           : 99u,
            0u);
}

TEST_F(BadgeCommandsTest, ForceConnectDebugInstructionAndSilentLink) {
  attach();
  auto first = bridges->add("BR-1", "c1");
  auto second = bridges->add("BR-2", "c2");
  Json a = ack(R"({"command": "force_connect", "request_id": "r", "mac": "AA:BB:CC:DD:EE:FF", "timeout_ms": "2500"})");
  EXPECT_EQ(a.dump(), R"({"request_id":"r","command":"force_connect","status":"ok","timestamp":)" + a["timestamp"].dump() +
                          R"(,"mac":"AA:BB:CC:DD:EE:FF","bridge_device_id":"BR-1","timeout_ms":2500})");
  a = ack(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF", "timeout_ms": 2500.9, "silent": 1, "addr_type": true})");
  EXPECT_FALSE(a.contains("silent"));
  ack(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF", "silent": "true", "bridge_device_id": "BR-2"})");
  EXPECT_EQ(first->calls, (std::vector<std::string>{"force AA:BB:CC:DD:EE:FF 1 2500", "force AA:BB:CC:DD:EE:FF 1 2500"}));
  EXPECT_EQ(second->calls, (std::vector<std::string>{"force AA:BB:CC:DD:EE:FF 1 10000"}));
  EXPECT_TRUE(cap.contains("force_connect dispatched mac=AA:BB:CC:DD:EE:FF bridge=BR-1 timeout=2500ms"));

  // The silent link: reversed bytes, the time-out only echoed.
  a = ack(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF", "silent": true, "timeout_ms": 70000, "addr_type": 0})");
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["timeout_ms"], 70000);
  EXPECT_EQ(a["silent"], true);
  EXPECT_EQ(first->calls.back(), "silent ffeeddccbbaa 0");
  first->silent_answer = false;
  EXPECT_EQ(message(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF", "silent": true})"),
            "bridge BR-1 cannot hold AA:BB:CC:DD:EE:FF on its silent link");
  EXPECT_TRUE(cap.contains("force_connect: bridge BR-1 cannot hold"));
  // A malformed address on the silent link is found with the bridges quiet.
  EXPECT_EQ(message(R"({"command": "force_connect", "mac": "zz", "silent": true})"),
            "non-hexadecimal number found in fromhex() arg at position 0");
  for (int h : first->holds_during) EXPECT_EQ(h, 1);
  for (int h : second->holds_during) EXPECT_EQ(h, 1);
  EXPECT_EQ(bridges->holds, 0);
  EXPECT_EQ(bridges->holders.size(), 6u);
  EXPECT_EQ(bridges->release_mismatches, 0);
}

TEST_F(BadgeCommandsTest, ForceConnectBadgeForOtherCallers) {
  EXPECT_THROW(hub->force_connect_badge("AA:BB:CC:DD:EE:FF"), BadgeLookupError);
  attach();
  bridges->records.push_back({"c0", Json::object(), nullptr});  // taken first, and it has no connection
  bridges->add("BR-1", "c1");
  try {
    hub->force_connect_badge("AA:BB:CC:DD:EE:FF", nullptr, 1, 65000);
    ADD_FAILURE();
  } catch (const BadgeLookupError& e) {
    EXPECT_STREQ(e.what(), "No bridges connected");
  }
  bridges->records.erase(bridges->records.begin());
  bridges->records.insert(bridges->records.begin(), {"c0", Json::object(), std::make_shared<FakeLink>(*bridges)});
  EXPECT_EQ(hub->force_connect_badge("AA:BB:CC:DD:EE:FF", nullptr, 1, 65000), Json());  // no device_id: null
  // A failure of the bridge call passes through unchanged, with the bridges released.
  auto link = std::static_pointer_cast<FakeLink>(bridges->records[1].connection);
  link->fail = "HID communication timeout after 8 seconds";
  try {
    hub->force_connect_badge("AA:BB:CC:DD:EE:FF", "BR-1");
    ADD_FAILURE();
  } catch (const BadgeLookupError&) {
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HID communication timeout after 8 seconds");
  }
  EXPECT_EQ(bridges->holds, 0);
  const Json a = ack(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF", "bridge_device_id": "BR-1"})");
  EXPECT_EQ(a["message"], "HID communication timeout after 8 seconds");
  EXPECT_EQ(bridges->holds, 0);
  bridges->records_fail = true;
  EXPECT_EQ(message(R"({"command": "force_connect", "mac": "AA"})"), "table changed during the walk");
}

TEST_F(BadgeCommandsTest, DisconnectSlotRoutesAndRefusals) {
  EXPECT_EQ(message(R"({"command": "disconnect_slot"})"), R"(one of slot ("primary"/"secondary") or mac is required)");
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "slot": "third", "mac": "AA:BB:CC:DD:EE:FF"})"),
            R"(slot must be "primary" or "secondary", got 'third')");
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "slot": "primary"})"), "Bridge service not available");
  attach();
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "mac": "not hex"})"), "No bridges connected");
  auto link = bridges->add("BR-1", "c1");
  Json a = ack(R"({"command": "disconnect_slot", "request_id": 4, "slot": " Secondary "})");
  EXPECT_EQ(a.dump(), R"({"request_id":4,"command":"disconnect_slot","status":"ok","timestamp":)" + a["timestamp"].dump() +
                          R"(,"slot":"secondary","mac":null,"bridge_device_id":"BR-1"})");
  ack(R"({"command": "disconnect_slot", "slot": "PRIMARY"})");
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "mac": "AA:BB:CC"})"), "mac must be 6 bytes, got 3");
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "mac": "AA-BB-CC-DD-EE-FF"})"), "mac is not hex: 'AA-BB-CC-DD-EE-FF'");
  a = ack(R"({"command": "disconnect_slot", "mac": "aa bb cc dd ee ff", "slot": "primary"})");
  EXPECT_EQ(a["slot"], "primary");
  EXPECT_EQ(a["mac"], "aa bb cc dd ee ff");
  ack(R"({"command": "disconnect_slot", "mac": "AA:BB:CC:DD:EE:FF", "slot": 0})");
  EXPECT_EQ(link->calls, (std::vector<std::string>{"route 257 5", "route 256 5", "mac aabbccddeeff 5", "mac aabbccddeeff 5"}));
  for (int h : link->holds_during) EXPECT_EQ(h, 1);
  EXPECT_TRUE(cap.contains("disconnect_slot dispatched route=257 bridge=BR-1"));

  link->fail = "status 0x05";
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "slot": "primary"})"), "status 0x05");
  EXPECT_TRUE(cap.contains("disconnect_slot failed"));
  EXPECT_EQ(bridges->holds, 0);
  link->hid = false;
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "slot": "primary"})"), "Bridge connection has no hid_device handle");
  // A slot or address that is not text ends in the generic path.
  link->hid = true;
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "slot": 5})"), "'int' object has no attribute 'lower'");
  EXPECT_EQ(message(R"({"command": "disconnect_slot", "mac": [1]})"), "'list' object has no attribute 'replace'");
}

TEST_F(BadgeCommandsTest, EveryJsonKindOfEveryMemberGetsOneAnswer) {
  attach();
  bridges->add("BR-1", "c1");
  const Json kinds = obj(R"([null, true, false, 0, 1, -1, 2500.9, 1e300, -1e300, 18446744073709551615,
                             -9223372036854775808, "", " ", "x", "2500", "AA:BB:CC:DD:EE:FF", "primary", "BR-1",
                             [], ["a"], {}, {"a": 1}])");
  for (const char* name : {"force_connect", "disconnect_slot"}) {
    for (const char* member : {"mac", "bridge_device_id", "addr_type", "timeout_ms", "silent", "slot"}) {
      for (const Json& v : kinds) {
        Json c = Json{{"command", name}, {"request_id", member}, {"mac", "AA:BB:CC:DD:EE:FF"}};
        c[member] = v;
        const Json a = ack_of(c);
        EXPECT_TRUE(a["status"] == "ok" || a["status"] == "error") << c.dump();
        EXPECT_EQ(a["request_id"], member);
      }
    }
  }
  EXPECT_EQ(bridges->holds, 0);
}

// A monitor that reports when the gate pauses it.
class PausedHook final : public bridge::AdvMonitor, public bridge::PausableMonitor {
 public:
  explicit PausedHook(std::function<void()> on_pause) : on_pause_(std::move(on_pause)) {}
  void start() override {}
  void stop() override {}
  bool has_thread() const override { return false; }
  bool thread_alive() const override { return false; }
  std::optional<std::string> device_id() const override { return "BR-1"; }
  bool recovery_in_progress() const override { return false; }
  std::optional<double> seconds_since_successful_read() const override { return std::nullopt; }
  void pause() override {
    if (on_pause_) on_pause_();
  }
  void resume() override {}

 private:
  std::function<void()> on_pause_;
};

// A bridge plugged in while a console badge command holds the bridges quiet
// is not lost: its registry notice is kept and handled when the command ends.
TEST_F(BadgeCommandsTest, ABridgeThatArrivesDuringTheCommandIsAdoptedWhenItEnds) {
  platform::hid::VirtualHidBus bus;
  devices::HidDebugFake fake(bus);
  bridge::MgmtChannelOptions co;
  co.backend = &bus;
  bridge::MgmtChannel channel(std::move(co));
  const std::string arriving = "/dev/hidraw9";
  bridge::BridgeServiceDeps d;
  d.list_devices = [arriving] { return bridge::RegistryDevices{bridge::make_stub_registry_device(arriving)}; };
  d.get_info = [](const bridge::ConnectionPtr&) -> std::optional<Json> {
    return Json{{"device_id", "BR-2"}, {"fw_version", "1.4.15"}};
  };
  auto service = std::make_shared<bridge::BridgeService>(bridge::BridgeServiceOptions{}, std::move(d));
  bridge::BridgeEntry entry;
  entry.connection = std::make_shared<devices::DebugConnection>(fake.open());
  entry.info = Json{{"device_id", "BR-1"}};
  service->connected_bridges.put("c1", std::make_shared<const bridge::BridgeEntry>(std::move(entry)));
  bool held_when_it_came = false;
  service->advertisement_monitors.put("c1", std::make_shared<PausedHook>([&] {
    held_when_it_came = service->exclusive_active();
    service->_on_registry_event("CONNECTED", arriving);  // the registry's notice, mid-command
  }));
  hub->set_bridge_service(std::make_shared<testing::ServiceCommandView>(service, &channel));

  const Json a = ack(R"({"command": "force_connect", "mac": "AA:BB:CC:DD:EE:FF", "bridge_device_id": "BR-1"})");
  EXPECT_EQ(a["status"], "ok") << a.dump();
  EXPECT_TRUE(held_when_it_came);
  EXPECT_FALSE(service->exclusive_active());
  EXPECT_TRUE(service->connected_bridges.contains("DebugConnection(" + arriving + ")"))
      << "the bridge's notice was dropped while the command held the bridges";
  EXPECT_EQ(service->deferred_registry_events(), 0u);
  channel.shutdown();
}

}  // namespace
}  // namespace talvenor::events
