// The settings command line, each figure beside its yardstick in the same run:
// - `--settings --terminal-only` as a process against the scripted agent
//   (tests/fixtures/scripted_agent.py) answering `get_state` with a full state,
//   start to exit, against a bare program that starts, sends the same
//   `get_state` through the control client and exits; a program that only
//   starts and exits is the floor both share;
// - `_as_text` of that full state against one `pytext::dumps` of it;
// - `--export` of a full machine document as json (the hive read through the
//   registry file, the note, the cleaning, the render, the write and the
//   summary lines), and the same with the layer in hand, against
//   `settings_export::render` plus `core::atomic_write` of the same bytes.
//
// The child processes are this program started again with a `--child=` word:
// it dispatches before Google Benchmark starts, so a child pays only the
// program's own start.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/pytext.h"
#include "local/control_client.h"
#include "platform/registry.h"
#include "platform/std_streams.h"
#include "service/service_entry.h"
#include "settings/registry_settings.h"
#include "settings/settings_export.h"
#include "settings/settings_schema.h"
#include "tests/fixtures/scratch.h"
#include "ui/settings_cli.h"
#include "ui/settings_files.h"
#include "ui/settings_report.h"
#include "ui/settings_ui_presets.h"
#include "ui/settings_ui_rows.h"

// Measures the settings command line as whole processes and, in this process, its report and its
// export. The program has two roles: main passes a `--child=` start to child_main, which never
// returns, and otherwise runs the benchmarks. The process benchmarks go through child_benchmark,
// where run_child spawns this same executable and the one shared Agent answers it. Agent sets
// TALVENOR_PIPE_DIR here and children inherit it through environ, so agent() has to be called
// before a child is spawned. The export benchmarks share one ExportWorld, with its hive and target
// file. Both test documents are generated from the schema's field list, so they grow with it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace su = talvenor::ui::settings_ui;
namespace schema = talvenor::settings::settings_schema;
namespace exp = talvenor::settings::settings_export;
namespace rs = talvenor::settings::registry_settings;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- the full state

// A value each field accepts: its default, else the first choice or the lower bound.
Json value_for(const schema::Field& f) {
  // The order matters: a default wins over the choices, and the choices win over the kind. An INT
  // field with neither gives its minimum, say 5, or 1 when the minimum is null.
  if (!f.default_value.is_null()) return f.default_value;
  if (f.choices && !f.choices->empty()) return f.choices->front().value;
  if (f.kind == schema::BOOL) return true;
  if (f.kind == schema::INT) return f.minimum.is_null() ? Json(1) : f.minimum;
  if (f.kind == schema::FLOAT) return f.minimum.is_null() ? Json(1.5) : f.minimum;
  return "bench value";
}

// Each part is masked to one byte, so it stays two hex digits: mac(1, 2) ends in 01:02:09, and
// mac(200, 199) in C8:C7:3F, because 1599 & 0xFF is 63.
std::string mac(int bridge, int badge) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "AA:BB:CC:%02X:%02X:%02X", bridge & 0xFF, badge & 0xFF, (bridge * 7 + badge) & 0xFF);
  return buf;
}

