// The shipped `TalvenorDurerService debug` draining a backlog of unsent events after a
// restart, against the console stand-in (tests/fixtures/console_stub.h) with a broker named
// in its settings and event ingestion over REST, as a local run (scripts/run.sh) has them.
//
// Each round: a store with TALVENOR_BENCH_DRAIN_EVENTS unsent events (default 20,000, about
// 750 bytes of JSON each, time stamps over the last hour), after a history of sent ones (the
// argument: none, or 200,000 over the last 20 days, as a PC keeps them for 30); the agent
// starts, is killed
// (SIGKILL) once the console has taken about 550 of them, and starts again. The figure is the
// events the console takes a second from the restart's first upload (the end of its first
// 60 s cycle) until every event left unsent at the kill has arrived, with the agent's CPU time
// per thousand events beside it. Each round takes about two and a half minutes.
//
// TALVENOR_BENCH_DRAIN_BASELINE names another build's TalvenorDurerService (an earlier tree's,
// say); each round then drains with both in turn, and `over_baseline` is this build's rate
// over that one's in the same run (goal >= 1.0).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/agent_at_rest.h"
#include "bench/service_sandbox.h"
#include "core/pytext.h"
#include "events/session.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/mqtt_mosquitto.h"
#include "tests/fixtures/spawn_with_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using Route = talvenor::testing::ConsoleStub::Route;
using talvenor::bench::alive;
using talvenor::bench::build_binary;
using talvenor::bench::stop;
using talvenor::cloud::mqtt::testing::Mosquitto;

constexpr std::size_t kKillAt = 550;
// The restart's first cycle is 60 s; then the drain. Beyond this, the round has failed.
constexpr auto kRestartBudget = std::chrono::seconds(600);

std::size_t drain_events() {
  const char* text = std::getenv("TALVENOR_BENCH_DRAIN_EVENTS");
  const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return n >= 1000 && n <= 1000000 ? static_cast<std::size_t>(n) : 20000;
}

// A store of `history` sent events and then `n` unsent ones, of typical size, made as the
// agent's start-up makes it.
void fill_store(const fs::path& db, std::size_t history, std::size_t n) {
  fs::create_directories(db.parent_path());
  ::chmod(db.parent_path().c_str(), 0700);
  const talvenor::events::Engine engine(db.string());
  std::ostringstream discard;
  talvenor::events::upgrade_db(engine, discard);
  Json record = Json::parse(R"({"machine_info":{"machine_id":"M-0001","hostname":"pc-0001","durer_version":"1.0.42"},
    "event":{"change":"BRIDGE_CONNECTED","device_id":"BR-7F3A","bridge_info":{"device_id":"BR-7F3A",
    "fw_version":"2.3.1","hw_version":"B2","battery_level":null}},"event_type":"bridge","schema_version":1,
    "boot_seq":4,"action":"connected","machine_id":"M-0001",
    "durer":{"instance_id":"5a1c3c2e-8d57-4a39-9c61-1b8f2c7e9d11","version":"1.0.42"},
    "subject":{"bridge_id":"BR-7F3A"},"details":{"fw_version":"2.3.1","hw_version":"B2",
    "battery_level":null,"settings":{"tx_power":4,"scan_interval_ms":100,"led":true}}})");
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  talvenor::events::Connection conn = engine.connect();
  conn.begin_immediate();
  auto insert = conn.prepare("INSERT INTO event (event_id, timestamp, data, sent_to_server) VALUES (?, ?, ?, ?)");
  constexpr std::int64_t kHistorySec = 20 * 86400;
  for (std::size_t i = 0; i < history + n; ++i) {
    const bool sent = i < history;
    const std::int64_t ts = sent ? now - 3600 - kHistorySec + static_cast<std::int64_t>(i * kHistorySec / history)
                                 : now - 3600 + static_cast<std::int64_t>((i - history) * 3600 / n);
    const std::string id = "drain-" + std::to_string(i);
    record["timestamp"] = ts;
    record["timestamp_ms"] = ts * 1000;
    record["event_id"] = id;
    record["seq"] = i;
    insert.reset();
    insert.bind(1, id);
    insert.bind(2, ts);
    insert.bind(3, talvenor::core::pytext::dumps_compact(record));
    insert.bind(4, std::int64_t{sent ? 1 : 0});
    insert.execute();
  }
  conn.commit();
}

