/*
 * Checks how release lists, held as JSON rows with a version text, turn into dropdown choices,
 * update hints, recommendations and short error reasons. The first tests pass hand-built lists
 * straight to the listing functions. The later ones use a fixture that sets up a fake registry and
 * one permitted update host, then fetch through scripted listers, so both the resulting lists and
 * the order of the requests can be compared. Expected texts are written out in full, so a change
 * of wording in the code under test also needs a change here.
 */
#include "ui/settings_ui_releases.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <tuple>

#include "bridge/bridge_fw_trust.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace {

// Builds rows holding nothing but a version, in the order given; that order matters because
// several functions settle ties by it.
Json rows(std::initializer_list<const char*> versions) {
  Json out = Json::array();
  for (const char* v : versions) out.push_back({{"version", v}});
  return out;
}

TEST(SettingsUiReleases, VersionChoicesLabelAgainstTheInstalledVersion) {
  EXPECT_EQ(version_choices(rows({"1.5.0", "1.4.81"}), "1.4.81"),
            (std::vector<Choice>{{"1.5.0", "1.5.0 (newer)"}, {"1.4.81", "1.4.81 (installed)"}}));
  // Without an installed version there is nothing to compare with, so the label is the bare
  // version.
  EXPECT_EQ(version_choices(rows({"1.5.0", "1.4.81"}), std::nullopt),
            (std::vector<Choice>{{"1.5.0", "1.5.0"}, {"1.4.81", "1.4.81"}}));
  // Missing trailing parts count as zero: "1.4" equals "1.4.0", and the choice keeps the text of
  // the row rather than that of the installed version.
  EXPECT_EQ(version_choices(rows({"1.4.0", "1.3.9"}), "1.4"),
            (std::vector<Choice>{{"1.4.0", "1.4.0 (installed)"}, {"1.3.9", "1.3.9 (older)"}}));
  // Rows without a version are left out; a null list has none.
  EXPECT_EQ(version_choices(Json{{{"version", ""}}, {{"version", nullptr}}, Json::object()}, "1.0").size(), 0u);
  // Null means an empty list, but a value of the wrong shape throws: a text, an array holding a
  // number, or a version that is itself a number.
  EXPECT_TRUE(version_choices(nullptr, "1.0").empty());
  for (const Json& bad : {Json("text"), Json{7}, Json{{{"version", 1.5}}}}) {
    EXPECT_THROW(version_choices(bad, "1.0"), std::invalid_argument) << bad.dump();
  }
}

TEST(SettingsUiReleases, NotRecommendedIsTheExactText) {
  // A build suffix and outer spaces do not hide the version, while a leading zero or a fourth part
  // makes it a different text, even where a numeric comparison would call the two equal.
  for (const Json& v : {Json("1.4.81"), Json("1.4.81+7"), Json(" 1.4.81 ")}) EXPECT_TRUE(_not_recommended(v)) << v;
  for (const Json& v : {Json("01.4.81"), Json("1.4.80"), Json(nullptr), Json("1.4.81.0")}) {
    EXPECT_FALSE(_not_recommended(v)) << v;
  }
}

TEST(SettingsUiReleases, BridgeChoicesOfTheRunningLine) {
  // The running line is 1.4, so 2.0.1 is counted in hidden instead of listed. The other rows keep
  // their order, and the preselected one is 1.4.82 because the newer 1.4.81 is not recommended.
  const BridgeChoices worked = bridge_version_choices(rows({"2.0.1", "1.4.81", "1.4.82", "1.4.79"}), "1.4.80");
  EXPECT_EQ(worked.choices, (std::vector<Choice>{{"1.4.81", "1.4.81 (newer) (not recommended)"},
                                                 {"1.4.82", "1.4.82 (newer)"},
                                                 {"1.4.79", "1.4.79 (older)"}}));
  EXPECT_EQ(worked.select, "1.4.82 (newer)");
  EXPECT_EQ(worked.hidden, 1);

  // With nothing newer to offer, the selection rests on the installed row, even though that row
  // carries the not recommended mark.
  const BridgeChoices placeholder = bridge_version_choices(rows({"1.4.81", "1.4.79"}), "1.4.81");
  EXPECT_EQ(placeholder.select, "1.4.81 (installed) (not recommended)");
  // An unknown installed version gives no line to filter by: nothing is hidden, and the selection
  // passes over the 1.4.81 row that comes first.
  const BridgeChoices unknown = bridge_version_choices(rows({"1.4.81", "2.0.0", "1.4.79"}), std::nullopt);
  EXPECT_EQ(unknown.select, "2.0.0");
  EXPECT_EQ(unknown.hidden, 0);
  EXPECT_EQ(bridge_version_choices(Json::array(), "1.4.80"), (BridgeChoices{{}, "", 0}));
}

