// What each program costs the machine at rest, beside a bare mosquitto started in the same
// run: its private memory (USS), anonymous memory, proportional share (Pss), resident memory,
// its executable's page cache (mincore over the file) and threads, at 30 s and after a long
// rest (--long_rest=SECONDS, 600 by default; 0 for a quick run that stops after the first
// minute and a half). Both run from private copies of their executables, written here and
// dropped from the page cache before the start, so no page of either is shared with another
// process (as on a PC with one agent) and the cache figure is what this run read; their
// libraries stay the system's. The agent is enrolled with the console stub, which names a
// broker of its own, so its uploads, settings fetches and MQTT connection succeed as on an
// enrolled PC. The goals are same-run ratios:
//   (a) anonymous memory <= 3x mosquitto's at 30 s, and after the long rest <= +10 % of its
//       own 30 s figure;
//   (b) the executable's page cache at rest <= 2x the part of it the process references in
//       the run's last minute (clear_refs, then Referenced in its smaps).
// The figures follow the soak's process sampler: smaps_rollup's Rss, Pss, Private_Clean +
// Private_Dirty and Anonymous, and the status's thread count. Where the memory is, by kind of
// mapping, is printed for the last sample. TALVENOR_FOOTPRINT_AGENT_WRAPPER runs the agent
// under a profiler (below).
#include <benchmark/benchmark.h>

#include "bench/agent_at_rest.h"
#include "bench/service_sandbox.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/spawn_with_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Route = talvenor::testing::ConsoleStub::Route;
using talvenor::bench::alive;
using talvenor::bench::build_binary;
using talvenor::bench::serve_console;
using talvenor::bench::stop;

// Seconds at rest of the last sample; 0: only the first one (30 s) and the minute after it.
int g_long_rest_sec = 600;
constexpr int kFirstSampleSec = 30;
constexpr int kReferencedWindowSec = 60;

fs::path mosquitto_binary() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

// What is measured: a program of the build, and a scenario of the simulated machine (JSON;
// none for the shipped programs).
struct Subject {
  std::string binary;
  std::string label;
  std::string scenario;
  // Another listener holds the local HTTPS service's port first: the service cannot bind it.
  bool port_held = false;
};

// A listener on a loopback `port` for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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

// A copy of `from` at `to` whose pages are not in the page cache: written, flushed (dirty
// pages cannot be dropped), then dropped.
bool copy_cold(const fs::path& from, const fs::path& to, std::string& why) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
    why = "cannot copy " + from.string() + ": " + ec.message();
    return false;
  }
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace, ec);
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open " + to.string();
    return false;
  }
  ::fsync(fd);
  const int rc = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  if (rc != 0) why = "posix_fadvise: " + std::string(std::strerror(rc));
  return rc == 0;
}

// kB of `file` in the page cache.
long page_cache_kb(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  long kb = -1;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const long page = ::sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> in_core(static_cast<std::size_t>((st.st_size + page - 1) / page));
      if (::mincore(map, static_cast<std::size_t>(st.st_size), in_core.data()) == 0) {
        kb = static_cast<long>(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; })) *
             (page / 1024);
      }
      ::munmap(map, static_cast<std::size_t>(st.st_size));
    }
  }
  ::close(fd);
  return kb;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long field_kb(const std::string& text, const std::string& field) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// One sample of a process, in kB (threads a count).
struct Sample {
  long rss = 0, pss = 0, uss = 0, anon = 0, cache = 0;
  int threads = 0;
  // The machine's free memory then: with little of it the kernel reclaims cached pages no one
  // maps, the executables' included, and the cache figures fall for a reason not theirs.
  long machine_free = 0;
  bool ok = false;
};

