/*
 * These tests drive LegacyDiscovery through injected hooks: a scripted FakeBridge answers the
 * polls and user lists, and a settable tick takes the place of the clock. Some tests call the
 * discovery directly, while others let its real poll thread run and watch the callback count, the
 * table and the log text. Starting detection clears the provider-active flag, so a test that wants
 * polling sets the flag after the start. Two tests hold a thread inside a hook until its stop
 * times out, then start a second run beside it. The last one uses a child process to check the
 * process-wide instance during exit.
 */
#include "provider/legacy_discovery.h"
#include "provider/cp_log_fake.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/service_host.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace std::chrono_literals;

// The old bridge service as the poll thread sees it.
struct FakeBridge {
  std::mutex mu;  // guards everything below
  BadgePoll answer = BadgePoll::NotConnected;
  // Goes into status[4]. A connected answer with 0 here must not count as a connected badge.
  std::uint32_t second = 1;  // the status's second value
  std::vector<BridgeUser> users;
  int empty_lists = 0;  // this many list calls answer empty first
  int polls = 0;
  int lists = 0;

  BadgePoll poll(std::uint32_t timeout_ms, BridgeStatus& status) {
    std::lock_guard lock(mu);
    // 200 is BRIDGE_POLL_CONNECT_MS, so a changed connect timeout fails here on the next poll.
    EXPECT_EQ(timeout_ms, 200u);
    ++polls;
    status.fill(0);
    status[0] = answer == BadgePoll::Connected ? 1 : 0;
    status[4] = static_cast<std::uint8_t>(second);
    return answer;
  }
  std::vector<BridgeUser> list() {
    std::lock_guard lock(mu);
    ++lists;
    // The countdown lets a test fail a chosen number of loads before `users` is returned.
    if (empty_lists > 0) {
      --empty_lists;
      return {};
    }
    return users;
  }
  // Both values change under one lock, so a poll cannot pair the new answer with the old second
  // value. With the default of 1, set(Connected) alone is a full connect.
  void set(BadgePoll a, std::uint32_t s = 1) {
    std::lock_guard lock(mu);
    answer = a;
    second = s;
  }
  int poll_count() {
    std::lock_guard lock(mu);
    return polls;
  }
};

// Builds users whose SID and name end in the same tag and digit: tag "a" and index 0 give
// "S-1-5-21-a0" and "usera0". A mixed-up pair can therefore be spotted by its endings. The digit
// is one character, so n should stay at 10 or below.
std::vector<BridgeUser> vault_users(int n, const std::u16string& tag = u"") {
  std::vector<BridgeUser> out;
  for (int i = 0; i < n; ++i) {
    const std::u16string k(1, static_cast<char16_t>(u'0' + i));
    out.push_back({u"S-1-5-21-" + tag + k, u"user" + tag + k, static_cast<std::uint32_t>(i)});
  }
  return out;
}

// Tests the condition before the deadline, so it is evaluated at least once, and a condition that
// turns true during the last sleep still counts.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Each test builds its LegacyDiscovery as a local, so it is destroyed before the members its hooks
// point to.
class LegacyDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is read back from this directory, so it must exist and be named in PROGRAMDATA
    // before the discovery writes anything.
    std::filesystem::create_directory(dir_.path() / "pd");
    ::setenv("PROGRAMDATA", (dir_.path() / "pd").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("PROGRAMDATA"); }

  std::string log() const { return ReadCpLog(dir_.path() / "pd"); }
  // Counts occurrences in the whole log. Callers start the text with "] " and end it with a
  // newline to match a full message, so "retry 1/3" cannot match part of a longer line.
  std::size_t count_lines(std::string_view text) const {
    const std::string l = log();
    std::size_t n = 0;
    for (std::size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }

  // Hooks for the fake service. drop_connect_status_callback stays unset here; the test that needs
  // it adds its own.
  LegacyDiscoveryDeps deps() {
    LegacyDiscoveryDeps d;
    d.query_service = [this] {
      ++queries_;
      return service_.load();
    };
    d.poll_badge = [this](std::uint32_t t, BridgeStatus& s) { return bridge_.poll(t, s); };
    d.list_users = [this] { return bridge_.list(); };
    d.tick_ms = [this] { return tick_.load(); };
    d.hooks.provider_active = [this] { return active_.load(); };
    d.hooks.clear_provider_active = [this] { active_.store(false); };
    d.hooks.connect_status_callback = [this]() -> std::function<void()> {
      return [this] { ++callbacks_; };
    };
    return d;
  }

  ::talvenor::testing::TempDir dir_{"talvenor-legacy"};
  FakeBridge bridge_;
  std::atomic<LegacyServiceState> service_{LegacyServiceState::Installed};
  std::atomic<int> queries_{0};
  // Moves only when a test adds to it, so in the poll thread tests the cached service answer does
  // not age, however long they run.
  std::atomic<std::uint64_t> tick_{1000};
  std::atomic<bool> active_{false};
  std::atomic<int> callbacks_{0};
};

