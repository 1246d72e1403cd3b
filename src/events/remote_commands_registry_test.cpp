// Bridge registry commands over a private bridge device registry and a fake
// bridge service.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge/bridge_device_registry.h"
#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "events/bridge_command_view_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"
#include "events/remote_commands_fake.h"

namespace talvenor::events {
namespace {

using testing::FakeBridgeMonitor;
using testing::FakeBridgeService;

Json obj(std::string_view text) { return Json::parse(text); }

// The tests run a real registry behind a hub wired with fakes. The fake bridge service exists from
// the start but is unknown to the hub until a test calls set_bridge_service, which is how the
// "Bridge service not available" replies are reached.
class RegistryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::BridgeDeviceRegistryOptions o;
    // No devices are listed, so registry_state reports a count of 0 and paths become pending only
    // through the commands.
    o.list_devices = [] { return bridge::RegistryDevices{}; };
    o.clock = &clock;
    registry = std::make_unique<bridge::BridgeDeviceRegistry>(std::move(o));
    Dependencies d = rig.dependencies();
    // The hub gets a reference to the fixture's registry, so a test can check through `registry`
    // what a command did.
    d.bridge_registry = [this]() -> bridge::BridgeDeviceRegistry& { return *registry; };
    hub = rig.make_hub(d);
    client = rig.last_mqtt();
  }
  Json ack(std::string_view text) { return testing::ack_of(*hub, *client, obj(text)); }
  std::string message(std::string_view text) {
    const Json a = ack(text);
    EXPECT_EQ(a["status"], "error") << a.dump();
    return a.value("message", std::string("<none>"));
  }

  // Members are destroyed in reverse order, so the hub goes before the rig, the registry and the
  // clock it depends on. Keep the hub declared after them.
  core::FakeClock clock;
  std::unique_ptr<bridge::BridgeDeviceRegistry> registry;
  testing::PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::unique_ptr<EventProcessor> hub;
  std::shared_ptr<testing::FakeMqttClient> client;
  std::shared_ptr<FakeBridgeService> bridges = std::make_shared<FakeBridgeService>();
};

TEST_F(RegistryCommandsTest, InvalidateByPathNeedsNoBridgeServiceAndRegistryStateListsItUntilThePoll) {
  Json a = ack(R"({"command": "registry_state", "request_id": "s0"})");
  // Comparing the dumped text also pins the order of the members. The timestamp is copied from the
  // reply itself because its value is not under test.
  EXPECT_EQ(a.dump(), R"({"request_id":"s0","command":"registry_state","status":"ok","timestamp":)" +
                          a["timestamp"].dump() +
                          R"(,"state":{"count":0,"devices":[]},"invalidated_pending":[],"event_history":[]})");

  // No bridge service is set, yet the command succeeds, and the id comes back although no bridge
  // carries it.
  a = ack(R"({"command": "invalidate_bridge_path", "path": "/dev/x\u00e9", "bridge_device_id": "BR-9"})");
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["path"], "/dev/x\u00e9");
  EXPECT_EQ(a["bridge_device_id"], "BR-9");
  // U+2014 has no Latin-1 byte, so "?" is what gets stored and reported. Without an id in the
  // payload the reply holds null.
  a = ack(R"({"command": "invalidate_bridge_path", "path": "/dev/a\u2014"})");
  EXPECT_EQ(a["path"], "/dev/a?");
  EXPECT_EQ(a["bridge_device_id"], nullptr);
  EXPECT_EQ(registry->invalidated_pending(), (std::vector<std::string>{"/dev/a?", "/dev/x\u00e9"}));
  a = ack(R"({"command": "registry_state"})");
  EXPECT_EQ(a["invalidated_pending"], obj(R"(["/dev/a?", "/dev/x\u00e9"])"));
  EXPECT_TRUE(cap.contains("invalidate_bridge_path: invalidated '/dev/a?' via MQTT command"));

  // Both members are present but falsy, which counts as neither being given.
  EXPECT_EQ(message(R"({"command": "invalidate_bridge_path", "path": "", "bridge_device_id": 0})"),
            "one of path / bridge_device_id is required");
  // With only an id the path has to be looked up, and that needs the service.
  EXPECT_EQ(message(R"({"command": "invalidate_bridge_path", "bridge_device_id": "BR-1"})"), "Bridge service not available");
  EXPECT_EQ(message(R"({"command": "invalidate_bridge_path", "path": 5})"), "path must be text, not 'int'");
  EXPECT_TRUE(cap.contains("invalidate_bridge_path failed"));
}

