/*
 * Checks how package names are read, how member names are confined, and how folders and release
 * archives become databases, using real files in temporary folders. Tests that unpack archives
 * build them with python3, skip when it is missing, and change the working folder, because the
 * unpacking writes to a relative "zip_tmp". Expected digests come from the sha256sum command, so
 * the code is not compared with itself. Several tests plant links, FIFOs or awkward member names
 * and check that nothing is read or written through them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"
#include "update/update_database.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;
using talvenor::testing::shell_output;
using talvenor::testing::shell_quote;
using talvenor::testing::TempDir;

// Runs the test inside `dir`; the old working folder comes back at the end.
class ScopedCwd {
 public:
  // `old_` is initialised before the body changes folder. Declare the object after the TempDir it
  // enters: it is then destroyed first, and the process has left the folder before the TempDir's
  // destructor runs.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Keeps the 64 hex digits and drops the file name and line break, which gives the form the records
// use.
std::string sha256sum(const fs::path& file) {
  return shell_output("sha256sum " + shell_quote(file.string()) + " | cut -c1-64 | tr -d '\\n'");
}

TEST(LocalPackages, ExtractInfoReadsTheFivePatterns) {
  using json = nlohmann::json;
  struct C {
    const char* name;
    json sd, app, commit, hw, bl, dg;
  } cases[] = {
      {"fw_SD_7.2.0.1_APP_1.2.3+ab12_HW_2_dg.zip", "7.2.0", "1.2.3", "ab12", 2, nullptr, true},
      {"SD_7.2_x.zip", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"APP_1.2.3.zip", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"APP_1.2.3+ABC.zip", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"APP_1.2.3+0123abcd_5.zip", nullptr, "1.2.3", "0123abcd", 5, nullptr, nullptr},
      {"x_20261219_7_y.zip", nullptr, nullptr, nullptr, 7, nullptr, nullptr},
      {"boot_BL_3_2.zip", nullptr, nullptr, nullptr, 2, 3, nullptr},
      {"boot_BL_3_no_dg.zip", nullptr, nullptr, nullptr, nullptr, 3, false},
      {"boot_dgx.zip", nullptr, nullptr, nullptr, nullptr, nullptr, true},
      {"bootdg.zip", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"plain.zip", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const FirmwareInfo f = extract_info(c.name);
    EXPECT_EQ(f.filepath, c.name);
    EXPECT_EQ(f.sd_version, c.sd) << c.name;
    EXPECT_EQ(f.app_version, c.app) << c.name;
    EXPECT_EQ(f.commit_hash, c.commit) << c.name;
    EXPECT_EQ(f.hw_version, c.hw) << c.name;
    EXPECT_EQ(f.bl_version, c.bl) << c.name;
    EXPECT_EQ(f.bl_downgradable, c.dg) << c.name;
    // These fields depend on the file's contents or folder, so a name alone must leave them null.
    EXPECT_TRUE(f.sha256_digest.is_null() && f.size.is_null() && f.root_package_name.is_null());
  }
}

TEST(LocalPackages, MemberNamesStayInsideTheFolder) {
  // nullopt marks members that extraction skips. The pairs with "/" and "\\" show that both count
  // as separators, and "a/../../b" shows that ".." is dropped without taking "a" with it.
  struct C {
    const char* member;
    std::optional<std::string> rel;
  } cases[] = {
      {"a/b.zip", "a/b.zip"},     {"../x", "x"},        {"/abs", "abs"},       {"C:x", "x"},
      {"C:\\dir\\x", "dir/x"},    {"a/../../b", "a/b"}, {"//srv/share/f", "f"}, {"\\\\srv\\share\\f", "f"},
      {"./.", std::nullopt},      {"..", std::nullopt}, {"", std::nullopt},    {"dir/", "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(confined_member_name(c.member), c.rel) << c.member;
}

TEST(LocalPackages, FromDirectoryRecordsEveryTopLevelPackage) {
  TempDir dir("fw-local");
  const auto folder = dir.path() / "Bridge_1.4";
  // A folder whose name ends in ".zip" must not be taken for a package.
  fs::create_directories(folder / "sub.zip");
  fs::create_directories(folder / "deeper");
  std::ofstream(folder / "Bridge_APP_2.0.1+abc_HW_3_.zip") << "package one";
  std::ofstream(folder / "odd.zip") << "no versions";
  std::ofstream(folder / "UPPER.ZIP") << "not a package here";
  std::ofstream(folder / "deeper" / "hidden.zip") << "not listed";
  std::ofstream(folder / "nrfutil.exe") << "tool";
  const FirmwareDatabase db = FirmwareDatabase::from_directory(folder.string());
  EXPECT_EQ(db.remote_root_endpoint, folder.string());
  // Just the two lower-case ".zip" files at the top count: "UPPER.ZIP" fails the case-sensitive
  // ending and "hidden.zip" lies one level down.
  ASSERT_EQ(db.firmware_list.size(), 2u);
  for (const auto& f : db.firmware_list) {
    const std::string path = f.filepath.get<std::string>();
    EXPECT_EQ(fs::path(path).parent_path(), folder);
    EXPECT_EQ(f.root_package_name, "Bridge_1.4");
    EXPECT_EQ(f.sha256_digest, sha256sum(path));
    EXPECT_EQ(f.size, fs::file_size(path));
    // Both records carry the tool, including the package whose name states no versions.
    EXPECT_EQ(f.nrf_util_path, (folder / "nrfutil.exe").string());
    EXPECT_EQ(f.nrf_util_sha256_digest, sha256sum(folder / "nrfutil.exe"));
  }
  // Directory order is not fixed, so the versioned package is looked up by its contents rather
  // than its position.
  const auto versioned = std::find_if(db.firmware_list.begin(), db.firmware_list.end(),
                                      [](const FirmwareInfo& f) { return !f.app_version.is_null(); });
  ASSERT_NE(versioned, db.firmware_list.end());
  EXPECT_EQ(versioned->hw_version, 3);

  // Without a flashing tool the records carry no tool path and digest.
  fs::remove(folder / "nrfutil.exe");
  for (const auto& f : FirmwareDatabase::from_directory(folder.string()).firmware_list) {
    EXPECT_TRUE(f.nrf_util_path.is_null());
    EXPECT_TRUE(f.nrf_util_sha256_digest.is_null());
  }
  // With "." the path is "./odd.zip" or similar, whose folder part is "." and so becomes the root
  // package name.
  ScopedCwd cwd(folder);
  EXPECT_EQ(FirmwareDatabase::from_directory(".").firmware_list.at(0).root_package_name, ".");
}

TEST(LocalPackages, FindZipFilesPatternOrderAnyCaseAnyDepthNoLinks) {
  TempDir dir("fw-find");
  const auto root = dir.path();
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "elsewhere");
  // The names mix upper and lower case against the patterns, and "other.zip" fits none of them.
  for (const char* f : {"cofferon_1.zip", "Bridge_2.ZIP", "dongle_x.zip", "other.zip", "a/b/DONGLE_deep.zip"})
    std::ofstream(root / f) << "z";
  std::ofstream(root / "elsewhere" / "Dongle_linked.zip") << "z";
  // "Dongle_linked.zip" can now be reached by two paths, but the search should enter just the real
  // folder.
  fs::create_directory_symlink(root / "elsewhere", root / "a" / "link");
  const auto found = find_zip_files(root.string(), {"Dongle*.zip", "Bridge_*.zip", "Cofferon*.zip"});
  const std::string r = root.string();
  // The min keeps the range valid when fewer than three paths are found, so the test fails on the
  // comparison instead of reading past the end.
  std::vector<std::string> top(found.begin(), found.begin() + std::min<std::size_t>(3, found.size()));
  // Files at the top come before those in subfolders, ordered by pattern and not by name: Dongle,
  // Bridge, Cofferon.
  EXPECT_EQ(top, (std::vector<std::string>{r + "/dongle_x.zip", r + "/Bridge_2.ZIP", r + "/cofferon_1.zip"}));
  // The order in which subfolders are visited is not fixed, so the deeper matches are checked for
  // presence alone.
  EXPECT_NE(std::find(found.begin(), found.end(), r + "/a/b/DONGLE_deep.zip"), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), r + "/elsewhere/Dongle_linked.zip"), found.end());
  // Three at the top, one in "a/b" and one in "elsewhere" make five; following the link would make
  // six.
  EXPECT_EQ(found.size(), 5u);  // the linked folder is reached only by its own path
  // A folder that cannot be opened gives an empty list, not an exception.
  EXPECT_TRUE(find_zip_files((root / "missing").string(), {"*"}).empty());
}

TEST(LocalPackages, ReleaseArchivesUnpackIntoTheWorkFolderConfined) {
  if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 missing";
  TempDir work("fw-raw");
  const auto src = work.path() / "src";
  fs::create_directories(src / "x" / "y");
  fs::create_directories(src / "z");
  // Bridge_1.4.zip: two DFU packages, the tool, a package one level down and
  // hostile member names; dongle_x.ZIP two folders deep; two archives of one name.
  const std::string script = R"PY(
import sys, zipfile
src = sys.argv[1]
with zipfile.ZipFile(src + "/Bridge_1.4.zip", "w") as z:
    z.writestr("Bridge_APP_1.4.0+aa_HW_2_.zip", b"p1")
    z.writestr("Bridge_APP_1.4.0+aa_HW_3_.zip", b"p2")
    z.writestr("nrfutil.exe", b"tool")
    z.writestr("inner/ignored.zip", b"x")
    z.writestr("../escape1", b"e")
    z.writestr("/abs", b"e")
    z.writestr("C:x", b"e")
    z.writestr("a/../../escape2", b"e")
    info = zipfile.ZipInfo("link")
    info.external_attr = (0o120777 << 16)
    z.writestr(info, b"/etc/passwd")
with zipfile.ZipFile(src + "/x/y/dongle_x.ZIP", "w") as z:
    z.writestr("dongle_APP_2.0.0+bb_HW_1_.zip", b"d")
for sub, body in (("x", b"one"), ("z", b"two")):
    with zipfile.ZipFile(src + "/" + sub + "/Cofferon_dup.zip", "w") as z:
        z.writestr("Cofferon_" + sub + ".zip", body)
)PY";
  const auto py = work.write("make.py", script);
  shell_output("python3 " + shell_quote(py.string()) + " " + shell_quote(src.string()));
  // From here on "src" and "zip_tmp" resolve inside the temporary folder.
  ScopedCwd cwd(work.path());
  const FirmwareDatabase db = FirmwareDatabase::from_raw_zip_files_directory("src");
  EXPECT_EQ(db.remote_root_endpoint, "src");
  const fs::path tmp = fs::absolute("zip_tmp");
  std::vector<std::string> paths;
  for (const auto& f : db.firmware_list) {
    const std::string p = f.filepath.get<std::string>();
    // The source was given as the relative "src", yet the recorded paths must be absolute and lie
    // under the work folder.
    EXPECT_TRUE(p.starts_with(tmp.string() + "/")) << p;
    paths.push_back(fs::path(p).lexically_relative(tmp).string());
  }
  // Bridge packages with the tool; the dongle; the second Cofferon_dup pass
  // lists the first one's package again.
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  // "inner/ignored.zip" is unpacked but missing here, because only packages directly in an
  // extraction folder are listed.
  EXPECT_EQ(sorted, (std::vector<std::string>{"Bridge_1.4/Bridge_APP_1.4.0+aa_HW_2_.zip",
                                              "Bridge_1.4/Bridge_APP_1.4.0+aa_HW_3_.zip", "Cofferon_dup/Cofferon_x.zip",
                                              "Cofferon_dup/Cofferon_x.zip", "Cofferon_dup/Cofferon_z.zip",
                                              "dongle_x/dongle_APP_2.0.0+bb_HW_1_.zip"}));
  for (const auto& f : db.firmware_list) {
    // The tool was in the Bridge archive alone, and its path must point at the unpacked copy.
    if (f.root_package_name == "Bridge_1.4") {
      EXPECT_EQ(f.nrf_util_path, (tmp / "Bridge_1.4" / "nrfutil.exe").string());
    }
  }
  // Hostile names landed inside the extraction folder; the link is a plain file.
  for (const char* inside : {"escape1", "abs", "x", "a/escape2", "link", "inner/ignored.zip"})
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "Bridge_1.4" / inside))) << inside;
  EXPECT_FALSE(fs::exists(work.path() / "escape1"));
  EXPECT_FALSE(fs::exists(work.path() / "escape2"));
  std::ifstream link(tmp / "Bridge_1.4" / "link");
  // The archive marks this entry as a symbolic link; its target text must arrive as ordinary file
  // contents.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(link), {}), "/etc/passwd");

  // A missing source folder is no failure; a file that is no archive is.
  EXPECT_TRUE(FirmwareDatabase::from_raw_zip_files_directory("missing").firmware_list.empty());
  // The name fits "Dongle*.zip", so the file is found and opened as an archive, and the failure to
  // open it reaches the caller.
  std::ofstream(src / "Dongle_broken.zip") << "not a zip";
  EXPECT_THROW(FirmwareDatabase::from_raw_zip_files_directory("src"), std::runtime_error);
}

TEST(LocalPackages, ALinkLeftInTheWorkFolderIsNeverFollowed) {
  if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 missing";
  TempDir work("fw-raw-link");
  TempDir outside("fw-raw-outside");
  fs::create_directories(work.path() / "src");
  const auto py = work.write("make.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/Bridge_1.4.zip", "w") as z:
    z.writestr("Bridge_APP_1.4.0+aa_HW_2_.zip", b"p1")
    z.writestr("inner/planted.txt", b"from the archive")
)PY");
  shell_output("python3 " + shell_quote(py.string()) + " " + shell_quote((work.path() / "src").string()));
  ScopedCwd cwd(work.path());
  // An earlier run's work folder where a folder became a link to elsewhere.
  fs::create_directories("zip_tmp/Bridge_1.4");
  fs::create_directory_symlink(outside.path(), "zip_tmp/Bridge_1.4/inner");
  // Creating "inner" reports that it exists, and opening it without following links then fails.
  // The error stops the run before "planted.txt" is written.
  EXPECT_THROW(FirmwareDatabase::from_raw_zip_files_directory("src"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(outside.path() / "planted.txt"));
  // The work folder itself as a link is refused too.
  fs::remove_all("zip_tmp");
  fs::create_directory_symlink(outside.path(), "zip_tmp");
  // This time the refusal comes at "zip_tmp" itself, before any archive is opened.
  EXPECT_THROW(FirmwareDatabase::from_raw_zip_files_directory("src"), fs::filesystem_error);
  // Covers both runs: neither may have put anything into the folder the links point to.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A link planted in the reused work folder, named as the newest package, is
// neither listed nor copied into the export.
TEST(LocalPackages, ALinkedPackageInTheWorkFolderIsNeitherListedNorExported) {
  if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 missing";
  TempDir work("fw-raw-planted");
  TempDir outside("fw-raw-elsewhere");
  fs::create_directories(work.path() / "src");
  const auto py = work.write("make.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/Bridge_1.4.zip", "w") as z:
    z.writestr("Bridge_APP_1.4.0+aa_HW_2_.zip", b"p1")
    z.writestr("nrfutil.exe", b"tool")
)PY");
  shell_output("python3 " + shell_quote(py.string()) + " " + shell_quote((work.path() / "src").string()));
  // Its text differs from the real package's, and it lies outside the work folder, so the link is
  // the one way to reach it.
  std::ofstream(outside.path() / "evil.zip") << "not ours";
  ScopedCwd cwd(work.path());
  fs::create_directories("zip_tmp/Bridge_1.4");
  fs::create_symlink(outside.path() / "evil.zip", "zip_tmp/Bridge_1.4/Bridge_APP_9.9.9+ff_HW_2_.zip");
  // A FIFO has no writer here, so a plain blocking open for reading would hang the test. The
  // listing has to pass over it by its type.
  ASSERT_EQ(::mkfifo("zip_tmp/Bridge_1.4/Bridge_APP_9.9.8+ff_HW_2_.zip", 0600), 0);
  const FirmwareDatabase db = FirmwareDatabase::from_raw_zip_files_directory("src");
  // Only the unpacked package is left; the link and the FIFO, although named like packages, are
  // not regular files.
  ASSERT_EQ(db.firmware_list.size(), 1u);
  EXPECT_EQ(db.firmware_list[0].app_version, "1.4.0");
  // Runs in the same working folder, so the planted link and FIFO are still in "zip_tmp" while the
  // export is made.
  create_firmware_database_release("src", "FW_export");
  std::vector<std::string> exported;
  for (const auto& e : fs::recursive_directory_iterator("FW_export"))
    if (!e.is_directory()) exported.push_back(e.path().lexically_relative("FW_export").string());
  std::sort(exported.begin(), exported.end());
  // One package, the database text and the tool. A copy of the linked file would make a fourth.
  ASSERT_EQ(exported.size(), 3u);
  EXPECT_EQ(exported[0], "Bridge_1.4/Bridge_APP_1.4.0+aa_HW_2_.zip");
  EXPECT_EQ(exported[1], "firmware_database.json");
  EXPECT_TRUE(exported[2].starts_with("nrf_util/")) << exported[2];
  std::ifstream json("FW_export/firmware_database.json");
  // "9.9." is common to both planted names, so one search rules out a mention of either.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(json), {}).find("9.9."), std::string::npos);
}

// What the release tool copies is opened without following any link on the
// way, and only as a regular file.
TEST(LocalPackages, PackagesAreOpenedThroughNoLink) {
  TempDir dir("fw-open");
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  std::ofstream(real / "p.zip") << "bytes";
  fs::create_directory_symlink(real, dir.path() / "folder_link");
  fs::create_symlink(real / "p.zip", real / "file_link.zip");
  ASSERT_EQ(::mkfifo((real / "fifo.zip").c_str(), 0600), 0);
  // The call passes ownership of a plain descriptor, which the test has to close itself.
  const int fd = open_regular_no_links(real / "p.zip");
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  // "bytes" is five characters long and the buffer holds eight, so a read of five shows that the
  // whole file was reached.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
  ::close(fd);
  // In turn: a link as a folder on the way, a link as the file itself, a FIFO, a missing name, and
  // a folder. A folder can be opened for reading, so it is the regular-file check that refuses it.
  for (const fs::path& refused : {dir.path() / "folder_link" / "p.zip", real / "file_link.zip", real / "fifo.zip",
                                  real / "missing.zip", real})
    EXPECT_THROW(::close(open_regular_no_links(refused)), fs::filesystem_error) << refused;
}

TEST(LocalPackages, PrintedListsFollowPprint) {
  EXPECT_EQ(pformat_list({"'a'", "'b'"}), "['a', 'b']");
  EXPECT_EQ(pformat_list({}), "[]");
  // Each item is 22 characters wide. Five of them with four ", " separators and two brackets need
  // 110 + 8 + 2 = 120 columns, over the limit of 80, so the list must break into one item per
  // line.
  const std::vector<std::string> long_names(5, "'" + std::string(20, 'n') + "'");
  // Placed after the short cases, so those are still checked where python3 is missing.
  if (!talvenor::testing::python3_available()) GTEST_SKIP() << "python3 missing";
  const std::string oracle =
      shell_output("python3 -c \"import pprint; print(pprint.pformat(['" + std::string(20, 'n') + "']*5), end='')\"");
  // Python's own pprint supplies the expected text; end='' keeps print from adding a line break
  // that pformat_list does not produce.
  EXPECT_EQ(pformat_list(long_names), oracle);
}

}  // namespace
}  // namespace talvenor::update
