#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/processes_fake.h"
#include "tests/fixtures/named_child.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::platform {
namespace {

using namespace std::chrono_literals;

// Longer than comm's 15 bytes; no other test runs a process of this name.
constexpr const char* LONG_NAME = "TalvenorProcessLayerProbe.exe";

TEST(ProcStatParse, FieldsAfterTheLastParenthesis) {
  // 52 fields; field 9 (flags) and field 22 (start time) carry the values.
  auto stat_line = [](const std::string& comm, const std::string& flags, const std::string& start) {
    std::string s = "1234 (" + comm + ") S 1 1234 1234 0 -1 " + flags + " 10 0 0 0 1 2 0 0 20 0 1 0 " +
                    start + " 1000 200 18446744073709551615\n";
    return s;
  };
  struct Case {
    std::string text;
    std::uint64_t start;
    bool kernel;
  };
  const Case cases[] = {
      {stat_line("sleep", "4194304", "987654"), 987654, false},
      {stat_line("a) S 9 9 (b", "4194304", "42"), 42, false},  // name with ") " inside
      {stat_line("kthreadd", "2129984", "0"), 0, true},         // PF_KTHREAD set
      {stat_line("x y", "0", "18446744073709551615"), 18446744073709551615ull, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProcStat st = parse_proc_stat(c.text);
    EXPECT_EQ(st.start_ticks, c.start);
    EXPECT_EQ(st.kernel_thread, c.kernel);
  }
}

TEST(ProcStatParse, RejectsBrokenText) {
  for (std::string text : {std::string(""), std::string("1234 sleep S 1"), std::string("1 (a) S 1 2 3"),
                           std::string("1 (a) S 1 1 1 0 -1 x 0 0 0 0 0 0 0 0 0 0 1 0 5"),
                           std::string("1 (a) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 0 0 1 0 -5")}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_proc_stat(text), ProcessError);
  }
}

TEST(ProcessNames, ExecutableAndCommTexts) {
  struct Case {
    std::string target;
    std::string name;
  } cases[] = {
      {"/usr/bin/sleep", "sleep"},
      {"/var/lib/Windows/System32/TalvenorProcessLayerProbe.exe", LONG_NAME},
      {"/tmp/d/TalvenorProcessLayerProbe.exe (deleted)", LONG_NAME},
      {"/tmp/d/a b", "a b"},
      {"plain", "plain"},
      {"/", ""},
      {" (deleted)", " (deleted)"},
  };
  for (const auto& c : cases) EXPECT_EQ(executable_name(c.target), c.name) << c.target;
  EXPECT_EQ(comm_name("TalvenorProcess\n"), "TalvenorProcess");
  EXPECT_EQ(comm_name("kworker/0:1"), "kworker/0:1");
}

TEST(ProcProcesses, ListsAndNamesARunningChildByItsWholeExecutableName) {
  testing::TempDir dir("procs");
  testing::NamedChild child(dir.path(), LONG_NAME);
  ProcProcesses procs;
  std::vector<int> pids = procs.pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());

  std::optional<ProcessInfo> info = procs.inspect(child.pid());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, child.pid());
  EXPECT_EQ(info->name, LONG_NAME);  // more than comm's 15 bytes
  EXPECT_FALSE(info->name_is_fallback());
  EXPECT_FALSE(info->kernel_thread);
  std::optional<ProcessInfo> self = procs.inspect(::getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(info->start_ticks, 0u);
  EXPECT_GE(info->start_ticks, self->start_ticks);  // started after this test binary
}

TEST(ProcProcesses, KillChecksNameAndStartTimeOnTheSignalledProcess) {
  testing::TempDir dir("procs");
  testing::NamedChild child(dir.path(), LONG_NAME);
  ProcProcesses procs;
  std::optional<ProcessInfo> info = procs.inspect(child.pid());
  ASSERT_TRUE(info);

  // Wrong name (also a case variant), or a start time of an earlier holder of
  // the pid: nothing is signalled.
  EXPECT_EQ(procs.kill(child.pid(), "talvenorprocesslayerprobe.exe", FallbackNames::Refuse, std::nullopt),
            KillOutcome::NameMismatch);
  EXPECT_EQ(procs.kill(child.pid(), "TalvenorProcess", FallbackNames::Accept, std::nullopt),
            KillOutcome::NameMismatch);
  EXPECT_EQ(procs.kill(child.pid(), LONG_NAME, FallbackNames::Refuse, info->start_ticks + 1), KillOutcome::Gone);
  EXPECT_FALSE(child.wait_end(20ms));

  EXPECT_EQ(procs.kill(child.pid(), LONG_NAME, FallbackNames::Refuse, info->start_ticks), KillOutcome::Killed);
  pid_t pid = child.pid();
  EXPECT_EQ(child.wait_end(5s), SIGKILL);

  // Reaped: the pid no longer names a process.
  EXPECT_FALSE(procs.inspect(pid));
  EXPECT_EQ(procs.kill(pid, LONG_NAME, FallbackNames::Accept, std::nullopt), KillOutcome::Gone);
}

