/*
 * Feeds small hand-written state documents to the report and checks the text that comes back, then
 * checks the character replacement and the printing on their own. The report tests cut the text
 * into lines, then compare lines by position or find a title and read the rows below it. Titles,
 * labels and presets are taken from the schema and the preset list, so those may change without
 * breaking the tests, while the fixed wording is spelled out here. The printing test swaps the
 * standard output stream and puts it back.
 */
#include "ui/settings_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/pytext.h"
#include "platform/std_streams.h"
#include "settings/settings_schema.h"
#include "ui/settings_ui_presets.h"

namespace talvenor::ui::settings_report {
namespace {

// Keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one empty line. The result
// thus has at least one element, and a line feed at the end shows up as an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives lines.size() when the line is absent, so a caller has to compare the result with the size
// before using it as an index.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(SettingsReport, EmptyStateHeaderLayersAndLegend) {
  // An empty document and one whose members are null must give the same header: absent and null
  // both read as nothing known.
  for (const LinkJson& state : {LinkJson::object(), LinkJson{{"durer", nullptr}, {"overrides", LinkJson::object()},
                                                            {"registry", {{"local", nullptr}}}}}) {
    const std::string text = _as_text(state, "pc-ü");
    const auto lines = lines_of(text);
    // An ASSERT, since the fixed indexes below and size() - 3 would reach outside a shorter list.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Talvenor agent settings on pc-ü");
    EXPECT_EQ(lines[1], "  agent ?, run ?");
    EXPECT_EQ(lines[2], "  this session   : nothing set");
    EXPECT_EQ(lines[3], "  this machine   : nothing set");
    EXPECT_EQ(lines[4], "  Group Policy   : nothing set");
    EXPECT_EQ(lines[5], "");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(lines[lines.size() - 3], "");
    EXPECT_EQ(lines[lines.size() - 2], "S = set for this session only (lost when the agent restarts)");
    EXPECT_EQ(lines.back(), "M = saved on this machine    G = set by Group Policy");
  }
}

TEST(SettingsReport, LayersComplaintsAndSession) {
  // Each layer gets a different form. An empty set_by shows as "?", a non-empty error hides the
  // layer's sections ("x" must not appear) but not its complaints, and an empty error counts as
  // none, so the policy's sections are listed.
  const LinkJson state = {
      {"durer", {{"version", "1.0.7"}, {"boot_id", "b-1"}}},
      {"overrides", {{"active", true}, {"set_by", ""}}},
      {"registry",
       {{"local", {{"error", "not a JSON object"}, {"sections", {"x"}}, {"complaints", {"bad key a", "bad key b"}}}},
        {"policy", {{"error", ""}, {"sections", {"credential_provider", "bridge_settings"}}, {"complaints", {"odd"}}}}}},
      {"qdm_complaints", {"q1", "q2"}}};
  const auto lines = lines_of(_as_text(state, "h"));
  const std::vector<std::string> want = {
      "Talvenor agent settings on h",
      "  agent 1.0.7, run b-1",
      "  this session   : IN FORCE - ?",
      "  this machine   : REFUSED - not a JSON object",
      "      ! bad key a",
      "      ! bad key b",
      "  Group Policy   : credential_provider, bridge_settings",
      "      ! odd",
      "  QDM            : ! q1",
      "  QDM            : ! q2",
      "",
  };
  ASSERT_GE(lines.size(), want.size());
  // Compares just the first 11 lines, up to the empty one that closes the header; what follows
  // depends on the schema.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);
}

// The (section, key) of some field and the group it is listed under.
const settings::settings_schema::Field* field_named(std::string_view key) {
  for (const auto& [title, fields] : settings::settings_schema::groups())
    for (const auto* f : fields)
      if (f->key == key) return f;
  // Null when no group lists the key; the caller asserts on it before reading the label.
  return nullptr;
}

TEST(SettingsReport, SettingLinesCarryMarkAndColumnsAndEveryGroupAppears) {
  const auto* field = field_named("credprov_rssi_min");
  ASSERT_NE(field, nullptr);
  // The same value stands in the local overlay and in the effective settings; the line looked for
  // below must carry both the M mark and the number.
  const LinkJson cp = {{"credential_provider", {{"credprov_rssi_min", -55}}}};
  const LinkJson state = {{"registry", {{"local", {{"overlay", cp}}}}}, {"effective", cp}};
  const auto lines = lines_of(_as_text(state, "h"));
  std::string found;
  for (const auto& l : lines)
    if (l.rfind("  M " + field->label, 0) == 0) found = l;
  ASSERT_FALSE(found.empty());
  // The label column is 42 code points wide whatever the label's bytes.
  const std::string after_label = found.substr(4 + field->label.size());
  // Checks the padding in bytes. A label of 20 code points with one two-byte letter is 21 bytes;
  // padded to 42 code points it is 43 bytes, so 43 - 21 = 22 spaces follow, and one more separates
  // the columns: 23.
  EXPECT_EQ(core::pytext::format("%-42s", field->label).size() - field->label.size() + 1,
            after_label.find_first_not_of(' '));
  EXPECT_NE(found.find("-55"), std::string::npos) << found;
  // Every group has rows here, so each title stands on a line followed by its rows.
  for (const auto& [title, fields] : settings::settings_schema::groups()) {
    const auto at = index_of(lines, title);
    // Fails for a missing title too, as index_of then gives the size itself.
    ASSERT_LT(at + 1, lines.size()) << title;
    EXPECT_EQ(lines[at + 1].substr(0, 2), "  ") << title;
  }
}

TEST(SettingsReport, BadgeSignInListsPresetsByMethodInForce) {
  const auto& presets = settings_ui::PRESETS();
  ASSERT_EQ(presets.size(), 2u);
  const std::string suffix = " (not set up here - what it would need)";
  {
    // With no sign-in method in force both presets are listed, in the order of PRESETS and each
    // with the suffix.
    const auto lines = lines_of(_as_text(LinkJson::object(), "h"));
    const auto first = index_of(lines, "Badge sign-in: " + presets[0].second.label + suffix);
    const auto second = index_of(lines, "Badge sign-in: " + presets[1].second.label + suffix);
    ASSERT_LT(first, lines.size());
    ASSERT_LT(second, lines.size());
    EXPECT_LT(first, second);
    EXPECT_LT(second, index_of(lines, "Devices"));
  }
  {
    const LinkJson state = {{"effective", {{"credential_provider", settings_ui::FIDO_PRESET()["credential_provider"]}}}};
    const std::string text = _as_text(state, "h");
    // The expectations hold only if the preset really selects aad_fido, so another method is
    // reported as a failure instead of passing unchecked.
    if (settings_ui::logon_method(state["effective"]["credential_provider"]) == "aad_fido") {
      const auto lines = lines_of(text);
      EXPECT_TRUE(has_line(lines, "Badge sign-in: " + presets[1].second.label));
      EXPECT_EQ(text.find("Badge sign-in: " + presets[0].second.label), std::string::npos);
      EXPECT_EQ(text.find(suffix), std::string::npos);
    } else {
      ADD_FAILURE() << "the FIDO preset does not select aad_fido";
    }
  }
}

TEST(SettingsReport, DeviceTreeIndentsByParent) {
  // One bridge with one reader: each level adds two spaces, so the bridge stands at two and its
  // reader at four. The empty nearby list still gets its row, with a count of 0.
  const LinkJson state = {{"topology",
                           {{"bridges",
                             {{{"device_id", "K12"},
                               {"present", true},
                               {"readers", {{{"name", "USB Reader 0"}, {"card_present", true}}}}}}},
                            {"nearby", LinkJson::array()}}}};
  const auto lines = lines_of(_as_text(state, "h"));
  const auto at = index_of(lines, "Devices");
  ASSERT_LT(at + 3, lines.size());
  EXPECT_EQ(lines[at + 1].rfind("  Bridge K12  -  ", 0), 0u) << lines[at + 1];
  EXPECT_EQ(lines[at + 2], "    USB Reader 0  -  smart card reader; card present");
  EXPECT_EQ(lines[at + 3], "  Nearby badges (0)  -  heard by the bridge, not connected");
}

TEST(SettingsReport, ReplacementOfUnencodableText) {
  struct Case {
    std::string in;
    bool ascii;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"K\xc3\xa4se \xe2\x82\xac", true, "K?se ?"},
      {"K\xc3\xa4se \xe2\x82\xac", false, "K\xc3\xa4se \xe2\x82\xac"},
      {"bad \xff byte \xc3", false, "bad ? byte ?"},
      {"\xed\xa0\x80.", false, "???."},
      {"\xf0\x9f\x98\x80", true, "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_unencodable(c.in, c.ascii), c.out) << c.in;
}

TEST(SettingsReport, PrintSafelyWritesOneLineAndFailsLoudly) {
  auto saved = platform::std_stream(platform::StdStreamName::Stdout);
  auto mem = std::make_shared<platform::MemoryTextStream>();
  platform::set_std_stream(platform::StdStreamName::Stdout, mem);
  _print_safely("a\nb \xff");
  // Put back right after the print, so that later tests write to the real output and not into this
  // buffer.
  platform::set_std_stream(platform::StdStreamName::Stdout, saved);
  const std::string written = mem->contents();
  EXPECT_EQ(written.substr(0, 4), "a\nb ");
  EXPECT_EQ(written.back(), '\n');
  // The raw \xff would make the text invalid, so this proves that it was replaced without fixing
  // what stands in its place.
  EXPECT_TRUE(core::pytext::is_valid_utf8(written));
}

}  // namespace
}  // namespace talvenor::ui::settings_report
