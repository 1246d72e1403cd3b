/*
 * Feeds hand-built state documents to the readiness model and compares the title, status, detail
 * and action of the rows that come back. Most tests work on one row builder through a table of
 * records, where each entry holds an input and the exact wording it must give. The later ones
 * start from ready_state(), a machine with nothing wrong, change one part and run the full
 * readiness() list. Where Group Policy matters, with_policy() adds its layer and a Reach built
 * from the same document supplies the expected wording. Several checks pick rows by position, so a
 * change in row order breaks them as surely as a change in text.
 */
#include "ui/settings_ui_readiness.h"

#include <gtest/gtest.h>

#include "core/pytext.h"

namespace talvenor::ui::settings_ui {
namespace {

// Dereferences the lookup without a check, so the method must be one that has a preset; the tests
// pass "smartcard" and "aad_fido".
const Preset& preset(std::string_view method) { return *find_preset(method); }

// A machine ready for the smartcard method: old provider gone, CP3 on, the
// preset saved and in force, the served bridge in smart card mode.
Json ready_state() {
  Json state;
  // The same preset goes in as the effective settings and as the local overlay. Nothing here
  // computes one from the other, so a test that changes a layer must also change "effective" when
  // the row under test reads it.
  state["effective"] = SMARTCARD_PRESET();
  state["registry"] = {{"local", {{"overlay", SMARTCARD_PRESET()}}}};
  state["system"] = {
      {"legacy_cp", {{"present", false}, {"files", Json::array()}, {"cp3", {{"registered", true}, {"dll", "C:\\cp3.dll"}}}}},
      {"readers", {{{"name", "Talvenor Reader 0"}, {"aux", false}}}},
      {"smartcard_service", {{"present", true}, {"state", "running"}, {"start", "automatic"}}},
      {"domain", {{"joined", true}, {"name", "corp.example"}, {"kind", "domain"}}},
  };
  // One badge sits under the bridge with a container and another is only nearby, which is what
  // gives "2 in range, 1 known to carry a smart card certificate" further down.
  state["topology"] = {{"bridges",
                        {{{"device_id", "K12"}, {"fw_version", "1.4.90"}, {"mode", "smartcard"}, {"served", true},
                          {"badges", {{{"mac", "AA:BB:CC:DD:EE:01"}, {"container", "KB4M7QX2LP90"}}}}}}},
                       {"nearby", {{{"mac", "AA:BB:CC:DD:EE:02"}}}}};
  return state;
}

// Group Policy holds the keys given.
Json with_policy(Json state, Json overlay) {
  // Indexing creates the registry and policy objects when they are missing, so this works on an
  // empty object as well as on ready_state(). An overlay already there is replaced whole, and the
  // caller's document is untouched because the state came in by value.
  state["registry"]["policy"]["overlay"] = std::move(overlay);
  return state;
}

// Returns a pointer into the given vector, or null when no row has the title. With a temporary
// list the pointer holds only until the end of the full expression, so callers read or copy the
// row at once.
const Check* titled(const std::vector<Check>& lines, std::string_view title) {
  for (const Check& line : lines)
    if (line.title == title) return &line;
  return nullptr;
}
std::vector<std::string> titles(const std::vector<Check>& lines) {
  std::vector<std::string> out;
  for (const Check& line : lines) out.push_back(line.title);
  return out;
}

TEST(SettingsUiReadiness, FirmwareRuleAndVersionPieces) {
  struct Case {
    Json version;
    bool only_with_badge;
  } cases[] = {{"1.4.75", true},       {"1.4.81", true},      {"1.4.81+abc.def", true}, {" 1.4.75 ", true},
               {"1.4.76", false},      {"1.4.80", false},     {"1.4.82", false},        {"1.5.0", false},
               {"1.4", false},         {"1.4.75.1", false},   {"1.4.75-rc1", false},    {"", false},
               {nullptr, false},       {"0.9.9", true},       {"1.4..75", false},       {"1.4.81.0", false},
               {"1. 4 . -75", true},    {Json(1.4), false}};
  for (const auto& c : cases) EXPECT_EQ(_fido_interface_only_with_badge(c.version), c.only_with_badge) << c.version.dump();
  // The piece count must match the floor's; a bigger leading part never is below.
  EXPECT_TRUE(_version_below("2", {3}));
  // An equal version is not below the floor.
  EXPECT_FALSE(_version_below("3", {3}));
  // Two pieces against a floor of three count as not comparable, so the answer is false even
  // though 1.2 has the same leading numbers.
  EXPECT_FALSE(_version_below("1.2", {1, 2, 3}));
  EXPECT_FALSE(_version_below(nullptr, {1}));
  // The first piece decides: -1 is below 0, so the 9 after it does not matter.
  EXPECT_TRUE(_version_below("-1.9", {0, 0}));
}

TEST(SettingsUiReadiness, BridgeSerialsCompareLettersAndDigits) {
  EXPECT_EQ(norm_bridge_serial("ab-12:cd"), "AB12CD");
  EXPECT_EQ(norm_bridge_serial(1234), "1234");
  // Null, empty text, zero and false all mean that no serial was given, although the number 1234
  // above is taken as text.
  for (const Json& unset : {Json(), Json(""), Json(0), Json(false)}) EXPECT_EQ(norm_bridge_serial(unset), "");
}

TEST(SettingsUiReadiness, SmartCardChecksRowByRow) {
  // An empty report still gives three rows in a fixed order: reader, service, domain. The tables
  // below rely on that when they take index 0, 1 or 2.
  const auto empty = _smartcard_checks(Json::object());
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty[0], Check("unknown", "Smart card reader", "PC/SC could not be asked."));
  EXPECT_EQ(empty[1], Check("unknown", "Smart Card service", "Could not be checked."));
  EXPECT_EQ(empty[2], Check("unknown", "Domain", "Could not be checked."));