Sample sample(pid_t pid, const fs::path& exe) {
  Sample s;
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  const std::string roll = read_file(proc + "smaps_rollup");
  if (roll.empty()) return s;
  s.rss = field_kb(roll, "Rss");
  s.pss = field_kb(roll, "Pss");
  s.uss = field_kb(roll, "Private_Clean") + field_kb(roll, "Private_Dirty");
  s.anon = field_kb(roll, "Anonymous");
  s.threads = static_cast<int>(field_kb(read_file(proc + "status"), "Threads"));
  s.cache = page_cache_kb(exe);
  s.machine_free = field_kb(read_file("/proc/meminfo"), "MemFree");
  s.ok = true;
  return s;
}

// Below this much free memory the kernel reclaims cached pages no process maps, the
// executables' among them, and the cache figure falls for the machine's reason, not the
// agent's (6.2x with 435 MB free against 10.4x with 3.8 GB, the same program).
constexpr long kShortFreeKb = 1024 * 1024;
constexpr int kShortFreeRetries = 3;

// A sample taken again, a few seconds later, while the machine's free memory is short; the
// warning says so, and says when the figure had to be taken short all the same.
Sample sample_with_room(pid_t pid, const fs::path& exe, const char* when) {
  Sample s = sample(pid, exe);
  for (int attempt = 1; s.ok && s.machine_free < kShortFreeKb && attempt <= kShortFreeRetries; ++attempt) {
    std::fprintf(stderr,
                 "warning: %s sample with %ld kB of free memory (under %ld kB): the page-cache figure follows the "
                 "machine's memory; sampling again in 5 s (%d of %d)\n",
                 when, s.machine_free, kShortFreeKb, attempt, kShortFreeRetries);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    s = sample(pid, exe);
  }
  if (s.ok && s.machine_free < kShortFreeKb) {
    std::fprintf(stderr, "warning: %s sample taken with only %ld kB free: its page-cache figure is low for that\n",
                 when, s.machine_free);
  }
  return s;
}

// Per kind of mapping, from /proc/<pid>/smaps: resident, of it what other processes map too,
// anonymous, and referenced since the last clear_refs. The executable's own mappings are split
// by permission, as its text, constants, relocated constants and data differ.
struct Mapping {
  long rss = 0, shared = 0, anon = 0, referenced = 0, file_referenced = 0;
};
struct Smaps {
  std::map<std::string, Mapping> by_kind;
  // Of the executable's file pages (resident pages not copied on write), those referenced.
  long exe_file_referenced = 0, exe_text_referenced = 0, exe_file_resident = 0;
  long largest_anon = 0;
  // Of the anonymous mappings, the threads' stacks (a mapping right above its guard page).
  int stacks = 0;
  long stacks_kb = 0;
};

std::string kind_of(const std::string& name, const std::string& perms, const fs::path& exe) {
  if (name == "[heap]") return "heap (brk)";
  if (name.rfind("[stack", 0) == 0) return "main stack";
  if (!name.empty() && name[0] == '[') return "kernel ([vdso] etc.)";
  if (name.empty()) return "anonymous (arenas, thread stacks, mmap)";
  if (name == exe.string()) return "executable " + perms;
  return perms.find('x') != std::string::npos ? "shared library text" : "shared library data";
}

