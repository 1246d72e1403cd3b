// The sign-in registries on the hot path of a session logon: classify,
// note_ceremony and recent_logon, at 1 and 8 threads, beside a bare mutex and
// map lookup of the same key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "logon/telemetry/cp_login_attribution.h"
#include "logon/presence/cp_smartcard_logon.h"

namespace attr = talvenor::logon::cp_login_attribution;
namespace scl = talvenor::logon::cp_smartcard_logon;
using Json = nlohmann::ordered_json;

namespace {

std::string guid(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-d9cb-469f-a165-70867728950e", i);
  return buf;
}

const std::string kCorr = "{" + guid(7) + "}";

attr::Attribution& filled_attribution() {
  static attr::Attribution* a = [] {
    auto* r = new attr::Attribution();
    for (int i = 0; i < 32; ++i) r->note_ceremony(guid(i), "ceremony_started", "S-1-5-21-1", true, "h", "AA:BB:CC:DD:EE:FF");
    r->note_connect("h", "AA:BB:CC:DD:EE:FF");
    return r;
  }();
  return *a;
}

void BM_Classify(benchmark::State& state) {
  attr::Attribution& a = filled_attribution();
  const Json corr = kCorr;
  for (auto _ : state) benchmark::DoNotOptimize(a.classify(corr));
}
BENCHMARK(BM_Classify)->Threads(1)->Threads(8);

void BM_NoteCeremony(benchmark::State& state) {
  attr::Attribution& a = filled_attribution();
  const Json corr = kCorr;
  const Json sid = "S-1-5-21-1";
  const Json mac = "aa:bb:cc:dd:ee:ff";
  for (auto _ : state) benchmark::DoNotOptimize(a.note_ceremony(corr, "ceremony_finished", sid, true, Json(), mac));
}
BENCHMARK(BM_NoteCeremony)->Threads(1)->Threads(8);

// recent_logon with 16 records of which none qualifies (the usual answer while
// the pipeline retries): the search under the lock, no provider read.
void BM_RecentLogon(benchmark::State& state) {
  static scl::SmartcardLogons* s = [] {
    auto* r = new scl::SmartcardLogons();
    for (int i = 0; i < 16; ++i) r->note_cp_event("ceremony_started", guid(i), {{"method", "smartcard"}});
    return r;
  }();
  const Json session = 3;
  for (auto _ : state) benchmark::DoNotOptimize(s->recent_logon(session));
}
BENCHMARK(BM_RecentLogon)->Threads(1)->Threads(8);

void BM_BareMutexMapLookup(benchmark::State& state) {
  static std::mutex mu;
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> m;
    for (int i = 0; i < 32; ++i) m[guid(i)] = "AA:BB:CC:DD:EE:FF";
    return m;
  }();
  const std::string key = guid(7);
  for (auto _ : state) {
    std::lock_guard lk(mu);
    benchmark::DoNotOptimize(table.find(key));
  }
}
BENCHMARK(BM_BareMutexMapLookup)->Threads(1)->Threads(8);

// The same lookup handing out a copy of the stored answer, as a registry whose
// callers read outside its lock must.
void BM_BareMutexMapLookupCopy(benchmark::State& state) {
  static std::mutex mu;
  static const std::map<std::string, Json> table = [] {
    std::map<std::string, Json> m;
    for (int i = 0; i < 32; ++i) {
      m[guid(i)] = Json{{"initiator", "cp_ceremony"}, {"cp_subject_sid", "S-1-5-21-1"},
                        {"cp_badge_mac", "AA:BB:CC:DD:EE:FF"}};
    }
    return m;
  }();
  const std::string key = guid(7);
  for (auto _ : state) {
    Json out;
    {
      std::lock_guard lk(mu);
      out = table.find(key)->second;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareMutexMapLookupCopy)->Threads(1)->Threads(8);

}  // namespace
