/*
 * Drives the presence lock, its readers, its lockers and its process-wide registry against fakes,
 * and checks states, log lines, emitted data and the state file. In the fixture the lock's inputs
 * read fields of the test object, so a test changes a field, ticks the lock, runs the queued lock
 * jobs when it wants an outcome, and looks at what came back. The event sink, session sink, clock
 * and recent-lock records belong to the process, which is why the fixture sets and clears them
 * around a test. The watcher and cancellation tests use real threads instead, ordered by gates and
 * by the fake card service's count of waiting callers.
 */
#include "logon/presence/cp_presence_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/outlived_threads.h"
#include "platform/sessions_fake.h"
#include "platform/smartcard_fake.h"

namespace talvenor::logon::cp_presence_lock {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::smartcard;
using core::logging::ScopedCapture;

// The same name log_line asks the logging facility for. A capture on another name would stay empty
// and the log checks below would fail.
constexpr const char* kLogger = "talvenor_durer.cp_presence_lock";
// Upper case with colons is the form the lock stores: a sign-in noted with "aa-bb-cc-dd-ee-01"
// must read back as exactly this text.
constexpr const char* kMacA = "AA:BB:CC:DD:EE:01";
constexpr const char* kMacB = "AA:BB:CC:DD:EE:02";
// Lower case without braces, the form norm_corr returns, so a braced or upper-case spelling of
// this id has to match it.
constexpr const char* kCorr = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A state of nullopt stands for a console whose session is known while its lock state is not,
// which the lock has to treat differently from no console reading at all.
machine::ConsoleState console_of(std::uint32_t sid, std::optional<std::string> state) {
  machine::ConsoleState c;
  c.session_id = sid;
  c.state = std::move(state);
  c.user_present = true;
  return c;
}

// A reader watcher the test drives by hand.
struct FakeWatch : ReaderWatch {
  // The counters are pointers into the fixture because the lock owns the watch and may destroy it.
  // The counts stay readable after that and add up over several watches in one test.
  explicit FakeWatch(ReaderChange cb, int* starts, int* stops) : cb(std::move(cb)), starts(starts), stops(stops) {}
  void start() override { ++*starts; }
  void stop(double) override { ++*stops; }
  // This fixed value is what the lock's snapshot has to show under "readers" while a watch runs.
  std::optional<Baseline> baseline() const override { return Baseline{{"Talvenor Reader", true}}; }
  ReaderChange cb;
  int* starts;
  int* stops;
};

// The input closures capture the fixture itself, so a lock made here must be gone before the
// fixture is. Tests keep it in a local variable, which ends before TearDown.
class PresenceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps runs in parallel processes apart. The directory is only
    // named here and not created: a test that saves through the lock also checks that the store
    // creates it.
    dir_ = fs::temp_directory_path() / ("presence-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    clear_session_sink();
    // The free functions remember_lock and take_recent_lock have no clock parameter. This makes
    // them run on the same fake time as the locks under test, so advancing `clock` ages their
    // records too.
    set_clock(&clock);
    // Lock attempts on the default runner report from their own thread, so the list is filled
    // under `mu`.
    set_event_sink([this](const std::string& outcome, const Json& detail) {
      std::lock_guard lk(mu);
      events.emplace_back(outcome, detail);
    });
  }
  void TearDown() override {
    // The sink captures this fixture and is held by the process, so it has to be taken out before
    // the fixture's members go away.
    set_event_sink(nullptr);
    clear_session_sink();
    set_clock(nullptr);
    // Taking a record removes it. The tests lock sessions 1 to 4 at most, and a record left behind
    // would be found by a later test using the same session number.
    for (const char* s : {"1", "2", "3", "4"}) take_recent_lock(s);
    fs::remove_all(dir_);
  }

  // Builds a lock whose inputs look at the fixture's fields when they are called, not when the
  // lock is made. That lets a test change the console, the slots or the setting between two ticks
  // of the same lock.
  std::shared_ptr<PresenceLock> make(bool with_store = false) {
    PresenceLockInputs in;
    // A throwing setting and an absent one are separate cases here. Both must end in the action
    // "lock", as the idle test checks.
    in.config = [this]() -> std::optional<Json> {
      if (config_throws) throw std::runtime_error("settings broke");
      return action;
    };
    in.connected = [this] {
      ++connected_calls;
      return connected;
    };
    // The call count serves to prove that an idle tick does not read the console at all.
    in.console = [this] {
      ++console_calls;
      return console;
    };
    // The call is recorded first, then the hook runs, then the failure or result follows. A test
    // can therefore block inside the locker, and an attempt that throws still counts as a call.
    in.locker = [this](SessionId sid) {
      lock_calls.push_back(sid);
      if (in_locker) in_locker();
      if (locker_throws) throw std::runtime_error("locker broke");
      return lock_result;
    };
    // The lock gets ownership; `last_watch` is a plain pointer for calling the callback by hand.
    // It may be used only while the lock still holds that watch, so a test that needs the callback
    // later copies it first.
    in.reader_watcher = [this](ReaderChange cb) -> std::unique_ptr<ReaderWatch> {
      if (factory_throws) throw std::runtime_error("no readers here");
      auto w = std::make_unique<FakeWatch>(std::move(cb), &watch_starts, &watch_stops);
      last_watch = w.get();
      return w;
    };
    in.clock = &clock;
    in.emit = [this](const std::string& kind, const Json& data) { emitted.emplace_back(kind, data); };
    // Jobs are stored, not run, so an attempt stays in flight until run_jobs. The exception models
    // a thread that cannot be started, and it is thrown before the job is stored, so nothing is
    // left to run.
    in.run_async = [this](std::function<void()> job) {
      if (runner_throws) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      jobs.push_back(std::move(job));
    };
    // Without a store the lock has no state file, so tests that don't ask for one leave the disk
    // alone.
    if (with_store) in.store = store();
    in.logon_time = [this](SessionId) { return logon_time; };
    in.signed_in_by_us = [this](SessionId) { return ours; };
    in.transport = [this](const std::string&) {
      ++transport_calls;
      return transport;
    };
    return PresenceLock::create(std::move(in));
  }

  // Gives a new store on the same path at each call. Reading through a second store shows what
  // really reached the file, not what the lock's own store might remember.
  std::shared_ptr<PresenceLockStore> store() { return std::make_shared<PresenceLockStore>(dir_ / "presence_lock.json"); }

  // The list is moved out before any job runs. A job that led to another one being queued would
  // otherwise change the vector during the loop; such a job waits for the next call.
  void run_jobs() {
    auto pending = std::move(jobs);
    jobs.clear();
    for (auto& j : pending) j();
  }

  // A lock watching kMacA in session 2 on slot 0.
  std::shared_ptr<PresenceLock> watching(bool with_store = false) {
    // The order mirrors a real sign-in: the badge arms the lock as pending, then the console shows
    // an unlocked session with the badge in the primary slot, and the tick turns the pending watch
    // into a running one. The state check is an EXPECT because an ASSERT can't be used in a
    // function that returns a value.
    auto lock = make(with_store);
    lock->note_logon(kMacA, 0, kCorr);
    console = console_of(2, "unlocked");
    connected = Json{{kMacA, "primary"}};
    lock->tick();
    EXPECT_EQ(lock->state(), WATCHING);
    return lock;
  }

  // Returns a copy made under the mutex, so a caller can poll it while an attempt's thread is
  // still reporting.
  std::vector<std::string> outcomes() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }

  // Two times live in it: set_time steps the wall clock alone, while advance moves the monotonic
  // time that time-outs and retries are measured on. Several tests move one against the other.
  core::FakeClock clock;
  fs::path dir_;
  // Empty means that the setting is absent, which is different from "none": absent falls back to
  // "lock", "none" turns the feature off.
  std::optional<Json> action = Json("lock");
  bool config_throws = false;
  std::optional<machine::ConsoleState> console;
  // Empty means that the slots could not be read, while an empty object means that no badge is
  // connected. Only the second counts as a removal.
  std::optional<Json> connected;
  std::optional<std::int64_t> logon_time = 133000000000000000LL;
  std::optional<bool> ours = true;
  std::optional<std::string> transport = std::string("bridge");
  bool lock_result = true;
  std::function<void()> in_locker;  // runs inside the locker
  bool locker_throws = false;
  bool factory_throws = false;
  bool runner_throws = false;
  int console_calls = 0, connected_calls = 0, transport_calls = 0;
  int watch_starts = 0, watch_stops = 0;
  FakeWatch* last_watch = nullptr;
  std::vector<SessionId> lock_calls;
  std::vector<std::function<void()>> jobs;
  std::vector<std::pair<std::string, Json>> emitted;
  // Guards `events`. The end-to-end test also takes it around `emitted`, since there the reader
  // watcher's thread does the emitting; with queued jobs `emitted` needs no lock.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

// ---- Vocabulary ---------------------------------------------------------------------

TEST(PresenceVocabulary, NormalizeActionTrimsAndFallsBack) {
  // The value is stripped and lowered before the lookup, so " LOCK\n" gives "lock". The default
  // gets no such treatment: "x" with the default "Weird " returns "Weird " with its blank, and
  // "sleep" with an empty default returns an empty string.
  const struct {
    Json value;
    std::string def;
    std::string want;
  } cases[] = {
      {" LOCK\n", "lock", "lock"}, {"Log", "lock", "log"},       {"none", "lock", "none"},
      {"", "lock", "lock"},        {nullptr, "lock", "lock"},    {5, "lock", "lock"},
      {true, "lock", "lock"},      {"sleep", "", ""},             {"log", "", "log"},
      {"x", "Weird ", "Weird "},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_action(c.value, c.def), c.want) << c.value.dump();
  // Called without a default, so this fixes the default argument itself as "lock".
  EXPECT_EQ(normalize_action("nonsense"), "lock");
}

