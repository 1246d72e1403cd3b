#include "platform/process_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

namespace talvenor::platform {
namespace {

TEST(ProcessStats, ParsesTheStatusLinesItNeeds) {
  const ProcStatus s = parse_proc_status(
      "Name:\tlogonui.exe\nThreads:\t12\nVmRSS:\t  2048 kB\nRssAnon:\t  1024 kB\nVmSwap:\t 512 kB\n"
      "Bogus\nVmHWM:\tjunk kB\n");
  EXPECT_EQ(s.threads, 12);
  EXPECT_EQ(s.vm_rss_kb, 2048u);
  EXPECT_EQ(s.rss_anon_kb, 1024u);
  EXPECT_EQ(s.vm_swap_kb, 512u);

  // A zombie's status has no memory lines; malformed numbers are skipped.
  const ProcStatus z = parse_proc_status("Name:\tx\nThreads:\tmany\nVmRSS:");
  EXPECT_FALSE(z.threads);
  EXPECT_FALSE(z.vm_rss_kb);
}

TEST(ProcessStats, ParsesTheBootTime) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"), 1765000000u);
  EXPECT_FALSE(parse_boot_time("cpu 1\n"));
  EXPECT_FALSE(parse_boot_time("btime x\n"));
}

TEST(ProcessStats, ReadsThisProcess) {
  ProcProcessStats stats;
  ASSERT_TRUE(stats.available());
  const int self = static_cast<int>(::getpid());
  const std::vector<ProcessEntry> all = stats.list([&](std::string_view) { return true; });
  const ProcessEntry* me = nullptr;
  for (const ProcessEntry& e : all) {
    if (e.pid == self) me = &e;
  }
  ASSERT_NE(me, nullptr);
  EXPECT_GE(me->threads.value_or(0), 1);
  EXPECT_GE(me->handles.value_or(0), 3);  // at least the standard streams
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(me->created_unix_s);
  EXPECT_LE(*me->created_unix_s, now + 1);
  EXPECT_GT(*me->created_unix_s, now - 3600);
  EXPECT_NEAR(stats.created_unix_s(self), *me->created_unix_s, 0.01);

  const ProcessMemory m = stats.memory(self);
  EXPECT_GT(m.working_set_bytes, 1024u * 1024u);
  ASSERT_TRUE(m.private_bytes);
  EXPECT_GT(*m.private_bytes, 0u);
  EXPECT_FALSE(stats.gdi_table(self, 64));

  // Only wanted processes are measured.
  const std::vector<ProcessEntry> named = stats.list([](std::string_view) { return false; });
  for (const ProcessEntry& e : named) {
    EXPECT_FALSE(e.threads);
    EXPECT_FALSE(e.created_unix_s);
  }
}

TEST(ProcessStats, MissingProcFolderIsUnavailable) {
  ProcProcessStats stats("/nonexistent-proc-root");
  EXPECT_FALSE(stats.available());
  EXPECT_THROW(stats.list([](std::string_view) { return true; }), ProcessesUnavailable);
  EXPECT_THROW(stats.memory(1), ProcessError);
}

}  // namespace
}  // namespace talvenor::platform
