// Learning which device identifiers are bridges.
#include <gtest/gtest.h>

#include "events/event_processor.h"
#include "events/event_processor_fake.h"

namespace talvenor::events {
namespace {

Json obj(std::string_view text) { return Json::parse(text); }

TEST(BridgeIdentity, HardwareRange) {
  // 512 and 767 are the first and last values accepted; 511 and 768 below are their neighbours
  // outside.
  for (const char* yes : {"512", "672", "767"}) EXPECT_TRUE(EventProcessor::_is_bridge_hw_version(obj(yes))) << yes;
  // 600.0 and "600" would be in range by value and are refused for their type.
  for (const char* no : {"511", "768", "true", "600.0", "\"600\"", "null", "-600"})
    EXPECT_FALSE(EventProcessor::_is_bridge_hw_version(obj(no))) << no;
}

TEST(BridgeIdentity, LearningAndLookUp) {
  testing::PipelineRig rig;
  auto hub = rig.make_hub();
  // The second entry's empty device_id falls back to the 4711 in its info. The string and the
  // entry without any id are skipped and do not end the pass.
  hub->_remember_bridge_ids_from_state(obj(R"({"connected_bridges": [
      {"device_id": "ab12cd"}, {"device_id": "", "info": {"device_id": 4711}}, "junk", {"info": {}}]})"));
  EXPECT_TRUE(hub->_is_known_bridge_device("ab12cd"));
  EXPECT_TRUE(hub->_is_known_bridge_device("AB12CD"));
  EXPECT_TRUE(hub->_is_known_bridge_device(4711));
  EXPECT_EQ(hub->known_bridge_ids(), (std::set<std::string>{"AB12CD", "4711"}));

  // Only b9 is learnt: the first entry has a fitting version but no id, and 257 lies below 512.
  hub->_learn_bridge_ids_from_devices(obj(R"([{"hw_version_integer": 513}, {"device_id": "x1", "hw_version_integer": 257},
      {"device_id": "b9", "hw_version_integer": 600}])"));
  EXPECT_TRUE(hub->_is_known_bridge_device("B9"));
  EXPECT_FALSE(hub->_is_known_bridge_device("x1"));
  EXPECT_THROW(hub->_learn_bridge_ids_from_devices(obj(R"({"not": "a list"})")), std::exception);

  // Unset identifiers are refused before any look-up.
  for (const char* unset : {"null", "\"\"", "0"}) EXPECT_FALSE(hub->_is_known_bridge_device(obj(unset))) << unset;

  // Known only through the stored bridge state: learnt, and kept after the
  // bridge has left the state.
  hub->update_state("bridge_state", obj(R"({"connected_bridges": [{"device_id": "late7"}]})"));
  // This look-up is what stores LATE7; without it, the emptied list below would leave nothing to
  // recognise the bridge by.
  EXPECT_TRUE(hub->_is_known_bridge_device("LATE7"));
  hub->update_state("bridge_state", obj(R"({"connected_bridges": []})"));
  EXPECT_TRUE(hub->_is_known_bridge_device("late7"));

  // Malformed states neither raise nor teach anything.
  const auto before = hub->known_bridge_ids();
  hub->_remember_bridge_ids_from_state(obj(R"({"connected_bridges": null})"));
  // An info that is a list raises inside the pass, which catches it.
  hub->_remember_bridge_ids_from_state(obj(R"({"connected_bridges": [{"info": [1]}]})"));
  hub->_remember_bridge_ids_from_state(obj("[1]"));
  EXPECT_EQ(hub->known_bridge_ids(), before);
}

}  // namespace
}  // namespace talvenor::events