// Normalizing a MAC trims, raises the case and turns dashes into colons, but adds no separators:
// "aabbccddeeff" becomes "AABBCCDDEEFF". The number 12 becomes the text "12", and null becomes
// empty. A correlation id is stricter: one digit short, or a number instead of a string, gives an
// empty id.
TEST(PresenceVocabulary, MacCorrAndArmedByForms) {
  const std::pair<Json, std::string> macs[] = {
      {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"}, {"  aa:bb  ", "AA:BB"}, {"aabbccddeeff", "AABBCCDDEEFF"},
      {nullptr, ""}, {"", ""}, {12, "12"},
  };
  for (const auto& [in, want] : macs) EXPECT_EQ(norm_mac(in), want) << in.dump();
  EXPECT_EQ(norm_corr("{0F8FAD5B-D9CB-469F-A165-70867728950E}"), kCorr);
  EXPECT_EQ(norm_corr("0f8fad5b-d9cb-469f-a165-70867728950"), "");
  EXPECT_EQ(norm_corr(7), "");
  // Both ways a Talvenor sign-in can arm the lock share one wire word. An unknown or empty source
  // gives no value instead of a guess.
  EXPECT_EQ(armed_by("logon_result"), "talvenor_tile");
  EXPECT_EQ(armed_by("session"), "talvenor_tile");
  EXPECT_EQ(armed_by("windows_fido"), "windows_security_key");
  EXPECT_EQ(armed_by(""), std::nullopt);
  EXPECT_EQ(armed_by("other"), std::nullopt);
}

// A blank, a hyphen or the end of the name closes the word, so "Talvenor-ext 01" matches. An
// underscore or a letter beyond ASCII continues it, so "Talvenor_ext" and "ext" followed by an
// accented e do not. A missing name is no auxiliary reader.
TEST(PresenceReaders, AuxReaderIsExtAsAWholeWord) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"Talvenor Ext Reader", true}, {"Talvenor EXT", true},     {"Talvenor-ext 01", true},
      {"Talvenor Extra", false},     {"Talvenor_ext", false},    {"next reader", false},
      {std::nullopt, false},          {"", false},                {"Talvenor ext\xc3\xa9", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_aux_reader(name), want) << name.value_or("<none>");
}

