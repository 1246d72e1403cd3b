// The enrollment service against its yardsticks: status() against a bare
// read and parse of the same enrollment.json; load_or_create_keypair against
// a bare unseal plus PEM parse; _post against a bare HTTP POST to the console
// stub; one knock with 1, 10 and 50 certificates against its signatures plus
// two bare POSTs; and the time from check_now(0) to the tick's start against
// a bare WaitEvent handed from one thread to another.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cloud/enrollment/enrollment.h"
#include "cloud/enrollment/enrollment_lib_challenge.h"
#include "cloud/enrollment/enrollment_test_support.h"
#include "core/atomic_file.h"
#include "core/json.h"
#include "core/pkey.h"
#include "platform/dpapi_fake.h"
#include "settings/qdm_http.h"
#include "tests/fixtures/console_stub.h"
#include "tests/fixtures/console_trust.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::cloud {
namespace {

// Members are built in declaration order, and the later ones need the earlier: the pipe folder and
// the store path both come from dir, and the machine protection is in place before the constructor
// body makes the keypair. Destruction runs the other way, so the folder goes last.
struct World {
  ::talvenor::testing::TempDir dir{"enrollment-bench"};
  ::talvenor::testing::ScopedEnv pipes{"TALVENOR_PIPE_DIR", (dir.path() / "run").string()};
  platform::dpapi::TempMachineProtection dpapi;
  std::shared_ptr<KeyStore> store = std::make_shared<KeyStore>(dir.path() / "TalvenorDurer");
  World() {
    store->save_state(EnrollmentState{"m-1", "o", "t-1", false, "AB-12", 1767225600});
    // Making the keypair here means BM_LoadOrCreateKeypair finds an existing one and times the
    // load, and the unseal yardstick has a key file to read.
    store->load_or_create_keypair();
  }
};

// Built on the first call and shared by the benchmarks after that. Callers fetch it before their
// timing loop, so the setup is never part of a figure.
World& world() {
  static World w;
  return w;
}

void BM_Status(benchmark::State& st) {
  World& w = world();
  EnrollmentDeps d;
  d.gate = [] { return true; };
  EnrollmentService svc(d);
  svc._set_store(w.store);
  for (auto _ : st) benchmark::DoNotOptimize(svc.status());
}
BENCHMARK(BM_Status);

void BM_StatusYardstickReadAndParse(benchmark::State& st) {
  World& w = world();
  // The file is read again in every iteration, so this floor holds the disk read as well as the
  // parse.
  for (auto _ : st) benchmark::DoNotOptimize(core::json::parse(core::read_file(w.store->state_path)));
}
BENCHMARK(BM_StatusYardstickReadAndParse);

void BM_LoadOrCreateKeypair(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) benchmark::DoNotOptimize(w.store->load_or_create_keypair());
}
BENCHMARK(BM_LoadOrCreateKeypair);

void BM_KeypairYardstickUnsealAndParse(benchmark::State& st) {
  World& w = world();
  // Read once, outside the loop: this floor covers the unseal and the PEM parse but no file
  // access.
  const std::string blob = core::read_file(w.store->key_path_dpapi);
  for (auto _ : st) {
    auto pem = _dpapi_unprotect(blob);
    benchmark::DoNotOptimize(core::pkey::load_private_pem(pem.view()));
  }
}
BENCHMARK(BM_KeypairYardstickUnsealAndParse);

// The stub must stay the first member, because base takes its URL from it while being built.
struct Console {
  ::talvenor::testing::ConsoleStub stub;
  ::talvenor::testing::ScopedEnv base{"TALVENOR_API_BASE_URL", stub.base_url()};
  ::talvenor::testing::LoopbackConsoleTrust trust;
};

Console& console() {
  static Console c;
  return c;
}

void BM_Post(benchmark::State& st) {
  // Called for its effect alone: the stub has to run and TALVENOR_API_BASE_URL has to point at it
  // before anything is posted.
  console();
  EnrollmentService svc;
  svc._set_ctx({});
  for (auto _ : st) benchmark::DoNotOptimize(svc._post("/auth/enroll/poll", Json{{"ticket_id", "t-1"}}));
}
// The thread mostly waits for the reply, which CPU time would not count, so wall time is measured.
BENCHMARK(BM_Post)->UseRealTime();

void BM_PostYardstickBareHttp(benchmark::State& st) {
  console();
  auto session = settings::qdm_http::session();
  const std::string url = settings::qdm_http::url("/auth/enroll/poll");
  for (auto _ : st) {
    core::http::RequestOptions o;
    o.json = Json{{"ticket_id", "t-1"}};
    o.timeout = core::http::Seconds(10);
    benchmark::DoNotOptimize(session.post(url, o));
  }
}
BENCHMARK(BM_PostYardstickBareHttp)->UseRealTime();

