/*
 * Drives TimeAuthority with a hand-set clock and synchronisation flag over a real floor file in a
 * temporary folder, and system_synchronised with stub scripts as the only tools on PATH. The
 * authority reads the floor file once, at construction, so a test writes that file before it calls
 * make(). The clock and the flag are read through callbacks, so a change to them counts from the
 * next issue on, even for an authority already built. Refusal tests check the floor in memory or
 * on disk as well as the error, since a refused request must not move it.
 */
#include "badgelink/console/time_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/time_authority.h"
#include "core/atomic_file.h"
#include "core/pkey.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::badgelink::time_service {
namespace {

namespace fs = std::filesystem;

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Members build on earlier ones: pub needs key and floor_path needs dir, so their order matters.
// The values the callbacks touch are atomic because the concurrent test calls them from several
// threads.
struct Fixture : ::testing::Test {
  std::shared_ptr<const crypto::PrivateKey> key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  Bytes pub = crypto::public_bytes(*key);
  testing::TempDir dir{"time-service"};
  fs::path floor_path = dir.path() / "floor";
  std::atomic<std::int64_t> now{100};
  std::atomic<int> predicate_calls{0};
  std::atomic<bool> synced{true};

  // The callbacks capture this, so an authority made from these options must not outlive the
  // fixture.
  TimeAuthorityOptions opts(bool with_floor = true) {
    TimeAuthorityOptions o;
    if (with_floor) o.floor_path = floor_path;
    o.clock = [this] { return now.load(); };
    o.synchronised = [this] {
      ++predicate_calls;
      return synced.load();
    };
    return o;
  }
  // Each call reads the floor file afresh, which makes a second call stand for a restart.
  TimeAuthority make(bool with_floor = true) { return TimeAuthority(key, pub, opts(with_floor)); }
};

using TimeAuthorityTest = Fixture;

// Sizes on both sides of 16, and an empty nonce. The predicate count of 0 shows that the length is
// checked before the clock's state is asked for.
TEST_F(TimeAuthorityTest, BadNonceRefusedBeforePredicate) {
  auto ta = make();
  for (const std::size_t n : {0u, 15u, 17u}) {
    SCOPED_TRACE(n);
    try {
      ta.issue(Bytes(n, 1));
      ADD_FAILURE() << "issued";
    } catch (const CredentialError& e) {
      EXPECT_STREQ(e.what(), "a time request needs the badge's 16-byte nonce");
    }
  }
  EXPECT_EQ(predicate_calls, 0);
  EXPECT_FALSE(fs::exists(floor_path));
}

// The clock at 100 is ahead of the floor at 50, so the flag alone causes the refusal.
TEST_F(TimeAuthorityTest, UnsynchronisedClockRefusedAndFloorUntouched) {
  core::atomic_write(floor_path, "50");
  auto ta = make();
  synced = false;
  try {
    ta.issue(Bytes(16, 1));
    FAIL() << "issued";
  } catch (const NotSynchronised& e) {
    EXPECT_STREQ(e.what(), "the authority's clock is not synchronised");
  }
  EXPECT_EQ(core::read_file(floor_path), "50");
  EXPECT_EQ(ta.floor(), 50);
}

TEST_F(TimeAuthorityTest, RisingClockWritesFloorBeforeSigning) {
  core::atomic_write(floor_path, "100");
  now = 101;
  auto ta = make();
  Bytes nonce(16, 0x3C);
  const auto env = ta.issue(nonce);
  nonce[0] = 0;  // the envelope keeps its own copy
  EXPECT_EQ(env.nonce(), Bytes(16, 0x3C));
  EXPECT_EQ(core::read_file(floor_path), "101");
  EXPECT_EQ(ta.floor(), 101);
  EXPECT_EQ(env.t_issue(), 101u);
  // The issue time plus the default window: 101 + 120 = 221.
  EXPECT_EQ(env.not_after(), 221u);
  EXPECT_EQ(env.epoch(), 1);
  EXPECT_EQ(env.issuer_kid(), ta.kid);
  EXPECT_EQ(env.org_id(), time_authority::TIME_ORG);
  const auto checked = time_authority::verify_time(env.encode(), time_authority::keys_from({pub}));
  EXPECT_EQ(checked.nonce(), Bytes(16, 0x3C));
  // Only the floor file is left in the folder: the temporary went with the rename.
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"floor"});
}

