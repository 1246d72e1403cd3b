// Cloud-sync gate and guarded HTTP:
//   BM_AllowedCached      allowed() served from the cached word (run with 16 threads)
//   BM_GuardedGetReuse    GET through a guarded session reusing one connection
//   BM_CurlCliReuse       the curl program fetching the same URL N times on one connection
//   BM_LibcurlReuse       bare libcurl, one easy handle, same requests
// All against a local Beast server on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/http_client.h"
#include "core/process.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"

namespace {

using namespace talvenor;

settings::QdmGate& bench_gate() {
  static settings::QdmGate* gate = new settings::QdmGate(settings::QdmGate::Options{
      .read = [] { return settings::CloudSyncState{true, "bench"}; },
      .base_url = [] { return std::string("https://qdm.talvenor.invalid/api"); }});
  return *gate;
}

testing::BeastHttpServer& server() {
  static testing::BeastHttpServer* srv = new testing::BeastHttpServer();
  return *srv;
}

void BM_AllowedCached(benchmark::State& state) {
  auto& gate = bench_gate();
  gate.allowed();
  for (auto _ : state) benchmark::DoNotOptimize(gate.allowed());
}
BENCHMARK(BM_AllowedCached)->Threads(1)->Threads(16)->UseRealTime();

void BM_GuardedGetReuse(benchmark::State& state) {
  core::http::Session s(bench_gate().transport_guard());
  const std::string url = server().base_url() + "/bench";
  for (auto _ : state) {
    auto r = s.get(url);
    if (r.status_code != 200) state.SkipWithError("bad status");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuardedGetReuse)->UseRealTime();

constexpr int kCliRequests = 500;

void BM_CurlCliReuse(benchmark::State& state) {
  // URL globbing makes one curl run fetch the URL kCliRequests times over one
  // kept-alive connection.
  const std::string url = server().base_url() + "/bench?[1-" + std::to_string(kCliRequests) + "]";
  for (auto _ : state) {
    auto r = core::run_process({"curl", "-s", url});
    if (!r.ok() || r.output.size() != 2u * kCliRequests) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kCliRequests);
}
BENCHMARK(BM_CurlCliReuse)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_LibcurlReuse(benchmark::State& state) {
  CURL* h = curl_easy_init();
  const std::string url = server().base_url() + "/bench";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  for (auto _ : state) {
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("libcurl failed");
  }
  curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibcurlReuse)->UseRealTime();

}  // namespace