TEST_F(RegistryCommandsTest, InvalidateByIdentifierTakesTheFirstMatchOnly) {
  hub->set_bridge_service(bridges);
  // Two bridges share the id "abc". The first has no path and the second has one, so a search that
  // went on past the first match would wrongly succeed.
  auto first = bridges->add("abc", "c1");  // no path
  auto second = bridges->add("abc", "c2");
  second->path = "/dev/hidraw2";
  bridges->add(7, "c3")->path = "/dev/hidraw3";
  EXPECT_EQ(message(R"({"command": "invalidate_bridge_path", "bridge_device_id": "abc"})"),
            "No connected bridge matches device_id='abc'");
  // Case, a leading space and a longer id each prevent a match.
  for (const char* id : {"ABC", " abc", "abcd"})
    EXPECT_EQ(message(std::string(R"({"command": "invalidate_bridge_path", "bridge_device_id": ")") + id + "\"}"),
              std::string("No connected bridge matches device_id='") + id + "'");
  const Json a = ack(R"({"command": "invalidate_bridge_path", "bridge_device_id": 7})");
  EXPECT_EQ(a["path"], "/dev/hidraw3");
  // Only the successful command left a path pending; the failed ones before it added nothing.
  EXPECT_EQ(registry->invalidated_pending(), (std::vector<std::string>{"/dev/hidraw3"}));
  // The bridge was added under the number 7, so the text "7" does not find it.
  EXPECT_EQ(message(R"({"command": "invalidate_bridge_path", "bridge_device_id": "7"})"),
            "No connected bridge matches device_id='7'");
}

TEST_F(RegistryCommandsTest, DropBridgeEntryRemovesItFromTheTables) {
  // No service is set yet either, so this also shows that the id is checked before the service.
  EXPECT_EQ(message(R"({"command": "drop_bridge_entry"})"), "bridge_device_id is required");
  EXPECT_EQ(message(R"({"command": "drop_bridge_entry", "bridge_device_id": "BR-1"})"), "Bridge service not available");
  hub->set_bridge_service(bridges);
  bridges->add("BR-1", "c1")->path = "/dev/hidraw1";
  bridges->add("BR-2", "c2")->path_throws = true;
  auto monitor = std::make_shared<FakeBridgeMonitor>();
  bridges->monitors.push_back({"c1", monitor});
  bridges->persistent = {"/dev/hidraw1"};
  // Metadata for both connections shows that dropping c1 leaves the entry of c2 alone.
  bridges->meta = {"c1", "c2"};

  Json a = ack(R"({"command": "drop_bridge_entry", "request_id": "d", "bridge_device_id": "BR-1"})");
  EXPECT_EQ(a.dump(), R"({"request_id":"d","command":"drop_bridge_entry","status":"ok","timestamp":)" +
                          a["timestamp"].dump() +
                          R"(,"bridge_device_id":"BR-1","connection_id":"c1","dropped":{"monitor_stopped":true,)"
                          R"("persistent_handle_dropped":true,"entry_popped":true}})");
  EXPECT_EQ(monitor->stops, 1);
  EXPECT_TRUE(bridges->persistent.empty());
  EXPECT_EQ(bridges->meta, std::vector<std::string>{"c2"});
  EXPECT_TRUE(cap.contains("drop_bridge_entry: device_id=BR-1 cid=c1 dropped={'monitor_stopped': True"));
  // The record is gone after the first drop, so repeating the command finds no match instead of
  // answering "ok" again.
  EXPECT_EQ(message(R"({"command": "drop_bridge_entry", "bridge_device_id": "BR-1"})"),
            "No connected bridge matches device_id='BR-1'");

  // No monitor, a failing stop of another's monitor, a path chain that fails.
  auto failing = std::make_shared<FakeBridgeMonitor>();
  // For c2 both the monitor's stop and the path lookup throw. Neither failure ends the command:
  // two flags stay false, the record is still removed and the status is "ok".
  failing->stop_throws = true;
  bridges->monitors.push_back({"c2", failing});
  a = ack(R"({"command": "drop_bridge_entry", "bridge_device_id": "BR-2"})");
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["dropped"], obj(R"({"monitor_stopped": false, "persistent_handle_dropped": false, "entry_popped": true})"));
  EXPECT_TRUE(cap.contains("drop_bridge_entry: monitor.stop() raised"));
  EXPECT_TRUE(bridges->records.empty());
}

