/*
 * Checks the policy card as a plain value, with no window: cards are built from layer JSON or
 * patched by the fixture, moved by change, unlock and reset, and read back through the paint, the
 * doubt line and the version-list helpers. The hidden rows and the form are tested as two sides of
 * one state: a change writes the form into the rows, a reset takes both back. Many tests set card
 * fields directly to reach a condition, so they cover the functions one at a time rather than a
 * whole window session.
 */
#include "ui/settings_ui_policy_card.h"

#include <gtest/gtest.h>

#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "ui/ui_theme.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace {

using testing::ScopedEnv;
// Most tests run on D. F comes in where the sections differ, as in the mode a reset falls back to
// or the hardware version sent with a version request.
const std::string D = "durer_update_policy";
const std::string F = "fw_policy";

// Expected addresses come from the catalogue, so the tests keep no copy of them. The catalogue
// name "durer" is not the section key in D.
std::string durer_url(const char* channel) { return update::channel_url("durer", channel); }

// Texts go in exactly as given, spaces included, so any trimming seen in a row was done by the
// card.
Json form(std::string mode, std::string version = "", std::string channel = "STABLE", std::string custom = "") {
  return Json{{"mode", mode}, {"version", version}, {"channel", channel}, {"custom_url", custom}};
}

// The mode row is unticked yet holds "latest". That lets a test tell a row left alone, or unticked
// with its text kept, from one cleared to {false, ""}.
PolicyRows unticked() {
  return {{"mode", {false, "latest"}}, {"target_version", {false, ""}}, {"channel_url", {false, ""}}};
}

// A temporary hive and cleared host variables, so the allow-lists behind the notes are known.
class PolicyCard : public ::testing::Test {
 protected:
  // Builds from an empty state and then overwrites the layer facts, so a test can ask for any mix
  // of locks without writing the JSON for it; the source word stays "default". Both lock fields
  // are set alike, as make_card leaves them, because a reset after an unlock has to find the first
  // lock again.
  CardState card(std::set<std::string> gpo, bool qdm_locked, bool own = false) {
    CardState c = make_card(Json::object(), D, std::nullopt, unticked());
    c.gpo = std::move(gpo);
    c.qdm_locked = c.qdm_locked0 = qdm_locked;
    c.own = own;
    return c;
  }
  // gtest makes a new fixture for each test, so these members are set up before the body runs and
  // torn down after it in reverse order.
  platform::TempRegistry hive_{true};
  ScopedEnv durer_hosts_{"TALVENOR_DURER_UPDATE_HOSTS", std::nullopt};
  ScopedEnv fw_hosts_{"TALVENOR_FIRMWARE_HOSTS", std::nullopt};
};

TEST_F(PolicyCard, FactsFromTheLayers) {
  Json console = Json::object();
  console["qdm"][D] = {{"mode", "latest"}};
  const CardState held = make_card(console, D, "1.0.690", unticked());
  EXPECT_EQ(held.source, "qdm");
  EXPECT_TRUE(held.qdm_locked);
  EXPECT_TRUE(held.qdm_locked0);
  EXPECT_FALSE(held.own);
  // At the start the current and first copies agree; the first copies are what a reset without own
  // policy goes back to.
  EXPECT_EQ(held.rows0, unticked());
  EXPECT_EQ(held.form, held.form0);

  Json mine = console;  // this machine states a key: no longer held by the console
  mine["registry"]["local"]["overlay"][D] = {{"target_version", "1.0.690"}};
  // A null value does not count as set: this overlay names two keys, yet gpo ends up with mode
  // alone.
  mine["registry"]["policy"]["overlay"][D] = {{"mode", "pinned"}, {"channel_url", nullptr}};
  const CardState own = make_card(mine, D, std::nullopt, unticked());
  EXPECT_TRUE(own.own);
  EXPECT_FALSE(own.qdm_locked);
  EXPECT_EQ(own.gpo, (std::set<std::string>{"mode"}));

  Json session = Json::object();
  // A session override makes the card own its policy just as a local registry value does, here
  // with no registry layer at all.
  session["overrides"]["overrides"][D] = {{"mode", "hold"}};
  EXPECT_TRUE(make_card(session, D, std::nullopt, unticked()).own);
  EXPECT_EQ(make_card(session, D, std::nullopt, unticked()).source, "session");
}

