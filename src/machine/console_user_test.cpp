#include "machine/console_user.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/sessions_fake.h"

namespace talvenor::machine {
namespace {

using namespace std::chrono_literals;
using Uid = std::optional<std::uint32_t>;

// A session service that answers each question only when the test says what
// (an empty result: it cannot be asked).
class HeldService {
 public:
  Uid lookup() {
    std::unique_lock lock(mu_);
    ++begun_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !results_.empty() || released_; });
    if (results_.empty()) return std::nullopt;
    const std::optional<Uid> r = results_.front();
    results_.pop_front();
    if (!r) throw std::runtime_error("no session service");
    return *r;
  }
  void answer(std::optional<Uid> r) {
    const std::lock_guard hold(mu_);
    results_.push_back(r);
    cv_.notify_all();
  }
  bool begun(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return begun_ >= n; });
  }
  // Whatever is asked from here is answered at once (so a failed test ends).
  void release() {
    const std::lock_guard hold(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int begun_count() {
    const std::lock_guard hold(mu_);
    return begun_;
  }

 private:
  std::mutex mu_;  // guards the two below; pairs with cv_
  std::condition_variable cv_;
  int begun_ = 0;
  bool released_ = false;
  std::deque<std::optional<Uid>> results_;
};

// Destroyed before the watch: its stop never waits on a held answer.
struct ReleaseAtEnd {
  HeldService& service;
  ~ReleaseAtEnd() { service.release(); }
};

bool ended(ConsoleUserWatch& watch, std::size_t n) {
  for (int i = 0; i < 5000 && watch.lookups() < n; ++i) std::this_thread::sleep_for(1ms);
  return watch.lookups() >= n;
}

// However long logind takes, an ask is answered at once from what the watch
// knows: nobody before a first answer, then the last answer, renewed once it
// is older than its age and kept while the renewal is pending or fails.
TEST(ConsoleUserWatch, AnAskNeverWaitsForTheSessionService) {
  HeldService service;
  std::atomic<int> clock_ms{0};
  ConsoleUserWatch watch([&] { return service.lookup(); }, 1000ms,
                         [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms.load())); });
  ReleaseAtEnd release{service};
  ASSERT_TRUE(service.begun(1));  // asked at once, answer held
  auto first = std::async(std::launch::async, [&] { return watch.current(); });
  const bool at_once = first.wait_for(1s) == std::future_status::ready;
  if (!at_once) service.release();  // lets the test end
  ASSERT_TRUE(at_once);
  EXPECT_EQ(first.get(), std::nullopt);

  service.answer(Uid{1000});
  ASSERT_TRUE(ended(watch, 1));
  EXPECT_EQ(watch.current(), Uid{1000});
  clock_ms = 999;
  EXPECT_EQ(watch.current(), Uid{1000});
  EXPECT_EQ(service.begun_count(), 1);  // young enough: not asked again

  struct Row {
    const char* what;
    std::optional<Uid> answer;  // empty: the service cannot be asked
    Uid then;
  } rows[] = {
      {"another user at the console", Uid{1001}, Uid{1001}},
      {"the service cannot be asked", std::nullopt, Uid{1001}},
      {"nobody at the console", Uid{}, Uid{}},
  };
  int asks = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Uid before = watch.current();
    clock_ms += 1000;
    EXPECT_EQ(watch.current(), before);  // renewal asked for, the last answer stands
    ASSERT_TRUE(service.begun(++asks));
    EXPECT_EQ(watch.current(), before);  // still pending
    EXPECT_EQ(service.begun_count(), asks);  // one renewal at a time
    service.answer(row.answer);
    ASSERT_TRUE(ended(watch, static_cast<std::size_t>(asks)));
    EXPECT_EQ(watch.current(), row.then);
  }
}

