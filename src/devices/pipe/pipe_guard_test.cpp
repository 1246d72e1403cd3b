/*
 * Checks the squatter guard against real sockets: a python3 child, or the test process itself,
 * holds the pipe's name while FirstInstance and identify_pipe_server are asked who serves it.
 * Events come back through a reporter that appends to a locked list, log lines through a capture
 * on the guard's logger. A fake clock moves the 600 s report limit without real waiting. What was
 * last reported is kept outside FirstInstance, so a direct report_squatter call meets the limit
 * that a guard's failed() has set.
 */
#include "devices/pipe/pipe_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "platform/pipe.h"
#include "platform/processes.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::devices::pipe_guard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pp = platform::pipe;

class PipeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_reporter([this](const Json& r) {
      std::lock_guard lock(mu);
      records.push_back(r);
    });
  }
  void TearDown() override {
    // The reporter is process-wide and its lambda captures this fixture, so it must be gone before
    // the fixture is.
    set_reporter(nullptr);
    // With the initial -1, kill() would signal every process it may reach.
    if (squatter > 0) {
      ::kill(squatter, SIGKILL);
      // Signal 0 sends nothing and only asks whether the pid still exists; the wait ends after
      // about 1 s at the latest.
      for (int i = 0; i < 500 && ::kill(squatter, 0) == 0; ++i) std::this_thread::sleep_for(2ms);
    }
  }
  std::string pipe_path() const { return (dir.path() / "guarded_pipe").string(); }
  // A python3 listener holding the pipe's name.
  void start_squatter() {
    squatter = core::launch_detached(
        {"python3", "-c",
         "import socket,sys,time\n"
         "s=socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
         "s.bind(sys.argv[1]); s.listen(4)\n"
         "while True:\n"
         "    c,_=s.accept(); c.close()\n",
         pipe_path()});
    // The child binds in its own time, so a test going on at once could find no server; this polls
    // for up to about 5 s.
    for (int i = 0; i < 2500 && pp::server_identity(pipe_path()).status != pp::ServerIdentity::Status::Found; ++i)
      std::this_thread::sleep_for(2ms);
  }
  // Returns a copy made under the lock, so a test can read it while the reporter may still append.
  std::vector<Json> got() {
    std::lock_guard lock(mu);
    return records;
  }

  talvenor::testing::TempDir dir{"pipe-guard"};
  core::FakeClock clock;
  core::logging::ScopedCapture cap{std::string(LOGGER)};
  std::mutex mu;
  std::vector<Json> records;
  pid_t squatter = -1;
};

