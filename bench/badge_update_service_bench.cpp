// USB badge updater: one status write (atomic, serialised) against a bare
// write and rename of the same bytes; the flashing tool's standard-error
// reader against cat through a pipe; the best-package search over 500 rows
// against the same search in python3.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "badge/firmware/badge_hardware.h"
#include "badge/firmware/badge_update_database.h"
#include "badge/firmware/badge_update_service.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/process.h"
#include "tests/fixtures/scratch.h"

namespace {
using namespace talvenor;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Times the badge updater's work and, beside it, a plainer way to do the same. The reader and
// search inputs are built once, on the first call of data_dir, in a static temporary folder: a
// progress log for the two pipe benchmarks and a JSON table for the two searches, so both halves
// of a pair read the same file. The two status benchmarks write to scratch folders of their own.
// The Python search gives its figure through a counter, because its loop time also includes
// starting the interpreter.
const talvenor::testing::TempDir& data_dir() {
  static talvenor::testing::TempDir dir("badge_update_bench");
  static bool made = [] {
    std::string out;
    // The size is tested only between sweeps from 0 to 100, so the log ends on a whole line and
    // passes 10 MiB by less than one sweep. A sweep is 101 lines and 2920 bytes; 3592 of them make
    // 10488640 bytes.
    while (out.size() < 10u * 1024 * 1024) {
      for (int p = 0; p <= 100; ++p) out += "[########------------]   " + std::to_string(p) + "%\n";
    }
    dir.write("stderr.txt", out);
    json rows = json::array();
    for (int i = 0; i < 500; ++i) {
      // The columns repeat with different periods, so one hw_version meets many app_versions.
      // hw_version 202 falls where i % 5 == 2, which is 100 of the 500 rows.
      rows.push_back({{"filepath", "app-" + std::to_string(i) + ".zip"},
                      {"hw_version", 200 + i % 5},
                      {"app_version", "1." + std::to_string(i % 40) + "." + std::to_string(i % 7)},
                      {"sd_version", "7." + std::to_string(i % 3) + ".0"},
                      {"bl_version", i % 6}});
    }
    dir.write("firmware_database.json", rows.dump(4));
    return true;
  }();
  (void)made;
  return dir;
}

// There is no destructor to put the levels back: once BM_StatusWrite has built its static
// instance, benchmarks that run later in the process keep these levels too.
struct Quiet {
  Quiet() {
    core::logging::root_logger().set_level(core::logging::CRITICAL + 1);
    core::logging::get_logger(badge::SERVICE_LOGGER).set_level(core::logging::CRITICAL + 1);
  }
};

void BM_StatusWrite(benchmark::State& state) {
  static Quiet quiet;
  talvenor::testing::TempDir dir("badge_status_bench");
  // The options carry raw pointers to the clock and the sleeper, so both are declared before the
  // service and are destroyed after it.
  core::FakeClock clock;
  core::FakeSleeper sleeper(clock);
  badge::ServiceOptions o;
  o.ipc_dir = dir.path();
  o.clock = &clock;
  o.sleeper = &sleeper;
  o.make_hardware = [&] { return std::make_unique<badge::MockBadgeHardware>(false, &sleeper); };
  badge::BadgeUpdateService service("https://fw.invalid/", std::move(o));
  for (auto _ : state) service.update_status(std::nullopt, "Updating firmware... 42%", 42);
}
BENCHMARK(BM_StatusWrite)->Unit(benchmark::kMicrosecond);

void BM_BareWriteAndRename(benchmark::State& state) {
  talvenor::testing::TempDir dir("badge_status_bare");
  // Formatted once, outside the loop, so this side pays only for the file system calls.
  const std::string text =
      R"({"timestamp": 1700000000.123456, "message": "Updating firmware... 42%", "state": "updating", "progress": 42})";
  // Both names lie in one folder, which keeps the rename within one file system, where it replaces
  // the target in a single step.
  const fs::path tmp = dir.path() / "status.json.tmp", target = dir.path() / "status.json";
  for (auto _ : state) {
    // The rename took the temporary name away, so each pass creates a new file here instead of
    // truncating the last one.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    ::rename(tmp.c_str(), target.c_str());
  }
}
BENCHMARK(BM_BareWriteAndRename)->Unit(benchmark::kMicrosecond);

void BM_StderrReader(benchmark::State& state) {
  const std::string file = (data_dir().path() / "stderr.txt").string();
  std::size_t lines = 0;
  for (auto _ : state) {
    // With sh -c, the argument after the command string becomes $0, so the path needs no quoting
    // into the script. exec lets cat take the shell's place, leaving one child to wait for.
    int rc = badge::run_tool_streaming_stderr({"/bin/sh", "-c", "exec cat \"$0\" >&2", file},
                                              [&](const std::string& l) {
                                                ++lines;
                                                benchmark::DoNotOptimize(badge::progress_of(l));
                                              });
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10 * 1024 * 1024);
}
BENCHMARK(BM_StderrReader)->Unit(benchmark::kMillisecond);

void BM_CatThroughAPipe(benchmark::State& state) {
  const std::string file = (data_dir().path() / "stderr.txt").string();
  for (auto _ : state) {
    core::ProcessOptions o;
    std::size_t bytes = 0;
    o.on_output = [&](std::string_view chunk) { bytes += chunk.size(); };
    auto r = core::run_process({"cat", file}, o);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(r.exit_code);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10 * 1024 * 1024);
}
BENCHMARK(BM_CatThroughAPipe)->Unit(benchmark::kMillisecond);

// Standard output (the search's lines) goes to /dev/null while timing, in
// both programs.
void BM_SearchBestFirmware500(benchmark::State& state) {
  // Parsed and loaded before timing, from the same file that the Python search reads.
  const auto rows = json::parse(std::ifstream(data_dir().path() / "firmware_database.json"));
  const auto db = badge::FirmwareDatabase::from_dict(rows);
  badge::FirmwareSearch s;
  // By the rules of the Python search, 48 of the 100 rows for 202 are newer than 1.20.0, and the
  // best is row 237 with app_version 1.37.6.
  s.hw_version = 202;
  s.app_version = "1.20.0";
  s.sd_version = "0.0.0";
  // Text already buffered must leave before descriptor 1 is redirected, or it would end up in
  // /dev/null.
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  for (auto _ : state) benchmark::DoNotOptimize(db.search_best_firmware(s));
  // Flushed while descriptor 1 still points at /dev/null; after the restore, the search's buffered
  // lines would appear on the real output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
}
BENCHMARK(BM_SearchBestFirmware500)->Unit(benchmark::kMicrosecond);

// A row without sd_version passes the sd filter, while one without app_version fails the app
// filter. Only the last print reaches the real output: the mean microseconds of 2000 searches,
// with loading left out.
constexpr const char* kPythonSearch = R"PY(
import json, sys, time
rows = json.load(open(sys.argv[1]))
def tup(v):
    if v is None: return None
    if isinstance(v, int): return (v,)
    try: return tuple(int(p) for p in str(v).split("."))
    except Exception as e:
        print("Error while decoding version string %s: %s" % (v, e)); return None
def applicable(hw, sd, app):
    hw, sd, app = tup(hw), tup(sd), tup(app)
    print("Searching for appl FW hw_version=%r sd_version=%r app_version=%r bl_version=None bl_only=False no_bl=False" % (hw, sd, app))
    out = []
    for r in rows:
        if tup(r.get("hw_version")) != hw: continue
        if sd is not None and r.get("sd_version") is not None and not tup(r["sd_version"]) > sd: continue
        if app is not None and (r.get("app_version") is None or not tup(r["app_version"]) > app): continue
        out.append(r)
    print("Candidates: %s" % out)
    return out
def best(hw, sd, app):
    print("Searching for best FW hw_version=%r sd_version=%r app_version=%r bl_version=None bl_only=False no_bl=False" % (hw, sd, app))
    c = applicable(hw, sd, app)
    key = lambda r: (tup(r.get("app_version")) or (0, 0, 0), tup(r.get("bl_version")) or (0,), tup(r.get("sd_version")) or (0, 0, 0))
    return max(c, key=key) if c else None
n = 2000
real = sys.stdout
sys.stdout = open("/dev/null", "w")
t = time.perf_counter()
for _ in range(n): best(202, "0.0.0", "1.20.0")
dt = time.perf_counter() - t
sys.stdout = real
print("%.3f" % (dt / n * 1e6))
)PY";

void BM_SearchBestFirmware500_Python(benchmark::State& state) {
  const std::string file = (data_dir().path() / "firmware_database.json").string();
  double us = 0;
  for (auto _ : state) {
    auto r = core::run_process({"python3", "-c", kPythonSearch, file});
    // std::stod throws if the output does not begin with a number, for example when the script
    // printed nothing.
    us = std::stod(r.output);
  }
  state.counters["python_us_per_search"] = us;
}
// One iteration is enough, since the script does its own 2000 repetitions.
BENCHMARK(BM_SearchBestFirmware500_Python)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
