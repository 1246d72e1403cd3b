// Badge name cache: look-up at 10k badges (alone and while another thread
// saves), save of 10k badges beside python3's json.dump of the same
// document, and the generated name beside a bare SHA-256 of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "logon/names/cp_badge_names.h"

namespace {

namespace names = talvenor::logon::cp_badge_names;
namespace fs = std::filesystem;

// Times look-ups and saves of a badge name cache with 10,000 entries, and the making of a
// generated name. make_cache fills a cache from made-up badges whose addresses come from mac_of,
// saves it once to a file in the run's own folder, and hands it to the benchmark. The save is set
// beside a Python dump of the same file, and the generated name beside a plain SHA-256 of the same
// address.
constexpr int kBadges = 10000;

// A folder of this run, removed when the program ends.
struct BenchDir {
  fs::path path;
  BenchDir() {
    // Prefers /dev/shm, which is held in memory, so that disk speed does not blur the save
    // figures. The process id in the name keeps simultaneous runs apart.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("cp-names-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~BenchDir() {
    // With an error code, remove_all reports a failed removal without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

// Spreads the low 24 bits of i over the last three bytes, so indexes below 16,777,216 give
// distinct addresses: 300 gives AA:BB:CC:00:01:2C. The text is 17 characters, and the buffer has
// room for its terminator.
std::string mac_of(int i) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "AA:BB:CC:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return mac;
}

// A cache of 10k resolved badges, most with a credential record, saved once.
std::unique_ptr<names::BadgeNameCache> make_cache(const std::string& file) {
  names::BadgeNameCache::Options o;
  o.path = (bench_dir() / file).string();
  o.clock = [] { return 1'700'000'000.25; };
  auto cache = std::make_unique<names::BadgeNameCache>(o);
  names::Json answers = names::Json::object();
  for (int i = 0; i < kBadges; ++i) {
    answers[mac_of(i)] = {{"display", "Badge " + std::to_string(i)},
                          {"subtitle", "user" + std::to_string(i) + "@example.com"},
                          {"sid", "S-1-5-21-1004336348-1177238915-682003330-" + std::to_string(1000 + i)},
                          {"badge_label", "B" + std::to_string(i)},
                          {"owner", "\xc5\xbd" "ofia Nov\xc3\xa1kov\xc3\xa1 " + std::to_string(i)}};
  }
  cache->update(answers, false);
  // The step of two gives every second badge a credential record, 5,000 in all, so saves and
  // look-ups meet entries both with and without one.
  for (int i = 0; i < kBadges; i += 2) cache->record_credential_identity(mac_of(i), "piv", "u@x", "U", false);
  cache->save();
  return cache;
}

void BM_Lookup10k(benchmark::State& state) {
  auto cache = make_cache("lookup.json");
  std::vector<std::string> macs;
  // Takes every seventh badge, 1,429 keys, formatted ahead of the loop so that only the look-up is
  // timed.
  for (int i = 0; i < kBadges; i += 7) macs.push_back(mac_of(i));
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->lookup(macs[k]));
    if (++k == macs.size()) k = 0;
  }
}
BENCHMARK(BM_Lookup10k);

// Look-ups on this thread while another saves in a loop; p50/p99 in µs.
void BM_LookupDuringSave(benchmark::State& state) {
  auto cache = make_cache("during-save.json");
  std::atomic<bool> stop{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    while (!stop) {
      cache->save();
      ++saves;
    }
  });
  std::vector<double> us;
  // Room for more than the 200,000 fixed iterations, so the vector does not reallocate during the
  // run and disturb the high percentiles.
  us.reserve(1 << 20);
  int i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(cache->lookup(mac_of(i)));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // 13 and 10,000 have no common factor, so the steps reach every badge before one repeats.
    i = (i + 13) % kBadges;
  }
  // The saver must be told to stop before the join, which waits for the save in progress to
  // finish.
  stop = true;
  saver.join();
  std::sort(us.begin(), us.end());
  // The samples are sorted by now, so a percentile is just an index: with 200,000 of them, p50 is
  // entry 100,000 and p99 entry 198,000.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["saves"] = saves.load();
}
BENCHMARK(BM_LookupDuringSave)->Iterations(200000)->UseRealTime();

// python3's json.dump(indent=2) of the same document to a file, seconds per dump.
double python_dump_seconds(const fs::path& file) {
  if (::access("/usr/bin/python3", X_OK) != 0) return 0;
  const std::string cmd =
      "python3 -c \"import json,sys,time; d=json.load(open(sys.argv[1])); out=sys.argv[1]+'.py'; n=20; "
      "t=time.perf_counter()\nfor _ in range(n):\n  f=open(out,'w'); json.dump(d,f,indent=2); f.close()\n"
      "print((time.perf_counter()-t)/n)\" " +
      file.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  double s = 0;
  // Without a readable number the function returns 0, so a zero in the counter means that Python
  // gave no figure.
  if (std::fscanf(p, "%lf", &s) != 1) s = 0;
  ::pclose(p);
  return s;
}

void BM_Save10k(benchmark::State& state) {
  auto cache = make_cache("save.json");
  for (auto _ : state) benchmark::DoNotOptimize(cache->save());
  // The script loads the cache's own file, which make_cache and the loop have already written, so
  // both sides write the same content.
  state.counters["python_json_dump_ms"] = python_dump_seconds(cache->path()) * 1000.0;
}
BENCHMARK(BM_Save10k)->Unit(benchmark::kMillisecond);

void BM_FriendlyName(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // The mask cycles through 65,536 addresses, so the input changes from call to call. Formatting
    // the address is timed here and in BM_Sha256OfTheSameBytes alike, so it does not distort the
    // comparison.
    benchmark::DoNotOptimize(names::friendly_name_for(mac_of(i++ & 0xFFFF), "sk"));
  }
}
BENCHMARK(BM_FriendlyName);

void BM_Sha256OfTheSameBytes(benchmark::State& state) {
  int i = 0;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    const std::string mac = mac_of(i++ & 0xFFFF);
    SHA256(reinterpret_cast<const unsigned char*>(mac.data()), mac.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_Sha256OfTheSameBytes);

}  // namespace
