// The file store's own parts: reading the key store file (plain and sealed
// values, every way it can be corrupt), the written form, when it is
// rewritten, and what a failed rewrite leaves behind.
#include "badgelink/agent/keystore_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "badgelink/agent/keystore_file_fake.h"
#include "badgelink/protocol/errors.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/json.h"
#include "platform/dpapi_fake.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/where_permissions_hold.h"

namespace talvenor::badgelink {
namespace {

namespace fs = std::filesystem;
using Bytes = crypto::Bytes;

// 64 digits for 32 bytes, in lower case because it is compared with the output of `hex`.
const std::string kScalarHex = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

std::string hex(const KeyStore::SecretBytes& b) { return core::hex_encode(std::span<const std::uint8_t>(b)); }

class FileKeyStoreTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their paths from it. The machine key lies
  // beside the "keys" folder, not in it, so `folder` lists nothing but what the store made.
  testing::TempDir dir_{"keystore-file"};
  std::shared_ptr<SwitchableProtection> protection_ =
      std::make_shared<SwitchableProtection>(dir_.path() / "machine.key");
  fs::path path_ = dir_.path() / "keys" / "store.json";

  // The store does not create its folder, so the fixture has to.
  void SetUp() override { fs::create_directory(path_.parent_path()); }

  // The store holds a mutex and cannot be copied or moved; returning it works because the object
  // is built directly in the caller's variable.
  FileKeyStore open() { return FileKeyStore(path_, protection_); }
  std::string file() const { return core::read_file(path_); }
  void write(const std::string& text) const { core::atomic_write(path_, text); }
  // Directory order is unspecified, so a test that compares more than one name would have to sort
  // them.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_.parent_path())) names.push_back(e.path().filename().string());
    return names;
  }
  // The "key store file is corrupt" refusal's detail, or "opened".
  std::string corrupt_detail() {
    // An exception other than KeyStoreError is not caught and fails the test, so a file problem
    // that escapes as some other type is noticed.
    try {
      open();
    } catch (const KeyStoreError& e) {
      EXPECT_STREQ(e.what(), "key store file is corrupt");
      EXPECT_EQ(e.code(), 0x6581);
      EXPECT_FALSE(e.detail().empty());
      return e.detail();
    }
    return "opened";
  }
};

TEST_F(FileKeyStoreTest, NoFileIsAnEmptyStoreAndOnlyAPersistentGenerateMakesOne) {
  auto s = open();
  EXPECT_FALSE(s.exists("owner"));
  s.generate("bootstrap", true);
  s.remove("bootstrap");
  s.generate("bootstrap", true);
  s.remove("nothing");
  // Two ephemeral generates and two removes have run by now, and none of them may have touched the
  // folder.
  EXPECT_TRUE(folder().empty());

  s.generate("owner");
  EXPECT_EQ(folder(), std::vector<std::string>{"store.json"});  // no temporary left behind
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The ephemeral key never reaches the file.
  EXPECT_EQ(file().find("bootstrap"), std::string::npos);
  EXPECT_TRUE(s.exists("bootstrap"));
}

TEST_F(FileKeyStoreTest, WritesOneSealedLineInFirstEntryOrderAndReadsItBack) {
  {
    auto s = open();
    s.generate("device_identity");
    s.generate("owner");
    s.generate("extra");
    s.remove("owner");
    s.generate("owner");  // entered again: goes to the end
  }
  const std::string text = file();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // `rfind` with position 0 tests for a prefix: the text must begin with this member.
  ASSERT_EQ(text.rfind("{\"device_identity\": \"dpapi:", 0), 0u) << text;
  const auto d = text.find("\"device_identity\": ");
  const auto e = text.find(", \"extra\": \"dpapi:");
  const auto o = text.find(", \"owner\": \"dpapi:");
  ASSERT_NE(e, std::string::npos);
  ASSERT_NE(o, std::string::npos);
  EXPECT_LT(d, e);
  // "owner" was entered before "extra" at first, but its removal gave up the place, so it now
  // comes last.
  EXPECT_LT(e, o);
  EXPECT_EQ(text.back(), '}');
  // No sealed value reads as hexadecimal pairs; each is standard base64 of a blob.
  auto s = open();
  for (const char* h : {"device_identity", "extra", "owner"}) {
    EXPECT_TRUE(s.exists(h)) << h;
    EXPECT_EQ(s.export_scalar(h).size(), 32u);
  }
}

