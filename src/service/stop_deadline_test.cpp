#include "service/stop_deadline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/threads.h"
#include "platform/signals.h"

namespace talvenor::service::stop_deadline {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class StopDeadlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_active_for_tests();
    // The process id keeps runs of the suite that share a machine apart. A
    // death test's child runs SetUp again and must find its parent's folder:
    // it inherits the parent's id through the environment.
    static constexpr const char* kOwner = "TALVENOR_STOP_DEADLINE_TEST_OWNER";
    const char* inherited = std::getenv(kOwner);
    const std::string owner = inherited ? inherited : std::to_string(::getpid());
    ::setenv(kOwner, owner.c_str(), 1);
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("talvenor_stop_deadline_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            "_" + owner);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    detail::reset_active_for_tests();
    fs::remove_all(dir_);
  }

  // Arms on the fake clock, without a backstop, with recording callbacks.
  std::shared_ptr<StopDeadline> arm_fake(std::optional<fs::path> log_dir = std::nullopt) {
    ArmOptions o;
    o.clock = &clock_;
    o.backstop = std::nullopt;
    o.log_dir = log_dir ? *log_dir : dir_;
    o.exit_fn = [this](int code) { exit_code_.set_value(code); };
    return arm(
        [this](std::uint32_t w, std::uint32_t s) {
          if (report_throws_) throw std::runtime_error("report failed");
          reported_ = {w, s};
        },
        std::move(o));
  }
  // Lets the fake deadline pass and waits for the exit callback.
  int expire_and_wait() {
    EXPECT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(60s);
    auto f = exit_code_.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  fs::path dir_;
  core::FakeClock clock_;
  std::promise<int> exit_code_;
  std::pair<std::uint32_t, std::uint32_t> reported_{0, 0};
  bool report_throws_ = false;
};

TEST_F(StopDeadlineTest, SecondArmReturnsTheArmedInstanceAndArmAfterCancelMakesANewOne) {
  auto first = arm_fake();
  ArmOptions other;
  other.deadline = 1.0;
  auto again = arm([](std::uint32_t, std::uint32_t) {}, other);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->deadline(), 60.0);

  first->cancel();
  auto second = arm_fake();
  EXPECT_NE(first, second);
  EXPECT_TRUE(second->log_open());
  second->cancel();
}

TEST_F(StopDeadlineTest, CancelBeforeTheDeadlineLeavesAnEmptyHangLog) {
  auto d = arm_fake();
  EXPECT_EQ(d->path(), dir_ / "stop_hang.log");
  EXPECT_TRUE(fs::exists(d->path()));
  d->cancel();
  clock_.advance(120s);
  d.reset();
  detail::reset_active_for_tests();  // joins the watchdog
  EXPECT_EQ(fs::file_size(dir_ / "stop_hang.log"), 0u);
  EXPECT_EQ(reported_.first, 0u);
}