// Every field from the console, each also set in one of the three layers above
// it; complaints in each layer, eight bridges of four badges, 100 pairings and
// 200 nearby badges.
Json full_state() {
  Json effective = Json::object(), machine = Json::object(), policy = Json::object(), session = Json::object(),
       qdm = Json::object();
  int i = 0;
  for (const auto& f : schema::FIELDS()) {
    const Json v = value_for(f);
    su::_plant(effective, f.section, f.key, v);
    su::_plant(qdm, f.section, f.key, v);
    // The index rotates through the layers: field 0 goes to machine, 1 to policy, 2 to session, 3
    // to machine again. Pointers are used so that _plant writes into the layer itself and not into
    // a copy.
    Json* layer[] = {&machine, &policy, &session};
    su::_plant(*layer[i++ % 3], f.section, f.key, v);
  }
  Json bridges = Json::array();
  for (int b = 0; b < 8; ++b) {
    Json badges = Json::array();
    for (int k = 0; k < 4; ++k) {
      badges.push_back({{"mac", mac(b, k)}, {"name", "Badge " + std::to_string(k)}, {"slot", k == 0 ? "primary" : ""},
                        {"rssi", -50 - k}, {"container", "KB4M7QX2LP90"}, {"fw_version", "1.4.90"}});
    }
    bridges.push_back({{"device_id", "BR" + std::to_string(b)}, {"mode", "smartcard"}, {"served", b == 0},
                       {"fw_version", "1.4.90"}, {"bl_version", "1.0"}, {"hw_version", "B"},
                       {"readers", {{{"name", "Talvenor Reader " + std::to_string(b)}, {"card_present", true}}}},
                       {"badges", badges}});
  }
  Json nearby = Json::array();
  // Bridge number 200 keeps these addresses apart from those of bridges 0 to 7. The rssi runs from
  // -90 to -61 and then starts again.
  for (int k = 0; k < 200; ++k) nearby.push_back({{"mac", mac(200, k)}, {"rssi", -90 + k % 30}, {"verdict", "below_rssi"}});
  Json pairings = Json::array();
  // Since 4 divides 8, the pair (k % 8, k % 4) takes only 8 values, so the 100 pairings fall on 8
  // badges, 12 or 13 on each.
  for (int k = 0; k < 100; ++k)
    pairings.push_back({{"badge", mac(k % 8, k % 4)}, {"paired_at", 1767225600 + k}, {"until", 1772323200}, {"status", "active"}});
  Json state;
  state["ok"] = true;
  state["durer"] = {{"version", "1.0.692"}, {"boot_id", std::string(32, 'b')}};
  state["overrides"] = {{"active", true}, {"set_by", "settings window"}, {"overrides", session}};
  Json sections = Json::array();
  for (const auto& [name, _] : machine.items()) sections.push_back(name);
  state["registry"] = {
      {"local", {{"sections", sections}, {"overlay", machine}, {"complaints", {"credential_provider.x: unknown key"}}}},
      {"policy", {{"sections", sections}, {"overlay", policy}, {"complaints", Json::array()}}}};
  state["qdm"] = qdm;
  // A flat list of strings becomes a JSON array; the library makes an object only when every
  // element is itself a pair that begins with a string.
  state["qdm_complaints"] = {"bridge_settings.y: not a number", "fw_policy.z: unknown key"};
  state["effective"] = effective;
  state["system"] = {{"legacy_cp", {{"present", true}, {"summary", "CP2 registered"}, {"cp3", {{"registered", true}}}}},
                     {"readers", {{{"name", "Talvenor Reader 0"}}}},
                     {"smartcard_service", {{"present", true}, {"state", "running"}, {"start", "automatic"}}},
                     {"domain", {{"joined", true}, {"name", "corp"}}},
                     {"cloud_sync", {{"enabled", true}, {"where", "machine"}, {"url", ""}}}};
  state["topology"] = {{"bridges", bridges}, {"nearby", nearby}};
  state["pairings"] = pairings;
  return state;
}

// Every field in one machine document, as the hive would hold it.
Json full_machine_document() {
  Json doc = Json::object();
  for (const auto& f : schema::FIELDS()) su::_plant(doc, f.section, f.key, value_for(f));
  return doc;
}

// Standard output that keeps nothing, for the summary lines of an export.
class Discard final : public talvenor::platform::TextStream {
 public:
  // Returning true tells the writer that the line went out, so an export runs on as it would with
  // a working standard output.
  bool write(std::string_view) override { return true; }
};

