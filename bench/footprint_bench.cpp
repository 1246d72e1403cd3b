// Resident footprint of the shipped `TalvenorDurerService debug` at rest, every
// subsystem running and no console reachable, beside a bare mosquitto started
// in the same run as the anchor. Prints the ratio and a table of where the
// agent's resident memory goes, by mapping. The idle time defaults to 20 s;
// TALVENOR_FOOTPRINT_IDLE_SEC changes it. The service runs in a sandbox of its
// own (bench/service_sandbox.h); a second run holds its HTTPS port first.
// The same for the second host's program, and for the test executable on the
// simulated machine: with no hardware, and with one v2 bridge holding two
// badges (the difference is what the devices cost, the simulation's own code
// and threads included; the first against the shipped figure is the test
// executable's own code). Each kind of mapping also shows how much of it other
// processes map too (shared libraries' pages, which cost the machine nothing more
// for this process), and the proportional share (Pss) beside the resident figure.
#include <benchmark/benchmark.h>

#include "bench/service_sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path build_binary(const std::string& name) {
  // bench programs live in <build>/bench/; the services in <build>/.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / name;
}

// What is measured: a program of the build, its arguments, and a scenario of the
// simulated machine (JSON; none for the shipped programs).
struct Subject {
  std::string binary;
  std::string label;
  std::string scenario;
  double goal;
};

fs::path mosquitto_binary() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

// Resident kB per kind of mapping, read from /proc/<pid>/smaps.
struct Footprint {
  long total_kb = 0;
  // Proportional share: a page mapped by n processes counts 1/n.
  long pss_kb = 0;
  int threads = 0;
  std::map<std::string, long> by_kind;
  // Of each kind's resident pages, those other processes map too (libraries' pages most).
  std::map<std::string, long> shared_by_kind;
  long largest_anon_kb = 0;
  // Of the anonymous memory: the threads' stacks (a mapping right above its guard page).
  int stacks = 0;
  long stacks_kb = 0;
};

std::string kind_of(const std::string& name, const std::string& perms, const fs::path& exe) {
  if (name == "[heap]") return "heap (brk)";
  if (name.rfind("[stack", 0) == 0) return "main stack";
  if (!name.empty() && name[0] == '[') return "kernel ([vdso] etc.)";
  if (name.empty()) return "anonymous (arenas, thread stacks, mmap)";
  const bool exec = perms.find('x') != std::string::npos;
  if (name == exe.string()) return exec ? "executable text" : "executable data";
  return exec ? "shared library text" : "shared library data";
}