TEST_F(LegacyDiscoveryTest, ServiceStatesMapFromTheUnitQuery) {
  EXPECT_EQ(legacy_service_state(platform::UNIT_STATE_NOT_INSTALLED), LegacyServiceState::Absent);
  EXPECT_EQ(legacy_service_state(platform::UNIT_STATE_UNKNOWN), LegacyServiceState::Unreadable);
  // A stopped or changing unit still counts as installed: the mapping asks whether the unit
  // exists, not whether it runs.
  for (int s : {platform::UNIT_STATE_STOPPED, platform::UNIT_STATE_START_PENDING, platform::UNIT_STATE_STOP_PENDING,
                platform::UNIT_STATE_RUNNING, platform::UNIT_STATE_OTHER}) {
    EXPECT_EQ(legacy_service_state(s), LegacyServiceState::Installed) << s;
  }
}

TEST_F(LegacyDiscoveryTest, ServiceCheckIsCachedFor30SecondsAndLoggedOnChangeOnly) {
  LegacyDiscovery d(deps());
  // Setting this after construction is early enough, because the service is first asked in the
  // LegacyBridge call below.
  service_ = LegacyServiceState::Absent;
  EXPECT_FALSE(d.LegacyBridge());
  // The first check was at tick 1000. At 30999 the answer is 29999 ms old and is reused; one more
  // tick makes it 30000 and the service is asked again.
  tick_ += 29999;
  EXPECT_FALSE(d.LegacyBridge());
  EXPECT_EQ(queries_, 1);
  tick_ += 1;
  EXPECT_FALSE(d.LegacyBridge());
  EXPECT_EQ(queries_, 2);
  EXPECT_EQ(count_lines("] LegacyBridge: no TalvenorBridge service - not polling \\\\.\\pipe\\TalvenorBridge "
                        "(re-checked every 30 s)\n"),
            1u)
      << log();

  service_ = LegacyServiceState::Unreadable;  // counted as present
  tick_ += 30000;
  EXPECT_TRUE(d.LegacyBridge());
  service_ = LegacyServiceState::Installed;
  tick_ += 30000;
  EXPECT_TRUE(d.LegacyBridge());
  // Unreadable and Installed both mean present, so going from one to the other is no change and
  // adds no second line.
  EXPECT_EQ(count_lines("] LegacyBridge: TalvenorBridge service installed (or SCM unreadable) - polling "
                        "\\\\.\\pipe\\TalvenorBridge\n"),
            1u)
      << log();
}

TEST_F(LegacyDiscoveryTest, TableTakesTheFirstFiveUsersWithinTheFieldWidth) {
  auto users = vault_users(7);
  // The display name is filled from the user name, so this one long text checks the cut in both
  // fields.
  users[1].user_name = std::u16string(300, u'n');
  users[2].sid = std::u16string(254, u's') + u"\U0001F600";  // the pair would end past 255
  const auto table = MakeCredentialTable(users);
  ASSERT_EQ(table->count, 5u);
  EXPECT_EQ(table->entries[0].container_or_sid, u"S-1-5-21-0");
  EXPECT_EQ(table->entries[0].user_name, u"user0");
  EXPECT_EQ(table->entries[0].display_name, u"user0");
  EXPECT_EQ(table->entries[0].spare, u"");
  EXPECT_EQ(table->entries[4].user_name, u"user4");
  EXPECT_EQ(table->entries[1].user_name.size(), 255u);
  EXPECT_EQ(table->entries[1].display_name.size(), 255u);
  // The text has 256 units. A plain cut at 255 would keep half of the surrogate pair, so the cut
  // falls back to 254.
  EXPECT_EQ(table->entries[2].container_or_sid, std::u16string(254, u's'));
  EXPECT_EQ(MakeCredentialTable({})->count, 0u);
}

