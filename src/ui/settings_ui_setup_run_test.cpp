/*
 * Takes the set-up run through its stages with hand-built state documents: the press, the answer,
 * the end of the removal job, the save and the closing box. The run record links the stages, so
 * several tests pass one record from call to call, and the order of those calls matters. Longer
 * texts are either spelled out in full or built with setup_report and setup_blocked, which ties
 * the boxes to the same wording.
 */
#include "ui/settings_ui_setup_run.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace {

const Preset& smartcard() { return *find_preset("smartcard"); }

// The smartcard preset saved and in force, updates pinned, no old provider.
Json settled_state() {
  Json state;
  state["effective"] = SMARTCARD_PRESET();
  state["effective"]["durer_update_policy"] = {{"mode", "pinned"}, {"target_version", "1.0.5"}};
  // A hold is enough for updates to count as settled: the "nothing left" case expects no pin step
  // although the firmware is held and not pinned to a version.
  state["effective"]["fw_policy"] = {{"mode", "hold"}};
  state["registry"] = {{"local", {{"overlay", SMARTCARD_PRESET()}}}};
  state["system"] = {{"legacy_cp", {{"present", false}, {"files", Json::array()}}}};
  state["durer"] = {{"version", "1.0.5"}};
  return state;
}

// Everything left: an old provider, no preset, an agent to pin.
Json fresh_state() {
  // There is no "effective", "registry" or "topology" here, so the tests that use this state also
  // cover documents lacking those sections.
  Json state;
  state["system"] = {{"legacy_cp", {{"present", true}, {"summary", "CP2 provider"}}}};
  state["durer"] = {{"version", "1.0.5"}};
  return state;
}

TEST(SetupRun, PressGuardsAndPhases) {
  core::logging::ScopedCapture quiet("");
  Json blocked = settled_state();
  // The preset stays saved and in effect; the policy overlay alone must be enough to turn the
  // press into a refusal.
  blocked["registry"]["policy"]["overlay"] = {{"credential_provider", {{"credprov_enabled", false}}}};
  Json only_legacy = settled_state();
  only_legacy["system"]["legacy_cp"] = {{"present", true}};
  // The rows follow the order in which setup_press makes its checks. The busy row uses a state
  // with everything left to do, which shows that busy wins over the plan.
  const struct {
    const char* name;
    Json state;
    bool busy;
    SetupPhase next;
    std::optional<SetupBox> box;
  } cases[] = {
      {"busy", fresh_state(), true, SetupPhase::idle, SetupBox{false, std::string(SETUP_JOB_RUNNING)}},
      {"nothing left", settled_state(), false, SetupPhase::idle, SetupBox{false, "Nothing is left to do here."}},
      {"blocked", blocked, false, SetupPhase::idle,
       SetupBox{true,
                setup_report({}, false, std::nullopt, *setup_blocked(blocked, smartcard()) + " Nothing was changed.")}},
      {"removal only", only_legacy, false, SetupPhase::asking, std::nullopt},
      {"with a pin", fresh_state(), false, SetupPhase::looking_up, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SetupPress press = setup_press(c.state, smartcard(), c.busy);
    EXPECT_EQ(press.next, c.next);
    EXPECT_EQ(press.box, c.box);
  }
  // Picks the blocked row by its position, so this index has to follow if rows are moved. The
  // assertion guards the dereference on the next line.
  ASSERT_TRUE(cases[2].box);
  EXPECT_EQ(cases[2].box->text.rfind("Set up stopped: ", 0), 0u);
  // The same plan gives idle or removing depending on the answer; without a removal step a yes
  // goes directly to saving.
  EXPECT_EQ(setup_answered(false, {"remove_legacy", "pin"}), SetupPhase::idle);
  EXPECT_EQ(setup_answered(true, {"remove_legacy", "pin"}), SetupPhase::removing);
  EXPECT_EQ(setup_answered(true, {"preset"}), SetupPhase::saving);
}

TEST(SetupRun, RunRecordAndRemovalEnds) {
  Json run = setup_run_record(smartcard(), {"remove_legacy", "preset", "pin"}, nullptr);
  EXPECT_EQ(run, Json::parse(R"({"method": "smartcard", "done": [], "restart": false, "located": null,
                                 "steps": ["preset", "pin"]})"));
  // A copy takes the failing endings, so that `run` is still fresh for the successful one further
  // down.
  Json failed = run;
  // An empty error string counts as no reason given, hence "unknown error" in the text.
  auto box = setup_removal_ended(failed, Json{{"state", "failed"}, {"error", ""}});
  ASSERT_TRUE(box);
  EXPECT_TRUE(box->error);
  EXPECT_EQ(box->text,
            "Set up stopped: removing the old credential provider failed: unknown error. Nothing after it was run; "
            "the removal's log is on the Install updates tab.");
  box = setup_removal_ended(failed, Json{{"state", "failed"}, {"error", "still registered"}});
  EXPECT_NE(box->text.find("failed: still registered. Nothing"), std::string::npos);
  // Two failures in a row have added nothing to the done list.
  EXPECT_EQ(failed["done"], Json::array());

  // No box means that the run goes on; the done line and the restart flag are then read from the
  // record.
  ASSERT_FALSE(setup_removal_ended(run, Json{{"state", "succeeded"}, {"result", {{"reboot_needed", true}}}}));
  EXPECT_EQ(run["done"], Json::array({"Removed the old credential provider."}));
  EXPECT_EQ(run["restart"], true);
  // The stop box puts the reason first, then what was done, then the restart sentence, the last
  // two coming from the record.
  EXPECT_EQ(setup_stopped(run, "pipe gone").text,
            "Set up stopped: pipe gone\n\nDone before it stopped:\n- Removed the old credential provider.\n\n" +
                std::string(RESTART_TO_FINISH));
}

TEST(SetupRun, SaveWritesOneWholeDocument) {
  core::logging::ScopedCapture quiet("");
  Json st = fresh_state();
  // The three saved sections meet different fates: credential_provider is merged with the preset,
  // durer_update_policy is replaced by the pin, and unrelated passes through unchanged.
  st["registry"]["local"]["overlay"] = {
      {"credential_provider", {{"credprov_max_tiles", 3}}},
      {"durer_update_policy", {{"mode", "latest"}, {"channel_url", "https://old.example/"}}},
      {"unrelated", {{"k", 1}}}};
  // An empty bridge list is a known topology without a bridge, which is what brings the third done
  // line below.
  st["topology"] = {{"bridges", Json::array()}};
  const std::string beta = update::channel_url("durer", "BETA");
  const Json located = {{"durer", {{"version", "1.0.5"}, {"channel", "BETA"}, {"url", beta}, {"error", nullptr}}}};
  // No removal in this plan, so the record starts with an empty done list and restart false, and
  // the final text says that no restart is needed.
  Json run = setup_run_record(smartcard(), {"preset", "pin"}, located);
  const SetupSave save = setup_save(run, st);
  ASSERT_FALSE(save.blocked);
  EXPECT_EQ(save.document["durer_update_policy"],
            (Json{{"mode", "pinned"}, {"target_version", "1.0.5"}, {"channel_url", beta}}));
  EXPECT_EQ(save.document["credential_provider"]["credprov_max_tiles"], 3);  // merged, not replaced
  EXPECT_EQ(save.document["credential_provider"]["credprov_logon_method"], "smartcard");
  EXPECT_EQ(save.document["unrelated"], (Json{{"k", 1}}));
  EXPECT_EQ(save.settle, preset_settle(st, smartcard()));
  // One line for the preset, one for the agent's pin and one for the missing bridge.
  ASSERT_EQ(save.lines.size(), 3u);
  EXPECT_EQ(save.lines[0],
            "Saved the smartcard sign-in preset on this machine (HKLM\\SOFTWARE\\Talvenor\\Durer). It survives a "
            "restart and needs no QDM.");
  EXPECT_EQ(save.lines[2], PIN_ONLY_DURER);  // a topology without a bridge
  const SetupBox done = setup_finished(run, save);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.text.rfind("This PC is set up:\n- Saved the smartcard", 0), 0u);
  EXPECT_NE(done.text.find("Windows does not need a restart."), std::string::npos);

  // A held agent drops the old channel address; without a topology no bridge line.
  st.erase("topology");
  // With null for `located` there is no release to pin to, so the agent is held. The comparison
  // covers the whole section, so a left-over channel_url would fail it. Without a preset step
  // there is no settle sentence either.
  const SetupSave held = setup_save(setup_run_record(smartcard(), {"pin"}, nullptr), st);
  EXPECT_EQ(held.document["durer_update_policy"], (Json{{"mode", "hold"}}));
  EXPECT_EQ(held.lines.size(), 1u);
  EXPECT_FALSE(held.settle);

  // Only a removal: nothing to write, and the report says what the job did.
  Json removal = setup_run_record(smartcard(), {"remove_legacy"}, nullptr);
  // A null result is accepted and leaves the restart flag false.
  ASSERT_FALSE(setup_removal_ended(removal, Json{{"state", "succeeded"}, {"result", nullptr}}));
  // The record's steps are empty once the removal is filtered out, so the document stays null,
  // which tells the caller to write nothing. The closing box still lists the removal, because that
  // line is in the record.
  const SetupSave nothing = setup_save(removal, st);
  EXPECT_TRUE(nothing.document.is_null());
  EXPECT_EQ(setup_finished(removal, nothing).text,
            "This PC is set up:\n- Removed the old credential provider.\n\nWindows does not need a restart.");
}