TEST_F(StopDeadlineTest, ExpiryWritesTheHangLogInOrderThenReportsAndExitsZero) {
  std::promise<void> named_running;
  core::NamedThread named("NamedForHangLog", [&named_running](std::stop_token st) {
    core::StopSignal s;
    std::stop_callback cb(st, [&] { s.request_stop(); });
    named_running.set_value();  // registered under its name by now
    s.wait();
  });
  named_running.get_future().wait();
  core::logging::ScopedCapture cap(LOGGER_NAME);
  arm_fake();
  EXPECT_EQ(expire_and_wait(), 0);
  EXPECT_EQ(reported_, std::make_pair(1066u, 1460u));
  EXPECT_TRUE(cap.contains("service stop exceeded 60 s; stacks saved to " + (dir_ / "stop_hang.log").string() +
                           "; reporting STOPPED and exiting"));

  const std::string log = read_all(dir_ / "stop_hang.log");
  EXPECT_EQ(log.rfind("==== ", 0), 0u);
  EXPECT_THAT(log, HasSubstr(": service stop still running after 60 s (deadline 60 s); stacks follow, then the "
                             "process exits\r\n"));
  const auto threads = log.find("--- thread ");
  const auto view = log.find("\r\n---- backtrace_symbols_fd view ----\r\n");
  const auto end = log.rfind("==== end\r\n");
  ASSERT_NE(threads, std::string::npos);
  ASSERT_NE(view, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(threads, view);
  EXPECT_LT(view, end);
  EXPECT_EQ(end + 10, log.size());
  // Both views name the threads from the registry.
  EXPECT_THAT(log.substr(0, view), HasSubstr("--- thread NamedForHangLog (id "));
  EXPECT_THAT(log.substr(0, view), HasSubstr("--- thread StopDeadline (id "));
  EXPECT_THAT(log.substr(view), HasSubstr("--- thread NamedForHangLog (id "));
}

TEST_F(StopDeadlineTest, UnwritableFolderWarnsAtArmingAndStillReportsAndExits) {
  write_file(dir_ / "plain", "x");
  core::logging::ScopedCapture cap(LOGGER_NAME);
  auto d = arm_fake(dir_ / "plain" / "sub");
  EXPECT_FALSE(d->log_open());
  EXPECT_FALSE(d->backstop_armed());
  EXPECT_TRUE(cap.contains("stop deadline: cannot open " + (dir_ / "plain" / "sub" / "stop_hang.log").string() +
                           "; stacks will not be saved"));
  EXPECT_EQ(expire_and_wait(), 0);
  EXPECT_EQ(reported_, std::make_pair(1066u, 1460u));
  // The closing line never claims the stacks were saved.
  EXPECT_TRUE(cap.contains("service stop exceeded 60 s; stacks could not be saved to " +
                           (dir_ / "plain" / "sub" / "stop_hang.log").string() + "; reporting STOPPED and exiting"));
  EXPECT_FALSE(cap.contains("stacks saved to"));
}

// The hang log opens as every log does: a link or a FIFO in its place is refused at
// arming, nothing goes through it, and a FIFO without a reader does not hold the arming.
TEST_F(StopDeadlineTest, ALinkOrAFifoInTheHangLogsPlaceIsRefusedAtArming) {
  const fs::path hang = dir_ / HANG_LOG_NAME;
  const fs::path victim = dir_ / "victim";
  struct Case {
    const char* name;
    std::function<int()> plant;  // the FIFO's reading end, or -1
  };
  const Case cases[] = {
      {"link to a file", [&] {
         write_file(victim, "keep\n");
         fs::create_symlink(victim, hang);
         return -1;
       }},
      {"FIFO with a reader", [&] {
         EXPECT_EQ(::mkfifo(hang.c_str(), 0600), 0);
         return ::open(hang.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       }},
      {"FIFO without a reader", [&] {
         EXPECT_EQ(::mkfifo(hang.c_str(), 0600), 0);
         return -1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hang);
    fs::remove(victim);
    const int reader = c.plant();
    core::logging::ScopedCapture cap(LOGGER_NAME);
    auto d = arm_fake();
    EXPECT_FALSE(d->log_open());
    EXPECT_TRUE(cap.contains("stop deadline: cannot open " + hang.string() + "; stacks will not be saved"));
    d->cancel();
    detail::reset_active_for_tests();
    if (fs::exists(victim)) {
      EXPECT_EQ(read_all(victim), "keep\n");
    }
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "written into the FIFO";
      ::close(reader);
    }
  }
}

TEST_F(StopDeadlineTest, FailingReportDoesNotPreventTheExit) {
  report_throws_ = true;
  arm_fake();
  EXPECT_EQ(expire_and_wait(), 0);
}

TEST_F(StopDeadlineTest, ExpiredInstanceWhoseExitReturnedStaysArmed) {
  auto d = arm_fake();
  EXPECT_EQ(expire_and_wait(), 0);
  EXPECT_EQ(arm([](std::uint32_t, std::uint32_t) {}), d);
}

TEST_F(StopDeadlineTest, EmptyLogDirUsesTheProgramDataFolder) {
  const char* old = std::getenv("PROGRAMDATA");
  const std::string saved = old ? old : "";
  ::setenv("PROGRAMDATA", dir_.c_str(), 1);
  EXPECT_EQ(default_log_dir(), dir_ / "TalvenorDurer");
  auto d = arm_fake(fs::path());
  EXPECT_EQ(d->path(), dir_ / "TalvenorDurer" / "stop_hang.log");
  EXPECT_TRUE(fs::exists(d->path()));
  d->cancel();
  if (old) {
    ::setenv("PROGRAMDATA", saved.c_str(), 1);
  } else {
    ::unsetenv("PROGRAMDATA");
  }
}

TEST_F(StopDeadlineTest, HousekeepingRotatesOrDeletesTheHangLog) {
  const fs::path log = dir_ / "stop_hang.log";
  const fs::path old = dir_ / "stop_hang.log.1";
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    std::optional<std::string> result;
    bool rotated;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"  ==== header line \r\n--- thread x\r\n", "==== header line", true},
      {"\r\nsecond\r\n", "(no header)", true},
      {" \t \n", "(no header)", true},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte", true},
      {"no line end", "no line end", true},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    write_file(old, "older copy");
    if (c.content) write_file(log, *c.content);
    EXPECT_EQ(housekeeping(dir_), c.result) << (c.content ? *c.content : "<none>");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(read_all(old) == "older copy", !c.rotated);
  }
}