// The two lookups are not exact inverses. A code without a label, such as NIGHTLY, is shown as the
// custom label, and reading that label back gives CUSTOM.
TEST_F(PolicyCard, ChannelLabelsAndCodes) {
  EXPECT_EQ(channel_code("DEV - newest build only"), "DEV");
  EXPECT_EQ(channel_code("Custom address..."), "CUSTOM");
  EXPECT_EQ(channel_code("anything"), "CUSTOM");
  EXPECT_EQ(channel_label("BETA"), "BETA - beta testing");
  EXPECT_EQ(channel_label("NIGHTLY"), "Custom address...");
  EXPECT_EQ(channel_label("CUSTOM"), "Custom address...");
  // The mode alone decides which keys count as visible: pilot has no use for a version, hold needs
  // neither version nor channel, and pinned uses all three.
  EXPECT_EQ(visible_keys(form("pilot")), (std::vector<std::string>{"mode", "channel_url"}));
  EXPECT_EQ(visible_keys(form("hold")), (std::vector<std::string>{"mode"}));
  EXPECT_EQ(visible_keys(form("pinned")).size(), 3u);
}

// Change and unlock over the Group Policy key sets, with and without the console lock.
TEST_F(PolicyCard, ChangeAndUnlockOverGroupPolicyKeySets) {
  const std::vector<std::set<std::string>> sets = {
      {}, {"mode"}, {"mode", "channel_url"}, {"mode", "target_version", "channel_url"}};
  // The spaces around the version are deliberate: the row must end up with "1.0.690".
  const Json pinned = form("pinned", " 1.0.690 ", "BETA");
  for (const auto& gpo : sets) {
    for (bool qdm : {false, true}) {
      SCOPED_TRACE(::testing::Message() << gpo.size() << " gpo keys, qdm " << qdm);
      CardState c = card(gpo, qdm);
      for (const auto& [key, on] : card_locks(c)) EXPECT_EQ(on, gpo.count(key) > 0 || qdm) << key;

      // There are three policy keys, so a Group Policy set of three leaves nothing to edit; the
      // console lock does the same whatever the set. With one key free the change is accepted.
      const bool all_locked = gpo.size() == 3 || qdm;
      EXPECT_EQ(card_changed(c, pinned), !all_locked);
      EXPECT_EQ(c.edited, !all_locked);
      if (all_locked) {
        EXPECT_EQ(c.rows, unticked());
      }
      CardState u = card(gpo, qdm);
      // Unlocking lifts the console lock but not Group Policy. With all three keys in gpo the call
      // still returns false, although qdm_locked has been cleared.
      EXPECT_EQ(unlock_card(u, pinned), gpo.size() != 3);
      EXPECT_FALSE(u.qdm_locked);
      for (CardState* after : {&c, &u}) {
        if (!after->edited) continue;
        const std::map<std::string, RowPair> want = {{"mode", {true, "pinned"}},
                                                     {"target_version", {true, "1.0.690"}},
                                                     {"channel_url", {true, durer_url("BETA")}}};
        // A key set by Group Policy keeps its first row even though the form carried another value
        // for it; the free keys take theirs from the form.
        for (const auto& [key, row] : after->rows) {
          EXPECT_EQ(row, gpo.count(key) ? unticked().at(key) : want.at(key)) << key;
        }
        EXPECT_FALSE(after->reset);
      }
    }
  }
}

