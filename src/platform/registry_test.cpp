/*
 * Runs the registry hive against real SQLite files and pins down the behaviour callers rely on:
 * name folding, byte layouts, error classes, file permissions and change detection. Most tests
 * build a TempRegistry, change the hive through it or through a RegistryKey, then read back, often
 * through a second Registry on the same path, so that the result must come from the file and not
 * from one connection's state. The order of steps matters where a test takes a change token,
 * closes a hive or checks for the log file, because each later check compares with that earlier
 * moment. Two tests change process-wide state, the umask and the environment, and put it back at
 * their end.
 */
#include "platform/registry.h"
#include "platform/registry_fake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace talvenor::platform {
namespace {

namespace fs = std::filesystem;

// Relative to a root key; its parents need no separate creation, since create_key makes missing
// ones.
constexpr const char* kDurer = "SOFTWARE\\Talvenor\\Durer";

TEST(RegistryFold, CaseTable) {
  // `same` tells whether the two folds must be equal; the folded text itself is checked once,
  // after the loop.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The overlong rows guard against a lax UTF-8 decoder: C1 A1 would give 1 * 64 + 0x21 = 0x61,
  // which is 'a', and fold to "A". Two different byte strings would then name the same key.
  const Case cases[] = {
      {"Software", "SOFTWARE", true},
      {"software\\talvenor", "SOFTWARE\\Talvenor", true},
      {"DeviceId_1", "deviceid_1", true},
      {"Größe", "GRÖSSE", false},   // no multi-letter folding (ß stays)
      {"Größe", "GRÖßE", true},     // ö -> Ö
      {"Ÿÿ", "ÿŸ", true},           // U+00FF <-> U+0178
      {"Łódź", "ŁÓDŹ", true},       // Latin Extended-A
      {"Ελλάδα", "ΕΛΛΆΔΑ", true},   // Greek with tonos
      {"Москва", "МОСКВА", true},   // Cyrillic
      {"ёлка", "ЁЛКА", true},
      {"a", "b", false},
      {"a_", "A-", false},
      {"\xff\xfe", "\xff\xfe", true},  // not UTF-8: bytes kept
      {"\xc1\xa1", "A", false},           // overlong 'a' is no letter
      {"\xc1\xa1", "\xc1\xa1", true},
      {"\xe0\x81\xa1", "a", false},       // overlong three-byte 'a'
      {"\xed\xb3\xa0", "\xed\xb3\xa0", true},  // encoded surrogate: bytes kept
      {"\xd0\xb0\xd0", "\xd0\x90\xd0", true},  // cut sequence at the end, letter before it folds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_fold(c.a) == registry_fold(c.b), c.same) << c.a << " vs " << c.b;
  }
  // Comparing folds with each other cannot tell upper-casing from lower-casing, so this fixes the
  // direction. It also shows that the path separator passes through unchanged.
  EXPECT_EQ(registry_fold("abc\\Déf"), "ABC\\DÉF");
}

TEST(RegistryValue, EveryTypeRoundTrips) {
  TempRegistry reg;
  auto key = reg->create_key(HKLM, kDurer);
  // The explicit length is needed because the first byte is NUL; a plain literal would give an
  // empty string.
  const std::string bin("\x00\x01\xff\x7f", 4);
  // `raw` holds the exact bytes expected in storage, so a wrong byte order or terminator fails
  // even if writing and reading agree with each other.
  struct Case {
    const char* name;
    RegistryValue value;
    std::uint32_t type;
    std::string raw;
  };
  // In "multi", 'a', NUL, 'b', two bytes for 'é', NUL and the closing NUL make 7 bytes. An empty
  // list is just the closing NUL. The numbers contain no zero byte, so their expected bytes can be
  // plain literals; the "unknown" literal ends at its NUL for the same reason, leaving "opaque".
  const Case cases[] = {
      {"none", RegistryValue::none(), REG_NONE, ""},
      {"sz", RegistryValue::sz("Grüße, world"), REG_SZ, "Grüße, world"},
      {"empty_sz", RegistryValue::sz(""), REG_SZ, ""},
      {"expand", RegistryValue::expand_sz("%ProgramData%\\x"), REG_EXPAND_SZ, "%ProgramData%\\x"},
      {"binary", RegistryValue::binary(bin), REG_BINARY, bin},
      {"dword", RegistryValue::dword(0x12345678), REG_DWORD, "\x78\x56\x34\x12"},
      {"dword_be", RegistryValue::dword_big_endian(0x12345678), REG_DWORD_BIG_ENDIAN, "\x12\x34\x56\x78"},
      {"link", RegistryValue::link("\\Registry\\Machine\\X"), REG_LINK, "\\Registry\\Machine\\X"},
      {"multi", RegistryValue::multi_sz({"a", "bé"}), REG_MULTI_SZ, std::string("a\0bé\0\0", 7)},
      {"multi_empty", RegistryValue::multi_sz({}), REG_MULTI_SZ, std::string("\0", 1)},
      {"qword", RegistryValue::qword(0x0102030405060708ull), REG_QWORD, "\x08\x07\x06\x05\x04\x03\x02\x01"},
      {"unknown", RegistryValue::raw(0x12345, "opaque\0bytes"), 0x12345, "opaque"},
  };
  for (const auto& c : cases) key.set_value(c.name, c.value);
  // Read back through a second connection to prove it is in the file.
  Registry again(reg.path());
  // Type and bytes are compared with the table, not only with the value written, so a mistake in a
  // factory function shows up too.
  for (const auto& c : cases) {
    auto v = again.get_value(HKLM, kDurer, c.name);
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.raw) << c.name;
    EXPECT_EQ(v, c.value) << c.name;
  }
  // Each call reads the hive again, so the accessors below work on stored values.
  auto v = [&](const char* n) { return again.get_value(HKLM, kDurer, n); };
  EXPECT_EQ(v("sz").as_string(), "Grüße, world");
  EXPECT_EQ(v("expand").as_string(), "%ProgramData%\\x");
  EXPECT_EQ(v("dword").as_dword(), 0x12345678u);
  EXPECT_EQ(v("dword_be").as_dword(), 0x12345678u);
  // A DWORD widens when read as a QWORD; the stored type stays REG_DWORD.
  EXPECT_EQ(v("dword").as_qword(), 0x12345678u);
  EXPECT_EQ(v("qword").as_qword(), 0x0102030405060708ull);
  EXPECT_EQ(v("multi").as_multi_sz(), (std::vector<std::string>{"a", "bé"}));
  // The only byte is the closing NUL, so the first string is already empty and the list ends
  // there.
  EXPECT_TRUE(v("multi_empty").as_multi_sz().empty());
  EXPECT_EQ(v("binary").as_binary(), bin);
  // Reading as the wrong type is a clear error.
  EXPECT_THROW(v("sz").as_dword(), RegistryTypeError);
  // A number is not turned into text: accessors check the type and do not convert.
  EXPECT_THROW(v("dword").as_string(), RegistryTypeError);
  EXPECT_THROW(v("binary").as_multi_sz(), RegistryTypeError);
  // The type matches but there are 3 bytes instead of 4, so the length has to be checked as well.
  EXPECT_THROW(RegistryValue::raw(REG_DWORD, "abc").as_dword(), RegistryTypeError);
  // A NUL inside a string would act as a separator and "a\0b" would come back as two strings, so
  // it is refused when the value is built.
  EXPECT_THROW(RegistryValue::multi_sz({std::string("a\0b", 3)}), std::invalid_argument);
}

