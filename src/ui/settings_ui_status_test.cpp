/*
 * These tests pin the exact wording and decisions of the settings status functions. They pass
 * small JSON states in and compare whole strings, lists or documents with the result, so a changed
 * space or full stop fails. The state from rich_state() feeds the dump, the PC card and the layer
 * rows, and an edit there moves the expectations of three tests. The complaint scanner is also
 * compared with a Python pattern run in a child process, and that test skips itself when Python
 * can't run. The time stamp test changes the TZ of the whole process through Zone, which puts the
 * old value back at the end of its scope.
 */
#include "ui/settings_ui_status.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "ui/ui_theme.h"

namespace talvenor::ui::settings_ui {
namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  // The newline goes before each line but the first, so the result has no trailing newline and an
  // empty vector gives an empty string.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// ---------------------------------------------------------------- words, plurals, complaints

TEST(SectionWords, KnownNamesTakeTheirWordsOthersLoseTheirUnderscores) {
  // Null and an empty array both read as no sections. A number inside the list is shown as its
  // text, while a bare number in place of the list, as in the last check, is a shape error.
  const struct {
    Json sections;
    std::string words;
  } cases[] = {
      {Json::array({"credential_provider", "fw_policy"}), "sign-in screen, bridge firmware updates"},
      {Json::array({"some_new_section", "bridge_settings"}), "some new section, bridge"},
      {Json::array(), ""},
      {nullptr, ""},
      {Json::array({5}), "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(section_words(c.sections), c.words) << c.sections.dump();
  EXPECT_THROW(section_words(Json(7)), StateShapeError);
}

// The singular is tied to the exact count 1, so 0 and -1 both take the plural.
TEST(Plural, OneTakesTheSingularEveryOtherCountThePlural) {
  EXPECT_EQ(plural(1, "registry value"), "1 registry value");
  EXPECT_EQ(plural(0, "registry value"), "0 registry values");
  EXPECT_EQ(plural(3, "section"), "3 sections");
  EXPECT_EQ(plural(-1, "section"), "-1 sections");
}

// Text is reworded when it starts with a known section name, then an optional dot and key, and
// then a colon or a space. So "bridge_settings.x=1" stays because "=" follows the key,
// "bridge_settings.:x" because the dot has no key after it, and "bridge_settings" because nothing
// follows it. An unknown key under a known section keeps its own name. Values that aren't strings
// come out in Python's notation, such as None and ['a'].
TEST(PlainComplaint, KnownSectionsAndKeysBecomeWordsAnythingElseStaysAsItCame) {
  const struct {
    Json in;
    std::string out;
  } cases[] = {
      {"bridge_settings.rssi_connect_threshold: -300 is below -100", "Bridge > Connect distance: -300 is below -100"},
      {"bridge_settings: not an object", "Bridge: not an object"},
      {"credential_provider.no_such_key: unknown", "Sign-in screen > no_such_key: unknown"},
      {"credential_provider ignored", "Sign-in screen ignored"},
      {"unknown section(s) x - ignoring them", "unknown section(s) x - ignoring them"},
      {"bridge_settings.x=1", "bridge_settings.x=1"},
      {"bridge_settings.:x", "bridge_settings.:x"},
      {"bridge_settings", "bridge_settings"},
      {"Bridge_settings: x", "Bridge_settings: x"},
      {"fw_policy:%W {", "Bridge firmware updates:%W {"},
      {"fw_policy: line\nbreak", "Bridge firmware updates: line\nbreak"},
      {"", ""},
      {42, "42"},
      {Json::array({"a"}), "['a']"},
      {nullptr, "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_complaint(c.in), c.out) << c.in.dump();
}

// Each input is a little over a million characters (1 << 20 is 1,048,576). The first is one
// endless key, which must come back unchanged; the second matches at once and has a long tail to
// carry over. No time limit is asserted, so a scanner that starts over again and again would show
// up as a very slow test.
TEST(PlainComplaint, ALongComplaintIsScannedOnceAndComesBackWhole) {
  std::string long_one = "bridge_settings.";
  long_one += std::string(1 << 20, 'a');
  EXPECT_EQ(plain_complaint_text(long_one), long_one);  // the key runs to the end: no ":" or " " follows
  const std::string spaced = "machine_settings " + std::string(1 << 20, ':');
  EXPECT_EQ(plain_complaint_text(spaced), "Cloud " + std::string(1 << 20, ':'));
}

// Python's re.match with the pattern as the oracle of the scanner, over generated names.
std::string run_python(const std::string& program, const std::string& input) {
  // mkstemp writes the real name over the X characters, so this has to be a writable array, and
  // the command and the removal below both use the changed text.
  char in_path[] = "/tmp/status_complaint_XXXXXX";
  const int fd = mkstemp(in_path);
  // An empty result stands for "could not run" and makes the caller skip instead of fail.
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  std::fwrite(input.data(), 1, input.size(), f);
  // Closing flushes the buffered text and also closes fd, which fdopen took over. It has to happen
  // before the shell opens the file for reading.
  std::fclose(f);
  // The program is wrapped in single quotes for the shell, so it must not contain one itself; that
  // is why the Python text below uses double quotes. Python's error output is dropped, so a broken
  // program shows up as missing output.
  const std::string cmd = "python3 -c '" + program + "' < " + in_path + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the child to end, so the input file isn't removed while Python may still
    // read it.
    pclose(p);
  }
  std::remove(in_path);
  return out;
}

TEST(PlainComplaint, MatchesPythonsPatternOverAGeneratedTable) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  // The table is the product of 11 heads, 7 keys and 8 tails, which gives 616 inputs. It mixes
  // known and unknown sections, malformed keys and tails that do and don't start with a colon or
  // space.
  const std::vector<std::string> heads = {"credential_provider", "bridge_settings", "fw_policy", "durer_update_policy",
                                          "machine_settings", "badgelink_pairing", "no_such", "Bridge", "_", "9x", ""};
  const std::vector<std::string> keys = {"", ".rssi_connect_threshold", ".credprov_enabled", ".Key9_x", ".", ".a-b",
                                         ".x.y"};
  const std::vector<std::string> tails = {": reason", " reason", "=1", "", ":", "  two", "-x", "(s) x - ignoring"};
  std::vector<std::string> inputs;
  for (const auto& h : heads) {
    for (const auto& k : keys) {
      for (const auto& t : tails) inputs.push_back(h + k + t);
    }
  }
  std::string input;
  // The inputs travel one per line, so none of them may contain a newline. An empty input becomes
  // an empty line and still gets its own answer.
  for (const auto& s : inputs) input += s + "\n";
  // The lookahead demands a colon or space but leaves it in the tail, so the separator is printed
  // unchanged. W and L repeat the section words and key labels, and a change of wording in the
  // tested code has to be made here too. L is looked up by section and key together:
  // "fw_policy.rssi_connect_threshold: reason" keeps the raw key because that label belongs to
  // bridge_settings.
  const std::string program =
      "import re, sys\n"
      "P = re.compile(r\"([a-z_]+)(?:\\.([A-Za-z0-9_]+))?(?=[: ])(.*)\\Z\", re.S)\n"
      "W = {\"credential_provider\": \"sign-in screen\", \"bridge_settings\": \"bridge\", \"fw_policy\": \"bridge "
      "firmware updates\", \"durer_update_policy\": \"durer updates\", \"machine_settings\": \"cloud\", "
      "\"badgelink_pairing\": \"badge pairing\"}\n"
      "L = {(\"bridge_settings\", \"rssi_connect_threshold\"): \"Connect distance\", (\"credential_provider\", "
      "\"credprov_enabled\"): \"Badge tiles on the sign-in screen\"}\n"
      "for line in sys.stdin:\n"
      "    s = line[:-1]\n"
      "    m = P.match(s)\n"
      "    if not m or m.group(1) not in W:\n"
      "        print(s); continue\n"
      "    w = W[m.group(1)]; out = w[:1].upper() + w[1:]\n"
      "    if m.group(2) is not None: out += \" > \" + L.get((m.group(1), m.group(2)), m.group(2))\n"
      "    print(out + m.group(3))\n";
  const std::string out = run_python(program, input);
  if (out.empty()) GTEST_SKIP() << "python3 did not run";
  std::size_t pos = 0;
  for (const auto& s : inputs) {
    const std::size_t nl = out.find('\n', pos);
    // Answers are paired with inputs by position. A missing line ends the test here, since substr
    // would otherwise work from a position that isn't there.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(plain_complaint_text(s), out.substr(pos, nl - pos)) << s;
    pos = nl + 1;
  }
}

// ---------------------------------------------------------------- the dump

TEST(StatusDump, AnEmptyStateGivesTheTwentyThreeLines) {
  // The text ends without a newline, so its 23 lines hold 22 of them. An unset session shows "-"
  // for its sections, while the two registry layers show "(nothing set)".
  const std::string expected =
      "Machine            PC-01\n"
      "Durer version      (unknown)\n"
      "Durer run id       ?\n"
      "\n"
      "SETTINGS LAYERS, lowest first. Each one beats the one above it.\n"
      "\n"
      "1 QDM              nothing held\n"
      "\n"
      "2 This machine     HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings\n"
      "    sections       (nothing set)\n"
      "\n"
      "3 Group Policy     HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer\\EffectiveSettings\n"
      "    sections       (nothing set)\n"
      "\n"
      "4 This session     nothing set\n"
      "    set by         -\n"
      "    sections       -\n"
      "    claims the CP  no\n"
      "\n"
      "Logon screen plan  disabled\n"
      "  registry values  0\n"
      "\n"
      "Bridge             none connected";
  EXPECT_EQ(status_dump(Json::object(), "PC-01"), expected);
  EXPECT_EQ(line_count(expected), 23u);
  // Empty and valueless fields read as missing ones.
  const Json hollow = {{"durer", nullptr}, {"registry", {{"local", Json::object()}, {"policy", nullptr}}},
                       {"overrides", Json::object()}, {"cp_plan", nullptr}, {"bridges", Json::array()},
                       {"qdm", Json::object()}, {"qdm_complaints", nullptr}};
  EXPECT_EQ(status_dump(hollow, "PC-01"), expected);
}

// The awkward values are deliberate test inputs: a device name full of shell-like characters, a
// role flag given as 1 instead of true, an empty firmware version, null settings, and a topology
// list with a repeated device and a stray string. A change here has to be carried into the dump,
// PC card and layer row tests.
Json rich_state() {
  return Json::parse(R"({
    "durer": {"version": "3.2.1", "boot_id": "0123456789abcdef0123456789abcdef"},
    "qdm": {"bridge_settings": {}, "credential_provider": {}},
    "qdm_complaints": ["bridge_settings.rssi_connect_threshold: out of range"],
    "registry": {"local": {"sections": ["credential_provider", "bridge_settings"], "error": ""},
                 "policy": {"error": "not JSON", "sections": ["fw_policy"], "complaints": ["fw_policy: %W {"]}},
    "overrides": {"active": true, "set_by": "alice", "sections": [], "claims_credential_provider": true},
    "cp_plan": {"enabled": true, "registry_writes": [{}, {}]},
    "bridges": [
      {"device_id": "[exit 3] $x", "connection_id": "c1", "fw_version": "",
       "settings": {"smartcard_bridge_enabled": true, "fido_bridge_enabled": 1, "rssi_connect_threshold": -70,
                    "rssi_disconnect_threshold": -80, "raw_settings": "ab", "additional_settings": {"x": 1},
                    "ratio": 5.0, "none_value": null}},
      {"device_id": "", "connection_id": "conn-2", "fw_version": "2.1.0", "settings": null}
    ],
    "topology": {"bridges": [{"device_id": "[exit 3] $x", "fw_version": "1.0"},
                             {"device_id": "[exit 3] $x", "fw_version": "1.1"}, "junk"]}
  })");
}

TEST(StatusDump, ARichStateGivesEveryLayerTheSessionAndBothBridges) {
  // The error of the policy layer replaces its sections line, but its complaint is still listed.
  // The bridge's settings appear in name order without raw_settings and additional_settings, and
  // values keep their kind: true prints as True, 1 as 1 and 5.0 as 5.0. The second bridge has an
  // empty device_id, so its connection_id names it, and null settings add no lines.
  const std::string expected = join_lines({
      "Machine            PC-01",
      "Durer version      3.2.1",
      "Durer run id       0123456789abcdef0123456789abcdef",
      "",
      "SETTINGS LAYERS, lowest first. Each one beats the one above it.",
      "",
      "1 QDM              answered",
      "    ignored        bridge_settings.rssi_connect_threshold: out of range",
      "",
      "2 This machine     HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings",
      "    sections       credential_provider, bridge_settings",
      "",
      "3 Group Policy     HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer\\EffectiveSettings",
      "  3 REFUSED        not JSON",
      "    ignored        fw_policy: %W {",
      "",
      "4 This session     IN FORCE",
      "    set by         alice",
      "    sections       -",
      "    claims the CP  yes",
      "",
      "Logon screen plan  enabled",
      "  registry values  2",
      "",
      "Bridge             [exit 3] $x",
      "  fido_bridge_enabled 1",
      "  none_value       None",
      "  ratio            5.0",
      "  rssi_connect_threshold -70",
      "  rssi_disconnect_threshold -80",
      "  smartcard_bridge_enabled True",
      "",
      "Bridge             conn-2",
  });
  EXPECT_EQ(status_dump(rich_state(), "PC-01"), expected);
}

// Each text has one field of the wrong type, and the dump throws instead of printing the part it
// could read. It is stricter than its neighbours: section_words shows a number in a list as text,
// and this_pc passes over a bridge that isn't an object.
TEST(StatusDump, FieldsOfAnotherFormFail) {
  for (const char* text : {R"({"durer": [1]})", R"({"registry": {"local": {"sections": [1]}}})",
                           R"({"bridges": ["x"]})", R"({"overrides": {"sections": "abc"}})",
                           R"({"cp_plan": {"registry_writes": 5}})"}) {
    EXPECT_THROW(status_dump(Json::parse(text), "PC-01"), StateShapeError) << text;
  }
}

// ---------------------------------------------------------------- the cards

TEST(ThisPc, BridgesNameRolesAndFirmwareFallBackAsTheCardSays) {
  const ThisPc pc = this_pc(rich_state(), "PC-01");
  EXPECT_EQ(pc.header, "PC-01  \u00b7  Talvenor Durer 3.2.1");
  EXPECT_EQ(pc.run, "run 0123456789abcdef0123456789abcdef");
  // The first bridge has an empty fw_version, so the topology supplies it; of the two entries for
  // that device, 1.0 and then 1.1, the later one wins. Its fido_bridge_enabled is 1, not true, and
  // so isn't named as a role.
  EXPECT_EQ(pc.facts, (std::vector<Fact>{{"Bridges", "[exit 3] $x", "firmware 1.1, smartcard sign-in"},
                                         {"", "conn-2", "firmware 2.1.0"}}));

  // The label stands on the first row and is empty on the next. A bridge with neither id is called
  // "unnamed".
  const Json roles = {{"bridges", {{{"connection_id", "c"},
                                    {"settings", {{"fido_bridge_enabled", true}, {"smartcard_bridge_enabled", true}}}},
                                   {{"settings", {{"fido_bridge_enabled", true}}}}}}};
  EXPECT_EQ(this_pc(roles, "h").facts,
            (std::vector<Fact>{{"Bridges", "c", "firmware unknown, smartcard sign-in and FIDO security key"},
                               {"", "unnamed", "firmware unknown, FIDO security key"}}));

  // List entries that aren't objects are dropped before counting, so a list of nothing but such
  // entries reads the same as no list.
  for (const char* text : {R"({})", R"({"bridges": []})", R"({"bridges": [1, "x", null]})"}) {
    const ThisPc none = this_pc(Json::parse(text), "h");
    EXPECT_EQ(none.facts, (std::vector<Fact>{{"Bridge", "None connected", ""}})) << text;
    EXPECT_EQ(none.header, "h  \u00b7  Talvenor Durer version unknown");
    EXPECT_FALSE(none.run);
  }
  // An empty boot_id counts as missing and gives no run text.
  EXPECT_FALSE(this_pc(Json::parse(R"({"durer": {"version": "1", "boot_id": ""}})"), "h").run);
  EXPECT_EQ(this_pc(Json::parse(R"({"bridges": [{"device_id": "d"}]})"), "h").facts.front().label, "Bridge");
}

TEST(LogonCard, ChipAndTextFollowThePlan) {
  // The text depends on the switch and on the number of writes together: a disabled plan with 3
  // writes must say that values are still kept. Writes are counted by list length, whatever the
  // elements are, and a missing list counts as 0.
  const struct {
    const char* state;
    const char* chip;
    const char* tone;
    const char* text;
  } cases[] = {
      {R"({})", "Disabled", "unknown",
       "Badge sign-in is off on this PC's sign-in screen, and the agent writes no registry values for it."},
      {R"({"cp_plan": {"enabled": true, "registry_writes": [{}]}})", "Enabled", "ok",
       "Badge sign-in is on. The agent keeps 1 registry value for the Talvenor credential provider."},
      {R"({"cp_plan": {"enabled": true}})", "Enabled", "ok",
       "Badge sign-in is on. The agent keeps 0 registry values for the Talvenor credential provider."},
      {R"({"cp_plan": {"enabled": false, "registry_writes": [1, 2, 3]}})", "Disabled", "unknown",
       "Badge sign-in is off on this PC's sign-in screen. The agent still keeps 3 registry values for the Talvenor "
       "credential provider."},
  };
  for (const auto& c : cases) {
    const LogonCard card = logon_card(Json::parse(c.state));
    EXPECT_EQ(card.chip, c.chip) << c.state;
    EXPECT_EQ(card.tone, c.tone) << c.state;
    EXPECT_EQ(card.text, c.text) << c.state;
  }
}

TEST(LayerEntries, FourRowsWithChipsLinesComplaintsAndKeys) {
  // Each line of a row is a pair of text and colour. The colours come from the theme, so a new
  // palette doesn't break this test.
  const std::string text(ui_theme::TEXT), text2(ui_theme::TEXT_2), danger(ui_theme::DANGER);
  const auto rows = layer_entries(rich_state());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].chip, "In use");
  // The QDM row names the sections from the keys of the object it holds, whereas the machine row
  // below follows the order of its own list.
  EXPECT_EQ(rows[0].lines, (std::vector<std::pair<std::string, std::string>>{
                               {"Sends 2 sections: bridge, sign-in screen.", text}}));
  EXPECT_EQ(rows[0].ignored.size(), 1u);
  EXPECT_EQ(rows[0].key, "");
  EXPECT_EQ(rows[1].lines, (std::vector<std::pair<std::string, std::string>>{
                               {"2 sections: sign-in screen, bridge.", text}}));
  // The rows show the registry key without the EffectiveSettings name that the dump puts at its
  // end.
  EXPECT_EQ(rows[1].key, "HKLM\\SOFTWARE\\Talvenor\\Durer");
  EXPECT_EQ(rows[2].chip, "REFUSED");
  EXPECT_EQ(rows[2].tone, "bad");
  // A refused document gets one line in the danger colour in place of its section list, and its
  // complaints are kept beside it.
  EXPECT_EQ(rows[2].lines, (std::vector<std::pair<std::string, std::string>>{
                               {"The whole document is ignored: not JSON", danger}}));
  EXPECT_EQ(rows[2].ignored, std::vector<Json>{"fw_policy: %W {"});
  EXPECT_EQ(rows[2].key, "HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer");
  EXPECT_EQ(rows[3].chip, "In force");
  // The session's section list is empty, yet claims_credential_provider is true, so the sign-in
  // screen sentence must appear on its own account. The order of the four lines is part of the
  // check.
  EXPECT_EQ(rows[3].lines,
            (std::vector<std::pair<std::string, std::string>>{
                {"Sets: nothing.", text},
                {"Set by alice.", text},
                {"It sets sign-in screen values, so the agent manages this PC's sign-in screen even where QDM does not.",
                 text},
                {"Lost when the agent restarts. Clear both (on a settings page) ends it now, but also drops this "
                 "machine's saved settings.",
                 text2}}));

