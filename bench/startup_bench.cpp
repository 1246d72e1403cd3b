// Start-up of the shipped `TalvenorDurerService debug`: from the process start
// to the last supervised thread starting (before the fixed thread check, which
// is not timed). Also reports the resident size once the threads run. Everything
// stays under a temporary folder (bench/service_sandbox.h).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/service_sandbox.h"
#include "service/io_hardening.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path service_binary() {
  // bench programs live in <build>/bench/; the service in <build>/.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "TalvenorDurerService";
}

long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void BM_DebugStartupToThreadsRunning(benchmark::State& state) {
  const fs::path exe = service_binary();
  if (!fs::exists(exe)) {
    state.SkipWithError("TalvenorDurerService is not built");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("talvenor_startup_bench_" + std::to_string(::getpid()));
  std::string why;
  const talvenor::bench::Env env = talvenor::bench::service_sandbox_env(dir, why);
  if (env.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::string marker = "THREAD EnrollmentService: starting";
  long rss = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      ::execl(exe.c_str(), exe.c_str(), "debug", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    bool seen = false;
    while (!seen) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      seen = out.find(marker) != std::string::npos;
    }
    const auto t1 = Clock::now();
    rss = rss_kb(pid);
    ::kill(pid, SIGINT);
    char sink[4096];
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (!seen) {
      state.SkipWithError("the supervised threads never started");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["rss_kB"] = static_cast<double>(rss);
  fs::remove_all(dir);
}
BENCHMARK(BM_DebugStartupToThreadsRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The start-up step that loads the system trust store into the shared HTTPS
// context: the largest share of the figure above.
void BM_SharedHttpsContextCreation(benchmark::State& state) {
  for (auto _ : state) {
    talvenor::service::detail::reset_shared_https_context_for_tests();
    talvenor::service::harden_default_https_context();
    benchmark::DoNotOptimize(talvenor::service::shared_https_context());
  }
}
BENCHMARK(BM_SharedHttpsContextCreation)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
