/*
 * Checks how the devices page turns loosely typed JSON about bridges, readers, badges and pairings
 * into rows of text. Addresses are first folded to one key whatever their byte order, and that key
 * joins a pairing record to the badge it belongs to. The cases then build up from the date,
 * pairing and badge texts to whole topology lists, where a row names its parent by identifier.
 * Malformed input is expected to give blanks, "?" or fallback labels, not an exception. The time
 * zone case changes the process environment and puts it back before it ends.
 */
#include "ui/settings_ui_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

namespace talvenor::ui::settings_ui {
namespace {

// Of the two byte orders the lexicographically smaller one is the key: "aabbccddee01" reversed
// bytewise is "01eeddccbbaa", which sorts first, so both spellings meet there. For aa..ff the
// forward order is already the smaller and stays.
TEST(SettingsUiDevices, MacKeyFoldsByteOrder) {
  for (const Json& mac : {Json("AA:BB:CC:DD:EE:01"), Json("aa-bb-cc-dd-ee-01"), Json("aabbccddee01"),
                          Json("01:EE:DD:CC:BB:AA"), Json(" aa bb cc dd ee 01 ")}) {
    EXPECT_EQ(_mac_key(mac), "01eeddccbbaa") << mac.dump();
  }
  EXPECT_EQ(_mac_key("aa bb cc dd ee ff"), "aabbccddeeff");
  EXPECT_EQ(_mac_key("01:02:03:03:02:01"), "010203030201");  // its own reversal
  // Twelve hex digits are not enough by themselves: "a abbccddee01" has twelve, but the space
  // splits a byte, so it is refused. Five or seven bytes, an odd digit count, non-hex characters
  // and values that are not strings give no key either.
  for (const Json& bad : {Json(), Json(""), Json("AA:BB:CC:DD:EE"), Json("AA:BB:CC:DD:EE:FF:00"),
                          Json("AA:BB:CC:DD:EE:0G"), Json("AABBCCDDEE0"), Json("a abbccddee01"),
                          Json("AA:BB:CC:DD:EE:\xc3\xa9\xc3\xa9"), Json::array(), Json(true)}) {
    EXPECT_EQ(_mac_key(bad), std::nullopt) << bad.dump();
  }
}

// The address is the last six pieces of a colon-separated identifier and comes back exactly as
// spelled, without folding or a hex check. Eight pieces are the least that work: "badge", a parent
// and six parts. Each part must be two characters, not two bytes, which is why the accented pair
// of four bytes passes while "AAA" fails.
TEST(SettingsUiDevices, BadgeMacOfTreeIdentifiers) {
  struct Case {
    Json iid;
    std::optional<std::string> mac;
  } cases[] = {
      {"badge:nearby:aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"badge:bridge:K12:AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
      {"badge:nearby:zz:yy:xx:ww:vv:uu", "zz:yy:xx:ww:vv:uu"},
      {"badge:nearby:\xc3\xa9\xc3\xa9:bb:cc:dd:ee:ff", "\xc3\xa9\xc3\xa9:bb:cc:dd:ee:ff"},
      {"badge:nearby:AABBCCDDEEFF", std::nullopt},
      {"Badge:nearby:AA:BB:CC:DD:EE:FF", std::nullopt},
      {"badge:AA:BB:CC:DD:EE:FF", std::nullopt},  // seven pieces
      {"badge:nearby:AAA:BB:CC:DD:EE:FF", std::nullopt},
      {"bridge:K12", std::nullopt},
      {"reader:Talvenor Reader", std::nullopt},
      {"nearby", std::nullopt},
      {"note:0", std::nullopt},
      {nullptr, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(badge_mac_of(c.iid), c.mac) << c.iid.dump();
}

TEST(SettingsUiDevices, DayMatchesPythonInEveryTimeZone) {
  const std::pair<double, const char*> table[] = {
#include "ui/settings_ui_devices_days.inc"
  };
  const char* saved = std::getenv("TZ");
  // The value is copied because a later setenv may overwrite or free the storage getenv pointed
  // to. Only the null test on the old pointer is used afterwards.
  const std::string restore = saved != nullptr ? saved : "";
  // Zones behind UTC, ahead by a half-hour offset and ahead by fourteen hours would move a
  // timestamp to a neighbouring day if local time leaked in. The same table must hold in each of
  // them.
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Kiritimati"}) {
    // The C library may keep the old zone until tzset runs, so each change of TZ, including the
    // final restore, is followed by it.
    setenv("TZ", zone, 1);
    tzset();
    for (const auto& [ts, day] : table) EXPECT_EQ(_day(ts), day) << ts << " TZ=" << zone;
  }
  if (saved != nullptr) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // 1772323200 is exactly midnight UTC, so a zone behind UTC would show 2026-02-28 if the date
  // were taken in local time.
  EXPECT_EQ(_day(1772323200), "2026-03-01");
  // Zero counts as no date, and a numeric string is not converted. NaN, infinity and magnitudes
  // beyond the calendar must be caught before any conversion to an integer time, which would be
  // undefined for them in C++.
  for (const Json& blank : {Json(), Json(0), Json(0.0), Json(""), Json(false), Json("1772323200"),
                            Json(std::numeric_limits<double>::quiet_NaN()), Json(1e20), Json(-1e20),
                            Json(std::numeric_limits<double>::infinity())}) {
    EXPECT_EQ(_day(blank), "?") << blank.dump();
  }
}

TEST(SettingsUiDevices, PairingRowsColumns) {
  const double feb = 1769904000;  // 2026-02-01
  const double may = 1777593600;  // 2026-05-01
  // Each record drops or distorts different members, so the fallbacks for key, name, dates and
  // status are met one at a time. The last entry is not even an object and still has to yield a
  // row.
  const Json pairings = {
      {{"key", "01eeddccbbaa"}, {"badge", "AA:BB:CC:DD:EE:01"}, {"paired_at", 1767225600}, {"until", feb},
       {"not_after", may}, {"status", "active"}},
      {{"badge", "01:EE:DD:CC:BB:AB"}, {"not_after", may}, {"status", "ended"}},
      {{"key", "k3"}, {"until", may}, {"not_after", feb}, {"status", "unused"}},
      {{"badge", "not a mac"}, {"status", "odd"}},
      {{"paired_at", 0}},
      "not a record",
  };
  const auto rows = pairing_rows(pairings);
  ASSERT_EQ(rows.size(), 6u);
  // The PC limit of 2026-02-01 falls before the badge's own 2026-05-01, so the earlier date leads
  // and the later one follows in brackets.
  EXPECT_EQ(rows[0], (PairingRow{"01eeddccbbaa",
                                 {"AA:BB:CC:DD:EE:01", "2026-01-01", "2026-02-01 (PC limit; badge: 2026-05-01)", "in use"}}));
  // With no key in the record, the row key is folded from the badge address, while the shown text
  // keeps the original spelling. The missing "until" lets "not_after" stand alone as the end date.
  EXPECT_EQ(rows[1], (PairingRow{"01eeddccbbab",
                                 {"01:EE:DD:CC:BB:AB", "?", "2026-05-01", "ended - the badge needs the code again"}}));
  // Here "until" is later than "not_after", and only "until" is shown; the bracketed form is for a
  // PC limit that comes first.
  EXPECT_EQ(rows[2], (PairingRow{"k3",
                                 {"k3", "?", "2026-05-01",
                                  "kept but not used - pairing is off or set to this session only"}}));
  // An address that cannot be folded serves as the key unchanged, and an unknown status reads as
  // "in use".
  EXPECT_EQ(rows[3], (PairingRow{"not a mac", {"not a mac", "?", "?", "in use"}}));
  // Neither key nor badge: a key by position, unique within the list.
  EXPECT_EQ(rows[4].key, "pairing:4");
  EXPECT_EQ(rows[5].key, "pairing:5");
  EXPECT_TRUE(pairing_rows(nullptr).empty());
  EXPECT_TRUE(pairing_rows(Json::array()).empty());
}

TEST(SettingsUiDevices, BadgeRowWording) {
  const Json pairing = {{"status", "active"}, {"until", 1772323200}};
  // The three values are details, signal and versions. The address appears among the details only
  // because the name has taken the label; without a name it becomes the label and is not repeated.
  EXPECT_EQ(_badge_row_of({{"name", "Desk"},
                           {"mac", "AA:BB:CC:DD:EE:01"},
                           {"slot", "primary"},
                           {"rssi", -58},
                           {"hw_version", "2"},
                           {"fw_version", "1.4.90"}},
                          pairing),
            (BadgeRow{"Desk",
                      {"connected (primary slot), AA:BB:CC:DD:EE:01, paired until 2026-03-01", "-58 dBm", "hw 2, fw 1.4.90"}}));
  // The first three cases fix the precedence for the state text: a slot beats the sign-in tile,
  // and the tile beats the verdict. The signal cases fix the lower bound, with -127 blank and -126
  // shown. A certificate name is cut to its first eight characters, and a version that is absent
  // is left out instead of shown as "?".
  struct Case {
    Json badge;
    Json pairing;
    BadgeRow row;
  } cases[] = {
      {{{"mac", "M"}, {"slot", "primary"}, {"tile", true}, {"verdict", "below_rssi"}}, nullptr,
       {"M", {"connected (primary slot)", "", ""}}},
      {{{"mac", "M"}, {"tile", true}, {"verdict", "below_rssi"}}, nullptr, {"M", {"on the sign-in screen", "", ""}}},
      {{{"mac", "M"}, {"verdict", "below_rssi"}}, nullptr, {"M", {"below rssi", "", ""}}},
      {Json::object(), nullptr, {"?", {"", "", ""}}},
      {{{"rssi", -127}}, nullptr, {"?", {"", "", ""}}},
      {{{"rssi", -126}}, nullptr, {"?", {"", "-126 dBm", ""}}},
      {{{"rssi", -1e308}}, nullptr, {"?", {"", "", ""}}},
      {{{"container", "KB4M7QX2LP90"}}, nullptr, {"?", {"certificate KB4M7QX2", "", ""}}},
      {{{"fw_version", "1.0"}}, {{"status", "ended"}}, {"?", {"pairing ended", "", "fw 1.0"}}},
      {{{"name", "N"}}, {{"status", "unused"}}, {"N", {"paired (ticket not used)", "", ""}}},
      {{{"name", "N"}}, {{"not_after", 0}}, {"N", {"paired until ?", "", ""}}},
      {"not a badge", nullptr, {"?", {"", "", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_badge_row_of(c.badge, c.pairing), c.row) << c.badge.dump();
  // No pairing and an empty pairing both give no text at all, so the details gain no stray
  // separator.
  EXPECT_EQ(_pairing_text(nullptr), std::nullopt);
  EXPECT_EQ(_pairing_text(Json::object()), std::nullopt);
}

TEST(SettingsUiDevices, TopologyRowsOfTheWorkedExample) {
  const Json topology = {{"bridges",
                          {{{"device_id", "K12"},
                            {"present", true},
                            {"mode", "fido"},
                            {"served", true},
                            {"fw_version", "2.1.0"},
                            {"bl_version", "1.0"},
                            {"hw_version", "B"},
                            {"readers", {{{"name", "USB Reader 0"}, {"card_present", true}}}},
                            {"badges", {{{"mac", "AA:BB:CC:DD:EE:01"}, {"name", "Desk"}, {"slot", "primary"}}}}}}},
                         {"nearby", Json::array()}};
  // A bridge is followed by its readers and then its badges, with the nearby heading after them.
  // An empty parent puts a row at the top level, and the heading appears even when its count is 0.
  const auto rows = topology_rows(topology);
  const std::vector<TopologyRow> want = {
      {"", "bridge:K12", "Bridge K12",
       {"FIDO (no smart card reader); plugged in; serves the sign-in screen", "", "fw 2.1.0, bl 1.0, hw B"}},
      {"bridge:K12", "reader:USB Reader 0", "USB Reader 0", {"smart card reader; card present", "", ""}},
      {"bridge:K12", "badge:bridge:K12:AA:BB:CC:DD:EE:01", "Desk", {"connected (primary slot), AA:BB:CC:DD:EE:01", "", ""}},
      {"", "nearby", "Nearby badges (0)", {"heard by the bridge, not connected", "", ""}},
  };
  EXPECT_EQ(rows, want);
  // The identifier made for the row must parse back to the badge's address, which ties the two
  // functions to one format.
  EXPECT_EQ(badge_mac_of(rows[2].id), "AA:BB:CC:DD:EE:01");
}

TEST(SettingsUiDevices, TopologyRowsBlanksModesAndVersions) {
  // A report without usable content gives this single placeholder, even when pairings are passed
  // along.
  const TopologyRow none{"", "none", "This agent does not report its devices.", {"", "", ""}};
  for (const Json& blank : {Json(), Json::object(), Json::array(), Json("x")}) {
    EXPECT_EQ(topology_rows(blank, {{{"key", "k"}}}), std::vector<TopologyRow>{none}) << blank.dump();
  }
  // An empty bridge list still counts as a report, so the nearby heading appears in place of the
  // placeholder.
  const auto empty = topology_rows({{"bridges", Json::array()}});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].label, "Nearby badges (0)");

  // Only an explicit false for "present" reads as unplugged; a missing or null one means plugged
  // in. The blanks differ by version: an empty "fw_version" shows "?", an empty "bl_version" stays
  // empty, and the number 0 is printed.
  struct Bridge {
    Json entry;
    std::string details, versions;
  } bridges[] = {
      {{{"device_id", "A"}}, "mode not reported; plugged in", "fw ?, bl ?, hw ?"},
      {{{"device_id", "A"}, {"present", false}, {"mode", "both"}, {"bl_version", 0}, {"fw_version", ""}},
       "FIDO + smart card (unsupported); NOT plugged in", "fw ?, bl 0, hw ?"},
      {{{"device_id", "A"}, {"present", nullptr}, {"mode", "smartcard"}, {"bl_version", ""}, {"hw_version", 3}},
       "smart card reader (FIDO off); plugged in", "fw ?, bl , hw 3"},
      {{{"device_id", "A"}, {"mode", "off"}, {"served", 1}}, "both interfaces off; plugged in; serves the sign-in screen",
       "fw ?, bl ?, hw ?"},
  };
  for (const auto& b : bridges) {
    const auto rows = topology_rows({{"bridges", {b.entry}}});
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].values[0], b.details) << b.entry.dump();
    EXPECT_EQ(rows[0].values[2], b.versions) << b.entry.dump();
  }

  const Json readers = {{"bridges",
                         {{{"device_id", "A"},
                           {"readers",
                            {{{"name", "R"}, {"card_present", false}},
                             {{"name", "R"}},
                             {{"name", "N"}, {"aux", true}, {"card_present", true}},
                             Json::object()}}}}},
                        {"orphan_readers", {{{"name", "Lone"}}}},
                        {"notes", {"first", "second", "third"}}};
  const auto rows = topology_rows(readers);
  // One bridge, its four readers, the orphan reader, the nearby heading and three notes make ten.
  // The heading is there although the report has no "nearby" member.
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[1].values[0], "smart card reader; no card");
  // A missing card state is kept apart from false, which reads "no card".
  EXPECT_EQ(rows[2].values[0], "smart card reader; card state unknown");
  EXPECT_EQ(rows[1].id, rows[2].id);  // the page keeps the first of two equal identifiers
  EXPECT_EQ(rows[3].values[0], "smart card reader (aux/NFC); card present");
  EXPECT_EQ(rows[4].label, "reader");
  EXPECT_EQ(rows[5], (TopologyRow{"", "reader:Lone", "Lone", {"smart card reader of no adopted bridge", "", ""}}));
  EXPECT_EQ(rows[6].id, "nearby");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[7 + i].id, "note:" + std::to_string(i));
    EXPECT_EQ(rows[7 + i].label, "Note");
  }
  EXPECT_EQ(rows[9].values[0], "third");
}