  const std::string no_reader = "No Talvenor reader. It appears when the bridge is in smart card mode.";
  // Auxiliary readers do not count, so a list with nothing else reads like an empty one. In the
  // last entry the nameless reader shows as "?" and the one flagged auxiliary is dropped, leaving
  // "?, Talvenor Reader 1".
  struct Reader {
    Json readers;
    std::string status, detail;
  } readers[] = {
      {Json::array(), "bad", no_reader},
      {{{{"name", "Talvenor ext"}, {"aux", true}}}, "bad", no_reader},
      {{{{"aux", false}}, {{"name", "Talvenor Reader 1"}}, {{"name", "aux"}, {"aux", true}}}, "ok", "?, Talvenor Reader 1"},
  };
  for (const auto& r : readers) {
    const auto line = _smartcard_checks({{"readers", r.readers}})[0];
    EXPECT_EQ(line.status, r.status) << r.readers.dump();
    EXPECT_EQ(line.detail, r.detail) << r.readers.dump();
  }

  // Only a plain false for "present" means the service is missing, and it wins over a disabled
  // start. With null there the start type is still looked at, so the second entry reports
  // "disabled".
  struct Service {
    Json record;
    std::string status, detail;
  } services[] = {
      {{{"present", false}, {"start", "disabled"}}, "bad", "The Windows Smart Card service (SCardSvr) is missing."},
      {{{"present", nullptr}, {"start", "disabled"}}, "bad", "SCardSvr is disabled. Set it to Manual or Automatic."},
      {{{"present", true}, {"state", "running"}, {"start", "manual"}}, "ok", "running, starts manual."},
      {{{"present", true}}, "ok", "?, starts ?."},
      {{{"error", "access denied"}}, "unknown", "Could not be checked."},
      {"not a map", "unknown", "Could not be checked."},
  };
  // Only the service section is given; the reader and domain rows are still built, which keeps
  // this row at index 1.
  for (const auto& s : services) {
    const auto line = _smartcard_checks({{"smartcard_service", s.record}})[1];
    EXPECT_EQ(line.status, s.status) << s.record.dump();
    EXPECT_EQ(line.detail, s.detail) << s.record.dump();
  }