Smaps read_smaps(pid_t pid, const fs::path& exe) {
  Smaps out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, kind;
  bool is_exe = false, is_text = false, is_anon = false, is_stack = false;
  unsigned long prev_end = 0;
  bool prev_guard = false;
  Mapping cur;
  const auto flush = [&] {
    if (kind.empty()) return;
    Mapping& m = out.by_kind[kind];
    m.rss += cur.rss;
    m.shared += cur.shared;
    m.anon += cur.anon;
    m.referenced += cur.referenced;
    // Pages copied on write (relocations, data) are anonymous, not the file's cache.
    const long file_ref = std::max(0L, cur.referenced - cur.anon);
    m.file_referenced += file_ref;
    if (is_exe) {
      out.exe_file_referenced += file_ref;
      if (is_text) out.exe_text_referenced += file_ref;
      out.exe_file_resident += std::max(0L, cur.rss - cur.anon);
    }
    if (is_anon) out.largest_anon = std::max(out.largest_anon, cur.rss);
    if (is_stack) out.stacks_kb += cur.anon;
    cur = {};
  };
  while (std::getline(in, line)) {
    const std::string first = line.substr(0, line.find(' '));
    if (first.find('-') != std::string::npos && first.back() != ':') {
      flush();
      std::istringstream h(line);
      std::string range, perms, offset, dev, inode, name;
      h >> range >> perms >> offset >> dev >> inode;
      std::getline(h, name);
      const auto at = name.find_first_not_of(' ');
      name = at == std::string::npos ? "" : name.substr(at);
      kind = kind_of(name, perms, exe);
      is_exe = name == exe.string();
      is_text = perms.find('x') != std::string::npos;
      is_anon = name.empty();
      const unsigned long start = std::strtoul(range.c_str(), nullptr, 16);
      const unsigned long end = std::strtoul(range.c_str() + range.find('-') + 1, nullptr, 16);
      is_stack = is_anon && perms.rfind("rw", 0) == 0 && prev_guard && prev_end == start;
      if (is_stack) ++out.stacks;
      prev_guard = is_anon && perms.rfind("---", 0) == 0 && end - start <= 64 * 1024;
      prev_end = end;
      continue;
    }
    const auto value = [&](const char* f) { return std::strtol(line.c_str() + std::strlen(f), nullptr, 10); };
    if (line.rfind("Rss:", 0) == 0) cur.rss = value("Rss:");
    if (line.rfind("Shared_Clean:", 0) == 0) cur.shared += value("Shared_Clean:");
    if (line.rfind("Shared_Dirty:", 0) == 0) cur.shared += value("Shared_Dirty:");
    if (line.rfind("Anonymous:", 0) == 0) cur.anon = value("Anonymous:");
    if (line.rfind("Referenced:", 0) == 0) cur.referenced = value("Referenced:");
  }
  flush();
  return out;
}

// Clears the referenced bits of every page the process maps.
bool clear_refs(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "1\n";
  out.flush();
  return static_cast<bool>(out);
}

// TALVENOR_FOOTPRINT_AGENT_WRAPPER: a program (and its arguments, split at spaces) the agent
// runs under, for a heap profile in the same setting ("heaptrack -o <file>").
std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* text = std::getenv("TALVENOR_FOOTPRINT_AGENT_WRAPPER");
  std::istringstream in(text != nullptr ? text : "");
  for (std::string w; in >> w;) words.push_back(w);
  // The program is started without a shell: a bare name is looked up on PATH here.
  if (!words.empty() && words[0].find('/') == std::string::npos) {
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string d; std::getline(path, d, ':');) {
      if (!d.empty() && ::access((fs::path(d) / words[0]).c_str(), X_OK) == 0) {
        words[0] = (fs::path(d) / words[0]).string();
        break;
      }
    }
  }
  return words;
}

// `pid` or the first of its descendants whose executable is `exe`; -1 without one.
pid_t process_running(pid_t pid, const fs::path& exe) {
  std::error_code ec;
  if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == exe) return pid;
  std::istringstream children(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; children >> child;) {
    if (const pid_t found = process_running(child, exe); found > 0) return found;
  }
  return -1;
}

