#include "update/private_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/fixtures/scratch.h"

namespace talvenor::update {
namespace {
namespace fs = std::filesystem;

TEST(PrivateDownload, NewFoldersAreOwnerOnlyAndDistinct) {
  talvenor::testing::TempDir dir("private_download");
  auto a = new_private_dir(dir.path());
  auto b = new_private_dir(dir.path());
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.filename().string().starts_with("upd-"));
  EXPECT_EQ(a.filename().string().size(), 36u);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateDownload, PrivateBaseUnderLocalAppDataIsCheckedAndRestricted) {
  talvenor::testing::TempDir dir("private_download");
  ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  auto base = private_base();
  EXPECT_EQ(base, dir.path() / "TalvenorDurer" / "updates");
  struct stat st {};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in the base's place is refused.
  fs::remove(base);
  fs::create_directory_symlink(dir.path(), base);
  EXPECT_THROW(private_base(), UntrustedDownload);
  ::unsetenv("LOCALAPPDATA");
}

TEST(PrivateDownload, CleanupRemovesOnlyDownloadFoldersAndKeepsTheOneNamed) {
  talvenor::testing::TempDir dir("private_download");
  auto a = new_private_dir(dir.path());
  auto b = new_private_dir(dir.path());
  std::ofstream(a / "x.msi") << "x";
  fs::create_directory(dir.path() / "upd-NOTHEX");
  fs::create_directory(dir.path() / "other");
  std::ofstream(dir.path() / ("upd-" + std::string(32, 'a'))) << "a file";
  fs::create_directory_symlink(dir.path() / "other", dir.path() / ("upd-" + std::string(32, 'b')));
  EXPECT_EQ(cleanup_old_dirs(dir.path(), b), 1);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(dir.path() / "upd-NOTHEX"));
  EXPECT_TRUE(fs::exists(dir.path() / "other"));
  EXPECT_EQ(cleanup_old_dirs(dir.path() / "missing"), 0);
}

TEST(PrivateDownload, RegistryKnowsRegisteredPathsByNormalForm) {
  register_download("/tmp/x/../y/file.msi", std::string("ABCD"));
  EXPECT_TRUE(is_own("/tmp/y/./file.msi"));
  EXPECT_EQ(own_digest("/tmp/y/file.msi"), "abcd");
  EXPECT_FALSE(is_own("/tmp/y/FILE.msi"));
  EXPECT_FALSE(is_own(""));
  register_download("/tmp/y/file.msi", std::nullopt);
  EXPECT_EQ(own_digest("/tmp/y/file.msi"), "");
}

}  // namespace
}  // namespace talvenor::update