// The typed version stays in the form while the mode moves from pinned to latest, and its row must
// still be cleared, or a version the mode ignores would remain ticked. Hold unticks the channel
// row in the same way.
TEST_F(PolicyCard, ChangesDropWhatTheModeDoesNotUse) {
  CardState c = card({}, false);
  // While the filling flag is up, a change is ignored and the card does not become edited.
  c.filling = true;
  EXPECT_FALSE(card_changed(c, form("hold")));
  EXPECT_FALSE(c.edited);
  c.filling = false;
  ASSERT_TRUE(card_changed(c, form("pinned", "1.0.690", "STABLE")));
  EXPECT_TRUE(c.rows["target_version"].ticked);
  ASSERT_TRUE(card_changed(c, form("latest", "1.0.690", "STABLE")));
  EXPECT_EQ(c.rows["target_version"], (RowPair{false, ""}));
  EXPECT_EQ(c.rows["channel_url"], (RowPair{true, durer_url("STABLE")}));
  ASSERT_TRUE(card_changed(c, form("hold", "1.0.690")));
  EXPECT_EQ(c.rows["mode"], (RowPair{true, "hold"}));
  EXPECT_FALSE(c.rows["channel_url"].ticked);
  // A version of nothing but spaces counts as empty, so its row is cleared and not ticked, even in
  // pinned mode.
  ASSERT_TRUE(card_changed(c, form("pinned", "   ")));
  EXPECT_EQ(c.rows["target_version"], (RowPair{false, ""}));
}

// The unlock comes first so that the reset has a lifted lock to restore. Afterwards the rows, form
// and lock match the first build and no edit is pending.
TEST_F(PolicyCard, ResetWithoutOwnPolicyRestoresTheBuild) {
  CardState c = card({"mode"}, true);
  ASSERT_TRUE(unlock_card(c, form("pinned", "1.0.690")));
  c.rows["mode"] = {true, "x"};  // even a Group Policy row goes back
  const Json filled = reset_card(c, Json::object());
  EXPECT_EQ(filled, c.form0);
  EXPECT_EQ(c.rows, c.rows0);
  EXPECT_FALSE(c.edited);
  EXPECT_FALSE(c.reset);
  EXPECT_TRUE(c.qdm_locked);
}

// With own policy, a reset means dropping those values: the form shows what the other layers or
// the defaults give, and the card stays edited with reset set, because the removal is itself a
// pending change.
TEST_F(PolicyCard, ResetWithOwnPolicyShowsWhatIsInherited) {
  Json st = Json::object();
  st["registry"]["local"]["overlay"][D] = {{"mode", "hold"}};
  CardState c = make_card(st, D, "1.0.690", unticked());
  ASSERT_TRUE(c.own);
  c.rows["mode"] = {true, "hold"};
  Json filled = reset_card(c, st);
  EXPECT_EQ(filled["mode"], "latest");
  EXPECT_EQ(filled["channel"], "STABLE");
  EXPECT_EQ(c.rows["mode"], (RowPair{false, "hold"}));  // unticked, text kept
  EXPECT_TRUE(c.edited);
  EXPECT_TRUE(c.reset);
  EXPECT_FALSE(c.qdm_locked);

  // The own flag was fixed when the card was made, so passing an empty state to the reset still
  // takes the inherited path. With no layer left, firmware falls back to hold where D falls back
  // to latest.
  CardState fw =
      make_card(Json{{"registry", {{"local", {{"overlay", {{F, {{"mode", "latest"}}}}}}}}}}, F, "1.4.92", unticked());
  EXPECT_EQ(reset_card(fw, Json::object())["mode"], "hold");

  // The console states only what Group Policy also sets: not console-held afterwards.
  Json both = st;
  both["qdm"][D] = {{"mode", "pinned"}};
  both["registry"]["policy"]["overlay"][D] = {{"mode", "latest"}};
  CardState g = make_card(both, D, std::nullopt, unticked());
  filled = reset_card(g, both);
  EXPECT_EQ(filled["mode"], "latest");
  EXPECT_FALSE(g.qdm_locked);
  // Now the console states a key that Group Policy does not, so the reset leaves the card held by
  // the console again.
  both["qdm"][D]["target_version"] = "1.0.1";
  CardState q = make_card(both, D, std::nullopt, unticked());
  reset_card(q, both);
  EXPECT_TRUE(q.qdm_locked);
  q.qdm_locked = false;
  // A further change after a reset makes it an ordinary edit, so the reset flag must drop.
  EXPECT_TRUE(card_changed(q, form("hold")));
  EXPECT_FALSE(q.reset);
}

