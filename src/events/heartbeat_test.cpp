// The MQTT heartbeat and its compact device lists.
#include <gtest/gtest.h>

#include "events/event_processor.h"
#include "events/event_processor_fake.h"

namespace talvenor::events {
namespace {

Json obj(std::string_view text) { return Json::parse(text); }

TEST(CompactLists, ReaderEntries) {
  const Json readers = obj(R"({
    "R1": {"cofferon_info": {"device_id": "c1", "fw_version": "", "battery_level": 0, "hw_version": "2.0",
                             "bl_version": null, "transport": "usb", "extra": 1}},
    "R2": {"certificates": []},
    "R3": {"cofferon_info": {"device_id": "br7"}},
    "": {"cofferon_info": {"unlisted": 1}},
    "R4": "junk"})");
  EXPECT_EQ(_compact_reader_list(readers),
            obj(R"([{"device_id": "c1", "hw_version": "2.0", "transport": "usb", "battery_level": 0,
                     "reader_name": "R1"},
                    {"device_id": "br7", "reader_name": "R3"}])"));
  const std::set<std::string> bridges = {"BR7"};
  EXPECT_EQ(_compact_reader_list(readers, &bridges).size(), 1u);
  EXPECT_EQ(_compact_reader_list(obj("[1]")), Json::array());
}

TEST(CompactLists, BridgeEntries) {
  EXPECT_EQ(_compact_bridge_list(obj(R"({"bridges": [{"device_id": "b1", "fw_version": "1", "x": 2}],
                                         "connected_bridges": [{"device_id": "b2"}]})")),
            obj(R"([{"device_id": "b1", "fw_version": "1"}])"));
  EXPECT_EQ(_compact_bridge_list(obj(R"({"connected_bridges": [
                                   {"info": {"device_id": "i1", "hw_version": "3"}}, 5,
                                   {"device_id": "b3", "info": {"transport": "hid"}}]})")),
            obj(R"([{"device_id": null, "hw_version": "3"}, {"device_id": "b3", "transport": "hid"}])"));
  EXPECT_EQ(_compact_bridge_list(obj(R"({"other": 1})")), Json::array());
  EXPECT_THROW(_compact_bridge_list(obj(R"({"connected_bridges": [{"info": [1]}]})")), std::exception);
}

TEST(Heartbeat, MessageShape) {
  testing::PipelineRig rig;
  Dependencies d = rig.dependencies();
  d.console_lock_fields = [] { return obj(R"({"workstation_locked": false, "console_state": "unlocked"})"); };
  d.make_process_sampler = [] { return make_self_process_sampler(core::system_clock()); };
  auto hub = rig.make_hub(d);
  hub->update_state("bridge_state", obj(R"({"connected_bridges": [{"info": {"device_id": "c9"}}]})"));
  hub->update_state("reader_state", obj(R"({"R": {"cofferon_info": {"device_id": "C9"}},
                                             "S": {"cofferon_info": {"device_id": "k1"}}})"));
  hub->update_state("users_state", obj(R"({"sessions": {"1": {}, "2": {}}})"));
  hub->_mqtt_publish_heartbeat();
  const auto events = rig.last_mqtt()->events();
  ASSERT_EQ(events.size(), 1u);
  const Json& m = events[0];
  EXPECT_EQ(m["event_type"], "heartbeat");
  EXPECT_EQ(m["timestamp"], 1760000000);
  const Json& e = m["event"];
  EXPECT_EQ(e.begin().key(), "uptime_seconds");
  EXPECT_EQ(e["bridges_connected"], 1);
  EXPECT_EQ(e["readers_connected"], 2);
  EXPECT_EQ(e["users_logged_in"], 2);
  EXPECT_EQ(e["workstation_locked"], false);
  EXPECT_EQ(e["console_state"], "unlocked");
  // The reader whose id matches a connected bridge (from its info) is left out.
  EXPECT_EQ(e["readers_connected_list"], obj(R"([{"device_id": "k1", "reader_name": "S"}])"));
  EXPECT_EQ(e["bridges_connected_list"], obj(R"([{"device_id": null}])"));
  EXPECT_EQ(e["database_status"], "connected");
  EXPECT_TRUE(hub->known_bridge_ids().empty());  // the filter set is a copy

  rig.last_mqtt()->is_enabled = false;
  hub->_mqtt_publish_heartbeat();
  EXPECT_EQ(rig.last_mqtt()->events().size(), 1u);
}

}  // namespace
}  // namespace talvenor::events
