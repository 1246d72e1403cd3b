// Parsing an enrollment link against loading its point alone, in the same run.
#include <benchmark/benchmark.h>

#include "badgelink/agent/enroll_link.h"

namespace {

using namespace talvenor::badgelink;

const crypto::Bytes& point() {
  static const crypto::Bytes p = crypto::public_bytes(crypto::generate_p256());
  return p;
}

void BM_LoadPublic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::load_public(point()));
}
BENCHMARK(BM_LoadPublic);

void BM_ParseEnrollLink(benchmark::State& state) {
  const std::string link = enroll_link::build_enroll_link(crypto::Bytes{1, 2, 3, 4, 5, 6}, point());
  for (auto _ : state) benchmark::DoNotOptimize(enroll_link::parse_enroll_link(link));
}
BENCHMARK(BM_ParseEnrollLink);

}  // namespace
