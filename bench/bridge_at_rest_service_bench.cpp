// A bridge at rest in the shipped composition: the test executable with one simulated v2
// bridge, enrolled with a console stub and a broker of its own, twice side by side: once with
// a bridge_settings section in the console's settings and once without (then every settings
// question of the bridge callback goes to the console). Beside them a bare cycle process: two
// threads doing only the sleeps the advertisement monitor's threads must do (the read cycle's
// 0.05 s and 0.5 s, the maintenance thread's 1 s), nothing else.
//
// After TALVENOR_BENCH_REST_SETTLE seconds (default 30) it measures each process's threads
// (schedstat) over TALVENOR_BENCH_REST_WINDOW seconds (default 60), and prints in one run:
//   - the two advertisement-monitor threads' CPU a minute, without against with a section
//     (bound <= 2x), and each against the bare cycle's two threads;
//   - the whole process's CPU a minute, and its busiest threads;
//   - the console's settings GETs and the connections they came on;
//   - the service log's INFO lines (and all lines and bytes) a minute, and the hours of
//     history its rotated files (10 MiB, 5 backups) hold at that rate.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/agent_at_rest.h"
#include "bench/service_sandbox.h"
#include "core/logging.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Route = talvenor::testing::ConsoleStub::Route;
using talvenor::cloud::mqtt::testing::Mosquitto;

constexpr const char* kScenario = R"({"bridges": [{"serial": "D0C0FFEE0B01", "generation": 2, "firmware": "1.4.20"}]})";
constexpr double kBound = 2.0;

double env_seconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  const double s = v != nullptr ? std::atof(v) : 0.0;
  return s > 0 ? s : fallback;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Nanoseconds on a CPU of each live thread of `pid`, by thread id, with its name.
struct ThreadTime {
  std::string name;
  double ns = 0;
};
std::map<int, ThreadTime> thread_times(pid_t pid) {
  std::map<int, ThreadTime> out;
  std::error_code ec;
  const fs::path task = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : fs::directory_iterator(task, ec)) {
    const int tid = std::atoi(entry.path().filename().c_str());
    std::istringstream sched(read_file(entry.path() / "schedstat"));
    double ns = 0;
    if (!(sched >> ns)) continue;
    std::string name = read_file(entry.path() / "comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    out[tid] = {name, ns};
  }
  return out;
}

// CPU ms a minute by thread name over the window between two readings; threads born in the
// window count from zero.
std::map<std::string, double> per_minute_by_name(const std::map<int, ThreadTime>& before,
                                                 const std::map<int, ThreadTime>& after, double window_s) {
  std::map<std::string, double> out;
  for (const auto& [tid, t] : after) {
    const auto it = before.find(tid);
    const double used = t.ns - (it != before.end() ? it->second.ns : 0.0);
    out[t.name] += used / 1e6 * 60.0 / window_s;
  }
  return out;
}

double sum_prefixed(const std::map<std::string, double>& by_name, std::initializer_list<const char*> prefixes) {
  double sum = 0;
  for (const auto& [name, ms] : by_name) {
    for (const char* p : prefixes) {
      if (name.rfind(p, 0) == 0) {
        sum += ms;
        break;
      }
    }
  }
  return sum;
}

// Lines of the service log by level, and its size.
struct LogCount {
  long info = 0, lines = 0, bytes = 0;
};
LogCount count_log(const fs::path& log) {
  LogCount c;
  const std::string text = read_file(log);
  c.bytes = static_cast<long>(text.size());
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    ++c.lines;
    if (line.find(" - INFO - ") != std::string::npos) ++c.info;
  }
  return c;
}

// The service's log file under `dir` (its ProgramData).
fs::path find_service_log(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().filename() == "MyService.log") return entry.path();
  }
  return {};
}

// One agent with its own console and broker.
struct Agent {
  std::string label;
  fs::path dir;
  std::unique_ptr<talvenor::testing::ConsoleStub> console = std::make_unique<talvenor::testing::ConsoleStub>();
  std::unique_ptr<Mosquitto> broker = std::make_unique<Mosquitto>();
  pid_t pid = -1;