TEST(PresenceReaders, PickServedReaderNeedsAUniqueMatch) {
  using C = std::vector<Candidate>;
  // Both names and both serials differ only in case or letter, so with bridge "S1" two readers
  // match and the answer has to be none: an ambiguous match is not settled by order.
  const C two_same{{"Talvenor A", "S1"}, {"TALVENOR B", "s1"}};
  // Three readers share a serial, but one lacks the maker's name and one is an auxiliary reader.
  // That leaves "Talvenor A" as the unique match, also when no bridge serial is given.
  const C one{{"Talvenor A", "S1"}, {"Other", "S1"}, {"Talvenor ext", "S1"}};
  const C no_serial{{"Talvenor A", std::nullopt}};
  // A given serial must match, so a reader without one is refused for "S1". With no serial to
  // compare, a single remaining reader is accepted, and two are still refused.
  const struct {
    C cands;
    std::optional<std::string> bridge;
    std::optional<std::string> want;
  } cases[] = {
      {two_same, "S1", std::nullopt},
      {one, " s1 ", "Talvenor A"},
      {one, "S2", std::nullopt},
      {one, std::nullopt, "Talvenor A"},
      {two_same, std::nullopt, std::nullopt},
      {no_serial, std::nullopt, "Talvenor A"},
      {no_serial, "S1", std::nullopt},
      {no_serial, "   ", "Talvenor A"},  // white space only matches an absent serial
      {C{{std::nullopt, "S1"}}, "S1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_served_reader(c.cands, c.bridge), c.want) << c.bridge.value_or("<none>");
}

// ---- Arming -------------------------------------------------------------------------

TEST_F(PresenceLockTest, FreshLockIsIdleAndAnIdleTickReadsNothing) {
  // An idle lock must cost nothing: after the tick the summed call count of console, slots and
  // transport is still 0. The snapshot carries seven counters, which all start at 0.
  auto lock = make();
  const Json snap = lock->snapshot();
  EXPECT_EQ(snap["state"], "idle");
  EXPECT_EQ(snap["action"], "lock");
  EXPECT_TRUE(snap["readers"].is_null());
  EXPECT_EQ(snap["stats"].size(), 7u);
  for (const auto& [k, v] : snap["stats"].items()) EXPECT_EQ(v, 0) << k;
  lock->tick();
  EXPECT_EQ(console_calls + connected_calls + transport_calls, 0);
  // First an absent setting, then one whose reader throws; in both cases the lock stays switched
  // on instead of failing open.
  action.reset();
  EXPECT_EQ(lock->snapshot()["action"], "lock");
  config_throws = true;
  EXPECT_EQ(lock->action(), "lock");
}

TEST_F(PresenceLockTest, LogonResultStatusDecidesWhetherItArms) {
  // Numbers and numeric text are accepted, with blanks trimmed and 0.4 counted as 0. Null, other
  // text and nonzero codes leave the lock idle, so a status that can't be understood does not arm
  // it.
  const std::pair<Json, bool> cases[] = {{0, true},     {"0", true},   {" 0 ", true}, {0.4, true},
                                         {nullptr, false}, {"x", false}, {5, false},    {-1073741715, false}};
  for (const auto& [status, arms] : cases) {
    auto lock = make();
    lock->note_logon("aa-bb-cc-dd-ee-01", status, nullptr);
    EXPECT_EQ(lock->state(), arms ? PENDING : IDLE) << status.dump();
    if (arms) {
      EXPECT_EQ(lock->mac(), kMacA);
      EXPECT_EQ(lock->source(), SOURCE_LOGON_RESULT);
      EXPECT_EQ(lock->stats()["armed"], 1);
    }
  }
}

TEST_F(PresenceLockTest, RefusedSignInsAreRememberedBoundedAndBlockSessionArms) {
  // The refusal is noted with the action off and the session event comes with the action on. The
  // memory of refused ids must therefore be kept whatever the setting says at that moment.
  action = Json("none");
  auto lock = make();
  lock->note_logon(kMacA, 5, kCorr);  // remembered although the action is none
  action = Json("lock");
  ScopedCapture cap(kLogger);
  // The id arrives in braces this time. It is refused only if both sides are normalized before
  // they are compared.
  EXPECT_FALSE(lock->note_session_logon(kMacA, 3, std::string("{") + kCorr + "}"));
  EXPECT_TRUE(cap.contains("Windows refused that sign-in"));
  // Sixteen newer refusals push the first one out.
  for (int i = 0; i < 16; ++i) {
    // The text is 36 characters plus the terminating zero, which fits the 40 bytes.
    char corr[40];
    std::snprintf(corr, sizeof corr, "00000000-0000-0000-0000-%012d", i);
    lock->note_logon(kMacB, 1, corr);
    lock->note_logon(kMacB, 1, corr);  // the same id twice is stored once
  }
  // Sixteen distinct newer ids have come in since, so the first one is forgotten and the same call
  // that was refused above now arms.
  EXPECT_TRUE(lock->note_session_logon(kMacA, 3, kCorr));
}

TEST_F(PresenceLockTest, NonBadgeSignInHoldsSessionArmsOnTheMonotonicClock) {
  auto lock = make();
  // A null badge with status 0 is a successful sign-in through a tile without a badge. A session
  // event right after it may belong to that sign-in, so session arms are held back for 15 seconds.
  lock->note_logon(nullptr, 0);
  clock.advance(std::chrono::milliseconds(14900));
  clock.set_time(clock.time() + 3600);  // a forward wall step must not end the hold
  ScopedCapture cap(kLogger);
  EXPECT_FALSE(lock->note_session_logon(kMacA, 3));
  EXPECT_TRUE(cap.contains("a non-badge tile of ours just signed in"));
  // 14.9 s + 0.1 s reaches the 15 s limit exactly, and at the limit the arm is let through.
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(lock->note_session_logon(kMacA, 3));
}

TEST_F(PresenceLockTest, SessionArmIsConfirmedByTheLogonResultOnce) {
  auto lock = make();
  EXPECT_TRUE(lock->note_session_logon(kMacA, 3));
  EXPECT_EQ(lock->stats()["armed_from_session"], 1);
  // The logon result names the badge that the session event already armed, so it confirms that
  // watch instead of starting a new one: `armed_from_session` goes from 1 back to 0, `armed` stays
  // at 1, and the source changes.
  lock->note_logon(kMacA, 0);
  EXPECT_EQ(lock->state(), PENDING);
  EXPECT_EQ(lock->source(), SOURCE_LOGON_RESULT);
  EXPECT_EQ(lock->stats()["armed_from_session"], 0);
  EXPECT_EQ(lock->stats()["armed"], 1);
  // The other order: the session event finds the same badge armed.
  auto other = make();
  other->note_logon(kMacA, 0);
  // The late session event tells nothing new about this badge. It returns false and has to do so
  // without a log line, unlike the event for another badge below.
  ScopedCapture cap(kLogger);
  EXPECT_FALSE(other->note_session_logon(kMacA, 3));
  EXPECT_EQ(cap.handler().size(), 0u);
  // Another badge: warning, the armed watch stays.
  EXPECT_FALSE(other->note_session_logon(kMacB, 3));
  EXPECT_TRUE(cap.contains("session 3 names badge AA:BB:CC:DD:EE:02 but a watch on AA:BB:CC:DD:EE:01 is already armed "
                           "(logon_result) -- keeping it"));
  EXPECT_EQ(other->mac(), kMacA);
}

// A watch from Windows' own security key sign-in is not taken as the first half of a badge
// sign-in, so the logon result arms anew and `armed` reaches 2. In the session case above, the
// same two steps leave it at 1.
TEST_F(PresenceLockTest, WindowsFidoArmIsReplacedNotConfirmedAndOddSourcesCountAsSession) {
  auto lock = make();
  EXPECT_TRUE(lock->note_session_logon(kMacA, 3, nullptr, SOURCE_WINDOWS_FIDO));
  EXPECT_EQ(lock->stats()["armed_from_windows_fido"], 1);
  lock->note_logon(kMacA, 0);
  EXPECT_EQ(lock->source(), SOURCE_LOGON_RESULT);
  EXPECT_EQ(lock->stats()["armed"], 2);
  auto odd = make();
  // An unknown source word is not stored as it came: the watch counts as session-armed, in its
  // source as well as in the counters.
  EXPECT_TRUE(odd->note_session_logon(kMacA, 3, nullptr, "bogus"));
  EXPECT_EQ(odd->source(), SOURCE_SESSION);
  EXPECT_EQ(odd->stats()["armed_from_session"], 1);
}

TEST_F(PresenceLockTest, SessionLockEndsOnlySessionArmedWatchesOfThatSession) {
  auto lock = make();
  // The watch carries session 3 from the arming event, so a missing session number or session 4
  // must leave it alone and 3 ends it.
  ASSERT_TRUE(lock->note_session_logon(kMacA, 3));
  EXPECT_FALSE(lock->note_session_locked(std::nullopt));
  EXPECT_FALSE(lock->note_session_locked(4));
  ScopedCapture cap(kLogger);
  EXPECT_TRUE(lock->note_session_locked(3));
  EXPECT_EQ(lock->state(), IDLE);
  EXPECT_TRUE(cap.contains("disarmed (session 3 locked or signed off after a badge sign-in armed from its session "
                           "event) -- was watching AA:BB:CC:DD:EE:01"));
  // Armed by the logon result, the watch has not been tied to a session event, so the lock notice
  // for session 3 does not end it.
  auto badge = make();
  badge->note_logon(kMacA, 0);
  EXPECT_FALSE(badge->note_session_locked(3));
  EXPECT_EQ(badge->state(), PENDING);
}

// ---- Tick ------------------------------------------------------------------------------

TEST_F(PresenceLockTest, SessionArmedPendingWatchSettlesConfirmsOrGivesUp) {
  using Cs = std::optional<machine::ConsoleState>;
  // Three limits show in the rows. A locked console is tolerated up to 2.0 s and ends the watch at
  // 2.1 s, since the desktop may still be settling. A signed-out console or another session ends
  // it even at 0.5 s. An unreadable console is waited for: pending at 9.0 s, given up at 10.1 s.
  const struct {
    double age;
    Cs console;
    std::string_view state;
    const char* reason;  // disarm line, or nullptr
  } cases[] = {
      {2.0, console_of(3, "locked"), PENDING, nullptr},
      {2.0, std::nullopt, PENDING, nullptr},
      {2.1, console_of(3, "locked"), IDLE, "session 3 is no longer the unlocked console (locked, session 3)"},
      {0.5, console_of(3, "signed_out"), IDLE, "(signed_out, session 3)"},
      {0.5, console_of(4, "unlocked"), IDLE, "(unlocked, session 4)"},
      {9.0, std::nullopt, PENDING, nullptr},
      {10.1, std::nullopt, IDLE, "could not confirm session 3 on the console"},
      {0.0, console_of(3, "unlocked"), WATCHING, nullptr},
  };
  for (const auto& c : cases) {
    auto lock = make();
    ASSERT_TRUE(lock->note_session_logon(kMacA, 3));
    console = c.console;
    connected = Json{{kMacA, "primary"}};
    // The age passes before the first tick, so one tick has to judge the watch from its arming
    // time alone.
    clock.advance(std::chrono::duration<double>(c.age));
    ScopedCapture cap(kLogger);
    lock->tick();
    EXPECT_EQ(lock->state(), c.state) << c.age;
    if (c.reason) {
      EXPECT_TRUE(cap.contains(c.reason)) << c.reason;
    }
  }
}

TEST_F(PresenceLockTest, BadgeArmedPendingWatchTakesAnyUnlockedSessionOrTimesOut) {
  // The time-out is 90 s and its end is included: at exactly 90 s the watch is still pending, 0.1
  // s later it is idle. The console shows a session that is locked, which by itself neither starts
  // nor ends this kind of watch.
  auto lock = make();
  lock->note_logon(kMacA, 0);
  console = console_of(7, "locked");
  clock.advance(std::chrono::seconds(90));
  lock->tick();
  EXPECT_EQ(lock->state(), PENDING);
  clock.set_time(clock.time() - 7200);  // the wall clock stepped back: time-outs do not care
  clock.advance(std::chrono::milliseconds(100));
  ScopedCapture cap(kLogger);
  lock->tick();
  EXPECT_EQ(lock->state(), IDLE);
  EXPECT_TRUE(cap.contains("the console never reached a desktop after the badge sign-in"));

  // No session was named at arming, so the first unlocked console session, here 7, becomes the
  // watched one. The reader watcher is started at that point, not at arming.
  auto other = make();
  other->note_logon(kMacA, 0);
  console = console_of(7, "unlocked");
  connected = Json{{kMacA, "primary"}};
  other->tick();
  EXPECT_EQ(other->state(), WATCHING);
  EXPECT_EQ(other->session_id(), 7);
  EXPECT_EQ(watch_starts, 1);
}

TEST_F(PresenceLockTest, RunningWatchEndsWhenTheConsoleLocksOrChanges) {
  // A running watch holds for one unlocked session. Any of these three readings ends it although
  // the badge is still in its slot.
  const struct {
    machine::ConsoleState console;
    const char* reason;
  } cases[] = {
      {console_of(2, "locked"), "console is locked"},
      {console_of(2, "signed_out"), "console is signed_out"},
      {console_of(5, "unlocked"), "console session changed 2 -> 5"},
  };
  for (const auto& c : cases) {
    auto lock = watching();
    console = c.console;
    ScopedCapture cap(kLogger);
    lock->tick();
    EXPECT_EQ(lock->state(), IDLE);
    EXPECT_TRUE(cap.contains(c.reason)) << c.reason;
  }
  // The counter lives in the fixture and adds up over the loop: three watches, each stopped once.
  EXPECT_EQ(watch_stops, 3);
}

TEST_F(PresenceLockTest, RemovalTriggersFollowTheSlotTransportAndReaderSides) {
  // `linked` is what the slots answer, with nullopt for unreadable; `reader` is a report from the
  // reader watcher. An empty slot answer is named after the transport: "usb" gives usb_unplugged,
  // while "serial" or an unknown one gives bridge_disconnected. A reader report decides by itself,
  // even with the badge still in the primary slot as in the last row.
  const struct {
    std::optional<Json> linked;
    std::optional<std::string> transport;
    std::optional<std::string> reader;
    std::string trigger;
    std::string reason;
  } cases[] = {
      {Json{{"aa-bb-cc-dd-ee-01", "secondary"}}, "bridge", std::nullopt, "slot_moved", "badge moved to the secondary slot"},
      {Json::object(), "usb", std::nullopt, "usb_unplugged", "badge unplugged from USB"},
      {Json::object(), "serial", std::nullopt, "bridge_disconnected", "badge disconnected from the bridge"},
      {Json::object(), std::nullopt, std::nullopt, "bridge_disconnected", "badge disconnected from the bridge"},
      {std::nullopt, "bridge", "card removed from 'Talvenor R'", "card_removed", "card removed from 'Talvenor R'"},
      {Json{{kMacA, "primary"}}, "bridge", "reader 'Talvenor R' removed", "reader_removed", "reader 'Talvenor R' removed"},
  };
  // The log action puts the trigger into `emitted` within the tick, so no job has to be run to see
  // it.
  action = Json("log");
  for (const auto& c : cases) {
    auto lock = watching();
    connected = c.linked;
    transport = c.transport;
    // The callback runs a tick itself, so the removal is handled at once and not at the next
    // regular tick.
    if (c.reader) last_watch->cb(c.reader);  // ticks at once
    else lock->tick();
    ASSERT_FALSE(emitted.empty()) << c.trigger;
    EXPECT_EQ(emitted.back().second["trigger"], c.trigger);
    EXPECT_EQ(emitted.back().second["reason"], c.reason);
    emitted.clear();
  }
}

TEST_F(PresenceLockTest, LogActionFiresOncePerAbsence) {
  action = Json("log");
  auto lock = watching();
  // The 12 seconds pass between arming and removal and have to appear as since_sign_in_sec. The
  // loop then ticks at 12, 22 and 32 s, and the two later ticks find the same absence and add
  // nothing.
  clock.advance(std::chrono::seconds(12));
  connected = Json::object();
  ScopedCapture cap(kLogger);
  for (int i = 0; i < 3; ++i) {
    lock->tick();
    clock.advance(std::chrono::seconds(10));
  }
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "badge_absent_would_lock");
  const Json& d = emitted[0].second;
  // A would-lock entry has seven keys. The "ok" of a real attempt is not among them, because
  // nothing was attempted.
  EXPECT_EQ(d.size(), 7u);
  EXPECT_EQ(d["since_sign_in_sec"], 12);
  EXPECT_EQ(d["session_id"], 2);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"would_lock"});
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(lock->stats()["would_lock"], 1);
  EXPECT_TRUE(cap.contains("WOULD LOCK session 2 -- AA:BB:CC:DD:EE:01: badge disconnected from the bridge (action=log)"));
  // Seeing the badge in its slot again ends the absence, so the next removal is a new one and is
  // reported again. The watch itself goes on throughout.
  connected = Json{{kMacA, "primary"}};
  lock->tick();
  EXPECT_TRUE(cap.contains("AA:BB:CC:DD:EE:01 back on slot 0"));
  connected = Json::object();
  lock->tick();
  EXPECT_EQ(emitted.size(), 2u);
  EXPECT_EQ(lock->state(), WATCHING);
}

TEST_F(PresenceLockTest, RemovalWithUnreadableConsoleIsNotHandedOver) {
  auto lock = watching();
  connected = Json::object();
  // First the session is known without a lock state, then there is no console reading at all. In
  // both cases a lock could hit the wrong moment or session, so no job is queued and no reason is
  // recorded.
  console = console_of(2, std::nullopt);
  lock->tick();
  console.reset();
  lock->tick();
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(lock->last_reason(), std::nullopt);
}

