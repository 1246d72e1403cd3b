#include "platform/process_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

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

TEST(CpuUsage, ParsesTheAggregateLine) {
  using V = std::vector<std::uint64_t>;
  const struct {
    const char* text;
    std::optional<V> want;
  } cases[] = {
      {"cpu  10 2 30 400 5 6 7 8 9 1\ncpu0 1 1 1 1\n", V{10, 2, 30, 400, 5, 6, 7, 8, 9, 1}},
      {"intr 1\ncpu 1 2 3 4\n", V{1, 2, 3, 4}},  // an old kernel: four fields
      {"cpu0 1 2 3 4\n", std::nullopt},            // per-CPU lines only
      {"cpu 1 2 3\n", std::nullopt},
      {"cpu 1 2 x 4\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_times(c.text), c.want) << c.text;
}

TEST(CpuUsage, BusyShareBetweenSamples) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  const std::vector<std::uint64_t> a{100, 0, 100, 700, 100, 0, 0, 0, 0, 0};
  // +30 user, +10 system, +50 idle, +10 iowait; guest +20 is inside user's +30.
  const std::vector<std::uint64_t> b{130, 0, 110, 750, 110, 0, 0, 0, 20, 0};
  EXPECT_DOUBLE_EQ(cpu_percent_between(a, b), 40.0);
  EXPECT_DOUBLE_EQ(cpu_percent_between(a, a), 0.0);
  EXPECT_DOUBLE_EQ(cpu_percent_between(b, a), 0.0);  // counters went back
  // One decimal: 1 busy of 3.
  EXPECT_DOUBLE_EQ(cpu_percent_between({0, 0, 0, 0}, {1, 0, 0, 2}), 33.3);
}

TEST(CpuUsage, FirstCallIsZeroThenTheShareSinceTheLastCall) {
  const auto root = std::filesystem::temp_directory_path() / ("cpu_usage_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  const auto write = [&](const char* text) { std::ofstream(root / "stat") << text; };
  CpuUsage usage(root.string());
  EXPECT_THROW(usage.percent(), ProcessError);  // no stat file yet
  write("cpu  100 0 100 800 0 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(usage.percent(), 0.0);
  write("cpu  175 0 100 825 0 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(usage.percent(), 75.0);
  write("cpu  175 0 100 925 0 0 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(usage.percent(), 0.0);
  write("garbage\n");
  EXPECT_THROW(usage.percent(), ProcessError);
  std::filesystem::remove_all(root);

  const double live = system_cpu_percent();
  EXPECT_GE(live, 0.0);
  EXPECT_LE(live, 100.0);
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