TEST(RegistryValue, TextEndsAtFirstNulAndMultiSzStopsAtEmptyString) {
  // raw() takes the bytes as given, which lets the test build data that sz() and multi_sz() would
  // not be asked for. Five bytes go in and three come out.
  EXPECT_EQ(RegistryValue::raw(REG_SZ, std::string("abc\0\0", 5)).as_string(), "abc");
  // After "a" and its NUL the next string is empty, which ends the list, so "b" is not returned.
  EXPECT_EQ(RegistryValue::raw(REG_MULTI_SZ, std::string("a\0\0b\0\0", 6)).as_multi_sz(),
            std::vector<std::string>{"a"});
  EXPECT_EQ(RegistryValue::raw(REG_MULTI_SZ, "x").as_multi_sz(), std::vector<std::string>{"x"});  // no terminator
}

TEST(Registry, KeysAreCaseInsensitiveAndCasePreserving) {
  TempRegistry reg;
  reg->create_key(HKLM, "SOFTWARE\\Talvenor\\Durer");
  // Only "Sub" is new here. The three parents match by fold and must keep the spelling of the
  // first call.
  reg->create_key(HKLM, "software\\TALVENOR\\durer\\Sub");  // same keys, new leaf
  EXPECT_TRUE(reg->key_exists(HKLM, "Software\\Talvenor"));
  EXPECT_TRUE(reg->key_exists(HKLM, "\\software\\\\talvenor\\"));  // empty components ignored
  EXPECT_FALSE(reg->key_exists(HKCU, "Software\\Talvenor"));        // other root
  EXPECT_EQ(reg->key_path(HKLM, "software\\talvenor\\durer\\SUB"), "SOFTWARE\\Talvenor\\Durer\\Sub");
  // The empty path stands for the root key. A single entry shows that "software" did not become a
  // second key beside "SOFTWARE".
  EXPECT_EQ(reg->subkeys(HKLM, ""), std::vector<std::string>{"SOFTWARE"});

  auto key = reg->open_key(HKLM, "SOFTWARE\\talvenor\\DURER");
  key.set_string("InstallPath", "/opt/a");
  key.set_string("INSTALLPATH", "/opt/b");  // replaces, keeps first spelling
  key.set_dword("", 7);                     // default value
  auto vals = key.values();
  // Three writes give two values, because the second one replaced the first under its folded name.
  ASSERT_EQ(vals.size(), 2u);
  // The empty default name sorts before every other name.
  EXPECT_EQ(vals[0].name, "");
  EXPECT_EQ(vals[1].name, "InstallPath");
  EXPECT_EQ(key.get_string("installpath"), "/opt/b");
  EXPECT_EQ(key.get_dword(""), 7u);

  key.create_subkey("beta");
  key.create_subkey("Alpha");
  // Order follows the folds ALPHA, BETA, SUB; sorting the spelled names by byte would put "Sub"
  // before "beta".
  EXPECT_EQ(key.subkeys(), (std::vector<std::string>{"Alpha", "beta", "Sub"}));
}