// The cases fill this by position, and it has runs of neighbouring bools: a field moved or added
// in the middle can still compile while shifting the expectations.
struct PaintCase {
  const char* name;
  std::set<std::string> gpo;
  bool qdm, edited, own, reset;
  Json form;
  std::string pill;
  bool reset_shown;
  std::vector<LockLine> locks;
  bool mode_disabled, version_disabled, channel_disabled;
  bool version_shown, channel_row, custom_entry;
  std::size_t notes;
};

// The pill reads "edited" for an edited card and the source word otherwise. Reset is offered when
// the card is edited or has own values, unless a reset is already pending. A lock disables its
// control even when the mode hides it, but a hidden key gets no lock line.
TEST_F(PolicyCard, PaintConditions) {
  const Json pinned = form("pinned", "1.0.690", "STABLE");
  // takeover is true on the console's lines and false on Group Policy's, matching unlock_card,
  // which can lift the console lock alone.
  const LockLine qdm_only{"Read-only here - change it in QDM.", true};
  const LockLine gpo_read_only{"Read-only here - change it in Group Policy.", false};
  // Compare the second and third cases, which have the same locks. In latest mode the visible keys
  // are mode and channel, both set by Group Policy, so the console is not mentioned. Pinned adds
  // the version, held by the console alone, and a second line appears.
  const std::vector<PaintCase> cases = {
      {"console held",
       {},
       true,
       false,
       false,
       false,
       form("latest"),
       "default",
       false,
       {qdm_only},
       true,
       true,
       true,
       false,
       true,
       false,
       0},
      {"every shown key by Group Policy",
       {"mode", "channel_url"},
       true,
       false,
       false,
       false,
       form("latest"),
       "default",
       false,
       {gpo_read_only},
       true,
       true,
       true,
       false,
       true,
       false,
       0},
      {"Group Policy mode and channel, console the rest",
       {"mode", "channel_url"},
       true,
       false,
       false,
       false,
       pinned,
       "default",
       false,
       {{"Group Policy sets the mode and channel - change them in Group Policy.", false},
        {"The rest is set by QDM - change it in QDM.", true}},
       true,
       true,
       true,
       true,
       true,
       false,
       0},
      {"Group Policy version hidden by the mode",
       {"target_version"},
       false,
       true,
       false,
       false,
       form("latest"),
       "edited",
       true,
       {},
       false,
       true,
       false,
       false,
       true,
       false,
       0},
      {"Group Policy version shown",
       {"target_version"},
       false,
       true,
       false,
       false,
       pinned,
       "edited",
       true,
       {{"Group Policy sets the version - change it in Group Policy.", false}},
       false,
       true,
       false,
       true,
       true,
       false,
       0},
      {"own values",
       {},
       false,
       false,
       true,
       false,
       form("hold"),
       "default",
       true,
       {},
       false,
       false,
       false,
       false,
       false,
       false,
       0},
      {"reset pending",
       {},
       false,
       true,
       true,
       true,
       form("latest"),
       "edited",
       false,
       {},
       false,
       false,
       false,
       false,
       true,
       false,
       0},
      {"custom",
       {},
       false,
       true,
       false,
       false,
       form("latest", "", "CUSTOM", ""),
       "edited",
       true,
       {},
       false,
       false,
       false,
       false,
       true,
       true,
       1},
      {"DEV pinned",
       {},
       false,
       true,
       false,
       false,
       form("pinned", "1.0.690", "DEV"),
       "edited",
       true,
       {},
       false,
       false,
       false,
       true,
       true,
       false,
       1},
  };
  for (const PaintCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    // The fields are set directly because card_changed would refuse the fully locked cases.
    CardState c = card(pc.gpo, pc.qdm, pc.own);
    c.edited = pc.edited;
    c.reset = pc.reset;
    c.form = pc.form;
    c.summary = "Follows the newest build";
    // Both channels list 1.0.690, so a pinned case gets no note about a missing version; the notes
    // counted come from the empty custom address and from pinning to DEV.
    const VersionCache versions = {{{D, "STABLE"}, std::vector<std::string>{"1.0.690"}},
                                   {{D, "DEV"}, std::vector<std::string>{"1.0.690"}}};
    const PolicyCardPaint p = paint_card(c, Json::object(), versions);
    EXPECT_EQ(p.pill, pc.pill);
    EXPECT_EQ(p.reset_shown, pc.reset_shown);
    EXPECT_EQ(p.summary, pc.edited ? "Now: Follows the newest build" : "Follows the newest build");
    EXPECT_EQ(p.preview.has_value(), pc.edited);
    EXPECT_EQ(p.locks, pc.locks);
    EXPECT_EQ(p.mode_disabled, pc.mode_disabled);
    EXPECT_EQ(p.version_disabled, pc.version_disabled);
    EXPECT_EQ(p.channel_disabled, pc.channel_disabled);
    EXPECT_EQ(p.custom_disabled, pc.channel_disabled);
    EXPECT_EQ(p.version_shown, pc.version_shown);
    EXPECT_EQ(p.channel_row, pc.channel_row);
    EXPECT_EQ(p.custom_entry, pc.custom_entry);
    EXPECT_EQ(p.notes.size(), pc.notes);
    EXPECT_FALSE(p.fetch);  // every pair asked is cached
  }
}

