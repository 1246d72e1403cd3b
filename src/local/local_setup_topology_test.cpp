#include "local/local_setup_topology.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::local::local_setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using J = Record;

J parse(const char* text) { return J::parse(text); }

std::vector<std::string> macs(const J& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b["mac"].get<std::string>());
  return out;
}

std::vector<std::string> serials(const J& topo) {
  std::vector<std::string> out;
  for (const auto& b : topo["bridges"]) out.push_back(b["device_id"].get<std::string>());
  return out;
}

J bridge(const char* id, J last_seen = nullptr, J settings = nullptr) {
  J b = {{"device_id", id}, {"connection_id", "c"}, {"fw_version", "1.2"}, {"hw_version", "B"},
         {"hw_version_integer", 2},  {"bl_version", "0.9"},   {"settings", settings}};
  if (!last_seen.is_null()) b["last_seen"] = last_seen;
  return b;
}

J advert(const char* mac, J rssi, const char* name = "XQ@1", const char* hw = "A") {
  return J::array({mac, hw, "2.0", rssi, name, 1700000000.5});
}

TEST(Topology, NothingGivenGivesEmptyListsAndTheNoBridgeNote) {
  const J topo = build_topology(J::array());
  EXPECT_EQ(topo.dump(),
            R"({"bridges":[],"nearby":[],"orphan_readers":[],"notes":["No bridge has been adopted by the agent."],)"
            R"("source":"adverts"})");
  EXPECT_EQ(build_topology(nullptr).dump(), topo.dump());
}

TEST(Topology, BridgeAndBadgeRecordsHaveTheirKeysInOrder) {
  TopologyArgs a;
  a.present_serials = J::array({"ab-12"});
  a.served_id = "AB12";
  a.connected = {{"aa:bb:cc:dd:ee:ff", "primary"}};
  a.adverts = J::array({advert("aabbccddeeff", -60)});
  a.readers = J::array({J{{"name", "Talvenor R 00 00"}, {"card_present", true}, {"bridge", "ab12"}, {"aux", false}}});
  const J topo = build_topology(J::array({bridge("ab-12", 5, J{{"fido_bridge_enabled", true}})}), a);
  EXPECT_EQ(topo["bridges"][0].dump(),
            R"({"device_id":"AB12","fw_version":"1.2","hw_version":"B","hw_version_integer":2,"bl_version":"0.9",)"
            R"("settings":{"fido_bridge_enabled":true},"mode":"fido","last_seen":5,"present":true,"served":true,)"
            R"("readers":[{"name":"Talvenor R 00 00","card_present":true,"bridge":"ab12","aux":false}],)"
            R"("badges":[{"mac":"AA:BB:CC:DD:EE:FF","name":"XQ@1","subtitle":"","hw_version":"A",)"
            R"("fw_version":"2.0","rssi":-60,"slot":"primary","tile":false,"state":"","verdict":"","container":null,)"
            R"("known":null}]})");
  EXPECT_EQ(topo["notes"], J::array());
  // Settings that are not a map are unknown settings.
  const J other = build_topology(J::array({bridge("X1", nullptr, J::array({1}))}));
  EXPECT_EQ(other["bridges"][0]["settings"], nullptr);
  EXPECT_EQ(other["bridges"][0]["mode"], nullptr);
  EXPECT_EQ(other["bridges"][0]["last_seen"], nullptr);
}

TEST(Topology, AdvertisementsNoteComesFirstAndOnlyWhenReadingIsExactlyOff) {
  struct Case {
    J roster;
    J adverts_read;
    bool note;
  } cases[] = {
      {nullptr, false, true},
      {J::object(), false, true},  // an empty roster is no roster
      {nullptr, nullptr, false},
      {nullptr, true, false},
      {nullptr, 0, false},  // only false itself
      {J{{"tiles", J::array({J{{"mac", "01"}}})}}, false, false},
  };
  for (const auto& c : cases) {
    TopologyArgs a;
    a.roster = c.roster;
    a.adverts_read = c.adverts_read;
    const J topo = build_topology(J::array(), a);
    if (c.note) {
      EXPECT_EQ(topo["notes"], J::array({NOTE_ADVERTS_NOT_READ, NOTE_NO_BRIDGE})) << c.roster << c.adverts_read;
    } else {
      EXPECT_EQ(topo["notes"], J::array({NOTE_NO_BRIDGE})) << c.roster << c.adverts_read;
    }
    EXPECT_EQ(topo["source"], truthy(c.roster) ? "roster" : "adverts");
  }
}

