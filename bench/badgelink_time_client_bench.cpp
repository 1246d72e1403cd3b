// One time-source call to a plain-HTTP peer on 127.0.0.1 against a bare core
// HTTP POST of the same body over one session, in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "badgelink/agent/time_client.h"
#include "core/bytes.h"
#include "settings/qdm_gate.h"
#include "tests/fixtures/beast_http_server.h"

namespace {

using namespace talvenor;
using namespace talvenor::badgelink;

// The gate is created and installed on the first call; later calls return the same one. It is
// never deleted, so the installed pointer stays valid through static destruction. The base URL
// uses the reserved .invalid domain, which cannot resolve to a real host.
settings::QdmGate& bench_gate() {
  static settings::QdmGate* gate = [] {
    auto* g = new settings::QdmGate(settings::QdmGate::Options{
        .read = [] { return settings::CloudSyncState{true, "bench"}; },
        .base_url = [] { return std::string("https://qdm.talvenor.invalid/api"); }});
    settings::set_gate_for_testing(g);
    return g;
  }();
  return *gate;
}

// The handler is set inside the initialiser, so no caller can reach the server before it can
// answer. It ignores the request and sends the same reply each time; the 120-byte envelope becomes
// 160 base64 characters.
testing::BeastHttpServer& server() {
  static testing::BeastHttpServer* srv = [] {
    auto* s = new testing::BeastHttpServer();
    s->set_handler([](const testing::HttpExchange&) {
      return testing::HttpReply{200, {{"Content-Type", "application/json"}},
                                R"({"envelope": ")" + core::base64_encode(std::string(120, 'e')) +
                                    R"(", "t": 1700000000})"};
    });
    return s;
  }();
  return *srv;
}

const crypto::Bytes kNonce(16, 0x42);

void BM_BarePost(benchmark::State& state) {
  // The gate is installed before transport_guard() is asked for on the next line.
  bench_gate();
  core::http::Session s(settings::transport_guard());
  const std::string url = server().base_url() + "/v1/clock";
  // URL and body are built before the loop, so their cost is not timed. The 16-byte nonce encodes
  // to 24 characters, giving a 37-byte body.
  const std::string body = "{\"nonce\": \"" + core::base64_encode(kNonce) + "\"}";
  for (auto _ : state) {
    auto r = s.post(url, {.headers = {{"Content-Type", "application/json"}}, .data = body,
                          .timeout = core::http::Seconds(3.0)});
    benchmark::DoNotOptimize(r.content);
  }
}
// Wall-clock time is used because the call spends part of its time waiting for the server, which
// the calling thread's CPU time would not show.
BENCHMARK(BM_BarePost)->UseRealTime();

void BM_TimeSourceCall(benchmark::State& state) {
  bench_gate();
  // The source is made once, so the loop times only calls to it, not its construction.
  const auto source = time_client::http_time_source(server().base_url() + "/v1/clock");
  for (auto _ : state) benchmark::DoNotOptimize(source(kNonce));
}
BENCHMARK(BM_TimeSourceCall)->UseRealTime();

}  // namespace