// The inner block ends the first store, so the second can know the key from the file alone.
TEST_F(FileKeyStoreTest, PersistentKeysSurviveAReopenUnchanged) {
  Bytes point;
  std::string scalar;
  {
    auto s = open();
    point = s.generate("owner");
    scalar = hex(s.export_scalar("owner"));
    s.generate("owner-ephemeral", true);
  }
  auto s = open();
  EXPECT_EQ(s.public_key("owner"), point);
  EXPECT_EQ(hex(s.export_scalar("owner")), scalar);
  EXPECT_FALSE(s.exists("owner-ephemeral"));
}

TEST_F(FileKeyStoreTest, EveryCorruptFileIsRefusedWithItsReason) {
  // Sealed with the fixture's own machine key, so this value opens and can serve as the good
  // neighbour of a bad one.
  const std::string sealed_ok = "dpapi:" + core::base64_encode(protection_->protect(std::string(32, '\x01')));
  // An existing file of zero bytes is corrupt, unlike a missing one. "abc" and "zz" fail as hex
  // and then lack the sealed prefix. The forty "x" bytes are proper base64, so that case gets as
  // far as the data protection and fails there.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"zero bytes", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"invalid UTF-8", "{\"owner\": \"\xff\"}"},
      {"syntax error", "{\"owner\": "},
      {"top level a list", "[]"},
      {"top level text", "\"owner\""},
      {"member value not text", "{\"owner\": 5}"},
      {"member value an object", "{\"owner\": {}}"},
      {"odd number of digits", "{\"owner\": \"abc\"}"},
      {"not a hex digit", "{\"owner\": \"zz\"}"},
      {"sealed value not base64", "{\"owner\": \"dpapi:***\"}"},
      {"sealed value that does not open", "{\"owner\": \"dpapi:" + core::base64_encode(std::string(40, 'x')) + "\"}"},
      {"one bad value among good ones", "{\"a\": \"" + kScalarHex + "\", \"b\": \"" + sealed_ok + "\", \"c\": \"q\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    EXPECT_NE(corrupt_detail(), "opened");
    EXPECT_EQ(file(), c.text);  // reading never writes
  }
  // A good file refused only because its blob does not open any more.
  write("{\"owner\": \"" + sealed_ok + "\"}");
  EXPECT_NO_THROW(open());
  protection_->refuse_unseal = true;
  // The protection's own message is passed on as the detail.
  EXPECT_EQ(corrupt_detail(), "blob does not open");
}

TEST_F(FileKeyStoreTest, APathThatIsAFolderOrCannotBeQueriedIsCorrupt) {
  // The status query succeeds on a folder, so the failure here comes from the read that follows.
  fs::create_directory(path_);
  EXPECT_NE(corrupt_detail().find("Is a directory"), std::string::npos);
  fs::remove(path_);
  write("{}");
  // Any query error except "no such file" must refuse; treating this one as an empty store would
  // hide a wrong path.
  path_ /= "below-a-file";  // the status query fails with "not a directory"
  EXPECT_NE(corrupt_detail().find("Not a directory"), std::string::npos);
}