Footprint read_footprint(pid_t pid, const fs::path& exe) {
  Footprint f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, kind;
  bool anon = false, stack = false;
  // The previous mapping, for the guard page below a thread's stack.
  unsigned long prev_end = 0;
  bool prev_guard = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A mapping's header starts "start-end perms …"; its fields start "Name:".
    const std::string first_token = line.substr(0, line.find(' '));
    const bool header = first_token.find('-') != std::string::npos && first_token.back() != ':';
    if (header) {
      std::istringstream h(line);
      std::string range, perms, offset, dev, inode, name;
      h >> range >> perms >> offset >> dev >> inode;
      std::getline(h, name);
      const auto first = name.find_first_not_of(' ');
      name = first == std::string::npos ? "" : name.substr(first);
      kind = kind_of(name, perms, exe);
      anon = name.empty();
      const unsigned long start = std::strtoul(range.c_str(), nullptr, 16);
      const unsigned long end = std::strtoul(range.c_str() + range.find('-') + 1, nullptr, 16);
      stack = anon && perms.rfind("rw", 0) == 0 && prev_guard && prev_end == start;
      if (stack) ++f.stacks;
      prev_guard = anon && perms.rfind("---", 0) == 0 && end - start <= 64 * 1024;
      prev_end = end;
      continue;
    }
    if (line.rfind("Pss:", 0) == 0) f.pss_kb += std::strtol(line.c_str() + 4, nullptr, 10);
    if (line.rfind("Shared_Clean:", 0) == 0 || line.rfind("Shared_Dirty:", 0) == 0) {
      f.shared_by_kind[kind] += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    if (line.rfind("Rss:", 0) == 0) {
      const long kb = std::strtol(line.c_str() + 4, nullptr, 10);
      f.by_kind[kind] += kb;
      f.total_kb += kb;
      if (anon && kb > f.largest_anon_kb) f.largest_anon_kb = kb;
      if (stack) f.stacks_kb += kb;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
  }
  return f;
}

// Memory of the process's own making: the heap, anonymous mappings (arenas, thread stacks)
// and the main stack.
long anonymous_kb(const Footprint& f) {
  long kb = 0;
  for (const auto& [kind, value] : f.by_kind) {
    if (kind == "heap (brk)" || kind == "main stack" || kind.rfind("anonymous", 0) == 0) kb += value;
  }
  return kb;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Running still; when it ended, `status` says how.
bool alive(pid_t pid, int* status = nullptr) {
  int st = 0;
  const bool running = ::waitpid(pid, &st, WNOHANG) == 0;
  if (status != nullptr) *status = st;
  return running;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGINT);
  for (int i = 0; i < 100 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (alive(pid)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A listener on `port` (loopback) for as long as it lives: another program
// holding the local HTTPS service's port.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

void footprint_at_rest(benchmark::State& state, const Subject& subject, bool port_held) {
  const fs::path exe = build_binary(subject.binary);
  const fs::path mosq = mosquitto_binary();
  if (!fs::exists(exe) || mosq.empty()) {
    state.SkipWithError((subject.binary + " or mosquitto is missing").c_str());
    return;
  }
  const char* idle_env = std::getenv("TALVENOR_FOOTPRINT_IDLE_SEC");
  const int idle_sec = idle_env ? std::max(1, std::atoi(idle_env)) : 20;
  const fs::path dir = fs::temp_directory_path() / ("talvenor_footprint_bench_" + std::to_string(::getpid()));
  std::string why;
  talvenor::bench::Env env = talvenor::bench::service_sandbox_env(dir, why);
  if (env.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<PortHolder> holder;
  if (port_held) {
    for (const auto& [k, v] : env) {
      if (k == "DURER_PORT") holder = std::make_unique<PortHolder>(std::atoi(v.c_str()));
    }
    if (!holder || !holder->ok()) {
      fs::remove_all(dir);
      state.SkipWithError("cannot hold the service's port");
      return;
    }
  }
  if (!subject.scenario.empty()) {
    std::ofstream(dir / "scenario.json") << subject.scenario;
    env.emplace_back("TALVENOR_TEST_SCENARIO", (dir / "scenario.json").string());
  }
  {
    // A bare broker on a loopback port of its own, nothing persisted.
    std::ofstream conf(dir / "mosquitto.conf");
    conf << "listener " << talvenor::bench::free_loopback_port()
         << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
  }
  Footprint agent, broker;
  for (auto _ : state) {
    const pid_t a = spawn({exe.string(), "debug"}, env);
    const pid_t m = spawn({mosq.string(), "-c", (dir / "mosquitto.conf").string()}, {});
    std::this_thread::sleep_for(std::chrono::seconds(idle_sec));
    int agent_status = 0, broker_status = 0;
    const bool agent_up = alive(a, &agent_status);
    const bool broker_up = alive(m, &broker_status);
    const bool both = agent_up && broker_up;
    if (both) {
      agent = read_footprint(a, exe);
      broker = read_footprint(m, mosq);
    }
    stop(a);
    stop(m);
    if (!both) {
      const std::string why = !agent_up ? "the agent ended before the measurement (status " +
                                              std::to_string(agent_status) + ")"
                                        : "mosquitto ended before the measurement (status " +
                                              std::to_string(broker_status) + ")";
      state.SkipWithError(why.c_str());
      break;
    }
  }
  fs::remove_all(dir);
  if (broker.total_kb <= 0) return;
  const double ratio = static_cast<double>(agent.total_kb) / static_cast<double>(broker.total_kb);
  state.counters["agent_rss_kB"] = static_cast<double>(agent.total_kb);
  state.counters["mosquitto_rss_kB"] = static_cast<double>(broker.total_kb);
  state.counters["ratio"] = ratio;
  state.counters["agent_threads"] = agent.threads;
  state.counters["agent_anonymous_kB"] = static_cast<double>(anonymous_kb(agent));
  state.counters["agent_stacks_kB"] = static_cast<double>(agent.stacks_kb);
  state.counters["agent_pss_kB"] = static_cast<double>(agent.pss_kb);
  state.counters["mosquitto_pss_kB"] = static_cast<double>(broker.pss_kb);
  std::printf("footprint of %s after %d s at rest%s: agent %ld kB, mosquitto %ld kB, ratio %.2fx (goal <= %.1fx), "
              "%d threads; anonymous and heap %ld kB, %.2fx mosquitto (goal <= 1.5x)\n",
              subject.label.c_str(), idle_sec, port_held ? " (service port held by another listener)" : "",
              agent.total_kb, broker.total_kb, ratio, subject.goal, agent.threads, anonymous_kb(agent),
              static_cast<double>(anonymous_kb(agent)) / static_cast<double>(broker.total_kb));
  std::printf("  proportional share (Pss): agent %ld kB, mosquitto %ld kB, %.2fx\n", agent.pss_kb, broker.pss_kb,
              broker.pss_kb > 0 ? static_cast<double>(agent.pss_kb) / static_cast<double>(broker.pss_kb) : 0.0);
  std::printf("  %-42s %10s %10s\n", "where the agent's resident memory is", "kB", "shared kB");
  for (const auto& [kind, kb] : agent.by_kind) {
    std::printf("  %-42s %10ld %10ld\n", kind.c_str(), kb, agent.shared_by_kind[kind]);
  }
  std::printf("  %-42s %10ld\n", "largest single anonymous mapping", agent.largest_anon_kb);
  std::printf("  %-42s %10ld (%d stacks)\n", "of the anonymous: threads' stacks", agent.stacks_kb, agent.stacks);
}

const Subject kShipped{"TalvenorDurerService", "TalvenorDurerService debug", "", 2.5};
const Subject kSecondHost{"TalvenorDurerServiceV2", "TalvenorDurerServiceV2 debug", "", 2.5};
const Subject kSimulatedEmpty{"TalvenorDurerServiceTestHooks", "TalvenorDurerServiceTestHooks debug, no hardware",
                              "{}", 2.5};
const Subject kSimulatedBridge{
    "TalvenorDurerServiceTestHooks", "TalvenorDurerServiceTestHooks debug, one v2 bridge and two badges",
    R"({"bridges": [{"serial": "BR0001", "generation": 2, "firmware": "1.4.20",
                     "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"},
                                {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02", "name": "Bob"}]}]})",
    3.0};

void BM_FootprintAtRestVersusMosquitto(benchmark::State& state) { footprint_at_rest(state, kShipped, false); }
BENCHMARK(BM_FootprintAtRestVersusMosquitto)->Iterations(1)->Unit(benchmark::kSecond);

// The same with the local HTTPS service's port already taken: it cannot bind.
void BM_FootprintAtRestPortHeld(benchmark::State& state) { footprint_at_rest(state, kShipped, true); }
BENCHMARK(BM_FootprintAtRestPortHeld)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FootprintSecondHostAtRest(benchmark::State& state) { footprint_at_rest(state, kSecondHost, false); }
BENCHMARK(BM_FootprintSecondHostAtRest)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FootprintSimulatedMachineEmpty(benchmark::State& state) { footprint_at_rest(state, kSimulatedEmpty, false); }
BENCHMARK(BM_FootprintSimulatedMachineEmpty)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FootprintSimulatedBridgeAndTwoBadges(benchmark::State& state) {
  footprint_at_rest(state, kSimulatedBridge, false);
}
BENCHMARK(BM_FootprintSimulatedBridgeAndTwoBadges)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