  // A QDM value that isn't an object still counts as received but has no sections to name. An
  // override that isn't active counts as nothing set, even with set_by filled in.
  const auto empty = layer_entries(Json::parse(R"({"qdm": 1, "overrides": {"active": false, "set_by": "x"}})"));
  EXPECT_EQ(empty[0].lines, (std::vector<std::pair<std::string, std::string>>{{"Sends settings.", text}}));
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(empty[static_cast<std::size_t>(i)].chip, "Nothing set");
    EXPECT_TRUE(empty[static_cast<std::size_t>(i)].lines.empty());
  }
  EXPECT_EQ(layer_entries(Json::object())[0].chip, "Nothing received");
}

// ---------------------------------------------------------------- the stamp

class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid afterwards.
    if (const char* was = getenv("TZ")) old_ = was;
    setenv("TZ", tz, 1);
    // The C library's zone data is refreshed from TZ here, so that local time conversions after
    // this point use the new zone.
    tzset();
  }
  ~Zone() {
    // An unset TZ and an empty one are different settings, so a variable that wasn't there before
    // is removed again instead of being set to an empty string.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(DiagnosticsStamp, OffsetsGetTheirColonAndZoneNamesStay) {
  const std::time_t when = 1781870400;  // 2026-06-19 12:00:00 UTC
  {
    // POSIX zone strings count westward: "4:30" means four and a half hours behind UTC, under the
    // name "-0430". Noon UTC thus becomes 07:30.
    Zone zone("<-0430>4:30");
    EXPECT_EQ(diagnostics_stamp(when), "2026-06-19 07:30 -04:30");
  }
  // This check needs the system's zone files and is left out where they are absent. June falls in
  // summer time, so noon UTC becomes 14:00.
  if (access("/usr/share/zoneinfo/Europe/Prague", R_OK) == 0) {
    Zone zone("Europe/Prague");
    EXPECT_EQ(diagnostics_stamp(when), "2026-06-19 14:00 +02:00");
  }
  // The colon goes in when the text ends with a sign and four digits. A zone name, an empty ending
  // or a letter among the digits, as in "+01a0", leaves the text alone.
  EXPECT_EQ(colon_offset("2026-06-19 14:00 CEST"), "2026-06-19 14:00 CEST");
  EXPECT_EQ(colon_offset("2026-06-19 14:00 "), "2026-06-19 14:00 ");
  EXPECT_EQ(colon_offset("+0100"), "+01:00");
  EXPECT_EQ(colon_offset("x+01a0"), "x+01a0");
}