TEST_F(TimeAuthorityTest, ClockAtFloorIssuesWithoutRewriting) {
  // The padding is a marker: a rewrite would leave the bare number, so finding the same text at
  // the end proves that a time equal to the floor is signed without touching the file.
  core::atomic_write(floor_path, " 100\n");
  auto ta = make();
  EXPECT_EQ(ta.floor(), 100);
  EXPECT_EQ(ta.issue(Bytes(16, 1)).t_issue(), 100u);
  EXPECT_EQ(ta.issue(Bytes(16, 2)).t_issue(), 100u);
  EXPECT_EQ(core::read_file(floor_path), " 100\n");
}

TEST_F(TimeAuthorityTest, ClockBehindFloorRefused) {
  core::atomic_write(floor_path, "100");
  now = 99;
  auto ta = make();
  try {
    ta.issue(Bytes(16, 1));
    FAIL() << "issued";
  } catch (const NotSynchronised& e) {
    EXPECT_STREQ(e.what(), "the clock (99) is behind a time already signed (100)");
  }
  EXPECT_EQ(ta.floor(), 100);
  EXPECT_EQ(core::read_file(floor_path), "100");
  // The lock was released: the next call at the floor goes through.
  now = 100;
  EXPECT_EQ(ta.issue(Bytes(16, 1)).t_issue(), 100u);
}

// Without a file the floor dies with its authority: the first one reaches 100, yet its successor
// starts at 0 and signs 5.
TEST_F(TimeAuthorityTest, NoFloorPathKeepsFloorInMemoryOnly) {
  {
    auto ta = make(false);
    EXPECT_EQ(ta.floor(), 0);
    ta.issue(Bytes(16, 1));
    EXPECT_EQ(ta.floor(), 100);
  }
  now = 5;
  auto again = make(false);
  EXPECT_EQ(again.floor(), 0);
  EXPECT_EQ(again.issue(Bytes(16, 1)).t_issue(), 5u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(TimeAuthorityTest, FloorFileTexts) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> floor;  // nullopt: construction fails
  };
  // A single underscore between digits is accepted, a doubled or leading one is not. The two rows
  // with bytes above 0x7F fail as non-ASCII, and the twenty-digit number fails because it does not
  // fit in 64 bits.
  const std::vector<Row> rows = {
      {" 100\n", 100}, {"", 0},          {" \t\n", 0},        {"-5", -5},           {"+7", 7},
      {"1_000", 1000}, {"12ab", {}},     {"1__0", {}},        {"_1", {}},           {"0x10", {}},
      {"1 2", {}},     {"\xc3\xa9", {}}, {"\xd9\xa3", {}},    {"99999999999999999999", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    core::atomic_write(floor_path, r.text);
    if (r.floor) {
      EXPECT_EQ(make().floor(), *r.floor);
    } else {
      EXPECT_THROW(make(), std::invalid_argument);
    }
  }
}

// The authority is built while the floor is still a regular file, since construction reads it. The
// floor staying at 100 afterwards shows that the value in memory rises only once the write has
// succeeded.
TEST_F(TimeAuthorityTest, FailedFloorWriteIssuesNothingAndLeavesNoTemporary) {
  core::atomic_write(floor_path, "100");
  now = 150;
  auto ta = make();
  // A folder in the floor's place: the rename over it fails.
  fs::remove(floor_path);
  fs::create_directory(floor_path);
  std::ofstream(floor_path / "keep") << "x";
  EXPECT_THROW(ta.issue(Bytes(16, 1)), core::FileError);
  EXPECT_EQ(ta.floor(), 100);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"floor"});
}