TEST_F(FileKeyStoreTest, PlainValuesReadInEitherCaseAndSpacingAndStayPlainUntilARewrite) {
  std::string spaced;
  // Gives " c9 af a9 ...", a space before each pair; the JSON text below adds an escaped line
  // break at the end.
  for (std::size_t i = 0; i < kScalarHex.size(); i += 2) spaced += " " + kScalarHex.substr(i, 2);
  std::string upper = kScalarHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same scalar in sealed form, so all four handles must export equal digits however they were
  // written.
  const std::string sealed = "dpapi:" + core::base64_encode(protection_->protect(*core::hex_decode(kScalarHex)));
  const std::string text = "{\"lower\": \"" + kScalarHex + "\", \"upper\": \"" + upper + "\", \"spaced\": \"" + spaced +
                           "\\n\", \"sealed\": \"" + sealed + "\"}";
  write(text);
  auto s = open();
  for (const char* h : {"lower", "upper", "spaced", "sealed"}) EXPECT_EQ(hex(s.export_scalar(h)), kScalarHex) << h;
  s.generate("e", true);
  s.remove("e");
  s.remove("absent");
  EXPECT_EQ(file(), text);  // untouched by reading and ephemeral work

  // The first persistent change rewrites the whole file, which is when the plain values become
  // sealed ones.
  s.generate("new");
  const std::string rewritten = file();
  EXPECT_EQ(rewritten.find(kScalarHex), std::string::npos);
  auto again = open();
  for (const char* h : {"lower", "upper", "spaced", "sealed"}) EXPECT_EQ(hex(again.export_scalar(h)), kScalarHex) << h;
  EXPECT_EQ(again.public_key("new"), s.public_key("new"));
}

// Loading checks that a value is hex, not that it has 32 bytes: "" gives a scalar of zero bytes
// and "abcd" one of two. The length error appears when a key is derived from the scalar.
TEST_F(FileKeyStoreTest, APlainScalarOfTheWrongLengthFailsOnlyWhenUsed) {
  write("{\"empty\": \"\", \"short\": \"abcd\", \"good\": \"" + kScalarHex + "\"}");
  auto s = open();
  for (const char* h : {"empty", "short"}) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(s.exists(h));
    const auto expect_length = [](auto&& f) {
      try {
        f();
        ADD_FAILURE() << "no failure";
      } catch (const WireFormatError& e) {
        EXPECT_STREQ(e.what(), "private scalar must be 32 bytes");
      }
    };
    expect_length([&] { s.public_key(h); });
    expect_length([&] { s.sign(h, Bytes{1}); });
    // The peer point is a valid one from "good", so the handle's own scalar is the sole cause of
    // the failure.
    expect_length([&] { s.ecdh(h, s.public_key("good")); });
    expect_length([&] { s.export_scalar(h); });
  }
  // Removal derives no key, so even an unusable entry can be removed. The rewrite it causes seals
  // the two that remain.
  s.remove("empty");
  auto again = open();
  EXPECT_FALSE(again.exists("empty"));
  EXPECT_TRUE(again.exists("short"));  // kept as it was, now sealed
  EXPECT_EQ(file().find("abcd"), std::string::npos);
}

TEST_F(FileKeyStoreTest, ARepeatedMemberKeepsItsFirstPlaceAndLastValue) {
  // Swaps the first byte for 0x11, which gives a second scalar that can be told from `kScalarHex`.
  const std::string other = "11" + kScalarHex.substr(2);
  write("{\"a\": \"" + other + "\", \"b\": \"" + other + "\", \"a\": \"" + kScalarHex + "\"}");
  auto s = open();
  EXPECT_EQ(hex(s.export_scalar("a")), kScalarHex);
  // Reading does not write, so a persistent generate is needed to make the store's order and its
  // merged "a" visible in the file.
  s.generate("c");
  const std::string text = file();
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  // The search starts just behind the first "a" member, so a second one would be found.
  EXPECT_EQ(text.find("\"a\"", text.find("\"a\"") + 1), std::string::npos);
  // Replaces the file behind the open store; a newly opened store goes by the file and no longer
  // knows "a".
  write("{}");
  EXPECT_FALSE(open().exists("a"));
}

