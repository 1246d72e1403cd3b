/*
 * Checks how MAC addresses become entry keys, how the ticket file is read and written, how ticket
 * keys are sealed and opened, and that the machine key is created once. Tests that touch the disk
 * build a Folder, which points the pairing root at a temporary directory for as long as it lives.
 * The sealing tests swap in their own protect and unprotect callbacks, apart from one that uses
 * the data protection of the environment and is skipped where there is none.
 */
#include "badge/link/badgelink_pairing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/atomic_file.h"
#include "core/logging_fake.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/shell_output.h"

namespace talvenor::badge::badgelink_pairing {
namespace {

namespace logging = core::logging;

struct Folder {
  talvenor::testing::TempDir dir{"pairing-tickets"};
  Folder() { set_root(dir.path() / "badgelink_pairing"); }
  // The destructor body runs before the members are destroyed, so the root override is gone before
  // the temporary directory is removed.
  ~Folder() { set_root(std::nullopt); }
};

// Separators, letter case, surrounding blanks and byte order must not matter, or one badge could
// end up with several entries. Two bytes are too few for an address, and monostate stands for no
// address; both throw.
TEST(Tickets, OneEntryKeyForEveryFormOfAMac) {
  const Bytes raw{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
  const Bytes reversed(raw.rbegin(), raw.rend());
  for (const badgelink_transport::MacArg& m :
       {badgelink_transport::MacArg(std::string("aa:bb:cc:01:02:03")), badgelink_transport::MacArg(std::string("AA-BB-CC-01-02-03")),
        badgelink_transport::MacArg(std::string(" aabbcc010203 ")), badgelink_transport::MacArg(raw),
        badgelink_transport::MacArg(reversed), badgelink_transport::MacArg(std::string("03:02:01:cc:bb:aa"))}) {
    EXPECT_EQ(_key(m), "030201ccbbaa");
  }
  EXPECT_EQ(_text(raw), "AA:BB:CC:01:02:03");
  EXPECT_EQ(_text(reversed), "03:02:01:CC:BB:AA");  // the order of the call
  EXPECT_THROW(_key(std::string("aabb")), std::invalid_argument);
  EXPECT_THROW(_key(std::monostate{}), std::invalid_argument);
}

TEST(Tickets, MalformedFilesReadAsEmpty) {
  Folder f;
  EXPECT_EQ(_load(), Json::object());  // missing
  // An output stream does not create folders, so without this line the writes below would fail and
  // _load would only see a missing file.
  std::filesystem::create_directories(root());
  // Each text fails differently: no content, broken JSON, and bytes that can never occur in UTF-8,
  // which are turned away before parsing.
  for (const std::string& text : {std::string(""), std::string("{not json"), std::string("\xff\xfe{}")}) {
    std::ofstream(_tickets_path(), std::ios::binary) << text;
    EXPECT_EQ(_load(), Json::object()) << text;
  }
}

TEST(Tickets, SavedAsPythonWritesItSortedAndIndented) {
  Folder f;
  _save(Json::object());
  EXPECT_EQ(core::read_file(_tickets_path()), "{}");
  Json d = Json::object();
  d["zz"] = Json{{"ticket", "QQ=="}, {"mac", "AA:BB"}, {"paired_at", 5}, {"not_after", 9}, {"k_ticket", "dpapi:x"}};
  d["aa"] = Json{{"mac", "caf\xc3\xa9"}};
  _save(d);
  const std::string text = core::read_file(_tickets_path());
  // The entries were added as zz, then aa, with their members unsorted, so this shows sorting at
  // both levels.
  EXPECT_EQ(text,
            "{\n \"aa\": {\n  \"mac\": \"caf\\u00e9\"\n },\n \"zz\": {\n  \"k_ticket\": \"dpapi:x\",\n  \"mac\": \"AA:BB\",\n"
            "  \"not_after\": 9,\n  \"paired_at\": 5,\n  \"ticket\": \"QQ==\"\n }\n}");
  EXPECT_EQ(_load(), Json::parse(text));
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may enter the
  // folder or read the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(_tickets_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Where Python is installed, it loads the file and dumps it again with the same options; the
  // text must match exactly.
  if (talvenor::testing::python3_available()) {
    const auto out = talvenor::testing::shell_output(
        "/usr/bin/python3 -c 'import json,sys; t=open(sys.argv[1]).read(); "
        "print(json.dumps(json.loads(t), sort_keys=True, indent=1) == t)' " +
        talvenor::testing::shell_quote(_tickets_path().string()));
    EXPECT_EQ(out, "True\n");
  }
}

TEST(Tickets, SealAndOpen) {
  Folder f;
  Sources s;
  s.protect = [](std::string_view p) { return "sealed<" + std::string(p) + ">"; };
  s.unprotect = [](std::string_view b) {
    if (b.rfind("sealed<", 0) != 0) throw std::runtime_error("not this machine's blob");
    // The prefix "sealed<" has 7 characters and the closing ">" has 1, so the content is the size
    // less 8, starting at 7.
    return std::string(b.substr(7, b.size() - 8));
  };
  ScopedSources scope(s);
  const Bytes key{1, 2, 3, 250};
  const std::optional<std::string> sealed = _seal(key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->rfind("dpapi:", 0), 0u);
  EXPECT_EQ(_open(*sealed), key);
  EXPECT_EQ(_open("raw:AQID"), (Bytes{1, 2, 3}));  // another scheme: the body is the key
  // The body is valid base64 but lacks the prefix, so the callback's own exception passes through
  // _open. The next case is not base64 and fails before any callback runs.
  EXPECT_THROW(_open("dpapi:" + std::string("b3RoZXI=")), std::runtime_error);
  EXPECT_THROW(_open("dpapi:!!"), std::invalid_argument);
}

// The two ways to get no sealed text differ only in the log: no DPAPI leaves it empty, a throwing
// call leaves one warning.
TEST(Tickets, WithoutOrWithAFailingDpapiNothingIsSealed) {
  {
    Sources s;
    s.has_dpapi = false;
    ScopedSources scope(s);
    logging::ScopedCapture cap(LOGGER_NAME);
    EXPECT_EQ(_seal(Bytes{1}), std::nullopt);
    EXPECT_TRUE(cap.messages().empty());
  }
  Sources s;
  s.protect = [](std::string_view) -> std::string { throw std::runtime_error("CryptProtectData failed"); };
  ScopedSources scope(s);
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(_seal(Bytes{1}), std::nullopt);
  EXPECT_EQ(cap.handler().messages_at(logging::WARNING), std::vector<std::string>{"badgelink pairing: DPAPI failed"});
}

TEST(Tickets, TheMachineDataProtectionRoundTrips) {
  Folder f;
  // The stand-in seals under the machine key file of this environment.
  const std::optional<std::string> sealed = _seal(Bytes{9, 8, 7});
  if (!sealed) GTEST_SKIP() << "no machine data protection key in this environment";
  EXPECT_EQ(_open(*sealed), (Bytes{9, 8, 7}));
}

// Both threads start on an empty folder, so either may create the pair. They must agree, and a
// later call must load the same key.
TEST(Tickets, MachineKeyIsMadeOnceEvenWhenTwoFirstPairingsRace) {
  Folder f;
  MachineKey a, b;
  std::thread t1([&] { a = machine_key(); });
  std::thread t2([&] { b = machine_key(); });
  t1.join();
  t2.join();
  // An uncompressed P-256 point is one prefix byte and two 32-byte coordinates, 65 in all.
  ASSERT_EQ(a.public_point.size(), 65u);
  EXPECT_EQ(a.public_point, b.public_point);
  EXPECT_EQ(machine_key().public_point, a.public_point);
  EXPECT_TRUE(std::filesystem::exists(root() / "key"));
}

}  // namespace
}  // namespace talvenor::badge::badgelink_pairing
