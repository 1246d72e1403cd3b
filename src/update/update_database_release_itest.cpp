/*
 * Drives the release routines over a scratch folder of real zip archives and checks the files
 * written and the lines printed. The fixture builds the archives with python3. The in-process
 * tests then make the scratch folder the working folder, because sources are named relative to it
 * and the rule for deleting an old export depends on it, and they capture descriptor 1 before
 * calling a routine. The last test runs the built program through a shell instead and checks its
 * output and exit codes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "update/update_database.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;
using talvenor::testing::shell_output;
using talvenor::testing::shell_quote;
using talvenor::testing::TempDir;

// Enters a folder for the length of a scope and goes back at its end, also when an ASSERT_ leaves
// the test early. The working folder belongs to the whole process, so without the return later
// tests would start in a scratch folder that is gone. As a local of the test body it is destroyed
// before the fixture's work_.
class ScopedCwd {
 public:
  // The initializer saves the old folder before the body changes it.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Binary mode keeps CR LF as stored, which the byte comparisons need. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A working folder with two release archives whose tools are the same bytes.
class ReleaseToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 missing";
    fs::create_directories(work_.path() / "src");
    // Each package's bytes carry its archive's name, such as "package Dongle_2.zip", so a test can
    // tell which archive an exported package came from.
    const auto py = work_.write("make.py", R"PY(
import sys, zipfile
src = sys.argv[1]
for name, pkg in (("Bridge_1.4.zip", "Bridge_APP_1.4.0+aa_HW_2_.zip"), ("Dongle_2.zip", "Dongle_APP_2.0.0+bb_HW_1_.zip")):
    with zipfile.ZipFile(src + "/" + name, "w") as z:
        z.writestr(pkg, ("package " + name).encode())
        z.writestr("nrfutil.exe", b"the same tool")
)PY");
    shell_output("python3 " + shell_quote(py.string()) + " " + shell_quote((work_.path() / "src").string()));
  }
  TempDir work_{"fw-release"};
};

TEST_F(ReleaseToolTest, ExportLayoutAndDatabaseText) {
  ScopedCwd cwd(work_.path());
  talvenor::testing::FdCapture out(1);
  create_firmware_database_release("src", "out");
  const std::string printed = out.text();
  const fs::path exp = work_.path() / "out";
  const std::string text = read_file(exp / "firmware_database.json");
  const auto rows = nlohmann::json::parse(text);
  // An ASSERT, as indexing a const JSON array past its end below would be undefined.
  ASSERT_EQ(rows.size(), 2u);
  // Dongle archives come before Bridge_ archives of one folder.
  EXPECT_EQ(rows[0]["filepath"], "Dongle_2/Dongle_APP_2.0.0+bb_HW_1_.zip");
  // The folder is the record's root package name, here the archive's name without ".zip", and the
  // file keeps its own name.
  EXPECT_EQ(rows[1]["filepath"], "Bridge_1.4/Bridge_APP_1.4.0+aa_HW_2_.zip");
  // One tool folder named after the tool's digest serves both records.
  const std::string digest =
      shell_output("printf 'the same tool' | sha256sum | cut -c1-64 | tr -d '\\n'");
  // The expected digest comes from sha256sum, not from the program's own hashing.
  EXPECT_EQ(rows[0]["nrf_util_path"], "nrf_util/" + digest + "/nrfutil.exe");
  EXPECT_EQ(rows[1]["nrf_util_path"], rows[0]["nrf_util_path"]);
  EXPECT_EQ(read_file(exp / "nrf_util" / digest / "nrfutil.exe"), "the same tool");
  EXPECT_EQ(read_file(exp / "Dongle_2" / "Dongle_APP_2.0.0+bb_HW_1_.zip"), "package Dongle_2.zip");

  // python3's json.dumps(indent=4) with CR LF is the byte-for-byte oracle.
  const std::string oracle = shell_output(
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
      "sys.stdout.write(json.dumps(d, indent=4).replace(chr(10), chr(13)+chr(10)))\" " +
      shell_quote((exp / "firmware_database.json").string()));
  // The oracle re-dumps the exported file itself, so it proves the indentation, separators,
  // escapes and line ends; the values are checked by the rows above.
  EXPECT_EQ(text, oracle);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(printed.find("Checking if 'FW_export' exists in the current directory..."), std::string::npos);
  EXPECT_NE(printed.find(text), std::string::npos);
  EXPECT_NE(printed.find("Exported to out"), std::string::npos);
}

// A package or tool changed between the listing's digest and the export: the
// export refuses it rather than sending bytes under a digest they do not have.
TEST_F(ReleaseToolTest, AFileChangedSinceItWasListedIsNotExported) {
  // One way of changing a listed file before the export.
  struct Case {
    const char* name;
    bool tool;     // the flashing tool, else a package
    bool rename;   // replaced by another file, else rewritten in place
  };
  for (const Case& c : {Case{"package rewritten", false, false}, Case{"package replaced", false, true},
                        Case{"tool rewritten", true, false}}) {
    SCOPED_TRACE(c.name);
    ScopedCwd cwd(work_.path());
    talvenor::testing::FdCapture out(1);
    // Listed anew in each case, so the digests are taken before this case's change.
    FirmwareDatabase db = FirmwareDatabase::from_raw_zip_files_directory("src");
    ASSERT_EQ(db.firmware_list.size(), 2u);
    // The second record is changed, so the first package is already exported when the export stops
    // and the folder walk below has files to look at.
    const auto& row = db.firmware_list[1];
    const fs::path changed = (c.tool ? row.nrf_util_path : row.filepath).get<std::string>();
    if (c.rename) {
      // The temporary stream closes at the end of the statement, so the bytes are on disk before
      // the rename.
      std::ofstream(changed.string() + ".new") << "other bytes";
      fs::rename(changed.string() + ".new", changed);
    } else {
      // Opening with in and out does not truncate: only the first byte changes, "package ..." to
      // "Xackage ...", and the length stays the same, so only the digest can tell.
      std::ofstream(changed, std::ios::in | std::ios::out) << "X";
    }
    const fs::path dest = work_.path() / (std::string("out-") + c.name);
    EXPECT_THROW(export_firmware_database_release(db, dest.string()), std::runtime_error);
    // The database is written last, so an export that stops midway has none.
    EXPECT_FALSE(fs::exists(dest / "firmware_database.json"));
    // The directory iterator would throw on a missing folder.
    if (!fs::exists(dest)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (!e.is_regular_file()) continue;
      EXPECT_NE(read_file(e.path()), read_file(changed)) << e.path() << " went out changed";
    }
  }
}

TEST_F(ReleaseToolTest, OnlyTheWorkingFoldersOwnExportIsDeleted) {
  ScopedCwd cwd(work_.path());
  talvenor::testing::FdCapture out(1);
  // FW_export exists here, but the export folder named is another one: its
  // content is the publisher's and stays.
  fs::create_directories("FW_export");
  std::ofstream("FW_export/stale") << "old export";
  fs::create_directories("release_tree");
  std::ofstream("release_tree/keep") << "publisher's file";
  create_firmware_database_release("src", "release_tree");
  EXPECT_TRUE(fs::exists("release_tree/keep"));
  EXPECT_TRUE(fs::exists("release_tree/firmware_database.json"));
  // Neither the working folder nor its parent, named through other spellings.
  create_firmware_database_release("src", ".");
  // "." resolves to the working folder itself, not to its FW_export, so nothing is deleted before
  // the export is written.
  EXPECT_TRUE(fs::exists("src"));
  EXPECT_TRUE(fs::exists("FW_export/stale"));
  // The working folder's own FW_export is rebuilt from scratch.
  create_firmware_database_release("src", "./FW_export/");
  // The canonical form drops "./" and the trailing slash, so this spelling equals the working
  // folder's own export.
  EXPECT_FALSE(fs::exists("FW_export/stale"));
  EXPECT_TRUE(fs::exists("FW_export/firmware_database.json"));
  const std::string printed = out.text();
  // The line shows the folder as the caller spelled it, not its resolved form.
  EXPECT_NE(printed.find("Deleting existing export directory: ./FW_export/"), std::string::npos);
  EXPECT_EQ(printed.find("Deleting existing export directory: release_tree"), std::string::npos);
}

TEST_F(ReleaseToolTest, AnExportNamedThroughALinkIsNotDeletedAsTheWorkingFoldersOwn) {
  ScopedCwd cwd(work_.path());
  talvenor::testing::FdCapture out(1);
  fs::create_directories("FW_export");
  std::ofstream("FW_export/stale") << "old export";
  // "link/../FW_export" reads as ./FW_export, but names elsewhere/FW_export.
  fs::create_directories("elsewhere/inner");
  fs::create_directories("elsewhere/FW_export");
  std::ofstream("elsewhere/FW_export/keep") << "someone else's file";
  fs::create_directory_symlink(work_.path() / "elsewhere" / "inner", "link");
  // The system follows the link to elsewhere/inner first and then goes up to elsewhere. Cancelling
  // "link/.." as text would give ./FW_export and match the wrong folder.
  create_firmware_database_release("src", "link/../FW_export");
  EXPECT_TRUE(fs::exists("elsewhere/FW_export/keep"));
  EXPECT_TRUE(fs::exists("elsewhere/FW_export/firmware_database.json"));
  EXPECT_TRUE(fs::exists("FW_export/stale"));
  EXPECT_EQ(out.text().find("Deleting existing export directory"), std::string::npos);
  // A working folder whose FW_export is itself a link deletes nothing either.
  fs::remove_all("FW_export");
  fs::create_directory_symlink(work_.path() / "elsewhere" / "FW_export", "FW_export");
  // Both names now resolve to the same real folder, so comparing paths would allow the deletion.
  // The check on the link's own status comes earlier and refuses, as a link is not a directory.
  create_firmware_database_release("src", "FW_export");
  EXPECT_TRUE(fs::exists("elsewhere/FW_export/keep"));
}

TEST_F(ReleaseToolTest, ProgramRunsTheRoutinesAndRefusesBadUsage) {
  const std::string tool = (fs::path(TALVENOR_BINARY_DIR) / "src" / "update" / "fw_database_release").string();
  // The program is a process of its own, so the shell enters the folder and no ScopedCwd is
  // needed.
  const std::string in = "cd " + shell_quote(work_.path().string()) + " && ";
  EXPECT_NE(shell_output(in + shell_quote(tool) + " create src FW_export").find("Exported to FW_export"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(work_.path() / "FW_export" / "firmware_database.json"));
  // Only the last line is kept, as the list of packages is printed before it. The search is for
  // hardware 200, and this folder holds only the bridge package.
  EXPECT_EQ(shell_output(in + "cd FW_export/Bridge_1.4 && " + shell_quote(tool) + " test-best | tail -n 1"),
            "Best firmware: None\n");
  // A missing DEST and a missing subcommand are both parse errors, which exit with 2; a routine
  // that throws exits with 1. The shell echoes the status because only text comes back.
  EXPECT_EQ(shell_output(shell_quote(tool) + " create onlyone >/dev/null 2>&1; echo $?"), "2\n");
  EXPECT_EQ(shell_output(shell_quote(tool) + " >/dev/null 2>&1; echo $?"), "2\n");
}

}  // namespace
}  // namespace talvenor::update