TEST_F(FileKeyStoreTest, RefusalsAndNoOpsNeverRewrite) {
  auto s = open();
  s.generate("owner");
  const std::string before = file();
  // Copies the counter's value now, so that later seals show up as a difference.
  const int seals = protection_->seals;
  // A persistent key blocks its handle for both kinds: even an ephemeral generate, which would
  // write nothing, is refused.
  for (const bool ephemeral : {false, true}) {
    try {
      s.generate("owner", ephemeral);
      ADD_FAILURE() << "generate over a persistent key";
    } catch (const KeyStoreError& e) {
      EXPECT_STREQ(e.what(), "handle 'owner' already in use");
    }
  }
  s.remove("absent");
  s.generate("e", true);
  // The second generate replaces the first ephemeral key without an error.
  s.generate("e", true);
  s.remove("e");
  EXPECT_EQ(protection_->seals, seals);
  EXPECT_EQ(file(), before);
}

// Each key is sealed once: a rewrite seals only what it has not sealed
// before and writes the other values as they were; a store read back seals
// what it read at its first rewrite, and every value still opens.
TEST_F(FileKeyStoreTest, ARewriteSealsOnlyTheKeysNotSealedBefore) {
  // Reads the file afresh on each call, so it shows what the last rewrite stored for the handle.
  const auto value_of = [&](const std::string& handle) {
    return core::json::parse(file()).value->at(handle).get<std::string>();
  };
  std::map<std::string, Bytes> points;
  {
    auto s = open();
    const int start = protection_->seals;
    points["a"] = s.generate("a");
    points["b"] = s.generate("b");
    const std::string a_sealed = value_of("a");
    points["c"] = s.generate("c");
    // Three generates caused three rewrites, of one, two and three entries, yet just three seals.
    // Sealing everything each time would have made 1 + 2 + 3 = 6.
    EXPECT_EQ(protection_->seals - start, 3);
    EXPECT_EQ(value_of("a"), a_sealed);
    s.remove("b");
    points.erase("b");
    // The remove rewrote the file with a and c, both sealed already, so the count stands still.
    EXPECT_EQ(protection_->seals - start, 3);
    EXPECT_EQ(value_of("a"), a_sealed);
  }
  auto again = open();
  const int start = protection_->seals;
  points["d"] = again.generate("d");
  EXPECT_EQ(protection_->seals - start, 3);  // a and c as read, then d
  points["e"] = again.generate("e");
  // Now a, c and d carry their sealed texts, so the last generate adds one seal to the three.
  EXPECT_EQ(protection_->seals - start, 4);
  auto last = open();
  for (const auto& [handle, point] : points) EXPECT_EQ(last.public_key(handle), point) << handle;
  EXPECT_FALSE(last.exists("b"));
}

// The handle is free for a persistent key although an ephemeral one sits there. The new key is a
// different one, and the reopened store must find it in the file.
TEST_F(FileKeyStoreTest, APersistentGenerateOverAnEphemeralKeyMovesItToTheFile) {
  auto s = open();
  const Bytes ephemeral = s.generate("h", true);
  const Bytes persistent = s.generate("h");
  EXPECT_NE(ephemeral, persistent);
  EXPECT_EQ(open().public_key("h"), persistent);
}

TEST_F(FileKeyStoreTest, NonAsciiHandlesAreEscapedAndReadBackEqual) {
  // Holds a two-byte and a four-byte UTF-8 character, quotes, a backslash and DEL, so each kind of
  // escape in the written form is exercised.
  const std::string handle = "caf\xc3\xa9 \xf0\x9f\x94\x91 \"q\" \\ \x7f";
  Bytes point;
  {
    auto s = open();
    point = s.generate(handle);
  }
  const std::string text = file();
  // The four-byte character is U+1F511, beyond 16 bits, so it is written as a surrogate pair: F511
  // is left after taking off 10000, and its upper and lower ten bits, 3D and 111, give d83d and
  // dd11.
  EXPECT_EQ(text.rfind("{\"caf\\u00e9 \\ud83d\\udd11 \\\"q\\\" \\\\ \\u007f\": \"dpapi:", 0), 0u) << text;
  EXPECT_EQ(open().public_key(handle), point);
}