TEST_F(PresenceLockTest, LockRetriesEveryFiveSecondsAndReportsOneFailure) {
  auto lock = watching();
  lock_result = false;
  connected = Json::object();
  ScopedCapture cap(kLogger);
  // The tick only queues the attempt. Until run_jobs, a further tick must see it in flight and
  // queue no second one.
  lock->tick();
  ASSERT_EQ(jobs.size(), 1u);
  lock->tick();  // attempt in flight: nothing new
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(take_recent_lock(2, LOCK_TAG_SEC).is_object());  // recorded before the locker runs
  // The check above took the record out, so one is put back. Otherwise the next check could not
  // tell whether the failed attempt removes it.
  remember_lock(2, Json{{"again", true}});
  run_jobs();
  EXPECT_TRUE(take_recent_lock(2).is_null());  // a failed attempt leaves no record
  EXPECT_FALSE(lock->locking());
  EXPECT_TRUE(cap.contains("could not lock session 2 -- retrying in 5s"));
  // The retry is due 5 s after the failure on the monotonic clock: not at 4.9 s, but at 5.0 s,
  // although the wall clock now stands an hour earlier.
  clock.set_time(clock.time() - 3600);  // a wall step back must not stall the retries
  clock.advance(std::chrono::milliseconds(4900));
  lock->tick();
  EXPECT_TRUE(jobs.empty());
  clock.advance(std::chrono::milliseconds(100));
  lock->tick();
  ASSERT_EQ(jobs.size(), 1u);
  run_jobs();
  // The counter rises with every failed attempt, but the event sink hears of one failure for this
  // absence, so retries don't flood it.
  EXPECT_EQ(lock->stats()["lock_failed"], 2);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"lock_failed"});
  lock_result = true;
  clock.advance(std::chrono::seconds(5));
  lock->tick();
  run_jobs();
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"lock_failed", "locked"}));
  EXPECT_EQ(lock->state(), IDLE);
  EXPECT_EQ(lock_calls, (std::vector<SessionId>{2, 2, 2}));
  // The owner's emit is called for each of the three attempts, two failed and one good. That is
  // the difference from the event sink, which got two outcomes.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[2].first, "badge_absent_locked");
  EXPECT_EQ(emitted[2].second["ok"], true);
  EXPECT_EQ(emitted[0].second["ok"], false);
  // The record is written before the locker runs, when the result is not yet known, so it has no
  // "ok".
  const Json tag = take_recent_lock(2);
  ASSERT_TRUE(tag.is_object());
  EXPECT_FALSE(tag.contains("ok"));
  EXPECT_TRUE(cap.contains("disarmed (locked the console)"));
}

// An exception from the locker is caught inside the job and treated like a false result. The
// in-flight mark has to be cleared on this path too, or the retry would not come.
TEST_F(PresenceLockTest, LockerThatThrowsIsAFailedAttempt) {
  auto lock = watching();
  locker_throws = true;
  connected = Json::object();
  ScopedCapture cap(kLogger);
  lock->tick();
  run_jobs();
  EXPECT_TRUE(cap.contains("presence_lock: locker raised"));
  EXPECT_FALSE(lock->locking());
  EXPECT_EQ(lock->stats()["lock_failed"], 1);
  EXPECT_EQ(lock->state(), WATCHING);
}

TEST_F(PresenceLockTest, AttemptThatCannotStartIsFailedAndRetried) {
  auto lock = watching();
  // The runner fails inside the tick, after the attempt was recorded. The tick must undo the
  // in-flight mark and the recent-lock record itself, because no job exists that could do it
  // later.
  runner_throws = true;
  connected = Json::object();
  lock->tick();
  EXPECT_FALSE(lock->locking());
  EXPECT_TRUE(take_recent_lock(2).is_null());
  EXPECT_EQ(lock->stats()["lock_failed"], 1);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"lock_failed"});
  runner_throws = false;
  // The usual 5 s wait applies to an attempt that did not start as well, so a machine short of
  // threads is not asked again at every tick.
  clock.advance(std::chrono::seconds(5));
  lock->tick();
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(PresenceLockTest, DefaultRunnerLocksOnAnOwnedThread) {
  // No run_async is given, so the lock starts a thread of its own. The locker hands out the name
  // of the thread it runs on, and that name is what the later tests search for.
  PresenceLockInputs in;
  in.config = [] { return std::optional<Json>("lock"); };
  in.connected = [] { return std::optional<Json>(Json::object()); };
  in.console = [] { return std::optional<machine::ConsoleState>(console_of(2, "unlocked")); };
  std::promise<std::string> name;
  in.locker = [&](SessionId) {
    name.set_value(core::current_thread_name());
    return true;
  };
  in.clock = &clock;
  auto lock = PresenceLock::create(std::move(in));
  lock->note_logon(kMacA, 0);
  lock->tick();
  auto f = name.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "PresenceLock");
  // The attempt reports its outcome after the locker returns; wait for it, so
  // it never reaches the process-wide event sink of a later test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto reported = [&] {
    const auto o = outcomes();
    return std::find(o.begin(), o.end(), "locked") != o.end();
  };
  while (!reported() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(reported());
  lock.reset();  // joins the attempt
}

TEST_F(PresenceLockTest, ReportOfAStoppedWatcherIsDropped) {
  // A watcher whose stop timed out may still report afterwards: the lock takes
  // nothing from it, neither while stopped nor during the next watch.
  auto lock = watching();
  // Copied now because the watch object may be gone after the stop. The copy plays a watcher
  // thread that reports late.
  const ReaderChange stale = last_watch->cb;
  const std::string pulled = "card removed from 'Talvenor Reader'";
  lock->stop();
  stale(pulled);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(lock->last_reason(), std::nullopt);
  // A second watch is started on the same lock. The old callback must stay without effect there
  // too, so being stopped is not enough: a report has to be tied to the watch it was made for.
  lock->disarm("test");
  lock->note_logon(kMacA, 0, kCorr);
  lock->tick();
  ASSERT_EQ(lock->state(), WATCHING);
  stale(pulled);
  lock->tick();
  EXPECT_TRUE(jobs.empty());
  last_watch->cb(pulled);  // the running watcher's report counts
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(lock->last_reason(), pulled);
}

TEST_F(PresenceLockTest, ReaderWatcherFactoryFailureLeavesTheSlotWatch) {
  // watching() checks the state itself, so a failure to build the reader watcher must not stop the
  // watch from running on the slots.
  factory_throws = true;
  ScopedCapture cap(kLogger);
  auto lock = watching();
  EXPECT_TRUE(cap.contains("reader watcher did not start -- only slot 0 is watched"));
  EXPECT_TRUE(lock->snapshot()["readers"].is_null());
}

TEST_F(PresenceLockTest, TurningTheActionOffDisarmsAndDropsAPendingRestore) {
  auto lock = watching(true);
  EXPECT_TRUE(fs::exists(dir_ / "presence_lock.json"));
  EXPECT_EQ(lock->snapshot()["readers"], Json({{"Talvenor Reader", true}}));
  // The next tick reads the new setting and ends everything that belongs to the watch: the state,
  // the reader watcher and the file, which would otherwise bring the watch back after a restart.
  action = Json("none");
  lock->tick();
  EXPECT_EQ(lock->state(), IDLE);
  EXPECT_FALSE(fs::exists(dir_ / "presence_lock.json"));
  EXPECT_EQ(watch_stops, 1);
}

// ---- State file --------------------------------------------------------------------------

TEST_F(PresenceLockTest, SavedRecordIsPythonsJsonDumpsAndPrivate) {
  auto lock = watching(true);
  const fs::path file = dir_ / "presence_lock.json";
  std::ifstream in(file);
  // The raw text is kept beside the parsed record because the check against Python below compares
  // bytes, including blanks and key order.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json rec = Json::parse(text);
  // Read and write for the owner and no other bit, so group and others cannot read which badge is
  // watched.
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "mac", "session_id", "logon_time", "source", "armed_at",
                                            "saved_at"}));
  // Where python3 is not installed, the key order and the permissions are still checked and just
  // the byte comparison is left out.
  if (::access("/usr/bin/python3", X_OK) == 0) {
    const std::string cmd = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); "
                            "sys.stdout.write(json.dumps(d))\" " + file.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(out, text);
  }
}

TEST_F(PresenceLockTest, WatchWithoutLogonTimeIsNotSavedAndRemovesAnOldFile) {
  fs::create_directories(dir_);
  // An older file is in place. Without a logon time the new watch can't be told apart from a later
  // logon in the same session, so it is not saved, and the old record has to go because it
  // describes another watch.
  std::ofstream(dir_ / "presence_lock.json") << "{}";
  logon_time.reset();
  ScopedCapture cap(kLogger);
  auto lock = make(true);
  lock->note_logon(kMacA, 0);
  console = console_of(2, "unlocked");
  lock->tick();
  EXPECT_EQ(lock->state(), WATCHING);
  EXPECT_FALSE(fs::exists(dir_ / "presence_lock.json"));
  EXPECT_TRUE(cap.contains("logon time of session 2 unknown -- this watch will not survive a restart"));
}

TEST_F(PresenceLockTest, SaveIntoAnUnwritablePlaceFailsWithoutTouchingTheOldFile) {
  fs::create_directories(dir_);
  // A regular file stands where the store needs a directory. This makes the save fail even for a
  // user whom permissions would not stop.
  std::ofstream(dir_ / "blocker") << "x";
  PresenceLockStore bad(dir_ / "blocker" / "presence_lock.json");
  ScopedCapture cap(kLogger);
  EXPECT_FALSE(bad.save(Json{{"version", 1}}));
  EXPECT_TRUE(cap.contains("could not save"));
  PresenceLockStore missing(dir_ / "none.json");
  missing.clear();  // a missing file is no error
  // One line in total: the failed save wrote it, and clearing the missing file added none.
  EXPECT_EQ(cap.handler().size(), 1u);
}