TEST(ProcProcesses, AnEndedUnreapedChildHasOnlyItsMarkedShortName) {
  testing::TempDir dir("procs");
  testing::NamedChild child(dir.path(), LONG_NAME);
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  // Wait until it is a zombie (its exe link is gone) without reaping it.
  std::optional<ProcessInfo> info;
  for (int i = 0; i < 2500; ++i) {
    info = ProcProcesses().inspect(child.pid());
    if (info && info->name_is_fallback()) break;
    ::usleep(2000);
  }
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->name_is_fallback());
  EXPECT_EQ(info->name, std::string(LONG_NAME).substr(0, 15));
  ProcProcesses procs;
  EXPECT_EQ(procs.kill(child.pid(), info->name, FallbackNames::Refuse, std::nullopt), KillOutcome::NameMismatch);
}

TEST(ProcProcesses, KernelThreadsAreMarkedAndNamedByFallback) {
  ProcProcesses procs;
  std::optional<ProcessInfo> kthread;
  for (int pid : procs.pids()) {
    std::optional<ProcessInfo> info = procs.inspect(pid);
    if (info && info->kernel_thread) {
      kthread = info;
      break;
    }
  }
  if (!kthread) GTEST_SKIP() << "no kernel thread visible in this pid namespace";
  EXPECT_TRUE(kthread->name_is_fallback());
  EXPECT_FALSE(kthread->name.empty());
  EXPECT_LE(kthread->name.size(), 15u);
  EXPECT_EQ(procs.kill(kthread->pid, kthread->name, FallbackNames::Refuse, std::nullopt),
            KillOutcome::NameMismatch);
}

TEST(ProcProcesses, MissingProcFolderIsUnavailableAndUnknownPidsAreGone) {
  testing::TempDir dir("procs");
  ProcProcesses missing((dir.path() / "none").string());
  try {
    missing.pids();
    ADD_FAILURE() << "listing a missing folder succeeded";
  } catch (const ProcessesUnavailable& e) {
    EXPECT_EQ(e.error(), ENOENT);
  }
  ProcProcesses procs;
  EXPECT_FALSE(procs.inspect(0));
  EXPECT_FALSE(procs.inspect(-5));
  EXPECT_FALSE(procs.inspect(0x3FFFFFFF));
  EXPECT_EQ(procs.kill(0x3FFFFFFF, "x", FallbackNames::Accept, std::nullopt), KillOutcome::Gone);
}

TEST(FakeProcesses, ListsInspectsAndKillsLikeTheRealLayer) {
  FakeProcesses fake;
  fake.put({10, "a.exe", ProcessNameSource::Executable, 5, false});
  fake.put({11, "kworker/0:1", ProcessNameSource::Comm, 1, true});
  fake.put({12, "a.exe", ProcessNameSource::Executable, 7, false});
  EXPECT_EQ(fake.pids(), (std::vector<int>{10, 11, 12}));
  EXPECT_EQ(fake.kill(11, "kworker/0:1", FallbackNames::Refuse), KillOutcome::NameMismatch);
  EXPECT_EQ(fake.kill(12, "a.exe", FallbackNames::Refuse, 6), KillOutcome::Gone);
  EXPECT_EQ(fake.kill(12, "A.exe", FallbackNames::Refuse), KillOutcome::NameMismatch);
  fake.fail_kill(10, EPERM);
  EXPECT_THROW(fake.kill(10, "a.exe", FallbackNames::Refuse), ProcessError);
  EXPECT_EQ(fake.kill(12, "a.exe", FallbackNames::Refuse, 7), KillOutcome::Killed);
  EXPECT_EQ(fake.killed(), (std::vector<int>{12}));
  EXPECT_FALSE(fake.inspect(12));
  fake.set_unavailable(true);
  EXPECT_THROW(fake.pids(), ProcessesUnavailable);
}

TEST(ProcessRunning, LiveExitedAndReapedProcesses) {
  EXPECT_TRUE(process_running(::getpid()));
  EXPECT_FALSE(process_running(0));
  EXPECT_FALSE(process_running(-1));
  EXPECT_FALSE(process_running(std::int64_t{1} << 40));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Exited but not yet reaped counts as ended.
  for (int i = 0; i < 200 && process_running(child); ++i) ::usleep(5000);
  EXPECT_FALSE(process_running(child));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(process_running(child));
}

}  // namespace
}  // namespace talvenor::platform