TEST_F(FileKeyStoreTest, AHandleThatIsNotUtf8IsKeptOnlyInMemory) {
  auto s = open();
  const std::string bad = "owner\xff";
  try {
    s.generate(bad);
    ADD_FAILURE() << "no refusal";
  } catch (const KeyStoreError& e) {
    // The message shows the stray byte 0xFF the way Python's repr shows an undecodable byte, as
    // the lone surrogate udcff.
    EXPECT_STREQ(e.what(), "handle 'owner\\udcff' is not valid UTF-8");
  }
  EXPECT_FALSE(s.exists(bad));
  // An ephemeral key is not written, so its handle need not be valid UTF-8.
  EXPECT_EQ(s.generate(bad, true).size(), 65u);
  EXPECT_TRUE(folder().empty());
}

// The mend: a failed rewrite changes nothing in memory.
TEST_F(FileKeyStoreTest, AFailedGenerateLeavesNoNewKeyAndKeepsTheEphemeralOne) {
  auto s = open();
  s.generate("kept");
  const std::string before = file();
  const Bytes ephemeral = s.generate("eph", true);

  protection_->refuse_seal = true;
  EXPECT_THROW(s.generate("owner"), platform::dpapi::DpapiError);
  // The handle holds an ephemeral key, which may be dropped only after the persistent one is on
  // disk; the failure comes before that.
  EXPECT_THROW(s.generate("eph"), platform::dpapi::DpapiError);
  EXPECT_FALSE(s.exists("owner"));
  EXPECT_EQ(s.public_key("eph"), ephemeral);
  EXPECT_EQ(file(), before);

  protection_->refuse_seal = false;
  const Bytes owner = s.generate("owner");  // a retry is not "already in use"
  EXPECT_EQ(open().public_key("owner"), owner);
}

TEST_F(FileKeyStoreTest, AMissingFolderFailsTheGenerateWithTheSystemErrorAndLeavesNoKey) {
  fs::remove(path_.parent_path());
  // Opening succeeds without the folder, because a path that does not exist counts as an empty
  // store.
  auto s = open();
  // Sealing works here and the write is what fails, the other way a rewrite can go wrong.
  EXPECT_THROW(s.generate("owner"), core::FileError);
  EXPECT_FALSE(s.exists("owner"));
  EXPECT_FALSE(fs::exists(path_.parent_path()));  // the folder is never created
  fs::create_directory(path_.parent_path());
  EXPECT_NO_THROW(s.generate("owner"));
}

TEST_F(FileKeyStoreTest, AFailedRemoveLeavesTheKeyUsableInMemoryAndInTheFile) {
  Bytes point;
  {
    auto first = open();
    point = first.generate("owner");
    first.generate("second");
  }
  // Read back, so that the rewrite without "owner" has a scalar to seal.
  auto s = open();
  protection_->refuse_seal = true;
  s.generate("other", true);
  EXPECT_NO_THROW(s.remove("other"));  // ephemeral: nothing to seal
  // Removing "owner" rewrites "second", which was read from the file and has no sealed text yet.
  // The refused seal therefore stops the remove before the file is touched.
  EXPECT_THROW(s.remove("owner"), platform::dpapi::DpapiError);
  protection_->refuse_seal = false;
  EXPECT_EQ(s.public_key("owner"), point);

  // The same with a failing rename: the folder moved away.
  const fs::path moved = dir_.path() / "moved";
  // Moving the folder keeps the file intact for the check afterwards, while a write at the old
  // path has nowhere to go.
  fs::rename(path_.parent_path(), moved);
  EXPECT_THROW(s.remove("owner"), core::FileError);
  EXPECT_EQ(s.public_key("owner"), point);
  fs::rename(moved, path_.parent_path());
  EXPECT_EQ(open().public_key("owner"), point);

  s.remove("owner");
  // With sealing allowed and the folder back, the same remove goes through, so the two failures
  // left nothing behind that blocks a retry.
  EXPECT_FALSE(open().exists("owner"));
}