TEST_F(PresenceLockTest, RestoreTakesBackOnlyTheSameLogonOfOurs) {
  // A restore needs all of these: a usable record, the same unlocked console session, the same
  // logon time and our provider behind the logon. The rows break one at a time, such as a logon
  // time of 78 against the saved 77. A record that was read and refused is deleted. A file that
  // does not parse, or holds no object, is left where it is.
  const struct {
    std::string file;
    std::optional<machine::ConsoleState> console;
    std::optional<std::int64_t> logon;
    std::optional<bool> ours;
    std::string_view state;
    const char* log;
    bool file_stays;
  } cases[] = {
      {R"({"version": 1, "mac": "aa-bb-cc-dd-ee-01", "session_id": 2, "logon_time": 77, "source": "session", "armed_at": 5.5})",
       console_of(2, "unlocked"), 77, true, WATCHING, "took back the watch on AA:BB:CC:DD:EE:01 in console session 2",
       true},
      {R"({"version": 2, "mac": "M", "session_id": 2, "logon_time": 77})", console_of(2, "unlocked"), 77, true, IDLE,
       "the saved record is not usable", false},
      {R"({"version": 1, "mac": "M", "session_id": "2", "logon_time": 77})", console_of(2, "unlocked"), 77, true, IDLE,
       "the saved record is not usable", false},
      {R"({"version": 1, "mac": "M", "session_id": 2, "logon_time": 1e400})", console_of(2, "unlocked"), 77, true,
       IDLE, "unreadable", true},
      {R"({"version": 1, "mac": "M", "session_id": 2, "logon_time": 99999999999999999999999})",
       console_of(2, "unlocked"), 77, true, IDLE, "the saved record is not usable", false},
      {R"({"version": 1, "mac": "M", "session_id": 2, "logon_time": 77})", console_of(3, "unlocked"), 77, true, IDLE,
       "the console is session 3, not 2", false},
      {R"({"version": 1, "mac": "M", "session_id": 2, "logon_time": 77})", console_of(2, "locked"), 77, true, IDLE,
       "session 2 is locked", false},
      {R"({"version": 1, "mac": "M", "session_id": 2, "logon_time": 77})", console_of(2, "unlocked"), 78, true, IDLE,
       "session 2 is a different logon now", false},
      {R"({"version": 1, "mac": "M", "session_id": 2, "logon_time": 77})", console_of(2, "unlocked"), 77, false, IDLE,
       "no longer names our provider as session 2's logon provider", false},
      {R"([1, 2])", console_of(2, "unlocked"), 77, true, IDLE, nullptr, true},
      {"not json", console_of(2, "unlocked"), 77, true, IDLE, "unreadable", true},
      {"{\"mac\": \"\xff\"}", console_of(2, "unlocked"), 77, true, IDLE, "unreadable", true},
  };
  for (const auto& c : cases) {
    fs::create_directories(dir_);
    const fs::path file = dir_ / "presence_lock.json";
    std::ofstream(file, std::ios::trunc) << c.file;
    console = c.console;
    logon_time = c.logon;
    ours = c.ours;
    connected = Json{{kMacA, "primary"}};
    ScopedCapture cap(kLogger);
    auto lock = make(true);
    lock->tick();
    EXPECT_EQ(lock->state(), c.state) << c.file;
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log)) << c.file;
    }
    // The first row keeps its file because the watch goes on and must survive the next restart
    // too.
    EXPECT_EQ(fs::exists(file), c.file_stays) << c.file;
    if (c.state == WATCHING) {
      EXPECT_EQ(lock->stats()["restored"], 1);
      EXPECT_EQ(lock->source(), SOURCE_SESSION);
      // The saved arming time is taken over, not replaced by the time of the restore.
      EXPECT_DOUBLE_EQ(lock->armed_at(), 5.5);
    }
    lock->tick();  // one decision only
    fs::remove_all(dir_);
  }
}

// The time since sign-in runs on the monotonic clock: a wall clock stepped
// 8 h either way after the arming changes it not.
TEST_F(PresenceLockTest, AWallClockStepLeavesTheTimeSinceSignIn) {
  action = Json("log");
  // 8 hours are 28800 s. Measured on the wall clock, the time since sign-in would come out as
  // -28788 or 28812 instead of 12.
  for (const double step : {-8.0 * 3600, 8.0 * 3600}) {
    SCOPED_TRACE(step);
    emitted.clear();
    auto lock = watching();
    clock.set_time(clock.time() + step);
    clock.advance(std::chrono::seconds(12));
    connected = Json::object();
    lock->tick();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].second["since_sign_in_sec"], 12);
  }
}

TEST_F(PresenceLockTest, WildSavedArmingTimesNeitherCrashNorWrap) {
  action = Json("log");
  // An arming time that is text falls back to the restore time and gives 0. One far in the past
  // exceeds what 64 bits hold and stops at the maximum instead of wrapping to a negative number.
  // One in the future gives 0.
  const std::pair<const char*, Json> cases[] = {
      {R"("nan")", 0},                                            // unusable: the restore time
      {R"("inf")", 0},
      {"-1e300", std::numeric_limits<std::int64_t>::max()},      // saturates
      {"1e300", 0},                                               // in the future: 0
  };
  for (const auto& [armed, since] : cases) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "presence_lock.json", std::ios::trunc)
        << R"({"version": 1, "mac": "M", "session_id": 2, "logon_time": 133000000000000000, "armed_at": )" << armed
        << "}";
    console = console_of(2, "unlocked");
    // The badge is already gone when the lock comes up, so a single tick restores the watch and
    // fires, and the entry shows the computed seconds.
    connected = Json::object();
    emitted.clear();
    auto lock = make(true);
    lock->tick();
    ASSERT_EQ(emitted.size(), 1u) << armed;
    EXPECT_EQ(emitted[0].second["since_sign_in_sec"], since) << armed;
  }
}

TEST_F(PresenceLockTest, RestoreWaitsThirtySecondsForAReadableConsole) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "presence_lock.json")
      << R"({"version": 1, "mac": "M", "session_id": 2, "logon_time": 77, "armed_at": 0})";
  auto lock = make(true);
  console.reset();
  lock->tick();
  // At exactly 30 s the restore is still waiting and the file is kept; one millisecond later the
  // saved watch is given up. An unreadable console soon after a restart thus does not cost the
  // watch at once.
  clock.advance(std::chrono::seconds(30));
  lock->tick();
  EXPECT_TRUE(fs::exists(dir_ / "presence_lock.json"));
  clock.advance(std::chrono::milliseconds(1));
  ScopedCapture cap(kLogger);
  lock->tick();
  EXPECT_FALSE(fs::exists(dir_ / "presence_lock.json"));
  EXPECT_TRUE(cap.contains("saved watch dropped -- the console could not be read"));
}

TEST_F(PresenceLockTest, NewArmAbandonsAPendingRestore) {
  fs::create_directories(dir_);
  // The saved record fits the console session and the logon time, so it could be restored. The new
  // sign-in comes before the first tick and has to win.
  std::ofstream(dir_ / "presence_lock.json")
      << R"({"version": 1, "mac": "AA:BB:CC:DD:EE:09", "session_id": 2, "logon_time": 133000000000000000})";
  auto lock = make(true);
  lock->note_logon(kMacA, 0);
  console = console_of(2, "unlocked");
  lock->tick();
  EXPECT_EQ(lock->mac(), kMacA);
  EXPECT_EQ(lock->stats()["restored"], 0);
  // The file must now hold the new badge. Had the old record stayed, a restart would take back the
  // wrong watch.
  const Json rec = *store()->load();
  EXPECT_EQ(rec["mac"], kMacA);
}

// ---- Registry ----------------------------------------------------------------------------

TEST_F(PresenceLockTest, RecentLocksAreTakenOnceAndExpire) {
  EXPECT_TRUE(take_recent_lock(nullptr).is_null());
  remember_lock(nullptr, Json{{"x", 1}});
  remember_lock(1, Json{{"n", 1}});
  clock.advance(std::chrono::seconds(20));
  remember_lock("2", Json{{"n", 2}});
  clock.advance(std::chrono::seconds(20));
  remember_lock(3, Json{{"n", 3}});  // purges session 1 (40 s), keeps session 2 (20 s)
  // Asked with a limit of 1000 s, a record 40 s old would be returned if it still existed, so null
  // proves that it was purged by the last remember_lock.
  EXPECT_TRUE(take_recent_lock(1, 1000).is_null());
  // Stored under the text "2" and taken with the number 2: both spellings name the same session.
  EXPECT_EQ(take_recent_lock(2), Json({{"n", 2}}));
  EXPECT_TRUE(take_recent_lock(2).is_null());
  clock.advance(std::chrono::seconds(31));
  remember_lock(4, Json{{"n", 4}});
  clock.advance(std::chrono::seconds(31));
  // Stored at 71 s and taken at 102 s, the record is 31 s old. The given limit of 60 s lets it
  // through; below, the default limit refuses one of the same age.
  EXPECT_EQ(take_recent_lock("4", 60), Json({{"n", 4}}));
  remember_lock(3, Json{{"n", 3}});
  // The second record replaces the first for that session, and after it expires the older one must
  // not come back.
  remember_lock(3, Json{{"n", 33}});
  clock.advance(std::chrono::seconds(31));
  EXPECT_TRUE(take_recent_lock(3).is_null());
}

TEST(PresenceRegistry, WireDetailCarriesTheWireKeysOnly) {
  // The session number and "ok" stay off the wire, "mac" is renamed and "source" is translated by
  // armed_by.
  const Json d = {{"mac", "M"},       {"session_id", 2},         {"reason", "r"}, {"trigger", "t"},
                  {"transport", "usb"}, {"source", "windows_fido"}, {"since_sign_in_sec", 0}, {"ok", true}};
  // The comparison is on the dumped text, so the order of the keys is fixed as well. A
  // since_sign_in_sec of 0 is a real value and is kept, while null below is left out.
  EXPECT_EQ(wire_detail(d).dump(), R"({"trigger":"t","reason":"r","badge_mac":"M","transport":"usb",)"
                                   R"("armed_by":"windows_security_key","since_sign_in_sec":0})");
  Json other = d;
  other["source"] = "elsewhere";
  other["since_sign_in_sec"] = nullptr;
  EXPECT_FALSE(wire_detail(other).contains("armed_by"));
  EXPECT_FALSE(wire_detail(other).contains("since_sign_in_sec"));
  EXPECT_EQ(wire_detail(Json::array()), Json::object());
}