TEST(Topology, EntriesOfOneSerialKeepTheMostRecentlySeenAndTheLaterOnATie) {
  struct Case {
    std::vector<J> entries;
    const char* winner_fw;
  } cases[] = {
      {{bridge("ab-12", 5), bridge("AB12", 3)}, "first"},
      {{bridge("ab-12", 3), bridge("a.b.1.2", 5)}, "second"},
      {{bridge("ab-12", 5), bridge("AB12", 5)}, "second"},
      {{bridge("ab-12"), bridge("AB12")}, "second"},  // both count as 0
      {{bridge("ab-12", 1), bridge("AB12")}, "first"},
      {{bridge("ab-12", -1), bridge("AB12")}, "second"},
      {{bridge("ab-12", 2.5), bridge("AB12", 2)}, "first"},
  };
  for (auto& c : cases) {
    c.entries[0]["fw_version"] = "first";
    c.entries[1]["fw_version"] = "second";
    const J topo = build_topology(J(c.entries));
    ASSERT_EQ(topo["bridges"].size(), 1u) << J(c.entries);
    EXPECT_EQ(topo["bridges"][0]["device_id"], "AB12");
    EXPECT_EQ(topo["bridges"][0]["fw_version"], c.winner_fw) << J(c.entries);
  }
  // No letter or digit, or no device_id at all: dropped.
  J no_id = bridge("x");
  no_id.erase("device_id");
  const J topo = build_topology(J::array({bridge("--:--"), no_id, bridge(""), bridge("b2")}));
  EXPECT_THAT(serials(topo), ElementsAre("B2"));
}

TEST(Topology, PresenceUnknownNoneOrSome) {
  struct Case {
    J present;
    J expected_present;
    bool note;
  } cases[] = {
      {nullptr, nullptr, false},
      {J::array(), false, true},
      {J::array({"other"}), false, true},
      {J::array({"ab:12"}), true, false},
      {J{{"AB12", true}}, true, false},  // a map's keys are its members
  };
  for (const auto& c : cases) {
    TopologyArgs a;
    a.present_serials = c.present;
    const J topo = build_topology(J::array({bridge("ab12")}), a);
    EXPECT_EQ(topo["bridges"][0]["present"], c.expected_present) << c.present;
    EXPECT_EQ(topo["notes"], c.note ? J::array({NOTE_NONE_PLUGGED_IN}) : J::array()) << c.present;
  }
  TopologyArgs a;
  a.present_serials = J::array({"B"});
  EXPECT_EQ(build_topology(J::array({bridge("a"), bridge("b")}), a)["notes"], J::array());
}

TEST(Topology, ConnectedBadgesGoToTheServedOrOnlyBridge) {
  TopologyArgs a;
  a.connected = {{"11:22:33:44:55:66", "primary"}};

  // No served id and one bridge: it takes the badge, though it is not served.
  J topo = build_topology(J::array({bridge("B1")}), a);
  EXPECT_EQ(topo["bridges"][0]["served"], false);
  EXPECT_THAT(macs(topo["bridges"][0]["badges"]), ElementsAre("11:22:33:44:55:66"));
  EXPECT_EQ(topo["notes"], J::array());

  // No served id and two bridges: nobody takes it and it is not nearby either.
  topo = build_topology(J::array({bridge("B1"), bridge("B2")}), a);
  EXPECT_EQ(topo["nearby"], J::array());
  for (const auto& b : topo["bridges"]) EXPECT_EQ(b["badges"], J::array());
  EXPECT_EQ(topo["notes"], J::array({NOTE_SERVING_BRIDGE_UNKNOWN}));

  // A served id that names no bridge: the same note, nobody served.
  a.served_id = "B9";
  topo = build_topology(J::array({bridge("B1")}), a);
  EXPECT_EQ(topo["bridges"][0]["served"], false);
  EXPECT_EQ(topo["bridges"][0]["badges"], J::array());
  EXPECT_EQ(topo["notes"], J::array({NOTE_SERVING_BRIDGE_UNKNOWN}));

  // The served bridge comes first, the others by serial.
  a.served_id = "b-2";
  topo = build_topology(J::array({bridge("C3"), bridge("A1"), bridge("B2")}), a);
  EXPECT_THAT(serials(topo), ElementsAre("B2", "A1", "C3"));
  EXPECT_EQ(topo["bridges"][0]["served"], true);
  EXPECT_THAT(macs(topo["bridges"][0]["badges"]), ElementsAre("11:22:33:44:55:66"));
}

