/*
 * Checks the finding and removal of an old logon provider, from the text helpers up to a whole
 * removal. A test fills a scripted HKLM through Machine and the tested code works on the same data
 * through a Registry view, so whatever one side writes or deletes the other sees at once. Commands
 * go to a scripted runner, and file checks and deletions go to callbacks, so msiexec, sc and
 * taskkill are only recorded. The tests build on each other: packed GUIDs feed product discovery,
 * discovery feeds detect, and remove acts on what was found and then detects again. Most
 * expectations compare whole JSON dumps, so field order matters as much as the values.
 */
#include "local/legacy_cp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/job_context_fake.h"
#include "core/logging_fake.h"
#include "local/hklm_fake.h"

namespace talvenor::local::legacy_cp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies as std::string, because the tests build key paths from them with +.
const std::string kProviders(PROVIDERS);
const std::string kFilters(FILTERS);
const std::string kClsidRoot(CLSID_ROOT);
const std::string kOld(OLD_CLSID);
const std::string kCp3(CP3_CLSID);
// The index order matters: the product test expects the entry under index 1 to be read after the
// one under index 0.
const std::string kUninstall64(UNINSTALL_KEYS[0]);
const std::string kUninstall32(UNINSTALL_KEYS[1]);
// The last path part is OLD_UPGRADE_CODE in packed form; the unpacking test below ties this
// literal to the constant, so the two must change together.
const std::string kUpgrade = std::string(UPGRADE_CODES) + "\\A87643F599D617C438B0C435F0597FED";

// A scripted HKLM and the cleanup's view of it.
struct Machine {
  // Must stay declared before reg, whose initialiser uses it. Copies of a Machine share one
  // scripted hive.
  std::shared_ptr<ScriptedHklm> hklm = std::make_shared<ScriptedHklm>();
  std::shared_ptr<const Registry> reg = std::make_shared<const Registry>(hklm);

  // Registers a CLSID under root and, if a DLL is given, writes its path to the class key. With
  // nullopt the class key is left as it is, so a DLL written earlier for the same CLSID still
  // counts. A second call for the same CLSID replaces the path.
  void provider(const std::string& clsid, const std::optional<std::string>& dll,
                const std::string& root = kProviders) {
    hklm->set_string(root + "\\" + clsid, "", "a provider");
    if (dll)
      hklm->set_value(kClsidRoot + "\\" + clsid + "\\InprocServer32", "", platform::RegistryValue::expand_sz(*dll));
  }
  // A missing value and an empty one are different inputs here: nullopt writes nothing, while an
  // empty string is stored. The key is created first, so an entry without any values still exists.
  void uninstall_entry(const std::string& root, const std::string& sub, std::optional<std::string> name,
                       std::optional<std::string> version = std::nullopt) {
    const std::string key = root + "\\" + sub;
    hklm->create_key(key);
    if (name) hklm->set_string(key, "DisplayName", *name);
    if (version) hklm->set_string(key, "DisplayVersion", *version);
  }
};

// ------------------------------------------------------------ packed GUIDs

TEST(LegacyCpGuid, PacksAndUnpacksAsTheInstallerNamesCodes) {
  // Packing drops braces and hyphens wherever they stand, upper-cases the rest, reverses the first
  // three groups and swaps the characters of each later pair. F19DCE2C becomes C2ECD91F, E00C
  // becomes C00E, 482C becomes C284, 8E56 becomes E865, and F851A40513BB becomes 8F154A5031BB.
  struct Case {
    const char* ordinary;
    const char* packed;
  } cases[] = {
      {"{F19DCE2C-E00C-482C-8E56-F851A40513BB}", "C2ECD91FC00EC284E8658F154A5031BB"},
      {"{f19dce2c-e00c-482c-8e56-f851a40513bb}", "C2ECD91FC00EC284E8658F154A5031BB"},
      {"F19DCE2C-E00C-482C-8E56-F851A40513BB", "C2ECD91FC00EC284E8658F154A5031BB"},
      {"{F19DCE2CE00C482C8E56F851A40513BB}", "C2ECD91FC00EC284E8658F154A5031BB"},
      {"{{F19DCE2C-E00C-482C--8E56-F851A405-13BB}}", "C2ECD91FC00EC284E8658F154A5031BB"},
      {"}{5F34678A-6D99-4C71-830B-4C530F95F7DE}{", "A87643F599D617C438B0C435F0597FED"},
  };
  // The input is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(pack_guid(c.ordinary), c.packed) << c.ordinary;
  EXPECT_EQ(unpack_guid("C2ECD91FC00EC284E8658F154A5031BB"), "{F19DCE2C-E00C-482C-8E56-F851A40513BB}");
  // Lower-case input unpacks to the same upper-case text, so codes from differently spelled value
  // names compare equal.
  EXPECT_EQ(unpack_guid("c2ecd91fc00ec284e8658f154a5031bb"), "{F19DCE2C-E00C-482C-8E56-F851A40513BB}");
  // Guards the literal in kUpgrade: if the constant changed alone, the product tests would fill a
  // key that nobody reads.
  EXPECT_EQ(unpack_guid("A87643F599D617C438B0C435F0597FED"), OLD_UPGRADE_CODE);
}

TEST(LegacyCpGuid, StrayContinuationBytesStayTheCharactersTheyWere) {
  // A lone continuation byte is a character of its own. Reordering puts it
  // after another byte; the text is never split again, so the 32 characters
  // come out as they went in (it once read past the end of the characters).
  const std::string packed = "\x8d\x0e\\" + std::string(29, '[');
  // The text has 32 characters: 8D, 0E, a backslash and 29 brackets. The first group of eight is
  // reversed, so its five brackets come first, then the backslash, 0E and 8D. Length is what
  // counts; characters that are no hex digits pass through.
  EXPECT_EQ(unpack_guid(packed), "{[[[[[\\\x0e\x8d-[[[[-[[[[-[[[[-[[[[[[[[[[[[}");
  EXPECT_EQ(pack_guid("{" + packed + "}"), "[[[[[\\\x0e\x8d" + std::string(24, '['));
}

