// Provider log throughput: lines per second of CpLog (format, open, one
// append write, close, per line) from 1 and 8 threads, against write() of a
// line of the same length to a file held open, in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "provider/cp_log.h"

namespace fs = std::filesystem;

namespace {

// A scratch program-data folder for the whole run.
const fs::path& bench_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "cp-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("PROGRAMDATA", pattern.c_str(), 1);
    return fs::path(pattern);
  }();
  return root;
}

void BM_CpLogLine(benchmark::State& state) {
  bench_root();
  for (auto _ : state) {
    talvenor::provider::CpLog("GetCredentialCount: %lu tile(s), default %lu, user %ls", 3u, 0u, u"jdoe");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CpLogLine)->Threads(1)->Threads(8)->UseRealTime();

int raw_fd() {
  static const int fd = [] {
    const fs::path file = bench_root() / "raw_write.log";
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }();
  return fd;
}

void BM_RawWriteLine(benchmark::State& state) {
  // The same bytes a CpLog line carries: prefix, message, line feed.
  static const char line[] = "[12:34:56.789 PID=4242] GetCredentialCount: 3 tile(s), default 0, user jdoe\n";
  const int fd = raw_fd();
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line, sizeof line - 1));
  }
  state.SetItemsProcessed(state.iterations());
  // Keep the file from growing without bound across repetitions.
  if (state.thread_index() == 0) (void)::ftruncate(fd, 0);
}
BENCHMARK(BM_RawWriteLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