TEST(Topology, TheBadgeOnPrimaryComesFirstThenByMac) {
  TopologyArgs a;
  a.connected = {{"ff:00:00:00:00:02", "primary"}, {"00:00:00:00:00:01", "secondary"}};
  const J topo = build_topology(J::array({bridge("B1")}), a);
  EXPECT_THAT(macs(topo["bridges"][0]["badges"]), ElementsAre("FF:00:00:00:00:02", "00:00:00:00:00:01"));
}

TEST(Topology, TwoMacsOnOneSlotGiveItToTheFirstKnownElseTheFirstListed) {
  TopologyArgs a;
  a.connected = {{"00:00:00:00:00:0a", "primary"}, {"00:00:00:00:00:0b", "primary"}};
  J topo = build_topology(J::array({bridge("B1")}), a);
  EXPECT_THAT(macs(topo["bridges"][0]["badges"]), ElementsAre("00:00:00:00:00:0A"));
  EXPECT_EQ(topo["nearby"], J::array());  // the second one gets no record

  a.adverts = J::array({advert("00000000000b", -50)});
  topo = build_topology(J::array({bridge("B1")}), a);
  EXPECT_THAT(macs(topo["bridges"][0]["badges"]), ElementsAre("00:00:00:00:00:0B"));
  EXPECT_EQ(topo["nearby"], J::array());  // and the first gets none
}

TEST(Topology, StrongestAdvertisementWins) {
  TopologyArgs a;
  a.adverts = J::array({advert("a1", nullptr), advert("a1", -70), advert("a1", -60), advert("a1", nullptr),
                        advert("a1", -65)});
  const J topo = build_topology(J::array(), a);
  ASSERT_EQ(topo["nearby"].size(), 1u);
  EXPECT_EQ(topo["nearby"][0]["rssi"], -60);
}

TEST(Topology, AdvertisementItemsThatCannotBeReadArePassedOver) {
  TopologyArgs a;
  a.adverts = J::array({J::array({"m1", "A", "1", -40}), 7, "abcdefgh", J{{"0", "m2"}},
                        J::array({"m3", nullptr, nullptr, -41, nullptr, 1, "extra"})});
  const J topo = build_topology(J::array(), a);
  EXPECT_THAT(macs(topo["nearby"]), ElementsAre("M3"));
  EXPECT_EQ(topo["nearby"][0]["hw_version"], nullptr);
  EXPECT_EQ(topo["nearby"][0]["fw_version"], "");
  EXPECT_EQ(topo["nearby"][0]["name"], "");
}

TEST(Topology, FirstNonEmptyVersionsAndNameStay) {
  TopologyArgs a;
  a.adverts = J::array({J::array({"m1", "", 0, -50, ""}), J::array({"m1", "H1", "F1", -50, "N1"}),
                        J::array({"m1", "H2", "F2", -50, "N2"})});
  const J b = build_topology(J::array(), a)["nearby"][0];
  EXPECT_EQ(b["hw_version"], "H1");
  EXPECT_EQ(b["fw_version"], "F1");
  EXPECT_EQ(b["name"], "N1");
}