  ~Agent() {
    talvenor::bench::stop(pid);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Empty when started; else why not.
  std::string start(const fs::path& exe, const std::optional<nlohmann::json>& bridge_settings) {
    std::string why;
    talvenor::bench::Env env = talvenor::bench::service_sandbox_env(dir, why);
    if (env.empty()) return why;
    talvenor::bench::serve_console(*console, *broker, bridge_settings);
    std::map<std::string, std::string> agent_env;
    for (const auto& [k, v] : env) agent_env[k] = v;
    agent_env["TALVENOR_API_BASE_URL"] = console->base_url() + "/";
    agent_env["TALVENOR_CLOUD_SYNC_URL"] = console->base_url() + "/";
    agent_env["SSL_CERT_FILE"] = console->ca_file();
    agent_env["TALVENOR_TEST_TRUST_CA"] = console->ca_file();
    agent_env["DISPLAY"] = "";
    std::ofstream(dir / "scenario.json") << kScenario;
    agent_env["TALVENOR_TEST_SCENARIO"] = (dir / "scenario.json").string();
    pid = talvenor::testing::spawn_with_env({exe.string(), "debug"}, agent_env, dir / "agent.log");
    return pid > 0 ? "" : "cannot start " + exe.string();
  }
};

// The bare cycle: a child of this program with the two threads' sleeps and nothing else.
pid_t start_bare_cycle() {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only these two threads and the main one, which waits.
  std::thread read_cycle([] {
    ::pthread_setname_np(::pthread_self(), "bare-mon");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::thread maintenance([] {
    ::pthread_setname_np(::pthread_self(), "bare-maint");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  read_cycle.join();  // never: SIGINT ends the process
  ::_exit(0);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

void BM_BridgeAtRestWithAndWithoutSection(benchmark::State& state) {
  const fs::path exe = talvenor::bench::build_binary("TalvenorDurerServiceTestHooks");
  if (!fs::exists(exe) || !Mosquitto::available()) {
    state.SkipWithError("TalvenorDurerServiceTestHooks, mosquitto or its tools are missing");
    return;
  }
  const double settle_s = env_seconds("TALVENOR_BENCH_REST_SETTLE", 30);
  const double window_s = env_seconds("TALVENOR_BENCH_REST_WINDOW", 60);
  const fs::path root = fs::temp_directory_path() / ("talvenor_bridge_rest_bench_" + std::to_string(::getpid()));
  for (auto _ : state) {
    // Forked before this program has threads of its own (the consoles' and brokers').
    const pid_t bare = start_bare_cycle();
    struct Reap {
      pid_t pid;
      ~Reap() { talvenor::bench::stop(pid); }
    } reap_bare{bare};
    Agent with, without;
    with.label = "with a bridge_settings section";
    without.label = "without a section";
    with.dir = root / "with";
    without.dir = root / "without";
    // A section of one key, at the value the bridge service takes without one: the monitor
    // runs in both.
    const nlohmann::json section = {{"harvest_advertisements", true}};
    std::string why = with.start(exe, section);
    if (why.empty()) why = without.start(exe, std::nullopt);
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }

    const auto started = Clock::now();
    const auto still_up = [&] {
      for (Agent* a : {&with, &without}) {
        int st = 0;
        if (!talvenor::bench::alive(a->pid, &st)) {
          why = "the agent " + a->label + " ended (status " + std::to_string(st) + "); its output: " +
                (a->dir / "agent.log").string();
          return false;
        }
      }
      return true;
    };
    while (Clock::now() < started + std::chrono::duration<double>(settle_s)) {
      if (!still_up()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    struct Reading {
      std::map<int, ThreadTime> threads;
      std::size_t gets = 0, connections = 0;
      LogCount log;
    };
    const auto read_agent = [](const Agent& a) {
      return Reading{thread_times(a.pid), a.console->request_count(Route::Settings), a.console->connection_count(),
                     count_log(find_service_log(a.dir))};
    };
    const Reading with0 = read_agent(with), without0 = read_agent(without);
    const auto bare0 = thread_times(bare);
    const auto t0 = Clock::now();
    while (Clock::now() < t0 + std::chrono::duration<double>(window_s)) {
      if (!still_up()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    const Reading with1 = read_agent(with), without1 = read_agent(without);
    const auto bare1 = thread_times(bare);
    const double measured_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(measured_s);

    const auto w = per_minute_by_name(with0.threads, with1.threads, measured_s);
    const auto wo = per_minute_by_name(without0.threads, without1.threads, measured_s);
    const auto b = per_minute_by_name(bare0, bare1, measured_s);
    const double mon_with = sum_prefixed(w, {"adv-mon", "adv-maint"});
    const double mon_without = sum_prefixed(wo, {"adv-mon", "adv-maint"});
    const double mon_bare = sum_prefixed(b, {"bare-mon", "bare-maint"});
    double all_with = 0, all_without = 0;
    for (const auto& [n, ms] : w) all_with += ms;
    for (const auto& [n, ms] : wo) all_without += ms;
    const double per_min = 60.0 / measured_s;
    const double gets_with = static_cast<double>(with1.gets - with0.gets) * per_min;
    const double gets_without = static_cast<double>(without1.gets - without0.gets) * per_min;
    const double conns_without = static_cast<double>(without1.connections - without0.connections) * per_min;
    const double conns_with = static_cast<double>(with1.connections - with0.connections) * per_min;
    const double ratio_sections = ratio(mon_without, mon_with);

    std::printf("\none v2 bridge at rest, %.0f s after %.0f s of settling, side by side (CPU ms a minute)\n",
                measured_s, settle_s);
    std::printf("  %-46s %12s %12s %12s\n", "", "with section", "without", "bare cycle");
    std::printf("  %-46s %12.1f %12.1f %12.1f\n", "advertisement monitor's two threads", mon_with, mon_without,
                mon_bare);
    std::printf("  %-46s %12.1f %12.1f\n", "whole process", all_with, all_without);
    std::printf("  %-46s %12.1f %12.1f\n", "console settings GETs a minute", gets_with, gets_without);
    std::printf("  %-46s %12.1f %12.1f\n", "console connections opened a minute", conns_with, conns_without);
    std::printf("  monitor threads without a section: %.2fx with one (bound <= %.0fx) %s\n", ratio_sections, kBound,
                ratio_sections <= kBound ? "met" : "MISSED");
    std::printf("  monitor threads against the bare cycle: with %.1fx, without %.1fx\n", ratio(mon_with, mon_bare),
                ratio(mon_without, mon_bare));
    for (const auto& [agent, by_name] : {std::pair{"with", &w}, std::pair{"without", &wo}}) {
      std::vector<std::pair<double, std::string>> top;
      for (const auto& [n, ms] : *by_name) top.emplace_back(ms, n);
      std::sort(top.rbegin(), top.rend());
      std::printf("  busiest threads %-8s", agent);
      for (std::size_t i = 0; i < top.size() && i < 6; ++i) std::printf(" %s %.1f;", top[i].second.c_str(), top[i].first);
      std::printf("\n");
    }
    // The log at rest: the rotated files hold (1 + backups) x max bytes.
    const double history_bytes = static_cast<double>(talvenor::core::logging::ROTATING_MAX_BYTES) *
                                 (1 + talvenor::core::logging::ROTATING_BACKUP_COUNT);
    for (const auto& [label, key, r0, r1] : {std::tuple{"with section", "with", &with0, &with1},
                                             std::tuple{"without", "without", &without0, &without1}}) {
      const double info = static_cast<double>(r1->log.info - r0->log.info) * per_min;
      const double lines = static_cast<double>(r1->log.lines - r0->log.lines) * per_min;
      const double bytes = static_cast<double>(r1->log.bytes - r0->log.bytes) * per_min;
      const double hours = bytes > 0 ? history_bytes / (bytes * 60.0) : 0.0;
      std::printf("  log %-13s %6.0f INFO lines a minute (%6.0f lines, %7.0f bytes): %.1f MB a day; the rotated "
                  "log holds %.1f hours\n",
                  label, info, lines, bytes, bytes * 1440.0 / 1e6, hours);
      state.counters[std::string("info_lines_min_") + key] = info;
      state.counters[std::string("log_hours_") + key] = hours;
    }
    state.counters["monitor_ms_min_with"] = mon_with;
    state.counters["monitor_ms_min_without"] = mon_without;
    state.counters["monitor_ms_min_bare"] = mon_bare;
    state.counters["without_over_with"] = ratio_sections;
    state.counters["within"] = ratio_sections <= kBound ? 1 : 0;
    state.counters["gets_min_without"] = gets_without;
    state.counters["connections_min_without"] = conns_without;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_BridgeAtRestWithAndWithoutSection)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
