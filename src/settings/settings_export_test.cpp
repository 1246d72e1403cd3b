/*
 * Pins the export texts down to the byte, calling both the single builders and render, which
 * cleans the document, picks the builder and adds the outer framing. Small helpers split a script
 * into lines and check its line ends, so that script lines can be compared by zero-based index.
 * Time and identifier are passed in where a Preferences item must be repeatable. The refusal tests
 * cover unknown names and notes that a format cannot carry. A change to a template therefore shows
 * up here as a shifted index or a differing literal.
 */
#include "settings/settings_export.h"

#include "core/json.h"
#include "core/logging_fake.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace talvenor::settings::settings_export {
namespace {

Json J(const char* text) { return Json::parse(text); }

// Cuts at CRLF pairs only, so a lone LF stays inside its line. A final CRLF adds no empty entry:
// "a\r\nb\r\n" and "a\r\nb" both give two lines, and an empty text gives none. Tests that care
// about the final line end must check it separately.
std::vector<std::string> crlf_split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

bool every_lf_after_cr(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return true;
}

const std::chrono::system_clock::time_point kNoon = std::chrono::system_clock::from_time_t(1718280000);  // 2024-06-13 12:00:00Z

TEST(SettingsExport, FormatForPath) {
  EXPECT_EQ(format_for_path("C:\\out\\settings.JSON"), "json");
  EXPECT_EQ(format_for_path("x.PS1"), "ps1");
  // A name that is nothing but an extension still counts, unlike with std::filesystem::path, which
  // sees ".xml" as a stem without extension.
  EXPECT_EQ(format_for_path(".xml"), "gpp");
  EXPECT_EQ(format_for_path("a.txt"), "line");
  EXPECT_EQ(format_for_path("a.reg"), "reg");
  // Just the last extension decides, here ".bak", which belongs to no format.
  EXPECT_FALSE(format_for_path("a.json.bak"));
  EXPECT_FALSE(format_for_path("settings"));
  // The dot sits in a directory name, so the file itself has no extension.
  EXPECT_FALSE(format_for_path("dir.json/settings"));
}

TEST(SettingsExport, TablesAndTargets) {
  // ASSERT rather than EXPECT, because the lines below index into the table.
  ASSERT_EQ(FORMATS().size(), 6u);
  EXPECT_EQ(FORMATS()[3].extension, ".xml");
  EXPECT_EQ(FORMATS()[5].title, "PowerShell that adds the item to a GPO (GroupPolicy module)");
  EXPECT_EQ(target_path(POLICY), "HKLM\\SOFTWARE\\Policies\\Talvenor\\Durer\\EffectiveSettings");
  EXPECT_EQ(target_path(MACHINE), "HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings");
  EXPECT_THROW(target_path("user"), std::out_of_range);
  EXPECT_EQ(TARGET_TITLES()[1].second, "as the machine's own settings (like 'Save on this machine')");
}

TEST(SettingsExport, CleanTreatsEmptyValuesAsEmptyDocuments) {
  core::logging::ScopedCapture cap("talvenor_durer.settings_merge");
  // Empty values of each JSON kind count as "nothing set" and must pass silently. A non-empty
  // value that is not an object, as in the second loop, also cleans to {} but costs one complaint.
  for (const char* empty : {"null", "[]", "{}", "0", "false", "\"\""}) {
    settings_merge::Complaints complaints;
    EXPECT_EQ(clean(J(empty), &complaints), Json::object()) << empty;
    EXPECT_TRUE(complaints.empty()) << empty;
  }
  for (const char* bad : {"[1]", "\"text\""}) {
    settings_merge::Complaints complaints;
    EXPECT_EQ(clean(J(bad), &complaints), Json::object());
    EXPECT_EQ(complaints.size(), 1u) << bad;
  }
}

// Expected texts from python3: json.dumps(v, indent=2, sort_keys=True) + "\n", with U+007F left unescaped.
TEST(SettingsExport, ReadableJsonTable) {
  // The rows cover the places where JSON writers differ. Keys sort by code, so "K" comes before
  // "a%b". An emoji becomes a surrogate pair. U+007F is written raw, while a literal backslash
  // followed by "u007f" must stay text, which a blind replacement in the output would break.
  // Floats keep a fraction or an exponent: 1e15 is written out as 1000000000000000.0, 1e16 as
  // 1e+16, and small values switch between 0.0001 and 1e-05.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "{}\n"},
      {R"([])", "[]\n"},
      {R"({"b": 1, "a": 2})", "{\n  \"a\": 2,\n  \"b\": 1\n}\n"},
      {R"({"z": {"y": [3, 2.5, {"d": null, "c": true}]}, "a": false})",
       "{\n  \"a\": false,\n  \"z\": {\n    \"y\": [\n      3,\n      2.5,\n      {\n        \"c\": true,\n        "
       "\"d\": null\n      }\n    ]\n  }\n}\n"},
      {R"({"t": "%<>"})", "{\n  \"t\": \"%<>\"\n}\n"},
      {R"({"t": "caf\u00e9 \ud83d\ude00 \u007f \u0001 / \\ \""})",
       "{\n  \"t\": \"caf\\u00e9 \\ud83d\\ude00 \x7f \\u0001 / \\\\ \\\"\"\n}\n"},
      {R"({"t": "\\u007f"})", "{\n  \"t\": \"\\\\u007f\"\n}\n"},
      {R"({"f": [1.0, 10.0, 1e16, 1e-05, 0.0001, 123456789012345678, -0.0, 1.5e300, 1e15]})",
       "{\n  \"f\": [\n    1.0,\n    10.0,\n    1e+16,\n    1e-05,\n    0.0001,\n    123456789012345678,\n    -0.0,\n"
       "    1.5e+300,\n    1000000000000000.0\n  ]\n}\n"},
      {R"({"k\u00e9y": "v", "K": 1, "a%b": "<tag>"})",
       "{\n  \"K\": 1,\n  \"a%b\": \"<tag>\",\n  \"k\\u00e9y\": \"v\"\n}\n"},
      {R"({"tabs": "\t\b\f\n\r"})", "{\n  \"tabs\": \"\\t\\b\\f\\n\\r\"\n}\n"},
  };
  for (const auto& [input, expected] : cases) {
    // The check on the next line must stay ahead of the dereference, since a failed parse yields
    // no value.
    const auto parsed = core::json::try_parse(input);
    ASSERT_TRUE(parsed) << input;
    EXPECT_EQ(readable_json(*parsed), expected) << input;
  }
}

