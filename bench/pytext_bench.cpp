// pytext: float repr, and the compact dump of a ~10 KiB document next to nlohmann's dump().
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/pytext.h"

namespace {

using talvenor::core::pytext::dumps_compact;
using talvenor::core::pytext::repr_float;

// Times talvenor's float repr, compact dump and JSON parse, each beside nlohmann's counterpart on
// the same input. Both float benchmarks draw on this fixed-seed vector, whose first three slots
// hold chosen values, so runs repeat the same mix. The dump and parse benchmarks share one
// generated document, built before the timed loop. Dumps add up the bytes they produce and parses
// multiply text size by iterations, so both report throughput.
std::vector<double> sample_doubles() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  std::vector<double> v(1024);
  for (auto& d : v) d = dist(rng);
  v[0] = 0.1;
  v[1] = 1e16;
  v[2] = 5e-324;
  return v;
}

// A telemetry-like document of about 10 KiB: objects, text with some non-ASCII, numbers.
nlohmann::ordered_json sample_document() {
  nlohmann::ordered_json doc;
  doc["machine_id"] = "3f2b9c1e-7a4d-4e8b-9c2f-1a2b3c4d5e6f";
  doc["version"] = "1.0.0";
  // This reference stays good only while no further key is added to doc: ordered_json keeps its
  // members in a vector, which may reallocate.
  auto& events = doc["events"] = nlohmann::ordered_json::array();
  for (int i = 0; i < 60; ++i) {
    // For i = 3 this gives "logon", time 1718000004.75, ok false and score 0.30000000000000004, so
    // short and 17-digit floats both occur.
    events.push_back({{"id", i},
                      {"kind", i % 3 ? "device_attached" : "logon"},
                      {"user", "J\xc3\xa9r\xc3\xb4me Dupont"},
                      {"time", 1718000000.25 + i * 1.5},
                      {"ok", i % 2 == 0},
                      {"detail", {{"vid", 4660}, {"pid", 22136}, {"path", "/dev/hidraw3"}}},
                      {"score", 0.1 * i}});
  }
  return doc;
}

void BM_ReprFloat(benchmark::State& state) {
  const auto values = sample_doubles();
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index, 1024 back to 0, and works because the vector holds exactly 1024
    // values, a power of two; change both together.
    benchmark::DoNotOptimize(repr_float(values[i++ & 1023]));
  }
}
BENCHMARK(BM_ReprFloat);

void BM_NlohmannFloatDump(benchmark::State& state) {
  const auto values = sample_doubles();
  std::size_t i = 0;
  for (auto _ : state) {
    // The figure includes building a json value around the double, as well as its dump.
    benchmark::DoNotOptimize(nlohmann::ordered_json(values[i++ & 1023]).dump());
  }
}
BENCHMARK(BM_NlohmannFloatDump);

void BM_DumpsCompact(benchmark::State& state) {
  const auto doc = sample_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string s = dumps_compact(doc);
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // This extra dump runs after the loop has stopped the timer, so it costs the figure nothing.
  state.counters["doc_bytes"] = static_cast<double>(dumps_compact(doc).size());
}
BENCHMARK(BM_DumpsCompact);

void BM_NlohmannDumpAscii(benchmark::State& state) {
  const auto doc = sample_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string s = doc.dump(-1, ' ', true);
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDumpAscii);

void BM_NlohmannDump(benchmark::State& state) {
  const auto doc = sample_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string s = doc.dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDump);

void BM_JsonParse(benchmark::State& state) {
  const std::string text = dumps_compact(sample_document());
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvenor::core::json::parse(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse);

void BM_NlohmannParse(benchmark::State& state) {
  // The text comes from dumps_compact here too, so both parsers read identical bytes.
  const std::string text = dumps_compact(sample_document());
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