TEST(Topology, RosterTilesAndCandidates) {
  TopologyArgs a;
  a.roster = parse(R"({
    "tiles": [
      {"mac": "aa:00:00:00:00:01", "display": "Alice", "subtitle": "", "hw_version": "H", "fw_version": null,
       "rssi": -70, "state": "ready", "known": true, "connected_slot": null},
      {"mac": "aa:00:00:00:00:02", "display": "", "rssi": null}
    ],
    "candidates": [
      {"mac": "AA0000000001", "rssi": -50, "hw_version": "X", "fw_version": "F9", "verdict": "ok",
       "connected_slot": "secondary", "adv_name": "XQ@9"},
      {"mac": "aa-00-00-00-00-02", "rssi": -50, "adv_name": "XQ@2"},
      {"mac": "aa:00:00:00:00:03", "rssi": -45, "verdict": null}
    ],
    "other": 1})");
  a.adverts = J::array({advert("aa0000000004", -10)});  // not used with a roster
  a.connected = {{"aa:00:00:00:00:05", "primary"}};
  a.adverts_read = false;
  const J topo = build_topology(J::array({bridge("B1")}), a);
  EXPECT_EQ(topo["source"], "roster");
  EXPECT_EQ(topo["notes"], J::array());
  const J& b1 = topo["bridges"][0]["badges"];
  ASSERT_EQ(b1.size(), 1u);
  EXPECT_EQ(b1[0].dump(),
            R"({"mac":"AA:00:00:00:00:01","name":"Alice","subtitle":"","hw_version":"H","fw_version":"F9",)"
            R"("rssi":-70,"slot":"secondary","tile":true,"state":"ready","verdict":"ok","container":null,)"
            R"("known":true})");
  EXPECT_THAT(macs(topo["nearby"]), ElementsAre("AA:00:00:00:00:03", "AA:00:00:00:00:02"));
  const J& tile_without_rssi = topo["nearby"][1];
  EXPECT_EQ(tile_without_rssi["rssi"], -50);
  EXPECT_EQ(tile_without_rssi["name"], "XQ@2");
  EXPECT_EQ(tile_without_rssi["tile"], true);
  const J& only_candidate = topo["nearby"][0];
  EXPECT_EQ(only_candidate["rssi"], -45);
  EXPECT_EQ(only_candidate["tile"], false);
  EXPECT_EQ(only_candidate["verdict"], "");
}

TEST(Topology, NamesAreLookedUpForEmptyOrAdvertisedNamesOnly) {
  TopologyArgs a;
  a.adverts = J::array({advert("m1", -1, ""), advert("m2", -2, "XQ@abc"), advert("m3", -3, "Bob"),
                        advert("m4", -4, "XQ@x"), advert("m5", -5, "XQ@y")});
  std::vector<std::string> asked;
  a.name_of = [&](const std::string& mac) -> J {
    asked.push_back(mac);
    if (mac == "M1") return {{"display", "One"}, {"subtitle", ""}};
    if (mac == "M2") return {{"display", "Two"}, {"subtitle", "Sales"}};
    if (mac == "M4") return {{"subtitle", "no display"}};
    throw std::runtime_error("cache broken");
  };
  a.container_of = [](const std::string& mac) -> J {
    if (mac == "M1") return "PIV One";
    if (mac == "M2") return "";
    if (mac == "M3") throw 42;  // not even a std::exception
    return nullptr;
  };
  const J topo = build_topology(J::array(), a);
  EXPECT_THAT(asked, ElementsAre("M1", "M2", "M4", "M5"));
  const J& n = topo["nearby"];
  EXPECT_EQ(n[0]["name"], "One");
  EXPECT_EQ(n[0]["subtitle"], "");
  EXPECT_EQ(n[0]["container"], "PIV One");
  EXPECT_EQ(n[1]["name"], "Two");
  EXPECT_EQ(n[1]["subtitle"], "Sales");
  EXPECT_EQ(n[1]["container"], nullptr);
  EXPECT_EQ(n[2]["name"], "Bob");
  EXPECT_EQ(n[2]["container"], nullptr);
  EXPECT_EQ(n[3]["name"], "XQ@x");
  EXPECT_EQ(n[3]["subtitle"], "");
  EXPECT_EQ(n[4]["name"], "XQ@y");
}