TEST(SettingsExport, RenderJsonAndLine) {
  // A null document is cleaned to {} first. The line end is CRLF here, although readable_json
  // itself ends its text with LF: render converts it.
  EXPECT_EQ(render("line", Json()), "{}\r\n");
  EXPECT_EQ(render("json", Json()), "{}\r\n");
  // "junk" is not a known section and must vanish. The line feed inside the label has to stay the
  // two characters \n, so it is not mistaken for a line end when those are converted.
  const Json doc = J(R"({"credential_provider": {"label": "caf\u00e9\nline", "z": [1, 2]}, "junk": 1})");
  const std::string json = render("json", doc, MACHINE);
  EXPECT_TRUE(every_lf_after_cr(json));
  // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
  // pass the comparison unnoticed.
  EXPECT_TRUE(std::all_of(json.begin(), json.end(), [](char c) { return static_cast<unsigned char>(c) < 128; }));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(json.rfind("{\r\n  \"credential_provider\": {\r\n    \"label\": \"caf\\u00e9\\nline\",\r\n", 0), 0u);
  EXPECT_EQ(render("line", doc), R"({"credential_provider":{"label":"caf\u00e9\nline","z":[1,2]}})"
                                 "\r\n");
}

TEST(SettingsExport, RenderRefusesUnknownNamesBeforeCleaning) {
  core::logging::ScopedCapture cap("talvenor_durer");
  try {
    // Format and target are both wrong, and the message names the format: it is checked first.
    // Format names are case-sensitive, so "JSON" is unknown.
    render("JSON", J("[1]"), "nowhere");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown format 'JSON'; one of: json, line, reg, gpp, ps1, gpo");
  }
  try {
    render("json", J("[1]"), "nowhere");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown target 'nowhere'; one of: policy, machine");
  }
  // Cleaning "[1]" would complain, so an empty log shows that both calls failed before the
  // document was touched.
  EXPECT_EQ(cap.messages().size(), 0u);
}