  // The "joined" flag must be a real boolean. The number 1 and null both give "unknown", and a
  // join without a name falls back to "a domain".
  struct Domain {
    Json record;
    std::string status, detail;
  } domains[] = {
      {{{"joined", true}, {"name", "corp.example"}}, "ok", "Joined to corp.example."},
      {{{"joined", true}}, "ok", "Joined to a domain."},
      {{{"joined", false}, {"kind", "workgroup"}},
       "bad",
       "Not joined to a domain (workgroup). A smartcard sign-in is a Kerberos logon and needs one."},
      {{{"joined", false}}, "bad", "Not joined to a domain (?). A smartcard sign-in is a Kerberos logon and needs one."},
      {{{"joined", nullptr}, {"kind", "unknown"}, {"error", "x"}}, "unknown", "Could not be checked."},
      {{{"joined", 1}}, "unknown", "Could not be checked."},
  };
  for (const auto& d : domains) {
    const auto line = _smartcard_checks({{"domain", d.record}})[2];
    EXPECT_EQ(line.status, d.status) << d.record.dump();
    EXPECT_EQ(line.detail, d.detail) << d.record.dump();
  }
}

TEST(SettingsUiReadiness, FidoInterfaceFollowsTheServedBridge) {
  // The serial is written in another form than the interfaces use: "ab-12:cd" must meet "AB12CD",
  // so the match works on the normalised serials.
  const Json served = {{"device_id", "ab-12:cd"}, {"mode", "fido"}, {"fw_version", "1.4.90"}};
  // Returns the first row, the FIDO interface. Leaving out the bridge or the reach passes null,
  // which stands for no served bridge and for no knowledge of what a policy keeps.
  auto line = [&](Json interfaces, const Json* bridge = nullptr, const Reach* reach = nullptr) {
    return _fido_checks({{"fido_interfaces", std::move(interfaces)}}, bridge, reach)[0];
  };
  EXPECT_EQ(line({{{"fido", true}, {"bridge", "AB12CD"}, {"working", true}}}, &served).status, "ok");
  // An interface whose bridge serial is empty cannot be ruled out, so it counts for the served
  // bridge.
  EXPECT_EQ(line({{{"fido", true}, {"bridge", ""}, {"working", true}}}, &served).status, "ok");
  // Another bridge's interface does not count, nor one without the FIDO usage.
  EXPECT_EQ(line({{{"fido", true}, {"bridge", "ZZ99"}, {"working", true}}, {{"fido", false}, {"working", true}}}, &served)
                .detail,
            "The bridge is in FIDO mode, but Windows has not started its FIDO interface. Right after a switch, wait ten "
            "seconds and press Refresh; if it stays, unplug the bridge and plug it back in.");
  // A problem code of 0 says as little as a null one, so both are shown as "?".
  for (const Json& problem : {Json(0), Json(nullptr)}) {
    EXPECT_EQ(line({{{"fido", true}, {"bridge", "AB12CD"}, {"working", false}, {"problem", problem}}}, &served).detail,
              "Present but not working (problem code ?). Unplug the bridge and plug it back in.");
  }
  // The text entry is skipped. The record after it has no "bridge" and no "working" key: it is
  // still counted for the served bridge, and it reads as not working.
  EXPECT_EQ(line({"not a record", {{"fido", true}, {"problem", 43}}}, &served).detail,
            "Present but not working (problem code 43). Unplug the bridge and plug it back in.");
  // Without a served bridge any FIDO interface counts.
  EXPECT_EQ(line({{{"fido", true}, {"bridge", "ZZ99"}, {"working", true}}}).status, "ok");

  Json old = served;
  // With this firmware a missing interface in FIDO mode is normal, so the row turns from "bad" to
  // "info". The version is quoted as reported, "+x" included.
  old["fw_version"] = "1.4.81+x";
  const Check info = line(Json::array(), &old);
  EXPECT_EQ(info.status, "info");
  EXPECT_EQ(info.detail.rfind("Bridge firmware 1.4.81+x shows Windows", 0), 0u) << info.detail;

  const Json fido_state = Json::object();
  const Reach free_reach(fido_state, preset("aad_fido"));
  // Policy fixes FIDO off and smart card on, the opposite of what the aad_fido preset needs, so
  // the mode itself is kept.
  const Json gp_mode = with_policy(Json::object(), {{"bridge_settings", {{"fido_bridge_enabled", false}, {"smartcard_bridge_enabled", true}}}});
  const Reach mode_kept(gp_mode, preset("aad_fido"));
  // Here policy only switches the badge sign-in off. The method is kept, but the preset could
  // still change the bridge mode.
  const Json gp_off = with_policy(Json::object(), {{"credential_provider", {{"credprov_enabled", false}}}});
  const Reach method_kept(gp_off, preset("aad_fido"));
  // The expectations below tell the two cases apart, so the test stops here if the reach objects
  // do not differ as planned.
  ASSERT_TRUE(mode_kept.mode_kept);
  ASSERT_TRUE(method_kept.kept() && !method_kept.mode_kept);

  // A missing bridge is reported first, even when a policy also keeps the mode.
  EXPECT_EQ(line(Json::array(), nullptr, &mode_kept).detail, "None - no bridge is plugged in.");
  const Json smartcard_bridge = {{"device_id", "K1"}, {"mode", "smartcard"}};
  const std::string no_interface =
      "Windows has no FIDO interface for the bridge. It appears when the bridge is in FIDO mode.";
  // The preset is offered when no reach is given, and also when the reach finds nothing kept.
  EXPECT_EQ(line(Json::array(), &smartcard_bridge), Check("bad", "FIDO interface", no_interface, "preset"));
  EXPECT_EQ(line(Json::array(), &smartcard_bridge, &free_reach).action, "preset");
  // With only the method kept the wording stays the same but the action goes, since the preset
  // could be applied only in part.
  EXPECT_EQ(line(Json::array(), &smartcard_bridge, &method_kept), Check("bad", "FIDO interface", no_interface));
  EXPECT_EQ(line(Json::array(), &smartcard_bridge, &mode_kept).detail, "None: " + mode_kept.summary() + ".");
  // "both" is not FIDO mode.
  const Json both = {{"device_id", "K1"}, {"mode", "both"}, {"fw_version", "1.4.75"}};
  // Firmware 1.4.75 falls under the only-with-a-badge rule, yet the plain text appears: that
  // explanation is given only when the mode is exactly "fido".
  EXPECT_EQ(line(Json::array(), &both).detail, no_interface);

  // The section absent, null, or an error record.
  EXPECT_EQ(_fido_checks(Json::object(), &served)[0].detail, "This agent does not report it.");
  // A section that is there but unusable differs from an absent one: null, an error record and
  // bare text all say the list could not be read.
  for (const Json& failed : {Json(nullptr), Json{{"error", "boom"}}, Json("text")}) {
    EXPECT_EQ(line(failed, &served), Check("unknown", "FIDO interface", "The device list could not be read."));
  }
}

TEST(SettingsUiReadiness, EntraWindowsAndSecurityKeyRows) {
  // A hybrid join takes its domain name from the separate "domain" section. A tenant name is
  // preferred to a tenant id, and "?" stands in when both are missing. When the machine is not
  // joined, the domain section picks the advice; a null "joined" there counts as outside a domain.
  struct Entra {
    Json system;
    std::string status, detail;
  } entra[] = {
      {Json::object(), "unknown", "This agent does not report it."},
      {{{"entra", {{"error", "x"}}}}, "unknown", "Could not be checked."},
      {{{"entra", {{"joined", nullptr}}}}, "unknown", "Could not be checked."},
      {{{"entra", {{"joined", true}, {"kind", "hybrid"}, {"tenant_id", "t-1"}}}, {"domain", {{"name", "corp"}}}},
       "ok",
       "Hybrid joined: domain corp, tenant t-1."},
      {{{"entra", {{"joined", true}, {"kind", "entra"}, {"tenant_name", "Contoso"}, {"tenant_id", "t-1"}}}},
       "ok",
       "Joined (tenant Contoso)."},
      {{{"entra", {{"joined", true}}}}, "ok", "Joined (tenant ?)."},
      {{{"entra", {{"joined", false}}}, {"domain", {{"joined", true}, {"name", "corp"}}}},
       "bad",
       "In the domain corp, but not joined to Microsoft Entra ID. Entra FIDO needs the machine hybrid joined "
       "(dsregcmd /status shows the state), or use the smartcard method."},
      {{{"entra", {{"joined", false}, {"kind", "none"}}}, {"domain", {{"joined", nullptr}}}},
       "bad",
       "Not joined to Microsoft Entra ID. An Entra FIDO sign-in needs the machine Entra joined (Settings > Accounts > "
       "Access work or school > Connect > Join this device to Microsoft Entra ID) or hybrid joined."},
  };
  for (const auto& e : entra) {
    // The Entra row follows the FIDO interface row, hence index 1.
    const auto line = _fido_checks(e.system, nullptr)[1];
    EXPECT_EQ(line.title, "Microsoft Entra");
    EXPECT_EQ(line.status, e.status) << e.system.dump();
    EXPECT_EQ(line.detail, e.detail) << e.system.dump();
  }

  // The lowest build depends on the kind of join: 19041 for hybrid, 18363 otherwise, so 18362
  // fails and 18363 passes. A build of 0, a fraction, text or null gives no row at all, even on a
  // server. The double blank in "Windows  (build 18363)" is where the missing display name would
  // stand.
  struct Windows {
    Json windows;
    std::string kind;
    std::string status, detail;  // empty status: no row
  } windows[] = {
      {{{"build", 19040}}, "hybrid", "bad",
       "Build 19040 is too old for an Entra FIDO sign-in (a hybrid joined machine needs 2004 or later)."},
      {{{"build", 19041}, {"name", "Windows 10"}, {"display", "20H1"}}, "hybrid", "ok", "Windows 10 20H1 (build 19041)."},
      {{{"build", 18362}}, "entra", "bad", "Build 18362 is too old for an Entra FIDO sign-in (it needs 1909 or later)."},
      {{{"build", 18363}}, "entra", "ok", "Windows  (build 18363)."},
      {{{"build", 26100}, {"server", true}}, "entra", "bad", "Windows Server: Entra FIDO sign-in is not supported there."},
      {{{"build", 0}, {"server", true}}, "entra", "", ""},
      {{{"build", nullptr}, {"error", "x"}}, "entra", "", ""},
      {{{"build", 19041.5}}, "entra", "", ""},
      {{{"build", "19041"}}, "entra", "", ""},
  };
  for (const auto& w : windows) {
    // The join kind goes in beside the build because the two together choose the floor and its
    // wording.
    const Json system = {{"windows", w.windows}, {"entra", {{"joined", true}, {"kind", w.kind}}}};
    const auto lines = _fido_checks(system, nullptr);
    const Check* row = titled(lines, "Windows");
    // An empty status in the table marks a record that must give no row; the rest of the loop
    // would dereference a null pointer.
    if (w.status.empty()) {
      EXPECT_EQ(row, nullptr) << w.windows.dump();
      continue;
    }
    ASSERT_NE(row, nullptr) << w.windows.dump();
    EXPECT_EQ(row->status, w.status) << w.windows.dump();
    EXPECT_EQ(row->detail, w.detail) << w.windows.dump();
  }

  // Without a boolean policy there is no row. When several things hide the tile, the exclusion
  // list is named first, then the Disabled switch, then a missing registration: the entry with
  // both "excluded" and "disabled" names only the exclusion.
  struct Key {
    Json key;
    std::string detail;  // empty: no row
  } keys[] = {
      {{{"policy", nullptr}, {"error", "x"}}, ""},
      {{{"error", "x"}}, ""},
      {{{"policy", false}, {"source", "not set"}},
       "Windows' own security-key tile is off here (no policy turns it on). The preset does not change this policy."},
      {{{"policy", false}, {"source", "Group Policy"}},
       "Windows' own security-key tile is off here (by Group Policy). The preset does not change this policy."},
      {{{"policy", true}, {"source", "Group Policy"}, {"registered", true}},
       "Windows' own security-key tile is on too (turned on by Group Policy). It and the badge tile share the "
       "machine's one FIDO sign-in: while one runs, the other fails as busy."},
      {{{"policy", true}, {"source", "MDM"}, {"registered", true}, {"excluded", true}, {"disabled", true}},
       "Windows' security-key sign-in is turned on by MDM, but its tile is hidden here: Windows' FIDO provider is in "
       "'Exclude credential providers'. The preset does not change this."},
      {{{"policy", true}, {"source", "MDM"}, {"registered", true}, {"disabled", true}},
       "Windows' security-key sign-in is turned on by MDM, but its tile is hidden here: Windows' FIDO provider is "
       "switched off (Disabled=1). The preset does not change this."},
      {{{"policy", true}, {"source", "MDM"}},
       "Windows' security-key sign-in is turned on by MDM, but its tile is hidden here: Windows' FIDO provider is not "
       "registered. The preset does not change this."},
  };
  for (const auto& k : keys) {
    const auto lines = _fido_checks({{"security_key", k.key}}, nullptr);
    const Check* row = titled(lines, "Windows security key");
    if (k.detail.empty()) {
      // Two rows remain, the FIDO interface and Entra. The report has no "windows" section, so the
      // build row is absent as well.
      EXPECT_EQ(lines.size(), 2u) << k.key.dump();
      continue;
    }
    ASSERT_NE(row, nullptr) << k.key.dump();
    EXPECT_EQ(row->status, "info");
    EXPECT_EQ(row->detail, k.detail);
    // The addresses are compared, so this proves that the row is the last of the list.
    EXPECT_EQ(&lines.back(), row);
  }
}

TEST(SettingsUiReadiness, UpdatesLineSuffixesAndActions) {
  // The text has no final full stop because the expectations below put either "." or a suffix
  // naming the deciding layer after it.
  const std::string latest =
      "Durer follows the latest STABLE build; bridge firmware held (no automatic updates). In production, pin the "
      "versions instead of following the latest build";
  // An empty document reads as the defaults, latest for Durer and hold for the firmware, and
  // offers the "pin" action.
  EXPECT_EQ(_updates_check(Json::object()), Check("warn", "Updates", latest + ".", "pin"));

  Json pinned;
  pinned["effective"] = {{"durer_update_policy", {{"mode", "pinned"}, {"target_version", "1.0.5"}}},
                         {"fw_policy", {{"mode", "hold"}}}};
  // The held firmware version comes from the bridge in the topology; without one the text has no
  // "at 1.4.90".
  pinned["topology"] = {{"bridges", {{{"fw_version", "1.4.90"}}}}};
  EXPECT_EQ(_updates_check(pinned),
            Check("ok", "Updates", "Durer pinned to 1.0.5; bridge firmware held at 1.4.90 (no automatic updates)."));

  // Group Policy states the agent's mode: it decides, nothing is offered.
  Json gpo = with_policy(Json::object(), {{"durer_update_policy", {{"mode", "latest"}}}});
  // The policy layer and the effective mode are both set, as the line takes the mode from the
  // effective settings and the suffix from the layer that states it.
  gpo["effective"] = {{"durer_update_policy", {{"mode", "latest"}}}};
  EXPECT_EQ(_updates_check(gpo),
            Check("warn", "Updates", latest + " - in the Group Policy document, which sets the mode here."));
  // A Group Policy entry for a held section does not count.
  Json gpo_fw = with_policy(Json::object(), {{"fw_policy", {{"mode", "hold"}}}});
  // Policy states only the firmware hold here. Durer still follows the latest build by default,
  // and pinning that stays possible on this machine.
  gpo_fw["effective"] = {{"fw_policy", {{"mode", "hold"}}}};
  EXPECT_EQ(_updates_check(gpo_fw).action, "pin");

  Json expected;
  // Cloud sync is on but no "qdm" section has come yet, so the line says who will decide and
  // leaves out the action.
  expected["system"] = {{"cloud_sync", {{"enabled", true}}}};
  EXPECT_EQ(_updates_check(expected),
            Check("warn", "Updates",
                  latest + " - in QDM: cloud sync is on, so QDM's update policy applies here once its settings arrive."));

  Json console;
  console["qdm"] = {{"fw_policy", {{"mode", "latest"}}}};
  // An ends-with test: the suffix must start exactly at the text's size minus its own length. A
  // missing suffix gives npos, which does not match.
  EXPECT_EQ(_updates_check(console).detail.find(" - in QDM, which sets the update policy here."),
            _updates_check(console).detail.size() - std::string(" - in QDM, which sets the update policy here.").size());
  EXPECT_EQ(_updates_check(console).action, std::nullopt);

  Json damaged;
  // A damaged section in the local layer makes Durer hold instead of following the latest build.
  // The row asks for the document to be fixed, and pinning is not offered.
  damaged["registry"] = {{"local", {{"damage", {{"durer_update_policy", "cannot be read"}}}}}};
  const Check held = _updates_check(damaged);
  EXPECT_EQ(held.status, "warn");
  EXPECT_EQ(held.detail,
            "Durer held while this machine's settings document cannot be read; bridge firmware held (no automatic "
            "updates). Fix the settings document.");
  EXPECT_EQ(held.action, std::nullopt);
}

TEST(SettingsUiReadiness, ConsoleSectionsAndExpectation) {
  EXPECT_TRUE(_qdm_update_sections(Json::object()).empty());
  // Text where a map belongs counts as no console settings.
  EXPECT_TRUE(_qdm_update_sections({{"qdm", "text"}}).empty());
  Json legacy_fw = {{"qdm", {{"bridge_settings", {{"firmware_policy", {{"mode", "latest"}}}}}}}};
  // The firmware policy is also found in its place under bridge_settings and is then reported
  // under the name "fw_policy".
  EXPECT_EQ(_qdm_update_sections(legacy_fw), (std::vector<std::string_view>{"fw_policy"}));
  Json both = {{"qdm", {{"durer_update_policy", {{"mode", "hold"}}}, {"fw_policy", {{"mode", "pinned"}}}}}};
  EXPECT_EQ(_qdm_update_sections(both), (std::vector<std::string_view>{"durer_update_policy", "fw_policy"}));
  // A local layer stating a mode keeps the console's out.
  both["registry"] = {{"local", {{"overlay", {{"durer_update_policy", {{"mode", "latest"}}}}}}}};
  // The overlay states a mode for Durer only, so of the two console sections just the firmware one
  // still applies.
  EXPECT_EQ(_qdm_update_sections(both), (std::vector<std::string_view>{"fw_policy"}));

  // Only a boolean true counts as switched on; the text "true" and the number 1 do not.
  for (const Json& enabled : {Json("true"), Json(1), Json(nullptr), Json(false)}) {
    EXPECT_FALSE(_qdm_expected({{"system", {{"cloud_sync", {{"enabled", enabled}}}}}})) << enabled.dump();
  }
  // An empty console document is the same as none, so its settings are still awaited. A single key
  // in it, as in the next check, ends the wait.
  EXPECT_TRUE(_qdm_expected({{"system", {{"cloud_sync", {{"enabled", true}}}}}, {"qdm", Json::object()}}));
  EXPECT_FALSE(_qdm_expected({{"system", {{"cloud_sync", {{"enabled", true}}}}}, {"qdm", {{"x", 1}}}}));
}

TEST(SettingsUiReadiness, CloudSyncWordings) {
  // No section means no row. A section that is there but unusable, as in the first three entries
  // below, does give a row, worded "Unknown".
  EXPECT_EQ(_cloud_sync_check(Json::object()), std::nullopt);
  const std::string unknown = "Unknown: this agent could not read CloudSyncEnabled.";
  const std::string neither =
      "Neither HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer nor HKLM\\SOFTWARE\\Talvenor\\Durer sets CloudSyncEnabled, so "
      "it is on.";
  // The "where" value picks the sentence that names the deciding key: policy, machine or neither.
  // An empty address falls back to "QDM", and an unreadable policy value adds the note that it
  // counts as off.
  struct Case {
    Json record;
    std::string detail;
  } cases[] = {
      {{{"error", "probe failed"}}, unknown},
      {nullptr, unknown},
      {{{"enabled", "yes"}}, unknown},
      {{{"enabled", false}, {"where", "policy"}, {"unreadable", true}},
       "Off: this machine sends nothing to QDM. Set by HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer CloudSyncEnabled "
       "(Group Policy), which cannot be read and so counts as off."},
      {{{"enabled", true}, {"where", "machine"}, {"url", "https://qdm.example.invalid/api/"}},
       "On: reports to https://qdm.example.invalid/api/. Set by HKLM\\SOFTWARE\\Talvenor\\Durer CloudSyncEnabled."},
      {{{"enabled", true}, {"where", "default"}, {"url", ""}}, "On: reports to QDM. " + neither},
  };
  for (const auto& c : cases) {
    const auto line = _cloud_sync_check({{"cloud_sync", c.record}});
    // The optional must hold a row before it is dereferenced below.
    ASSERT_TRUE(line.has_value()) << c.record.dump();
    EXPECT_EQ(*line, Check("info", "Cloud sync", c.detail)) << c.record.dump();
  }
}

TEST(SettingsUiReadiness, RestartPendingOnlyAfterTheNewestRemovalAskedForIt) {
  auto state = [](Json legacy, Json jobs) {
    return Json{{"system", {{"legacy_cp", std::move(legacy)}}}, {"jobs", {{"recent", std::move(jobs)}}}};
  };
  // A file is still listed on purpose: files left behind do not stop the restart notice, whereas a
  // registration or an installed product does.
  const Json gone = {{"present", false}, {"registered", false}, {"filter_registered", false}, {"files", {"C:\\x.dll"}}};
  const Json reboot = {{"kind", "remove_legacy_cp"}, {"state", "succeeded"}, {"result", {{"reboot_needed", true}}}};
  const Json no_reboot = {{"kind", "remove_legacy_cp"}, {"state", "succeeded"}, {"result", {{"reboot_needed", false}}}};
  const Json failed = {{"kind", "remove_legacy_cp"}, {"state", "failed"}, {"result", nullptr}};
  const Json running = {{"kind", "remove_legacy_cp"}, {"state", "running"}};
  const Json other = {{"kind", "pair_badge"}, {"state", "succeeded"}, {"result", {{"reboot_needed", true}}}};

  // Bare text and a job of another kind are passed over, even though that other job also asks for
  // a restart; the removal job after them decides.
  EXPECT_TRUE(legacy_restart_pending(state(gone, {"junk", other, reboot})));
  // The list is read newest first. A failed or still running removal at the front hides the older
  // one that asked for a restart.
  EXPECT_FALSE(legacy_restart_pending(state(gone, {failed, reboot})));
  EXPECT_FALSE(legacy_restart_pending(state(gone, {running, reboot})));
  EXPECT_FALSE(legacy_restart_pending(state(gone, {no_reboot})));
  EXPECT_FALSE(legacy_restart_pending(state(gone, Json::array())));
  Json registered = gone;
  // A provider that is registered again is not gone, whatever the last removal reported.
  registered["registered"] = true;
  EXPECT_FALSE(legacy_restart_pending(state(registered, {reboot})));
  Json product = gone;
  product["products"] = {{{"name", "Old"}}};
  EXPECT_FALSE(legacy_restart_pending(state(product, {reboot})));
  // With no usable detection record nothing shows that the provider is gone, so the notice stays
  // away even though the job asked for a restart.
  EXPECT_FALSE(legacy_restart_pending(state("not a map", {reboot})));
  EXPECT_FALSE(legacy_restart_pending(Json::object()));

}

TEST(SettingsUiReadiness, LastJobIsTheFirstListedOfItsKind) {
  const Json state = {{"jobs", {{"recent", {"junk", {{"kind", "a"}, {"n", 1}}, {{"kind", "b"}, {"n", 2}}, {{"kind", "b"}, {"n", 3}}}}}}};
  // The result points into the state document, so that document must stay alive while the job is
  // read.
  const Json* job = _last_job(state, "b");
  ASSERT_NE(job, nullptr);
  // Two jobs of kind "b" are listed, with n 2 and n 3; the first in the list wins.
  EXPECT_EQ((*job)["n"], 2);
  EXPECT_EQ(_last_job(state, "c"), nullptr);
  // The document here is a temporary, which is fine because the pointer is only compared with
  // null.
  EXPECT_EQ(_last_job({{"jobs", {{"recent", "text"}}}}, "b"), nullptr);
}

TEST(SettingsUiReadiness, RemovalLinesInFixedOrder) {
  const std::string files = "- delete its files from System32 (at the next restart if they are in use)";
  // The line about the files is there for an empty or null record too, so the list is never empty.
  EXPECT_EQ(removal_lines(Json::object()), std::vector<std::string>{files});
  EXPECT_EQ(removal_lines(nullptr), std::vector<std::string>{files});
  // The sections are given as services, registrations, products, but the text comes out as
  // products, registrations, services, files. A missing name or generation becomes "it", and a
  // missing version or id leaves its blank behind, as in "Talvenor CP2 " and "(provider )".
  const Json legacy = {{"services", {{{"name", "OldSvc"}}}},
                       {"registrations", {{{"generation", "CP2"}, {"clsid", "{ABC}"}}, Json::object()}},
                       {"products", {{{"name", "Talvenor CP2"}}, {{"version", "2.1"}}}}};
  EXPECT_EQ(removal_lines(legacy), (std::vector<std::string>{"- uninstall Talvenor CP2 ", "- uninstall it 2.1",
                                                             "- unregister CP2 (provider {ABC})",
                                                             "- unregister it (provider )",
                                                             "- stop and delete the service 'OldSvc'", files}));
}

TEST(SettingsUiReadiness, ReadyMachineListsEveryCheckInOrder) {
  const auto lines = readiness(ready_state(), std::string("smartcard"));
  // ready_state() has no cloud_sync section, so that row is missing here. The indexes used below
  // follow from this order, for example 8 for "Badges".
  EXPECT_EQ(titles(lines), (std::vector<std::string>{"Old credential provider", "Credential provider (CP3)",
                                                     "Badge sign-in", "Bridge", "Bridge mode", "Smart card reader",
                                                     "Smart Card service", "Domain", "Badges", "Updates",
                                                     "Certificates"}));
  EXPECT_EQ(lines[0], Check("ok", "Old credential provider", "Not installed."));
  EXPECT_EQ(lines[1], Check("ok", "Credential provider (CP3)", "Registered: C:\\cp3.dll."));
  EXPECT_EQ(lines[2], Check("ok", "Badge sign-in", "On, with the smartcard sign-in method."));
  EXPECT_EQ(lines[3], Check("ok", "Bridge", "K12, firmware 1.4.90"));
  EXPECT_EQ(lines[4], Check("ok", "Bridge mode", "Smart card reader on, FIDO off."));
  EXPECT_EQ(lines[8], Check("info", "Badges", "2 in range, 1 known to carry a smart card certificate."));
  EXPECT_EQ(lines.back().status, "info");

  // The same machine judged for Entra FIDO: FIDO checks, badges counted plainly, "Passkeys" last.
  const auto fido = readiness(ready_state(), std::string("aad_fido"));
  // The certificate count belongs to the smartcard method only; the same two badges are now just
  // counted.
  EXPECT_EQ(titled(fido, "Badges")->detail, "2 in range.");
  EXPECT_EQ(titled(fido, "FIDO interface")->detail, "This agent does not report it.");
  EXPECT_EQ(fido.back().title, "Passkeys");
  // Sign-in is on, but with the smartcard method in force. That is a warning and not a failure,
  // and the preset is offered to change it.
  EXPECT_EQ(titled(fido, "Badge sign-in")->status, "warn");
  EXPECT_EQ(titled(fido, "Badge sign-in")->action, "preset");
  EXPECT_EQ(titled(fido, "Bridge mode")->detail,
            "Smart card reader: the bridge has no FIDO interface. The preset switches it.");
}

TEST(SettingsUiReadiness, MissingSectionsReadAsUnknown) {
  // Without a method, and with nothing known about the machine, the list takes the smartcard form,
  // as the closing "Certificates" row shows.
  const auto lines = readiness(Json::object());
  EXPECT_EQ(lines[0], Check("unknown", "Old credential provider", "Could not be checked."));
  EXPECT_EQ(lines[1], Check("unknown", "Credential provider (CP3)", "Could not be checked."));
  // Missing settings mean that sign-in is off, so this row is "bad" while the probe rows around it
  // are "unknown".
  EXPECT_EQ(lines[2], Check("bad", "Badge sign-in", "Off. Apply the preset below.", "preset"));
  EXPECT_EQ(lines[3], Check("unknown", "Bridge", "This agent does not report its devices."));
  // With no topology there is no mode to judge and no badge count to give, so these rows are left
  // out instead of reading as unknown.
  EXPECT_EQ(titled(lines, "Bridge mode"), nullptr);
  EXPECT_EQ(titled(lines, "Badges"), nullptr);
  EXPECT_EQ(titled(lines, "Cloud sync"), nullptr);
  EXPECT_EQ(lines.back().title, "Certificates");

  // Method none on an Entra-joined machine outside a domain picks Entra FIDO.
  const Json entra = {{"system", {{"entra", {{"joined", true}, {"kind", "hybrid"}}}, {"domain", {{"joined", false}}}}}};
  const auto fido = readiness(entra, std::string("none"));
  EXPECT_EQ(fido.back().title, "Passkeys");
  // The hybrid join also shapes the closing row, which must mention Microsoft Entra Kerberos.
  EXPECT_NE(fido.back().detail.find("Microsoft Entra Kerberos"), std::string::npos);

  // An empty topology: no bridge, no badges seen.
  const auto bare = readiness({{"topology", {{"bridges", Json::array()}, {"nearby", Json::array()}}}});
  // An empty list is an answer, unlike the missing topology above: it says that no bridge is
  // plugged in and that no badge was seen.
  EXPECT_EQ(titled(bare, "Bridge")->detail, "No bridge is plugged in.");
  EXPECT_EQ(titled(bare, "Badges")->status, "warn");
  EXPECT_EQ(titled(bare, "Badges")->detail, "None seen yet. Bring one near the bridge.");
}

TEST(SettingsUiReadiness, OldProviderAndCp3Rows) {
  // Swaps the whole legacy_cp record, cp3 included, and merges the extra keys into the system
  // report. The row is returned by value, so it is copied before the temporary list goes away.
  auto line = [](Json legacy, std::size_t which, Json extra = Json::object()) {
    Json state = ready_state();
    state["system"]["legacy_cp"] = std::move(legacy);
    for (auto& [k, v] : extra.items()) state["system"][k] = v;
    return readiness(state, std::string("smartcard"))[which];
  };
  // A null "present" means the detection failed, and it outranks the file that is listed.
  EXPECT_EQ(line({{"present", nullptr}, {"files", {"a.dll"}}}, 0).status, "unknown");
  // Only the file names are shown. They are cut after the last backslash or drive colon, so
  // "D:old2.dll" becomes "old2.dll".
  EXPECT_EQ(line({{"present", false}, {"files", {"C:\\Windows\\System32\\old1.dll", "D:old2.dll"}}}, 0),
            Check("warn", "Old credential provider",
                  "Not registered, but its files are still in System32 (old1.dll, old2.dll). Harmless; they can be "
                  "removed.",
                  "remove_legacy"));
  EXPECT_EQ(line({{"present", true}, {"summary", "CP2 registered"}}, 0),
            Check("bad", "Old credential provider",
                  "Still on this machine: CP2 registered. Two Talvenor providers fight over the same badge - remove it.",
                  "remove_legacy"));
  // Without a summary the text falls back to "found".
  EXPECT_EQ(line({{"present", true}}, 0).detail.rfind("Still on this machine: found.", 0), 0u);

  // A pending restart wins over what the detection still lists.
  Json state = ready_state();
  // The detection still says present and lists a file, yet the finished removal job below turns
  // the row into the restart notice.
  state["system"]["legacy_cp"] = {{"present", true}, {"files", {"x.dll"}}};
  state["jobs"] = {{"recent", {{{"kind", "remove_legacy_cp"}, {"state", "succeeded"}, {"result", {{"reboot_needed", true}}}}}}};
  EXPECT_EQ(readiness(state, std::string("smartcard"))[0],
            Check("warn", "Old credential provider", "Removed. Restart Windows to finish removing the old provider."));

  const std::string lower_clsid = core::pytext::lower(CP3_CLSID());
  // The id stands second in the list and in lower case, so the match must go through the whole
  // list and ignore case.
  const Json hidden = {{"security_key", {{"excluded_providers", {"{00000000-0000-0000-0000-000000000000}", lower_clsid}}}}};
  EXPECT_EQ(line({{"present", false}, {"cp3", {{"registered", true}}}}, 1, hidden).detail,
            "Hidden by the 'Exclude credential providers' policy (ExcludedCredentialProviders). Take CP3 out of that "
            "list.");
  // The reason given by the probe is put into the sentence unchanged, inside the brackets.
  const Json ignored = {{"security_key", {{"excluded_list_ignored", "it is not a string value (REG_SZ)"}}}};
  EXPECT_EQ(line({{"present", false}, {"cp3", {{"registered", true}}}}, 1, ignored).detail,
            "Registered: yes. The 'Exclude credential providers' policy is set, but Windows ignores all of it (it is "
            "not a string value (REG_SZ)), so it hides no provider.");
  // Registered and disabled are separate facts; a provider with both gets the switched-off
  // wording.
  EXPECT_EQ(line({{"present", false}, {"cp3", {{"registered", true}, {"disabled", true}}}}, 1).detail,
            "Registered but switched off (Disabled=1 in its registry key).");
  EXPECT_EQ(line({{"present", false}, {"cp3", {{"registered", false}}}}, 1).detail,
            "Not registered. Reinstall the agent.");
}

TEST(SettingsUiReadiness, BridgeLinesAndTheHalfPresetSuffix) {
  Json two = ready_state();
  // A1 has no firmware version and shows "?". B2 has a null "present", which still counts as
  // plugged in; only a plain false, as for C3, drops a bridge from the line.
  two["topology"]["bridges"] = {{{"device_id", "A1"}, {"mode", "fido"}},
                                {{"device_id", "B2"}, {"fw_version", "1.4.90"}, {"present", nullptr}},
                                {{"device_id", "C3"}, {"present", false}, {"badges", {{{"mac", "x"}}}}}};
  const auto lines = readiness(two, std::string("smartcard"));
  EXPECT_EQ(titled(lines, "Bridge")->detail, "A1, firmware ?; B2, firmware 1.4.90");
  EXPECT_EQ(*titled(lines, "Bridge mode"),
            Check("bad", "Bridge mode", "FIDO: the bridge has no smart card reader. The preset switches it.", "preset"));
  // The two are the nearby badge from ready_state() and the one under C3. Neither has a container,
  // so no certificate count is added.
  EXPECT_EQ(titled(lines, "Badges")->detail, "2 in range.");  // the unplugged bridge's badge counts

  // A mode the model does not know, such as "odd", reads the same as one not reported yet.
  struct Mode {
    Json mode;
    std::string detail;
  } modes[] = {{"both", "FIDO and smart card both on, which the firmware does not support. Apply the preset."},
               {"off", "Both interfaces off. Apply the preset."},
               {nullptr, "Not reported yet."},
               {"odd", "Not reported yet."}};
  for (const auto& m : modes) {
    // Each pass starts from a fresh document, so one mode cannot affect the next.
    Json state = ready_state();
    state["topology"]["bridges"][0]["mode"] = m.mode;
    EXPECT_EQ(titled(readiness(state, std::string("smartcard")), "Bridge mode")->detail, m.detail) << m.mode.dump();
  }

  // Group Policy keeps the bridge in both-interface mode: no fix, who keeps it is named.
  Json gp = with_policy(ready_state(), {{"bridge_settings", {{"fido_bridge_enabled", true}, {"smartcard_bridge_enabled", true}}}});
  gp["topology"]["bridges"][0]["mode"] = "both";
  const Reach reach(gp, preset("smartcard"));
  // If the reach did not see the mode as kept, the wording below would be the wrong one to expect.
  ASSERT_TRUE(reach.mode_kept);
  const Check kept = *titled(readiness(gp, std::string("smartcard")), "Bridge mode");
  EXPECT_EQ(kept, Check("bad", "Bridge mode",
                        "Both-interface mode. " + reach.summary() +
                            ", so the smartcard preset cannot switch it - change it there."));
  gp["topology"]["bridges"][0]["mode"] = nullptr;
  // A policy that keeps the mode does not prove the bridge's present mode, so an unreported one
  // stays "unknown".
  EXPECT_EQ(titled(readiness(gp, std::string("smartcard")), "Bridge mode")->status, "unknown");

  // Group Policy holds only the sign-in method: a wrong mode gets the half suffix and no fix.
  Json off = with_policy(ready_state(), {{"credential_provider", {{"credprov_enabled", false}}}});
  // with_policy() changes only the registry layer, so the effective value is switched off by hand
  // to match it.
  off["effective"]["credential_provider"]["credprov_enabled"] = false;
  off["topology"]["bridges"][0]["mode"] = "off";
  const Reach off_reach(off, preset("smartcard"));
  // This is the half case: the preset could switch the bridge but not the sign-in, so the mode row
  // explains that and drops its action.
  ASSERT_TRUE(off_reach.method_kept && !off_reach.mode_kept);
  const auto off_lines = readiness(off, std::string("smartcard"));
  EXPECT_EQ(*titled(off_lines, "Bridge mode"),
            Check("bad", "Bridge mode",
                  "Both interfaces off. Apply the preset. Not while " + off_reach.summary() +
                      ": it would apply only half the preset."));
  const Check sign_in = *titled(off_lines, "Badge sign-in");
  EXPECT_EQ(sign_in.status, "bad");
  EXPECT_EQ(sign_in.detail, "Off. " + off_reach.summary() + ", so the smartcard preset cannot change it - change it there.");
  EXPECT_NE(sign_in.detail.find("Group Policy"), std::string::npos);
  // Nothing can be fixed from this machine while the policy holds the setting, so no action is
  // offered.
  EXPECT_EQ(sign_in.action, std::nullopt);
}

TEST(SettingsUiReadiness, ReadinessLeavesTheDocumentAlone) {
  Json state = ready_state();
  state["system"]["cloud_sync"] = {{"enabled", false}, {"where", "machine"}};
  // A full copy by value, taken after the cloud_sync section is added, so the comparison covers
  // the whole document as readiness() received it.
  const Json before = state;
  const auto lines = readiness(state, std::string("aad_fido"));
  EXPECT_EQ(state, before);
  // The cloud-sync line stands before the closing line.
  ASSERT_GE(lines.size(), 2u);
  // Taking 2 from an unsigned size would wrap on a shorter list, which is why the assertion before
  // it stops the test.
  EXPECT_EQ(lines[lines.size() - 2].title, "Cloud sync");
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
