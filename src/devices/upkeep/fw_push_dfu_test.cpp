#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/process.h"
#include "devices/upkeep/fw_push.h"
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices {
namespace {

using testing::hex_bytes;
using Members = std::vector<std::pair<std::string, std::string>>;

const std::string APP_DAT = hex_bytes("12 34 50 DB 4F 99");  // version 1.2.3
const std::string APP_BIN = std::string(3000, '\xA5') + "app-end";
const std::string SD_DAT = hex_bytes("50 80 A6 04");  // 70400 -> 7.4.0
const std::string SD_BIN = "softdevice and bootloader";

const std::string APP_ENTRY = R"("application": {"bin_file": "app.bin", "dat_file": "app.dat"})";
const std::string SD_ENTRY = R"("softdevice_bootloader": {"bin_file": "sd.bin", "dat_file": "sd.dat"})";

std::string manifest(const std::string& entries) { return R"({"manifest": {)" + entries + "}}"; }

Members standard_members(const std::string& manifest_text) {
  return {{"manifest.json", manifest_text}, {"app.dat", APP_DAT}, {"app.bin", APP_BIN},
          {"sd.dat", SD_DAT},               {"sd.bin", SD_BIN}};
}

// Builds a package with the zip tool; `flags` picks storage (-0), deflation (-9) or zip64 (-fz).
class Package {
 public:
  Package(const Members& members, std::vector<std::string> flags = {"-9"}) {
    std::vector<std::string> argv = {"zip", "-q", "-X"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("pkg.zip");
    for (const auto& [name, content] : members) {
      dir_.write(name, content);
      argv.push_back(name);
    }
    core::ProcessOptions options;
    options.cwd = dir_.path();
    options.timeout = std::chrono::seconds(60);
    const auto result = core::run_process(argv, options);
    if (!result.ok()) throw std::runtime_error("zip failed: " + result.output);
  }
  std::string path() const { return (dir_.path() / "pkg.zip").string(); }

 private:
  testing::TempDir dir_{"fw-push-dfu"};
};

TEST(DfuPackage, ReadsTheChosenEntryInEveryArchiveForm) {
  struct Case {
    const char* what;
    std::string manifest_text;
    std::vector<std::string> flags;
    std::string dat, bin;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {"application, stored", manifest(APP_ENTRY), {"-0"}, APP_DAT, APP_BIN, "1.2.3"},
      {"application, deflated", manifest(APP_ENTRY), {"-9"}, APP_DAT, APP_BIN, "1.2.3"},
      {"application, zip64", manifest(APP_ENTRY), {"-fz"}, APP_DAT, APP_BIN, "1.2.3"},
      {"softdevice_bootloader alone", manifest(SD_ENTRY), {"-9"}, SD_DAT, SD_BIN, "7.4.0"},
      {"both: application wins", manifest(SD_ENTRY + "," + APP_ENTRY), {"-9"}, APP_DAT, APP_BIN, "1.2.3"},
      {"extra keys everywhere are ignored",
       R"({"x": 1, "manifest": {"dfu_version": 0.5, "application": {"bin_file": "app.bin", "init_packet_data": {},
          "dat_file": "app.dat"}}})",
       {"-9"}, APP_DAT, APP_BIN, "1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Package pkg(standard_members(c.manifest_text), c.flags);
    const DfuPackage got = extract_dfu_package(pkg.path());
    EXPECT_EQ(got.init_pkt, c.dat);
    EXPECT_EQ(got.fw_bin, c.bin);
    EXPECT_EQ(got.version, c.version);
    // The same archive read from memory gives the same package.
    std::ifstream in(pkg.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const DfuPackage from_memory = extract_dfu_package_bytes(bytes);
    EXPECT_EQ(from_memory.init_pkt, c.dat);
    EXPECT_EQ(from_memory.fw_bin, c.bin);
    EXPECT_EQ(from_memory.version, c.version);
  }
  EXPECT_THROW(extract_dfu_package_bytes("not a zip archive"), DfuPackageError);
}

TEST(DfuPackage, InitPacketWithoutVersionStillReturnsThePackage) {
  Members members = {{"manifest.json", manifest(APP_ENTRY)}, {"app.dat", hex_bytes("01 02 03")}, {"app.bin", "x"}};
  Package pkg(members);
  const DfuPackage got = extract_dfu_package(pkg.path());
  EXPECT_EQ(got.init_pkt, hex_bytes("01 02 03"));
  EXPECT_EQ(got.fw_bin, "x");
  EXPECT_EQ(got.version, std::nullopt);
}

TEST(DfuPackage, ManifestWithoutAKnownEntryListsItsKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"manifest": {"x": {}}})", "Unknown DFU manifest keys: ['x']"},
      {R"({"manifest": {"bootloader": 1, "Application": 2, "softdevice": 3}})",
       "Unknown DFU manifest keys: ['bootloader', 'Application', 'softdevice']"},
      {R"({"manifest": {}})", "Unknown DFU manifest keys: []"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    Package pkg(standard_members(text));
    try {
      extract_dfu_package(pkg.path());
      ADD_FAILURE() << "no error";
    } catch (const FwPushError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_FALSE(e.status.has_value());
      EXPECT_FALSE(e.state.has_value());
    }
  }
}