TEST_F(PresenceLockTest, BadgeLogonNoteArmsThroughTheSinkOnlyForOurCeremonies) {
  std::vector<Json> calls;
  // The sink records its arguments and accepts, so a false result in the table comes from the
  // checks made before the sink.
  set_session_sink([&](const Json& mac, const Json& sid, const Json& tx, const std::string& method) {
    calls.push_back(Json::array({mac, sid, tx, method}));
    return true;
  });
  const Json good = {{"auth_method", "fido"}, {"initiator", "cp_ceremony"}, {"cp_badge_mac", "aa-bb"},
                     {"cp_subject_sid", " s-1-5-21-1 "}, {"transaction_id", "{T}"}};
  // Works on a copy of the good record with one key changed, so a refused row points at that key.
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = std::move(v);
    return j;
  };
  // The account ids are compared trimmed and without regard to case, and a mismatch refuses the
  // arm. If either side names no account there is nothing to compare and the note goes through.
  const struct {
    Json auth;
    Json info;
    bool want;
  } cases[] = {
      {good, nullptr, true},
      {good, Json{{"Sid", "S-1-5-21-1"}}, true},
      {good, Json{{"Sid", "S-1-5-21-2"}}, false},
      {with("cp_subject_sid", ""), Json{{"Sid", "S-1-5-21-2"}}, true},
      {with("auth_method", "unknown"), nullptr, false},
      {with("auth_method", "smartcard"), nullptr, true},
      {with("initiator", "windows"), nullptr, false},
      {with("cp_badge_mac", ""), nullptr, false},
      {Json::array(), nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(note_session_badge_logon(3, c.auth, c.info), c.want) << c.auth.dump();
  ASSERT_FALSE(calls.empty());
  // The sink gets the badge and the transaction id as they arrived, "aa-bb" and "{T}"; normalizing
  // them is left to the receiver.
  EXPECT_EQ(calls[0], Json::array({"aa-bb", 3, "{T}", "fido"}));
  clear_session_sink();
  EXPECT_FALSE(note_session_badge_logon(3, good));
}

TEST_F(PresenceLockTest, SessionEndTellsTheSinksLockFirstThenRegisteredLocks) {
  EXPECT_FALSE(note_session_end(3));
  auto front = make();
  auto extra = make();
  ASSERT_TRUE(front->note_session_logon(kMacA, 3));
  ASSERT_TRUE(extra->note_session_logon(kMacB, 3, nullptr, SOURCE_WINDOWS_FIDO));
  // The lock given with the sink is told about session ends too, without being registered. The
  // token identifies this installation of the sink.
  const std::uint64_t token = set_session_sink([](auto&&...) { return true; }, front);
  register_lock(extra);
  register_lock(extra);
  EXPECT_TRUE(note_session_end(3));
  EXPECT_EQ(front->state(), IDLE);
  EXPECT_EQ(extra->state(), IDLE);
  // A wrong token must change nothing, so an owner that was replaced can't remove its successor's
  // sink.
  clear_session_sink(token + 1);  // not the installed sink: stays
  EXPECT_TRUE(note_session_badge_logon(
      3, Json{{"auth_method", "fido"}, {"initiator", "cp_ceremony"}, {"cp_badge_mac", "M"}}));
  clear_session_sink(token);
  unregister_lock(extra);
  // Registering and removing the same lock twice are both allowed and leave no entry behind that
  // would need a matching call.
  unregister_lock(extra);
  EXPECT_FALSE(note_session_end(3));
}

TEST_F(PresenceLockTest, EventSinkFailureIsSwallowed) {
  // A failing sink belongs to somebody else. If its exception left report_event, it would break
  // off the lock's own work after an outcome.
  set_event_sink([](const std::string&, const Json&) { throw std::runtime_error("sink broke"); });
  ScopedCapture cap(kLogger);
  report_event("locked", Json::object());
  EXPECT_TRUE(cap.contains("event sink failed"));
}

// ---- Console locker ---------------------------------------------------------------------------

// ---- Cancelling lock attempts -----------------------------------------------------------

// Opened once by one thread, waited for by another; a wait gives up after a
// bound so that a fault fails the test instead of hanging it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    // The predicate covers both an early release and a spurious wake-up; the result is false only
    // if the gate is still closed at the limit.
    return cv.wait_for(lk, limit, [&] { return open; });
  }
};

// Looks through the core library's list of registered threads, so a thread started by the test
// itself with std::thread is not found by it.
bool thread_running(std::string_view name) {
  for (const core::ThreadInfo& t : core::registered_threads()) {
    if (t.name == name) return true;
  }
  return false;
}

