/*
 * Checks the filters, the reporting policy and the per-bridge collector against a fake clock, so
 * windows, recheck intervals and sample ages are stepped exactly and without sleeping. The policy
 * fixture feeds settings through a getter that counts its calls, which lets tests tell an answer
 * that was remembered from one that was read anew. The collector fixture puts a collector on top
 * of such a policy; tests change `settings`, move the clock, feed observations and look at the
 * frames that come out.
 */
#include "bridge/adv_other.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/clock_fake.h"
#include "core/logging_fake.h"

namespace talvenor::bridge::adv_other {
namespace {

using namespace std::chrono_literals;

// Catches std::invalid_argument, the base of RegexError, so one helper serves argument and pattern
// errors. The fixed text for "nothing thrown" makes a missing error show up as a plain mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------- filters

TEST(AdvOtherFilter, CompileRulesAndMessages) {
  for (const Json& none : {Json(nullptr), Json(""), Json(" \t\n")}) EXPECT_EQ(compile_filter(none, "name_regex"), nullptr);
  const std::string p200(200, 'a');
  // The surrounding blanks do not count towards the limit: 204 characters go in, 200 remain after
  // trimming.
  EXPECT_NE(compile_filter("  " + p200 + "  ", "name_regex"), nullptr);
  EXPECT_EQ(error_of([&] { Filter f(p200 + "a"); }), "name_regex is longer than 200 characters");
  // Characters, not bytes: 200 two-byte letters pass.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  EXPECT_NE(compile_filter(wide, "x"), nullptr);
  EXPECT_EQ(error_of([] { Filter f(Json(5)); }), "name_regex must be a string");
  EXPECT_EQ(error_of([] { Filter f(nullptr, Json::array()); }), "data_regex must be a string");
  // Both patterns are bad; the name pattern is the one reported.
  const std::string bad = error_of([] { Filter f("(", "("); });
  EXPECT_EQ(bad.rfind("name_regex is not a valid regular expression: ", 0), 0u) << bad;
  EXPECT_GT(bad.size(), std::string("name_regex is not a valid regular expression: ").size());
  EXPECT_THROW(Filter("(a|aa)*$\\1"), RegexError);  // back-references are refused
  // The trimmed text is what describe() shows, and an absent pattern shows as an empty string, not
  // null.
  const Filter d("  abc  ");
  EXPECT_EQ(d.describe().dump(), R"({"name_regex":"abc","data_regex":""})");
}

TEST(AdvOtherFilter, Matching) {
  struct Case {
    const char* name_re;
    const char* data_re;
    const char* name;
    const char* short_name;
    const char* data;
    bool want;
  };
  // Static and named because the table keeps a bare pointer to its characters. With (a|aa)* a
  // backtracking matcher could try a huge number of splits of 5000 letters; RE2 matches in time
  // linear in the text.
  static const std::string long_a(5000, 'a');
  const Case cases[] = {
      {nullptr, nullptr, "", "", "", true},
      {"^Tag", nullptr, "", "Tag 7", "", true},
      {"^Tag", nullptr, "Phone", "", "", false},
      {"^Tag", nullptr, "", "", "4C00", false},
      {nullptr, "4C00", "", "", "1AFF4C000215", true},
      {nullptr, "4c00", "", "", "1AFF4C000215", false},
      {nullptr, "(?i)4c00", "", "", "1AFF4C000215", true},
      {nullptr, "4C00", "x", "", "", false},
      {"Tag", "4C00", "Tag", "", "FFFF", false},
      {"Tag", "4C00", "Tag", "", "4C00", true},
      {"(a|aa)*$", nullptr, long_a.c_str(), "", "", true},
  };
  for (const auto& c : cases) {
    // Null pointers are turned into a JSON null by hand, since a string must not be built from a
    // null char pointer.
    const Filter f(c.name_re ? Json(c.name_re) : Json(nullptr), c.data_re ? Json(c.data_re) : Json(nullptr));
    EXPECT_EQ(f.matches(c.name, c.short_name, c.data), c.want) << (c.name_re ? c.name_re : "-") << " / " << c.name;
  }
}

// ---------------------------------------------------------------- policy

struct PolicyFixture : ::testing::Test {
  // The policy holds a reference to the clock and its getter reads `settings` and `reads`, so
  // these are declared before it and destroyed after it.
  core::FakeClock clock;
  Json settings = Json::object();
  int reads = 0;
  OtherDevicesPolicy policy{[this]() -> std::optional<Json> {
                              ++reads;
                              return settings;
                            },
                            &clock};
};

TEST_F(PolicyFixture, StateWithoutSettingsAndWithAWindow) {
  // No getter at all is allowed: reporting is then off until a window is opened.
  OtherDevicesPolicy bare(nullptr, &clock);
  EXPECT_EQ(bare.state().dump(),
            R"({"active":false,"source":null,"window_until":null,"setting_on":false,"setting_error":null,"name_regex":"","data_regex":""})");
  const Json st = bare.open_window(60);
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["source"], "window");
  EXPECT_DOUBLE_EQ(st["window_until"].get<double>(), clock.time() + 60);
  EXPECT_EQ(st["name_regex"], "");
}

TEST_F(PolicyFixture, SettingTruthRule) {
  // Text is compared without regard to case or surrounding blanks. The number 1 is off although
  // the text "1" is on.
  const std::vector<std::pair<Json, bool>> cases = {
      {true, true}, {"yes ", true}, {"1", true}, {" ON", true}, {"True", true},
      {1, false},   {"enabled", false}, {false, false}, {nullptr, false}};
  for (const auto& [v, on] : cases) {
    settings = {{"adv_report_other", v}};
    EXPECT_EQ(policy.active(), on) << v;
    EXPECT_EQ(policy.state()["setting_on"], on);
  }
}

TEST_F(PolicyFixture, InvalidSettingFilterWarnsOnceAndWindowStillReports) {
  core::logging::ScopedCapture cap("talvenor_durer.adv_other");
  settings = {{"adv_report_other", true}, {"adv_other_name_regex", "("}};
  // Three reads of the same bad setting give the same error each time but a single log record.
  for (int i = 0; i < 3; ++i) {
    const Json st = policy.state();
    EXPECT_EQ(st["active"], false);
    EXPECT_EQ(st["source"], nullptr);
    EXPECT_EQ(st["setting_error"].get<std::string>().rfind("name_regex is not a valid regular expression: ", 0), 0u);
  }
  EXPECT_EQ(cap.records().size(), 1u);
  // An open window without filters of its own reports every device.
  const Json w = policy.open_window(30);
  EXPECT_EQ(w["active"], true);
  EXPECT_EQ(w["name_regex"], "");
  // Closes the window, so that the next state can only come from the setting, whose pattern is now
  // valid.
  policy.open_window(0);
  settings["adv_other_name_regex"] = "abc";
  EXPECT_EQ(policy.state()["source"], "setting");
  // Off with the same invalid filter: the error shows, nothing is logged.
  cap.clear();
  // The changed on/off value makes this a new setting, so the silence comes from reporting being
  // off and not from an earlier warning.
  settings = {{"adv_report_other", false}, {"adv_other_name_regex", "("}};
  EXPECT_FALSE(policy.state()["setting_error"].is_null());
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST_F(PolicyFixture, OpenWindowArgumentsAndReplacement) {
  // A JSON true is refused as not being a number. NaN fails every comparison, so the range check
  // has to be written such that it is rejected as well.
  const std::vector<std::pair<Json, std::string>> bad = {
      {true, "seconds must be a number"},
      {"60", "seconds must be a number"},
      {nullptr, "seconds must be a number"},
      {-1, "seconds must be between 0 and 3600"},
      {3601, "seconds must be between 0 and 3600"},
      {std::nan(""), "seconds must be between 0 and 3600"},
      {INFINITY, "seconds must be between 0 and 3600"}};
  for (const auto& [v, msg] : bad) EXPECT_EQ(error_of([&, &v = v] { policy.open_window(v); }), msg);
  // Fractions are accepted, and 3600 itself is still in range.
  EXPECT_NO_THROW(policy.open_window(0.5));
  EXPECT_NO_THROW(policy.open_window(3600));
  // A bad pattern with 0 raises and the open window stays.
  EXPECT_THROW(policy.open_window(0, "("), RegexError);
  // The 3600-second window from above is still open, although the refused call asked for 0.
  EXPECT_TRUE(policy.active());
  // Empty pattern: explicit, so every device passes although the setting filters.
  settings = {{"adv_report_other", false}, {"adv_other_name_regex", "abc"}};
  EXPECT_EQ(policy.open_window(120, "")["name_regex"], "");
  // With no pattern given, the window takes the setting's filter even though the setting itself is
  // off.
  EXPECT_EQ(policy.open_window(120)["name_regex"], "abc");
  policy.open_window(600);
  // The later call replaces the end instead of extending it: 60 seconds count from now, not the
  // earlier 600.
  policy.open_window(60);
  clock.advance(59s);
  EXPECT_TRUE(policy.active());
  clock.advance(1s);  // an end equal to the clock reading closes it
  EXPECT_FALSE(policy.active());
  EXPECT_TRUE(policy.state()["window_until"].is_null());
}

TEST_F(PolicyFixture, WallClockSetBackDoesNotExtendTheWindow) {
  policy.open_window(60);
  // Moves only the wall time. A window end kept in wall time would now lie six hours and a minute
  // ahead.
  clock.set_time(clock.time() - 6 * 3600);  // the system time goes back six hours
  clock.advance(61s);
  EXPECT_FALSE(policy.active());
}

TEST_F(PolicyFixture, SettingsAreRebuiltOnlyWhenTheyChangeAndResetKeepsTheGetter) {
  settings = {{"adv_report_other", "on"}, {"adv_other_data_regex", "4C"}};
  EXPECT_EQ(policy.state()["data_regex"], "4C");
  policy.open_window(10);
  policy.reset_for_testing();
  // An open window would give "window" as the source. "setting" shows that the reset closed it and
  // that the getter is still in place.
  EXPECT_EQ(policy.state()["source"], "setting");
  // A getter that throws counts as reporting off; the exception does not reach the caller.
  policy.set_settings_source([]() -> std::optional<Json> { throw std::runtime_error("cache gone"); });
  EXPECT_FALSE(policy.active());
}

TEST_F(PolicyFixture, HotPathLooksAgainAtOffSettingsOnlyAfterTheRecheckInterval) {
  settings = {{"adv_report_other", false}};
  struct Step {
    std::chrono::milliseconds advance;
    Json set;  // null: unchanged
    bool window;
    bool want_active;
    int want_reads;  // in total, after the step
  };
  // The first read is at 0 ms. At 1999 ms its answer still stands, at 2000 ms the settings are
  // read again. The switch to on happens just after that read, so it is seen only at 4000 ms. From
  // then on every question reads, which is why switching off shows without any advance.
  const std::vector<Step> steps = {
      {0ms, nullptr, false, false, 1},      // the first question reads
      {0ms, nullptr, false, false, 1},      // asked again at once: the answer stands
      {1999ms, nullptr, false, false, 1},   // still inside the interval
      {1ms, nullptr, false, false, 2},      // the interval passed: read again
      {0ms, {{"adv_report_other", true}}, false, false, 2},  // switched on: seen after the interval
      {2000ms, nullptr, false, true, 3},
      {0ms, nullptr, false, true, 4},       // while on, every question reads
      {0ms, {{"adv_report_other", false}}, false, false, 5},  // switched off: seen at once
      {0ms, nullptr, true, true, 6},        // a window opens: seen at once
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    clock.advance(s.advance);
    if (!s.set.is_null()) settings = s.set;
    if (s.window) policy.open_window(60);
    EXPECT_EQ(policy.current_filter() != nullptr, s.want_active) << "step " << i;
    // In the window step the total goes from 5 to 7: one read by open_window and one by
    // current_filter. Taking off the first leaves the 6 in the table.
    EXPECT_EQ(reads - (s.window ? 1 : 0), s.want_reads) << "step " << i;  // open_window reads for its answer
  }
  // The state record always reads.
  policy.open_window(0);
  const int before = reads;
  policy.state();
  policy.state();
  // Reporting is off and the clock stands still, yet both calls read: the recheck interval spares
  // only current_filter().
  EXPECT_EQ(reads, before + 2);
}

// ---------------------------------------------------------------- collector

struct CollectorFixture : ::testing::Test {
  // The collector refers to the policy and the clock, so it comes last here and is destroyed
  // first.
  core::FakeClock clock;
  Json settings = {{"adv_report_other", true}};
  OtherDevicesPolicy policy{[this]() -> std::optional<Json> { return settings; }, &clock};
  OtherDevicesCollector col{"BR1", &policy, &clock};
};

TEST_F(CollectorFixture, ObserveRemembersIdentityAndFilters) {
  EXPECT_FALSE(col.observe("", -50));
  EXPECT_FALSE(col.observe("AA", std::nullopt));
  EXPECT_EQ(col.observed(), 0u);
  // An RSSI of 0 and an address type of 0 are real values, not missing ones. The name and the data
  // are longer than NAME_CUT and DATA_CUT.
  EXPECT_TRUE(col.observe("AA", 0, {.addr_type = 0, .name = std::string(300, 'n'), .data = std::string(40, '\x4C')}));
  // Carries no identity at all; the row below still shows the name, type and data of the first
  // call.
  EXPECT_TRUE(col.observe("AA", -40));
  const Json f = *col.frame();
  const Json& row = f["devices"][0];
  EXPECT_EQ(row["addr_type"], 0);
  EXPECT_EQ(row["name"].get<std::string>().size(), 248u);
  std::string hex62;
  // 31 bytes are kept out of 40, two hex digits each, which makes 62 characters.
  for (int i = 0; i < 31; ++i) hex62 += "4C";
  EXPECT_EQ(row["data_hex"], hex62);
  EXPECT_EQ(row["count"], 2);
  EXPECT_EQ(row["rssi_last"], -40);
  // A new name filter that the remembered name fails drops the device.
  settings["adv_other_name_regex"] = "^phone";
  // This call brings no name, so the filter is tried on the remembered one. Failing it also
  // removes the samples taken before.
  EXPECT_FALSE(col.observe("AA", -41));
  EXPECT_EQ(col.tracked(), 0u);
  // Reporting off empties both tables.
  settings = {{"adv_report_other", false}};
  // Turning reporting off clears the tables on the next observation, with no frame needed.
  EXPECT_FALSE(col.observe("BB", -41));
  EXPECT_EQ(col.remembered(), 0u);
}

TEST_F(CollectorFixture, FramesSpacingWindowsAndClosing) {
  EXPECT_TRUE(col.frame());  // the first active frame comes at once, even empty
  col.observe("AA", -60);
  col.observe("AA", -61);
  clock.advance(1900ms);
  EXPECT_FALSE(col.frame());
  // Exactly 2 seconds since the last frame is enough.
  clock.advance(100ms);
  const Json f = *col.frame();
  EXPECT_EQ(f["devices"][0]["rssi_mean"], -60.5);
  // The sum of -60 and -61, kept unrounded under a private key.
  EXPECT_EQ(f["_rssi_sums"]["AA"], -121);
  EXPECT_FALSE(public_frame(f).contains("_rssi_sums"));
  // public_frame() works on a copy; the frame passed in keeps its private keys.
  EXPECT_TRUE(f.contains("_rssi_sums"));
  // A sample exactly 30 s old stays; older ones go, and so does the device.
  clock.advance(28s);
  EXPECT_EQ((*col.frame())["devices"][0]["count"], 2);
  // The samples are now 32.001 s old, and enough time has passed since the last frame for a new
  // one.
  clock.advance(2001ms);
  EXPECT_EQ((*col.frame())["device_count"], 0);
  settings = {{"adv_report_other", false}};
  // The closing frame does not wait for the publish interval: the clock has not moved since the
  // last frame. It comes once, and then there is nothing until reporting is on again.
  const Json closing = *col.frame();
  EXPECT_EQ(closing["active"], false);
  EXPECT_FALSE(closing.contains("_rssi_sums"));
  EXPECT_FALSE(col.frame());
}

TEST_F(CollectorFixture, WallClockSetBackDoesNotStallFrames) {
  ASSERT_TRUE(col.frame());
  // If the spacing were measured in wall time, no frame would come for three hours.
  clock.set_time(clock.time() - 3 * 3600);
  clock.advance(2s);
  EXPECT_TRUE(col.frame());
}

TEST_F(CollectorFixture, FramesWhileReportingIsOffBuildNothingAndSpareTheSettings) {
  int reads = 0;
  policy.set_settings_source([&]() -> std::optional<Json> {
    ++reads;
    return Json{{"adv_report_other", false}};
  });
  // The 40 questions fall between 0 and 975 ms, all within the recheck interval of the first read.
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(col.frame());
    clock.advance(25ms);  // a second of monitor cycles
  }
  EXPECT_EQ(reads, 1);
  // Now 2 seconds after the first read, so the settings are read a second time.
  clock.advance(1s);
  EXPECT_FALSE(col.frame());
  EXPECT_EQ(reads, 2);
}

TEST_F(CollectorFixture, RowsCapOrderAndMeans) {
  // The RSSI values run from -100 to -91, and each tenth device (D9, D19, ...) has the strongest.
  for (int i = 0; i < 70; ++i) col.observe("D" + std::to_string(i), -100 + (i % 10));
  col.observe("M", -70);
  col.observe("M", -71);
  col.observe("M", -71);
  const Json f = *col.frame();
  EXPECT_EQ(f["device_count"], 64);
  // 71 devices are tracked and 64 fit into a frame, which leaves 7.
  EXPECT_EQ(f["truncated"], 7);
  EXPECT_EQ(f["devices"][0]["mac"], "M");
  // -212 / 3 is -70.666..., rounded to one decimal.
  EXPECT_EQ(f["devices"][0]["rssi_mean"], -70.7);
  EXPECT_EQ(f["devices"][1]["mac"], "D9");  // equal RSSI keeps insertion order
  EXPECT_EQ(f["devices"][2]["mac"], "D19");
  EXPECT_EQ(col.reported(), 64u);
}

TEST_F(CollectorFixture, TablesStayBounded) {
  // One sample more than MAX_SAMPLES_PER_DEVICE for a single device.
  for (int i = 0; i < 257; ++i) col.observe("S", -50 - (i == 0 ? 20 : 0));
  // Rotating addresses: at most 1024 devices, 4096 remembered addresses.
  for (int i = 0; i < 6000; ++i) {
    // The 6000 steps take 6 seconds, far less than the 30 a sample lives, so the bounds must hold
    // by eviction and not by ageing.
    clock.advance(1ms);
    col.observe("R" + std::to_string(i), -80);
    EXPECT_LE(col.tracked(), MAX_TRACKED);
    EXPECT_LE(col.remembered(), MAX_META);
  }
  const Json f = *col.frame();
  // The table is full: 64 rows in the frame and 960 counted as truncated.
  EXPECT_EQ(f["truncated"].get<int>() + f["device_count"].get<int>(), 1024);
}

TEST_F(CollectorFixture, EvictsTheDeviceHeardLeastRecently) {
  // D1 and D2 are the strongest, so a frame would list them first.
  for (int i = 0; i < 1024; ++i) col.observe("D" + std::to_string(i), i == 1 || i == 2 ? -10 : -50);
  clock.advance(1s);
  col.observe("D0", -50);  // heard again: D1 is now the oldest
  // The table already holds 1024 devices, so this one pushes out D1.
  col.observe("NEW", -50);
  EXPECT_EQ(col.tracked(), 1024u);
  col.observe("ANOTHER", -50);  // evicts D2 next
  const Json f = *col.frame();
  // Being heard again saves D0 from eviction but does not move it in the list: among equal RSSI
  // values it still comes first.
  EXPECT_EQ(f["devices"][0]["mac"], "D0");
  const std::string all = f["_rssi_sums"].dump();
  // The quotes keep D10 or D100 from matching. At -10 both devices would be among the strongest
  // rows, so their absence means eviction and not the row limit.
  EXPECT_EQ(all.find("\"D1\""), std::string::npos);
  EXPECT_EQ(all.find("\"D2\""), std::string::npos);
}

}  // namespace
}  // namespace talvenor::bridge::adv_other