TEST(Topology, ATileKeepsItsSubtitleOverTheNameRecord) {
  TopologyArgs a;
  a.roster = parse(R"({"tiles": [{"mac": "m1", "display": "XQ@1", "subtitle": "Own"}]})");
  a.name_of = [](const std::string&) -> J { return {{"display", "Name"}, {"subtitle", "Theirs"}}; };
  const J b = build_topology(J::array(), a)["nearby"][0];
  EXPECT_EQ(b["name"], "Name");
  EXPECT_EQ(b["subtitle"], "Own");
}

TEST(Topology, NearbyIsStrongestFirstThenByMacWithoutRssiAsMinus999) {
  TopologyArgs a;
  a.adverts = J::array({advert("b2", -40), advert("c3", -80), advert("d4", nullptr), advert("a1", -40),
                        advert("e5", -1000), advert("f6", -999)});
  const J topo = build_topology(J::array(), a);
  EXPECT_THAT(macs(topo["nearby"]), ElementsAre("A1", "B2", "C3", "D4", "F6", "E5"));
}

TEST(Topology, ReadersGoToTheirBridgeTheOnlyBridgeOrTheOrphans) {
  const J named = {{"name", "R1"}, {"bridge", "b-1"}};
  const J unnamed = {{"name", "R2"}, {"bridge", nullptr}};
  const J unknown = {{"name", "R3"}, {"bridge", "zz"}};
  TopologyArgs a;
  a.readers = J::array({named, unnamed, unknown});

  J topo = build_topology(J::array({bridge("B1")}), a);
  EXPECT_EQ(topo["bridges"][0]["readers"], J::array({named, unnamed}));
  EXPECT_EQ(topo["orphan_readers"], J::array({unknown}));

  topo = build_topology(J::array(), a);
  EXPECT_EQ(topo["orphan_readers"], J::array({named, unnamed, unknown}));

  topo = build_topology(J::array({bridge("B1"), bridge("B2")}), a);
  EXPECT_EQ(topo["bridges"][0]["readers"], J::array({named}));
  EXPECT_EQ(topo["bridges"][1]["readers"], J::array());
  EXPECT_EQ(topo["orphan_readers"], J::array({unnamed, unknown}));
}

TEST(Topology, ArgumentsAreLeftUnchanged) {
  const J bridges = J::array({bridge("b1", 3, J{{"smartcard_bridge_enabled", true}})});
  TopologyArgs a;
  a.adverts = J::array({advert("m1", -5)});
  a.connected = {{"m1", "primary"}};
  a.readers = J::array({J{{"name", "R"}, {"bridge", "B1"}}});
  const J bridges_before = bridges;
  const TopologyArgs before = a;
  const J first = build_topology(bridges, a);
  EXPECT_EQ(bridges, bridges_before);
  EXPECT_EQ(a.adverts, before.adverts);
  EXPECT_EQ(a.connected, before.connected);
  EXPECT_EQ(a.readers, before.readers);
  EXPECT_EQ(build_topology(bridges, a), first);
}

