/*
 * Runs the pin functions in the order a caller would: a made-up machine state gives targets, a
 * scripted lister locates them, and the resulting sections and lines are compared word for word.
 * The lister records its calls, so the tests can also check which channels were asked, in what
 * order, and that asking stops when it should. Nothing here uses a network. Some results are
 * compared as dumped text, which checks the order of the members as well as their values.
 */
#include "ui/settings_ui_pins.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace {

// Builds the two parts of the state that pinning reads. The version is free text, so a test can
// pass "x" or "1.2" to get a machine without an agent target.
Json machine(std::string durer, Json bridges) {
  return Json{{"durer", {{"version", std::move(durer)}}}, {"topology", {{"bridges", std::move(bridges)}}}};
}

// Replies by (kind, channel); a missing pair lists nothing. Records calls.
struct ScriptedLister {
  std::map<std::pair<std::string, std::string>, Json> replies;
  std::map<std::pair<std::string, std::string>, std::string> errors;
  std::vector<std::tuple<std::string, std::string, Json>> calls;

  // The returned function holds a pointer to this object, so the script must outlive every use of
  // it.
  Lister lister() {
    return [this](std::string_view kind, std::string_view channel, const Json& hw) {
      calls.emplace_back(std::string(kind), std::string(channel), hw);
      const std::pair<std::string, std::string> key{std::string(kind), std::string(channel)};
      // The call is recorded before this throw, so failed calls are counted too, and a scripted
      // error wins over a reply for the same pair.
      if (auto e = errors.find(key); e != errors.end()) throw std::runtime_error(e->second);
      auto r = replies.find(key);
      return r == replies.end() ? Json{{"releases", Json::array()}} : r->second;
    };
  }
};

Json listing(std::initializer_list<Json> rows) { return Json{{"releases", Json(rows)}}; }

// A leading zero is accepted. The third run may have four digits but not five, a superscript two
// is not an ASCII digit, and the number 1.5 fails as text with a single dot.
TEST(SettingsUiPins, LooksLikeRelease) {
  for (const Json& v : {Json("1.2.3"), Json("0.0.9999"), Json("10.0.1234"), Json("01.2.3")}) {
    EXPECT_TRUE(_looks_like_release(v)) << v.dump();
  }
  for (const Json& v : {Json("1.2.34567"), Json("1.2"), Json("1.2.3.4"), Json("1.2.x"), Json(" 1.2.3"), Json(nullptr),
                       Json(""), Json("1..2"), Json("1.4.2-beta"), Json("1.2.\xc2\xb2"), Json(1.5), Json("1.2.")}) {
    EXPECT_FALSE(_looks_like_release(v)) << v.dump();
  }
}

// No bridge in the first state is marked as served, and the first one listed is taken. Its
// hardware version 0 becomes 200. The bridge with present set to false adds nothing, so 0.1.0 is
// missing from the others.
TEST(SettingsUiPins, TargetsOfAgentAndServingBridge) {
  EXPECT_EQ(pin_targets(Json::object()), Json::object());
  // "1.2" has one dot too few, so even an installed agent gives no target.
  EXPECT_EQ(pin_targets(machine("1.2", Json::array())), Json::object());

  const Json state = machine("1.0.5", {{{"fw_version", "2.0.1"}, {"hw_version_integer", 0}},
                                       {{"fw_version", "1.9.0"}},
                                       {{"fw_version", "2.0.1"}},
                                       {{"device_id", "no firmware"}},
                                       {{"fw_version", "0.1.0"}, {"present", false}},
                                       {{"fw_version", "1.9.0"}}});
  const Json targets = pin_targets(state);
  EXPECT_EQ(targets.dump(),
            R"({"durer":{"version":"1.0.5","hw":null},"fw":{"version":"2.0.1","hw":200,"others":["1.9.0","unknown"]}})");

  // A served bridge listed second serves; an equal entry elsewhere is another bridge.
  const Json twin = machine("x", {{{"fw_version", "1.4.0"}, {"hw_version_integer", 300}},
                                  {{"fw_version", "1.4.0"}, {"hw_version_integer", 300}, {"served", true}}});
  // Both bridges run 1.4.0, so `others` is an empty list but still there. "x" is no release, so
  // the agent target is missing.
  EXPECT_EQ(pin_targets(twin), (Json{{"fw", {{"version", "1.4.0"}, {"hw", 300}, {"others", Json::array()}}}}));
}

