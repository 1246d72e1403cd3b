/*
 * Checks the named mutex inside one process: how names become file stems, which folders and lock
 * files are created or refused, and how threads share, wait for and give back a lock. Fixture
 * tests point $TALVENOR_PIPE_DIR at a scratch folder first, because the mutex finds its lock file
 * through that variable. Contention is produced with std::async threads, since ownership belongs
 * to a thread and the owner's own second acquire would succeed. Two tests go further as root,
 * where a folder can be given to another uid.
 */
#include "platform/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/fixtures/scratch.h"

namespace talvenor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses lstat so that a symlink reports itself and not its target. The mask 07777 keeps the setuid,
// setgid and sticky bits, so an unexpected one fails the comparison too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Points $TALVENOR_PIPE_DIR at a scratch folder for one test.
class PipeDirTest : public ::testing::Test {
 protected:
  // Only names the folder and leaves it missing, so each test decides whether the mutex creates it
  // or finds one already made.
  void SetUp() override {
    pipes_ = dir_.path() / "run";
    ::setenv("TALVENOR_PIPE_DIR", pipes_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TALVENOR_PIPE_DIR"); }

  testing::TempDir dir_{"named-mutex"};
  fs::path pipes_;
};

TEST(MutexNameTest, DropsTheGlobalPrefixAndKeepsOnlyPlainNames) {
  EXPECT_EQ(mutex_file_stem("Global\\Talvenor_Badge_01"), "Talvenor_Badge_01");
  EXPECT_EQ(mutex_file_stem("Talvenor_Badge"), "Talvenor_Badge");
  EXPECT_EQ(mutex_file_stem(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(mutex_file_stem("Global\\" + std::string(200, 'Z')), std::string(200, 'Z'));
  // Each entry breaks one rule: nothing left after the prefix, 201 characters, a foreign prefix, a
  // prefix that is dropped only once, a character outside letters, digits and '_', or a prefix in
  // the wrong case. The embedded NUL needs the explicit length 3, or the string would end at "a".
  for (const std::string& bad : std::vector<std::string>{"", "Global\\", std::string(201, 'a'), "Local\\x", "Global\\Global\\x", "a-b", "a.lock",
        "../etc", "a b", "caf\xC3\xA9", std::string("a\0b", 3), "global\\x"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(mutex_file_stem(bad), std::invalid_argument);
  }
}

TEST_F(PipeDirTest, CreatesTheFoldersAndTheLockFileWithTheirModesWhateverTheUmask) {
  // With umask 0777 a plain mkdir or open would leave mode 0000, so the modes below come out right
  // only if they are set apart from the creating call.
  const mode_t old = ::umask(0777);
  NamedMutex m("Global\\Talvenor_Test");
  ::umask(old);
  EXPECT_EQ(mode_of(pipes_), 0755u);
  EXPECT_EQ(mode_of(pipes_ / "locks"), 0700u);
  EXPECT_EQ(m.file(), pipes_ / "locks" / "Talvenor_Test.lock");
  EXPECT_EQ(mode_of(m.file()), 0600u);
}

// Every case prepares a folder tree, then constructs a mutex and compares the errno.
// FolderRefusedError derives from OsError, so the one handler sees refused folders as well as
// plain failures.
TEST_F(PipeDirTest, RefusesUnsafeFolders) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& pipes)> set_up;
    int error_number;
  };
  const Case cases[] = {
      {"pipe folder is a symlink",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "elsewhere");
         fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
       },
       EPERM},
      {"locks is a symlink",
       [](const fs::path& p) {
         fs::create_directories(p / "other");
         fs::create_directory_symlink(p / "other", p / "locks");
       },
       EPERM},
      {"pipe folder world-writable",
       [](const fs::path& p) {
         fs::create_directory(p);
         ::chmod(p.c_str(), 0777);
       },
       EPERM},
      {"locks world-writable",
       [](const fs::path& p) {
         fs::create_directories(p / "locks");
         ::chmod((p / "locks").c_str(), 0703);
       },
       EPERM},
      // Anyone in the group could plant or hold a lock file: only 0700 will do.
      {"locks group-writable",
       [](const fs::path& p) {
         fs::create_directories(p / "locks");
         ::chmod((p / "locks").c_str(), 0770);
       },
       EPERM},
      {"locks open to the group for reading",
       [](const fs::path& p) {
         fs::create_directories(p / "locks");
         ::chmod((p / "locks").c_str(), 0750);
       },
       EPERM},
      {"locks is a file",
       [](const fs::path& p) {
         fs::create_directory(p);
         FILE* f = std::fopen((p / "locks").c_str(), "w");
         std::fclose(f);
       },
       ENOTDIR},
      {"lock file is a symlink",
       [](const fs::path& p) {
         // The folder must pass its own check with 0700 here, so that the failure comes from
         // opening the link: O_NOFOLLOW turns that into ELOOP, not EPERM.
         fs::create_directories(p / "locks");
         ::chmod((p / "locks").c_str(), 0700);
         fs::create_symlink(p / "target", p / "locks" / "Talvenor_Test.lock");
       },
       ELOOP},
      {"parent missing", [](const fs::path& p) { fs::remove_all(p.parent_path()); }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, because set_up leaves links and odd modes behind. It replaces the
    // fixture's folder in the environment until TearDown unsets the variable.
    testing::TempDir dir("named-mutex-refuse");
    const fs::path pipes = dir.path() / "run";
    ::setenv("TALVENOR_PIPE_DIR", pipes.c_str(), 1);
    c.set_up(pipes);
    try {
      NamedMutex m("Talvenor_Test");
      FAIL() << "no error";
    } catch (const OsError& e) {
      EXPECT_EQ(e.error_number(), c.error_number) << e.what();
    }
  }
}

TEST_F(PipeDirTest, RefusesAFolderOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  fs::create_directory(pipes_);
  ASSERT_EQ(::chown(pipes_.c_str(), 12345, 12345), 0);
  try {
    ensure_locks_dir();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), EPERM);
    // The message has to name the foreign uid, so whoever reads it can tell which account owns the
    // folder.
    EXPECT_NE(std::string(e.what()).find("12345"), std::string::npos);
  }
}