std::int64_t unsent(const fs::path& db) {
  talvenor::events::Connection conn(db.string());
  return std::stoll(conn.query_text("SELECT count(*) FROM event WHERE sent_to_server = 0").value_or("-1"));
}

// User and system CPU of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What a process has read so far (/proc/<pid>/io): bytes and calls of read and pread, from
// files and sockets alike.
struct ReadSoFar {
  double bytes = 0;
  double calls = 0;
};

ReadSoFar read_so_far(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  ReadSoFar r;
  for (std::string key; in >> key;) {
    double value = 0;
    in >> value;
    if (key == "rchar:") r.bytes = value;
    if (key == "syscr:") r.calls = value;
  }
  return r;
}

struct Drain {
  bool ok = false;
  std::string why;
  double events_per_s = 0;
  double cpu_ms_per_1000 = 0;
  double read_kb_per_batch = 0;
  double read_calls_per_batch = 0;
  double seconds = 0;
  std::size_t events = 0;
};

// One round with the agent at `exe`.
Drain drain_once(const fs::path& exe, std::size_t history, std::size_t n) {
  Drain d;
  const fs::path dir = fs::temp_directory_path() / ("talvenor_drain_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  talvenor::bench::Env env = talvenor::bench::service_sandbox_env(dir, d.why);
  if (env.empty()) return d;
  talvenor::testing::ConsoleStub console;
  Mosquitto broker;
  // The broker's event ingestion is off: the agent uploads over REST.
  talvenor::bench::serve_console(console, broker, std::nullopt, /*event_ingestion=*/false);
  std::map<std::string, std::string> agent_env(env.begin(), env.end());
  agent_env["TALVENOR_API_BASE_URL"] = console.base_url() + "/";
  agent_env["TALVENOR_CLOUD_SYNC_URL"] = console.base_url() + "/";
  agent_env["SSL_CERT_FILE"] = console.ca_file();
  agent_env["DISPLAY"] = "";
  const fs::path db = dir / "ProgramData" / "TalvenorDurer" / "local_db.db";
  fill_store(db, history, n);

  std::size_t seen = 0;
  const auto take_new = [&] { seen += console.events_since(seen).size(); };
  const auto run_until = [&](pid_t pid, auto&& done, Clock::time_point deadline) {
    while (!done()) {
      if (!alive(pid)) {
        d.why = "the agent ended";
        return false;
      }
      if (Clock::now() > deadline) {
        d.why = "the agent did not deliver in time (" + std::to_string(seen) + " events)";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      take_new();
    }
    return true;
  };
  const std::vector<std::string> argv = {exe.string(), "debug"};
  pid_t pid = talvenor::testing::spawn_with_env(argv, agent_env, dir / "agent-first.log");
  if (!run_until(pid, [&] { return seen >= kKillAt; }, Clock::now() + kRestartBudget)) {
    stop(pid);
    fs::remove_all(dir);
    return d;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  take_new();
  const std::int64_t left = unsent(db);
  const std::size_t before = seen;
  const std::size_t batches_before = console.request_count(Route::PushEvents);
  pid = talvenor::testing::spawn_with_env(argv, agent_env, dir / "agent-restart.log");
  const auto deadline = Clock::now() + kRestartBudget;
  // From the first batch after the restart (the start's own event comes at once, alone): the
  // rest of what was left.
  bool ok = run_until(pid, [&] { return console.request_count(Route::PushEvents) > batches_before; }, deadline);
  take_new();
  const std::size_t first = seen;
  const std::size_t first_batches = console.request_count(Route::PushEvents);
  const auto t0 = Clock::now();
  const double cpu0 = cpu_seconds(pid);
  const ReadSoFar read0 = read_so_far(pid);
  ok = ok && run_until(pid, [&] { return seen >= before + static_cast<std::size_t>(left); }, deadline);
  const auto t1 = Clock::now();
  const double cpu1 = cpu_seconds(pid);
  const ReadSoFar read1 = read_so_far(pid);
  const double batches = static_cast<double>(console.request_count(Route::PushEvents) - first_batches);
  stop(pid);
  fs::remove_all(dir);
  if (!ok) return d;
  d.events = seen - first;
  d.seconds = std::chrono::duration<double>(t1 - t0).count();
  d.events_per_s = d.seconds > 0 ? static_cast<double>(d.events) / d.seconds : 0;
  d.cpu_ms_per_1000 = d.events > 0 ? (cpu1 - cpu0) * 1e6 / static_cast<double>(d.events) : 0;
  if (batches > 0) {
    d.read_kb_per_batch = (read1.bytes - read0.bytes) / 1024.0 / batches;
    d.read_calls_per_batch = (read1.calls - read0.calls) / batches;
  }
  d.ok = d.events > 0;
  if (!d.ok) d.why = "nothing was left to drain after the restart";
  return d;
}

void BM_BacklogDrainAfterRestart(benchmark::State& state) {
  const fs::path exe = build_binary("TalvenorDurerService");
  if (!fs::exists(exe) || !Mosquitto::available()) {
    state.SkipWithError("TalvenorDurerService is not built, or mosquitto is missing");
    return;
  }
  const char* baseline_text = std::getenv("TALVENOR_BENCH_DRAIN_BASELINE");
  const std::optional<fs::path> baseline =
      baseline_text != nullptr && *baseline_text != '\0' ? std::optional<fs::path>(baseline_text) : std::nullopt;
  if (baseline && !fs::exists(*baseline)) {
    state.SkipWithError("TALVENOR_BENCH_DRAIN_BASELINE names no file");
    return;
  }
  const std::size_t n = drain_events();
  const auto history = static_cast<std::size_t>(state.range(0));
  double rate = 0, cpu = 0, read_kb = 0, read_calls = 0, base_rate = 0, base_cpu = 0, base_read_kb = 0;
  int rounds = 0;
  for (auto _ : state) {
    const Drain own = drain_once(exe, history, n);
    if (!own.ok) {
      state.SkipWithError(own.why.c_str());
      return;
    }
    rate += own.events_per_s;
    cpu += own.cpu_ms_per_1000;
    read_kb += own.read_kb_per_batch;
    read_calls += own.read_calls_per_batch;
    if (baseline) {
      const Drain base = drain_once(*baseline, history, n);
      if (!base.ok) {
        state.SkipWithError(("baseline: " + base.why).c_str());
        return;
      }
      base_rate += base.events_per_s;
      base_cpu += base.cpu_ms_per_1000;
      base_read_kb += base.read_kb_per_batch;
    }
    ++rounds;
    state.SetIterationTime(own.seconds);
  }
  if (rounds == 0) return;
  state.counters["events_per_s"] = rate / rounds;
  state.counters["cpu_ms_per_1000_events"] = cpu / rounds;
  // What the agent read per batch of ten, files and sockets together: a batch that read the
  // table again would read megabytes.
  state.counters["read_kB_per_batch"] = read_kb / rounds;
  state.counters["read_calls_per_batch"] = read_calls / rounds;
  state.counters["backlog"] = static_cast<double>(n);
  state.counters["sent_before"] = static_cast<double>(history);
  if (baseline) {
    state.counters["baseline_events_per_s"] = base_rate / rounds;
    state.counters["baseline_cpu_ms_per_1000_events"] = base_cpu / rounds;
    state.counters["baseline_read_kB_per_batch"] = base_read_kb / rounds;
    const double ratio = base_rate > 0 ? rate / base_rate : 0;
    state.counters["over_baseline"] = ratio;
    state.counters["bound"] = 1.0;
    state.counters["within"] = ratio >= 1.0 ? 1 : 0;
  }
}
BENCHMARK(BM_BacklogDrainAfterRestart)->Arg(0)->Arg(200000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