TEST(SettingsUiPins, LocateTakesTheFirstChannelThatListsTheVersion) {
  ScriptedLister script;
  script.errors[{"durer", "STABLE"}] = "Nothing is published there (404)";
  script.replies[{"durer", "BETA"}] = listing({"1.0.5", {{"version", "1.0.4"}}, {{"version", "1.0.5.0"}}});
  // ALPHA lists the version too, but it must not be asked once BETA has matched.
  script.replies[{"durer", "ALPHA"}] = listing({{{"version", "1.0.5"}}});
  script.replies[{"bridge", "STABLE"}] = listing({{{"version", "1.4.90"}}});
  const Json state = machine("1.0.5", {{{"fw_version", "1.4.90"}, {"hw_version_integer", 300}}});
  const Json located = locate_pins(state, script.lister());
  EXPECT_EQ(located["durer"],
            (Json{{"version", "1.0.5"},
                  {"channel", "BETA"},
                  {"url", update::channel_url("durer", "BETA")},
                  {"error", nullptr}}));
  EXPECT_EQ(located["fw"]["channel"], "STABLE");
  EXPECT_EQ(located["fw"]["url"], update::channel_url("bridge", "STABLE"));
  // Two calls for the agent, STABLE and BETA, and one for the firmware, found on STABLE straight
  // away.
  ASSERT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(script.calls[2], std::make_tuple(std::string("bridge"), std::string("STABLE"), Json(300)));
  // The agent has no hardware version, so its look-ups pass null.
  EXPECT_TRUE(std::get<2>(script.calls[0]).is_null());

  const Json pins = pin_updates(state, located);
  EXPECT_EQ(pins.dump(), "{\"durer_update_policy\":{\"mode\":\"pinned\",\"target_version\":\"1.0.5\",\"channel_url\":\"" +
                             update::channel_url("durer", "BETA") +
                             "\"},\"fw_policy\":{\"mode\":\"pinned\",\"target_version\":\"1.4.90\",\"channel_url\":\"" +
                             update::channel_url("bridge", "STABLE") + "\"}}");
  const auto lines = pin_lines(pins, located);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "- Durer: pinned to 1.0.5 on the BETA channel");
  EXPECT_EQ(lines[1],
            "- Bridge firmware: pinned to 1.4.90 on the STABLE channel. A bridge plugged in later with older firmware "
            "is updated to it.");
}

TEST(SettingsUiPins, FirstFailureIsRecordedForEveryLaterTargetWithoutFurtherCalls) {
  // An exception with empty text, which must be reported by its class name without the enclosing
  // scopes.
  struct Quiet : std::runtime_error {
    Quiet() : std::runtime_error("") {}
  };
  for (const bool silent : {false, true}) {
    int calls = 0;
    const Lister failing = [&](std::string_view, std::string_view, const Json&) -> Json {
      ++calls;
      if (silent) throw Quiet();
      throw std::runtime_error("pipe closed");
    };
    const Json state = machine("1.0.5", {{{"fw_version", "1.4.90"}}});
    const Json located = locate_pins(state, failing);
    const std::string error = silent ? "Quiet" : "pipe closed";
    // One call for two targets: the agent's STABLE look-up fails, its other channels are not
    // tried, and the firmware copies the error.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(located["durer"]["error"], error);
    EXPECT_EQ(located["fw"]["error"], error);
    EXPECT_TRUE(located["fw"]["channel"].is_null());
    const auto lines = pin_lines(pin_updates(state, located), located);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "- Bridge firmware: held at 1.4.90. The release channels could not be checked (" + error +
                            "), so updates are held at it instead of pinned.");
  }
}

