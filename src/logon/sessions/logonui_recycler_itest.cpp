// The recycler against real processes: the name check and the kill of
// `_terminate`, and a whole recycle of an over-grown stress-ng worker
// running as "logonui.exe".
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "logon/sessions/logonui_monitor.h"
#include "logon/sessions/logonui_recycler.h"
#include "tests/fixtures/named_child.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon::logonui_recycler {
namespace {

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(LogonUiRecyclerReal, TerminateEndsOnlyALogonScreen) {
  testing::TempDir dir;
  testing::NamedChild screen(dir.path(), "LogonUI.exe");
  testing::NamedChild other(dir.path(), "logonui.exe.old");
  EXPECT_FALSE(_terminate(other.pid()));
  EXPECT_TRUE(other.running());
  EXPECT_TRUE(_terminate(screen.pid()));
  EXPECT_EQ(screen.wait_end(std::chrono::seconds(5)), SIGKILL);

  core::logging::ScopedCapture cap("talvenor_durer.logonui_recycler");
  EXPECT_FALSE(_terminate(screen.pid()));  // reaped: no such process
  EXPECT_TRUE(cap.contains("logonui_recycle: could not end pid " + std::to_string(screen.pid()) + ": "));
}

TEST(LogonUiRecyclerReal, RecyclesAnOvergrownWorker) {
  if (::access("/usr/bin/stress-ng", X_OK) != 0) GTEST_SKIP() << "stress-ng is not installed";
  testing::TempDir dir;
  testing::NamedChild stress(dir.path(), "logonui.exe", "/usr/bin/stress-ng",
                             {"--vm", "1", "--vm-bytes", "256M", "--vm-keep", "--timeout", "60", "--quiet"});
  logonui_monitor::LogonUiMonitor monitor(platform::system_process_stats());
  // Wait until the worker holds its memory.
  std::int64_t worker = 0;
  Json session = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && worker == 0) {
    const Json report = monitor.snapshot();
    for (const Json& row : report["procs"]) {
      if (row["private_mb"].is_number() && row["private_mb"].get<double>() >= 240.0) {
        worker = row["pid"].get<std::int64_t>();
        session = row["session"];
      }
    }
    if (worker == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(worker, 0) << monitor.snapshot().dump();

  core::FakeClock clock;
  std::vector<Json> events;
  View view;
  view.logon_screen_quiet_for = [] { return std::optional<double>(3600.0); };
  view.add_event = [&](const Json& e, const std::string&, const Json&, const Json&) { events.push_back(e); };
  Collaborators c;
  c.snapshot = [&] { return monitor.snapshot(); };
  // The console's session is the one the sampler reports for the worker.
  c.console = [&]() -> std::optional<Json> { return Json{{"session_id", session}, {"state", "locked"}}; };
  c.config = [] { return load_config(Json{{"logonui_recycle", {{"max_private_mb", 200}}}}); };
  c.bridge_exclusive_active = [] { return false; };
  c.clock = &clock;
  LogonUiRecycler recycler(view, c);
  EXPECT_EQ(recycler.tick(), "confirming");
  clock.advance(std::chrono::seconds(60));
  ASSERT_EQ(recycler.tick(), "recycled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["service_info"]["logonui"]["recycled"]["pid"], worker);
  for (int i = 0; i < 500 && alive(static_cast<pid_t>(worker)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Killed: gone, or a zombie until its parent reaps it.
  const Json after = monitor.snapshot();
  for (const Json& row : after["procs"]) EXPECT_NE(row["pid"], worker) << after.dump();
}

}  // namespace
}  // namespace talvenor::logon::logonui_recycler