// Swaps the process-wide standard output for the length of a scope. The destructor puts the saved
// stream back on every way out, including the early return after a failed export.
class DiscardStdout {
 public:
  DiscardStdout() : saved_(talvenor::platform::std_stream(talvenor::platform::StdStreamName::Stdout)) {
    talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stdout, std::make_shared<Discard>());
  }
  ~DiscardStdout() { talvenor::platform::set_std_stream(talvenor::platform::StdStreamName::Stdout, saved_); }

 private:
  std::shared_ptr<talvenor::platform::TextStream> saved_;
};

// Takes the vector by value because it sorts it. The result is a measured sample, not an
// interpolated one: with 40 samples, p = 0.5 picks index 20 and p = 0.99 picks index 39, the
// slowest run. The index is capped at the last element, so p = 1 is also valid.
double percentile(std::vector<double> v, double p) {
  // Without this, size() - 1 would wrap around for an empty vector.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---------------------------------------------------------------- the processes

// The source tree, from the build tree's cache (programs live in <build>/bench/).
fs::path source_root() {
  const fs::path cache = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "CMakeCache.txt";
  std::ifstream in(cache);
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  // With an empty root the script path becomes relative, so Agent then looks for it under the
  // current directory.
  return {};
}

// The scripted agent on a private pipe folder, answering every `get_state` with the full state.
class Agent {
 public:
  // A missing script or a failed spawn leaves pid_ at -1 without throwing; callers learn of it
  // from ok().
  Agent() {
    const fs::path script = source_root() / "tests/fixtures/scripted_agent.py";
    if (!fs::exists(script)) return;
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script that reads it is started.
    std::ofstream(dir_.path() / "script.json")
        << Json{{"limit", 16}, {"replies", {{"get_state", Json::array({{{"reply", full_state()}}})}}}}.dump();
    const std::string folder = run_.string(), s = (dir_.path() / "script.json").string(),
                      r = (dir_.path() / "record.jsonl").string(), py = script.string();
    const char* argv[] = {"/usr/bin/python3", py.c_str(), folder.c_str(), s.c_str(), r.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Waits up to 500 times 10 ms, about 5 s, for the socket to appear. If it never does, ok()
    // stays false.
    for (int i = 0; i < 500 && !fs::exists(run_ / "TalvenorDurerControl"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::setenv("TALVENOR_PIPE_DIR", run_.c_str(), 1);
  }
  ~Agent() {
    // The check matters beyond tidiness: kill with a pid of -1 would signal every process this
    // user may signal. The script is reaped here, before dir_ is destroyed along with the other
    // members.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && fs::exists(run_ / "TalvenorDurerControl"); }
  // Requests the agent has recorded.
  std::size_t requests() const {
    // The record holds one request per line. A file that does not exist yet cannot be read and
    // counts as 0.
    std::ifstream in(dir_.path() / "record.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  talvenor::testing::TempDir dir_{"settings-cli-bench"};
  // Members are initialised in the order they are declared, so dir_ has to stay above run_.
  fs::path run_ = dir_.path() / "run";
  pid_t pid_ = -1;
};

// Started by the first benchmark that needs it and stopped at exit. A child never gets this far,
// so it starts no agent of its own.
Agent& agent() {
  static Agent a;
  return a;
}

struct ChildRun {
  // Stays -1 when the pipe or the spawn failed, which child_benchmark treats like any other
  // non-zero status.
  int status = -1;
  std::string output;  // standard output and error together
  double seconds = 0;
};

// This program started with `--child=<mode>`, timed from the spawn to the reaped exit.
ChildRun run_child(const std::string& mode) {
  ChildRun out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in this order: the write end first becomes descriptors 1 and 2,
  // and then both original pipe descriptors are closed.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const std::string exe = fs::read_symlink("/proc/self/exe").string(), arg = "--child=" + mode;
  const char* argv[] = {exe.c_str(), arg.c_str(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  // The parent's write end is closed right after this. While it was open, the read loop below
  // would never see the end of the output.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc == 0) {
    char buf[65536];
    // Reads to the end before waiting for the child. The other way round, a child with more output
    // than the pipe holds would block on its write while the parent blocked in waitpid.
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.output.append(buf, static_cast<std::size_t>(n));
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child ended by a signal is given as 128 plus its number, as shells do: SIGTERM, 15,
    // becomes 143.
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fds[0]);
  return out;
}

void child_benchmark(benchmark::State& state, const std::string& mode, const std::string& expect) {
  // Checked for all modes, so the start-and-exit floor is skipped as well when there is no agent.
  if (!agent().ok()) {
    state.SkipWithError("the scripted agent did not start");
    return;
  }
  const std::size_t before = agent().requests();
  std::vector<double> ms;
  for (auto _ : state) {
    const ChildRun r = run_child(mode);
    // Exit status 0 is not enough; the expected text must be in the output too, so a child that
    // did no work is not timed as a success. An empty `expect` is found in any string, which
    // leaves the status as the only test for "exit".
    if (r.status != 0 || r.output.find(expect) == std::string::npos) {
      state.SkipWithError(("the child ended with " + std::to_string(r.status) + ": " + r.output.substr(0, 300)).c_str());
      return;
    }
    // Reports the time run_child measured, so the search through the output above is not counted.
    // This needs UseManualTime at the registration.
    state.SetIterationTime(r.seconds);
    ms.push_back(r.seconds * 1e3);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  // The difference from the count taken before the loop, because the agent and its record are
  // shared by all the process benchmarks.
  state.counters["agent_requests"] = static_cast<double>(agent().requests() - before);
}

void BM_SettingsTerminalOnlyProcess(benchmark::State& state) {
  child_benchmark(state, "settings", "Talvenor agent settings on ");
}
BENCHMARK(BM_SettingsTerminalOnlyProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_BareGetStateProcess(benchmark::State& state) { child_benchmark(state, "bare", "state members: "); }
BENCHMARK(BM_BareGetStateProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_ProcessStartAndExitFloor(benchmark::State& state) { child_benchmark(state, "exit", ""); }
BENCHMARK(BM_ProcessStartAndExitFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// ---------------------------------------------------------------- the report

void BM_AsTextFullState(benchmark::State& state) {
  // Built once outside the loop, so only making and freeing the text is timed; the dumps benchmark
  // below does the same with an equal state.
  const Json st = full_state();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = talvenor::ui::settings_report::_as_text(st);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AsTextFullState)->Unit(benchmark::kMicrosecond);

void BM_PytextDumpsOfTheFullState(benchmark::State& state) {
  const Json st = full_state();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = talvenor::core::pytext::dumps(st);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["dump_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PytextDumpsOfTheFullState)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- the export

struct ExportWorld {
  talvenor::testing::TempDir dir{"settings-export-bench"};
  fs::path target = dir.path() / "machine.json";
  Json document = full_machine_document();
  bool hive_ok = false;
  std::string hive_error;
  ExportWorld() {
    // A private hive, also for a process-wide one opened earlier.
    ::setenv("TALVENOR_REGISTRY", (dir.path() / "hive.db").c_str(), 1);
    // The registry is replaced before write_local, so the bench document goes into the temporary
    // hive.
    talvenor::platform::set_default_registry(std::make_shared<talvenor::platform::Registry>(dir.path() / "hive.db"));
    rs::reset_for_tests();
    // The outcome is kept in members so that the benchmark that reads the hive can skip itself
    // with the message.
    const rs::WriteResult w = rs::write_local(document, "bench");
    hive_ok = w.ok;
    hive_error = w.message;
    rs::refresh();
  }
};

// Its users all write the same target file, each run replacing the last. From the first call on,
// TALVENOR_REGISTRY stays set for this process and for children spawned later.
ExportWorld& export_world() {
  static ExportWorld w;
  return w;
}

void BM_ExportMachineJson(benchmark::State& state) {
  ExportWorld& w = export_world();
  if (!w.hive_ok) {
    state.SkipWithError(("the hive refused the document: " + w.hive_error).c_str());
    return;
  }
  const DiscardStdout quiet;
  for (auto _ : state) {
    if (talvenor::ui::settings_files::_cli_export(w.target.string(), std::string("json"), "policy", "machine") != 0) {
      state.SkipWithError("the export failed");
      return;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(w.target));
}
BENCHMARK(BM_ExportMachineJson)->Unit(benchmark::kMicrosecond);

void BM_ExportMachineJsonLayerInHand(benchmark::State& state) {
  ExportWorld& w = export_world();
  auto layer = std::make_shared<rs::Layer>("local", std::string(rs::LOCAL_KEY));
  layer->present = true;
  layer->overlay = w.document;
  talvenor::ui::settings_files::ExportDeps deps;
  // Returns the same ready layer each time, so the loop does no hive read and the gap to
  // BM_ExportMachineJson shows what that read costs. The lambda holds its own shared pointer,
  // which keeps the layer alive. hive_ok is not checked because the document comes from memory.
  deps.machine_layer = [layer] { return layer; };
  const DiscardStdout quiet;
  for (auto _ : state) {
    if (talvenor::ui::settings_files::_cli_export(w.target.string(), std::string("json"), "policy", "machine", deps) != 0) {
      state.SkipWithError("the export failed");
      return;
    }
  }
}
BENCHMARK(BM_ExportMachineJsonLayerInHand)->Unit(benchmark::kMicrosecond);

void BM_RenderAndAtomicWrite(benchmark::State& state) {
  ExportWorld& w = export_world();
  talvenor::settings::settings_merge::Complaints complaints;
  // Cleaning and the note are done once, before the loop, so this yardstick times only the render
  // and the write, while the exports pay for all of it on each pass.
  const Json cleaned = exp::clean(w.document, &complaints);
  exp::RenderOptions options;
  options.note = talvenor::ui::settings_files::_export_note(nullptr);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = exp::render("json", cleaned, exp::POLICY, options);
    talvenor::core::atomic_write(w.target, text);
    bytes = text.size();
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.counters["sections"] = static_cast<double>(cleaned.size());
  state.counters["left_out"] = static_cast<double>(complaints.size());
}
BENCHMARK(BM_RenderAndAtomicWrite)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- the children

[[noreturn]] void child_main(const std::string& mode) {
  // An unknown mode matches neither branch and ends with status 2, which child_benchmark reports
  // as a failure.
  if (mode == "settings") {
    // The entry is registered before entry_main runs, so that `--settings` has a command line to
    // hand its arguments to.
    talvenor::service::set_settings_window_entry(
        [](const std::vector<std::string>& forward) { return talvenor::ui::settings_cli::main(forward); });
    talvenor::service::end_process(talvenor::service::entry_main({"--settings", "--terminal-only"}));
  }
  if (mode == "bare") {
    int status = 0;
    try {
      const Json reply = talvenor::local::control_client::ControlClient().get_state();
      std::printf("state members: %zu\n", reply.size());
    } catch (const std::exception& e) {
      // Standard error goes into the same pipe as the output, so this message shows up in the
      // parent's skip text.
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
    // _exit does not flush stdio, and standard output is a buffered pipe here. Without this line
    // the "state members" text would be lost and the parent would count the run as failed.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::_exit(mode == "exit" ? 0 : 2);
}

}  // namespace

// Google Benchmark's own main, after the child dispatch.
int main(int argc, char** argv) {
  // The prefix is 8 characters long, so `--child=bare` passes "bare". This comes before Initialize
  // so that a child's time holds none of the library's set-up.
  if (argc > 1 && std::strncmp(argv[1], "--child=", 8) == 0) child_main(argv[1] + 8);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
