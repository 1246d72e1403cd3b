// The sampler against real processes: stress-ng copied as "logonui.exe",
// holding memory in several workers, measured through /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "logon/sessions/logonui_monitor.h"
#include "platform/process_stats.h"
#include "tests/fixtures/named_child.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon::logonui_monitor {
namespace {

constexpr const char* STRESS_NG = "/usr/bin/stress-ng";

// The machine's processes through /proc, listing only one process group's:
// other tests of the parallel suite run their own "logonui.exe" meanwhile.
class GroupOnly final : public platform::ProcessStats {
 public:
  GroupOnly(std::shared_ptr<platform::ProcessStats> inner, pid_t group) : inner_(std::move(inner)), group_(group) {}
  bool available() override { return inner_->available(); }
  std::vector<platform::ProcessEntry> list(const std::function<bool(std::string_view image)>& wanted) override {
    std::vector<platform::ProcessEntry> all = inner_->list(wanted);
    std::erase_if(all, [&](const platform::ProcessEntry& e) { return !e.pid || ::getpgid(*e.pid) != group_; });
    return all;
  }
  platform::ProcessMemory memory(int pid) override { return inner_->memory(pid); }
  double created_unix_s(int pid) override { return inner_->created_unix_s(pid); }
  std::optional<std::uint32_t> session_of(int pid) override { return inner_->session_of(pid); }
  std::optional<std::vector<std::uint8_t>> gdi_table(int pid, std::size_t bytes) override {
    return inner_->gdi_table(pid, bytes);
  }

 private:
  std::shared_ptr<platform::ProcessStats> inner_;
  pid_t group_;
};

// Waits until the report lists at least `count` processes whose private
// memory reached `min_private_mb`.
Json wait_for(LogonUiMonitor& monitor, int count, double min_private_mb) {
  Json report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    report = monitor.snapshot();
    int big = 0;
    for (const Json& row : report["procs"]) {
      if (row["private_mb"].is_number() && row["private_mb"].get<double>() >= min_private_mb) ++big;
    }
    if (report["count"].get<int>() >= count && big >= std::min(count, static_cast<int>(MAX_PROCS))) return report;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return report;
}

TEST(LogonUiMonitorReal, SamplesAndTracksTheExitOfRealProcesses) {
  if (::access(STRESS_NG, X_OK) != 0) GTEST_SKIP() << "stress-ng is not installed";
  testing::TempDir dir;
  // A parent and five workers (each behind a small supervising process)
  // sharing 64 MB, so about 12.8 MB a worker.
  testing::NamedChild stress(dir.path(), "logonui.exe", STRESS_NG,
                             {"--vm", "5", "--vm-bytes", "64M", "--vm-keep", "--timeout", "60", "--quiet"});
  LogonUiMonitor monitor(std::make_shared<GroupOnly>(platform::system_process_stats(), stress.pid()));
  const Json before = monitor.snapshot();
  ASSERT_FALSE(before.contains("error")) << before.dump();
  const Json report = wait_for(monitor, 6, 10.0);
  ASSERT_GE(report["count"].get<int>(), 6) << report.dump();
  ASSERT_EQ(report["procs"].size(), MAX_PROCS);
  for (const Json& row : report["procs"]) {
    EXPECT_GE(row["private_mb"].get<double>(), 10.0) << row.dump();
    EXPECT_GE(row["ws_mb"].get<double>(), 10.0) << row.dump();
    EXPECT_GE(row["threads"].get<int>(), 1);
    EXPECT_GE(row["handles"].get<int>(), 0);
    EXPECT_GE(row["uptime_s"].get<int>(), 0);
    EXPECT_FALSE(row.contains("gdi_objects"));
  }
  EXPECT_GE(report["max_private_mb"].get<double>(), 10.0);
  EXPECT_TRUE(report["max_gdi_objects"].is_null());

  stress.kill_group();
  ASSERT_TRUE(stress.wait_end(std::chrono::seconds(10)));
  Json after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    after = monitor.snapshot();
    if (after["count"].get<int>() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(after["count"].get<int>(), 0);
  ASSERT_TRUE(after.contains("last_exit")) << after.dump();
  EXPECT_GE(after["last_exit"]["private_mb"].get<double>(), 0.0);
}

}  // namespace
}  // namespace talvenor::logon::logonui_monitor