// The stop closes the hive: its write-ahead log is folded back and removed, and a use after it
// opens the hive again, seeing every change (its own and another connection's) as before.
TEST(Registry, CloseFoldsTheLogBackAndTheNextUseOpensAgain) {
  TempRegistry reg;
  reg->create_key(HKLM, "SOFTWARE\\Talvenor");
  reg->open_key(HKLM, "SOFTWARE\\Talvenor").set_dword("A", 1);
  const std::filesystem::path wal = reg.path().string() + "-wal";
  // Without a log file at this point, its absence after close() would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(wal));
  // Taken before the close and compared through later connections, so the token has to come from
  // the counter kept in the hive. SQLite's data_version is comparable only within one connection.
  const RegistryChangeToken before = reg->change_token();
  reg->close();
  EXPECT_FALSE(std::filesystem::exists(wal));
  reg->close();  // twice is harmless
  EXPECT_EQ(reg->open_key(HKLM, "SOFTWARE\\Talvenor").get_dword("A"), 1u);
  // Reopening alone must not look like a change.
  EXPECT_FALSE(reg->changed_since(before));
  {
    // The inner scope closes this second connection before the hive is closed again below.
    Registry other(reg.path());
    other.open_key(HKLM, "SOFTWARE\\Talvenor").set_dword("A", 2);
  }
  reg->close();
  // The hive is closed here, so this call opens it and must still notice the change made by the
  // other connection.
  EXPECT_TRUE(reg->changed_since(before));
  EXPECT_EQ(reg->open_key(HKLM, "SOFTWARE\\Talvenor").get_dword("A"), 2u);
}