TEST_F(PresenceLockTest, CancelledAttemptLeavesTheOwnerAloneOnceItsLockerReturns) {
  auto lock = watching(true);
  connected = Json::object();
  ScopedCapture cap(kLogger);
  lock->tick();
  ASSERT_EQ(jobs.size(), 1u);
  Gate entered, answer;
  // The hook tells the test that the locker has been entered and then holds it there. The cancel
  // thus falls in the middle of an attempt instead of before or after it.
  in_locker = [&] {
    entered.release();
    answer.wait();
  };
  // The queued job runs on this thread so that the test's own thread is free to cancel it.
  std::thread runner([&] { run_jobs(); });
  ASSERT_TRUE(entered.wait());
  // Still inside its locker (a logind call that cannot be cut short): not joined.
  EXPECT_FALSE(lock->cancel_attempts(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  answer.release();
  runner.join();
  EXPECT_EQ(lock_calls, std::vector<SessionId>{2});
  // The in-flight mark is cleared although the outcome is dropped; otherwise no later attempt
  // could start.
  EXPECT_FALSE(lock->locking());
  // Locked, but nothing reaches the owner: no disarm, no watcher stop, no event.
  EXPECT_EQ(lock->state(), WATCHING);
  EXPECT_EQ(watch_stops, 0);
  EXPECT_TRUE(emitted.empty());
  EXPECT_TRUE(outcomes().empty());
  EXPECT_TRUE(fs::exists(dir_ / "presence_lock.json"));
  EXPECT_EQ(lock->stats()["locked"], 0);
  EXPECT_TRUE(cap.contains("lock attempt on session 2 cancelled -- its outcome (locked) is not acted on"));

  // A queued attempt cancelled before it runs never calls the locker.
  in_locker = nullptr;
  clock.advance(std::chrono::seconds(5));
  lock->tick();
  ASSERT_EQ(jobs.size(), 1u);
  // The deadline is already reached, yet the answer is true: a job that has not begun leaves
  // nothing to wait for.
  EXPECT_TRUE(lock->cancel_attempts(std::chrono::steady_clock::now()));
  run_jobs();
  EXPECT_EQ(lock_calls.size(), 1u);
  EXPECT_TRUE(cap.contains("lock attempt on session 2 cancelled before it began"));

  // Attempts fired after the cancel run as usual.
  clock.advance(std::chrono::seconds(5));
  lock->tick();
  run_jobs();
  EXPECT_EQ(lock->state(), IDLE);
  EXPECT_EQ(outcomes(), std::vector<std::string>{"locked"});
}

TEST_F(PresenceLockTest, CancelEndsTheConsoleLockersConfirmWaitAndJoinsTheAttempt) {
  Gate entered;
  std::atomic<int> disconnects{0};
  PresenceLockInputs in;
  in.config = [] { return std::optional<Json>("lock"); };
  in.connected = [] { return std::optional<Json>(Json::object()); };
  in.console = [] { return std::optional<machine::ConsoleState>(console_of(2, "unlocked")); };
  // The lock request is taken but the console never shows it, on a clock that
  // does not move: only a cancel ends the confirm wait.
  in.locker = make_console_locker(
      in.console, CONFIRM_SEC,
      [&](SessionId) {
        entered.release();
        return true;
      },
      [&](SessionId) {
        ++disconnects;
        return false;
      },
      [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, &clock);
  in.clock = &clock;
  auto lock = PresenceLock::create(std::move(in));
  ScopedCapture cap(kLogger);
  lock->note_logon(kMacA, 0);
  lock->tick();
  ASSERT_TRUE(entered.wait());
  const auto t0 = std::chrono::steady_clock::now();
  // The cancel has to wake the confirm wait and join the thread. True within one second, with 3 s
  // allowed, shows that it was not the deadline that ended the call.
  EXPECT_TRUE(lock->cancel_attempts(t0 + std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(thread_running("PresenceLock"));
  // A confirm wait that runs out falls back to disconnecting the session. One that is cancelled
  // must not, since its owner no longer wants the session touched.
  EXPECT_EQ(disconnects, 0);
  EXPECT_TRUE(cap.contains("lock of session 2 not confirmed -- the attempt was cancelled"));
  EXPECT_EQ(lock->state(), WATCHING);
}

TEST(PresenceLocker, ConfirmsThroughTheConsoleOrFallsBackToDisconnect) {
  using Cs = std::optional<machine::ConsoleState>;
  // `after_lock` is what the console shows once a request was made. Locked, signed out or another
  // session all mean that session 2 is no longer open on the console, so they confirm. Still
  // unlocked, an unknown state or no reading do not, and lead to one disconnect. In the last row
  // the lock request itself fails, and the disconnect brings the confirmation.
  const struct {
    Cs after_lock;
    bool lock_ok;
    bool want;
    int disconnects;
  } cases[] = {
      {console_of(2, "locked"), true, true, 0},
      {console_of(2, "signed_out"), true, true, 0},
      {console_of(9, "unlocked"), true, true, 0},
      {console_of(2, "unlocked"), true, false, 1},
      {console_of(2, std::nullopt), true, false, 1},
      {std::nullopt, true, false, 1},
      {console_of(2, "locked"), false, true, 1},  // disconnect confirmed
  };
  for (const auto& c : cases) {
    core::FakeClock clock;
    Cs console = console_of(2, "unlocked");
    int disconnects = 0, polls = 0;
    Locker locker = make_console_locker(
        [&] {
          ++polls;
          return console;
        },
        CONFIRM_SEC,
        [&](SessionId) {
          console = c.after_lock;
          return c.lock_ok;
        },
        [&](SessionId) {
          ++disconnects;
          console = c.after_lock;
          return true;
        },
        [&](double s) { clock.advance(std::chrono::duration<double>(s)); }, &clock);
    EXPECT_EQ(locker(2), c.want);
    EXPECT_EQ(disconnects, c.disconnects);
    polls = 0;
    // Without a session there is nothing to lock, so the locker refuses before it reads the
    // console even once.
    EXPECT_FALSE(locker(std::nullopt));
    EXPECT_EQ(polls, 0);
  }
}

TEST(PresenceLocker, LockInSessionNeedsAUserAndLogindsAnswer) {
  platform::sessions::FakeSessionApi api;
  platform::sessions::SessionInfo info;
  info.session_id = 2;
  info.session_flags = platform::sessions::SESSION_FLAGS_UNLOCKED;
  ScopedCapture cap(kLogger);
  // The steps climb one condition at a time: no session, a session without a user, a user with a
  // refused request, and a request that is granted.
  EXPECT_FALSE(lock_in_session(2, api));  // no such session
  EXPECT_TRUE(cap.contains("WTSQueryUserToken(2) failed: 2"));
  api.set_session(info);  // nobody signed in
  EXPECT_FALSE(lock_in_session(2, api));
  info.user_name = "alice";
  api.set_session(info);
  api.set_lock_result(110);
  EXPECT_FALSE(lock_in_session(2, api));
  EXPECT_TRUE(cap.contains("CreateProcessAsUser failed: 110"));
  api.set_lock_result(0);
  EXPECT_TRUE(lock_in_session(2, api));
  EXPECT_EQ(api.query_session(2).info.session_flags, platform::sessions::SESSION_FLAGS_LOCKED);
  // Two requests for four calls on session 2: the calls without a session or a user ended before
  // the service was asked to lock.
  EXPECT_EQ(api.lock_requests(), (std::vector<std::uint32_t>{2, 2}));
  EXPECT_FALSE(lock_in_session(-1, api));
  EXPECT_FALSE(disconnect_session(2));
  EXPECT_TRUE(cap.contains("WTSDisconnectSession(2) failed: 50"));
}

// ---- Readers through the fake service ------------------------------------------------------------

TEST(PresenceReaders, InventoryAndBaselineThroughTheService) {
  sc::FakeSmartCard card;
  EXPECT_EQ(talvenor_readers(card), Baseline{});  // no readers
  card.add_reader("Other Reader");
  EXPECT_EQ(talvenor_readers(card), Baseline{});
  // With no Talvenor reader in the list there is no card state to ask for, so the call is left
  // out.
  EXPECT_EQ(card.status_change_calls(), 0);
  card.add_reader("TALVENOR Badge 0", "C0FFEE000001");
  card.add_reader("Talvenor Badge ext 1", "C0FFEE000001");
  card.add_reader("Talvenor Badge 2", "C0FFEE000002");
  card.insert_card("TALVENOR Badge 0");
  card.set_reader_unavailable("Talvenor Badge 2", true);
  // A reader that can't be reached is missing from the result instead of being shown as empty; an
  // empty entry would read as a card that is out.
  EXPECT_EQ(talvenor_readers(card), (Baseline{{"TALVENOR Badge 0", true}, {"Talvenor Badge ext 1", false}}));
  // Serials match with blanks trimmed and case ignored. The auxiliary reader carries the same
  // serial but is not served, so it stays out.
  EXPECT_EQ(served_reader_baseline(std::string(" c0ffee000001 "), card), (Baseline{{"TALVENOR Badge 0", true}}));
  ScopedCapture cap(kLogger);
  EXPECT_EQ(served_reader_baseline(std::string("FFFF"), card), Baseline{});
  EXPECT_TRUE(cap.contains("no reader identified as bridge FFFF's among [('TALVENOR Badge 0', 'C0FFEE000001')"));
  // A failed listing gives nullopt, meaning unknown. A service that is down gives an empty list,
  // meaning no readers, which a caller may act on.
  card.fail_next_list(0x80100014u);
  EXPECT_EQ(talvenor_readers(card), std::nullopt);
  card.set_service(false);
  EXPECT_EQ(talvenor_readers(card), Baseline{});
  EXPECT_EQ(served_reader_baseline(std::nullopt, card), Baseline{});
  // Failed listings and the stopped service are among the calls above, so this also checks that
  // those paths give their context back.
  EXPECT_EQ(card.open_contexts(), 0);
}

// Collects the reasons a watcher reports.
struct Reasons {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> got;
  // Runs after the reason is stored and the waiters are woken, so a test sees the report even if
  // the hook throws or stops the watcher.
  std::function<void()> inside;  // runs inside the callback
  void operator()(const std::optional<std::string>& r) {
    {
      std::lock_guard lk(mu);
      got.push_back(r);
    }
    cv.notify_all();
    if (inside) inside();
  }
  bool wait(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
  std::vector<std::optional<std::string>> all() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(PresenceReaderWatcher, CardAndReaderChangesAreReportedOnceEach) {
  sc::FakeSmartCard card;
  card.add_reader("Talvenor R", "B1");
  card.insert_card("Talvenor R");
  Reasons reasons;
  // No baseline is passed, so the watcher works it out itself from bridge "B1" on its own thread.
  SCardReaderWatcher w([&](const auto& r) { reasons(r); }, std::nullopt, std::string("B1"), card);
  w.start();
  // One waiter means that the watcher has its baseline and is blocked in the service. A card
  // change before this point would become part of the baseline and not be reported.
  ASSERT_TRUE(card.wait_for_waiters(1));
  EXPECT_EQ(w.baseline(), (Baseline{{"Talvenor R", true}}));
  // Each change waits until the watcher is back in its wait after the last
  // report: a change made while it re-lists the readers is its new baseline.
  card.remove_card("Talvenor R");
  ASSERT_TRUE(reasons.wait(1));
  ASSERT_TRUE(card.wait_for_waiters(1));
  card.insert_card("Talvenor R");
  ASSERT_TRUE(reasons.wait(2));
  ASSERT_TRUE(card.wait_for_waiters(1));
  card.add_reader("Another reader");  // no report
  ASSERT_TRUE(card.wait_for_waiters(1));
  card.remove_reader("Talvenor R");
  ASSERT_TRUE(reasons.wait(3));
  ASSERT_TRUE(card.wait_for_waiters(1));
  // The baseline had a card in this reader, so a reader that returns empty is not whole again: the
  // report is a removed card and not nullopt.
  card.add_reader("Talvenor R");  // back without its card
  ASSERT_TRUE(reasons.wait(4));
  const auto t0 = std::chrono::steady_clock::now();
  w.stop();
  // The wait is cancelled: well under the 3 s a stuck watcher would cost, even on a loaded host.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_EQ(reasons.all(), (std::vector<std::optional<std::string>>{
                               "card removed from 'Talvenor R'", std::nullopt, "reader 'Talvenor R' removed",
                               "card removed from 'Talvenor R'"}));
  EXPECT_EQ(card.open_contexts(), 0);
}

// A watcher stuck past its stop bound in a call of its own (here the bridge
// id) does not hold its owner: it holds what it uses, is named in the log,
// runs on and is joined once the call returns.
TEST(PresenceReaderWatcher, StuckWatcherIsHandedOnAtTheBound) {
  // Shared ownership is what allows the watcher's thread to outlive its owner here. With a
  // borrowed service, as in a later test, the owner has to wait instead.
  auto card = std::make_shared<sc::FakeSmartCard>();
  card->add_reader("Talvenor R", "B1");
  ScopedCapture cap(kLogger);
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    pid_t tid = 0;
  };
  auto gate = std::make_shared<Gate>();
  // Taken before the watcher exists, so threads handed on by earlier tests do not disturb the
  // count.
  const std::size_t before = core::outlived_running();
  auto w = std::make_unique<SCardReaderWatcher>(
      [](const auto&) {}, std::nullopt,
      [gate]() -> std::optional<std::string> {
        std::unique_lock lk(gate->mu);
        gate->tid = core::current_tid();
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate->open; });
        return "B1";
      },
      card, 0.05);
  w->start();
  pid_t tid = 0;
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(5), [&] { return gate->entered; }));
    tid = gate->tid;
  }
  // The watcher is dropped on another thread so that a destructor that hangs shows up as a failed
  // check after 5 s and not as a hung test.
  auto dropped = std::async(std::launch::async, [&] { w.reset(); });
  const bool returned = dropped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  {
    // The gate is opened before any check on the result, so the stuck call ends even when the test
    // is about to fail.
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  dropped.wait();
  EXPECT_TRUE(returned) << "the owner waited for the stuck call";
  EXPECT_TRUE(cap.contains("presence_lock: reader watcher PresenceLockReaders (tid " + std::to_string(tid) +
                           ") still running 0.05s after its stop -- left to end on its own"));
  bool reaped = false;
  // Up to 2500 rounds of 2 ms, about 5 s, for the handed-on thread to end and be joined.
  for (int i = 0; i < 2500 && !reaped; ++i) {
    reaped = core::outlived_running() <= before;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(reaped);
}

TEST(PresenceReaderWatcher, ServiceRestartGivesOneRemovalThenWhole) {
  sc::FakeSmartCard card;
  card.add_reader("Talvenor R");
  card.insert_card("Talvenor R");
  Reasons reasons;
  SCardReaderWatcher w([&](const auto& r) { reasons(r); }, Baseline{{"Talvenor R", true}}, {}, card);
  w.start();
  ASSERT_TRUE(card.wait_for_waiters(1));
  card.set_service(false, sc::SCARD_E_SYSTEM_CANCELLED);
  ASSERT_TRUE(reasons.wait(1));
  // Gives the watcher time to try the stopped service again. Those tries must not add a second
  // removal.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  card.set_service(true);
  ASSERT_TRUE(reasons.wait(2));
  w.stop();
  EXPECT_EQ(reasons.all(),
            (std::vector<std::optional<std::string>>{"reader 'Talvenor R' removed", std::nullopt}));
}

TEST(PresenceReaderWatcher, EmptyBaselineEndsAtOnceAndAGivenOneSkipsTheBridge) {
  sc::FakeSmartCard card;
  ScopedCapture cap(kLogger);
  Reasons reasons;
  {
    SCardReaderWatcher w([&](const auto& r) { reasons(r); }, std::nullopt, std::string("B1"), card);
    w.start();
    w.stop();
    // Without a served reader there is nothing to wait for, so the thread ends by itself, and
    // stopping it afterwards must still work.
    EXPECT_EQ(w.baseline(), Baseline{});
  }
  EXPECT_TRUE(cap.contains("watching reader none (slot 0 only) of bridge B1"));
  // Set by the bridge id callback. It has to stay false, because a baseline that was handed in
  // needs no lookup.
  bool read = false;
  card.add_reader("Talvenor R");
  {
    SCardReaderWatcher w([&](const auto& r) { reasons(r); }, Baseline{{"Talvenor R", false}},
                         [&]() -> std::optional<std::string> {
                           read = true;
                           return "B1";
                         },
                         card);
    w.start();
    ASSERT_TRUE(card.wait_for_waiters(1));
    card.insert_card("Talvenor R");  // an empty-at-start reader's card is never judged
    card.remove_card("Talvenor R");
    ASSERT_TRUE(card.wait_for_waiters(1));
  }
  EXPECT_FALSE(read);
  EXPECT_TRUE(reasons.all().empty());
  SCardReaderWatcher never([&](const auto& r) { reasons(r); }, std::nullopt, {}, card);
  never.stop();  // before start
  never.start();
}

TEST(PresenceReaderWatcher, StopFromTheCallbackAndAFailingCallback) {
  sc::FakeSmartCard card;
  card.add_reader("Talvenor R");
  card.insert_card("Talvenor R");
  Reasons reasons;
  int calls = 0;
  SCardReaderWatcher* self = nullptr;
  reasons.inside = [&] {
    // The first report throws, which the watcher has to log and survive; the second one arriving
    // proves that it does.
    if (++calls == 1) throw std::runtime_error("handler broke");
    self->stop();  // on the watcher thread: no join
  };
  ScopedCapture cap(kLogger);
  SCardReaderWatcher w([&](const auto& r) { reasons(r); }, Baseline{{"Talvenor R", true}}, {}, card);
  // Set before start, since the callback uses it from the watcher's thread.
  self = &w;
  w.start();
  ASSERT_TRUE(card.wait_for_waiters(1));
  card.remove_card("Talvenor R");
  ASSERT_TRUE(reasons.wait(1));
  ASSERT_TRUE(card.wait_for_waiters(1));
  card.insert_card("Talvenor R");
  ASSERT_TRUE(reasons.wait(2));
  card.remove_card("Talvenor R");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reasons.all().size(), 2u);  // nothing after stop
  EXPECT_TRUE(cap.contains("reader change handler failed"));
}