// The bridge listings read each version once; what they show must be what comparing the texts
// row by row gives, over versions that read oddly (padding, builds, placeholders, pieces that
// are not numbers, shorter and longer keys, another line, spaces).
TEST(SettingsUiReleases, BridgeListingsAgreeWithComparingTheTextsRowByRow) {
  const std::vector<const char*> versions = {"1.4.80", "1.4.80.0", "1.4", " 1.4.81 ", "1.4.81+7", "1.4.$(BUILD)",
                                             "1.x.2",  "1.4.-3",   "01.4.9", "2.0.0", "1.4.90", "1.4.90.0",
                                             "1.4.85", "$(MAJOR).1", "1",     "1.4.79"};
  Json list = Json::array();
  for (const char* v : versions) list.push_back({{"version", v}});
  for (const char* installed : {"1.4.80", "1.4", "1.4.90", "01.4.80", "x.4", "1"}) {
    SCOPED_TRACE(installed);
    const Version current = std::string(installed);
    // When no line can be read from the installed text, line is empty; the loop below then hides
    // no row and leaves newest unset.
    const auto line = update::firmware_line(std::string_view(installed));
    std::vector<Choice> want;
    Version newest;
    int hidden = 0;
    for (const char* v : versions) {
      // Rows of another line are counted and skipped before any label is made, so they can never
      // become newest.
      if (line && update::firmware_line(std::string_view(v)) != line) {
        ++hidden;
        continue;
      }
      const int order = update::compare_versions(std::string_view(v), std::string_view(installed));
      const bool not_recommended = _not_recommended(Json(v));
      want.emplace_back(v, std::string(v) + (order == 0 ? " (installed)" : order > 0 ? " (newer)" : " (older)") +
                               (not_recommended ? " (not recommended)" : ""));
      if (line && order > 0 && !not_recommended &&
          (!newest || update::compare_versions(std::string_view(v), std::string_view(*newest)) > 0))
        newest = std::string(v);
    }
    const BridgeChoices got = bridge_version_choices(list, current);
    EXPECT_EQ(got.choices, want);
    EXPECT_EQ(got.hidden, hidden);
    // The same expectation covers the separate lookup, so the dropdown and the newest build cannot
    // drift apart unnoticed.
    EXPECT_EQ(newest_newer_bridge_build(list, current), newest);
  }
}

TEST(SettingsUiReleases, NewestNewerBuildAndWhereElse) {
  // No installed version, an installed version without a readable line, and a list whose one newer
  // build is not recommended each give no result.
  EXPECT_EQ(newest_newer_bridge_build(rows({"1.4.85"}), std::nullopt), std::nullopt);
  EXPECT_EQ(newest_newer_bridge_build(rows({"1.4.85"}), "x.4"), std::nullopt);
  EXPECT_EQ(newest_newer_bridge_build(rows({"1.4.81"}), "1.4.80"), std::nullopt);
  EXPECT_EQ(newest_newer_bridge_build(rows({"1.4.82", "2.0.0", "1.4.90", "1.4.90.0", "1.4.85"}), "1.4.80"), "1.4.90");

  // The same build on two channels is credited to BETA; ALPHA is named only when its build is
  // really higher, as 1.4.86 is in the next case.
  const Json both = {{"BETA", rows({"1.4.85"})}, {"ALPHA", rows({"1.4.85", "1.4.81"})}};
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", both),
            "Nothing newer on STABLE. Newest for this bridge: 1.4.85 on BETA.");
  const Json alpha_newer = {{"BETA", rows({"1.4.85"})}, {"ALPHA", rows({"1.4.86"})}};
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", alpha_newer),
            "Nothing newer on STABLE. Newest for this bridge: 1.4.86 on ALPHA.");
  // The list of the channel being viewed is ignored: STABLE holds 1.4.99 here, yet the hint says
  // nothing newer. ALPHA's 1.4.70 is older than the running 1.4.80.
  const Json nothing = {{"BETA", Json::array()}, {"ALPHA", rows({"1.4.70"})}, {"STABLE", rows({"1.4.99"})}};
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", nothing), "Nothing newer on STABLE, BETA or ALPHA.");
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", Json::object()), "Nothing newer on STABLE.");
  // A null list is a channel without an answer, so the hint does not claim to have looked there.
  // An empty list is an answer, and its channel is named.
  EXPECT_EQ(newer_elsewhere_hint("STABLE", "1.4.80", {{"BETA", nullptr}}), "Nothing newer on STABLE.");
  EXPECT_EQ(newer_elsewhere_hint("BETA", "1.4.80", {{"STABLE", Json::array()}}), "Nothing newer on BETA or STABLE.");
  const Json all = {{"STABLE", Json::array()}, {"BETA", Json::array()}, {"ALPHA", Json::array()}};
  EXPECT_EQ(newer_elsewhere_hint("DEV", "1.4.80", all), "Nothing newer on DEV, STABLE, BETA or ALPHA.");
  // The lists must be an object keyed by channel; an array is a caller's mistake and throws.
  EXPECT_THROW(newer_elsewhere_hint("STABLE", "1.4.80", Json::array()), std::invalid_argument);
}

