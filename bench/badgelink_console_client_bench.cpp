// The badge link console client's hot paths, each against its yardstick in
// the same loop (same_run_ratio.h gives the ratio counter):
// - current() and mode() from 16 threads against a bare mutex-guarded
//   shared-pointer copy from 16 threads (bound 1.2x);
// - MachineKeyStore::sign (load and unseal of the enrollment store on tmpfs,
//   then sign) against InMemoryKeyStore::sign (goal 3x);
// - note with a publisher that keeps nothing against one compact dump of the
//   same event (bound 2x);
// - a nudge whose every path answers none against one current() plus one
//   compact dump of its closing progress event (bound 3x);
// - one _qdm_post to the TLS console stand-in on loopback (a new connection
//   each time) against curl --cacert ... -d of the same POST, its own process
//   (bound 0.5x of curl's wall time).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_durer_fake.h"
#include "badge/link/badgelink_progress.h"
#include "badgelink/agent/keystore_memory.h"
#include "bench/same_run_ratio.h"
#include "core/clock_fake.h"
#include "platform/registry_fake.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/scoped_env.h"

extern char** environ;

namespace {

namespace bd = talvenor::badge::badgelink_durer;
namespace progress = talvenor::badge::badgelink_progress;
using bd::Json;
using talvenor::bench::same_run_ratio;

constexpr int THREADS = 16;
constexpr int CALLS_PER_THREAD = 2000;

// The enrollment store and its organisation; the store's folder is on tmpfs
// where the machine has one.
struct OrgOnTmpfs {
  static std::optional<std::string> tmpfs_or_current() {
    if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
    const char* now = std::getenv("TMPDIR");
    return now ? std::optional<std::string>(now) : std::nullopt;
  }
  talvenor::testing::ScopedEnv tmp{"TMPDIR", tmpfs_or_current()};
  bd::test::Org org;
};

struct AnchorFixture {
  talvenor::core::FakeClock clock;
  talvenor::core::FakeSleeper sleeper{clock};
  bd::test::FakeConsole console;
  bd::Anchor anchor{[this] {
    bd::AnchorOptions o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    o.post = console.post();
    o.silent_holds = [] { return std::vector<bd::Bytes>{}; };
    return o;
  }()};
  ~AnchorFixture() { anchor.shutdown(); }
};

// `calls` of `fn` on each of THREADS threads, all started before any runs.
template <class Fn>
void on_threads(const Fn& fn) {
  std::vector<std::jthread> threads;
  threads.reserve(THREADS);
  std::atomic<int> ready{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < THREADS) std::this_thread::yield();
      for (int i = 0; i < CALLS_PER_THREAD; ++i) fn();
    });
  }
}