TEST_F(LegacyDiscoveryTest, LoadingKeepsTheTableWhenNoUsersCome) {
  LegacyDiscovery d(deps());
  bridge_.users = vault_users(2);
  ASSERT_TRUE(d.TryLoadBridgeUsers());
  EXPECT_EQ(d.credential_storage()->count, 2u);
  // No poll thread runs in this test, so the list can be changed without the lock.
  bridge_.users.clear();
  EXPECT_FALSE(d.TryLoadBridgeUsers());
  EXPECT_EQ(d.credential_storage()->count, 2u);
  const std::string l = log();
  EXPECT_NE(l.find("] TryLoadBridgeUsers: g_provider_bridge.ListUsers() returned 2 users\n"), std::string::npos) << l;
  // The escaped bytes are a UTF-8 em dash. The space after them matters: a hex escape would
  // swallow any hex digit that followed directly.
  EXPECT_NE(l.find("] TryLoadBridgeUsers: OK \xE2\x80\x94 loaded 2 user(s), first sid='S-1-5-21-0'\n"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("] TryLoadBridgeUsers: FAILED \xE2\x80\x94 empty list (pipe down or no vault users?)\n"),
            std::string::npos)
      << l;
}

TEST_F(LegacyDiscoveryTest, PollThreadFollowsTheBadgeWhileAProviderIsActive) {
  LegacyDiscovery d(deps());
  bridge_.users = vault_users(7);
  d.InitializeSmartCardDetection();
  ASSERT_TRUE(d.poll_thread_running());
  // The thread may register its name a little after the start returns, hence the wait.
  EXPECT_TRUE(eventually([] {
    const auto threads = core::registered_threads();
    return std::any_of(threads.begin(), threads.end(), [](const auto& t) { return t.name == "BridgePoll"; });
  }));

  // Three idle periods of 100 ms, enough for a poll to show up if the flag were ignored.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bridge_.poll_count(), 0);  // no provider active: idle

  active_ = true;
  ASSERT_TRUE(eventually([&] { return bridge_.poll_count() >= 3; }));  // every 100 ms while disconnected
  bridge_.set(BadgePoll::Connected, 0);  // connected, but its second value says no
  // Read after the answer changed, so every later poll gets the new one. The count rises inside
  // the poll, before its result is handled; reaching seen + 3 shows that at least two such results
  // were fully handled.
  const int seen = bridge_.poll_count();
  ASSERT_TRUE(eventually([&] { return bridge_.poll_count() >= seen + 3; }));
  EXPECT_FALSE(d.badge_connected());
  EXPECT_EQ(callbacks_, 0);

  bridge_.set(BadgePoll::Connected, 1);
  ASSERT_TRUE(eventually([&] { return callbacks_ == 1; }));
  // Checked without waiting: the flag and the table must already be set when the callback runs,
  // since the callback is what tells the provider to look at them.
  EXPECT_TRUE(d.badge_connected());
  EXPECT_EQ(d.credential_storage()->count, 5u);

  // A sign-in holding the client makes the poll skip, not disconnect.
  bridge_.set(BadgePoll::Busy);
  const int busy_from = bridge_.poll_count();
  // The second busy poll can start only after the first was handled, so the checks below see its
  // effect.
  ASSERT_TRUE(eventually([&] { return bridge_.poll_count() >= busy_from + 2; }));
  EXPECT_TRUE(d.badge_connected());
  EXPECT_EQ(callbacks_, 1);

  bridge_.set(BadgePoll::NotConnected);
  ASSERT_TRUE(eventually([&] { return callbacks_ == 2; }));
  // The same order holds on disconnect: the flag and the table are cleared before the callback
  // runs.
  EXPECT_FALSE(d.badge_connected());
  EXPECT_EQ(d.credential_storage()->count, 0u);
  const std::string l = log();
  EXPECT_NE(l.find("] BridgePoll: badge connected \xE2\x80\x94 calling TryLoadBridgeUsers\n"), std::string::npos);
  EXPECT_NE(l.find("] BridgePoll: TryLoadBridgeUsers final result=1  credentialStorage.count=5\n"),
            std::string::npos);
  EXPECT_NE(l.find("] BridgePoll: badge disconnected \xE2\x80\x94 clearing credentialStorage\n"), std::string::npos);
  d.CleanupSmartCardDetection();
}

TEST_F(LegacyDiscoveryTest, FailedLoadsRetryThreeTimesAndStillNotify) {
  LegacyDiscovery d(deps());
  d.store_bridge_users(vault_users(2));  // what an earlier load left
  // One first attempt plus BRIDGE_LOAD_RETRIES (3) makes four empty answers, which uses up the
  // whole load.
  bridge_.empty_lists = 4;
  bridge_.set(BadgePoll::Connected);
  d.InitializeSmartCardDetection();
  active_ = true;
  ASSERT_TRUE(eventually([&] { return callbacks_ == 1; }));
  // Stopping first ends the thread, so the log no longer grows while it is counted.
  d.CleanupSmartCardDetection();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(count_lines("] BridgePoll: TryLoadBridgeUsers retry " + std::to_string(i) + "/3\n"), 1u) << log();
  }
  EXPECT_EQ(count_lines("retry 4/3"), 0u);
  // The result is 0 but the count is 2: a failed load leaves the earlier table in place, and the
  // callback still runs.
  EXPECT_EQ(count_lines("] BridgePoll: TryLoadBridgeUsers final result=0  credentialStorage.count=2\n"), 1u) << log();
  EXPECT_EQ(d.credential_storage()->count, 2u);
}