TEST(LegacyCpGuid, RefusesWrongLengthsWithTheQuotedInput) {
  // After braces and hyphens are dropped, 32 characters must remain. The rows leave 31, then 33,
  // then 33 because a leading space counts, then 4. The message puts the input in single quotes,
  // or in double quotes if it holds an apostrophe itself.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"{F19DCE2C-E00C-482C-8E56-F851A40513B}", "not a GUID: '{F19DCE2C-E00C-482C-8E56-F851A40513B}'"},
      {"{F19DCE2C-E00C-482C-8E56-F851A40513BBB}", "not a GUID: '{F19DCE2C-E00C-482C-8E56-F851A40513BBB}'"},
      {" {F19DCE2C-E00C-482C-8E56-F851A40513BB}", "not a GUID: ' {F19DCE2C-E00C-482C-8E56-F851A40513BB}'"},
      {"it's", "not a GUID: \"it's\""},
  };
  for (const auto& c : cases) {
    try {
      pack_guid(c.input);
      // Reached only when nothing was thrown. ADD_FAILURE does not leave the function, so the
      // other rows still run.
      ADD_FAILURE() << c.input;
    } catch (const NotAGuid& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  try {
    unpack_guid("abc");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // The text in the message has braces that the caller did not pass: unpack_guid reports the
    // braced form.
    EXPECT_STREQ(e.what(), "not a GUID: '{abc}'");
  }
}

// ----------------------------------------------------------- registry view

TEST(LegacyCpRegistry, UnreadableKeysReadAsAbsentAndValuesKeepTheirKinds) {
  Machine m;
  m.hklm->set_string("A", "", "default");
  m.hklm->set_value("A", "Path", platform::RegistryValue::expand_sz("%SystemRoot%\\x"));
  m.hklm->set_dword("A", "Disabled", 1);
  m.hklm->set_value("A", "Blob", platform::RegistryValue::binary("\x01\x02"));
  m.hklm->create_key("A\\Child");
  // The child is there so that the empty subkey list for Locked below can only come from the
  // refused read, not from a key without children.
  m.hklm->create_key("Locked\\Inner");
  m.hklm->refuse_read("Locked");
  m.hklm->create_key("NoDefault");

  // Key names match without regard to letter case, and so do value names, as the lookup of "path"
  // shows.
  EXPECT_TRUE(m.reg->exists("a"));
  EXPECT_FALSE(m.reg->exists("Missing"));
  EXPECT_FALSE(m.reg->exists("Locked"));
  EXPECT_EQ(m.reg->value("A"), RegData{std::string("default")});
  // The variable stays unexpanded at this level; dll_of does the expansion later.
  EXPECT_EQ(m.reg->value("A", "path"), RegData{std::string("%SystemRoot%\\x")});
  EXPECT_EQ(m.reg->value("A", "Disabled"), RegData{std::uint64_t{1}});
  EXPECT_EQ(m.reg->value("A", "Blob"), RegData{RegBytes{"\x01\x02"}});
  // The key exists but has no default value, which reads the same as a key that is missing or
  // refused.
  EXPECT_EQ(m.reg->value("NoDefault"), std::nullopt);
  EXPECT_EQ(m.reg->value("Locked", "x"), std::nullopt);
  EXPECT_THAT(m.reg->subkeys("A"), ElementsAre("Child"));
  EXPECT_TRUE(m.reg->subkeys("Missing").empty());
  EXPECT_TRUE(m.reg->subkeys("A\\Child").empty());
  EXPECT_TRUE(m.reg->subkeys("Locked").empty());
  // The default value is listed under an empty name, and names come back in the order they were
  // set.
  EXPECT_THAT(m.reg->value_names("A"), ElementsAre("", "Path", "Disabled", "Blob"));
}

TEST(LegacyCpRegistry, ErrorsThatAreNotRegistryErrorsPassThrough) {
  Machine m;
  m.hklm->create_key("Broken");
  // A logic_error stands for a fault in the backend. Were it read as "absent" like a refused key,
  // a broken backend would look like a machine without an old provider.
  m.hklm->fail_with("Broken", std::make_exception_ptr(std::logic_error("backend broke")));
  EXPECT_THROW(m.reg->exists("Broken"), std::logic_error);
  EXPECT_THROW(m.reg->subkeys("Broken"), std::logic_error);
  m.hklm->fail_with(kProviders, std::make_exception_ptr(std::logic_error("backend broke")));
  EXPECT_THROW(old_registrations(*m.reg), std::logic_error) << "only a refusal reads as empty";
}

TEST(LegacyCpRegistry, DeleteTreeDeletesWhatItCanAndWarnsForTheRest) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  Machine m;
  // A tree that is not there counts as deleted and logs nothing, so a removal can be run again.
  EXPECT_TRUE(m.reg->delete_tree("Missing"));
  EXPECT_TRUE(log.messages().empty());

  m.hklm->create_key("Top\\A\\A1");
  m.hklm->create_key("Top\\B\\Protected\\Deep");
  m.hklm->create_key("Top\\C");
  // One refused key is enough to keep its whole chain of parents, since a key with a child left
  // cannot go. Its siblings and its own child are still deleted.
  m.hklm->refuse_delete("Top\\B\\Protected");
  EXPECT_FALSE(m.reg->delete_tree("Top"));
  EXPECT_FALSE(m.hklm->has_key("Top\\A"));
  EXPECT_FALSE(m.hklm->has_key("Top\\C"));
  EXPECT_FALSE(m.hklm->has_key("Top\\B\\Protected\\Deep"));
  EXPECT_TRUE(m.hklm->has_key("Top\\B\\Protected"));
  const auto lines = log.messages();
  // Children are handled before parents, so the warnings climb from the refused key to the top:
  // Protected, then B, then Top. A and C went without a line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("legacy_cp: could not delete HKLM\\Top\\B\\Protected: "));
  EXPECT_THAT(lines[1], HasSubstr("legacy_cp: could not delete HKLM\\Top\\B: "));
  EXPECT_THAT(lines[2], HasSubstr("legacy_cp: could not delete HKLM\\Top: "));
}

TEST(LegacyCpRegistry, DeleteTreeStopsAtWindowsKeyDepthWithoutRecursion) {
  core::logging::ScopedCapture log(LOGGER_NAME);
  Machine m;
  std::string path = "Deep";
  // 600 levels below Deep has to be more than MAX_KEY_DEPTH, or the limit would not be reached.
  for (int i = 0; i < 600; ++i) path += "\\k";
  m.hklm->create_key(path);
  EXPECT_FALSE(m.reg->delete_tree("Deep"));
  // Keys below the limit stay, and so do the keys above them.
  std::string at_limit = "Deep";
  // Counting starts at 1 because Deep is itself the first level, so at_limit has MAX_KEY_DEPTH
  // names. With a limit of 4 it would be Deep\k\k\k, and the key checked next is the first one
  // past the limit.
  for (std::size_t i = 1; i < MAX_KEY_DEPTH; ++i) at_limit += "\\k";
  EXPECT_TRUE(m.hklm->has_key(at_limit + "\\k"));
  EXPECT_TRUE(m.hklm->has_key("Deep"));
  EXPECT_TRUE(m.hklm->has_key(path)) << "nothing past the limit was visited";
}

// -------------------------------------------------------------- path texts