TEST(SetupRun, SaveBlockedByAHigherLayer) {
  core::logging::ScopedCapture quiet("");
  Json st = fresh_state();
  st["registry"]["policy"]["overlay"] = {{"credential_provider", {{"credprov_enabled", false}}}};
  Json run = setup_run_record(smartcard(), {"remove_legacy", "preset"}, nullptr);
  // The job here has no "result" at all, and the removal still counts as done.
  ASSERT_FALSE(setup_removal_ended(run, Json{{"state", "succeeded"}}));
  const SetupSave save = setup_save(run, st);
  ASSERT_TRUE(save.blocked);
  EXPECT_TRUE(save.blocked->error);
  EXPECT_EQ(save.blocked->text, setup_report({"Removed the old credential provider."}, false, std::nullopt,
                                             *setup_blocked(st, smartcard())));
  // The press adds this sentence to its refusal, but here the old provider is already gone, so the
  // box of the save must not claim it.
  EXPECT_EQ(save.blocked->text.find("Nothing was changed"), std::string::npos);
}

TEST(SetupRun, DetailWrapAtScaleOne) {
  // The last two rows sit on either side of the floor: 453 - 250 - 4 = 199 gives no wrap, 454 -
  // 250 - 4 = 200 is just enough. Width 1 stands for a row that is not laid out yet.
  const struct {
    int width, x, reserve;
    std::optional<int> wrap;
  } cases[] = {
      {800, 250, 50 + 20, 476},    {800, 250, 0, 546}, {1, 0, 0, std::nullopt},
      {453, 250, 0, std::nullopt}, {454, 250, 0, 200},  // 199 and 200
  };
  // The width is printed on failure to show which row it was.
  for (const auto& c : cases) EXPECT_EQ(detail_wrap(c.width, c.x, c.reserve, 4, 200), c.wrap) << c.width;
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