// Every other fault is the reader's own error, never the push error.
TEST(DfuPackage, ArchiveAndManifestFaultsAreNotPushErrors) {
  struct Case {
    const char* what;
    Members members;
    std::string fragment;
  };
  const std::string app = manifest(APP_ENTRY);
  const std::vector<Case> cases = {
      {"no manifest.json", {{"app.dat", APP_DAT}, {"app.bin", APP_BIN}}, "'manifest.json'"},
      {"manifest name in other case", {{"Manifest.json", app}, {"app.dat", APP_DAT}, {"app.bin", APP_BIN}},
       "'manifest.json'"},
      {"manifest not JSON", {{"manifest.json", "{manifest"}, {"app.dat", APP_DAT}, {"app.bin", APP_BIN}},
       "Expecting"},
      {"no top-level manifest key", {{"manifest.json", R"({"application": {}})"}}, "'manifest'"},
      {"entry lacks bin_file",
       {{"manifest.json", manifest(R"("application": {"dat_file": "app.dat"})")}, {"app.dat", APP_DAT}},
       "'bin_file'"},
      {"entry lacks dat_file",
       {{"manifest.json", manifest(R"("application": {"bin_file": "app.bin"})")}, {"app.bin", APP_BIN}},
       "'dat_file'"},
      {"member name not text",
       {{"manifest.json", manifest(R"("application": {"dat_file": 7, "bin_file": "app.bin"})")}}, "'dat_file'"},
      {"dat member missing", {{"manifest.json", app}, {"app.bin", APP_BIN}}, "'app.dat'"},
      {"bin member missing", {{"manifest.json", app}, {"app.dat", APP_DAT}}, "'app.bin'"},
      {"bin member differs in case", {{"manifest.json", app}, {"app.dat", APP_DAT}, {"APP.BIN", APP_BIN}},
       "'app.bin'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Package pkg(c.members);
    try {
      extract_dfu_package(pkg.path());
      ADD_FAILURE() << "no error";
    } catch (const FwPushError& e) {
      ADD_FAILURE() << "push error: " << e.what();
    } catch (const DfuPackageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

TEST(DfuPackage, FilesThatAreNoArchiveFail) {
  testing::TempDir dir("fw-push-dfu");
  const auto not_zip = dir.write("not.zip", "PK\x03\x04 but nothing more of a zip file");
  const auto empty = dir.write("empty.zip", "");
  for (const auto& path : {not_zip, empty, dir.path() / "absent.zip"}) {
    SCOPED_TRACE(path.string());
    EXPECT_THROW(extract_dfu_package(path.string()), DfuPackageError);
  }
  // A real package behind a NUL is not opened through the shorter path.
  Package pkg(standard_members(manifest(APP_ENTRY)));
  ASSERT_NO_THROW(extract_dfu_package(pkg.path()));
  EXPECT_THROW(extract_dfu_package(pkg.path() + std::string(1, '\0') + ".other"), DfuPackageError);
}

TEST(DfuPackage, MemberNamesAreNeverPaths) {
  // A name that walks out of the archive is just a member that is not there.
  testing::TempDir outside("fw-push-dfu");
  outside.write("secret.bin", "outside");
  const std::string escape = "../../../../../../../../" + (outside.path() / "secret.bin").string();
  Package pkg({{"manifest.json", manifest(R"("application": {"dat_file": "app.dat", "bin_file": ")" + escape +
                                          R"("})")},
               {"app.dat", APP_DAT}});
  EXPECT_THROW(extract_dfu_package(pkg.path()), DfuPackageError);
  // A NUL inside a name does not match the member its prefix names.
  Package nul({{"manifest.json", manifest(R"("application": {"dat_file": "app.dat\u0000x", "bin_file": "app.bin"})")},
               {"app.dat", APP_DAT},
               {"app.bin", APP_BIN}});
  EXPECT_THROW(extract_dfu_package(nul.path()), DfuPackageError);
}

// Overwrites the 4-byte little-endian uncompressed size of the entry `name`, in
// its local and central headers, with `claimed`.
void claim_size(const std::string& path, const std::string& name, std::uint32_t claimed) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
  };
  for (std::size_t i = 0; i + 46 <= bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x03\x04") == 0 && bytes.compare(i + 30, name.size(), name) == 0) put(i + 22);
    if (bytes.compare(i, 4, "PK\x01\x02") == 0 && bytes.compare(i + 46, name.size(), name) == 0) put(i + 24);
  }
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(DfuPackage, OversizedMembersAreRefusedWithoutReadingThemWhole) {
  const std::string big(DFU_MEMBER_LIMIT + 1, '\0');
  const std::string at_limit(DFU_MEMBER_LIMIT, '\x11');
  {
    SCOPED_TRACE("image one byte over the limit");
    Package pkg({{"manifest.json", manifest(APP_ENTRY)}, {"app.dat", APP_DAT}, {"app.bin", big}});
    EXPECT_THROW(extract_dfu_package(pkg.path()), DfuPackageError);
  }
  {
    SCOPED_TRACE("manifest over the limit");
    Package pkg({{"manifest.json", manifest(APP_ENTRY) + std::string(DFU_MEMBER_LIMIT, ' ')}});
    EXPECT_THROW(extract_dfu_package(pkg.path()), DfuPackageError);
  }
  {
    SCOPED_TRACE("image exactly at the limit is taken");
    Package pkg({{"manifest.json", manifest(APP_ENTRY)}, {"app.dat", APP_DAT}, {"app.bin", at_limit}});
    EXPECT_EQ(extract_dfu_package(pkg.path()).fw_bin.size(), DFU_MEMBER_LIMIT);
  }
  {
    SCOPED_TRACE("bomb whose headers claim a small size");
    Package pkg({{"manifest.json", manifest(APP_ENTRY)}, {"app.dat", APP_DAT}, {"app.bin", big + big}});
    claim_size(pkg.path(), "app.bin", 100);
    // The inflater runs past the claimed size; the reader stops at the limit.
    try {
      extract_dfu_package(pkg.path());
      ADD_FAILURE() << "bomb read";
    } catch (const DfuPackageError& e) {
      EXPECT_NE(std::string(e.what()).find("'app.bin' is larger than 16777216 bytes"), std::string::npos) << e.what();
    }
  }
}

TEST(DfuVersion, FirstQualifyingKeyByteDecidesTheVersion) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"01 02 03", std::nullopt},
      {"50", std::nullopt},                  // key byte without a successor
      {"01 02 50", std::nullopt},            // only 0x50 is the last byte
      {"50 DB 4F", "1.2.3"},                 // 10203
      {"50 80 A6 04", "7.4.0"},              // 70400
      {"50 05", "0.0.5"},
      {"AA 50 85", "0.0.5"},                 // cut-off varint keeps its first group
      {"50 C5 F6 7B", "203.4.5"},            // 2030405
      {"50 63", "0.0.99"},
      {"50 90 4E", "1.0.0"},                 // 10000
      {"50 00 50 DB 4F", std::nullopt},      // zero at the first key: no later search
      {"12 03 50 DB 4F 50 05", "1.2.3"},     // 0x50 inside an earlier field's data is taken
      {"50 50 05", "0.0.80"},                // the successor 0x50 is data, not a key
      {"50 80 80 80 80 80 80 80 80 01", "7205759403792.79.36"},  // 2^56 in nine groups
      {"50 FF FF FF FF FF FF FF FF 7F", "922337203685477.58.7"},  // 2^63 - 1
  };
  for (const auto& [hex, version] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(parse_dfu_version(hex_bytes(hex)), version);
  }
  // Longer varints never fail.
  EXPECT_TRUE(parse_dfu_version(hex_bytes("50") + std::string(40, '\xFF') + hex_bytes("01")).has_value());
}

}  // namespace
}  // namespace talvenor::devices