TEST_F(RegistryCommandsTest, RescanHandsTheServiceAnArrivalNotice) {
  EXPECT_EQ(message(R"({"command": "rescan_bridges"})"), "Bridge service not available");
  hub->set_bridge_service(bridges);
  bridges->registry_hook = false;
  EXPECT_EQ(message(R"({"command": "rescan_bridges"})"), "No rescan method");
  bridges->registry_hook = true;
  // The request id is a number here and has to come back as a number, not as text.
  const Json a = ack(R"({"command": "rescan_bridges", "request_id": 3})");
  EXPECT_EQ(a.dump(), R"({"request_id":3,"command":"rescan_bridges","status":"ok","timestamp":)" + a["timestamp"].dump() + "}");
  // A count of one shows that the two refused commands before it handed nothing to the service.
  ASSERT_EQ(bridges->registry_events.size(), 1u);
  EXPECT_EQ(bridges->registry_events[0].first, "DEVICE_ARRIVAL");
  EXPECT_EQ(bridges->registry_events[0].second, Json::object());
  EXPECT_TRUE(cap.contains("Bridge rescan triggered via MQTT command"));
}

TEST_F(RegistryCommandsTest, EveryJsonKindOfEveryMemberGetsOneAnswer) {
  hub->set_bridge_service(bridges);
  bridges->add("BR-1", "c1")->path = "/dev/hidraw1";
  // The values include 2^64 - 1, which exceeds a signed 64-bit integer, and a path holding U+00FF,
  // the last character that fits one byte, next to U+0100, the first that does not.
  const Json kinds = obj(R"([null, true, false, 0, 1, -1, 1.5, 1e300, 18446744073709551615, "", "x", "BR-1",
                             "/dev/\u00ff\u0100", [], ["a"], {}, {"a": 1}])");
  // Four commands, two members and 17 values make 136 calls.
  for (const char* name : {"invalidate_bridge_path", "drop_bridge_entry", "rescan_bridges", "registry_state"})
    for (const char* member : {"path", "bridge_device_id"})
      for (const Json& v : kinds) {
        Json c = Json{{"command", name}, {"request_id", member}};
        c[member] = v;
        // Counting replies before and after the call catches both a command that stays silent and
        // one that answers twice.
        const std::size_t before = client->diagnostics().size();
        hub->_handle_mqtt_command(c);
        ASSERT_EQ(client->diagnostics().size(), before + 1) << c.dump();
        const Json a = client->diagnostics().back();
        EXPECT_TRUE(a["status"] == "ok" || a["status"] == "error") << c.dump();
        // drop_bridge_entry with "BR-1" removes the only bridge, so it is put back to give the
        // following values the same starting point.
        if (bridges->records.empty()) bridges->add("BR-1", "c1")->path = "/dev/hidraw1";
      }
}

}  // namespace
}  // namespace talvenor::events