TEST(LegacyCpPaths, ExpandsVariablesByWindowsRules) {
  // Stands in for the environment and ignores letter case, so %systemroot% and $X find their
  // values. nullopt means the variable is not set.
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    std::string upper;
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // char values.
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "SYSTEMROOT") return "C:\\Windows";
    if (upper == "X") return "ex";
    return std::nullopt;
  };
  // %name%, ${name} and $name are replaced; unset names and unclosed forms stay as written. A
  // doubled sign gives a single one. Text in single quotes is copied with its quotes, and an open
  // quote protects the rest. In $x-y the hyphen belongs to the name, so the unset x-y is looked
  // up, while the slash in $X/y ends the name and gives ex/y.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%SystemRoot%\\System32\\a.dll", "C:\\Windows\\System32\\a.dll"},
      {"%systemroot%\\a", "C:\\Windows\\a"},
      {"%UNSET%\\a", "%UNSET%\\a"},
      {"100%% sure", "100% sure"},
      {"$$x", "$x"},
      {"$x-y", "$x-y"},
      {"$X/y", "ex/y"},
      {"${x}y", "exy"},
      {"${nope}", "${nope}"},
      {"'%x%' %x%", "'%x%' ex"},
      {"'open %x%", "'open %x%"},
      {"50%", "50%"},
      {"${x", "${x"},
      {"$", "$"},
      {"a$.b", "a$.b"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_vars(c.in, env), c.out) << c.in;
}

TEST(LegacyCpPaths, FileNamePartAndNormalForm) {
  EXPECT_EQ(file_name_part("C:\\x\\Talvenor.dll"), "Talvenor.dll");
  EXPECT_EQ(file_name_part("C:/x/y.dll"), "y.dll");
  // A drive colon ends the folder part just as a slash does, and a path that ends in a separator
  // has an empty file name.
  EXPECT_EQ(file_name_part("D:TalvenorTools.dll"), "TalvenorTools.dll");
  EXPECT_EQ(file_name_part("C:\\x\\"), "");
  EXPECT_EQ(file_name_part(""), "");
  // Slashes become backslashes, the dot and the doubled slash vanish, and b is cancelled by the
  // dots after it, which leaves C:\A\c.
  EXPECT_EQ(normpath("C:/A/./b//..\\c"), "C:\\A\\c");
  EXPECT_EQ(normpath("\\\\srv\\share\\a\\..\\b"), "\\\\srv\\share\\b");
  // Going up from a root is dropped, but a relative path keeps its leading dots, as there is
  // nothing to cancel them against. The share in the line above counts as part of the root.
  EXPECT_EQ(normpath("C:\\..\\x"), "C:\\x");
  EXPECT_EQ(normpath("..\\x"), "..\\x");
  EXPECT_EQ(normpath(""), ".");
  EXPECT_EQ(normalise_for_compare("C:/Windows/System32/../System32/TALVENOR.dll"),
            "c:\\windows\\system32\\talvenor.dll");
  // Both kinds of slash compare equal. The removal tests need this, because their system folder is
  // written with forward slashes.
  EXPECT_EQ(normalise_for_compare("/var/lib/System32/A.dll"), normalise_for_compare("\\var\\lib\\system32\\a.DLL"));
  // A separator is added only where the folder does not already end in one.
  EXPECT_EQ(join_path("/s32", "a"), "/s32/a");
  EXPECT_EQ(join_path("/s32/", "a"), "/s32/a");
  EXPECT_EQ(join_path("C:\\s32\\", "a"), "C:\\s32\\a");
}

// -------------------------------------------------------------- discovery

TEST(LegacyCpDiscovery, ProductsAreFoundByUpgradeCodeAndByDisplayName) {
  Machine m;
  // Listed under the upgrade code, with entries in both lists: the 32-bit
  // entry is read last.
  const std::string both = "{11111111-2222-3333-4444-555555555555}";
  // The product code is the name of the value, in packed form; the value's data is empty here and
  // plays no part in the result.
  m.hklm->set_string(kUpgrade, pack_guid(both), "");
  m.uninstall_entry(kUninstall64, both, "Name 64", "1.0");
  m.hklm->set_string(kUninstall64 + "\\" + both, "InstallDate", "20200101");
  // This later entry has an empty name and neither version nor date. The empty name does not
  // displace "Name 64", but the missing version and date do replace "1.0" and "20200101", so both
  // end up null.
  m.uninstall_entry(kUninstall32, both, "", std::nullopt);
  // Listed without any entry.
  const std::string bare = "{AAAAAAAA-2222-3333-4444-555555555555}";
  m.hklm->set_string(kUpgrade, pack_guid(bare), "");
  // Listed; its entry (a lower-case subkey) has no DisplayName.
  const std::string nameless = "{BBBBBBBB-2222-3333-4444-555555555555}";
  m.hklm->set_string(kUpgrade, pack_guid(nameless), "");
  // The subkey is found although its letter case differs from the unpacked code, and the result
  // keeps the unpacked spelling.
  m.uninstall_entry(kUninstall64, "{bbbbbbbb-2222-3333-4444-555555555555}", std::nullopt, "3.0");
  // A value name that is no packed GUID is skipped.
  m.hklm->set_string(kUpgrade, "junk", "");
  // Found by display name only, spelled as the subkey is.
  m.uninstall_entry(kUninstall32, "{0abc-display}", std::string(OLD_PRODUCT_NAME), "2.0.1");
  // Ignored: no brace, or the name in other letter case.
  m.uninstall_entry(kUninstall64, "NoBrace", std::string(OLD_PRODUCT_NAME));
  // Display names must match exactly, so this entry is passed over even though its subkey starts
  // with a brace.
  m.uninstall_entry(kUninstall64, "{lower-name}", "talvenor credential provider");

  const auto found = products(*m.reg);
  // Six candidate names beyond the plain upgrade codes would be too many: junk, NoBrace and
  // {lower-name} must drop out. The product listed under both roots appears once.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].dump(),
            R"({"product_code":"{0abc-display}","via":"display name","name":"Talvenor Credential Provider","version":"2.0.1","install_date":null})");
  EXPECT_EQ(found[1].dump(),
            R"({"product_code":"{11111111-2222-3333-4444-555555555555}","via":"upgrade code","name":"Name 64","version":null,"install_date":null})");
  // Without an uninstall entry the name falls back to the product's usual one and install_date is
  // absent altogether, while a product with an entry carries it as null.
  EXPECT_EQ(found[2].dump(),
            R"({"product_code":"{AAAAAAAA-2222-3333-4444-555555555555}","via":"upgrade code","name":"Talvenor Credential Provider","version":null})");
  EXPECT_EQ(found[3].dump(),
            R"({"product_code":"{BBBBBBBB-2222-3333-4444-555555555555}","via":"upgrade code","name":null,"version":"3.0","install_date":null})");
}