TEST(SettingsExport, RegistryFile) {
  const std::string reg = reg_file(R"({"a":"x\\y \"q\""})", "SOFTWARE\\Talvenor\\Durer");
  ASSERT_GE(reg.size(), 4u);
  // The explicit length is needed because the fourth byte is zero and would otherwise end the
  // literal. The bytes are the FF FE mark, then "W" as 57 00.
  EXPECT_EQ(reg.substr(0, 4), std::string("\xFF\xFEW\0", 4));
  std::string ascii;
  // Starts after the two-byte mark and takes one 16-bit unit per step. The input is pure ASCII, so
  // each high byte must be zero and the low bytes alone give the text.
  for (std::size_t i = 2; i + 1 < reg.size(); i += 2) {
    EXPECT_EQ(reg[i + 1], '\0');
    ascii += reg[i];
  }
  // Traced through the escapes: the line holds x\\y, and doubling each backslash gives x\\\\y in
  // the file. The \" before q becomes \\\", a doubled backslash followed by an escaped quote.
  EXPECT_EQ(ascii,
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Talvenor\\Durer]\r\n"
            "\"EffectiveSettings\"=\"{\\\"a\\\":\\\"x\\\\\\\\y \\\\\\\"q\\\\\\\"\\\"}\"\r\n\r\n");
}

TEST(SettingsExport, PreferencesDocument) {
  const std::string xml = gpp_xml(R"({"a":"b"})", "SOFTWARE\\Talvenor\\Durer", "{UID}", "2024-06-13 12:00:00",
                                  "Tom & Jerry's <pc>");
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<Collection clsid=\"{53B533F5-224C-47e3-B01B-CA3B3F3FF4BF}\" name=\"Talvenor Durer\">"
            "<Registry clsid=\"{9CD4B2F4-923D-47f5-A062-E897DD1DAD50}\" name=\"EffectiveSettings\" "
            "status=\"EffectiveSettings\" image=\"7\" changed=\"2024-06-13 12:00:00\" uid=\"{UID}\" bypassErrors=\"1\" "
            "desc=\"Tom &amp; Jerry's &lt;pc&gt;\"><Properties action=\"U\" displayDecimal=\"0\" default=\"0\" "
            "hive=\"HKEY_LOCAL_MACHINE\" key=\"SOFTWARE\\Talvenor\\Durer\" name=\"EffectiveSettings\" type=\"REG_SZ\" "
            "value=\"{&quot;a&quot;:&quot;b&quot;}\"/></Registry></Collection>\r\n");
  // The ampersand must be replaced before the other characters, or in the same pass; otherwise "<"
  // would end up as "&amp;lt;". The apostrophe may stay, because the attributes are delimited by
  // double quotes.
  EXPECT_EQ(attr("a&<>\"'"), "a&amp;&lt;&gt;&quot;'");
}