using talvenor::testing::where_permissions_hold;

// A sync failure after the file has been replaced must not be reported as a failed change: the
// caller would believe the old state while the file already holds the new one. Each half makes a
// change under these permissions and then compares memory with the file.
TEST_F(FileKeyStoreTest, AFolderThatCannotBeSyncedNeverReportsAFailureWhoseEffectStays) {
  const Bytes kept = open().generate("kept");
  // Writable and searchable, not readable: the folder cannot be opened to sync it.
  ::chmod(dir_.path().c_str(), 0711);
  ::chmod(path_.c_str(), 0666);
  ::chmod(path_.parent_path().c_str(), 0333);
  // The machine key is only taken from its owner (or root): lent to whoever runs the body.
  const fs::path machine_key = dir_.path() / "machine.key";
  // Root lends the machine key for the run and takes it back afterwards. The codes 95 and 94 mark
  // a failed change of owner and cannot be confused with the bodies' own 0, 1 and 2.
  const auto as_unprivileged = [&](const std::function<int()>& body) {
    const bool lend = ::geteuid() == 0;
    if (lend && ::chown(machine_key.c_str(), 65534, 65534) != 0) return 95;
    const int rc = where_permissions_hold(body);
    if (lend && ::chown(machine_key.c_str(), 0, 0) != 0) return 94;
    return rc;
  };
  // Generate: the key is reported made and usable, as the file keeps it.
  const int made = as_unprivileged([&] {
    // Opening works although the folder cannot be listed, since search permission is enough to
    // reach a file by its known name.
    auto s = open();
    try {
      s.generate("owner");
    } catch (const std::exception&) {
      return 1;
    }
    // The body reports by return code: 1 for a generate that threw, 2 for one that returned
    // without the key being in memory.
    return s.exists("owner") ? 0 : 2;
  });
  ::chmod(path_.parent_path().c_str(), 0700);
  EXPECT_EQ(made, 0);
  // Read by the test itself once the folder is accessible again, which shows that the reported key
  // also reached the file.
  EXPECT_TRUE(open().exists("owner"));
  EXPECT_EQ(open().public_key("kept"), kept);

  // Remove: the key is reported gone and is gone from memory, as from the file.
  ::chmod(path_.c_str(), 0666);
  ::chmod(path_.parent_path().c_str(), 0333);
  const int removed = as_unprivileged([&] {
    auto s = open();
    try {
      s.remove("owner");
    } catch (const std::exception&) {
      return 1;
    }
    // The codes are the other way round from the generate half: here a key still present is the
    // error.
    return s.exists("owner") ? 2 : 0;
  });
  ::chmod(path_.parent_path().c_str(), 0700);
  EXPECT_EQ(removed, 0);
  EXPECT_FALSE(open().exists("owner"));
  EXPECT_EQ(open().public_key("kept"), kept);
}

TEST_F(FileKeyStoreTest, WithoutAFacilityItSealsWithTheMachineProtection) {
  platform::dpapi::TempMachineProtection machine;
  Bytes point;
  {
    // The constructor's default is a null protection, the same as the explicit null used for the
    // reopening below.
    FileKeyStore s(path_);
    point = s.generate("owner");
  }
  // The same machine key opens it; another facility's key does not.
  EXPECT_EQ(FileKeyStore(path_, nullptr).public_key("owner"), point);
  // `corrupt_detail` opens with the fixture's protection and its separate key, so the value sealed
  // above must be refused.
  EXPECT_NE(corrupt_detail(), "opened");
}

}  // namespace
}  // namespace talvenor::badgelink