// Both texts are set at once to show which one wins: the refusal when the channel is locked, the
// reason for holding when it is free. The reason is also reworded, with "pinned" and
// "target_version" turned into plain words.
TEST_F(PolicyCard, WarningLineRefusedAddressOnLockedAndUnlockedChannel) {
  for (bool locked : {false, true}) {
    CardState c = card(locked ? std::set<std::string>{"channel_url"} : std::set<std::string>{}, false);
    c.refused = "Refused: not this host.";
    c.why = "the policy says pinned but names no target_version";
    const PolicyCardPaint p = paint_card(c, Json::object(), {});
    ASSERT_TRUE(p.warning);
    if (locked) {
      EXPECT_EQ(*p.warning, std::make_pair(std::string("Refused: not this host."), std::string(ui_theme::DANGER)));
    } else {
      EXPECT_EQ(p.warning->first, "Held because the policy says stay on one version but names no version.");
      EXPECT_EQ(p.warning->second, ui_theme::WARN);
    }
  }
  EXPECT_FALSE(paint_card(card({}, false), Json::object(), {}).warning);
}

TEST_F(PolicyCard, VersionListsInThePaint) {
  CardState c = card({}, false);
  c.edited = true;
  c.form = form("pinned", "1.0.690", "BETA");
  // No cache entry means not asked yet: the paint requests the list and meanwhile gives the
  // version box an empty one, which differs from leaving version_values unset.
  PolicyCardPaint p = paint_card(c, Json::object(), {});
  EXPECT_TRUE(p.fetch);
  EXPECT_EQ(p.version_values, std::vector<std::string>{});

  VersionCache versions{{{D, "BETA"}, std::vector<std::string>{"1.0.700", "1.0.695"}}};
  p = paint_card(c, Json::object(), versions);
  EXPECT_FALSE(p.fetch);
  EXPECT_EQ(p.version_values, (std::vector<std::string>{"1.0.700", "1.0.695"}));
  ASSERT_TRUE(p.preview);
  EXPECT_NE(p.preview->find(" - but BETA does not list 1.0.690, so nothing installs."), std::string::npos)
      << *p.preview;
  ASSERT_FALSE(p.notes.empty());
  EXPECT_EQ(p.notes.back().second, ui_theme::WARN);

  // An empty list is an answer, that nothing is published, and earns a note; the failed entry
  // further down says nothing about the channel.
  versions[{D, "BETA"}] = std::vector<std::string>{};
  p = paint_card(c, Json::object(), versions);
  EXPECT_EQ(p.notes.back().first, "Nothing is published on BETA, so this PC finds no version there to install.");

  versions[{D, "BETA"}] = std::nullopt;  // failed: no list, no note, no new request
  p = paint_card(c, Json::object(), versions);
  EXPECT_FALSE(p.fetch);
  EXPECT_TRUE(p.notes.empty());
  EXPECT_EQ(p.preview->find(" - but"), std::string::npos);

  // The cache is empty here, so it is the custom channel that prevents the request, and the
  // version box's list is left untouched.
  c.form = form("pinned", "1.0.690", "CUSTOM", "https://releases.talvenor.invalid/x/");
  p = paint_card(c, Json::object(), {});
  EXPECT_FALSE(p.fetch);
  EXPECT_FALSE(p.version_values);
}