// The cache only grows: asking for 1, 10 and then 50 generates 1, 9 and 40 keys, and a later call
// for 10 generates none. The caller gets a copy of the first n, so the knock and its yardstick use
// the same certificates within one run.
std::vector<cert_store::MachineCert> certs(int n) {
  static std::vector<cert_store::MachineCert> all;
  while (static_cast<int>(all.size()) < n) {
    all.push_back(testing::make_cert(core::pkey::generate_ec(), "PC-" + std::to_string(all.size())).cert);
  }
  return {all.begin(), all.begin() + n};
}

void BM_Knock(benchmark::State& st) {
  World& w = world();
  // The stub is shared, so this reply stays set after the benchmark ends and also answers the
  // yardstick when that runs next.
  console().stub.set_reply(::talvenor::testing::ConsoleStub::Route::Enroll, {500, "{}"});
  const auto list = std::make_shared<const std::vector<cert_store::MachineCert>>(certs(static_cast<int>(st.range(0))));
  EnrollmentDeps d;
  // The lambda holds the shared pointer, so each call hands out the same list without copying the
  // certificates.
  d.list_certs = [list] { return list; };
  d.machine_info = [] { return Json{{"machine_id", "m-1"}}; };
  EnrollmentService svc(d);
  svc._set_ctx({});
  svc._set_store(w.store);
  for (auto _ : st) svc._knock();
}
BENCHMARK(BM_Knock)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

void BM_KnockYardstickSignaturesAndTwoPosts(benchmark::State& st) {
  World& w = world();
  console();
  const auto list = certs(static_cast<int>(st.range(0)));
  IdentityKeypair pair = w.store->load_or_create_keypair();
  auto session = settings::qdm_http::session();
  const std::string nonce(32, 'n');
  const std::string tagged = EnrollmentService::_domain_tagged_nonce(nonce);
  for (auto _ : st) {
    benchmark::DoNotOptimize(session.post(settings::qdm_http::url("/auth/challenge"), {.json = Json::object()}));
    benchmark::DoNotOptimize(enrollment_lib::challenge::sign_challenge(pair.private_key, nonce));
    // Two signatures per certificate plus the challenge signature above: with 10 certificates an
    // iteration makes 21 signatures and two posts, with 50 it makes 101.
    for (const auto& c : list) {
      benchmark::DoNotOptimize((*c.sign)(tagged));
      benchmark::DoNotOptimize((*c.sign)(tagged));
    }
    benchmark::DoNotOptimize(session.post(settings::qdm_http::url("/auth/enroll"), {.json = Json::object()}));
  }
}
BENCHMARK(BM_KnockYardstickSignaturesAndTwoPosts)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

// check_now(0) on one thread, the loop's wait on the wake event on another:
// the time until the loop is back from its wait.
void BM_CheckNowToTick(benchmark::State& st) {
  EnrollmentDeps d;
  d.gate = [] { return true; };
  EnrollmentService svc(d);
  std::atomic<int> woke{0};
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done.load()) {
      svc._wait(10);
      woke.fetch_add(1);
    }
  });
  for (auto _ : st) {
    // Read before check_now. Read afterwards, the count could already include this wake, and the
    // spin below would wait for one that nobody triggers.
    const int before = woke.load();
    benchmark::DoNotOptimize(svc.check_now(0));
    while (woke.load() == before) {
    }
  }
  // Set before the event, so that the loop finds done true once this last wake brings it back. The
  // join must come before svc and the atomics go out of scope, since the thread holds references
  // to them.
  done = true;
  svc._wake_event().set();
  loop.join();
}
BENCHMARK(BM_CheckNowToTick)->UseRealTime();

void BM_CheckNowYardstickBareWaitEvent(benchmark::State& st) {
  // With a manual reset the event stays set until reset() is called, so a set() that arrives
  // before the waiter is back in its wait is not lost.
  core::WaitEvent ev(core::WaitEvent::Reset::manual);
  std::atomic<int> woke{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    while (!done.load()) {
      ev.wait_for(std::chrono::milliseconds(10000));
      // The reset must precede the count. The main thread sets the event again as soon as it sees
      // the new count, and a reset after that would wipe out the fresh signal.
      ev.reset();
      woke.fetch_add(1);
    }
  });
  for (auto _ : st) {
    const int before = woke.load();
    ev.set();
    while (woke.load() == before) {
    }
  }
  done = true;
  ev.set();
  waiter.join();
}
BENCHMARK(BM_CheckNowYardstickBareWaitEvent)->UseRealTime();

}  // namespace
}  // namespace talvenor::cloud
