/*
 * Exercises atomic_write, the read_file functions and make_private_dir on real files in scratch
 * folders. Most tests write or fail to write, then check three things: the content, the permission
 * bits through mode_of, and the full folder listing through names_in, where a leftover temporary
 * would show up as an extra name. Failures are expected as FileError, and some tests also check
 * its message and error number. UmaskGuard pins the umask where a test depends on the mode that
 * creation gives.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/logging_fake.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/where_permissions_hold.h"

namespace talvenor::core {
namespace {

namespace fs = std::filesystem;

using talvenor::testing::TempDir;

// Follows symlinks, since it uses stat. The mask keeps setuid, setgid and sticky along with the
// nine permission bits. If stat fails, the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives entries in no fixed order, so sorting is what makes comparison with a
  // literal list possible.
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the umask for one scope. The umask belongs to the whole process, so the destructor puts the
// old one back even when a test returns early, or later tests would create files under the wrong
// mask.
class UmaskGuard {
public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

private:
  mode_t old_;
};

TEST(AtomicWrite, WritesReplacesAndLeavesNoTemporary) {
  TempDir d;
  auto p = d.path() / "state.json";
  atomic_write(p, "first");
  EXPECT_EQ(read_file(p), "first");
  // 3 << 20 is 3145728 bytes. The NUL put inside would cut the content short if it were handled as
  // a C string.
  std::string big(3 << 20, 'x');
  big[12345] = '\0';  // binary-safe
  atomic_write(p, big);
  EXPECT_EQ(read_file(p), big);
  // Going from 3 MiB to nothing shows that the old content is replaced and not overwritten in
  // place from the start.
  atomic_write(p, "");
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"state.json"});
}

// With durable off, the promises about content, mode and leftovers are the same as in the default
// case.
TEST(AtomicWrite, WithoutSyncStillReplacesWhole) {
  TempDir d;
  auto p = d.path() / "status.json";
  AtomicWriteOptions o;
  o.durable = false;
  o.mode = 0640;
  atomic_write(p, "old", o);
  atomic_write(p, "new content", o);
  EXPECT_EQ(read_file(p), "new content");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"status.json"});
}

TEST(AtomicWrite, ModeDefaultsToPlainCreateAndCanBePrivate) {
  TempDir d;
  // Under umask 027 a plain create gives 0666 & ~027 = 0640, the value expected for a write that
  // names no mode.
  UmaskGuard um(027);
  atomic_write(d.path() / "plain", "x");
  EXPECT_EQ(mode_of(d.path() / "plain"), 0640u);
  atomic_write(d.path() / "key", "secret", PRIVATE_FILE_MODE);
  EXPECT_EQ(mode_of(d.path() / "key"), 0600u);
  // Replacing a private file with a wider mode takes the new mode.
  atomic_write(d.path() / "key", "secret2", mode_t{0644});
  // The umask is still 027, which would turn 0644 into 0640. Seeing 0644 shows that an explicit
  // mode is applied in full.
  EXPECT_EQ(mode_of(d.path() / "key"), 0644u);
}

TEST(AtomicWrite, FailureKeepsOldContentAndRemovesTemporary) {
  TempDir d;
  auto p = d.path() / "target";
  // The target is a non-empty folder: rename fails after the temporary was
  // fully written.
  fs::create_directory(p);
  // This file makes the folder non-empty, so rename cannot replace it, and its content later shows
  // that the failed write left the folder alone.
  atomic_write(p / "inner", "keep");
  try {
    atomic_write(p, "new");
    FAIL() << "expected FileError";
  } catch (const FileError& e) {
    // The message has to name the path the caller passed, which is why the exception is caught and
    // inspected instead of using EXPECT_THROW.
    EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    EXPECT_NE(e.error_number(), 0);
  }
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(p / "inner"), "keep");
}

TEST(AtomicWrite, MissingFolderFailsUnlessParentsAreCreated) {
  TempDir d;
  EXPECT_THROW(atomic_write(d.path() / "missing" / "f", "x"), FileError);
  // Both "made" and "deep" are missing, so more than one level has to be created. The empty mode
  // asks for the default one.
  atomic_write(d.path() / "made" / "deep" / "f", "x", AtomicWriteOptions{.mode = {}, .create_parents = true});
  EXPECT_EQ(read_file(d.path() / "made" / "deep" / "f"), "x");
}

TEST(AtomicWrite, UnwritableFolderKeepsOldFile) {
  // Root may write into a 0500 folder, so the write below would succeed and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions (see FailureKeepsOldContent...)";
  TempDir d;
  auto ro = d.path() / "ro";
  fs::create_directory(ro);
  atomic_write(ro / "f", "old");
  ::chmod(ro.c_str(), 0500);
  EXPECT_THROW(atomic_write(ro / "f", "new"), FileError);
  ::chmod(ro.c_str(), 0700);
  EXPECT_EQ(names_in(ro), std::vector<std::string>{"f"});
  EXPECT_EQ(read_file(ro / "f"), "old");
}

using talvenor::testing::where_permissions_hold;

TEST(AtomicWrite, AFolderThatCannotBeSyncedStillReportsTheWriteThatHappened) {
  TempDir d;
  auto box = d.path() / "box";
  fs::create_directory(box);
  atomic_write(box / "f", "old");
  // Writable and searchable, not readable: the folder cannot be opened to sync it.
  ::chmod(d.path().c_str(), 0711);
  ::chmod(box.c_str(), 0333);
  ::chmod((box / "f").c_str(), 0666);
  // The lambda reports by number: 0 when the expected log line was captured, 1 when the write
  // threw, 2 when it returned without that line.
  const int rc = where_permissions_hold([&] {
    logging::ScopedCapture cap(ATOMIC_FILE_LOGGER);
    try {
      atomic_write(box / "f", "new", PRIVATE_FILE_MODE);
    } catch (const FileError&) {
      return 1;  // reported a failure, yet the file holds the new content
    }
    return cap.contains((box / "f").string() + " replaced, durability not confirmed: cannot open folder") ? 0 : 2;
  });
  ::chmod(box.c_str(), 0700);
  // The folder was set back to 0700 first, because names_in has to list it and 0333 forbids
  // reading.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(box / "f"), "new");
  EXPECT_EQ(names_in(box), std::vector<std::string>{"f"});
}

TEST(ReadFile, MissingFileAndFolder) {
  TempDir d;
  EXPECT_EQ(read_file_if_exists(d.path() / "nope"), std::nullopt);
  try {
    read_file(d.path() / "nope");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos);
  }
  // A folder exists but has no content to return, so it must end in an error and not in an empty
  // string.
  EXPECT_THROW(read_file(d.path()), FileError);
}

TEST(MakePrivateDir, CreatesAndTightensOwnFolder) {
  TempDir d;
  // With umask 0 nothing is masked off, so a result of 0700 comes from make_private_dir itself.
  UmaskGuard um(0);
  auto p = d.path() / "keys" / "inner";
  make_private_dir(p);
  EXPECT_EQ(mode_of(p), 0700u);
  // An existing wider folder of ours is tightened.
  ::chmod(p.c_str(), 0755);
  make_private_dir(p);
  EXPECT_EQ(mode_of(p), 0700u);
}

TEST(MakePrivateDir, RefusesFileAndSymlink) {
  TempDir d;
  atomic_write(d.path() / "file", "x");
  EXPECT_THROW(make_private_dir(d.path() / "file"), FileError);
  fs::create_directory(d.path() / "real");
  ::chmod((d.path() / "real").c_str(), 0755);
  fs::create_directory_symlink(d.path() / "real", d.path() / "link");
  // Had the link been followed, the real folder would have been tightened from 0755 to 0700, which
  // the last check would notice.
  EXPECT_THROW(make_private_dir(d.path() / "link"), FileError);
  // The link's target was not touched.
  EXPECT_EQ(mode_of(d.path() / "real"), 0755u);
}

}  // namespace
}  // namespace talvenor::core