TEST_F(PipeGuardTest, FlagsAskForTheFirstInstanceOnlyWithoutOwnInstances) {
  struct Case {
    std::function<int()> counter;
    int flags;
  };
  // An empty counter and one that throws both count as no instances, so the flag is still asked
  // for; any positive number gives 0.
  const std::vector<Case> cases = {
      {nullptr, FILE_FLAG_FIRST_PIPE_INSTANCE},
      {[] { return 0; }, FILE_FLAG_FIRST_PIPE_INSTANCE},
      {[]() -> int { throw std::runtime_error("counter broke"); }, FILE_FLAG_FIRST_PIPE_INSTANCE},
      {[] { return 1; }, 0},
      {[] { return 7; }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstInstance(pipe_path(), "control", c.counter).flags(), c.flags);
}

TEST_F(PipeGuardTest, OnlyARefusedFirstInstanceBindIsExamined) {
  // A live squatter holds the name here, so the silence below comes from the error and flags
  // alone: a bind without the flag, a busy pipe, and another error code.
  FirstInstance g(pipe_path(), "control", nullptr, &clock);
  start_squatter();
  EXPECT_FALSE(g.failed(ERROR_ACCESS_DENIED, 0));
  EXPECT_FALSE(g.failed(ERROR_PIPE_BUSY, FILE_FLAG_FIRST_PIPE_INSTANCE));
  EXPECT_FALSE(g.failed(2, FILE_FLAG_FIRST_PIPE_INSTANCE));
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_TRUE(got().empty());
}

TEST_F(PipeGuardTest, OwnProcessHoldingTheNameSkipsTheFlagOnce) {
  // The listener lives in the test process, so the server found is the guard's own pid: not
  // foreign, not logged, not reported.
  auto own = pp::Listener::bind(pipe_path(), pp::parse_sddl("D:P(A;;GA;;;SY)"));
  FirstInstance g(pipe_path(), "control", nullptr, &clock);
  EXPECT_FALSE(g.failed(ERROR_ACCESS_DENIED, g.flags()));
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_TRUE(got().empty());
  // The failure above armed a single skip. This call uses it up, and the next one asks for the
  // first instance again.
  EXPECT_EQ(g.flags(), 0);
  EXPECT_EQ(g.flags(), FILE_FLAG_FIRST_PIPE_INSTANCE);
}

TEST_F(PipeGuardTest, ForeignSquatterIsIdentifiedLoggedAndReportedOncePerInterval) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  start_squatter();
  FirstInstance g(pipe_path(), "control", [] { return 0; }, &clock);
  EXPECT_TRUE(g.failed(ERROR_ACCESS_DENIED, g.flags()));
  auto events = got();
  ASSERT_EQ(events.size(), 1u);
  const Json& r = events[0];
  EXPECT_EQ(r["change"], "PIPE_SQUATTED");
  EXPECT_EQ(r["pipe"], pipe_path());
  EXPECT_EQ(r["pipe_role"], "control");
  EXPECT_EQ(r["server_pid"], squatter);
  // The proc link is resolved to the real binary, which can differ from the python3 name that was
  // launched.
  EXPECT_EQ(r["server_image"], fs::canonical("/proc/" + std::to_string(squatter) + "/exe").string());
  // Root's account text, so the child has to run with uid 0 for this to match.
  EXPECT_EQ(r["server_account"], "NT AUTHORITY\\SYSTEM (S-1-5-18)");
  EXPECT_EQ(r["message"], "Another process holds the agent's control pipe " + pipe_path() + ": pid " +
                              std::to_string(squatter) + ", image " + r["server_image"].get<std::string>() +
                              ", account NT AUTHORITY\\SYSTEM (S-1-5-18). The agent cannot serve it; whatever "
                              "talks to that pipe talks to this process.");
  // Five seconds on: logged again, not reported.
  clock.advance(5s);
  EXPECT_TRUE(g.failed(ERROR_ACCESS_DENIED, g.flags()));
  EXPECT_EQ(got().size(), 1u);
  const std::string line = "pipe_squatted pipe=" + pipe_path() + " pid=" + std::to_string(squatter);
  const auto msgs = cap.messages();
  // Both failures so far, at 0 s and at 5 s, wrote a line starting this way, though only the first
  // reached the reporter.
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.find(line) == 0; }), 2);
  // 5 + 595 = 600 s since the first report, which is no longer less than the interval, so the
  // event goes out again.
  clock.advance(595s);
  EXPECT_TRUE(g.failed(ERROR_ACCESS_DENIED, g.flags()));
  EXPECT_EQ(got().size(), 2u);
}