void BM_AnchorReadsOnSixteenThreads(benchmark::State& state) {
  OrgOnTmpfs o;
  AnchorFixture f;
  f.anchor.apply_token_response(o.org.response(o.org.block()), o.org.store);
  if (!f.anchor.current() || f.anchor.mode() == "off") {
    state.SkipWithError("the token response installed no plug-in");
    return;
  }
  // The yardstick holds the same plug-in, so both copies touch one count.
  std::mutex mu;
  const bd::PluginPtr bare = f.anchor.current();
  const bool read_mode = state.range(0) == 1;
  same_run_ratio(
      state, 1.2,
      [&] {
        if (read_mode) {
          on_threads([&] { benchmark::DoNotOptimize(f.anchor.mode()); });
        } else {
          on_threads([&] { benchmark::DoNotOptimize(f.anchor.current()); });
        }
      },
      [&] {
        on_threads([&] {
          std::lock_guard lock(mu);
          bd::PluginPtr copy = bare;
          benchmark::DoNotOptimize(copy);
        });
      });
  state.SetLabel(read_mode ? "mode()" : "current()");
}
BENCHMARK(BM_AnchorReadsOnSixteenThreads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MachineKeyStoreSign(benchmark::State& state) {
  OrgOnTmpfs o;
  bd::MachineKeyStore machine(o.org.store);
  talvenor::badgelink::InMemoryKeyStore memory;
  memory.generate(bd::DURER_HANDLE);
  const bd::Bytes data(64, 0x42);
  same_run_ratio(
      state, 3.0, [&] { benchmark::DoNotOptimize(machine.sign(bd::DURER_HANDLE, data)); },
      [&] { benchmark::DoNotOptimize(memory.sign(bd::DURER_HANDLE, data)); });
  state.counters["on_tmpfs"] = std::filesystem::is_directory("/dev/shm") ? 1 : 0;
}
BENCHMARK(BM_MachineKeyStoreSign)->Unit(benchmark::kMicrosecond);

void BM_NoteWithAPublisherThatKeepsNothing(benchmark::State& state) {
  const Json fields = {{"bridge", "AABBCCDDEEFF"}, {"route", 3}, {"attempt", 2}, {"why", "the badge is on a bridge"}};
  std::size_t published = 0;
  talvenor::core::FakeClock clock;
  const progress::_Reporter reporter([](const Json&) {}, "A1B2C3D4E5F6", std::string("commands"), clock);
  const Json event = reporter.event("found", fields);
  progress::Scope scope([&](const Json&) { ++published; }, Json("a1:b2:c3:d4:e5:f6"), Json("commands"), &clock);
  same_run_ratio(
      state, 2.0, [&] { progress::note("found", fields); }, [&] { benchmark::DoNotOptimize(event.dump()); });
  if (published == 0) state.SkipWithError("note published nothing");
}
BENCHMARK(BM_NoteWithAPublisherThatKeepsNothing);

void BM_NudgeEveryPathAnswersNone(benchmark::State& state) {
  OrgOnTmpfs o;
  AnchorFixture f;
  f.anchor.apply_token_response(o.org.response(o.org.block()), o.org.store);
  const Json payload = {{"mac", "aabbccddeeff"}};
  Json last;
  const auto keep_last = [&](const Json& e) { last = e; };
  const Json reply = f.anchor.handle_commands_nudge(payload, keep_last);
  if (reply.value("session", true) || last.value("stage", "") != "waiting") {
    state.SkipWithError("the nudge did not close with waiting");
    return;
  }
  const Json closing = last;
  const auto drop = [](const Json&) {};
  same_run_ratio(
      state, 3.0, [&] { benchmark::DoNotOptimize(f.anchor.handle_commands_nudge(payload, drop)); },
      [&] {
        benchmark::DoNotOptimize(f.anchor.current());
        benchmark::DoNotOptimize(closing.dump());
      });
}
BENCHMARK(BM_NudgeEveryPathAnswersNone);

// curl's exit status for one POST, its output thrown away.
int curl_post(const std::string& url, const std::string& ca, const std::string& body) {
  const std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--cacert", ca,
                                         "-H", "Content-Type: application/json", "-H", "Authorization: Bearer tok-1",
                                         "-d", body, url};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_QdmPostAgainstCurl(benchmark::State& state) {
  talvenor::testing::ScopedEnv p1{"https_proxy", std::nullopt}, p2{"HTTPS_PROXY", std::nullopt},
      p3{"all_proxy", std::nullopt}, p4{"ALL_PROXY", std::nullopt};
  talvenor::platform::TempRegistry reg{true};
  talvenor::core::FakeClock clock;
  talvenor::settings::QdmGate gate{talvenor::settings::QdmGate::Options{
      .clock = &clock, .read = [] { return talvenor::settings::CloudSyncState{true, "bench switch"}; }}};
  talvenor::settings::set_gate_for_testing(&gate);
  struct Ungate {
    ~Ungate() { talvenor::settings::set_gate_for_testing(nullptr); }
  } ungate;
  talvenor::testing::ConsoleStub console;
  bd::QdmPostDeps deps;
  deps.auth_token = [] { return std::optional<std::string>("tok-1"); };
  deps.refresh = [](const std::optional<std::string>&, std::string_view) { return std::optional<std::string>(); };
  deps.url = [&](std::string_view path) { return console.base_url() + std::string(path); };
  deps.tls_context = talvenor::platform::tls::TlsContext::create_client();
  deps.tls_context->load_verify_locations({.cafile = console.ca_file()});
  const Json body = {{"event_type", "badgelink"}, {"change", "nudge"}, {"mac", "AABBCCDDEEFF"}};
  try {
    bd::_qdm_post("/push_event/", body, deps);
  } catch (const std::exception& e) {
    state.SkipWithError((std::string("the POST failed: ") + e.what()).c_str());
    return;
  }
  const std::string url = console.base_url() + "/push_event/";
  if (curl_post(url, console.ca_file(), body.dump()) != 0) {
    state.SkipWithError("curl could not POST");
    return;
  }
  same_run_ratio(
      state, 0.5, [&] { benchmark::DoNotOptimize(bd::_qdm_post("/push_event/", body, deps)); },
      [&] { benchmark::DoNotOptimize(curl_post(url, console.ca_file(), body.dump())); });
}
BENCHMARK(BM_QdmPostAgainstCurl)->Unit(benchmark::kMillisecond);

}  // namespace