TEST(DiagnosticsCopy, TheDumpTheSettingsTextAndTheStampLine) {
  EXPECT_EQ(diagnostics_copy("a\nb", std::string("S"), "T"), "a\nb\n\nS\n\nCopied T");
  const std::string twenty = join_lines(std::vector<std::string>(20, "x"));
  // Without a settings text there is a single blank line: 20 lines of dump, the blank one and the
  // stamp make 22.
  EXPECT_EQ(line_count(diagnostics_copy(twenty, std::nullopt, "T")), 22u);
}

// ---------------------------------------------------------------- own values

TEST(OwnValues, APolicyForcedValueLeftAsItIsKeepsTheMachinesOwn) {
  // A value that still equals what the policy forces is swapped for the machine's own. Here "a" is
  // 1.0 against a forced 1, so it becomes 7, and the dotted "n.x" reaches into the nested object
  // and becomes 9. "b" was changed to 5 and stays. "p" is forced, but the machine has no value of
  // its own, so it stays 1. "odd" isn't an object and passes through.
  const Json state = Json::parse(R"({
    "registry": {"policy": {"overlay": {"s": {"a": 1, "b": 1, "n": {"x": 3}}, "t": {"p": 1}}},
                 "local": {"overlay": {"s": {"a": 7, "b": 8, "n": {"x": 9}}}}},
    "effective": {"s": {"a": 1, "b": 1, "n": {"x": 3}}, "t": {"p": 1}}})");
  const Json document = Json::parse(R"({"s": {"a": 1.0, "b": 5, "n.x": 3, "c": 1}, "t": {"p": 1}, "odd": [1]})");
  const Json expected = Json::parse(R"({"s": {"a": 7, "b": 5, "n.x": 9, "c": 1}, "t": {"p": 1}, "odd": [1]})");
  EXPECT_EQ(own_values(document, state), expected);
  EXPECT_EQ(own_values(document, Json::object()), document);
}