TEST(LegacyCpDiscovery, ProductOrderIsByCodePoint) {
  Machine m;
  // The subkeys are created out of order on purpose. Behind the shared brace, 0 (0x30) sorts
  // before A (0x41), and A before a (0x61).
  for (const char* sub : {"{b-x}", "{A-x}", "{0-x}", "{a-y}"})
    m.uninstall_entry(kUninstall64, sub, std::string(OLD_PRODUCT_NAME));
  std::vector<std::string> codes;
  for (const auto& p : products(*m.reg)) codes.push_back(p["product_code"]);
  EXPECT_THAT(codes, ElementsAre("{0-x}", "{A-x}", "{a-y}", "{b-x}"));
}

TEST(LegacyCpDiscovery, DllGenerationAndMakerRules) {
  Machine m;
  ::setenv("SystemRoot", "C:\\Windows", 1);
  m.provider("{c1}", "%SystemRoot%\\System32\\TalvenorCredentialProvider2.dll");
  // A default value that is a number, like the empty text on the next line, gives no DLL instead
  // of an error.
  m.hklm->set_dword(kClsidRoot + "\\{c2}\\InprocServer32", "", 5);
  m.hklm->set_string(kClsidRoot + "\\{c3}\\InprocServer32", "", "");
  EXPECT_EQ(dll_of(*m.reg, "{c1}"), "C:\\Windows\\System32\\TalvenorCredentialProvider2.dll");
  EXPECT_EQ(dll_of(*m.reg, "{c2}"), std::nullopt);
  EXPECT_EQ(dll_of(*m.reg, "{c3}"), std::nullopt);
  EXPECT_EQ(dll_of(*m.reg, "{none}"), std::nullopt);

  EXPECT_EQ(generation_of(std::nullopt), "unknown DLL");
  EXPECT_EQ(generation_of(std::string()), "unknown DLL");
  EXPECT_EQ(generation_of("C:\\x\\TALVENORCREDENTIALPROVIDER.DLL"), "CP1");
  EXPECT_EQ(generation_of("D:/y/TalvenorCredentialProvider2.DLL"), "CP2");
  // Only the first two generations have short labels; other DLLs are named by their file, in the
  // spelling found.
  EXPECT_EQ(generation_of("C:\\x\\TalvenorCredentialProvider3.dll"), "TalvenorCredentialProvider3.dll");
  EXPECT_EQ(generation_of("C:\\x\\other.dll"), "other.dll");
  // The path itself is not empty, so this is not "unknown DLL"; its file name part is empty and is
  // returned as such.
  EXPECT_EQ(generation_of("C:\\x\\"), "");

  EXPECT_FALSE(is_talvenor_dll(std::nullopt));
  EXPECT_FALSE(is_talvenor_dll(std::string()));
  // The file name decides, not the folder it lies in.
  EXPECT_FALSE(is_talvenor_dll("C:\\Program Files\\Talvenor\\x.dll"));
  EXPECT_TRUE(is_talvenor_dll("D:\\TalvenorTools.dll"));
  EXPECT_TRUE(is_talvenor_dll("D:TALVENOR.dll"));
}

TEST(LegacyCpDiscovery, OldRegistrationsByClsidAndByDll) {
  Machine m;
  m.provider("{F19DCE2C-E00C-482C-8E56-F851A40513BB}", "C:\\x\\TalvenorCredentialProvider2.dll");  // never old
  // Old by CLSID even with the current DLL (its class key is the filter's below).
  m.provider("{35D77108-7DD2-42C9-89F1-74A0D222542A}", std::nullopt);
  m.provider("{other-cp3}", "C:\\x\\TalvenorCredentialProvider3.dll");  // the current DLL elsewhere
  m.provider("{tools}", "C:\\x\\TalvenorTools.dll");                    // a maker DLL
  m.hklm->set_string(kProviders + "\\{tools}", "Disabled", "0");
  m.provider(std::string(SAMPLE_CLSID), std::nullopt);  // the sample without DLL
  // Set so that the check on regs[1] below means something: the value is there, yet the result
  // stays false because the sample has no DLL.
  m.hklm->set_dword(kProviders + "\\" + std::string(SAMPLE_CLSID), "Disabled", 1);
  m.provider("{maker}", "C:\\x\\acme.dll");  // another maker
  m.provider(kOld, "C:\\x\\TalvenorCredentialProvider3.dll", kFilters);  // a filter, old by CLSID
  // Unlike the text "0" above, the number 0 means enabled.
  m.hklm->set_dword(kFilters + "\\" + kOld, "Disabled", 0);

  const auto regs = old_registrations(*m.reg);
  // Seven registrations were made and three drop out: the F19DCE2C one, the current DLL under
  // another CLSID, and the other maker's. Providers are listed before filters.
  ASSERT_EQ(regs.size(), 4u);
  EXPECT_EQ(regs[0].dump(),
            R"({"clsid":"{35D77108-7DD2-42C9-89F1-74A0D222542A}","kind":"provider","name":"a provider","dll":"C:\\x\\TalvenorCredentialProvider3.dll","generation":"TalvenorCredentialProvider3.dll","disabled":false,"key":"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers\\{35D77108-7DD2-42C9-89F1-74A0D222542A}"})");
  EXPECT_EQ(regs[1]["clsid"], std::string(SAMPLE_CLSID));
  EXPECT_EQ(regs[1]["generation"], "unknown DLL");
  EXPECT_EQ(regs[1]["disabled"], false) << "a sample without DLL is never reported disabled";
  EXPECT_EQ(regs[2]["clsid"], "{tools}");
  EXPECT_EQ(regs[2]["generation"], "TalvenorTools.dll");
  EXPECT_EQ(regs[2]["disabled"], true) << "the text \"0\" is not empty";
  EXPECT_EQ(regs[3]["kind"], "filter");
  EXPECT_EQ(regs[3]["generation"], "TalvenorCredentialProvider3.dll");
  EXPECT_EQ(regs[3]["disabled"], false);
}

TEST(LegacyCpDiscovery, SampleClsidWithADllIsJudgedByItsDll) {
  Machine m;
  const std::string sample(SAMPLE_CLSID);
  m.provider(sample, "C:\\x\\acme.dll");
  EXPECT_TRUE(old_registrations(*m.reg).empty());
  // The same CLSID now points to another DLL, and that alone turns it from ignored into old. With
  // a DLL present its Disabled value counts as well.
  m.provider(sample, "C:\\x\\TalvenorOld.dll");
  m.hklm->set_dword(kProviders + "\\" + sample, "Disabled", 1);
  const auto regs = old_registrations(*m.reg);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["generation"], "TalvenorOld.dll");
  EXPECT_EQ(regs[0]["disabled"], true);
}