Json hw_rows(std::initializer_list<std::pair<const char*, Json>> rows) {
  Json out = Json::array();
  for (const auto& [v, hws] : rows) {
    Json row = {{"version", v}};
    // A null leaves the hw_versions key out altogether, which stands for a build that states no
    // hardware limits.
    if (!hws.is_null()) row["hw_versions"] = hws;
    out.push_back(row);
  }
  return out;
}

// GoogleTest makes a new fixture object for each test, so the fake registry and the environment
// value last for one test only. Members are constructed before SetUp runs, so both are already in
// place when the source checks are installed.
class SettingsUiReleaseLists : public ::testing::Test {
 protected:
  void SetUp() override { bridge::install_firmware_source_checks(); }
  platform::TempRegistry hive_{true};
  talvenor::testing::ScopedEnv hosts_{"TALVENOR_DURER_UPDATE_HOSTS", "mirror.example.invalid"};
};

const std::string kOrg = "https://mirror.example.invalid/durer/prod/";

TEST_F(SettingsUiReleaseLists, ListerArgumentsAndParams) {
  std::vector<std::tuple<std::string, Version, Json, Version>> calls;
  // The inner callback takes the channel name and the address as separate arguments. The wrapper
  // fills one of them and leaves the other unset, depending on what the single channel text looks
  // like.
  const Lister lister = channel_lister([&](std::string_view kind, const Version& channel, const Json& hw, const Version& url) {
    calls.emplace_back(std::string(kind), channel, hw, url);
    return Json{{"ok", true}};
  });
  lister("durer", "BETA", nullptr);
  lister("bridge", "https://fw.example.invalid/fw/", 3);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(std::string("durer"), Version("BETA"), Json(nullptr), Version()));
  EXPECT_EQ(calls[1], std::make_tuple(std::string("bridge"), Version(), Json(3), Version("https://fw.example.invalid/fw/")));
  // Request parameters follow the same split: a name goes under channel, an address under
  // channel_url.
  EXPECT_EQ(channel_params("STABLE"), (Json{{"channel", "STABLE"}}));
  EXPECT_EQ(channel_params(kOrg), (Json{{"channel_url", kOrg}}));
}