TEST_F(LegacyDiscoveryTest, AbsentServiceIsNotPolledAndStopIsPrompt) {
  service_ = LegacyServiceState::Absent;
  LegacyDiscovery d(deps());
  d.InitializeSmartCardDetection();
  active_ = true;
  ASSERT_TRUE(eventually([&] { return queries_ >= 1; }));
  std::this_thread::sleep_for(300ms);  // the next pass is 30 s away
  EXPECT_EQ(queries_, 1);
  EXPECT_EQ(bridge_.poll_count(), 0);
  const auto start = std::chrono::steady_clock::now();
  d.CleanupSmartCardDetection();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // cut, not the 3 s bounded wait
}

TEST_F(LegacyDiscoveryTest, DetectionStartsOnceAndStartsAgainAfterCleanup) {
  // Declared before the discovery because its destructor also stops detection, which may run the
  // drop hook again.
  bool dropped = false;
  auto d_deps = deps();
  d_deps.hooks.drop_connect_status_callback = [&] { dropped = true; };
  LegacyDiscovery d(std::move(d_deps));
  active_ = true;
  d.InitializeSmartCardDetection();
  EXPECT_FALSE(active_);  // a fresh detection starts with no provider active
  // A second start while the thread runs only logs; it must not create another poller.
  d.InitializeSmartCardDetection();
  EXPECT_EQ(count_lines("] InitializeSmartCardDetection: poll thread already running - second construction "
                        "(filter instance), not starting another\n"),
            1u);
  d.CleanupSmartCardDetection();
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(d.poll_thread_running());
  EXPECT_EQ(count_lines("] CleanupSmartCardDetection: start\n"), 1u);
  // The result is 0 when the thread ended within the wait; the tests with a stuck thread get 258.
  EXPECT_EQ(count_lines("] CleanupSmartCardDetection: thread wait result=0\n"), 1u) << log();
  EXPECT_EQ(count_lines("] CleanupSmartCardDetection: done\n"), 1u);
  d.InitializeSmartCardDetection();
  EXPECT_TRUE(d.poll_thread_running());
}

// A thread stuck in the service past the bounded stop is left behind, and it
// stops on its own once free: a new start never ends up with two pollers.
TEST_F(LegacyDiscoveryTest, AThreadLeftBehindByATimedOutStopDoesNotPollOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool first = true;
  // Polls counted per thread, so two live pollers show up as two keys.
  std::map<std::thread::id, int> pollers;
  auto d_deps = deps();
  d_deps.poll_badge = [&](std::uint32_t, BridgeStatus&) {
    std::unique_lock lock(mu);
    ++pollers[std::this_thread::get_id()];
    // Only the first caller hangs. The wait releases `mu`, so the test can read the map and the
    // second run's thread can poll meanwhile. Checking `release` in the wait covers a notify that
    // comes early.
    if (std::exchange(first, false)) cv.wait(lock, [&] { return release; });  // hangs in the service
    return BadgePoll::NotConnected;
  };
  LegacyDiscovery d(std::move(d_deps));
  d.InitializeSmartCardDetection();
  active_ = true;
  // The lock is held from the count until the wait begins, so once the entry is visible the thread
  // is already hanging.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !pollers.empty();
  }));
  d.CleanupSmartCardDetection();  // waits its 3 s, then leaves the thread
  EXPECT_EQ(count_lines("] CleanupSmartCardDetection: thread wait result=258\n"), 1u) << log();
  // Started before the release on purpose, so the old thread wakes up while a new run is active
  // and could mistake that run for its own.
  d.InitializeSmartCardDetection();
  active_ = true;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Gives the freed thread time to return from its poll; the clear below then forgets its old
  // entry, and only polls made from then on count.
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(mu);
    pollers.clear();
  }
  // The new start polls (every 100 ms); the freed thread never joins it.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !pollers.empty();
  }));
  // About five poll periods, in which a freed thread that went on polling would add a second key.
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pollers.size(), 1u);
  }
  d.CleanupSmartCardDetection();
}