// ---------------------------------------------------------------- support switches

TEST(WholeNumber, DecimalWithAnOptionalSignWithinSixtyFourBits) {
  // A leading zero doesn't mean octal, so "0128" is 128. One past either kind of limit gives no
  // value instead of wrapping round, and the superscript two (the bytes c2 b2) isn't taken for a
  // digit.
  const struct {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"42", 42},
      {" 42 \t", 42},
      {"-3", -3},
      {"+7", 7},
      {"0128", 128},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"123456789012345678901234567890", std::nullopt},
      {"4.5", std::nullopt},
      {"abc", std::nullopt},
      {"1_000", std::nullopt},
      {"\xc2\xb2", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << c.text;
}

TEST(KnobValues, TicksBooleansAndTextsBecomeTheSentDocument) {
  const Json a = {{"name", "A"}, {"label", "Switch A"}};
  const Json b = {{"name", "B"}, {"label", "Switch B"}};
  const Json c = {{"name", "C"}, {"label", "Switch C"}};
  const Json d = {{"name", "D"}, {"label", "Switch D"}};
  // Each entry is the switch, whether it is ticked, and its editor's value. An unticked switch
  // sends null whatever its editor holds (A), and so does a ticked one whose text is blank (D). A
  // boolean is sent as 1 or 0.
  const Json values = knob_values({{a, false, std::string("5")}, {b, true, true}, {c, true, std::string(" 42 ")},
                                   {d, true, std::string("  ")}});
  EXPECT_EQ(values, Json::parse(R"({"A": null, "B": 1, "C": 42, "D": null})"));
  EXPECT_EQ(knob_values({{b, true, false}}), Json::parse(R"({"B": 0})"));
  // The message shows the text trimmed and quoted as Python would: in single quotes, or in double
  // quotes when the text has an apostrophe.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {" 4.5 ", "Switch C: '4.5' is not a whole number. Type one, or Reset the switch to clear it."},
      {"it's", "Switch C: \"it's\" is not a whole number. Type one, or Reset the switch to clear it."},
  };
  for (const auto& x : bad) {
    try {
      // B is valid and comes first, but the bad C makes the whole call throw, so no half-filled
      // document comes back.
      knob_values({{b, true, true}, {c, true, std::string(x.text)}});
      ADD_FAILURE() << x.text;
    } catch (const KnobValueError& e) {
      EXPECT_EQ(std::string(e.what()), x.message);
    }
  }
}