TEST_F(SettingsUiReleaseLists, PolicyKeyVersionsAndDeviceBuilds) {
  // The lookup finds the organisation's address among the keys. It gives nothing without a kind,
  // for a null list, for a failure entry, for a standard channel's own address and for a host that
  // is not accepted.
  EXPECT_EQ(_policy_in(std::nullopt, {{kOrg, Json::array()}}), std::nullopt);
  EXPECT_EQ(_policy_in(std::string(""), {{kOrg, Json::array()}}), std::nullopt);
  EXPECT_EQ(_policy_in(std::string("durer"), nullptr), std::nullopt);
  EXPECT_EQ(_policy_in(std::string("durer"), {{kOrg, nullptr}}), std::nullopt);
  EXPECT_EQ(_policy_in(std::string("durer"), {{std::string(POLICY_FAILED), {{"channel", kOrg}}}}), std::nullopt);
  EXPECT_EQ(_policy_in(std::string("durer"), {{update::channel_url("durer", "STABLE"), Json::array()}}), std::nullopt);
  EXPECT_EQ(_policy_in(std::string("durer"), {{"https://refused.invalid/x/", Json::array()}}), std::nullopt);
  // Plain channel names among the keys are passed over, wherever they stand.
  EXPECT_EQ(_policy_in(std::string("durer"), {{"STABLE", Json::array()}, {kOrg, Json::array()}}), kOrg);

  // Rows that are not objects or have no version are stepped over. Matching is by value, not by
  // prefix: 1.5 finds 1.5.0, but 1.4.8 does not find 1.4.81.
  const Json listed = Json{{{"version", "1.5.0"}}, 7, Json::object(), {{"version", "1.4.81"}}};
  EXPECT_TRUE(_lists_version(listed, "1.4.81"));
  EXPECT_TRUE(_lists_version(listed, "1.5"));
  EXPECT_FALSE(_lists_version(listed, "1.4.8"));
  EXPECT_FALSE(_lists_version(nullptr, "1.5"));

  const Json builds = hw_rows({{"2.0.1", nullptr}, {"1.4.82", {2}}, {"1.4.81", nullptr}, {"1.4.83", {3, 4}}, {"1.4.84", nullptr}});
  EXPECT_EQ(_device_builds("bridge", "1.4.80", builds, 3), (std::vector<std::string>{"1.4.83", "1.4.84"}));
  // Unknown hardware switches the hardware filter off, so 1.4.82 comes back.
  EXPECT_EQ(_device_builds("bridge", "1.4.80", builds, nullptr), (std::vector<std::string>{"1.4.82", "1.4.83", "1.4.84"}));
  // A bridge without a known version gets no builds at all, whereas durer has neither the line nor
  // the hardware filter and keeps the five rows.
  EXPECT_TRUE(_device_builds("bridge", std::nullopt, builds, 3).empty());
  EXPECT_EQ(_device_builds("durer", std::nullopt, builds, 3).size(), 5u);

  // Parts compare as numbers, so 1.10 beats 1.2; on a tie the earlier text is returned.
  EXPECT_EQ(_newest({"1.2", "1.10"}), "1.10");
  EXPECT_EQ(_newest({"1.2", "1.2.0"}), "1.2");
  EXPECT_EQ(_newest({}), std::nullopt);
}

TEST_F(SettingsUiReleaseLists, RecommendationAndReleased) {
  // A missing, empty or blank installed version gives no recommendation, however high the listed
  // release is.
  for (const Version& unknown : {Version(), Version(""), Version("   ")}) {
    EXPECT_TRUE(recommend_update("durer", unknown, {{"STABLE", rows({"9.0.0"})}}).is_null());
  }
  EXPECT_TRUE(recommend_update("bridge", "x.4.0", {{"STABLE", rows({"9.0.0"})}}).is_null());
  EXPECT_TRUE(recommend_update("durer", "1.5.0", {{"STABLE", rows({"1.5.0", "1.4.0"})}}).is_null());
  // Equal versions go to STABLE; BETA is recommended only when it holds a higher one.
  EXPECT_EQ(recommend_update("durer", "1.4.0", {{"STABLE", rows({"1.5.0"})}, {"BETA", rows({"1.5.0"})}}),
            (Json{{"version", "1.5.0"}, {"channel", "STABLE"}}));
  EXPECT_EQ(recommend_update("durer", "1.4.0", {{"STABLE", rows({"1.5.0"})}, {"BETA", rows({"1.6.0"})}}),
            (Json{{"version", "1.6.0"}, {"channel", "BETA"}}));
  // An organisation list decides alone: 1.4.5 is recommended although STABLE has 1.9.0, and an
  // empty organisation list means no recommendation.
  EXPECT_EQ(recommend_update("durer", "1.4.0", {{kOrg, rows({"1.4.5"})}, {"STABLE", rows({"1.9.0"})}}),
            (Json{{"version", "1.4.5"}, {"channel", kOrg}}));
  EXPECT_TRUE(recommend_update("durer", "1.4.0", {{kOrg, Json::array()}, {"STABLE", rows({"1.9.0"})}}).is_null());
  EXPECT_THROW(recommend_update("durer", "1.4.0", Json::array()), std::invalid_argument);

  // A version found only on DEV does not count as released. One on the organisation's channel
  // counts only when the kind is passed, since the address cannot be recognised without it.
  EXPECT_FALSE(_released({{"DEV", rows({"3.0.0"})}}, "3.0.0"));
  EXPECT_TRUE(_released({{"ALPHA", rows({"3.0.0"})}}, "3.0.0"));
  EXPECT_TRUE(_released({{kOrg, rows({"3.0.0"})}}, "3.0.0", std::string("durer")));
  EXPECT_FALSE(_released({{kOrg, rows({"3.0.0"})}}, "3.0.0"));
}