TEST(SettingsExport, RenderPreferencesTimeAndIdentifier) {
  RenderOptions fixed;
  fixed.now = kNoon;
  fixed.uid = "{FIXED}";
  const std::string a = render("gpp", J(R"({"fw_policy": {"mode": "hold"}})"), POLICY, fixed);
  // With time and identifier both given, nothing variable is left, so two renders must be
  // identical.
  EXPECT_EQ(a, render("gpp", J(R"({"fw_policy": {"mode": "hold"}})"), POLICY, fixed));
  EXPECT_NE(a.find("changed=\"2024-06-13 12:00:00\""), std::string::npos);
  EXPECT_EQ(a.substr(0, 5), "<?xml");

  RenderOptions fresh;
  fresh.now = kNoon;
  fresh.uid = "";
  const std::string b = render("gpp", Json(), POLICY, fresh);
  const std::string c = render("gpp", Json(), POLICY, fresh);
  // Skips the five characters of uid=" and reads up to the closing quote. The clsid attributes
  // that come earlier do not match, since they end in sid=" instead.
  const auto uid_of = [](const std::string& xml) {
    const std::size_t at = xml.find("uid=\"") + 5;
    return xml.substr(at, xml.find('"', at) - at);
  };
  EXPECT_EQ(uid_of(b).size(), 38u);
  EXPECT_EQ(uid_of(b).front(), '{');
  // Time and document are the same in both renders, so the difference can come only from a newly
  // made identifier.
  EXPECT_NE(uid_of(b), uid_of(c));
  // Upper-cases a copy and compares it with the identifier, which fails if that holds a lower-case
  // letter.
  EXPECT_EQ(uid_of(b), [&] {
    std::string u = uid_of(b);
    std::transform(u.begin(), u.end(), u.begin(), ::toupper);
    return u;
  }());
}

TEST(SettingsExport, Scripts) {
  const std::string line = R"({"fw_policy":{"mode":"hold"}})";
  const std::string ps1 = render("ps1", J(R"({"fw_policy": {"mode": "hold"}})"), MACHINE);
  ASSERT_EQ(ps1.substr(0, 3), "\xEF\xBB\xBF");
  const std::vector<std::string> m = crlf_split(ps1.substr(3));
  ASSERT_EQ(m.size(), 33u);
  // crlf_split gives 33 lines with or without the final CRLF, so the end of the text is checked on
  // its own.
  EXPECT_EQ(ps1.substr(ps1.size() - 3), "}\r\n");
  EXPECT_TRUE(every_lf_after_cr(ps1));
  EXPECT_EQ(m[0], "# Talvenor agent settings.");
  EXPECT_EQ(m[2], "# Writes them to HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings.");
  // The JSON stands in a single-quoted here-string, where PowerShell expands neither $ nor
  // backticks and quotes need no escape. The opening mark must end its line and the closing mark
  // must start one, so these three lines have to stay separate.
  EXPECT_EQ(m[13], "$json = @'");
  EXPECT_EQ(m[14], line);
  EXPECT_EQ(m[15], "'@");
  EXPECT_EQ(m[21], "    $key = $hklm.CreateSubKey('SOFTWARE\\Talvenor\\Durer')");
  EXPECT_EQ(m[22], "    $key.SetValue('EffectiveSettings', $json,");
  EXPECT_EQ(m[24], "    $back = $key.GetValue('EffectiveSettings')");
  EXPECT_EQ(m[27], "    Write-Output 'Talvenor agent settings written to HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings.'");

  RenderOptions noted;
  noted.note = "by ann on PC-7";
  const std::string gpo = render("gpo", J(R"({"fw_policy": {"mode": "hold"}})"), MACHINE, noted);
  ASSERT_EQ(gpo.substr(0, 3), "\xEF\xBB\xBF");
  const std::vector<std::string> g = crlf_split(gpo.substr(3));
  ASSERT_EQ(g.size(), 50u);
  // The note goes into parentheses here but follows a comma in the machine script; without a note,
  // the punctuation goes too.
  EXPECT_EQ(g[0], "# Adds the Talvenor agent settings (by ann on PC-7) to a Group Policy object.");
  EXPECT_EQ(g[4], "# Registry, action Update, HKLM\\SOFTWARE\\Talvenor\\Durer\\EffectiveSettings, REG_SZ.");
  EXPECT_EQ(g[20], line);
  EXPECT_EQ(g[22], "$key = 'HKLM\\SOFTWARE\\Talvenor\\Durer'");
  EXPECT_EQ(g[23], "$name = 'EffectiveSettings'");
  EXPECT_EQ(g[49], "    'next Group Policy refresh; gpupdate /force hurries one.')");
  EXPECT_EQ(crlf_split(machine_script(line, "K", "by ann"))[0], "# Talvenor agent settings, by ann.");
  EXPECT_EQ(crlf_split(gpo_script(line, "K"))[0], "# Adds the Talvenor agent settings to a Group Policy object.");
}