// A listener whose backlog is full answers a probe with EAGAIN: busy. The
// guard pauses 1000 ms and probes once more; the second answer counts.
TEST_F(PipeGuardTest, BusyListenerIsProbedAgainAfterOneSecond) {
  if (!core::find_program("python3")) GTEST_SKIP() << "python3 not installed";
  const fs::path go = dir.path() / "go";
  // The child listens at once but accepts nothing until the go file exists, which keeps the
  // backlog full for as long as the test wants.
  squatter = core::launch_detached(
      {"python3", "-c",
       "import os,socket,sys,time\n"
       "s=socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
       "s.bind(sys.argv[1]); s.listen(0)\n"
       "while not os.path.exists(sys.argv[2]): time.sleep(0.005)\n"
       "while True:\n"
       "    c,_=s.accept(); c.close()\n",
       pipe_path(), go.string()});
  // Fill the backlog with connections nobody accepts yet.
  std::vector<int> held;
  // Gives the connected descriptor, or the negated errno. The socket must be non-blocking:
  // otherwise connect() would wait on a full backlog instead of failing with EAGAIN.
  const auto connect_once = [&]() -> int {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", pipe_path().c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return -e;
  };
  // Connects until EAGAIN shows the backlog is full, without relying on how many connections fit.
  // Successful ones stay open in held; other errors are retried after 2 ms.
  for (int i = 0; i < 2500; ++i) {
    const int r = connect_once();
    if (r >= 0) held.push_back(r);
    if (r == -EAGAIN) break;
    if (r < 0) std::this_thread::sleep_for(2ms);  // not bound yet
  }
  ASSERT_FALSE(held.empty());
  ASSERT_EQ(pp::server_identity(pipe_path()).status, pp::ServerIdentity::Status::Busy);

  // Still busy after the pause: nothing is known.
  core::FakeSleeper still(clock);
  const Json unknown = identify_pipe_server(pipe_path(), Environment{.sleeper = &still});
  EXPECT_EQ(unknown, (Json{{"pid", nullptr}, {"image", nullptr}, {"account", nullptr}}));
  ASSERT_EQ(still.sleeps().size(), 1u);
  EXPECT_EQ(still.sleeps()[0], std::chrono::duration_cast<core::Clock::Duration>(1000ms));

  // The listener drains its backlog during the pause: the second probe finds it.
  struct Draining final : core::Sleeper {
    // Runs in place of the pause, so the change happens exactly between the two probes.
    std::function<void()> during;
    std::vector<core::Clock::Duration> asked;
    bool sleep_for(core::Clock::Duration d) override {
      asked.push_back(d);
      during();
      return false;
    }
    using core::Sleeper::sleep_for;
  } draining;
  draining.during = [&] {
    std::ofstream{go};
    // A closed peer makes the socket readable, so once every poll returns, the child has accepted
    // and closed all held connections and the backlog has room for the second probe.
    for (const int fd : held) {  // each accepted and closed by the listener
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
    }
  };
  const Json found = identify_pipe_server(pipe_path(), Environment{.sleeper = &draining});
  EXPECT_EQ(draining.asked.size(), 1u);
  EXPECT_EQ(found["pid"], squatter);
  EXPECT_EQ(found["image"], fs::canonical("/proc/" + std::to_string(squatter) + "/exe").string());
  for (const int fd : held) ::close(fd);
}

// Nobody listens on the name, yet error 5 on a first-instance bind is enough for failed() to be
// true. Unknown fields are null in the event, "?" in its message and None in the log.
TEST_F(PipeGuardTest, VanishedSquatterIsReportedWithUnknownFields) {
  FirstInstance g(pipe_path(), "credential provider", nullptr, &clock);
  EXPECT_TRUE(g.failed(ERROR_ACCESS_DENIED, FILE_FLAG_FIRST_PIPE_INSTANCE));
  const auto events = got();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]["server_pid"].is_null());
  EXPECT_TRUE(events[0]["server_image"].is_null());
  EXPECT_TRUE(events[0]["server_account"].is_null());
  EXPECT_NE(events[0]["message"].get<std::string>().find(": pid ?, image ?, account ?."), std::string::npos);
  EXPECT_TRUE(cap.contains("pipe=" + pipe_path() + " pid=None image=None account=None"));
}

TEST_F(PipeGuardTest, FailingReporterIsLoggedAndTheSquatterStillCounts) {
  // Replaces the fixture's reporter. Its exception must not leave failed(), which still returns
  // true.
  set_reporter([](const Json&) { throw std::runtime_error("pipeline gone"); });
  FirstInstance g(pipe_path() + "-r", "control", nullptr, &clock);
  EXPECT_TRUE(g.failed(ERROR_ACCESS_DENIED, FILE_FLAG_FIRST_PIPE_INSTANCE));
  EXPECT_TRUE(cap.contains("pipe_squatted: report not delivered"));
  // The time was stored before the call: the next report waits its turn.
  EXPECT_FALSE(report_squatter(pipe_path() + "-r", "control", Json{{"pid", nullptr}, {"image", nullptr}}, clock));
}