// Replies by channel; errors by channel; records the channels asked.
struct Script {
  std::map<std::string, Json> replies;
  std::map<std::string, std::string> errors;
  std::vector<std::string> asked;
  // The returned function holds a pointer to this Script, so the Script must outlive it. It also
  // sees replies and errors that are changed later.
  Lister lister() {
    return [this](std::string_view kind, std::string_view channel, const Json&) -> Json {
      // The channel is noted before an error can be thrown, so a failed request still appears in
      // asked.
      asked.emplace_back(channel);
      // An error wins over a reply for the same channel, and a channel with neither answers with
      // an empty list rather than failing.
      if (auto e = errors.find(std::string(channel)); e != errors.end()) throw std::runtime_error(e->second);
      auto r = replies.find(std::string(channel));
      return r == replies.end() ? Json{{"releases", Json::array()}} : r->second;
    };
  }
};
Json reply(std::initializer_list<const char*> versions) { return Json{{"releases", rows(versions)}}; }
// Returns the keys as the object iterates them; the fetch checks depend on that being insertion
// order, as STABLE, BETA, ALPHA is not alphabetical.
std::vector<std::string> keys(const Json& lists) {
  std::vector<std::string> out;
  for (const auto& [k, v] : lists.items()) out.push_back(k);
  return out;
}

TEST_F(SettingsUiReleaseLists, FetchOrderStopsAndDev) {
  Script listed;
  listed.replies = {{"STABLE", reply({"1.5.0"})}};
  // The installed 1.5.0 is found on STABLE, so DEV is not asked.
  const FetchResult plain = fetch_update_lists("durer", nullptr, listed.lister(), "1.5.0");
  EXPECT_EQ(keys(plain.lists), (std::vector<std::string>{"STABLE", "BETA", "ALPHA"}));
  EXPECT_EQ(plain.error, std::nullopt);

  Script dev;
  dev.replies = {{"STABLE", reply({"1.5.0"})}, {"DEV", reply({"1.7.0"})}};
  // No listed channel has 1.6.0, which is what brings DEV in as a fourth request.
  EXPECT_EQ(keys(fetch_update_lists("durer", nullptr, dev.lister(), "1.6.0").lists),
            (std::vector<std::string>{"STABLE", "BETA", "ALPHA", "DEV"}));
  dev.errors = {{"DEV", "The agent did not answer."}};
  const FetchResult dev_down = fetch_update_lists("durer", nullptr, dev.lister(), "1.6.0");
  // DEV is optional: its failure leaves the key out and is not reported.
  EXPECT_FALSE(dev_down.lists.contains("DEV"));
  EXPECT_EQ(dev_down.error, std::nullopt);

  Script beta;
  beta.errors = {{"BETA", "The agent did not answer."}};
  // A failing standard channel ends the walk: STABLE is kept, the error is reported and ALPHA is
  // never asked.
  const FetchResult stopped = fetch_update_lists("durer", nullptr, beta.lister(), "1.0.0");
  EXPECT_EQ(keys(stopped.lists), (std::vector<std::string>{"STABLE"}));
  EXPECT_EQ(stopped.error, "The agent did not answer.");
  EXPECT_EQ(beta.asked, (std::vector<std::string>{"STABLE", "BETA"}));
  beta.asked.clear();
  // Once the organisation's channel has answered, even with an empty list, the same BETA failure
  // still ends the walk but is no longer an error.
  const FetchResult org = fetch_update_lists("durer", nullptr, beta.lister(), "1.0.0", kOrg);
  EXPECT_EQ(keys(org.lists), (std::vector<std::string>{kOrg, "STABLE"}));
  EXPECT_EQ(org.error, std::nullopt);

  Script down;
  down.errors = {{kOrg, "Request timed out"}};
  const FetchResult failed = fetch_update_lists("durer", nullptr, down.lister(), "1.0.0", kOrg);
  // A failed organisation channel is stored under the failure key instead of its address, and the
  // standard channels are still fetched.
  EXPECT_EQ(keys(failed.lists), (std::vector<std::string>{std::string(POLICY_FAILED), "STABLE", "BETA", "ALPHA", "DEV"}));
  EXPECT_EQ(failed.lists[std::string(POLICY_FAILED)],
            (Json{{"channel", kOrg},
                  {"reason", "the release server could not be reached. Check this PC's internet or proxy access"},
                  {"unreachable", true}}));
  // The 404 text counts as an answer: the address gets an empty list, not a failure entry.
  down.errors = {{kOrg, "Nothing is published there (x answered 404)."}};
  EXPECT_EQ(fetch_update_lists("durer", nullptr, down.lister(), "1.0.0", kOrg).lists[kOrg], Json::array());
  // A split phrase: the flag reads the raw text, the reason the collapsed one.
  down.errors = {{kOrg, "timed\nout? no: timed  out"}};
  const Json split = fetch_update_lists("durer", nullptr, down.lister(), "1.0.0", kOrg).lists[std::string(POLICY_FAILED)];
  // The raw text has a line break in one place and two spaces in the other, so "timed out" appears
  // only after the spaces are collapsed.
  EXPECT_EQ(split["unreachable"], false);

  // A channel name, a refused address and a standard channel's own address are not organisation
  // channels, so the walk starts at STABLE as usual.
  for (const std::string& skipped : {std::string("STABLE"), std::string("https://refused.invalid/x/"),
                                     update::channel_url("durer", "BETA")}) {
    Script s;
    fetch_update_lists("durer", nullptr, s.lister(), "1.0.0", skipped);
    EXPECT_EQ(s.asked.front(), "STABLE") << skipped;
  }
  Script bad_line;
  fetch_update_lists("bridge", nullptr, bad_line.lister(), "x.1");
  // DEV is left out for a bridge whose line cannot be read, although x.1 is on none of the lists.
  EXPECT_EQ(bad_line.asked, (std::vector<std::string>{"STABLE", "BETA", "ALPHA"}));

  struct Silent : std::runtime_error {
    Silent() : std::runtime_error("") {}
  };
  const FetchResult unnamed = fetch_update_lists("durer", nullptr, [](std::string_view, std::string_view, const Json&) -> Json {
    throw Silent();
  });
  EXPECT_EQ(unnamed.error, "Silent");  // a standard channel's failure: its type name for no text
  // The organisation's channel failing without a text is "no answer", not a type name.
  const FetchResult org_silent = fetch_update_lists(
      "durer", nullptr,
      [&](std::string_view, std::string_view channel, const Json&) -> Json {
        if (channel == kOrg) throw Silent();
        return Json{{"releases", Json::array()}};
      },
      "1.0.0", kOrg);
  EXPECT_EQ(org_silent.lists[std::string(POLICY_FAILED)],
            (Json{{"channel", kOrg}, {"reason", "no answer"}, {"unreachable", false}}));
}