TEST_F(PolicyCard, DoubtsAndGate) {
  CardState fw = make_card(Json::object(), F, std::nullopt, unticked());
  fw.edited = true;
  fw.form = form("pinned", " ", "CUSTOM", "http://x.example/");
  // A doubt needs a setting that the mode uses: an empty version is fine under hold but not under
  // pinned, and DEV is questioned when pinned but not when followed.
  const struct {
    Json form;
    std::optional<std::string> doubt;
  } cases[] = {
      {form("hold", ""), std::nullopt},
      {form("pinned", " "),
       "Bridge firmware: Type the version to stay on, for example 1.4.92. Without one, nothing "
       "updates."},
      {form("pinned", "v2"),
       "Bridge firmware: v2 is not a release version number such as 1.4.92. Until it is one, "
       "nothing updates."},
      {form("latest", "", "CUSTOM", "http://x.example/"),
       "Bridge firmware: Refused: updates are only fetched over https://."},
      {form("pinned", "1.4.92", "DEV"),
       "Bridge firmware: DEV keeps only its newest build: the next DEV build "
       "replaces it. Never pin to DEV."},
      {form("latest", "", "DEV"), std::nullopt},
  };
  for (const auto& c : cases) {
    fw.form = c.form;
    EXPECT_EQ(card_doubt(fw), c.doubt) << c.form.dump();
  }
  // This form would raise the missing-version doubt. It is silenced in turn by Group Policy
  // setting the version, by a pending reset and by the card not being edited; each cause is undone
  // before the next, so none hides another.
  fw.form = form("pinned", "");
  fw.gpo = {"target_version"};
  EXPECT_EQ(card_doubt(fw), std::nullopt);
  fw.gpo.clear();
  fw.reset = true;
  EXPECT_EQ(card_doubt(fw), std::nullopt);
  fw.reset = false;
  fw.edited = false;
  EXPECT_EQ(card_doubt(fw), std::nullopt);

  EXPECT_EQ(gate_text({"A: one", "B: two"}, false), "On the Updates page:\n\n- A: one\n\n- B: two\n\nSave anyway?");
  EXPECT_EQ(gate_text({"A: one"}, true), "On the Updates page:\n\n- A: one\n\nExport anyway?");
}

TEST_F(PolicyCard, VersionRequestsAndReplies) {
  EXPECT_EQ(fetch_hw_version(D, Json::object()), std::nullopt);
  EXPECT_EQ(fetch_hw_version(F, Json::object()), DEFAULT_HW_VERSION);
  // The first bridge is present but not marked served and has version 0; the answer must come from
  // the second, 310.
  const Json served = {{"topology",
                        {{"bridges",
                          {{{"present", true}, {"hw_version_integer", 0}},
                           {{"present", true}, {"served", true}, {"hw_version_integer", 310}}}}}}};
  EXPECT_EQ(fetch_hw_version(F, served), 310);
  // A failed request or a reply that is not an object gives none, while an object without releases
  // gives an empty list. The paint treats the two differently, so they must not be merged.
  EXPECT_EQ(listed_from_reply(D, false, Json::object(), std::nullopt), std::nullopt);
  EXPECT_EQ(listed_from_reply(D, true, Json::array(), std::nullopt), std::nullopt);
  EXPECT_EQ(listed_from_reply(D, true, Json{{"ok", true}}, std::nullopt), std::vector<std::string>{});
  // Versions are ordered by number, newest first: 1.0.12 comes before 1.0.5, which a plain text
  // sort in descending order would reverse. The entry "x" is no version and is dropped.
  EXPECT_EQ(listed_from_reply(D, true,
                              Json{{"releases", {{{"version", "1.0.5"}}, {{"version", "1.0.12"}}, {{"version", "x"}}}}},
                              std::nullopt),
            (std::vector<std::string>{"1.0.12", "1.0.5"}));
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
