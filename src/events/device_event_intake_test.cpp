// Unified-device and bridge events.
#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "events/event_processor.h"
#include "events/event_processor_fake.h"

namespace talvenor::events {
namespace {

using testing::PipelineRig;

Json obj(std::string_view text) { return Json::parse(text); }

// Each test gets its own rig, log capture and harvest record. The processor from hub() calls back
// into this fixture through the captured pointer, so it must not outlive the fixture; the tests
// keep it as a local.
class DeviceIntakeTest : public ::testing::Test {
 protected:
  PipelineRig rig;
  core::logging::ScopedCapture cap{std::string(EVENT_PROCESSOR_LOGGER)};
  std::vector<std::string> harvested;
  bool harvest_fails_for_first = false;
  std::unique_ptr<EventProcessor> hub() {
    Dependencies d = rig.dependencies();
    // The serial is recorded before the throw, so a failed harvest still shows up in harvested.
    // The size is 1 only during the first call, so later devices are harvested normally even when
    // the flag is set.
    d.harvest_crash_by_serial = [this](const std::string& serial) {
      harvested.push_back(serial);
      if (harvest_fails_for_first && harvested.size() == 1) throw std::runtime_error("device busy");
    };
    return rig.make_hub(d);
  }
};

// Six entries give three readers: AB12, Reader A and the shared unknown name. BR1 is taken for a
// bridge, and N1, which has no usb_instance_path, yields no reader.
TEST_F(DeviceIntakeTest, ReaderStateIsRebuiltWithoutBridges) {
  auto h = hub();
  const Json state = obj(R"({"connected_devices": [
      {"device_id": "AB12", "usb_instance_path": "X"},
      {"device_id": "K1", "reader_name": "Reader A", "usb_instance_path": "Y", "fw_version": "1"},
      {"device_id": "BR1", "hw_version_integer": 600, "usb_instance_path": "Z"},
      {"device_id": "N1"},
      {"usb_instance_path": "P1", "battery_level": 0, "transport": null},
      {"usb_instance_path": "P2"}]})");
  h->event_handler_unified(state, obj(R"({"change": "PLUGGED_IN", "device_id": "K1"})"));
  const Json readers = h->state_snapshot()["reader_state"]["state"];
  EXPECT_EQ(readers["CTAP Device (AB12)"]["cofferon_info"],
            obj(R"J({"reader_name": "CTAP Device (AB12)", "device_id": "AB12", "fw_version": null, "hw_version": null,
                    "hw_version_integer": null, "pin_set": false, "fingerprint_templates": null,
                    "ctap_usb_instance_path": "X", "interface_type": "CTAP"})J"));
  // A device that already has a reader_name is kept just as it was sent, unlike AB12 above, whose
  // missing fields are filled in with null and whose path moves to ctap_usb_instance_path.
  EXPECT_EQ(readers["Reader A"]["cofferon_info"], state["connected_devices"][1]);
  EXPECT_EQ(readers["Reader A"]["certificates"], Json::array());
  EXPECT_FALSE(readers.contains("CTAP Device (BR1)"));  // learnt as a bridge from its hardware version
  // Two devices without an id share the name; the later one wins.
  EXPECT_EQ(readers["CTAP Device (unknown)"]["cofferon_info"]["ctap_usb_instance_path"], "P2");
  EXPECT_EQ(readers.size(), 3u);
  EXPECT_EQ((*rig.rows().at(0).data)["event_type"], "reader");
  EXPECT_TRUE(cap.contains("Unified device event: PLUGGED_IN for device K1"));
  EXPECT_EQ(rig.lines().size(), 1u);  // the state dump
}

// The bridge is first seen in the same call that carries its event, so the state has to be learnt
// before the event is judged. The match ignores case: the state says BR1 and the event says br1.
TEST_F(DeviceIntakeTest, EventOfAKnownBridgeIsLeftToTheBridgeService) {
  auto h = hub();
  h->event_handler_unified(obj(R"({"connected_devices": [{"device_id": "BR1", "hw_version_integer": 512,
                                                          "usb_instance_path": "Z"}]})"),
                           obj(R"({"change": "PLUGGED_IN", "device_id": "br1"})"));
  EXPECT_TRUE(rig.rows().empty());
  // The skip happens before the reader state is written, so there is not even an empty "state"
  // member here, unlike in the test for absent events.
  EXPECT_EQ(h->state_snapshot()["reader_state"], Json::object());
  EXPECT_TRUE(cap.contains("Unified device event for known bridge br1; skipping"));
}

