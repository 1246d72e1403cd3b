// The time authority and the organisation CA beside a bare ecdsa_sign of the
// same bytes, in the same run: TimeAuthority::issue with a constant predicate
// and no floor file; OrgCA::issue_command (a deny) and issue_clock over an
// in-memory key store. Also 10,000 issues against a floor file on tmpfs
// (/dev/shm), counting the floor writes (reported as "floor_writes").
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/messages.h"
#include "badgelink/console/qdm_ca.h"
#include "badgelink/console/time_service.h"

namespace {

using namespace talvenor::badgelink;
using crypto::Bytes;

// Members are initialised in declaration order, and later ones read earlier ones: pub and
// authority need key, envelope_bytes needs authority, and ca needs store. Moving a member above
// one it reads would use it before its constructor has run.
struct Fixture {
  std::shared_ptr<const crypto::PrivateKey> key = std::make_shared<const crypto::PrivateKey>(crypto::generate_p256());
  Bytes pub = crypto::public_bytes(*key);
  Bytes nonce = Bytes(16, 0x5A);
  time_service::TimeAuthority authority{key, pub, [] {
                                          time_service::TimeAuthorityOptions o;
                                          o.synchronised = [] { return true; };
                                          return o;
                                        }()};
  // One envelope is issued during setup only to obtain signing bytes. BM_BareSignEnvelope then
  // signs these fixed bytes with the same key the authority holds, so the gap between the two
  // results is what issue does beyond the signature.
  Bytes envelope_bytes = authority.issue(nonce).signing_bytes();
  std::shared_ptr<InMemoryKeyStore> store = std::make_shared<InMemoryKeyStore>();
  qdm_ca::OrgCA ca = qdm_ca::OrgCA::create("bench-org", store);
  Bytes owner = crypto::public_bytes(crypto::generate_p256());
  Bytes deny = Bytes(16, 0x01);
  // Takes the same arguments as the timed call in BM_OrgCAIssueDeny, so the bare signature covers
  // a message built the same way.
  Bytes deny_bytes = ca.issue_command(owner, 1, messages::MGMT_DENY_DURER, deny).signing_bytes();
  Bytes clock_bytes = ca.issue_clock().signing_bytes();
  // Has to stay below ca: the store starts out empty and is handed to ca, and the issuing scalar
  // is read back from it here. Capturing this is sound because store is already constructed at
  // this point.
  std::unique_ptr<const crypto::PrivateKey> org_key = [this] {
    const auto scalar = store->export_scalar("org_issuing");
    return std::make_unique<const crypto::PrivateKey>(crypto::load_private(scalar));
  }();
};

// The static local is built on the first call and shared by the benchmarks in this file, so a bare
// run and its counterpart use the same keys and the same CA.
Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_BareSignEnvelope(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ecdsa_sign(*fx().key, fx().envelope_bytes));
}
BENCHMARK(BM_BareSignEnvelope);

void BM_TimeAuthorityIssue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fx().authority.issue(fx().nonce));
}
BENCHMARK(BM_TimeAuthorityIssue);

void BM_TimeAuthorityIssueWithFloorOnTmpfs(benchmark::State& state) {
  // The process id in the name keeps two runs on one machine from sharing a floor file.
  const std::filesystem::path floor = "/dev/shm/talvenor-bench-floor-" + std::to_string(::getpid());
  // Removing a path that does not exist is not an error, so this works on a first run too. A
  // leftover file could otherwise influence the starting floor.
  std::filesystem::remove(floor);
  std::int64_t writes = 0;
  for (auto _ : state) {
    time_service::TimeAuthorityOptions o;
    o.floor_path = floor;
    o.synchronised = [] { return true; };
    time_service::TimeAuthority authority(fx().key, fx().pub, o);
    // Read after construction, so whatever floor the authority starts with is not counted as a
    // write.
    std::int64_t last = authority.floor();
    for (int i = 0; i < 10000; ++i) {
      authority.issue(fx().nonce);
      // Writes are inferred from changes in floor() between issues, not observed on the file. If
      // floor() read 100, 100, 160, 160 after four issues and last began at 100, writes would grow
      // by one.
      if (authority.floor() != last) {
        ++writes;
        last = authority.floor();
      }
    }
  }
  // kAvgIterations divides by the iteration count, so the figure is the number of floor changes
  // per batch of 10,000 issues.
  state.counters["floor_writes"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kAvgIterations);
  std::filesystem::remove(floor);
}
// One iteration already holds 10,000 issues, so a single pass is enough. The reported time is for
// the whole batch: 500 ms would mean 50 microseconds per issue.
BENCHMARK(BM_TimeAuthorityIssueWithFloorOnTmpfs)->Iterations(1)->Unit(benchmark::kMillisecond);

// Signs with the key loaded from the CA's store, not with the time authority's key.
void BM_BareSignDeny(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ecdsa_sign(*fx().org_key, fx().deny_bytes));
}
BENCHMARK(BM_BareSignDeny);

void BM_OrgCAIssueDeny(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(fx().ca.issue_command(fx().owner, 1, messages::MGMT_DENY_DURER, fx().deny));
  }
}
BENCHMARK(BM_OrgCAIssueDeny);

void BM_BareSignClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::ecdsa_sign(*fx().org_key, fx().clock_bytes));
}
BENCHMARK(BM_BareSignClock);

void BM_OrgCAIssueClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fx().ca.issue_clock());
}
BENCHMARK(BM_OrgCAIssueClock);

}  // namespace
