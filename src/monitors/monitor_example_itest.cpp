// The example monitor's program as a user runs it: under coreutils timeout,
// with bad options, and its memory figure against procps ps.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "core/process.h"

namespace talvenor::monitors::monitor_example {
namespace {

using namespace std::chrono_literals;

// Counts overlapping matches too, because the search goes on one character after each hit: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto i = text.find(part); i != std::string::npos; i = text.find(part, i + 1)) ++n;
  return n;
}

TEST(ExampleMonitorProgram, RunsUntilInterruptedAndExitsCleanly) {
  // timeout sends SIGINT after 2 s. With --preserve-status it returns the program's own status
  // instead of its usual 124, so the 0 checked below comes from the monitor's own way out.
  const auto r = core::run_process(
      {"timeout", "--preserve-status", "-s", "INT", "2", EXAMPLE_MONITOR_BINARY, "--interval", "0.2", "--jitter", "0"},
      20s);
  const std::string& out = r.output;
  EXPECT_EQ(r.returncode(), 0) << out;
  EXPECT_NE(out.find(" - talvenor_durer.monitor_example - INFO - Starting ExampleMonitor (interval=0.20s, "
                     "jitter=0.00s)"),
            std::string::npos)
      << out;
  // About ten updates in two seconds, the first two at once.
  EXPECT_GE(count_of(out, "Event: EXAMPLE_TICK tick="), 5u) << out;
  EXPECT_NE(out.find("Event: EXAMPLE_TICK tick=2 cpu="), std::string::npos);
  const char* order[] = {"CTRL-C received, stopping ExampleMonitor...", "ExampleMonitor.stop() called",
                         "ExampleMonitor stopped", "ExampleMonitor exited"};
  // Each search starts where the previous line was found, so the four lines must appear in this
  // order, not merely somewhere in the output.
  std::size_t at = 0;
  for (const char* line : order) {
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
  EXPECT_EQ(count_of(out, "State: "), 0u);  // not verbose
  // Stopped at once: no three-second wait for the flag.
  EXPECT_LT(r.elapsed, 3500ms);
}

TEST(ExampleMonitorProgram, RefusedOptionsAndVerbose) {
  // "1e" and "0.2s" begin like numbers; they check that the whole argument must convert, not just
  // its start.
  for (const char* bad : {"x", "1e", "0.2s"}) {
    const auto r = core::run_process({EXAMPLE_MONITOR_BINARY, "--interval", bad}, 20s);
    EXPECT_EQ(r.returncode(), 2) << bad;
    EXPECT_NE(r.output.find("--interval"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("talvenor_example_monitor: error: "), std::string::npos) << r.output;
  }
  const auto unknown = core::run_process({EXAMPLE_MONITOR_BINARY, "--bogus"}, 20s);
  EXPECT_EQ(unknown.returncode(), 2);

  // One second is enough here because the first update is sent without waiting for the interval;
  // the lines checked are those of tick 1.
  const auto v = core::run_process(
      {"timeout", "--preserve-status", "-s", "INT", "1", EXAMPLE_MONITOR_BINARY, "--interval", "0.2", "--verbose"}, 20s);
  EXPECT_EQ(v.returncode(), 0) << v.output;
  EXPECT_NE(v.output.find(" - DEBUG - State: {'example': {'tick': 1, "), std::string::npos) << v.output;
  EXPECT_NE(v.output.find(" - DEBUG - Event: {'change': 'EXAMPLE_TICK', 'tick': 1, "), std::string::npos);
}

// The memory figure of an update against ps's resident size read right after it.
TEST(ExampleMonitorProgram, MemoryFigureMatchesPs) {
  std::string seen;
  std::optional<int> pid;
  std::optional<double> rss_mb, tick_mb;
  bool interrupted = false;
  core::ProcessOptions o;
  o.timeout = 30s;
  // Output comes in pieces that may end in the middle of a line, so each is appended to `seen` and
  // the whole text searched again. Both patterns end in a newline, which keeps a half-received
  // process id or figure from being taken.
  o.on_output = [&](std::string_view chunk) {
    seen.append(chunk);
    if (!pid) {
      static const std::regex pid_line("PID=([0-9]+)\n");
      std::smatch m;
      if (std::regex_search(seen, m, pid_line)) pid = std::stoi(m[1]);
    }
    if (!pid || interrupted) return;
    // The third update's line: the process has settled.
    static const std::regex tick_line(R"(tick=3 cpu=[^ ]*% mem=([0-9.]+)MB\n)");
    std::smatch m;
    if (!std::regex_search(seen, m, tick_line)) return;
    tick_mb = std::stod(m[1]);
    // ps runs inside the callback, before the signal is sent, so the process is still alive to be
    // measured. It reports KiB; dividing by 1024 gives the monitor's unit, for example 8192
    // becomes 8.0.
    const auto ps = core::run_process({"ps", "-o", "rss=", "-p", std::to_string(*pid)}, 10s);
    if (ps.ok()) rss_mb = std::strtod(ps.output.c_str(), nullptr) / 1024.0;
    // Set even when ps failed: the monitor is still interrupted once, the run ends, and the
    // missing figure is reported by the assertion on `rss_mb` rather than by a timeout.
    interrupted = true;
    ::kill(*pid, SIGINT);
  };
  // The shell prints its own process id and exec then replaces it with the monitor under the same
  // id. Without exec, ps would measure the shell and SIGINT would go to it.
  const std::string cmd = std::string("echo PID=$$; exec ") + EXAMPLE_MONITOR_BINARY + " --interval 0.2 --jitter 0";
  const auto r = core::run_process({"sh", "-c", cmd}, o);
  ASSERT_TRUE(tick_mb && rss_mb) << seen;
  EXPECT_NEAR(*tick_mb, *rss_mb, *rss_mb * 0.10) << seen;
  EXPECT_EQ(r.returncode(), 0) << seen;
  EXPECT_NE(seen.find("ExampleMonitor exited"), std::string::npos);
}

}  // namespace
}  // namespace talvenor::monitors::monitor_example