TEST(Registry, NotFoundForMissingKeysAndValues) {
  TempRegistry reg;
  EXPECT_THROW(reg->open_key(HKLM, kDurer), RegistryNotFound);
  EXPECT_THROW(reg->get_value(HKLM, kDurer, "x"), RegistryNotFound);
  // set_value does not create the key it is given; only create_key does.
  EXPECT_THROW(reg->set_value(HKLM, kDurer, "x", RegistryValue::dword(1)), RegistryNotFound);
  EXPECT_THROW(reg->subkeys(HKLM, kDurer), RegistryNotFound);
  EXPECT_THROW(reg->values(HKLM, kDurer), RegistryNotFound);
  EXPECT_THROW(reg->delete_key(HKLM, kDurer), RegistryNotFound);
  EXPECT_THROW(reg->delete_tree(HKLM, kDurer), RegistryNotFound);
  // Unlike get_value, find_value reports a missing key or value as an empty result.
  EXPECT_EQ(reg->find_value(HKLM, kDurer, "x"), std::nullopt);
  // From here on the key exists, so the failures below concern the value alone.
  auto key = reg->create_key(HKLM, kDurer);
  EXPECT_THROW(key.get_value("x"), RegistryNotFound);
  EXPECT_THROW(key.delete_value("x"), RegistryNotFound);
  try {
    key.get_value("Missing");
    FAIL();
  } catch (const RegistryNotFound& e) {
    // The message must name the root and the full path, so that a log line is enough to find the
    // missing value.
    EXPECT_NE(std::string(e.what()).find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Talvenor\\Durer"), std::string::npos) << e.what();
  }
}

TEST(Registry, DeleteKeyTreeAndValue) {
  TempRegistry reg;
  // The sibling names are picked to catch a subtree delete that matches too much: "A2" shares the
  // prefix "A", and ']' (0x5D) directly follows '\' (0x5C), so "A]" is the first name past the
  // range of "A\".
  auto base = reg->create_key(HKLM, "SOFTWARE\\T");
  base.create_subkey("A\\Deep").set_dword("v", 1);
  base.create_subkey("A2").set_dword("v", 2);  // sibling whose name extends "A"
  base.create_subkey("A]").set_dword("v", 3);  // sorts right after "A\..."
  base.set_dword("v", 0);

  // RegistryError also matches its derived classes, so the next line confirms that the key was
  // found and left whole.
  EXPECT_THROW(reg->delete_key(HKLM, "software\\t\\a"), RegistryError);  // has subkeys
  EXPECT_TRUE(reg->key_exists(HKLM, "SOFTWARE\\T\\A\\Deep"));
  EXPECT_THROW(reg->delete_key(HKLM, ""), RegistryError);
  EXPECT_THROW(reg->delete_tree(HKLM, ""), RegistryError);

  // Spelled in lower case, so the subtree has to be matched by fold as well.
  reg->delete_tree(HKLM, "software\\t\\a");
  EXPECT_FALSE(reg->key_exists(HKLM, "SOFTWARE\\T\\A"));
  EXPECT_FALSE(reg->key_exists(HKLM, "SOFTWARE\\T\\A\\Deep"));
  EXPECT_EQ(base.subkeys(), (std::vector<std::string>{"A2", "A]"}));
  EXPECT_EQ(reg->get_value(HKLM, "SOFTWARE\\T\\A2", "v").as_dword(), 2u);
  EXPECT_EQ(reg->get_value(HKLM, "SOFTWARE\\T\\A]", "v").as_dword(), 3u);

  // A re-created key starts empty: its old values went with it.
  base.create_subkey("A\\Deep");
  // Values left behind by delete_tree would show up again under the re-created key.
  EXPECT_EQ(reg->find_value(HKLM, "SOFTWARE\\T\\A\\Deep", "v"), std::nullopt);

  // A key that holds values can be deleted this way; only subkeys prevent it.
  base.delete_subkey("A2");
  EXPECT_FALSE(base.has_subkey("a2"));
  base.delete_value("V");
  EXPECT_TRUE(base.values().empty());
}

TEST(Registry, AccessDeniedIsToldApartFromNotFound) {
  TempRegistry reg;
  reg->create_key(HKLM, kDurer).set_dword("x", 1);

  // A read-only open refuses every write as access denied, but reads work
  // and missing things are still "not found".
  Registry ro(reg.path(), Registry::Options{.read_only = true});
  EXPECT_EQ(ro.get_value(HKLM, kDurer, "x").as_dword(), 1u);
  EXPECT_THROW(ro.get_value(HKLM, kDurer, "missing"), RegistryNotFound);
  EXPECT_THROW(ro.set_value(HKLM, kDurer, "x", RegistryValue::dword(2)), RegistryAccessDenied);
  EXPECT_THROW(ro.create_key(HKLM, "SOFTWARE\\New"), RegistryAccessDenied);
  EXPECT_THROW(ro.delete_tree(HKLM, kDurer), RegistryAccessDenied);

  // A read-only open of a hive that does not exist: everything is absent.
  Registry none(reg.folder() / "nothing.db", Registry::Options{.read_only = true});
  EXPECT_THROW(none.open_key(HKLM, kDurer), RegistryNotFound);
  EXPECT_FALSE(none.key_exists(HKLM, kDurer));
  // The empty path is the root itself, so the refusal concerns the hive and not a missing subkey.
  EXPECT_THROW(none.set_value(HKLM, "", "x", RegistryValue::dword(1)), RegistryAccessDenied);
  // A read-only open must not leave an empty hive file behind.
  EXPECT_FALSE(fs::exists(reg.folder() / "nothing.db"));

  // A folder that is not a folder is an "other" failure.
  Registry bad(reg.path() / "sub" / "registry.db");
  // The derived classes are caught first, since a RegistryError handler placed before them would
  // take them too. The path uses the hive file as if it were a folder, which is neither a
  // permission problem nor a missing key.
  try {
    bad.key_exists(HKLM, kDurer);
    FAIL();
  } catch (const RegistryAccessDenied&) {
    FAIL() << "not a permission problem";
  } catch (const RegistryNotFound&) {
    FAIL() << "not a missing key";
  } catch (const RegistryError& e) {
    EXPECT_NE(std::string(e.what()).find(reg.path().string()), std::string::npos);
  }

  // Root is not bound by permission bits, so this part would fail for it. The next test covers the
  // same refusal through a file layer that works for any user.
  if (::geteuid() != 0) {
    // File permissions refuse us.
    ::chmod(reg.path().c_str(), 0);
    Registry locked(reg.path());
    EXPECT_THROW(locked.get_value(HKLM, kDurer, "x"), RegistryAccessDenied);
    ::chmod(reg.path().c_str(), 0644);
  }
}

TEST(Registry, HiveFileThatRefusesUsIsAccessDeniedWhoeverWeRunAs) {
  TempRegistry reg;
  reg->create_key(HKLM, kDurer).set_dword("x", 1);
  // Both open modes must report the refusal in the same way.
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    Registry shut(reg.path(), Registry::Options{.read_only = read_only, .vfs = access_denied_vfs()});
    EXPECT_THROW(shut.get_value(HKLM, kDurer, "x"), RegistryAccessDenied);
    // These two calls normally report absence without throwing. Here they must throw, or a caller
    // would take a hive it may not read for an empty one.
    EXPECT_THROW(shut.find_value(HKLM, kDurer, "missing"), RegistryAccessDenied);
    EXPECT_THROW(shut.key_exists(HKLM, kDurer), RegistryAccessDenied);
    EXPECT_THROW(shut.set_value(HKLM, kDurer, "x", RegistryValue::dword(2)), RegistryAccessDenied);
    try {
      shut.values(HKLM, kDurer);
      FAIL();
    } catch (const RegistryAccessDenied& e) {
      EXPECT_NE(std::string(e.what()).find(reg.path().string()), std::string::npos) << e.what();
      // This is the system text for EACCES, which the fake file layer hands back as the last
      // error.
      EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(reg->get_value(HKLM, kDurer, "x").as_dword(), 1u);  // nothing changed
}

// The hive holds what other accounts must not read, and root's hive must never be a file another
// account chose: it and the journals SQLite makes beside it are 0600 whatever the umask, and a
// link in its place is refused, neither followed nor replaced.
TEST(Registry, HiveIsPrivateAndALinkInItsPlaceIsRefused) {
  // Set before the hive is created. With this mask a file made with ordinary 0666 permissions
  // would end up 0644, so 0600 can only come from the hive's own handling.
  const mode_t umask_before = ::umask(022);
  TempRegistry reg;
  reg->create_key(HKLM, kDurer).set_dword("x", 1);
  // The two journal files exist because the hive's connection is still open.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st{};
    ASSERT_EQ(::stat((reg.path().string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << suffix;
  }

  const fs::path other = reg.folder() / "other.db";
  {
    // Holds 7 so that a write of 2 through the link would be noticed at the end.
    Registry chosen(other);
    chosen.create_key(HKLM, kDurer).set_dword("x", 7);
  }
  struct Case {
    const char* what;
    fs::path target;
    bool read_only;
  };
  // The first target does not exist: following that link while creating the hive would make a file
  // at a place somebody else chose.
  const Case cases[] = {
      {"a link to nothing yet", reg.folder() / "made_there.db", false},
      {"a link to another hive", other, false},
      {"a link to another hive, read", other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path link = reg.folder() / "linked.db";
    // Removes the link left by the previous case, not its target; creating a link fails if the
    // name is taken.
    fs::remove(link);
    fs::create_symlink(c.target, link);
    Registry through(link, Registry::Options{.read_only = c.read_only});
    try {
      if (c.read_only) {
        (void)through.get_value(HKLM, kDurer, "x");
      } else {
        through.create_key(HKLM, kDurer).set_dword("x", 2);
      }
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "opened through the link";
    } catch (const RegistryError& e) {
      EXPECT_NE(std::string(e.what()).find("is a link"), std::string::npos) << e.what();
    }
    // The link must still be there, so refusing it does not mean replacing it with a new file.
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_FALSE(fs::exists(reg.folder() / "made_there.db"));
  // Still 7, so neither the writing nor the reading case altered the target.
  EXPECT_EQ(Registry(other).get_value(HKLM, kDurer, "x").as_dword(), 7u);
  // The folders above the hive may be links of the administrator's.
  const fs::path linked_folder = reg.folder() / "folder_link";
  fs::create_directory_symlink(reg.folder(), linked_folder);
  // Only the hive file itself may not be a link; a linked folder on the way to it is followed.
  EXPECT_EQ(Registry(linked_folder / "registry.db").get_value(HKLM, kDurer, "x").as_dword(), 1u);
  ::umask(umask_before);
}

TEST(Registry, ConcurrentWritersInThreadsAndProcessesLoseNothing) {
  TempRegistry reg;
  reg->create_key(HKLM, kDurer);
  constexpr int kPerWriter = 40;
  // Two processes, two threads each with their own connection.
  pid_t children[2];
  // The children are forked before the threads start, because fork copies only the calling thread
  // and could copy a lock that another thread holds.
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    // The child opens its own hive and leaves through _exit, so the destructor of the inherited
    // TempRegistry does not run and delete the folder under the others. An exception becomes exit
    // code 1, which the parent checks.
    if (children[c] == 0) {
      int rc = 0;
      try {
        Registry mine(reg.path());
        auto key = mine.open_key(HKLM, kDurer);
        for (int i = 0; i < kPerWriter; ++i) {
          // The first call makes both "p0" and "p0\k0", yet it is one transaction and counts as
          // one change.
          key.create_subkey("p" + std::to_string(c) + "\\k" + std::to_string(i));
          key.set_dword("p" + std::to_string(c) + "_" + std::to_string(i), static_cast<std::uint32_t>(i));
        }
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      Registry mine(reg.path());
      auto key = mine.open_key(HKLM, kDurer);
      for (int i = 0; i < kPerWriter; ++i) key.set_dword("t" + std::to_string(t) + "_" + std::to_string(i), 1);
    });
  }
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Every writer uses its own prefix, so no write replaces another: 4 * 40 = 160 values, and fewer
  // would mean a lost update.
  EXPECT_EQ(reg->values(HKLM, kDurer).size(), 4u * kPerWriter);
  EXPECT_EQ(reg->subkeys(HKLM, std::string(kDurer) + "\\p1").size(), static_cast<size_t>(kPerWriter));
  // Every change counted once: 1 create + 4*40 sets + 2 writers * 40 creates.
  EXPECT_EQ(reg->change_token(), 1u + 4u * kPerWriter + 2u * kPerWriter);
}

TEST(Registry, ChangeCheckSeesOwnAndOtherConnectionsChanges) {
  TempRegistry reg;
  Registry other(reg.path());
  auto t0 = reg->change_token();
  EXPECT_FALSE(reg->changed_since(t0));

  reg->create_key(HKLM, kDurer);  // our own write
  EXPECT_TRUE(reg->changed_since(t0));
  auto t1 = reg->change_token();
  EXPECT_FALSE(reg->changed_since(t1));

  // Creating a key that already exists must leave the counter alone, or watchers would reload for
  // nothing.
  reg->create_key(HKLM, kDurer);  // nothing new: no change
  EXPECT_FALSE(reg->changed_since(t1));

  other.set_value(HKLM, kDurer, "x", RegistryValue::sz("1"));  // another connection
  EXPECT_TRUE(reg->changed_since(t1));
  auto t2 = reg->change_token();
  // Tokens come from the shared hive, so two connections agree on them.
  EXPECT_EQ(t2, other.change_token());
  EXPECT_FALSE(reg->changed_since(t2));

  // A failed write changes nothing.
  EXPECT_THROW(other.delete_value(HKLM, kDurer, "nope"), RegistryNotFound);
  // The failed delete must not leave a raised counter behind.
  EXPECT_FALSE(reg->changed_since(t2));
}

TEST(Registry, RepeatedLookUpsSeeEveryChange) {
  TempRegistry reg;
  Registry::Options ro;
  ro.read_only = true;
  const fs::path later = reg.path().parent_path() / "later.db";
  Registry reader(later, ro);  // no file yet
  // The missing file is reported as an absent value, and the reader must not hold on to that
  // answer once the file exists.
  EXPECT_EQ(reader.find_value(HKLM, kDurer, "x"), std::nullopt);
  Registry writer(later);
  writer.create_key(HKLM, kDurer).set_string("x", "1");
  EXPECT_EQ(reader.find_value(HKLM, kDurer, "x"), RegistryValue::sz("1"));  // the file appeared
  // Changes by another connection, then by the reading connection itself.
  auto changes_seen = [](Registry& other, Registry& seen) {
    other.create_key(HKLM, kDurer);
    for (const char* v : {"2", "3"}) {
      other.set_value(HKLM, kDurer, "x", RegistryValue::sz(v));
      // Asked for as "X" although stored as "x", so the repeated look-up also goes through the
      // fold.
      EXPECT_EQ(seen.find_value(HKLM, kDurer, "X"), RegistryValue::sz(v));
    }
    EXPECT_EQ(seen.find_value(HKLM, kDurer, "y"), std::nullopt);
    other.delete_value(HKLM, kDurer, "x");
    EXPECT_EQ(seen.find_value(HKLM, kDurer, "x"), std::nullopt);
    // Comes back with another type, so a remembered string value would be caught.
    other.create_key(HKLM, kDurer).set_dword("x", 7);
    EXPECT_EQ(seen.find_value(HKLM, kDurer, "x"), RegistryValue::dword(7));
    other.delete_tree(HKLM, "SOFTWARE");
    EXPECT_EQ(seen.find_value(HKLM, kDurer, "x"), std::nullopt);
  };
  changes_seen(writer, reader);
  Registry& own = *reg.operator->();
  // One connection plays both parts, which covers changes it makes itself between its own
  // look-ups.
  changes_seen(own, own);
}

TEST(Registry, DefaultPathAndDefaultHive) {
  const char* old_reg = std::getenv("TALVENOR_REGISTRY");
  const char* old_pd = std::getenv("PROGRAMDATA");
  // The text is copied because a later setenv or unsetenv may invalidate what getenv returned. The
  // old pointers serve afterwards only to tell whether a variable was set.
  std::string keep_reg = old_reg ? old_reg : "", keep_pd = old_pd ? old_pd : "";

  ::setenv("TALVENOR_REGISTRY", "/tmp/x/hive.db", 1);
  EXPECT_EQ(Registry::default_path(), fs::path("/tmp/x/hive.db"));
  ::unsetenv("TALVENOR_REGISTRY");
  ::setenv("PROGRAMDATA", "/srv/pd", 1);
  EXPECT_EQ(Registry::default_path(), fs::path("/srv/pd/TalvenorDurer/registry.db"));
  ::unsetenv("PROGRAMDATA");
  EXPECT_EQ(Registry::default_path(), fs::path("/var/lib/TalvenorDurer/registry.db"));

  // A variable that was not set before needs no action, since both are unset by now.
  if (old_reg) ::setenv("TALVENOR_REGISTRY", keep_reg.c_str(), 1);
  if (old_pd) ::setenv("PROGRAMDATA", keep_pd.c_str(), 1);

  {
    TempRegistry reg(/*install_as_default=*/true);
    // The same object is expected, not merely a hive with the same path.
    EXPECT_EQ(default_registry().get(), &reg.hive());
  }
  // When the helper is gone the process-wide hive falls back to the default one instead of staying
  // empty. Nothing is opened here, as a hive opens its file on first use.
  EXPECT_NE(default_registry(), nullptr);
}

}  // namespace
}  // namespace talvenor::platform