// A line break in the note would turn the rest of the note into script
// code run as SYSTEM; every form refuses such a note.
TEST(SettingsExport, NoteWithALineBreakIsRefused) {
  // The literals are split before "b" because b is a hexadecimal digit: "\x85b" would be read as a
  // single escape.
  for (const char* note : {"a\nWrite-Host pwned", "a\rb", "a\xC2\x85" "b", "a\xE2\x80\xA8" "b", "a\xE2\x80\xA9" "b"}) {
    RenderOptions options;
    options.note = note;
    // Formats that have no place for a note refuse it as well, so a note is accepted or refused
    // alike whichever of them the user picks.
    for (const Format& f : FORMATS()) EXPECT_THROW(render(f.name, Json(), POLICY, options), std::invalid_argument);
    EXPECT_THROW(machine_script("{}", "K", note), std::invalid_argument);
    EXPECT_THROW(gpo_script("{}", "K", note), std::invalid_argument);
  }
  RenderOptions ok;
  // U+2027 ends in byte A7, one below the line separator U+2028. It must pass, which shows that
  // the check compares whole characters and not just the leading bytes E2 80.
  ok.note = "caf\xC3\xA9 \xE2\x80\xA7 ok";
  EXPECT_NO_THROW(render("ps1", Json(), POLICY, ok));
}

// XML 1.0 has no place for C0 control characters other than tab, CR and LF
// (the last two are refused as line breaks), nor for bytes that are not
// UTF-8: the Preferences item refuses such a note instead of writing a
// document that no reader parses. The scripts only carry it in a comment.
TEST(SettingsExport, PreferencesNoteThatXmlCannotHoldIsRefused) {
  RenderOptions options;
  options.now = kNoon;
  options.uid = "{UID}";
  for (int c = 0; c < 0x20; ++c) {
    if (c == '\n' || c == '\r') continue;
    SCOPED_TRACE(c);
    options.note = std::string("a") + static_cast<char>(c) + "b";
    if (c == '\t') {
      // The tab is written raw rather than as a character reference, so an XML reader will hand it
      // back as a blank.
      EXPECT_NE(render("gpp", Json(), POLICY, options).find("desc=\"a\tb\""), std::string::npos);
      continue;
    }
    EXPECT_THROW(render("gpp", Json(), POLICY, options), std::invalid_argument);
    // The builder makes the check itself, so a caller that bypasses render is held to the same
    // rule.
    EXPECT_THROW(gpp_xml("{}", "K", "{UID}", "2024-06-13 12:00:00", options.note), std::invalid_argument);
    EXPECT_NO_THROW(render("ps1", Json(), POLICY, options));
    EXPECT_NO_THROW(render("line", Json(), POLICY, options));
  }
  // The byte FF cannot occur in UTF-8, so the valid é before it does not save the note.
  options.note = "caf\xC3\xA9 \xFF";
  EXPECT_THROW(render("gpp", Json(), POLICY, options), std::invalid_argument);
  // U+007F is a control character, but XML 1.0 allows it, so a check that refused it would be too
  // strict.
  options.note = "caf\xC3\xA9 \xE2\x80\xA7 \x7F ok";
  EXPECT_NO_THROW(render("gpp", Json(), POLICY, options));
  try {
    gpp_xml("{}", "K", "{UID}", "2024-06-13 12:00:00", "bell\x07");
    ADD_FAILURE() << "refused";
  } catch (const std::invalid_argument& e) {
    // The message gives the code point in four hexadecimal digits, since the character itself
    // would be invisible in a log.
    EXPECT_STREQ(e.what(), "the note cannot stand in the Group Policy Preferences item: it holds U+0007");
  }
}

}  // namespace
}  // namespace talvenor::settings::settings_export