// A thread left behind by a timed-out stop may still finish a load it was
// stuck in: that lands in its own run, never in the table of the run started
// after it.
TEST_F(LegacyDiscoveryTest, AThreadLeftBehindNeverOverwritesTheNextRunsTable) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool listed = false;
  int polls = 0;
  auto d_deps = deps();
  // Shortens the bounded wait so that the stop times out quickly.
  d_deps.stop_wait = 20ms;
  d_deps.poll_badge = [&](std::uint32_t, BridgeStatus& status) {
    std::lock_guard lock(mu);
    status.fill(0);
    // The counter spans both runs, so the second run never sees a badge. It neither loads users
    // itself nor clears the table stored below.
    if (polls++ != 0) return BadgePoll::NotConnected;
    // status[0] stays 0 here, so the load that follows rests on the returned answer and status[4].
    status[4] = 1;  // the first run's badge connects
    return BadgePoll::Connected;
  };
  d_deps.list_users = [&] {
    std::unique_lock lock(mu);
    listed = true;
    cv.notify_all();
    // Releases `mu` while hanging, so the new run can go on polling.
    cv.wait(lock, [&] { return release; });  // hangs in the service past the stop
    return vault_users(2, u"old");
  };
  LegacyDiscovery d(std::move(d_deps));
  d.InitializeSmartCardDetection();
  active_ = true;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return listed; }));
  }
  d.CleanupSmartCardDetection();
  ASSERT_EQ(count_lines("] CleanupSmartCardDetection: thread wait result=258\n"), 1u) << log();
  d.InitializeSmartCardDetection();
  active_ = true;
  ASSERT_EQ(d.store_bridge_users(vault_users(3, u"new")), 3u);  // the new run's users
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The old thread finishes its load, then sees its run stopped.
  ASSERT_TRUE(eventually([&] { return count_lines("TryLoadBridgeUsers: OK") == 1; })) << log();
  // This line is logged after the load has stored its users, so the table below is read when an
  // overwrite would already have happened.
  ASSERT_TRUE(eventually([&] { return count_lines("BridgePoll: TryLoadBridgeUsers final result=1") == 1; })) << log();
  const auto table = d.credential_storage();
  ASSERT_EQ(table->count, 3u);
  EXPECT_EQ(table->entries[0].container_or_sid, u"S-1-5-21-new0");
  EXPECT_EQ(callbacks_.load(), 0) << "a stopped run tells nobody";
  d.CleanupSmartCardDetection();
}

// The table is swapped whole: a reader never sees one user's SID with
// another's name, whatever the writer does meanwhile.
TEST_F(LegacyDiscoveryTest, ReadersSeeWholeTablesWhileTheyAreReplaced) {
  LegacyDiscovery d(deps());
  // The two sets differ in tag and in size, so a table mixed from both would show in the suffix
  // comparison.
  const auto a = vault_users(5, u"a");
  const auto b = vault_users(3, u"b");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      d.store_bridge_users(i % 2 ? a : b);
      if (i % 7 == 0) d.clear_credential_storage();
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    // The held pointer keeps this snapshot alive and unchanged for the whole loop, even if the
    // writer publishes several newer ones.
    const auto t = d.credential_storage();
    ASSERT_LE(t->count, 5u);
    for (std::uint32_t i = 0; i < t->count; ++i) {
      const auto& e = t->entries[i];
      // "S-1-5-21-" has 9 characters and "user" has 4, so "S-1-5-21-a0" and "usera0" both leave
      // "a0".
      ASSERT_EQ(e.container_or_sid.substr(9), e.user_name.substr(4));
    }
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

// The process-wide discovery outlives exit: a provider destructor still
// running while the process ends may use it after every static is gone.
TEST(LegacyDiscoveryProcessState, IsStillUsableAfterExitTimeDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: the state is made after the handler
  // Exit handlers and static destructors run in reverse order of registration. A static first made
  // after this handler would be destroyed before the handler runs, which is the case being
  // checked.
  EXPECT_EXIT(
      {
        std::atexit([] {
          const bool usable = legacy_discovery().credential_storage() != nullptr && !legacy_discovery().badge_connected();
          // Ends the process at once with the verdict. Code 7 shows that the handler ran and found
          // the state usable; a handler that did not run would leave the 0 passed to exit.
          std::_Exit(usable ? 7 : 8);
        });
        (void)legacy_discovery().credential_storage();
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace talvenor::provider
