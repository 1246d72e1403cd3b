// The provider's JSON value against nlohmann::json on the same bytes:
//   BM_ParseFrame/CpJson|Nlohmann|NlohmannOrdered   a 65,536-byte hint frame of 4096 values
//   BM_DumpRecord/CpJson|NlohmannOrdered            a call dump record that writes 49,152 bytes
// Both writers produce identical text (checked before timing).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "provider/cp_json.h"

namespace {

using talvenor::provider::CpJson;
using talvenor::provider::CpJsonParse;

// [{8 members} x 455]: 1 + 455 * 9 = 4096 values, padded to 65,536 bytes.
std::string HintFrame() {
  auto build = [](std::size_t pad) {
    std::string s = "[";
    for (int i = 0; i < 455; ++i) {
      if (i) s += ',';
      s += "{\"id\":\"h-" + std::to_string(100000000 + i * 7919) + "\",\"name\":\"Badge user " +
           std::to_string(i) + "\",\"sub\":\"\\u2022 " + std::string(pad + (i % 2), 's') +
           "\",\"state\":\"up\",\"rssi\":-" + std::to_string(40 + i % 50) + ",\"seed\":" +
           std::to_string(3000000000u - i * 12345u) + ",\"known\":" + (i % 3 ? "true" : "false") +
           ",\"w\":" + std::to_string(i) + ".25}";
    }
    return s + "]";
  };
  std::size_t pad = 0;
  while (build(pad + 1).size() <= 65536) ++pad;
  std::string frame = build(pad);
  while (frame.size() < 65536) frame.insert(frame.size() - 1, " ");
  if (frame.size() != 65536) throw std::runtime_error("frame size");
  return frame;
}

// The shape of a call dump: [dt, name, object, arg, hr-or-null] per call.
CpJson DumpRecord() {
  static const char* kNames[] = {"GetCredentialCount", "GetCredentialAt", "GetFieldState", "GetStringValue",
                                 "GetBitmapValue", "SetSelected", "GetSerialization", "ReportResult"};
  auto build = [&](int n) {
    CpJson d = CpJson::Object();
    d.Set("trigger", CpJson::String("request"));
    d.Set("request_id", CpJson::String("req-0123456789"));
    d.Set("t0_ms", CpJson::Number(1766034000123.0));
    CpJson calls = CpJson::Array();
    for (int i = 0; i < n; ++i) {
      CpJson c = CpJson::Array();
      c.Append(CpJson::Number(i * 3));
      c.Append(CpJson::String(kNames[i % 8]));
      c.Append(CpJson::Number(i % 5));
      c.Append(CpJson::Number(i % 4 ? -1 : i % 7));
      c.Append(i % 3 ? CpJson::Number(i % 6 ? 0 : -2147024891.0) : CpJson());
      calls.Append(std::move(c));
    }
    d.Set("calls", std::move(calls));
    CpJson objects = CpJson::Object();
    for (int id = 0; id < 5; ++id) {
      CpJson o = CpJson::Object();
      o.Set("kind", CpJson::String(id ? "tile" : "provider"));
      o.Set("created_ms", CpJson::Number(id ? 1766034000000.0 + id : 0.0));
      o.Set("released", CpJson::Bool(0));
      objects.Set(std::to_string(id), std::move(o));
    }
    d.Set("objects", std::move(objects));
    d.Set("recorded_total", CpJson::Number(5321));
    d.Set("included", CpJson::Number(n));
    d.Set("truncated", CpJson::Bool(1));
    return d;
  };
  int n = 1;
  while (build(n + 1).Dump().size() <= 49152) ++n;
  CpJson d = build(n);
  // Pad the request id to land on 49,152 bytes exactly.
  const std::size_t missing = 49152 - d.Dump().size();
  d.Set("request_id", CpJson::String("req-0123456789" + std::string(missing, 'x')));
  return d;
}

const std::string& Frame() {
  static const std::string frame = HintFrame();
  return frame;
}

const CpJson& Record() {
  static const CpJson record = DumpRecord();
  return record;
}

void BM_ParseFrame_CpJson(benchmark::State& state) {
  const std::string& frame = Frame();
  CpJson v;
  if (!CpJsonParse(frame.data(), frame.size(), &v) || v.Size() != 455) throw std::runtime_error("frame");
  for (auto _ : state) {
    CpJson out;
    benchmark::DoNotOptimize(CpJsonParse(frame.data(), frame.size(), &out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["bytes"] = static_cast<double>(frame.size());
}

void BM_ParseFrame_Nlohmann(benchmark::State& state) {
  const std::string& frame = Frame();
  for (auto _ : state) {
    auto out = nlohmann::json::parse(frame);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_ParseFrame_NlohmannOrdered(benchmark::State& state) {
  const std::string& frame = Frame();
  for (auto _ : state) {
    auto out = nlohmann::ordered_json::parse(frame);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void BM_DumpRecord_CpJson(benchmark::State& state) {
  const CpJson& record = Record();
  const std::string text = record.Dump();
  if (text.size() != 49152) throw std::runtime_error("record size");
  for (auto _ : state) {
    std::string out = record.Dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DumpRecord_NlohmannOrdered(benchmark::State& state) {
  const std::string text = Record().Dump();
  const auto record = nlohmann::ordered_json::parse(text);
  if (record.dump() != text) throw std::runtime_error("writers differ");
  for (auto _ : state) {
    std::string out = record.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseFrame_CpJson);
BENCHMARK(BM_ParseFrame_Nlohmann);
BENCHMARK(BM_ParseFrame_NlohmannOrdered);
BENCHMARK(BM_DumpRecord_CpJson);
BENCHMARK(BM_DumpRecord_NlohmannOrdered);

}  // namespace