// A reader watcher on the card service whose callback opens `reported` on entry.
std::unique_ptr<ReaderWatch> live_watcher(ReaderChange cb, sc::FakeSmartCard& card, Gate& reported) {
  return std::make_unique<SCardReaderWatcher>(
      [&reported, cb = std::move(cb)](const std::optional<std::string>& r) {
        // The gate opens before the callback is passed on. The callback ticks the lock, and the
        // next test waits for this gate from inside a tick, so opening it afterwards could leave
        // the two waiting for each other.
        reported.release();
        cb(r);
      },
      std::nullopt, std::string("B1"), card);
}

TEST_F(PresenceLockTest, CardPulledWhileATickDisarmsStopsTheWatcherInTime) {
  sc::FakeSmartCard card;
  card.add_reader("Talvenor R", "B1");
  card.insert_card("Talvenor R");
  Gate reported;
  std::atomic<bool> pull{false};
  std::atomic<bool> console_locked{false};
  PresenceLockInputs in;
  in.config = [] { return std::optional<Json>("lock"); };
  in.connected = [] { return std::optional<Json>(Json{{kMacA, "primary"}}); };
  in.console = [&] {
    // The exchange makes this happen in one console reading only, and the console turns locked
    // after the report has come in. The tick that read it then goes on to disarm with a card
    // report already under way.
    if (pull.exchange(false)) {
      // The card leaves while this tick runs: the watcher reports at once.
      card.remove_card("Talvenor R");
      EXPECT_TRUE(reported.wait());
      console_locked = true;
    }
    return std::optional<machine::ConsoleState>(console_of(2, console_locked ? "locked" : "unlocked"));
  };
  in.reader_watcher = [&](ReaderChange cb) { return live_watcher(std::move(cb), card, reported); };
  in.clock = &clock;
  in.run_async = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  auto lock = PresenceLock::create(std::move(in));
  lock->note_logon(kMacA, 0);
  lock->tick();
  ASSERT_EQ(lock->state(), WATCHING);
  ASSERT_TRUE(card.wait_for_waiters(1));
  pull = true;
  const auto t0 = std::chrono::steady_clock::now();
  lock->tick();  // finds the console locked and disarms, stopping the watcher
  // The watcher's report may be waiting for the very tick that is stopping it. If neither side
  // gave way, the stop would last its whole 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));  // the stop's bound is 3 s
  EXPECT_EQ(lock->state(), IDLE);
  // The card's report met a watch that was just ending, so it must not start a lock attempt.
  EXPECT_TRUE(jobs.empty());
  EXPECT_FALSE(thread_running("PresenceLockReaders"));
  EXPECT_EQ(card.open_contexts(), 0);
}

// Waits up to `limit` for every thread of that name to end.
bool threads_gone(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (thread_running(name)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(PresenceLockTest, RetryDoesNotHoldTheTickLockWhileTheLastAttemptEnds) {
  // The failed attempt is still busy in its owner's emit when the retry
  // fires: the retry waits for it only after the tick lock is let go, so
  // other ticks and session notes go on meanwhile.
  Gate emitting, emit_go, firing, retried;
  // These counters mark progress across threads: the second locker call shows that the retry ran,
  // and the second transport reading further down shows that it is being fired.
  std::atomic<int> lockers{0};
  std::atomic<bool> block_emit{true};
  PresenceLockInputs in;
  in.config = [] { return std::optional<Json>("lock"); };
  in.connected = [] { return std::optional<Json>(Json::object()); };  // gone from the bridge
  in.console = [] { return std::optional<machine::ConsoleState>(console_of(2, "unlocked")); };
  in.locker = [&](SessionId) {
    if (++lockers == 2) retried.release();
    return false;
  };
  in.emit = [&](const std::string&, const Json&) {
    // Holds the first attempt alone, after it failed; the retry's own emit passes straight
    // through.
    if (block_emit.exchange(false)) {
      emitting.release();
      EXPECT_TRUE(emit_go.wait());
    }
  };
  std::atomic<int> fires{0};
  in.transport = [&](const std::string&) -> std::optional<std::string> {
    if (++fires == 2) firing.release();  // read by the retry's firing
    return std::string(VIA_BRIDGE);
  };
  in.clock = &clock;
  auto lock = PresenceLock::create(std::move(in));
  lock->note_logon(kMacA, 0);
  lock->tick();
  ASSERT_TRUE(emitting.wait());  // the first attempt failed and is reporting it
  clock.advance(std::chrono::seconds(5));
  std::thread ticker([&] { lock->tick(); });  // fires the retry
  ASSERT_TRUE(firing.wait());
  // Nobody watches session 99, so the note returns false, but it still needs the lock's state. If
  // the retry waited for the old attempt while holding that state, this call would not be back
  // within 500 ms.
  auto other = std::async(std::launch::async, [&] { return lock->note_session_locked(99); });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  emit_go.release();
  ticker.join();
  EXPECT_FALSE(other.get());
  EXPECT_TRUE(retried.wait());
  // Dropping the lock joins its attempts, so the count of two below can't change any more.
  lock.reset();
  EXPECT_TRUE(threads_gone("PresenceLock"));
  EXPECT_EQ(lockers, 2);
}

TEST(PresenceReaderWatcher, DroppedWatcherIsJoinedNeverLeftRunning) {
  sc::FakeSmartCard card;
  card.add_reader("Talvenor R", "B1");
  card.insert_card("Talvenor R");
  std::atomic<int> reports{0};
  {
    // Waiting in its status change: the cancel ends it at once.
    SCardReaderWatcher w([&](const auto&) { ++reports; }, std::nullopt, std::string("B1"), card);
    w.start();
    ASSERT_TRUE(card.wait_for_waiters(1));
  }
  EXPECT_FALSE(thread_running("PresenceLockReaders"));
  EXPECT_EQ(card.open_contexts(), 0);
  // Held past its stop's bound in a call it made (the bridge id here): still
  // joined, never left to run on.
  Gate inside, go_on;
  ScopedCapture cap(kLogger);
  std::thread late;
  const auto t0 = std::chrono::steady_clock::now();
  {
    SCardReaderWatcher w(
        [&](const auto&) { ++reports; }, std::nullopt,
        [&]() -> std::optional<std::string> {
          inside.release();
          go_on.wait();
          return "B1";
        },
        card, 0.02);
    w.start();
    ASSERT_TRUE(inside.wait());
    // The helper is started as the last step of the scope, so the call is let go about 100 ms into
    // the destructor, well past the 0.02 s bound.
    late = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      go_on.release();
    });
  }
  // An end before 100 ms would mean that the destructor left the thread behind while it still used
  // the borrowed service.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_FALSE(thread_running("PresenceLockReaders"));
  // A borrowed API: the wait stays, the thread named as the hang log names it.
  EXPECT_TRUE(cap.contains("reader watcher PresenceLockReaders (tid "));
  EXPECT_TRUE(cap.contains(") still running 0.02s after its stop -- waiting for it"));
  late.join();
  EXPECT_EQ(card.open_contexts(), 0);
  EXPECT_EQ(reports, 0);
}

TEST_F(PresenceLockTest, ReaderWatcherDrivesTheLockEndToEnd) {
  sc::FakeSmartCard card;
  card.add_reader("Talvenor R", "B1");
  card.insert_card("Talvenor R");
  PresenceLockInputs in;
  in.config = [] { return std::optional<Json>("log"); };
  // The slots can't be read here, so the removal can come from the reader side alone.
  in.connected = [] { return std::optional<Json>(); };
  in.console = [] { return std::optional<machine::ConsoleState>(console_of(2, "unlocked")); };
  in.locker = [](SessionId) { return true; };
  in.reader_watcher = [&card](ReaderChange cb) {
    return std::make_unique<SCardReaderWatcher>(std::move(cb), std::nullopt, std::string("B1"), card);
  };
  in.clock = &clock;
  in.emit = [this](const std::string& kind, const Json& d) {
    std::lock_guard lk(mu);
    emitted.emplace_back(kind, d);
  };
  auto lock = PresenceLock::create(std::move(in));
  lock->note_logon(kMacA, 0);
  lock->tick();
  ASSERT_TRUE(card.wait_for_waiters(1));
  card.remove_card("Talvenor R");
  // Nothing ticks the lock after the card is pulled: the watcher's report has to do it from its
  // own thread. The loop waits up to 5 s for that.
  for (int i = 0; i < 500 && outcomes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(outcomes(), std::vector<std::string>{"would_lock"});
  // Taken after the last call to outcomes(), which locks the same mutex itself.
  std::lock_guard lk(mu);
  EXPECT_EQ(emitted[0].second["trigger"], "card_removed");
}

}  // namespace
}  // namespace talvenor::logon::cp_presence_lock