// -------------------------------------------------------------- detection

DetectOptions detect_on(const Machine& m, PathTest exists = [](const std::string&) { return false; }) {
  // By default no file exists, so a test gets file findings only if it passes its own predicate.
  // The folder is written with a slash, and the joined paths keep that style.
  return DetectOptions{m.reg, std::move(exists), "/s32"};
}

TEST(LegacyCpDetect, CleanMachine) {
  Machine m;
  // Pins the shape of the report on an empty registry: lists are empty rather than missing, and
  // unknown DLLs are null.
  EXPECT_EQ(detect(detect_on(m)).dump(),
            R"({"present":false,"registered":false,"disabled":false,"filter_registered":false,"registrations":[],"dll":null,"products":[],"services":[],"files":[],"cp3":{"registered":false,"disabled":false,"dll":null},"summary":""})");
  // A left-over class key of the old provider still names its DLL.
  m.hklm->set_string(kClsidRoot + "\\" + kOld + "\\InprocServer32", "", "C:\\old.dll");
  EXPECT_EQ(detect(detect_on(m))["dll"], "C:\\old.dll");
}

TEST(LegacyCpDetect, SummaryNamesEverythingFound) {
  Machine m;
  m.provider(kOld, "C:\\x\\TalvenorCredentialProvider2.dll");
  m.hklm->set_dword(kProviders + "\\" + kOld, "Disabled", 1);
  m.uninstall_entry(kUninstall64, "{p}", std::string(OLD_PRODUCT_NAME), "2.0.1");
  m.hklm->set_string(std::string(SERVICES_ROOT) + "\\TalvenorBridge", "ImagePath", "%SystemRoot%\\b.exe");
  const auto report = detect(detect_on(m, [](const std::string&) { return true; }));
  // Findings are joined in a fixed order: registrations, products, then services. The five files
  // found are left out, since files enter the summary only when nothing else is present.
  EXPECT_EQ(report["summary"],
            "CP2 registered as a logon provider ({35d77108-7dd2-42c9-89f1-74a0d222542a}) but disabled; "
            "installed: Talvenor Credential Provider 2.0.1; service 'TalvenorBridge'");
  EXPECT_EQ(report["present"], true);
  EXPECT_EQ(report["disabled"], true);
  EXPECT_EQ(report["dll"], "C:\\x\\TalvenorCredentialProvider2.dll");
  // The image path is reported as stored, with its variable unexpanded.
  EXPECT_EQ(report["services"].dump(), R"([{"name":"TalvenorBridge","image":"%SystemRoot%\\b.exe","display":null}])");
  ASSERT_EQ(report["files"].size(), 5u) << "files are listed even when something else is present";
  EXPECT_EQ(report["files"][0], "/s32/TalvenorCredentialProvider.dll");
  EXPECT_EQ(report["files"][4], "/s32/TalvenorComputerNameService_.exe");
}

TEST(LegacyCpDetect, LeftOverFilesAloneAreNotPresence) {
  Machine m;
  auto two = [](const std::string& p) {
    return p == "/s32/TalvenorSCRemovalPolicy.exe" || p == "/s32/TalvenorCredentialProvider.dll";
  };
  const auto report = detect(detect_on(m, two));
  // Files on disk cannot log anybody on without a registration, so they are listed and counted in
  // the summary but do not set present.
  EXPECT_EQ(report["present"], false);
  EXPECT_EQ(report["summary"], "left-over files only (2), not registered");
  // A trailing slash on the folder must not be doubled in the paths, or the predicate would not
  // recognise them.
  DetectOptions trailing{m.reg, two, "/s32/"};
  EXPECT_EQ(detect(trailing)["files"][0], "/s32/TalvenorCredentialProvider.dll");
}

TEST(LegacyCpDetect, ProvidersFiltersProductsAndTheCurrentProvider) {
  Machine m;
  m.provider("{t1}", "C:\\TalvenorA.dll");
  m.provider("{t2}", "C:\\TalvenorB.dll");
  m.hklm->set_dword(kProviders + "\\{t2}", "Disabled", 1);
  m.uninstall_entry(kUninstall64, "{p}", std::string(OLD_PRODUCT_NAME));  // no version
  m.provider(kCp3, "C:\\TalvenorCredentialProvider3.dll");
  m.hklm->set_dword(kProviders + "\\" + kCp3, "Disabled", 1);
  auto report = detect(detect_on(m));
  // The report says disabled only when every old provider is; once {t1} is disabled too, the check
  // below turns true.
  EXPECT_EQ(report["disabled"], false) << "one of two providers is enabled";
  EXPECT_EQ(report["summary"],
            "TalvenorA.dll registered as a logon provider ({t1}); "
            "TalvenorB.dll registered as a logon provider ({t2}) but disabled; "
            "installed: Talvenor Credential Provider");
  EXPECT_EQ(report["cp3"].dump(), R"({"registered":true,"disabled":true,"dll":"C:\\TalvenorCredentialProvider3.dll"})");

  m.hklm->set_dword(kProviders + "\\{t1}", "Disabled", 1);
  EXPECT_EQ(detect(detect_on(m))["disabled"], true);

  Machine filter_only;
  // Registered as a filter only, so registered stays false while filter_registered and present are
  // true.
  filter_only.provider("{f}", "C:\\TalvenorF.dll", kFilters);
  filter_only.hklm->set_string(kClsidRoot + "\\" + kOld + "\\InprocServer32", "", "C:\\old.dll");
  filter_only.hklm->set_string(kClsidRoot + "\\" + kCp3 + "\\InprocServer32", "", "C:\\cp3.dll");
  report = detect(detect_on(filter_only));
  EXPECT_EQ(report["registered"], false);
  EXPECT_EQ(report["filter_registered"], true);
  EXPECT_EQ(report["present"], true);
  // The report's DLL comes from the class key left by the old CLSID, not from the filter's own
  // TalvenorF.dll.
  EXPECT_EQ(report["dll"], "C:\\old.dll");
  EXPECT_EQ(report["summary"], "TalvenorF.dll registered as a provider FILTER ({f}; it can hide other providers)");
  // The current provider's DLL is read from its class key even though it is not registered.
  EXPECT_EQ(report["cp3"].dump(), R"({"registered":false,"disabled":false,"dll":"C:\\cp3.dll"})");
}

// ---------------------------------------------------------------- actions

struct ScriptedRunner {
  // The two lists grow together: timeouts[i] belongs to calls[i].
  std::vector<std::vector<std::string>> calls;
  std::vector<double> timeouts;
  std::function<RunResult(const std::vector<std::string>&)> answer = [](const std::vector<std::string>&) {
    return RunResult{0, "", ""};
  };
  Runner runner() {
    // Captures this, so the ScriptedRunner must outlive every Runner made from it and stay where
    // it is. The answer is looked up at each call, so a test may set it after handing out the
    // runner.
    return [this](const std::vector<std::string>& argv, double timeout) {
      // Recorded before answering, so a command whose answer throws is still counted.
      calls.push_back(argv);
      timeouts.push_back(timeout);
      return answer(argv);
    };
  }
};

class LegacyCpActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/legacy_cp_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  core::RecordingJob job_;
};

TEST_F(LegacyCpActions, UninstallOutcomes) {
  using Answer = std::function<RunResult(const std::vector<std::string>&)>;
  // Each record is the middle of the expected JSON; the code goes before it and the log path after
  // it. Exit codes 0, 3010 and 1605 count as success. Failures carry no reboot field, and when the
  // command throws there is no rc either. One raw string uses the delimiter j because its text
  // contains a bracket followed by a quote, which would end a plain one.
  struct Case {
    Answer answer;
    const char* record;
  } cases[] = {
      {[](auto&) { return RunResult{0, "", ""}; }, R"("ok":true,"rc":0,"reboot":false,"message":"removed")"},
      {[](auto&) { return RunResult{3010, "", ""}; },
       R"("ok":true,"rc":3010,"reboot":true,"message":"removed - restart needed to finish")"},
      {[](auto&) { return RunResult{1605, "", ""}; },
       R"("ok":true,"rc":1605,"reboot":false,"message":"was not installed any more")"},
      {[](auto&) { return RunResult{1603, "", ""}; },
       R"j("ok":false,"rc":1603,"message":"msiexec exit 1603: the uninstaller failed (see its log)")j"},
      {[](auto&) { return RunResult{1, "", ""}; }, R"("ok":false,"rc":1,"message":"msiexec exit 1: see the log")"},
      {[](auto&) -> RunResult { throw RunTimeout("late"); },
       R"("ok":false,"message":"msiexec did not finish within 600 s")"},
      {[](auto&) -> RunResult { throw std::runtime_error("No such file or directory"); },
       R"("ok":false,"message":"msiexec could not be started: No such file or directory")"},
  };
  for (const auto& c : cases) {
    ScriptedRunner run;
    run.answer = c.answer;
    Record product;
    product["product_code"] = "{ABC}";
    const Record r = uninstall_product(product, job_, run.runner(), dir_ + "/logs");
    const std::string log = dir_ + "/logs/uninstall_ABC.log";
    EXPECT_EQ(r.dump(), std::string(R"({"product_code":"{ABC}",)") + c.record + R"(,"log":")" + log + R"("})");
    ASSERT_EQ(run.calls.size(), 1u);
    // The command gets the code with its braces, while the log file name is built without them.
    EXPECT_THAT(run.calls[0], ElementsAre("msiexec.exe", "/x", "{ABC}", "/qn", "/norestart", "/L*v", log));
    EXPECT_EQ(run.timeouts[0], 600);
  }
  // The two spaces are expected: the product has no name, so the usual one is used, and the
  // missing version leaves an empty text between the spaces.
  EXPECT_EQ(job_.lines[0], "Uninstalling Talvenor Credential Provider  ({ABC})");
  // Only the owner may enter the log folder. The mask limits the comparison to the ordinary
  // permission bits.
  EXPECT_EQ(std::filesystem::status(dir_ + "/logs").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST_F(LegacyCpActions, InstallerLogStaysInsideItsFolder) {
  ScriptedRunner run;
  for (const char* code : {"{../../x}", "NOBRACES", "{a/b\\c:d}"}) {
    Record product;
    product["product_code"] = code;
    product["name"] = "N";
    product["version"] = "1";
    const Record r = uninstall_product(product, job_, run.runner(), dir_);
    const std::string log = r["log"];
    EXPECT_EQ(std::filesystem::path(log).parent_path(), std::filesystem::path(dir_)) << code;
    // Cleaning applies to the file name alone; a changed code would make msiexec look for a
    // different product.
    EXPECT_EQ(run.calls.back()[2], code) << "the command keeps the code";
  }
  // The braces go, and each of the six dots and slashes in ../../ becomes an underscore. With the
  // one after "uninstall" that makes seven in front of x.
  EXPECT_EQ(run.calls[0][6], dir_ + "/uninstall_______x.log");
  EXPECT_EQ(run.calls[1][6], dir_ + "/uninstall_NOBRACES.log");
  EXPECT_EQ(run.calls[2][6], dir_ + "/uninstall_a_b_c_d.log");
  EXPECT_EQ(job_.lines[1], "Uninstalling N 1 (NOBRACES)");
}

TEST_F(LegacyCpActions, ServiceRemovalOutcomes) {
  // 1060 means that there is no such service and 1072 that it is already marked for deletion, so
  // both count as done, the second with a restart. With both streams filled the message is the
  // error text "denied", and output of nothing but white space gives an empty message.
  struct Case {
    int rc;
    const char* out;
    const char* err;
    const char* record;
  } cases[] = {
      {0, "[SC] DeleteService SUCCESS\n", "",
       R"("ok":true,"rc":0,"reboot":false,"message":"[SC] DeleteService SUCCESS")"},
      {1060, "", "", R"("ok":true,"rc":1060,"reboot":false,"message":"")"},
      {1072, "x", "", R"("ok":true,"rc":1072,"reboot":true,"message":"x")"},
      {5, "line one\nline two\n", "denied\n", R"("ok":false,"rc":5,"reboot":false,"message":"denied")"},
      {5, " \n\t", "", R"("ok":false,"rc":5,"reboot":false,"message":"")"},
  };
  for (const auto& c : cases) {
    ScriptedRunner run;
    run.answer = [&](const std::vector<std::string>& argv) {
      // Stop is answered with 0 throughout, so the record can only reflect the delete.
      return argv[1] == "delete" ? RunResult{c.rc, c.out, c.err} : RunResult{0, "", ""};
    };
    const Record r = remove_service("Talvenor Smartcard Removal Policy", job_, run.runner());
    EXPECT_EQ(r.dump(), std::string(R"({"service":"Talvenor Smartcard Removal Policy",)") + c.record + "}");
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_THAT(run.calls[0], ElementsAre("sc.exe", "stop", "Talvenor Smartcard Removal Policy"));
    // Stop comes before delete. The service name stays one argument despite its spaces.
    EXPECT_THAT(run.calls[1], ElementsAre("sc.exe", "delete", "Talvenor Smartcard Removal Policy"));
    EXPECT_EQ(run.timeouts[1], 60);
  }
  EXPECT_EQ(job_.lines[0], "Stopping and deleting service 'Talvenor Smartcard Removal Policy'");
}

TEST_F(LegacyCpActions, AFailedStopStillDeletesAndAFailedDeleteIsRecorded) {
  ScriptedRunner run;
  run.answer = [](const std::vector<std::string>& argv) -> RunResult {
    // A stop that hangs must not prevent the delete; what it threw does not show up in the record.
    if (argv[1] == "stop") throw RunTimeout("stop hung");
    throw std::runtime_error("sc.exe: not found");
  };
  const Record r = remove_service("TalvenorBridge", job_, run.runner());
  EXPECT_EQ(run.calls.size(), 2u);
  // When the delete itself throws there is no exit code, so rc and reboot are left out.
  EXPECT_EQ(r.dump(), R"({"service":"TalvenorBridge","ok":false,"message":"sc.exe: not found"})");
}

TEST_F(LegacyCpActions, RemainingDllsIgnoreTheOldProviderAndCompareWithoutCase) {
  Machine m;
  EXPECT_TRUE(remaining_dlls(*m.reg).empty());
  m.provider("{a}", "C:\\Windows\\System32\\X.dll");
  // The same file in other letter case and with other slashes, and registered as a filter: both
  // kinds of registration are read, and the two spellings merge into one normalised path.
  m.provider("{b}", "c:/windows/system32/x.DLL", kFilters);
  // The old provider's own registration must not count as a user of its DLL, or the removal would
  // keep the very file it has to delete.
  m.provider(kOld, "C:\\Windows\\System32\\Old.dll");
  EXPECT_THAT(remaining_dlls(*m.reg), ElementsAre("c:\\windows\\system32\\x.dll"));
}

// ---------------------------------------------------------------- removal

class LegacyCpRemove : public LegacyCpActions {
 protected:
  RemoveOptions options() {
    RemoveOptions o;
    o.reg = m_.reg;
    o.run = run_.runner();
    // files_ acts as the disk: existence is looked up there, and deleting erases the entry, so the
    // detection after the removal no longer sees the file. These callbacks hold this and must not
    // outlive the fixture.
    o.exists = [this](const std::string& p) { return files_.count(p) > 0; };
    o.delete_file = [this](const std::string& p) {
      deleted_.push_back(p);
      files_.erase(p);
    };
    // Refuses by default, so a test that wants a deletion at restart has to ask for it.
    o.delete_at_reboot = [](const std::string&) { return false; };
    o.system32 = "/s32";
    o.log_dir = dir_ + "/logs";
    return o;
  }
  std::vector<double> percents() const {
    std::vector<double> out;
    for (const auto& step : job_.ladder) out.push_back(step.first);
    return out;
  }
  Machine m_;
  ScriptedRunner run_;
  std::set<std::string> files_;
  std::vector<std::string> deleted_;
};

TEST_F(LegacyCpRemove, CleanMachineChangesNothing) {
  const Record done = remove(job_, options());
  // Without products the progress starts at 60, since the steps from 5 upwards belong to the
  // uninstallers.
  EXPECT_THAT(percents(), ElementsAre(60, 70, 85, 100));
  EXPECT_EQ(done["products"].size() + done["registry"].size() + done["services"].size() + done["files"].size(), 0u);
  EXPECT_EQ(done["reboot_needed"], false);
  EXPECT_EQ(done["after"]["present"], false);
  // Only taskkill runs, once per image name; nothing is written.
  ASSERT_EQ(run_.calls.size(), 4u);
  EXPECT_THAT(run_.calls[0], ElementsAre("taskkill.exe", "/F", "/IM", "TalvenorSCRemovalPolicy.exe"));
  EXPECT_EQ(run_.timeouts[3], 30);
  // Counts deletions in the scripted hive, so even an attempt on an absent key that reached it
  // would have to leave this at zero.
  EXPECT_EQ(m_.hklm->deletes, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/logs")) << "no product, no log folder";
}

TEST_F(LegacyCpRemove, ProgressStepsPerProduct) {
  for (const char* code : {"{1}", "{2}", "{3}"})
    m_.uninstall_entry(kUninstall64, code, std::string(OLD_PRODUCT_NAME), "2");
  // The runner does not take the entries out of the registry, so the products are still listed
  // afterwards. That alone does not fail a removal whose uninstallers reported success.
  remove(job_, options());
  ASSERT_GE(job_.ladder.size(), 3u);
  EXPECT_DOUBLE_EQ(job_.ladder[0].first, 5);
  // The products share 50 points that begin at 5. With three of them the steps stand at 5, about
  // 21.67 and about 38.33.
  EXPECT_DOUBLE_EQ(job_.ladder[1].first, 5 + 50.0 / 3);
  EXPECT_DOUBLE_EQ(job_.ladder[2].first, 5 + 100.0 / 3);
  EXPECT_EQ(job_.ladder[0].second, "Uninstalling Talvenor Credential Provider");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/logs"));
}

TEST_F(LegacyCpRemove, ARestartPendingUninstallSucceedsWithRebootNeeded) {
  m_.uninstall_entry(kUninstall64, "{1}", std::string(OLD_PRODUCT_NAME));
  run_.answer = [](const std::vector<std::string>& argv) {
    // Only msiexec answers 3010; the other commands succeed, so the restart can only come from the
    // uninstaller.
    return RunResult{argv[0] == "msiexec.exe" ? 3010 : 0, "", ""};
  };
  const Record done = remove(job_, options());
  EXPECT_EQ(done["reboot_needed"], true);
  EXPECT_THAT(job_.lines, Contains("  removed - restart needed to finish"));
}

TEST_F(LegacyCpRemove, FailedProductsDoNotStopTheOtherStepsAndAreReportedTogether) {
  m_.uninstall_entry(kUninstall64, "{1}", std::string(OLD_PRODUCT_NAME));
  m_.uninstall_entry(kUninstall64, "{2}", std::string(OLD_PRODUCT_NAME));
  m_.provider(kOld, "C:\\TalvenorCredentialProvider.dll");
  m_.hklm->set_string(std::string(SERVICES_ROOT) + "\\TalvenorBridge", "ImagePath", "b.exe");
  files_.insert("/s32/TalvenorCredentialProvider.dll");
  run_.answer = [](const std::vector<std::string>& argv) {
    // The two products fail with different codes, which shows that both were tried and that the
    // messages are joined in product order.
    return RunResult{argv[0] == "msiexec.exe" ? (argv[2] == "{1}" ? 1603 : 1618) : 0, "", ""};
  };
  try {
    remove(job_, options());
    FAIL() << "remove succeeded";
  } catch (const LegacyRemovalError& e) {
    EXPECT_STREQ(e.what(),
                 "msiexec exit 1603: the uninstaller failed (see its log); msiexec exit 1618: another installation "
                 "is in progress on this machine - try again when it has finished");
  }
  // These checks look past the exception: the registry key, the file and the service were all
  // dealt with before the product failures were thrown.
  EXPECT_FALSE(m_.hklm->has_key(kProviders + "\\" + kOld));
  EXPECT_THAT(deleted_, ElementsAre("/s32/TalvenorCredentialProvider.dll"));
  // One stop and one delete for the single service.
  EXPECT_EQ(std::count_if(run_.calls.begin(), run_.calls.end(), [](auto& c) { return c[0] == "sc.exe"; }), 2);
}

TEST_F(LegacyCpRemove, AKeyThatStaysFailsTheRemovalBeforeProductFailures) {
  m_.uninstall_entry(kUninstall64, "{1}", std::string(OLD_PRODUCT_NAME));
  m_.provider(kOld, "C:\\TalvenorOld.dll");
  // Refuses only the provider key; its class key can still be deleted.
  m_.hklm->refuse_delete(kProviders + "\\" + kOld);
  run_.answer = [](const std::vector<std::string>& argv) {
    return RunResult{argv[0] == "msiexec.exe" ? 1 : 0, "", ""};
  };
  core::logging::ScopedCapture quiet(LOGGER_NAME);
  try {
    remove(job_, options());
    FAIL() << "remove succeeded";
  } catch (const LegacyRemovalError& e) {
    // The DLL is unknown here although one was registered, because the class key that named it is
    // already gone when the machine is detected again. The msiexec failure does not appear, as a
    // provider that is still registered is reported first.
    EXPECT_STREQ(e.what(),
                 "The old provider is still registered after the removal: unknown DLL registered as a logon "
                 "provider ({35d77108-7dd2-42c9-89f1-74a0d222542a}); installed: Talvenor Credential Provider");
  }
  EXPECT_THAT(job_.lines, Contains("  COULD NOT delete HKLM\\" + kProviders + "\\" + kOld));
  EXPECT_FALSE(m_.hklm->has_key(kClsidRoot + "\\" + kOld)) << "the class key still went";
}

TEST_F(LegacyCpRemove, FiltersGoFirstAndTheClassKeyGoesOnce) {
  m_.provider(kOld, "C:\\TalvenorCredentialProvider.dll");
  // Same CLSID as kOld in other letter case, so both registrations share one class key.
  m_.provider("{35D77108-7DD2-42C9-89F1-74A0D222542A}", std::nullopt, kFilters);
  const Record done = remove(job_, options());
  std::vector<std::string> keys;
  for (const auto& e : done["registry"]) keys.push_back(e["key"]);
  // The filter goes first, then the shared class key in the filter's spelling, then the provider.
  // The class key is not tried a second time for the provider, so it has a single entry.
  EXPECT_THAT(keys, ElementsAre(kFilters + "\\{35D77108-7DD2-42C9-89F1-74A0D222542A}",
                                kClsidRoot + "\\{35D77108-7DD2-42C9-89F1-74A0D222542A}", kProviders + "\\" + kOld));
  for (const auto& e : done["registry"]) EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(done["after"]["present"], false);
}

TEST_F(LegacyCpRemove, FilesDeletedKeptOrLeftForARestart) {
  // The current provider's registration names CP2's file, spelled otherwise.
  m_.provider(kCp3, "/S32//TALVENORCREDENTIALPROVIDER2.dll");
  files_ = {"/s32/TalvenorCredentialProvider.dll", "/s32/TalvenorCredentialProvider2.dll",
            "/s32/TalvenorSCRemovalPolicy.exe", "/s32/TalvenorComputerNameService.exe"};
  auto o = options();
  o.delete_file = [](const std::string& p) {
    // Only a system_error is treated as a file in use and handed on to delete_at_reboot. This
    // callback does not touch files_, so all four files remain there, and the removal still
    // returns normally.
    if (p.find("ComputerName") != std::string::npos || p.find("SCRemoval") != std::string::npos)
      throw std::system_error(EBUSY, std::generic_category(), "in use");
  };
  o.delete_at_reboot = [](const std::string& p) { return p.find("SCRemoval") != std::string::npos; };
  const Record done = remove(job_, o);
  // The four ways a file can end, in the order the files are tried: deleted, kept for another
  // provider, left for the restart, and not deletable at all. The last is recorded as not ok but
  // does not throw.
  EXPECT_EQ(done["files"].dump(),
            R"([{"file":"/s32/TalvenorCredentialProvider.dll","ok":true},)"
            R"({"file":"/s32/TalvenorCredentialProvider2.dll","ok":false,"kept":true},)"
            R"({"file":"/s32/TalvenorSCRemovalPolicy.exe","ok":true,"at_reboot":true},)"
            R"({"file":"/s32/TalvenorComputerNameService.exe","ok":false,"at_reboot":false}])");
  // Comes from the one file scheduled for the restart, as there were no products or services.
  EXPECT_EQ(done["reboot_needed"], true);
  EXPECT_THAT(job_.lines, ElementsAre("  deleted /s32/TalvenorCredentialProvider.dll",
                                      "  kept /s32/TalvenorCredentialProvider2.dll: another provider still uses it",
                                      "  will be deleted at the next restart: /s32/TalvenorSCRemovalPolicy.exe",
                                      "  COULD NOT delete /s32/TalvenorComputerNameService.exe"));
}

TEST_F(LegacyCpRemove, TheCurrentProviderAndItsFileAreNeverTouched) {
  m_.provider(kCp3, "/s32/TalvenorCredentialProvider2.dll");
  files_ = {"/s32/TalvenorCredentialProvider2.dll"};
  const Record done = remove(job_, options());
  EXPECT_TRUE(done["registry"].empty());
  // Keeping the file is reported as not ok with a kept mark, and delete_file is not even called,
  // as the empty deleted_ shows.
  EXPECT_EQ(done["files"].dump(), R"([{"file":"/s32/TalvenorCredentialProvider2.dll","ok":false,"kept":true}])");
  EXPECT_TRUE(m_.hklm->has_key(kProviders + "\\" + kCp3));
  EXPECT_TRUE(deleted_.empty());
}

TEST_F(LegacyCpRemove, AFailureThatIsNoSystemErrorEndsTheRemoval) {
  files_ = {"/s32/TalvenorCredentialProvider.dll", "/s32/TalvenorCredentialProvider2.dll"};
  auto o = options();
  int deletes = 0;
  o.delete_file = [&](const std::string&) {
    ++deletes;
    // Not a system_error, so it must pass through remove instead of being recorded as a file in
    // use.
    throw std::logic_error("bug");
  };
  EXPECT_THROW(remove(job_, o), std::logic_error);
  // The second file is not tried once the first has thrown.
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(job_.ladder.back().second, "Deleting the old files") << "the final detection never ran";
}

}  // namespace
}  // namespace talvenor::local::legacy_cp
