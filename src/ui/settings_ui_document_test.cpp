/*
 * Checks the document built from edited rows and the exact warnings shown before it is saved.
 * Expected warnings are written out in full and compared as whole lists, so wording, order and the
 * absence of extra warnings are fixed together. The small states leave out most members, which
 * also shows that missing parts are accepted. The later cases share one damaged machine state and
 * follow it through the warning, the predicted save and the variations that keep or lift a hold.
 */
#include "ui/settings_ui_document.h"

#include <gtest/gtest.h>

#include "core/logging_fake.h"
#include "ui/settings_ui_presets.h"
#include "update/release_catalog.h"

namespace talvenor::ui::settings_ui {
namespace {

// Fails with the key's name when the schema lacks the field; otherwise the edits below would hold
// a null field pointer.
const Field& field(std::string_view section, std::string_view key) {
  const Field* f = _schema_field(section, key);
  if (f == nullptr) throw std::logic_error("no field " + std::string(key));
  return *f;
}

// These texts repeat the production wording in full instead of sharing it, so a change of wording
// has to be made in both places.
const std::string kTakeover =
    "QDM does not manage this machine's sign-in screen right now, so the agent leaves those registry values alone. "
    "Overriding one makes the agent take them over: it will write ALL of them, every value you have not set at its "
    "default. Anything set by hand there will be replaced.";
const std::string kBoth = "Both bridges on is a state the firmware does not define. Turn one off.";
const std::string kReenumerate =
    "Changing a bridge interface re-enumerates the USB device immediately. Readers and CTAP devices will disappear "
    "and come back, and anything holding them - a sign-in in progress, a certificate read - will fail while they do.";
const std::string kMismatch =
    "QDM compares the bridge settings this machine REPORTS against what it asked for. While a bridge override is in "
    "force, this machine will show as a settings mismatch in the fleet view - the same as a write that failed.";
const std::string kSelfUpdate =
    "An agent self-update restarts the agent, and a restart drops everything applied for this session only. Save it "
    "on the machine instead if it has to survive.";

// The keys must be given sorted and joined by a comma and a space, as the warning lists them.
std::string shadow(const std::string& keys) {
  return "Group Policy already sets " + keys +
         " on this machine, and policy wins over a machine's own settings. Saving here stores the value but will NOT "
         "change what the machine does - change the GPO instead.";
}

TEST(SettingsUiDocument, BuildDocumentFromEdits) {
  const Field& name_filter = field("bridge_settings", "adv_other_name_regex");
  const Field& attempts = field("credential_provider", "credprov_ceremony_retry_attempts");
  const Field& fido = field("bridge_settings", "fido_bridge_enabled");
  const Field& format = field("bridge_settings", "adv_stream_format");
  EXPECT_EQ(build_document({}), Json::object());
  // Text that would not parse is harmless while its row is not overridden.
  EXPECT_EQ(build_document({{&attempts, false, "not a number"}}), Json::object());
  // The valid first edit does not soften the failure of the second: the exception leaves no
  // partial document behind.
  EXPECT_THROW(build_document({{&fido, true, true}, {&attempts, true, "not a number"}}), ValueError);
  // The edits meet the rules one by one. The emptied filter is left out, a null check box is
  // stored as false, and the unlisted format passes because the same value is given as acceptable.
  // The second edit of the retry count replaces 4 with 2, and the last edit is ignored because it
  // is not overridden.
  const Json document = build_document({
      {&attempts, true, "4"},
      {&name_filter, true, ""},
      {&fido, true, nullptr},
      {&format, true, "odd", "odd"},
      {&attempts, true, "2"},
      {&name_filter, false, "x"},
  });
  // Comparing the dumped text also fixes the order: sections and keys stand where they were first
  // planted, so the retry count keeps its place when its value changes to 2.
  EXPECT_EQ(document.dump(),
            R"({"credential_provider":{"credprov_ceremony_retry_attempts":2},)"
            R"("bridge_settings":{"fido_bridge_enabled":false,"adv_stream_format":"odd"}})");
  // The same unlisted value without permission is an error.
  EXPECT_THROW(build_document({{&format, true, "odd"}}), ValueError);
}

TEST(SettingsUiDocument, WarningsInOrder) {
  // The console sets bridge values but has no sign-in section. This one state therefore brings the
  // mismatch warning for a bridge override and the takeover warning for a sign-in override.
  const Json console = {{"qdm", {{"bridge_settings", {{"rssi_connect_threshold", -40}}}}}};
  using W = std::vector<std::string>;
  // The target "other" shows that the bridge warnings do not depend on where the save goes. The
  // last three cases separate a session from a machine: a missing mode warns like "latest" in a
  // session, while "latest" saved on the machine gives no restart warning.
  struct Case {
    const char* name;
    Json document;
    Json state;
    std::string target;
    W warnings;
  } cases[] = {
      {"empty session save", Json::object(), Json::object(), "session", {}},
      {"empty machine save", Json::object(), Json::object(), "machine", {}},
      {"one bridge key", {{"bridge_settings", {{"fido_bridge_enabled", false}}}}, Json::object(), "session",
       {kReenumerate}},
      {"both on, console",
       {{"bridge_settings", {{"fido_bridge_enabled", true}, {"smartcard_bridge_enabled", true}}}},
       console,
       "other",
       {kBoth, kReenumerate, kMismatch}},
      {"sign-in takeover", {{"credential_provider", {{"credprov_max_tiles", 3}}}}, console, "session", {kTakeover}},
      {"console manages sign-in", {{"credential_provider", {{"credprov_max_tiles", 3}}}},
       {{"qdm", {{"credential_provider", Json::object()}}}}, "session", {}},
      {"session hold", {{"durer_update_policy", {{"mode", "hold"}}}}, Json::object(), "session", {}},
      {"session latest", {{"durer_update_policy", {{"mode", "latest"}}}}, Json::object(), "session", {kSelfUpdate}},
      {"session no mode", {{"durer_update_policy", Json::object()}}, Json::object(), "session", {kSelfUpdate}},
      {"machine latest", {{"durer_update_policy", {{"mode", "latest"}}}}, Json::object(), "machine", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(warnings_for(c.document, c.state, c.target), c.warnings) << c.name;
}

TEST(SettingsUiDocument, GroupPolicyShadowsMachineKeys) {
  // Only the policy overlay is filled in, so the other parts of the state are absent.
  const auto gpo = [](Json overlay) {
    Json state;
    state["registry"]["policy"]["overlay"] = std::move(overlay);
    return state;
  };
  // The tile key also stands under the bridge section, so that one key name can be shadowed in two
  // sections.
  const Json document = {
      {"credential_provider", {{"credprov_logon_method", "smartcard"}, {"credprov_aad_fido_logon", false}}},
      {"bridge_settings", {{"credprov_max_tiles", 2}}}};
  const Json only_switch = gpo({{"credential_provider", {{"credprov_aad_fido_logon", true}}}});
  // These states have no console part, so the sign-in section also brings the takeover warning.
  // Removing it leaves just the policy text to compare.
  const auto without_takeover = [](std::vector<std::string> w) {
    std::erase(w, kTakeover);
    return w;
  };
  // Policy sets only the switch and the document brings its own logon method, so the switch is not
  // listed and no warning remains.
  EXPECT_EQ(without_takeover(warnings_for(document, only_switch, "machine")), std::vector<std::string>{});
  const Json both = gpo({{"credential_provider",
                          {{"credprov_logon_method", "none"}, {"credprov_aad_fido_logon", nullptr}, {"credprov_max_tiles", 1}}},
                         {"bridge_settings", {{"credprov_max_tiles", 1}}}});
  Json with_tiles = document;
  with_tiles["credential_provider"]["credprov_max_tiles"] = 4;
  // Now policy sets the method as well, so the switch is listed although its policy value is null.
  // The tile key is shadowed in both sections but is named once, and the names come out sorted.
  EXPECT_EQ(without_takeover(warnings_for(with_tiles, both, "machine")),
            std::vector<std::string>{shadow("credprov_aad_fido_logon, credprov_logon_method, credprov_max_tiles")});
  // The same overlap gives nothing for a session, because policy is compared only for machine
  // saves.
  EXPECT_EQ(without_takeover(warnings_for(with_tiles, both, "session")), std::vector<std::string>{});
}

// A machine document whose update sections are unusable, with the console
// setting both policies.
Json damaged_machine() {
  // There is no "strays" member, so the damage alone must be enough to cause the hold. The console
  // policies differ in kind, one following a channel and one pinned, so the two described outcomes
  // can be told apart.
  Json state;
  state["registry"]["local"] = {
      {"overlay", Json::object()},
      {"damage",
       {{"durer_update_policy", "is not an object of sections, so all of it is ignored"},
        {"fw_policy", "is not an object of sections, so all of it is ignored"}}},
      {"present", true}};
  state["qdm"] = {{"durer_update_policy", {{"mode", "latest"}, {"channel_url", update::channel_url("durer", "BETA")}}},
                  {"fw_policy", {{"mode", "pinned"}, {"target_version", "1.4.90"}}}};
  // The effective policies equal the console's, since the empty machine overlay adds nothing to
  // them.
  state["effective"] = state["qdm"];
  return state;
}

// The damage reason is built into the sentence, so it must stay the same as the one in
// damaged_machine.
std::string hold_end(const char* held, const char* who, const std::string& then) {
  return std::string("This machine's settings document is not an object of sections, so all of it is ignored, so ") +
         held + " are held. Saving here replaces that document and ends the hold: " + who + " then " + then +
         ". To keep a pin, state it in what you save (Pin updates, or the Updates tab).";
}

TEST(SettingsUiDocument, MachineSaveThatEndsUpdateHolds) {
  core::logging::ScopedCapture quiet("");
  const Json state = damaged_machine();
  // Kept to show that predicting the save leaves the caller's state untouched.
  const Json before = state;
  const std::vector<std::string> both = {
      hold_end("durer updates", "the agent", "follows the latest BETA build"),
      hold_end("bridge firmware updates", "the bridge firmware", "pinned to 1.4.90"),
  };
  // An empty document triggers no other machine warning, so the full list equals what the hold
  // check returns by itself. The agent comes before the firmware.
  EXPECT_EQ(warnings_for(Json::object(), state, "machine"), both);
  EXPECT_EQ(_holds_a_save_ends(Json::object(), state), both);
  EXPECT_EQ(state, before);

  // A save that states its own agent mode ends only the firmware hold.
  EXPECT_EQ(_holds_a_save_ends(Json{{"durer_update_policy", {{"mode", "hold"}}}}, state),
            std::vector<std::string>{both[1]});
  // What is stored counts, not what was edited.
  EXPECT_EQ(warnings_for(Json::object(), state, "machine", Json{{"fw_policy", {{"mode", "latest"}}}}),
            std::vector<std::string>{both[0]});

  // Still held after the save (the firmware's default mode holds): no warning.
  Json console_agent_only = state;
  // Only the console part loses the firmware policy; the effective part still carries the pin. The
  // expected result therefore needs the effective values to be worked out anew for the state after
  // the save.
  console_agent_only["qdm"].erase("fw_policy");
  EXPECT_EQ(_holds_a_save_ends(Json::object(), console_agent_only), std::vector<std::string>{both[0]});

  // Nothing damaged or stray: nothing to end.
  Json sound = state;
  // With the damage emptied and no strays present, the check returns before any decision is taken.
  sound["registry"]["local"]["damage"] = Json::object();
  EXPECT_EQ(_holds_a_save_ends(Json::object(), sound), std::vector<std::string>{});
}

TEST(SettingsUiDocument, StateAfterMachineSave) {
  core::logging::ScopedCapture quiet("");
  const Json state = damaged_machine();
  // The unknown "nonsense" entry must be gone from the stored overlay, while the valid firmware
  // section passes unchanged.
  const Json document = {{"fw_policy", {{"mode", "latest"}}}, {"nonsense", 1}};
  const Json after = _state_after_machine_save(state, document);
  EXPECT_EQ(after["registry"]["local"],
            (Json{{"overlay", {{"fw_policy", {{"mode", "latest"}}}}},
                  {"damage", Json::object()},
                  {"strays", Json::object()},
                  {"present", true}}));
  // The machine's own "latest" replaces the console's "pinned" in the predicted values, while the
  // console part itself is carried over as it was.
  EXPECT_EQ(after["effective"]["fw_policy"]["mode"], "latest");
  EXPECT_EQ(after["qdm"], state["qdm"]);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