// A stop waits for the lookup under way, and for nothing when idle.
TEST(ConsoleUserWatch, AStopEndsTheThreadOnceItsLookupReturns) {
  HeldService service;
  auto watch = std::make_unique<ConsoleUserWatch>([&] { return service.lookup(); });
  ReleaseAtEnd release{service};
  ASSERT_TRUE(service.begun(1));
  auto stopped = std::async(std::launch::async, [&] { watch->stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  service.answer(Uid{5});
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(watch->current(), Uid{5});
  EXPECT_EQ(service.begun_count(), 1);  // no lookup after the stop

  HeldService idle;
  idle.answer(Uid{});
  ConsoleUserWatch quiet([&] { return idle.lookup(); });
  ASSERT_TRUE(ended(quiet, 1));
  const auto t0 = std::chrono::steady_clock::now();
  quiet.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// Root has its room without logind ever being asked; another account starts
// the watch, and has room once logind names it the console's user; after the
// stop only root keeps room.
TEST(ReservedRoom, RootAtOnceTheConsoleUserOnceLogindSaysSo) {
  std::atomic<int> asked{0};
  std::promise<void> logind_answers;
  std::shared_future<void> answered = logind_answers.get_future().share();
  ReservedRoom room("test_console_user", [&asked, answered]() -> Uid {
    ++asked;
    answered.wait();  // logind answers only once the test has seen the room before it
    return Uid{1000};
  });
  EXPECT_TRUE(room(Uid{0}));
  EXPECT_FALSE(room(Uid{}));
  EXPECT_EQ(asked.load(), 0);
  EXPECT_FALSE(room(Uid{1000}));  // the first ask starts the watch; no answer yet
  logind_answers.set_value();
  for (int i = 0; i < 5000 && !room(Uid{1000}); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(room(Uid{1000}));
  EXPECT_FALSE(room(Uid{1001}));
  EXPECT_GE(asked.load(), 1);
  room.stop();
  EXPECT_FALSE(room(Uid{1000}));
  EXPECT_TRUE(room(Uid{0}));
}

// What logind answers, as the watch's lookup reads it: a uid, nobody, or no answer
// (thrown, so that the last answer stands) for a listing or a console record that failed.
TEST(AskConsoleUser, TakesOnlyAReadableAnswerOfLogind) {
  namespace ps = platform::sessions;
  const auto record = [](std::string id, std::uint32_t uid, int error = 0) {
    ps::LogindSessionRecord r;
    r.id = std::move(id);
    r.uid = uid;
    r.error = error;
    return r;
  };
  struct Case {
    const char* what;
    std::uint32_t console;
    bool unreachable;
    std::vector<ps::LogindSessionRecord> listed;
    int listing_error;
    std::optional<Uid> expected;  // nullopt: it throws
  };
  const std::vector<Case> cases = {
      {"the console's uid", 3, false, {record("2", 1001), record("3", 1000)}, 0, Uid(1000)},
      {"nobody at the console", ps::NO_CONSOLE_SESSION, false, {record("3", 1000)}, 0, Uid()},
      {"a console session logind does not list", 4, false, {record("3", 1000)}, 0, Uid()},
      {"logind cannot be asked", 3, true, {record("3", 1000)}, 0, std::nullopt},
      {"the listing failed", 3, false, {}, 110, std::nullopt},
      {"the console's record could not be read", 3, false, {record("3", 0, 5)}, 0, std::nullopt},
      {"another session's record could not be read", 3, false, {record("2", 0, 5), record("3", 1000)}, 0,
       Uid(1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ps::FakeSessionApi sessions;
    sessions.set_console_session(c.console);
    sessions.set_unreachable(c.unreachable);
    for (const auto& r : c.listed) sessions.put_listed(r);
    if (c.listing_error) sessions.fail_listing(c.listing_error);
    if (c.expected) {
      EXPECT_EQ(ask_console_user(sessions), *c.expected);
    } else {
      EXPECT_THROW(ask_console_user(sessions), ps::SessionApiError);
    }
  }
}

}  // namespace
}  // namespace talvenor::machine