TEST_F(PipeGuardTest, KeysTellPidsAndImagesApart) {
  const std::string p = pipe_path() + "-keys";
  EXPECT_TRUE(report_squatter(p, "control", {{"pid", 10}, {"image", "/a"}, {"account", nullptr}}, clock));
  // The account is not part of the key, so the same pid and image with another account is held
  // back. A new image or a new pid alone makes a new key.
  EXPECT_FALSE(report_squatter(p, "control", {{"pid", 10}, {"image", "/a"}, {"account", "x"}}, clock));
  EXPECT_TRUE(report_squatter(p, "control", {{"pid", 10}, {"image", "/b"}, {"account", nullptr}}, clock));
  EXPECT_TRUE(report_squatter(p, "control", {{"pid", 11}, {"image", "/a"}, {"account", nullptr}}, clock));
  // Pid 0 and an empty image read as unknown in the message, just as null does.
  EXPECT_EQ(squatted_record(p, "control", {{"pid", 0}, {"image", ""}, {"account", nullptr}})["message"],
            "Another process holds the agent's control pipe " + p +
                ": pid ?, image ?, account ?. The agent cannot serve it; whatever talks to that pipe talks to this "
                "process.");
}

TEST_F(PipeGuardTest, AccountAndImageFromAProcTree) {
  const fs::path proc = dir.path() / "proc";
  // An empty status or a missing exe leaves that entry out; the link targets need not exist, since
  // only the link's text matters.
  auto make = [&](int pid, const std::string& status, const std::optional<std::string>& exe) {
    fs::create_directories(proc / std::to_string(pid));
    if (!status.empty()) std::ofstream(proc / std::to_string(pid) / "status") << status;
    if (exe) fs::create_symlink(*exe, proc / std::to_string(pid) / "exe");
  };
  make(1, "Name:\tinit\nUid:\t0\t0\t0\t0\n", "/sbin/init");
  // The Uid line lists real, effective, saved and filesystem ids: here the real one is 1000 and
  // the effective one 1, which the account must follow.
  make(2, "Name:\td\nUid:\t1000\t1\t1\t1\n", "/usr/bin/with\nnewline");
  // 1 + 1100 = 1101 characters, past the limit of 1023.
  make(3, "Name:\tx\nUid:\t54321\t54321\t54321\t54321\n", "/" + std::string(1100, 'l'));
  make(4, "", std::nullopt);
  // 1 + 1022 = 1023 characters, the longest path still returned.
  make(5, "Name:\tx\n", "/" + std::string(1022, 'k'));
  const Environment env{.proc = proc, .computer_name = [] { return std::string("PC-1"); }};
  EXPECT_EQ(_account_of(1, env), "NT AUTHORITY\\SYSTEM (S-1-5-18)");
  // Needs a passwd entry that names uid 1 daemon.
  EXPECT_EQ(_account_of(2, env), "PC-1\\daemon (S-1-22-1-1)");  // the effective uid
  EXPECT_EQ(_account_of(3, env), "S-1-22-1-54321");              // no passwd entry
  EXPECT_TRUE(_account_of(4, env).is_null());                    // vanished
  EXPECT_TRUE(_account_of(5, env).is_null());                    // no Uid line
  EXPECT_EQ(platform::image_path(1, proc), "/sbin/init");
  EXPECT_EQ(platform::image_path(2, proc), "/usr/bin/with\nnewline");
  EXPECT_EQ(platform::image_path(3, proc), std::nullopt);  // over 1023 characters
  EXPECT_EQ(platform::image_path(4, proc), std::nullopt);
  EXPECT_EQ(platform::image_path(5, proc)->size(), 1023u);
  EXPECT_EQ(platform::image_path(0, proc), std::nullopt);
}

}  // namespace
}  // namespace talvenor::devices::pipe_guard
