// Each shipped host started, after a clean stop, on a data folder whose disk
// is full: it stays up, says once that its database cannot be written (the
// file, its folder and the free space), serves the console what needs no
// write, and once space returns brings the database up to date and stores
// and uploads again, with no restart. The full disk is a small tmpfs over
// the sandbox's program-data folder in a mount namespace of the program's
// own; the test frees space through /proc/<pid>/root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/process.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/sandboxed_agent.h"
#include "tests/fixtures/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using talvenor::testing::ConsoleStub;
using talvenor::testing::eventually;
using Route = ConsoleStub::Route;

// TALVENOR_MEASURED_SERVICE(_V2) name other builds of the programs to
// measure (the Release ones, or older ones).
fs::path program(const char* env, const char* name) {
  const char* other = std::getenv(env);
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(TALVENOR_BINARY_DIR) / name;
}

// Why a program cannot be run over a tmpfs of the test's own here; empty when it can.
std::string namespace_refused() {
  if (::geteuid() != 0) return "mounting a tmpfs over the data folder needs root";
  talvenor::core::ProcessOptions o;
  o.timeout = 10s;
  const auto r = talvenor::core::run_process({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"}, o);
  if (r.timed_out || r.exit_code != 0) return "no private mount namespace with a tmpfs here: " + r.output;
  return {};
}

// Runs `target` as it is; with TALVENOR_TEST_FULL_FOLDER set, in a mount
// namespace of its own where that folder is a small tmpfs holding what the
// folder held and a file filling the rest. Its databases are closed last
// first, as a clean stop leaves them: no write-ahead log or index beside them
// that a first open at the full disk need not make. It becomes the program
// (exec throughout), so a signal to it reaches the program.
fs::path on_full_folder(const fs::path& dir, const fs::path& target) {
  const fs::path script = dir / ("full-" + target.filename().string());
  std::ofstream(script)
      << "#!/bin/sh\n"
      << "[ -n \"$TALVENOR_TEST_FULL_FOLDER\" ] || exec '" << target.string() << "' \"$@\"\n"
      << "exec unshare -m --propagation private sh -ec '\n"
      << "  d=\"$0\"\n"
      << "  for db in $(find \"$d\" -name \"*.db\"); do python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute(\\\"PRAGMA schema_version\\\"); c.close()\" \"$db\"; done\n"
      << "  keep=\"$d.kept\"; rm -rf \"$keep\"; mkdir -p \"$keep\"; cp -a \"$d/.\" \"$keep/\"\n"
      << "  mount -t tmpfs -o size=32m,mode=0755 tmpfs \"$d\"\n"
      << "  cp -a \"$keep/.\" \"$d/\"; rm -rf \"$keep\"\n"
      << "  dd if=/dev/zero of=\"$d/filler\" bs=64k 2>/dev/null || true\n"
      << "  exec \"$@\"' \"$TALVENOR_TEST_FULL_FOLDER\" '" << target.string() << "' \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool alive(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(FullDataFolder, EachHostStaysUpSaysItOnceAndIsWholeOnceSpaceReturns) {
  struct Case {
    fs::path program;
    const char* unwritable;  // said once at the start on the full disk
    const char* writable;    // said once space has returned
    bool stores_by_itself;   // stores and uploads a row every minute (the first host's heartbeat)
  };
  const Case cases[] = {
      {program("TALVENOR_MEASURED_SERVICE", "TalvenorDurerService"), "upgrade_db() failed: cannot ",
       "The database can be written again", true},
      {program("TALVENOR_MEASURED_SERVICE_V2", "TalvenorDurerServiceV2"), "db_store_unwritable", "db_store_writable_again",
       false},
  };
  if (const std::string why = namespace_refused(); !why.empty()) GTEST_SKIP() << why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.filename().string());
    ASSERT_TRUE(fs::exists(c.program)) << c.program;
    ConsoleStub console;
    talvenor::testing::TempDir scripts("full-data-folder-bin");
    talvenor::testing::SandboxedAgent agent("full-data-folder", console, on_full_folder(scripts.path(), c.program),
                                            {"debug"});
    if (!agent.why_not().empty()) GTEST_SKIP() << agent.why_not();
    // Any request: the second host's events go to its own cloud-sync address, its enrollment here.
    const auto heard = [&] {
      std::size_t n = 0;
      for (const auto& [route, count] : console.request_counts()) n += count;
      return n;
    };

    // A first run makes the database; it stops cleanly.
    agent.start();
    ASSERT_TRUE(eventually([&] { return heard() > 0; }, 90s)) << agent.output();
    std::chrono::steady_clock::duration took{};
    ASSERT_EQ(agent.stop(SIGINT, 30s, took), 0) << agent.output();

    // The next starts on a full disk.
    const fs::path program_data = agent.dir() / "ProgramData";
    agent.set_env("TALVENOR_TEST_FULL_FOLDER", program_data.string());
    agent.start();
    const pid_t pid = agent.pid();
    ASSERT_TRUE(eventually([&] { return agent.says(c.unwritable) || !alive(pid); }, 60s)) << agent.output();
    ASSERT_TRUE(alive(pid)) << agent.output();
    const std::size_t heard_before = heard();
    // What needs no write goes on: the host still speaks with the console.
    EXPECT_TRUE(eventually([&] { return heard() > heard_before || !alive(pid); }, 90s)) << agent.output();
    ASSERT_TRUE(alive(pid)) << agent.output();
    EXPECT_FALSE(agent.says(c.writable)) << agent.output();

    // Space returns.
    const fs::path filler = fs::path("/proc") / std::to_string(pid) / "root" / program_data.relative_path() / "filler";
    ASSERT_TRUE(fs::exists(filler)) << filler;
    fs::remove(filler);
    const auto freed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return agent.says(c.writable) || !alive(pid); }, 90s)) << agent.output();
    EXPECT_TRUE(alive(pid)) << agent.output();
    const auto whole_after = std::chrono::steady_clock::now() - freed;
    // Whole: what it stores now goes to the console in its batches.
    if (c.stores_by_itself) {
      const std::size_t batches = console.request_count(Route::PushEvents);
      EXPECT_TRUE(eventually([&] { return console.request_count(Route::PushEvents) > batches || !alive(pid); }, 150s))
          << agent.output();
    }
    // For the closing figures: how long after space returned the database was whole and the
    // console had a batch.
    std::cout << c.program.filename().string() << ": database whole "
              << std::chrono::duration_cast<std::chrono::milliseconds>(whole_after).count() << " ms, console batch "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed).count()
              << " ms after space returned\n";
    EXPECT_EQ(agent.stop(SIGINT, 30s, took), 0) << agent.output();
    const std::string out = agent.output();
    EXPECT_EQ(count_of(out, c.unwritable), 1u) << out;
    EXPECT_NE(out.find("bytes free"), std::string::npos) << out;
    EXPECT_EQ(out.find("Traceback"), std::string::npos) << out;
  }
}

}  // namespace
