/*
 * Checks the text and equality of a Check, and which bridges of a topology count as present and as
 * served. Bridges are compared by address and not by value, since callers receive pointers into
 * their own document.
 */
#include "ui/settings_ui_check.h"

#include <gtest/gtest.h>

namespace talvenor::ui::settings_ui {
namespace {

TEST(SettingsUiCheck, RecordAndTextForm) {
  const Check plain("warn", "Bridge mode");
  EXPECT_EQ(plain.detail, "");
  EXPECT_FALSE(plain.action);
  const Check fix("bad", "Updates", "Not pinned.", "pin");
  EXPECT_EQ(fix.text(), "Check(bad, Updates: Not pinned.)");
  EXPECT_EQ(fix.action, "pin");
  // The action is missing from the text but takes part in equality.
  EXPECT_NE(fix, Check("bad", "Updates", "Not pinned."));
}

TEST(SettingsUiCheck, PresentAndServedBridges) {
  // The cases run from no topology at all to bridges that are all unplugged. "served but
  // unplugged" covers two rules: the served mark does not help an absent bridge, and a `present`
  // of 0 is not false.
  struct Case {
    const char* name;
    Json topology;
    std::vector<int> present;  // indexes into bridges
    int served;                // -1: none
  } cases[] = {
      {"no topology", nullptr, {}, -1},
      {"no bridges", Json::object(), {}, -1},
      {"null bridges", {{"bridges", nullptr}}, {}, -1},
      {"unknown presence counts", {{"bridges", {{{"id", 0}}, {{"id", 1}, {"present", nullptr}}}}}, {0, 1}, 0},
      {"served second", {{"bridges", {{{"id", 0}}, {{"id", 1}, {"served", true}}}}}, {0, 1}, 1},
      {"served but unplugged",
       {{"bridges", {{{"id", 0}, {"served", true}, {"present", false}}, {{"id", 1}, {"present", 0}}}}},
       {1},
       1},
      {"all unplugged", {{"bridges", {{{"present", false}, {"served", true}}}}}, {}, -1},
  };
  for (const auto& c : cases) {
    const auto present = _present_bridges(c.topology);
    ASSERT_EQ(present.size(), c.present.size()) << c.name;
    for (std::size_t i = 0; i < present.size(); ++i) EXPECT_EQ(present[i], &c.topology["bridges"][c.present[i]]);
    const Json* served = _served_bridge(c.topology);
    if (c.served < 0) {
      EXPECT_EQ(served, nullptr) << c.name;
    } else {
      EXPECT_EQ(served, &c.topology["bridges"][c.served]) << c.name;
    }
  }
}

TEST(SettingsUiCheck, ServedIsTheEntryItselfNotAnEqualOne) {
  // Both entries have equal contents, so only their addresses can show that the first was
  // returned.
  const Json topology = {{"bridges", {{{"fw_version", "1.0.0"}}, {{"fw_version", "1.0.0"}}}}};
  EXPECT_EQ(_served_bridge(topology), &topology["bridges"][0]);
  EXPECT_NE(_served_bridge(topology), &topology["bridges"][1]);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
