/*
 * Pins the install cards and policy notes word for word, using release lists and state documents
 * built in memory. The card tests feed a version and lists to update_status, then compare the key
 * order, the state and the sentence. The note tests build the effective policy and the layer it
 * came from side by side, because the note takes its wording from both. A fixture supplies the
 * registry, the allowed host setting and the firmware source checks to each test.
 */
#include "ui/settings_ui_install_status.h"

#include <gtest/gtest.h>

#include "bridge/bridge_fw_trust.h"
#include "platform/registry_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "ui/settings_ui_vocab.h"

namespace talvenor::ui::settings_ui {
namespace {

// Serves as a channel key in the lists. Its host is the one the fixture puts in
// TALVENOR_DURER_UPDATE_HOSTS, so change the two together.
const std::string kOrg = "https://mirror.example.invalid/durer/prod/";

// Builds the smallest release list: rows({"1.5.0"}) is [{"version": "1.5.0"}].
Json rows(std::initializer_list<const char*> versions) {
  Json out = Json::array();
  for (const char* v : versions) out.push_back({{"version", v}});
  return out;
}
// Returns keys in stored order, so comparing with a Keys list fails on a reordered card as well as
// on a lost or extra key.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.items()) out.push_back(k);
  return out;
}
using Keys = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, and members exist before SetUp runs, so the hive
// and the host variable are in place when the checks are installed.
class SettingsUiInstallStatus : public ::testing::Test {
 protected:
  void SetUp() override { bridge::install_firmware_source_checks(); }
  platform::TempRegistry hive_{true};
  talvenor::testing::ScopedEnv hosts_{"TALVENOR_DURER_UPDATE_HOSTS", "mirror.example.invalid"};
};

TEST_F(SettingsUiInstallStatus, UnknownAndErrorCards) {
  const std::string unknown =
      "The installed version of this %s cannot be read, so no update is recommended. Use 'Choose another version' to "
      "pick one.";
  // No version, an empty one and blanks must all read as unknown. The "boom" error is passed along
  // to show that the unknown card wins over the error card.
  for (const Version& v : {Version(), Version(""), Version("  ")}) {
    const Json s = update_status("durer", v, Json::object(), std::string("boom"));
    EXPECT_EQ(keys(s), (Keys{"state", "rec", "text"}));
    EXPECT_EQ(s["text"], std::string(unknown).replace(unknown.find("%s"), 2, "durer"));
  }
  EXPECT_EQ(update_status("bridge", "x.4", Json::object())["text"],
            std::string(unknown).replace(unknown.find("%s"), 2, "bridge"));

  // The line break and its indentation collapse to one space in the detail. The reason drops the
  // final full stop, since the card's sentence adds its own.
  const Json error = update_status("durer", "1.0.0", Json::object(), std::string("The agent\n    did not answer."));
  EXPECT_EQ(keys(error), (Keys{"state", "rec", "reason", "detail", "text"}));
  EXPECT_EQ(error["detail"], "The agent did not answer.");
  EXPECT_EQ(error["reason"], "The agent did not answer");
  EXPECT_EQ(error["text"], "Could not check for updates: The agent did not answer.");
}

TEST_F(SettingsUiInstallStatus, AvailableTexts) {
  const Json stable = update_status("durer", "1.4.0", {{"STABLE", rows({"1.5.0"})}});
  EXPECT_EQ(keys(stable), (Keys{"state", "rec", "text"}));
  EXPECT_EQ(stable["state"], "available");
  EXPECT_EQ(stable["rec"], (Json{{"version", "1.5.0"}, {"channel", "STABLE"}}));
  EXPECT_EQ(stable["text"], "1.5.0 is available on STABLE.");
  // The device already runs the newest STABLE, so the tail marks 1.5.0 as installed.
  EXPECT_EQ(update_status("durer", "1.5.0", {{"STABLE", rows({"1.5.0"})}, {"BETA", rows({"1.6.0"})}})["text"],
            "1.6.0 is available on BETA, a pre-release channel. The newest on STABLE is 1.5.0 (installed).");
  // STABLE's 2.0.0 is higher than BETA's 1.6.0 but is no build for a bridge on 1.4.0, so it is
  // neither offered nor mentioned.
  EXPECT_EQ(update_status("bridge", "1.4.0", {{"STABLE", rows({"2.0.0"})}, {"BETA", rows({"1.6.0"})}})["text"],
            "1.6.0 is available on BETA, a pre-release channel. STABLE has nothing for this bridge yet.");
  // The organisation's 1.4.5 is recommended although STABLE has the newer 1.9.0.
  const Json lists = {{kOrg, rows({"1.4.5"})}, {"STABLE", rows({"1.9.0"})}};
  EXPECT_EQ(update_status("durer", "1.4.0", lists, std::nullopt, nullptr, "set by Group Policy")["text"],
            "1.4.5 is available from your organisation's update channel (mirror.example.invalid, set by Group Policy).");
  EXPECT_EQ(update_status("durer", "1.4.0", lists)["text"],
            "1.4.5 is available from your organisation's update channel (mirror.example.invalid).");
}

TEST_F(SettingsUiInstallStatus, CurrentUnreleasedAndCaveats) {
  // The organisation lists only an older release and BETA lists the running one, so the card is
  // current and names BETA.
  const Json org_beta = update_status("durer", "1.4.0", {{kOrg, rows({"1.3.0"})}, {"BETA", rows({"1.4.0"})}});
  EXPECT_EQ(keys(org_beta), (Keys{"state", "rec", "channel", "text"}));
  EXPECT_EQ(org_beta["channel"], "BETA");
  EXPECT_EQ(org_beta["text"],
            "Up to date: nothing newer for this durer on your organisation's update channel (mirror.example.invalid).");
  // The "channel" member holds the whole address, while the sentences show just the host.
  EXPECT_EQ(update_status("durer", "1.4.0", {{kOrg, rows({"1.4.0"})}})["channel"], kOrg);
  // With 1.4.0 on no list at all the same setup turns into "unreleased", which carries an extra
  // "dev" key.
  const Json org_none = update_status("durer", "1.4.0", {{kOrg, rows({"1.3.0"})}});
  EXPECT_EQ(keys(org_none), (Keys{"state", "rec", "dev", "channel", "text"}));
  EXPECT_EQ(org_none["state"], "unreleased");

  // The reason is empty on purpose: the unreachable wording ignores it, and the second case below
  // needs the "no answer" fallback.
  const Json failed = {{"channel", kOrg}, {"reason", ""}, {"unreachable", true}};
  const Json reached = update_status("durer", "1.4.0", {{std::string(POLICY_FAILED), failed}, {"STABLE", rows({"1.4.0"})}});
  EXPECT_EQ(keys(reached), (Keys{"state", "rec", "channel", "text", "caveat"}));
  EXPECT_EQ(reached["text"], "1.4.0 is the newest on STABLE, BETA and ALPHA for this durer.");
  EXPECT_EQ(reached["caveat"],
            "Could not reach your organisation's update channel (mirror.example.invalid). Check this PC's internet or "
            "proxy access. STABLE, BETA and ALPHA were checked instead.");
  Json unread = failed;
  unread["unreachable"] = false;
  // No list holds 1.4.0 here, so the card is not current, yet the caveat is still added.
  EXPECT_EQ(update_status("durer", "1.4.0", {{std::string(POLICY_FAILED), unread}})["caveat"],
            "Could not read your organisation's update channel (mirror.example.invalid): no answer. STABLE, BETA and "
            "ALPHA were checked instead.");

  const std::string lead = "This durer runs 3.0.0, which STABLE, BETA and ALPHA do not list (a DEV build).";
  // Without a DEV list the sentence names three channels; the next case adds one with an older
  // build, and the sentence then covers them all.
  const Json no_dev = update_status("durer", "3.0.0", {{"STABLE", rows({"2.0.0"})}});
  EXPECT_EQ(keys(no_dev), (Keys{"state", "rec", "dev", "text"}));
  EXPECT_EQ(no_dev["text"], lead + " Nothing newer is on STABLE, BETA or ALPHA.");
  EXPECT_EQ(update_status("durer", "3.0.0", {{"DEV", rows({"2.9.0"})}})["text"], lead + " Nothing newer is on any channel.");
  // Both DEV builds are newer than 3.0.0, and the higher one, 3.0.7, must be named.
  const Json dev = update_status("durer", "3.0.0", {{"DEV", rows({"3.0.5", "3.0.7"})}});
  EXPECT_EQ(dev["dev"], "3.0.7");
  EXPECT_EQ(dev["text"], lead + " DEV has 3.0.7: see 'Choose another version'.");
  // The version is readable and there is no error, so the call gets as far as the shape check and
  // throws.
  EXPECT_THROW(update_status("durer", "1.0", Json::array()), std::invalid_argument);
}

TEST_F(SettingsUiInstallStatus, PolicyNotes) {
  Json gp;
  gp["effective"]["durer_update_policy"] = {{"mode", "pinned"}, {"target_version", "2.1.0"}};
  // The overlay, not the effective policy, is what makes the note say "by Group Policy".
  gp["registry"]["policy"]["overlay"]["durer_update_policy"] = {{"mode", "pinned"}, {"target_version", "2.1.0"}};
  EXPECT_EQ(update_policy_note(gp, "durer", "2.2.0"),
            "Durer updates on this machine are pinned to 2.1.0 by Group Policy. Installing 2.2.0 here does not change "
            "the pin.");
  EXPECT_EQ(update_policy_note(gp, "durer", "2.1.0"), std::nullopt);

  Json qdm;
  // No override or registry layer sets a mode, so the source falls through to QDM.
  qdm["qdm"]["fw_policy"] = {{"mode", "pinned"}, {"target_version", "1.4.0"}};
  qdm["effective"]["fw_policy"] = {{"mode", "pinned"}, {"target_version", "1.4.0"}};
  EXPECT_EQ(update_policy_note(qdm, "bridge", "1.3.9"),
            "This machine's bridge firmware is pinned to 1.4.0 in QDM, so the update monitor flashes this bridge back "
            "to 1.4.0 at its next check.");
  EXPECT_EQ(update_policy_note(qdm, "bridge", "1.5.0"),
            "This machine's bridge firmware is pinned to 1.4.0 in QDM. Installing 1.5.0 moves this bridge off the pin; "
            "the pin stays, so a bridge plugged in later still gets 1.4.0.");

  Json hold;
  hold["effective"]["fw_policy"] = {{"mode", "hold"}};
  hold["registry"]["local"]["overlay"]["fw_policy"] = {{"mode", "hold"}};
  EXPECT_EQ(update_policy_note(hold, "bridge", "1.5.0"),
            "Bridge firmware updates on this machine are on hold on the Updates page. Installing 1.5.0 changes this "
            "bridge only, and the hold then keeps it there.");
  // A pin with no target version has nothing to compare with, so no note is given.
  Json pinned_bare;
  pinned_bare["effective"]["fw_policy"] = {{"mode", "pinned"}};
  EXPECT_EQ(update_policy_note(pinned_bare, "bridge", "1.5.0"), std::nullopt);
  Json latest;
  latest["effective"]["fw_policy"] = {{"mode", "latest"}};
  EXPECT_EQ(update_policy_note(latest, "bridge", "1.5.0"), std::nullopt);

  Json damaged;
  // Damage to the stored section alone is enough to hold updates, and that reason replaces the pin
  // or hold wording.
  damaged["registry"]["local"]["damage"]["durer_update_policy"] = "cannot be read";
  EXPECT_EQ(update_policy_note(damaged, "durer", "9.9.9"),
            "Automatic durer updates on this machine are held while this machine's settings document cannot be read.");

  Json layers;
  layers["overrides"]["overrides"]["durer_update_policy"] = {{"mode", "hold"}};
  layers["registry"]["policy"]["overlay"]["durer_update_policy"] = {{"mode", "latest"}};
  layers["registry"]["local"]["overlay"]["durer_update_policy"] = {{"mode", "pinned"}};
  EXPECT_EQ(_policy_source(layers, "durer_update_policy"), " by a session override");
  // The override keeps its section but loses its mode, so the search moves on to the Group Policy
  // layer.
  layers["overrides"]["overrides"]["durer_update_policy"] = {{"channel_url", kOrg}};
  EXPECT_EQ(_policy_source(layers, "durer_update_policy"), " by Group Policy");
  EXPECT_EQ(_policy_source(Json::object(), "durer_update_policy"), "");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