double ratio(long a, long b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

void print_samples(const char* when, const Sample& agent, const Sample& broker) {
  std::printf("  %-8s %-26s %10s %10s %8s   (machine's free memory %ld kB)\n", when, "kB (threads: count)", "agent",
              "mosquitto", "ratio", agent.machine_free);
  const std::pair<const char*, std::pair<long, long>> rows[] = {
      {"private (USS)", {agent.uss, broker.uss}},
      {"anonymous", {agent.anon, broker.anon}},
      {"proportional share (Pss)", {agent.pss, broker.pss}},
      {"resident (Rss)", {agent.rss, broker.rss}},
      {"executable's page cache", {agent.cache, broker.cache}},
      {"threads", {agent.threads, broker.threads}}};
  for (const auto& [name, v] : rows) {
    std::printf("  %-8s %-26s %10ld %10ld %7.2fx\n", "", name, v.first, v.second, ratio(v.first, v.second));
  }
}

void footprint_at_rest(benchmark::State& state, const Subject& subject) {
  using talvenor::cloud::mqtt::testing::Mosquitto;
  const fs::path exe = build_binary(subject.binary);
  const fs::path mosq = mosquitto_binary();
  if (!fs::exists(exe) || mosq.empty() || !Mosquitto::available()) {
    state.SkipWithError((subject.binary + ", mosquitto or its tools are missing").c_str());
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("talvenor_footprint_bench_" + std::to_string(::getpid()));
  std::string why;
  talvenor::bench::Env env = talvenor::bench::service_sandbox_env(dir, why);
  if (env.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::unique_ptr<PortHolder> holder;
  if (subject.port_held) {
    for (const auto& [k, v] : env) {
      if (k == "DURER_PORT") holder = std::make_unique<PortHolder>(std::atoi(v.c_str()));
    }
    if (!holder || !holder->ok()) {
      fs::remove_all(dir);
      state.SkipWithError("cannot hold the service's port");
      return;
    }
  }
  const fs::path agent_exe = dir / "agent" / exe.filename();
  const fs::path broker_exe = dir / "anchor" / "mosquitto";
  if (!copy_cold(exe, agent_exe, why) || !copy_cold(mosq, broker_exe, why)) {
    fs::remove_all(dir);
    state.SkipWithError(why.c_str());
    return;
  }
  // The agent's own console and broker; the anchor is another, bare mosquitto.
  talvenor::testing::ConsoleStub console;
  Mosquitto agents_broker;
  serve_console(console, agents_broker);
  std::map<std::string, std::string> agent_env;
  for (const auto& [k, v] : env) agent_env[k] = v;
  agent_env["TALVENOR_API_BASE_URL"] = console.base_url() + "/";
  agent_env["TALVENOR_CLOUD_SYNC_URL"] = console.base_url() + "/";
  agent_env["SSL_CERT_FILE"] = console.ca_file();
  agent_env["DISPLAY"] = "";
  if (!subject.scenario.empty()) {
    std::ofstream(dir / "scenario.json") << subject.scenario;
    agent_env["TALVENOR_TEST_SCENARIO"] = (dir / "scenario.json").string();
    agent_env["TALVENOR_TEST_TRUST_CA"] = console.ca_file();
  }
  {
    std::ofstream conf(dir / "anchor.conf");
    const passwd* me = ::getpwuid(::getuid());
    conf << "user " << (me != nullptr ? me->pw_name : "root") << "\n"
         << "listener " << talvenor::bench::free_loopback_port() << " 127.0.0.1\n"
         << "allow_anonymous true\npersistence false\n";
  }
  const long cold_agent = page_cache_kb(agent_exe), cold_broker = page_cache_kb(broker_exe);
  const int last_sec = std::max(g_long_rest_sec, kFirstSampleSec + kReferencedWindowSec);
  Sample a30, m30, a_last, m_last;
  Smaps agent_smaps, broker_smaps;
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<std::string> argv = wrapper_words();
    argv.push_back(agent_exe.string());
    argv.push_back("debug");
    const pid_t a = talvenor::testing::spawn_with_env(argv, agent_env, dir / "agent.log");
    const pid_t m = talvenor::testing::spawn_with_env({broker_exe.string(), "-c", (dir / "anchor.conf").string()}, {},
                                                      dir / "anchor.log");
    const auto both_alive = [&]() {
      int st = 0;
      if (!alive(a, &st)) {
        why = "the agent ended (status " + std::to_string(st) + ")";
        return false;
      }
      if (!alive(m, &st)) {
        why = "mosquitto ended (status " + std::to_string(st) + ")";
        return false;
      }
      return true;
    };
    const auto rest_until = [&](int sec) {
      while (Clock::now() < started + std::chrono::seconds(sec)) {
        if (!both_alive()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      return both_alive();
    };
    bool ok = rest_until(kFirstSampleSec);
    // Under a profiler the agent is the wrapper's child.
    const pid_t agent = ok ? process_running(a, agent_exe) : -1;
    if (ok && agent <= 0) {
      ok = false;
      why = "no process runs " + agent_exe.string();
    }
    if (ok) {
      a30 = sample_with_room(agent, agent_exe, "30 s");
      m30 = sample(m, broker_exe);
    }
    ok = ok && rest_until(last_sec - kReferencedWindowSec);
    ok = ok && clear_refs(agent) && clear_refs(m);
    ok = ok && rest_until(last_sec);
    if (ok) {
      a_last = sample_with_room(agent, agent_exe, "last");
      m_last = sample(m, broker_exe);
      agent_smaps = read_smaps(agent, agent_exe);
      broker_smaps = read_smaps(m, broker_exe);
    }
    if (agent > 0 && agent != a) ::kill(agent, SIGINT);
    stop(a);
    stop(m);
    if (!ok) {
      state.SkipWithError((why + "; its output: " + (dir / "agent.log").string()).c_str());
      return;  // the folder stays for its logs
    }
  }
  const std::size_t settings = console.request_count(Route::Settings);
  const std::size_t uploads = console.request_count(Route::PushEvent) + console.request_count(Route::PushEvents);
  const bool connected = agents_broker.log().find("New client connected") != std::string::npos;
  fs::remove_all(dir);
  if (!a30.ok || !a_last.ok || !m30.ok || !m_last.ok) return;

  const double anon_ratio = ratio(a30.anon, m30.anon);
  const double anon_growth = ratio(a_last.anon, a30.anon) - 1.0;
  const double cache_ratio = ratio(a_last.cache, agent_smaps.exe_file_referenced);
  state.counters["agent_anon_30s_kB"] = static_cast<double>(a30.anon);
  state.counters["mosquitto_anon_30s_kB"] = static_cast<double>(m30.anon);
  state.counters["anon_ratio_30s"] = anon_ratio;
  state.counters["anon_growth"] = anon_growth;
  state.counters["cache_over_referenced"] = cache_ratio;
  state.counters["agent_uss_30s_kB"] = static_cast<double>(a30.uss);
  state.counters["agent_cache_kB"] = static_cast<double>(a_last.cache);

  std::printf("\n%s beside a bare mosquitto, both from private copies (page cache dropped before the start: "
              "%ld and %ld kB left)\n",
              subject.label.c_str(), cold_agent, cold_broker);
  std::printf("  console: %zu settings fetches, %zu uploads; broker connection %s\n", settings, uploads,
              connected ? "made" : "NOT made");
  print_samples("30 s", a30, m30);
  char when[32];
  std::snprintf(when, sizeof when, "%d s", last_sec);
  print_samples(when, a_last, m_last);
  std::printf("  executable's file pages referenced in the last %d s: agent %ld kB (text %ld kB) of %ld kB mapped; "
              "mosquitto %ld kB of %ld kB mapped\n",
              kReferencedWindowSec, agent_smaps.exe_file_referenced, agent_smaps.exe_text_referenced,
              agent_smaps.exe_file_resident, broker_smaps.exe_file_referenced, broker_smaps.exe_file_resident);
  std::printf("  goal (a) anonymous at 30 s: %.2fx mosquitto's (goal <= 3x) %s\n", anon_ratio,
              anon_ratio <= 3.0 ? "met" : "MISSED");
  if (g_long_rest_sec > 0) {
    std::printf("  goal (a) anonymous at %d s: %+.1f %% of its 30 s figure (goal <= +10 %%) %s\n", last_sec,
                anon_growth * 100.0, anon_growth <= 0.10 ? "met" : "MISSED");
  } else {
    std::printf("  goal (a) growth: not measured (--long_rest=0), %+.1f %% at %d s\n", anon_growth * 100.0, last_sec);
  }
  std::printf("  goal (b) executable's page cache at %d s: %.2fx its pages referenced in the last minute "
              "(goal <= 2x) %s\n",
              last_sec, cache_ratio, cache_ratio <= 2.0 ? "met" : "MISSED");
  std::printf("  %-44s %9s %9s %9s %9s\n", "where the agent's memory is, by mapping", "Rss kB", "shared", "anon",
              "refd 60s");
  for (const auto& [kind, m] : agent_smaps.by_kind) {
    std::printf("  %-44s %9ld %9ld %9ld %9ld\n", kind.c_str(), m.rss, m.shared, m.anon, m.referenced);
  }
  std::printf("  %-44s %9ld\n", "largest single anonymous mapping", agent_smaps.largest_anon);
  std::printf("  %-44s %9ld (%d stacks)\n", "of the anonymous mappings: threads' stacks", agent_smaps.stacks_kb,
              agent_smaps.stacks);
}

const Subject kShipped{"TalvenorDurerService", "TalvenorDurerService debug", ""};
const Subject kShippedPortHeld{"TalvenorDurerService", "TalvenorDurerService debug, its HTTPS port held by another listener",
                               "", true};
const Subject kSecondHost{"TalvenorDurerServiceV2", "TalvenorDurerServiceV2 debug", ""};
// The simulated bridge announces management v2, so the agent drives it over the v2 channel
// beside the debug channel.
const Subject kSimulatedBridge{
    "TalvenorDurerServiceTestHooks", "TalvenorDurerServiceTestHooks debug, one v2 bridge and two badges",
    R"({"bridges": [{"serial": "D0C0FFEE0B01", "generation": 2, "firmware": "1.4.20",
                     "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada"},
                                {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02", "name": "Bob"}]}]})"};
const Subject kSimulatedEmpty{"TalvenorDurerServiceTestHooks", "TalvenorDurerServiceTestHooks debug, no hardware",
                              "{}"};

void BM_FootprintShippedAtRest(benchmark::State& state) { footprint_at_rest(state, kShipped); }
BENCHMARK(BM_FootprintShippedAtRest)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FootprintShippedPortHeld(benchmark::State& state) { footprint_at_rest(state, kShippedPortHeld); }
BENCHMARK(BM_FootprintShippedPortHeld)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FootprintSecondHostAtRest(benchmark::State& state) { footprint_at_rest(state, kSecondHost); }
BENCHMARK(BM_FootprintSecondHostAtRest)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FootprintSimulatedBridgeAndTwoBadges(benchmark::State& state) { footprint_at_rest(state, kSimulatedBridge); }
BENCHMARK(BM_FootprintSimulatedBridgeAndTwoBadges)->Iterations(1)->Unit(benchmark::kSecond);

// One bridge and nothing else attached: what a bridge at rest costs, against no hardware below.
const Subject kSimulatedBridgeAlone{
    "TalvenorDurerServiceTestHooks", "TalvenorDurerServiceTestHooks debug, one v2 bridge alone",
    R"({"bridges": [{"serial": "D0C0FFEE0B01", "generation": 2, "firmware": "1.4.20"}]})"};
void BM_FootprintSimulatedBridgeAlone(benchmark::State& state) { footprint_at_rest(state, kSimulatedBridgeAlone); }
BENCHMARK(BM_FootprintSimulatedBridgeAlone)->Iterations(1)->Unit(benchmark::kSecond);

// The same executable with no hardware: the difference is what the devices cost.
void BM_FootprintSimulatedMachineEmpty(benchmark::State& state) { footprint_at_rest(state, kSimulatedEmpty); }
BENCHMARK(BM_FootprintSimulatedMachineEmpty)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // --long_rest=SECONDS is ours; the rest is the benchmark library's.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--long_rest=", 12) == 0) {
      g_long_rest_sec = std::max(0, std::atoi(argv[i] + 12));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