// The scripted lister has no replies, so every channel answers with an empty list. Both sections
// end in a hold, but for different reasons: the agent's version is listed nowhere, and the
// firmware is never looked up because the bridges differ.
TEST(SettingsUiPins, DifferingBridgesAndUnlistedVersionsHold) {
  ScriptedLister script;
  const Json state = machine("1.0.5", {{{"fw_version", "2.0.1"}}, {{"fw_version", "1.9.0"}}});
  const Json located = locate_pins(state, script.lister());
  ASSERT_EQ(script.calls.size(), 3u);  // STABLE, BETA and ALPHA for the agent; none for the firmware
  EXPECT_EQ(located["fw"]["others"], Json::array({"1.9.0"}));
  const Json pins = pin_updates(state, located);
  // The sections look alike. Only the located data tells the two reasons apart, which is why
  // pin_lines takes both.
  EXPECT_EQ(pins, (Json{{"durer_update_policy", {{"mode", "hold"}}}, {"fw_policy", {{"mode", "hold"}}}}));
  const auto lines = pin_lines(pins, located);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "- Durer: held at 1.0.5. No release channel keeps 1.0.5 (STABLE, BETA and ALPHA do not list it, and DEV "
            "keeps only its newest build), so updates are held at it instead of pinned.");
  EXPECT_EQ(lines[1],
            "- Bridge firmware: held at what each bridge runs. The bridges on this machine run different firmware "
            "(2.0.1 and 1.9.0). A pin applies to every bridge here and would flash an older one up to 2.0.1, so "
            "updates are held instead of pinned.");
}

TEST(SettingsUiPins, UpdatesWithoutOrWithStaleLocationsHold) {
  const Json state = machine("1.0.5", Json::array());
  // Without locations the agent still gets a section, a hold, while the firmware gets none because
  // there is no bridge.
  EXPECT_EQ(pin_updates(state), (Json{{"durer_update_policy", {{"mode", "hold"}}}}));
  // The url alone would allow a pin, but it was found for 1.0.4 and the machine runs 1.0.5.
  const Json stale = {{"durer", {{"version", "1.0.4"}, {"url", "https://h/Durer/STABLE/"}}}};
  EXPECT_EQ(pin_updates(state, stale)["durer_update_policy"], (Json{{"mode", "hold"}}));
  EXPECT_EQ(pin_lines(pin_updates(state)),
            std::vector<std::string>{"- Durer: held at the installed version. Its release channel was not checked, "
                                     "so updates are held at it instead of pinned."});
  // A url that belongs to no known channel is worded as the default channel.
  EXPECT_EQ(pin_lines(Json{{"durer_update_policy", {{"mode", "pinned"}, {"target_version", "1.0.5"},
                                                     {"channel_url", "https://h.example/own/"}}}}),
            std::vector<std::string>{"- Durer: pinned to 1.0.5 on the default channel"});
}

TEST(SettingsUiPins, DocumentReplacesPinSectionsWhole) {
  Json state = machine("1.0.5", Json::array());
  // The old pin carries members that a hold lacks, one of them unknown. All must be gone
  // afterwards, while bridge_settings must stay.
  state["registry"]["local"]["overlay"] = {
      {"fw_policy", {{"mode", "pinned"}, {"target_version", "1.4.0"}, {"channel_url", "u"}, {"odd", 1}}},
      {"bridge_settings", {{"rssi_connect_threshold", -50}}}};
  const Json before = state;
  const Json document = pin_document(state, Json{{"fw_policy", {{"mode", "hold"}}}});
  EXPECT_EQ(document, (Json{{"fw_policy", {{"mode", "hold"}}}, {"bridge_settings", {{"rssi_connect_threshold", -50}}}}));
  // Building the document must leave the caller's state as it was.
  EXPECT_EQ(state, before);
  // Null pins count as no sections, so the machine's own overlay comes back as it is.
  EXPECT_EQ(pin_document(state, nullptr), state["registry"]["local"]["overlay"]);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