// A null event and an empty object are different cases. Null stores no row but still rebuilds the
// reader state as an empty object; an empty object stores one row. Neither prints the state dump
// or the event line.
TEST_F(DeviceIntakeTest, AbsentAndEmptyEvents) {
  auto h = hub();
  h->event_handler_unified(obj(R"({"connected_devices": []})"), Json());
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_EQ(h->state_snapshot()["reader_state"]["state"], Json::object());
  h->event_handler_unified(obj(R"({})"), Json::object());
  ASSERT_EQ(rig.rows().size(), 1u);
  EXPECT_TRUE(rig.lines().empty());
  EXPECT_FALSE(cap.contains("Unified device event:"));
}

// K1's harvest throws and is logged, and K2 must still be tried. K3 is left out for its false
// flag, the fourth entry for having no device_id, and BR because its hardware version marks it as
// a bridge.
TEST_F(DeviceIntakeTest, CrashRecordsAreHarvestedExceptFromBridges) {
  harvest_fails_for_first = true;
  auto h = hub();
  h->event_handler_unified(obj(R"({"connected_devices": [
      {"device_id": "K1", "crash_available": true, "usb_instance_path": "a"},
      {"device_id": "K2", "crash_available": true, "usb_instance_path": "b"},
      {"device_id": "K3", "crash_available": false},
      {"crash_available": true},
      {"device_id": "BR", "hw_version_integer": 700, "crash_available": true}]})"),
                           obj(R"({"change": "DEVICE_UPDATED", "device_id": "K1"})"));
  EXPECT_EQ(harvested, (std::vector<std::string>{"K1", "K2"}));
  EXPECT_TRUE(cap.contains("harvest_crash_by_serial raised for K1"));
}

TEST_F(DeviceIntakeTest, BridgeEventsTable) {
  auto h = hub();
  // The padded, mixed-case "  Unknown " counts as a missing id just like an empty or absent one,
  // so the id is trimmed and case-folded before the check.
  for (const char* bad : {R"({"device_id": "  Unknown "})", R"({"device_id": ""})", R"({})"}) {
    h->event_handler_bridge(obj(R"({"connected_bridges": [{"device_id": "s1"}]})"), obj(bad));
  }
  EXPECT_TRUE(rig.rows().empty());
  EXPECT_TRUE(cap.contains("Skipping bridge event with missing device_id: change=None"));
  EXPECT_EQ(h->known_bridge_ids(), (std::set<std::string>{"S1"}));  // the state was still learnt
  // A skipped bridge event publishes nothing live, not even the heartbeat that follows an accepted
  // one.
  EXPECT_TRUE(rig.last_mqtt()->events().empty());

  const Json event = obj(R"({"change": "BRIDGE_CONNECTED", "bridge_info": {"device_id": "b1"}})");
  h->event_handler_bridge(obj(R"({"connected_bridges": [{"device_id": "b1"}]})"), event);
  // Known ids are kept in upper case, so b1 is looked up as B1, while the stored row and
  // bridge_state keep the sender's spelling.
  EXPECT_TRUE(h->known_bridge_ids().contains("B1"));
  EXPECT_EQ((*rig.rows().at(0).data)["event"], event);
  EXPECT_EQ(h->state_snapshot()["bridge_state"]["state"], obj(R"({"connected_bridges": [{"device_id": "b1"}]})"));
  const auto live = rig.last_mqtt()->events();
  ASSERT_GE(live.size(), 3u);  // intake's live form, the bridge event, the heartbeat
  // The heartbeat comes last, so the bridge event is the one before it. The event has no timestamp
  // of its own, so the message carries the current time instead, in the form _mqtt_publish_event
  // builds.
  EXPECT_EQ(live[live.size() - 2], obj(R"({"event_type": "bridge", "event": {"change": "BRIDGE_CONNECTED",
                                                  "bridge_info": {"device_id": "b1"}}, "timestamp": 1760000000})"));
  EXPECT_EQ(live.back()["event_type"], "heartbeat");

  // State and event both absent: nothing stored, heartbeat still sent.
  const auto before = rig.rows().size();
  h->event_handler_bridge(Json(), Json());
  EXPECT_EQ(rig.rows().size(), before);
  EXPECT_EQ(rig.last_mqtt()->events().back()["event_type"], "heartbeat");
}

}  // namespace
}  // namespace talvenor::events