TEST_F(PipeDirTest, APreMadeLocksFolderMustBeOursWithMode0700) {
  fs::create_directories(pipes_ / "locks");
  ASSERT_EQ(::chmod((pipes_ / "locks").c_str(), 0770), 0);
  try {
    ensure_locks_dir();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), EPERM);
    EXPECT_NE(std::string(e.what()).find("mode 0770 (must be 0700)"), std::string::npos) << e.what();
  }
  EXPECT_EQ(mode_of(pipes_ / "locks"), 0770u);  // refused, not quietly changed
  // The same folder is accepted once its mode is put right, so a refusal leaves nothing behind
  // that blocks a later call.
  ASSERT_EQ(::chmod((pipes_ / "locks").c_str(), 0700), 0);
  EXPECT_EQ(ensure_locks_dir(), pipes_ / "locks");
  if (::geteuid() == 0) {
    // Another user's locks folder is refused even when its mode is right.
    ASSERT_EQ(::chown((pipes_ / "locks").c_str(), 12345, 0), 0);
    EXPECT_THROW(ensure_locks_dir(), OsError);
  }
}

TEST_F(PipeDirTest, IsReEntrantForItsOwnerOnly) {
  NamedMutex a("Talvenor_Reentry");
  // Both spellings give the stem Talvenor_Reentry, so the two objects share one owner and count:
  // two acquires make 2, a.release() leaves 1 and b.release() leaves 0.
  NamedMutex b("Global\\Talvenor_Reentry");  // the same lock
  EXPECT_EQ(a.file(), b.file());
  a.acquire(1s);
  b.acquire(1s);
  EXPECT_TRUE(a.held_by_this_thread());
  a.release();
  EXPECT_TRUE(b.held_by_this_thread());  // still held once
  // std::launch::async matters: a deferred task would run inside get() on the owning thread, where
  // try_acquire succeeds.
  auto other = std::async(std::launch::async, [&] { return a.try_acquire(); });
  EXPECT_FALSE(other.get());
  b.release();
  EXPECT_FALSE(a.held_by_this_thread());
  other = std::async(std::launch::async, [&] {
    const bool got = a.try_acquire();
    // Released on the thread that took it, as no other thread may do so.
    if (got) a.release();
    return got;
  });
  EXPECT_TRUE(other.get());
}

TEST_F(PipeDirTest, AnotherThreadWaitsTimesOutOrTakesItOnRelease) {
  NamedMutex m("Talvenor_Threads");
  m.acquire();
  auto timed = std::async(std::launch::async, [&] {
    const auto start = NamedMutex::Clock::now();
    EXPECT_THROW(m.acquire(30ms), TimeoutError);
    return NamedMutex::Clock::now() - start;
  });
  // get() returns before this thread releases, so the waiter can only have ended by its timeout.
  EXPECT_GE(timed.get(), 30ms);
  auto waiting = std::async(std::launch::async, [&] {
    m.acquire(10s);
    const bool held = m.held_by_this_thread();
    m.release();
    return held;
  });
  // Still pending after 20 ms shows that the thread is blocked; its 10 s limit leaves ample time
  // for the release that follows.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  m.release();
  EXPECT_TRUE(waiting.get());
}

// Descriptors of this process open on `file`.
int descriptors_on(const fs::path& file) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    // With an error_code, an entry that cannot be read yields an empty path, which does not match,
    // where the other overload would throw.
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == file) ++n;
  }
  return n;
}

// A lock named after a device node is taken per exchange: a process that met
// many nodes keeps no descriptor for those gone.
TEST_F(PipeDirTest, TheLockFileClosesWithTheLastMutexOfItsName) {
  fs::path file;
  {
    NamedMutex a("Talvenor_Node_1");
    file = a.file();
    {
      NamedMutex b("Global\\Talvenor_Node_1");
      b.acquire(1s);
      EXPECT_TRUE(a.held_by_this_thread()) << "one lock while both exist";
      b.release();
    }
    EXPECT_EQ(descriptors_on(file), 1) << "shared by the mutexes of one name";
  }
  EXPECT_EQ(descriptors_on(file), 0) << "kept after the last mutex of its name went";
  // A later mutex of the name opens it again and locks as before.
  NamedMutex again("Talvenor_Node_1");
  again.acquire(1s);
  // The temporary mutex joins the existing entry of its name, so it is refused by the in-process
  // owner and adds no second descriptor, as the count of 1 below confirms.
  auto other = std::async(std::launch::async, [] { return NamedMutex("Talvenor_Node_1").try_acquire(); });
  EXPECT_FALSE(other.get());
  again.release();
  EXPECT_EQ(descriptors_on(file), 1);
}

TEST_F(PipeDirTest, ReleaseWithoutHoldingIsAnError) {
  NamedMutex m("Talvenor_Release");
  try {
    m.release();
    FAIL() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.error_number(), EPERM);
  }
  m.acquire();
  // The exception thrown on the other thread is stored in the future and comes out of get(). The
  // failed release must leave this thread's hold intact.
  auto other = std::async(std::launch::async, [&] { m.release(); });
  EXPECT_THROW(other.get(), OsError);
  EXPECT_TRUE(m.held_by_this_thread());
  m.release();
}

}  // namespace
}  // namespace talvenor::platform