TEST_F(SettingsUiReleaseLists, ErrorReasons) {
  EXPECT_EQ(update_error_reason(""), "no answer");
  EXPECT_EQ(update_error_reason(" \n\t "), "no answer");
  // Letter case does not matter when a network failure is recognised; the whole text is replaced,
  // not extended.
  EXPECT_EQ(update_error_reason("The CONNECTION was reset"),
            "the release server could not be reached. Check this PC's internet or proxy access");
  EXPECT_EQ(update_error_reason("The firmware database is not a list of packages."),
            "The firmware database is not a list of packages");
  // The closing full stop goes, and so does the part from the Detail paragraph on.
  EXPECT_EQ(update_error_reason("The agent did not answer.\n\nDetail: none here"), "The agent did not answer");
  const std::string words140(140, 'a');
  // 140 characters is the longest text that passes unchanged.
  EXPECT_EQ(update_error_reason(words140), words140);
  // The two spaces collapse to one, so the cut at 137 characters ends on a space; that space is
  // dropped before the dots, giving 139 characters.
  std::string long200 = std::string(136, 'b') + "  " + std::string(62, 'c');
  EXPECT_EQ(update_error_reason(long200), std::string(136, 'b') + "...");
  EXPECT_EQ(update_error_reason(std::string(200, 'd')), std::string(137, 'd') + "...");
  const std::string accents(150, 'x');
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "\xc3\xa9";
  // The limit counts characters, not bytes: each one here takes two bytes, so 137 of them are 274
  // bytes and no character is split.
  EXPECT_EQ(update_error_reason(wide), wide.substr(0, 137 * 2) + "...");
  EXPECT_EQ(update_error_reason(std::string(1 << 20, 'e')).size(), 140u);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
