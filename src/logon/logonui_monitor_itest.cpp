// The sampler against real processes: stress-ng copied as "logonui.exe",
// holding memory in several workers, measured through /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "logon/logonui_monitor.h"
#include "tests/fixtures/named_child.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon::logonui_monitor {
namespace {

constexpr const char* STRESS_NG = "/usr/bin/stress-ng";

// Waits until the report lists at least `count` processes whose private
// memory reached `min_private_mb`.
Json wait_for(LogonUiMonitor& monitor, int count, double min_private_mb) {
  // When the 20 s run out, the last report is returned as it is, so the caller's assertions fail
  // with its contents.
  Json report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    report = monitor.snapshot();
    int big = 0;
    for (const Json& row : report["procs"]) {
      if (row["private_mb"].is_number() && row["private_mb"].get<double>() >= min_private_mb) ++big;
    }
    // The count covers all matching processes but the rows stop at MAX_PROCS, so no more than that
    // many big rows can be asked for.
    if (report["count"].get<int>() >= count && big >= std::min(count, static_cast<int>(MAX_PROCS))) return report;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return report;
}

TEST(LogonUiMonitorReal, SamplesAndTracksTheExitOfRealProcesses) {
  if (::access(STRESS_NG, X_OK) != 0) GTEST_SKIP() << "stress-ng is not installed";
  testing::TempDir dir;
  LogonUiMonitor monitor(platform::system_process_stats());
  const Json before = monitor.snapshot();
  ASSERT_FALSE(before.contains("error")) << before.dump();
  // Processes of this name may already be running, so later counts are compared with this number
  // and not with zero.
  const int others = before["count"].get<int>();

  // A parent and five workers (each behind a small supervising process)
  // sharing 64 MB, so about 12.8 MB a worker.
  testing::NamedChild stress(dir.path(), "logonui.exe", STRESS_NG,
                             {"--vm", "5", "--vm-bytes", "64M", "--vm-keep", "--timeout", "60", "--quiet"});
  // Six stands for the parent and the five workers. The 10 MB threshold lies below the 12.8 MB
  // share of each worker, so the wait ends once enough of them have filled their memory.
  const Json report = wait_for(monitor, others + 6, 10.0);
  ASSERT_GE(report["count"].get<int>(), others + 6) << report.dump();
  ASSERT_EQ(report["procs"].size(), MAX_PROCS);
  // Each listed row must reach 10 MB, so a small supervising process in place of a worker would
  // fail here.
  for (const Json& row : report["procs"]) {
    EXPECT_GE(row["private_mb"].get<double>(), 10.0) << row.dump();
    EXPECT_GE(row["ws_mb"].get<double>(), 10.0) << row.dump();
    EXPECT_GE(row["threads"].get<int>(), 1);
    EXPECT_GE(row["handles"].get<int>(), 0);
    EXPECT_GE(row["uptime_s"].get<int>(), 0);
    EXPECT_FALSE(row.contains("gdi_objects"));
  }
  EXPECT_GE(report["max_private_mb"].get<double>(), 10.0);
  // With no GDI figure in the rows, the maximum is null and not 0.
  EXPECT_TRUE(report["max_gdi_objects"].is_null());

  stress.kill_group();
  ASSERT_TRUE(stress.wait_end(std::chrono::seconds(10)));
  Json after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The same monitor goes on sampling, since it has seen these processes alive and can report
  // their exit. Polling allows for processes that take a moment to leave the process list.
  do {
    after = monitor.snapshot();
    if (after["count"].get<int>() <= others) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_LE(after["count"].get<int>(), others);
  ASSERT_TRUE(after.contains("last_exit")) << after.dump();
  EXPECT_GE(after["last_exit"]["private_mb"].get<double>(), 0.0);
}

}  // namespace
}  // namespace talvenor::logon::logonui_monitor
