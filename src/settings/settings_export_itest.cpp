// Export files checked by real readers: xmllint parses the Preferences
// document, iconv decodes the registry file as UTF-16.
#include "settings/settings_export.h"

#include "core/process.h"
#include "settings/registry_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace talvenor::settings::settings_export {
namespace {

namespace fs = std::filesystem;

// Fixture for tests that hand rendered files to command line tools. The shared document holds
// quotes, tags, an ampersand entity, a non-ASCII letter, a percent sign and backslashes, so that
// the escaping of the JSON, XML and registry layers is exercised at once.
class ExportPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep runs in parallel processes from sharing a
    // directory or deleting each other's files.
    dir_ = fs::temp_directory_path() / ("talvenor-export-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // Binary mode keeps CRLF pairs and UTF-16 bytes as rendered. The temporary stream is destroyed
    // at the end of this statement, so the file is flushed and closed before a tool opens it.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static bool have(const char* tool) {
    // "command -v" is built into the shell rather than being a program, hence the call through sh;
    // exit code 0 means the tool was found.
    return core::run_process({"sh", "-c", std::string("command -v ") + tool}, std::chrono::seconds(10)).exit_code == 0;
  }

  fs::path dir_;
  const Json document_ = Json::parse(
      R"({"credential_provider": {"credprov_language": "sk", "note": "a \"quoted\" <b>&amp;</b> caf\u00e9 100%",
           "path": "C:\\Temp\\x"}, "fw_policy": {"mode": "hold"}})");
};

TEST_F(ExportPeers, PreferencesDocumentIsWellFormedXml) {
  if (!have("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  RenderOptions options;
  options.note = "exported by Tom & Jerry <admin> from \"PC-7\"";
  const fs::path xml = write("item.xml", render("gpp", document_, POLICY, options));
  const core::ProcessResult r = core::run_process({"xmllint", "--noout", xml.string()}, std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The value attribute reads back as the one-line text.
  const core::ProcessResult value = core::run_process(
      {"xmllint", "--xpath", "string(/Collection/Registry/Properties/@value)", xml.string()}, std::chrono::seconds(20));
  EXPECT_EQ(value.output, registry_settings::one_line(clean(document_)) + "\n");  // xmllint ends with a line feed
  const core::ProcessResult desc =
      core::run_process({"xmllint", "--xpath", "string(/Collection/Registry/@desc)", xml.string()}, std::chrono::seconds(20));
  EXPECT_EQ(desc.output, options.note + "\n");
}

TEST_F(ExportPeers, RegistryFileDecodesAsUtf16) {
  if (!have("iconv")) GTEST_SKIP() << "iconv is not installed";
  const fs::path reg = write("settings.reg", render("reg", document_, MACHINE));
  // Plain "UTF-16" lets iconv take the byte order from the leading FF FE and drop that mark, which
  // is why the expected text begins directly with "Windows".
  const core::ProcessResult r =
      core::run_process({"iconv", "-f", "UTF-16", "-t", "UTF-8", reg.string()}, std::chrono::seconds(20));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string escaped = registry_settings::one_line(clean(document_));
  std::string reg_escaped;
  for (char c : escaped) {
    if (c == '\\') reg_escaped += "\\\\";
    else if (c == '"') reg_escaped += "\\\"";
    else reg_escaped += c;
  }
  EXPECT_EQ(r.output, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Talvenor\\Durer]\r\n"
                      "\"EffectiveSettings\"=\"" + reg_escaped + "\"\r\n\r\n");
  // A backslash of a JSON string is two in the line and four in the file.
  EXPECT_NE(r.output.find("C:\\\\\\\\Temp"), std::string::npos);
}

// Whatever note the Preferences item takes, xmllint reads it back unchanged.
TEST_F(ExportPeers, EveryNoteThePreferencesItemTakesIsWellFormed) {
  if (!have("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  int taken = 0;
  for (int c = 0; c < 0x80; ++c) {
    RenderOptions options;
    // Appending a char to a std::string keeps even the zero byte, so the first round really tests
    // a three-character note with NUL in the middle.
    options.note = std::string("a") + static_cast<char>(c) + "b";
    std::string xml;
    try {
      xml = render("gpp", document_, POLICY, options);
    } catch (const std::invalid_argument&) {
      // A refusal is a valid outcome here; the count after the loop catches a renderer that
      // refuses too much or too little.
      continue;
    }
    ++taken;
    const fs::path file = write("note-" + std::to_string(c) + ".xml", xml);
    const core::ProcessResult desc = core::run_process(
        {"xmllint", "--xpath", "string(/Collection/Registry/@desc)", file.string()}, std::chrono::seconds(20));
    ASSERT_EQ(desc.exit_code, 0) << "character " << c << ": " << desc.output;
    // xmllint normalises a tab in an attribute to a blank, as every XML reader does.
    EXPECT_EQ(desc.output, (c == '\t' ? std::string("a b") : options.note) + "\n") << "character " << c;
  }
  // 128 - 32 + 1 = 97: the 96 codes from 0x20 to 0x7F, DEL included, plus the tab.
  EXPECT_EQ(taken, 0x80 - 0x20 + 1) << "printable ASCII and tab";
}

}  // namespace
}  // namespace talvenor::settings::settings_export