TEST(KnobPage, SwitchesNotesAndPills) {
  // A switch is a choice list equal to 0 and 1 in that order. False and 1.0 compare equal to them;
  // a reversed or longer list doesn't.
  EXPECT_TRUE(knob_is_switch(Json::parse(R"({"choices": [0, 1]})")));
  EXPECT_TRUE(knob_is_switch(Json::parse(R"({"choices": [false, 1.0]})")));
  for (const char* text : {R"({"choices": [1, 0]})", R"({"choices": [0, 1, 2]})", R"({})", R"({"choices": null})"}) {
    EXPECT_FALSE(knob_is_switch(Json::parse(text))) << text;
  }
  // A default of 0 reads as "off" for a switch and as the number otherwise.
  EXPECT_EQ(knob_note(Json::parse(R"({"choices": [0, 1], "default": 0})")), "Default: off.");
  EXPECT_EQ(knob_note(Json::parse(R"({"default": 0})")), "Default: 0.");
  EXPECT_EQ(knob_note(Json::parse(R"({"note": "Why.", "default": 250})")), "Why. Default: 250.");
  EXPECT_EQ(knob_note(Json::parse(R"({"note": "Why."})")), "Why.");
  EXPECT_EQ(knob_note(Json::object()), "");

  using V = std::variant<bool, std::string>;
  // An unticked row is "Changed" if a value is currently held, as it would be cleared. Texts are
  // compared as typed, so "0128" against 128 is "Changed" although the number is the same. A
  // switch compares on and off, which makes a held 7 equal to true.
  const struct {
    bool use;
    Json current;
    bool is_switch;
    V editor;
    const char* pill;
  } cases[] = {
      {false, nullptr, false, V(std::string("5")), "Default"},
      {false, 5, false, V(std::string("5")), "Changed"},
      {true, 128, false, V(std::string("128")), "This PC"},
      {true, 128, false, V(std::string("0128")), "Changed"},
      {true, 128, false, V(std::string(" 128")), "Changed"},
      {true, nullptr, false, V(std::string("")), "Changed"},
      {true, 1, true, V(true), "This PC"},
      {true, 7, true, V(true), "This PC"},
      {true, 0, true, V(true), "Changed"},
  };
  for (const auto& c : cases) EXPECT_EQ(knob_pill(c.use, c.current, c.is_switch, c.editor).first, c.pill);
}

}  // namespace
}  // namespace talvenor::ui::settings_ui
