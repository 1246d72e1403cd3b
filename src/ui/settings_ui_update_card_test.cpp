#include "ui/settings_ui_update_card.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/registry_fake.h"
#include "settings/cloud_sync_config.h"
#include "tests/fixtures/scoped_env.h"
#include "ui/settings_ui_pins.h"
#include "ui/settings_ui_vocab.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace {

using testing::ScopedEnv;
const std::string D = "durer_update_policy";
const std::string F = "fw_policy";
const std::string kKey = "HKLM\\SOFTWARE\\Talvenor\\Durer";

std::string durer_url(const char* channel) { return update::channel_url("durer", channel); }
std::string fw_url(const char* channel) { return update::channel_url("bridge", channel); }

std::string durer_refusal(const std::string& host) {
  return "Refused: the agent installs its updates only from releases.talvenor.invalid or its QDM's release proxy. To "
         "allow " + host + ", add it to the registry value DurerUpdateHosts (REG_SZ, host names separated by commas) "
         "under " + kKey + ".";
}
std::string fw_refusal(const std::string& host) {
  return "Refused: bridge firmware is only taken from releases.talvenor.invalid. To allow " + host +
         ", add it to the registry value FirmwareHosts (REG_SZ, host names separated by commas) under " + kKey + ".";
}
const std::string kHttps = "Refused: updates are only fetched over https://.";

// A temporary hive and cleared host variables, so the allow-lists are known.
class UpdateCard : public ::testing::Test {
 protected:
  void agent_value(std::string_view name, std::string_view value) {
    hive_->create_key(platform::HKLM, settings::DURER_REGISTRY_PATH)
        .set_value(std::string(name), platform::RegistryValue::sz(std::string(value)));
  }
  void console(std::string_view url) { agent_value("CloudSyncUrl", url); }

  platform::TempRegistry hive_{true};
  ScopedEnv durer_hosts_{"TALVENOR_DURER_UPDATE_HOSTS", std::nullopt};
  ScopedEnv fw_hosts_{"TALVENOR_FIRMWARE_HOSTS", std::nullopt};
  ScopedEnv badge_hosts_{"TALVENOR_BADGE_FW_HOSTS", std::nullopt};
};

Json effective(const std::string& section, Json policy) { return Json{{"effective", {{section, std::move(policy)}}}}; }