TEST(Topology, InputOfTheWrongShapeThrowsNamingIt) {
  struct Case {
    const char* name;
    J bridges;
    J roster;
    J adverts;
    J readers;
    J connected;
    J present;
    const char* names;
  } cases[] = {
      {"bridge entry", J::array({bridge("B1"), "B2"}), nullptr, nullptr, nullptr, nullptr, nullptr, "bridges[1]"},
      {"bridges not a list", J{{"a", 1}}, nullptr, nullptr, nullptr, nullptr, nullptr, "bridges"},
      {"tile row", J::array(), parse(R"({"tiles": [1]})"), nullptr, nullptr, nullptr, nullptr, "roster.tiles[0]"},
      {"candidate row", J::array(), parse(R"({"candidates": [{"mac": "m"}, []]})"), nullptr, nullptr, nullptr,
       nullptr, "roster.candidates[1]"},
      {"roster not a map", J::array(), J::array({1}), nullptr, nullptr, nullptr, nullptr, "roster"},
      {"reader record", J::array(), nullptr, nullptr, J::array({"R1"}), nullptr, nullptr, "readers[0]"},
      {"rssi text after number", J::array(), nullptr, J::array({advert("m", -5), advert("m", "strong")}), nullptr,
       nullptr, nullptr, "adverts[1]"},
      {"rssi text nearby", J::array(), nullptr, J::array({advert("m", "strong")}), nullptr, nullptr, nullptr,
       "badge M"},
      {"last_seen", J::array({bridge("B1", 5), bridge("B1", "yesterday")}), nullptr, nullptr, nullptr, nullptr,
       nullptr, "bridges[1]"},
      {"connected not a map", J::array(), nullptr, nullptr, nullptr, J::array({"m"}), nullptr, "connected"},
      {"slot that is a list", J::array(), nullptr, nullptr, nullptr, J{{"m", J::array()}}, nullptr, "connected"},
      {"present serials text", J::array(), nullptr, nullptr, nullptr, nullptr, "B1", "present_serials"},
  };
  for (const auto& c : cases) {
    TopologyArgs a;
    a.roster = c.roster;
    a.adverts = c.adverts;
    a.readers = c.readers;
    a.connected = c.connected;
    a.present_serials = c.present;
    try {
      build_topology(c.bridges, a);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.names)) << c.name;
    }
  }
}

TEST(Topology, SignalsOfOneKindCompareAsPythonDoes) {
  // Texts compare with texts, lists with lists, numbers of any kind with numbers.
  TopologyArgs a;
  a.adverts = J::array({advert("m", "a"), advert("m", "b"), advert("n", J::array({1, 2})), advert("n", J::array({1, 3})),
                        advert("o", -60), advert("o", -59.5), advert("p", true), advert("p", 2u)});
  a.connected = {{"m", "primary"}, {"n", "secondary"}};
  const J topo = build_topology(J::array({bridge("B1")}), a);
  const J& connected = topo["bridges"][0]["badges"];
  EXPECT_EQ(connected[0]["rssi"], "b");
  EXPECT_EQ(connected[1]["rssi"], J::array({1, 3}));
  EXPECT_EQ(topo["nearby"][0]["rssi"], 2u);
  EXPECT_EQ(topo["nearby"][1]["rssi"], -59.5);
}

TEST(Topology, EightBridgesTwoHundredBadgesTenReaders) {
  J bridges = J::array();
  for (int i = 0; i < 8; ++i) bridges.push_back(bridge(("BR" + std::to_string(i)).c_str(), i));
  TopologyArgs a;
  a.served_id = "br3";
  a.present_serials = J::array({"BR3"});
  a.adverts = J::array();
  char mac[24];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(mac, sizeof mac, "00:00:00:00:%02X:%02X", i / 256, i % 256);
    a.adverts.push_back(advert(mac, -(i % 90)));
  }
  a.connected = {{"00:00:00:00:00:05", "primary"}, {"00:00:00:00:00:07", "secondary"}};
  a.readers = J::array();
  for (int i = 0; i < 10; ++i) a.readers.push_back({{"name", "R" + std::to_string(i)}, {"bridge", "BR" + std::to_string(i)}});
  const J topo = build_topology(bridges, a);
  EXPECT_EQ(topo["bridges"].size(), 8u);
  EXPECT_EQ(topo["bridges"][0]["device_id"], "BR3");
  EXPECT_THAT(macs(topo["bridges"][0]["badges"]), ElementsAre("00:00:00:00:00:05", "00:00:00:00:00:07"));
  EXPECT_EQ(topo["nearby"].size(), 198u);
  EXPECT_EQ(topo["orphan_readers"].size(), 2u);
  for (std::size_t i = 1; i < topo["nearby"].size(); ++i) {
    EXPECT_GE(topo["nearby"][i - 1]["rssi"].get<int>(), topo["nearby"][i]["rssi"].get<int>());
  }
}

}  // namespace
}  // namespace talvenor::local::local_setup