TEST_F(TimeAuthorityTest, ConcurrentIssuesNeverGoBackwards) {
  std::atomic<std::int64_t> tick{1000};
  TimeAuthorityOptions o = opts();
  // Dividing by 3 repeats most readings, so the threads meet both equal and rising times. Were the
  // clock read outside the lock, a thread could arrive with a time already behind the floor, and
  // the exception leaving the thread would end the process.
  o.clock = [&tick] { return tick.fetch_add(1) / 3; };
  TimeAuthority shared(key, pub, o);
  std::vector<std::thread> threads;
  std::atomic<bool> backwards{false};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      std::uint64_t last = 0;
      for (int j = 0; j < 25; ++j) {
        const auto t = shared.issue(Bytes(16, 1)).t_issue();
        if (t < last) backwards = true;
        last = t;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(backwards);
  // Four threads of 25 calls take the ticks 1000 to 1099, one for each issue, so the last time is
  // 1099 / 3 = 366.
  EXPECT_EQ(shared.floor(), (1000 + 100 - 1) / 3);
  EXPECT_EQ(core::read_file(floor_path), std::to_string(shared.floor()));
}

TEST_F(TimeAuthorityTest, FromPemTakesUnencryptedKeyOnly) {
  const core::pkey::Key k = core::pkey::generate_ec();
  auto opts_pem = opts();
  opts_pem.epoch = 7;
  const auto ta = TimeAuthority::from_pem(core::pkey::private_pkcs8_pem(k), opts_pem);
  // An uncompressed P-256 point: the byte 0x04, then two 32-byte coordinates.
  ASSERT_EQ(ta.public_key.size(), 65u);
  EXPECT_EQ(ta.public_key[0], 0x04);
  EXPECT_EQ(ta.kid, credential::kid_of(ta.public_key));
  EXPECT_EQ(ta.epoch, 7);
  EXPECT_THROW(TimeAuthority::from_pem("not a key", opts()), std::exception);
  EXPECT_THROW(TimeAuthority::from_pem(core::pkey::public_pem(k), opts()), std::exception);
}

// Tool stubs in a folder that is the whole PATH, so no answer depends on the host.
class SyncCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }
  void tool(const std::string& name, const std::string& script) {
    const auto p = dir_.write(name, script);
    fs::permissions(p, fs::perms::owner_all);
  }
  // Created by the timedatectl stub when it runs, so its absence proves that the tool was not
  // asked.
  fs::path marker() const { return dir_.path() / "ran"; }
  testing::TempDir dir_{"sync-check"};
  std::string saved_;
};

TEST_F(SyncCheck, NeitherToolAnswersTrue) { EXPECT_TRUE(system_synchronised()); }

TEST_F(SyncCheck, ChronycLeapStatusLine) {
  struct Row {
    std::string output;
    bool synced;
  };
  // Spaces around the value are ignored, but the label must start the line in this exact case. The
  // first matching line decides: "Insert second" followed by "Normal" is still false.
  const std::vector<Row> rows = {
      {"Reference ID : 0\nLeap status     :   Normal  \n", true},
      {"Leap status:Normal", true},
      {"Leap status : Not synchronised\n", false},
      {"Leap status : Normal: extra\n", false},
      {"leap status : Normal\n", false},
      {" Leap status : Normal\n", false},
      {"Stratum : 3\n", false},
      {"", false},
      {"Leap status Normal\n", false},
      {"Leap status : Insert second\nLeap status : Normal\n", false},
      {"Leap status\r: Normal\n", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.output);
    const auto out = dir_.write("out.txt", r.output);
    // The stub prints nothing useful unless it gets the expected arguments. Its noise on standard
    // error and its exit code 3 show that the check goes by standard output alone.
    tool("chronyc", "#!/bin/sh\n[ \"$1 $2\" = '-n tracking' ] || exit 9\n/bin/cat '" + out.string() +
                        "'\necho noise >&2\nexit 3\n");
    // Would answer yes, so a false result also shows that an unfavourable chronyc answer does not
    // lead to a second opinion.
    tool("timedatectl", "#!/bin/sh\n/usr/bin/touch '" + marker().string() + "'\necho yes\n");
    EXPECT_EQ(system_synchronised(), r.synced);
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(SyncCheck, ChronycThatCannotStartAnswersFalseWithoutTimedatectl) {
  // The file is found on PATH, but its interpreter does not exist, so starting it fails. That must
  // count as false, not as a missing tool.
  tool("chronyc", "#!/nonexistent/interpreter\n");
  tool("timedatectl", "#!/bin/sh\n/usr/bin/touch '" + marker().string() + "'\necho yes\n");
  EXPECT_FALSE(system_synchronised());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SyncCheck, TimedatectlAlone) {
  struct Row {
    std::string script;
    bool synced;
  };
  // The first row says yes only for the exact arguments. The others show that the trimmed output
  // must be "yes" and nothing more, and that standard error does not count.
  const std::vector<Row> rows = {
      {"[ \"$*\" = 'show -p NTPSynchronized --value' ] && echo yes", true},
      {"printf ' yes \\n'", true},
      {"echo no", false},
      {"echo yes please", false},
      {"echo yes >&2", false},
      {"exit 1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.script);
    tool("timedatectl", "#!/bin/sh\n" + r.script + "\n");
    EXPECT_EQ(system_synchronised(), r.synced);
  }
}

}  // namespace
}  // namespace talvenor::badgelink::time_service