TEST_F(UpdateCard, ChannelChoiceComparesWithTheSectionsOwnKind) {
  struct Case {
    std::string section;
    Json url;
    ChannelChoice choice;
  } cases[] = {
      {D, nullptr, {"STABLE", ""}},
      {D, "   ", {"STABLE", ""}},
      {"no section", "", {"STABLE", ""}},
      {D, durer_url("BETA"), {"BETA", ""}},
      {D, " HTTPS://RELEASES.TALVENOR.INVALID/durer/alpha ", {"ALPHA", ""}},
      {D, durer_url("DEV") + "///", {"DEV", ""}},
      {D, durer_url("BETA") + "?x=1", {"CUSTOM", durer_url("BETA") + "?x=1"}},
      {D, durer_url("BETA") + "more/", {"CUSTOM", durer_url("BETA") + "more/"}},
      {D, fw_url("BETA"), {"CUSTOM", fw_url("BETA")}},
      {F, fw_url("BETA"), {"BETA", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(update_channel_choice(c.section, c.url), c.choice) << c.url.dump();
  EXPECT_THROW(update_channel_choice("no section", "https://h/"), std::out_of_range);
  EXPECT_TRUE(_same_url(" https://H/A/B// ", "https://h/a/b"));
  EXPECT_FALSE(_same_url("https://h/a/b", "https://h/a/c"));
}

TEST_F(UpdateCard, ChannelNameShowsTheHostPythonsSplitGives) {
  const struct {
    const char* address;
    std::optional<std::string> host;
  } table[] = {
#include "ui/settings_ui_update_card_hosts.inc"
  };
  for (const auto& row : table) {
    const std::string address = row.address;
    const std::string host = row.host.value_or(address);
    const std::string channel = _channel_of(address);
    const std::string expected = channel.empty() ? "a custom channel (" + host + ")" : channel + " through " + host;
    EXPECT_EQ(update_channel_name(D, address), expected) << address;
  }
  EXPECT_EQ(update_channel_name(D, nullptr), "STABLE");
  EXPECT_EQ(update_channel_name(F, fw_url("ALPHA")), "ALPHA");
}

TEST_F(UpdateCard, Headlines) {
  struct Case {
    std::string mode;
    Json policy;
    Text why;
    std::string headline;
  } cases[] = {
      {"latest", nullptr, std::nullopt, "Follows the newest build on STABLE"},
      {"latest", {{"mode", "pilot"}}, std::nullopt, "Follows the newest build on STABLE (pilot group)"},
      {"latest", {{"mode", "latest"}, {"channel_url", durer_url("BETA")}}, "", "Follows the newest build on BETA"},
      {"pinned", {{"target_version", "1.0.690"}, {"channel_url", durer_url("BETA")}}, std::nullopt,
       "Pinned to 1.0.690 on BETA"},
      {"pinned", {{"target_version", "1.0.690"}}, "a reason", "Held: never updates by itself"},
      {"hold", nullptr, std::nullopt, "Held: never updates by itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_policy_headline(D, c.mode, c.policy, c.why), c.headline);
}

TEST_F(UpdateCard, SummaryTurnsARefusedAddressIntoAHold) {
  const auto [plain, plain_why] = update_card_summary(Json::object(), D);
  EXPECT_EQ(plain, "Follows the newest build on STABLE - default");
  EXPECT_FALSE(plain_why);

  Json refused = effective(D, {{"mode", "latest"}, {"channel_url", "https://mirror.example/Durer/BETA/"}});
  refused["qdm"] = {{D, {{"mode", "latest"}, {"channel_url", "https://mirror.example/Durer/BETA/"}}}};
  const auto [summary, why] = update_card_summary(refused, D);
  EXPECT_EQ(summary, "Held: never updates by itself - set by QDM");
  EXPECT_EQ(why, "this PC refuses the channel address");
  EXPECT_EQ(update_refused_channel_note(refused, D),
            "QDM asks this PC to update from https://mirror.example/Durer/BETA/, but this PC refuses it. The agent "
            "installs its updates only from releases.talvenor.invalid or its QDM's release proxy. To allow "
            "mirror.example, add it to the registry value DurerUpdateHosts (REG_SZ, host names separated by commas) "
            "under " + kKey + ". Until then it holds.");

  // The opening words follow the layer that sets channel_url.
  const std::string http = "http://mirror.example/Firmware/";
  struct Asker {
    const char* layer;
    const char* words;
  } askers[] = {{"policy", "Group Policy asks"},
                {"machine", "This PC's own settings ask"},
                {"session", "The setting made in this window asks"},
                {"default", "The policy asks"}};
  for (const auto& a : askers) {
    Json state = effective(F, {{"mode", "latest"}, {"channel_url", http}});
    const Json section = {{F, {{"channel_url", http}}}};
    const std::string layer = a.layer;
    if (layer == "policy") state["registry"]["policy"]["overlay"] = section;
    if (layer == "machine") state["registry"]["local"]["overlay"] = section;
    if (layer == "session") state["overrides"]["overrides"] = section;
    EXPECT_EQ(update_refused_channel_note(state, F), std::string(a.words) + " this PC to update from " + http +
                                                         ", but this PC refuses it. Updates are only fetched over "
                                                         "https://. Until then it holds.")
        << a.layer;
  }

  // A card that already holds never judges its address.
  const Json held = effective(D, {{"mode", "hold"}, {"channel_url", "http://x.example/"}});
  EXPECT_EQ(update_card_summary(held, D).first, "Held: never updates by itself - default");
  EXPECT_FALSE(update_card_summary(held, D).second);
  EXPECT_FALSE(update_refused_channel_note(held, D));
  EXPECT_FALSE(update_refused_channel_note(effective(D, {{"mode", "latest"}, {"channel_url", durer_url("BETA")}}), D));
}

TEST_F(UpdateCard, AllowListsDecideTheProblemAndTheNotes) {
  struct Case {
    std::string section;
    std::string url;
    Text problem;
  };
  const auto run = [](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(update_channel_problem(c.section, c.url), c.problem) << c.section << " " << c.url;
      const bool refused = c.problem && !c.url.empty();
      EXPECT_EQ(_refused_channel(c.section, c.url), refused ? Text(std::string(REFUSED_CHANNEL)) : std::nullopt);
    }
  };
  const std::string weird =
      "Refused: the address has something the agent will not read the same way every time (a space, a backslash, "
      "a user name before @ or a bad port number).";
  run({
      {D, "", "Type the channel's address, starting with https://."},
      {D, durer_url("STABLE"), std::nullopt},
      {F, fw_url("ALPHA"), std::nullopt},
      {D, "https://mirror.example/Durer/", durer_refusal("mirror.example")},
      {F, "https://Mirror.Example/fw", fw_refusal("mirror.example")},
      {D, "http://releases.talvenor.invalid/Durer/STABLE/", kHttps},
      {F, "HTTP://releases.talvenor.invalid/Firmware/", kHttps},
      {D, "https://user@releases.talvenor.invalid/Durer/STABLE/", weird},
      {F, "https://releases.talvenor.invalid:99999/", weird},
      {D, "https://qdm.example/api/release/durer/STABLE/", durer_refusal("qdm.example")},
  });

  // An extra listed host, and the console's host with its release proxy.
  agent_value("DurerUpdateHosts", "mirror.example");
  agent_value("FirmwareHosts", "fw.example");
  console("https://QDM.example/api/");
  const std::string proxy =
      "Refused: on qdm.example, the QDM this PC reports to, the agent only uses its release proxy - an address with "
      "/release/durer/<CHANNEL>/ in its path.";
  run({
      {D, "https://mirror.example/Durer/", std::nullopt},
      {F, "https://mirror.example/Firmware/", fw_refusal("mirror.example")},
      {F, "https://fw.example/Firmware/", std::nullopt},
      {D, "https://qdm.example/api/release/durer/STABLE/", std::nullopt},
      {D, "https://qdm.example/other/", proxy},
      {D, "https://qdm.example/api/release/durer/../x/", proxy},
      {F, "https://qdm.example/api/release/durer/STABLE/", fw_refusal("qdm.example")},
  });
  {
    ScopedEnv env("TALVENOR_DURER_UPDATE_HOSTS", "env.example");
    EXPECT_FALSE(update_channel_problem(D, "https://env.example/x/"));
  }
  EXPECT_EQ(update_channel_problem(D, "https://env.example/x/"), durer_refusal("env.example"));

  // The firmware folder is saved with its "/"; the agent's as typed.
  const Json fw_form = {{"mode", "latest"}, {"channel", "CUSTOM"}, {"custom_url", " https://fw.example/Firmware "}};
  EXPECT_EQ(update_form_notes(F, fw_form),
            (Notes{{"ok", "This PC accepts this address. It is saved as https://fw.example/Firmware/ - the bridge "
                          "updater reads firmware_database.json from there."}}));
  EXPECT_EQ(update_policy_from_form(F, fw_form),
            (Json{{"mode", "latest"}, {"channel_url", "https://fw.example/Firmware/"}}));
  const Json durer_form = {{"mode", "latest"}, {"channel", "CUSTOM"}, {"custom_url", "https://mirror.example/D"}};
  EXPECT_EQ(update_form_notes(D, durer_form), (Notes{{"ok", "This PC accepts this address."}}));
  EXPECT_EQ(update_policy_from_form(D, durer_form)["channel_url"], "https://mirror.example/D");
  EXPECT_EQ(custom_channel_address(F, "https://fw.example/db?x=1"), "https://fw.example/db?x=1");
  EXPECT_EQ(custom_channel_address(F, "  "), "");
}

TEST_F(UpdateCard, FormFromTheSectionInForce) {
  const Json state = effective(D, {{"mode", "pinned"}, {"target_version", "1.0.5"}, {"channel_url", durer_url("BETA")}});
  EXPECT_EQ(update_form(state, D),
            (Json{{"mode", "pinned"}, {"version", "1.0.5"}, {"channel", "BETA"}, {"custom_url", ""}}));
  // A stated pilot shows as hold; the installed release fills an empty version.
  EXPECT_EQ(update_form(state, D, "1.0.9", Json{{"mode", "pilot"}}, "pilot"),
            (Json{{"mode", "hold"}, {"version", "1.0.9"}, {"channel", "STABLE"}, {"custom_url", ""}}));
  EXPECT_EQ(update_form(state, D, "1.0", Json::object(), "latest")["version"], "");
  // Only one of policy and mode: both come from the decision.
  EXPECT_EQ(update_form(state, D, std::nullopt, Json{{"target_version", "9.9.9"}})["version"], "1.0.5");
  EXPECT_EQ(update_form(state, D, std::nullopt, nullptr, "hold")["mode"], "pinned");
  const Json custom = update_form(Json::object(), F, std::nullopt, Json{{"channel_url", " https://x.example/f "}}, "latest");
  EXPECT_EQ(custom["channel"], "CUSTOM");
  EXPECT_EQ(custom["custom_url"], "https://x.example/f");
}

TEST_F(UpdateCard, PolicyFromForm) {
  struct Case {
    std::string section;
    Json form;
    Json policy;
  } cases[] = {
      {D, Json::object(), {{"mode", "hold"}}},
      {D, {{"mode", "hold"}, {"version", "1.2.3"}, {"channel", "DEV"}}, {{"mode", "hold"}}},
      {D, {{"mode", "latest"}, {"version", "1.2.3"}, {"channel", "BETA"}}, {{"mode", "latest"}, {"channel_url", durer_url("BETA")}}},
      {F, {{"mode", "pinned"}, {"version", ""}}, {{"mode", "pinned"}, {"channel_url", fw_url("STABLE")}}},
      {F, {{"mode", "pinned"}, {"version", " 1.4.92 "}, {"channel", " alpha "}},
       {{"mode", "pinned"}, {"target_version", "1.4.92"}, {"channel_url", fw_url("ALPHA")}}},
      {D, {{"mode", "latest"}, {"channel", "CUSTOM"}, {"custom_url", ""}}, {{"mode", "latest"}}},
      {D, {{"mode", "pilot"}}, {{"mode", "pilot"}, {"channel_url", durer_url("STABLE")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(update_policy_from_form(c.section, c.form), c.policy) << c.form.dump();
  EXPECT_THROW(update_policy_from_form(D, Json{{"mode", "latest"}, {"channel", "NIGHTLY"}}), update::CatalogError);
  EXPECT_THROW(update_policy_from_form("other", Json{{"mode", "latest"}}), std::out_of_range);
}

TEST_F(UpdateCard, FormNotesAndProblem) {
  const std::string ask = "Type the version to stay on, for example %s. Without one, nothing updates.";
  struct Case {
    std::string section;
    Json form;
    std::vector<std::string> locked;
    Notes notes;
  } cases[] = {
      {D, {{"mode", "pinned"}, {"version", ""}}, {},
       {{"bad", "Type the version to stay on, for example 1.0.690. Without one, nothing updates."}}},
      {F, {{"mode", "pinned"}, {"channel", "DEV"}}, {},
       {{"bad", "Type the version to stay on, for example 1.4.92. Without one, nothing updates."},
        {"bad", std::string(DEV_NOTE)}}},
      {D, {{"mode", "pinned"}, {"version", "1.2"}}, {},
       {{"bad", "1.2 is not a release version number such as 1.0.690. Until it is one, nothing updates."}}},
      {D, {{"mode", "pinned"}, {"version", "1.2"}}, {"target_version"}, {}},
      {D, {{"mode", "hold"}, {"channel", "DEV"}, {"custom_url", ""}}, {}, {}},
      {D, {{"mode", "latest"}, {"channel", "DEV"}}, {"channel_url"}, {{"warn", std::string(DEV_NOTE)}}},
      {D, {{"mode", "latest"}, {"channel", "CUSTOM"}, {"custom_url", ""}}, {},
       {{"bad", "Type the channel's address, starting with https://."}}},
      {D, {{"mode", "latest"}, {"channel", "CUSTOM"}, {"custom_url", "x"}}, {"channel_url"}, {}},
      {F, {{"mode", "latest"}, {"channel", "CUSTOM"}, {"custom_url", "http://a.example/"}}, {}, {{"bad", kHttps}}},
      {D, {{"mode", "latest"}, {"channel", "CUSTOM"}, {"custom_url", "http://a.example/"}}, {}, {{"bad", kHttps}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_form_notes(c.section, c.form, c.locked), c.notes) << c.form.dump();
    Text first;
    for (const auto& [tone, text] : c.notes) {
      if (tone == "bad") {
        first = text;
        break;
      }
    }
    EXPECT_EQ(update_card_problem(c.section, c.form, c.locked), first);
  }
}

TEST_F(UpdateCard, ListedVersionsAndVersionNote) {
  using V = std::vector<std::string>;
  EXPECT_EQ(update_listed_versions(D, nullptr), V{});
  EXPECT_EQ(update_listed_versions(D, Json::array()), V{});
  const Json rows = Json::array({{{"version", "1.4.81"}}, {{"version", "01.4.81"}}, "1.5.2", {{"version", ""}},
                                 {{"version", "1.4.81+abc"}}, "word", nullptr, {{"version", "2.0.1"}}, {{"other", 1}}});
  EXPECT_EQ(update_listed_versions(D, rows, "1.4.81"), (V{"2.0.1", "1.5.2", "1.4.81"}));
  EXPECT_EQ(update_listed_versions(F, rows, "1.4.81"), (V{"1.5.2", "1.4.81"}));
  EXPECT_EQ(update_listed_versions(F, rows), (V{"2.0.1", "1.5.2", "1.4.81"}));

  const auto form = [](const char* mode, const char* channel, Json version) {
    return Json{{"mode", mode}, {"channel", channel}, {"version", std::move(version)}};
  };
  const std::optional<V> none;
  EXPECT_FALSE(update_version_note(D, form("latest", "BETA", "1.5.0"), V{}));
  EXPECT_FALSE(update_version_note(D, form("hold", "BETA", "1.5.0"), V{}));
  EXPECT_FALSE(update_version_note(D, form("pinned", "CUSTOM", "1.5.0"), V{}));
  EXPECT_FALSE(update_version_note(D, form("pinned", "BETA", "1.5.0"), none));
  EXPECT_FALSE(update_version_note(D, form("pinned", "BETA", "1.5"), V{}));
  EXPECT_EQ(update_version_note(D, form("pinned", "BETA", "1.5.0"), V{}),
            (Note{"warn", "Nothing is published on BETA, so this PC finds no version there to install."}));
  EXPECT_EQ(update_version_note(F, form("pinned", "BETA", "1.5.0"), V{"1.4.81"}),
            (Note{"warn", "1.5.0 is not on BETA: this PC will not find it there and stays as it is. Pick a version "
                          "from the list."}));
  EXPECT_FALSE(update_version_note(D, form("pinned", "BETA", "01.4.81"), V{"1.4.81"}));
  EXPECT_FALSE(update_version_note(D, form("pinned", "BETA", " 1.4.81 "), V{"1.4.81"}));
}

TEST_F(UpdateCard, Preview) {
  // A typed target that is not a release number previews a hold.
  EXPECT_EQ(update_preview(Json::object(), D, Json{{"mode", "pinned"}, {"target_version", "latest"}}),
            "Held: never updates by itself - set on this PC, because latest is not a release version");
  // The same target from Group Policy is left to the decision.
  Json gpo;
  gpo["registry"]["policy"]["overlay"][D] = {{"mode", "pinned"}, {"target_version", "latest"}};
  EXPECT_EQ(update_preview(gpo, D, nullptr), "Pinned to latest on STABLE - set by Group Policy");
  // A refused address holds in words; the mode stays the decision's.
  EXPECT_EQ(update_preview(Json::object(), F, Json{{"mode", "latest"}, {"channel_url", "http://x.example/"}}),
            "Held: never updates by itself - set on this PC, because this PC refuses the channel address");
  // A half-stated card gives the typed reason.
  EXPECT_EQ(update_preview(Json::object(), D, Json{{"mode", "pinned"}, {"target_version", nullptr}}),
            "Held: never updates by itself - set on this PC, because no version is typed in");
  // Console and session notes, in that order.
  Json layered;
  layered["qdm"][D] = {{"mode", "latest"}, {"channel_url", durer_url("BETA")}};
  layered["overrides"]["overrides"][D] = {{"mode", "hold"}};
  EXPECT_EQ(update_preview(layered, D, Json{{"mode", "latest"}, {"target_version", nullptr}}),
            "Follows the newest build on BETA - mode set on this PC, channel set by QDM. QDM's update policy no longer "
            "moves this PC until Reset. Until the agent restarts, what was set with Apply until restart still "
            "decides instead");
  EXPECT_EQ(update_preview(layered, D, nullptr),
            "Follows the newest build on BETA - set by QDM. Until the agent restarts, what was set with Apply until "
            "restart still decides instead");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui

namespace talvenor::ui::settings_ui {
namespace {

TEST_F(UpdateCard, HostileValuesGiveTextsNotFailures) {
  const std::string long_host = "https://" + std::string(10000, 'a') + ".example/Durer/beta/";
  EXPECT_EQ(update_channel_name(D, long_host), "BETA through " + std::string(10000, 'a') + ".example");
  EXPECT_EQ(update_channel_problem(D, long_host), durer_refusal(std::string(10000, 'a') + ".example"));
  EXPECT_EQ(update_channel_problem(D, "https://releases.talvenor.invalid/Durer/\x01/"),
            "Refused: the address has something the agent will not read the same way every time (a space, a "
            "backslash, a user name before @ or a bad port number).");
  EXPECT_EQ(update_channel_name(D, "https://h.example\\x/#beta"), "a custom channel (h.example\\x)");

  const std::string digits(400, '9');
  const std::string long_version = digits + ".0.1";
  EXPECT_FALSE(_looks_like_release(digits + ".0.12345"));
  EXPECT_TRUE(_looks_like_release(long_version));
  EXPECT_EQ(update_listed_versions(D, Json::array({long_version, "1.0.1", long_version})),
            (std::vector<std::string>{long_version, "1.0.1"}));

  // A target_version that is a number or a list is shown in its printed form.
  EXPECT_EQ(update_policy_headline(D, "pinned", Json{{"target_version", 5}}), "Pinned to 5 on STABLE");
  EXPECT_EQ(update_preview(Json::object(), D, Json{{"mode", "pinned"}, {"target_version", Json::array({1, 2})}}),
            "Held: never updates by itself - set on this PC, because [1, 2] is not a release version");
  EXPECT_EQ(update_form(Json::object(), D, std::nullopt, Json{{"target_version", 7}}, "pinned")["version"], "7");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