TEST_F(StopDeadlineTest, FormatThreadStacksNamesRegisteredThreadsAndMarksOthers) {
  std::promise<void> started;
  core::StopSignal release;
  std::thread unnamed([&] {
    started.set_value();
    release.wait();
  });
  started.get_future().wait();
  const std::string text = format_thread_stacks();
  release.request_stop();
  unnamed.join();

  EXPECT_EQ(text.rfind("--- thread ", 0), 0u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("--- thread MainThread (id " + std::to_string(::getpid()) + ") ---"));
  EXPECT_THAT(text, HasSubstr("--- thread ? (id "));
  EXPECT_THAT(text, HasSubstr("  File \""));
  // The calling thread's own section shows this test.
  EXPECT_THAT(text, HasSubstr("FormatThreadStacksNamesRegisteredThreadsAndMarksOthers"));
}

TEST_F(StopDeadlineTest, CaptureOfAThreadThatBlocksTheSignalGivesUpAfterTheWait) {
  std::promise<pid_t> tid;
  core::StopSignal release;
  std::thread blocker([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    tid.set_value(core::current_tid());
    release.wait();
  });
  const pid_t t = tid.get_future().get();
  void* frames[16];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detail::capture_thread(t, frames, 16, 50), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release.request_stop();
  blocker.join();
  // The late answer never lands in a later request.
  EXPECT_GT(detail::capture_thread(core::current_tid(), frames, 16, 50), 0);
}

TEST_F(StopDeadlineTest, BackstopEndsTheProcessWithStatusOneWhenTheWatchdogCannot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = dir_;
  EXPECT_EXIT(
      {
        ArmOptions o;
        o.deadline = 0.05;
        o.backstop = 0.05;
        o.log_dir = dir;
        // A watchdog that hangs in its exit: only the backstop can end the process.
        o.exit_fn = [](int) {
          core::StopSignal never;
          never.wait();
        };
        arm([](std::uint32_t, std::uint32_t) {}, std::move(o));
        core::StopSignal never;
        never.wait();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string log = read_all(dir / "stop_hang.log");
  EXPECT_THAT(log, HasSubstr("==== backstop"));
  EXPECT_THAT(log, HasSubstr("==== backstop end\n"));
}


// The hosts read SIGALRM as a stray signal (blocked in every thread, taken by
// the listener), so the backstop's own bound on its dump must not be a
// process-wide alarm. A thread stuck in dlopen holds the loader's lock, which
// the watchdog's and the backstop's symbol look-ups both wait for.
TEST_F(StopDeadlineTest, BackstopWhoseDumpHangsIsEndedByItsBoundBesideTheStraySignalReader) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer holds a signal until its thread next enters a call it intercepts, "
                  "and the backstop's thread is held in the loader's lock on purpose";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = dir_;
  const fs::path fifo = dir_ / "loader_holder.so";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        platform::ignore_stray_signals([](const platform::StraySignal&) {});
        platform::block_stop_signals();
        platform::StopSignalListener listener([](int) {});
        // The threads below belong to this block, which never leaves: the child ends by _exit,
        // the backstop's (1) or the guard's. Whatever happens, it ends: 7 says nothing else ended it.
        std::thread guard([] {
          std::this_thread::sleep_for(20s);
          ::_exit(7);
        });
        ArmOptions o;
        o.deadline = 0.3;
        o.backstop = 0.1;
        o.backstop_dump = 0.5;
        o.log_dir = dir;
        o.exit_fn = [](int) {
          core::StopSignal never;
          never.wait();
        };
        arm([](std::uint32_t, std::uint32_t) {}, std::move(o));
        // A thread's start waits for the loader's lock too: both are registered before it is taken.
        const auto registered = [] {
          int seen = 0;
          for (const auto& t : core::registered_threads()) seen += t.name.rfind("StopDeadline", 0) == 0 ? 1 : 0;
          return seen == 2;
        };
        while (!registered()) std::this_thread::sleep_for(1ms);
        // open() of a FIFO with no writer blocks, inside the loader's lock.
        std::thread loader_holder([fifo] { (void)::dlopen(fifo.c_str(), RTLD_NOW); });
        core::StopSignal never;
        never.wait();
      },
      ::testing::ExitedWithCode(1), "");
  const std::string log = read_all(dir / "stop_hang.log");
  EXPECT_THAT(log, HasSubstr("==== backstop: the stop deadline could not end the process"));
  // Cut short by the bound, not finished.
  EXPECT_THAT(log, Not(HasSubstr("==== backstop end")));
}

}  // namespace
}  // namespace talvenor::service::stop_deadline