TEST(SettingsUiDevices, TopologyBadgesMeetTheirPairingsInEitherByteOrder) {
  const Json topology = {
      {"bridges",
       {{{"device_id", "A"}, {"badges", {{{"mac", "AA:BB:CC:DD:EE:01"}}}}},
        {{"device_id", "B"}, {"badges", {{{"mac", "AA:BB:CC:DD:EE:01"}}}}}}},
      {"nearby", {{{"mac", "10:20:30:40:50:60"}, {"name", "Far"}}, {{"mac", "AA:AA:AA:AA:AA:AA"}}, {{"name", "NoMac"}}}}};
  const Json pairings = {
      {{"badge", "01:EE:DD:CC:BB:AA"}, {"status", "ended"}},     // no key, reversed byte order
      {{"key", "102030405060"}, {"until", 1772323200}},           // keyed
      {{"badge", "garbage"}, {"status", "unused"}},               // keys nothing
  };
  // The eight rows are two bridges with one badge each, the nearby heading and its three badges.
  // One pairing record marks the badge under both bridges, because "AA:BB:CC:DD:EE:01" and its
  // reversed spelling fold to 01eeddccbbaa.
  const auto rows = topology_rows(topology, pairings);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[1].id, "badge:bridge:A:AA:BB:CC:DD:EE:01");
  EXPECT_EQ(rows[3].id, "badge:bridge:B:AA:BB:CC:DD:EE:01");
  EXPECT_EQ(rows[1].values[0], "pairing ended");
  EXPECT_EQ(rows[3].values[0], "pairing ended");
  EXPECT_EQ(rows[4].label, "Nearby badges (3)");
  EXPECT_EQ(rows[5].parent, "nearby");
  EXPECT_EQ(rows[5].values[0], "10:20:30:40:50:60, paired until 2026-03-01");
  // The unusable "garbage" record must not attach to a badge that has no pairing of its own.
  EXPECT_EQ(rows[6].values[0], "");
  // A badge without an address still gets a row, with an identifier that ends after the prefix.
  EXPECT_EQ(rows[7].id, "badge:nearby:");
  // Without pairings nothing says paired.
  EXPECT_EQ(topology_rows(topology)[1].values[0], "");
  // A later record with the same key wins.
  const Json twice = {{{"key", "01eeddccbbaa"}, {"status", "ended"}}, {{"key", "01eeddccbbaa"}, {"status", "unused"}}};
  EXPECT_EQ(topology_rows(topology, twice)[1].values[0], "paired (ticket not used)");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
