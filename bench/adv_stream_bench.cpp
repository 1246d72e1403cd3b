// Advertisement stream codec and other-devices collector.
//
// Encode/* compares one encode (self-check included) with writing the same
// summary as compact JSON; the "frame_bytes_ratio" counter of Run60 is the
// frames' size over the JSON size for a 60-summary run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridge/adv_other.h"
#include "bridge/adv_stream_codec.h"
#include "core/clock_fake.h"
#include "core/pytext.h"

namespace {

using namespace talvenor;
using bridge::adv_stream_codec::AdvStreamEncoder;
using bridge::adv_stream_codec::Json;
using bridge::adv_stream_codec::Value;

std::string mac_of(int i) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "AA:BB:CC:%02X:%02X:%02X", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
  return buf;
}

Json row(int i, int step) {
  const std::string mac = mac_of(i);
  std::string compact;
  for (char c : mac)
    if (c != ':') compact.push_back(c);
  const int rssi = -40 - (i * 7 + step * 3) % 50;
  const double ts = 1700000000.0 + step;
  Json r = {{"device_identifier", mac}, {"mac_addresses", Json::array({mac})}, {"name", "XQ@" + compact},
            {"samples", Json::array({Json::array({ts - 0.5, rssi}), Json::array({ts, rssi})})},
            {"count", 2},  {"rssi_min", rssi}, {"rssi_max", rssi}, {"rssi_mean", static_cast<double>(rssi)},
            {"rssi_last", rssi}, {"last_ts", ts}};
  return r;
}

Json summary(int devices, int step, int changed = -1) {
  Json devs = Json::array();
  for (int i = 0; i < devices; ++i) {
    // Rows that did not change repeat the previous step's row without samples.
    if (changed >= 0 && i >= changed) {
      Json r = row(i, 0);
      r.erase("samples");
      devs.push_back(std::move(r));
    } else {
      devs.push_back(row(i, step));
    }
  }
  return {{"timestamp", 1700000000.0 + step}, {"bridge_device_id", "BRIDGE-1"}, {"interval_seconds", 1.0},
          {"window_seconds", 10.0}, {"devices", std::move(devs)},
          {"connections", {{"primary", {{"rssi", -40 - step % 5}, {"connected", true}}}}}};
}

void BM_EncodeKeyframe4096(benchmark::State& state) {
  const Json s = summary(4096, 1);
  for (auto _ : state) {
    AdvStreamEncoder enc(Value(5.0), 1);
    benchmark::DoNotOptimize(enc.encode(s));
  }
}
BENCHMARK(BM_EncodeKeyframe4096)->Unit(benchmark::kMillisecond);

void BM_JsonKeyframe4096(benchmark::State& state) {
  const Json s = summary(4096, 1);
  for (auto _ : state) benchmark::DoNotOptimize(core::pytext::dumps_compact(s));
}
BENCHMARK(BM_JsonKeyframe4096)->Unit(benchmark::kMillisecond);

// 1000 present devices, 50 of them changed.
void BM_EncodeDelta1000x50(benchmark::State& state) {
  AdvStreamEncoder enc(Value(1e6), 1);
  enc.encode(summary(1000, 0, 0));
  int step = 1;
  std::vector<Json> inputs;
  for (int i = 0; i < 64; ++i) inputs.push_back(summary(1000, step + i, 50));
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(enc.encode(inputs[k++ % inputs.size()]));
  }
}
BENCHMARK(BM_EncodeDelta1000x50)->Unit(benchmark::kMicrosecond);

void BM_JsonDelta1000x50(benchmark::State& state) {
  const Json s = summary(1000, 1, 50);
  for (auto _ : state) benchmark::DoNotOptimize(core::pytext::dumps_compact(s));
}
BENCHMARK(BM_JsonDelta1000x50)->Unit(benchmark::kMicrosecond);

void BM_Run60Bytes(benchmark::State& state) {
  double ratio = 0;
  for (auto _ : state) {
    AdvStreamEncoder enc(Value(5.0), 1);
    std::size_t frames = 0, json = 0;
    for (int step = 0; step < 60; ++step) {
      const Json s = summary(200, step, 20);
      if (auto f = enc.encode(s)) frames += f->size();
      json += core::pytext::dumps_compact(s).size();
    }
    ratio = static_cast<double>(frames) / static_cast<double>(json);
  }
  state.counters["frame_bytes_ratio"] = ratio;
}
BENCHMARK(BM_Run60Bytes)->Unit(benchmark::kMillisecond);

std::vector<std::string> value_items() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i)
    out.push_back(bridge::adv_stream_codec::encode_value(
        Value::from_json(Json{{"primary", {{"connected", true}, {"rssi", -40 - i}, {"mac_address", mac_of(i)}}},
                              {"secondary", {{"connected", false}, {"rssi", nullptr}}},
                              {"proto_version", 2},
                              {"list", Json::array({1.5, "x", i})}})));
  return out;
}

void BM_DecodeValue(benchmark::State& state) {
  const auto items = value_items();
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bridge::adv_stream_codec::decode_value(items[k++ % items.size()]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeValue);

// observe() from 1, 4 and 8 threads (bridges), each with its collector, on one policy.
void BM_Observe(benchmark::State& state) {
  static core::FakeClock clock;
  static bridge::adv_other::OtherDevicesPolicy policy(
      []() -> std::optional<Json> { return Json{{"adv_report_other", true}, {"adv_other_name_regex", "^Phone"}}; },
      &clock);
  bridge::adv_other::OtherDevicesCollector col("B", &policy, &clock);
  const std::string name = "Phone " + std::to_string(state.thread_index());
  const std::string data(31, '\x4C');
  int i = 0;
  for (auto _ : state) {
    const std::string mac = mac_of(i++ % 500);
    benchmark::DoNotOptimize(col.observe(mac, -60, {.addr_type = 1, .name = name, .data = data}));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Observe)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_FrameFullTable(benchmark::State& state) {
  core::FakeClock clock;
  bridge::adv_other::OtherDevicesPolicy policy([]() -> std::optional<Json> { return Json{{"adv_report_other", true}}; },
                                               &clock);
  bridge::adv_other::OtherDevicesCollector col("B", &policy, &clock);
  for (int i = 0; i < 1024; ++i)
    for (int k = 0; k < 8; ++k) col.observe(mac_of(i), -50 - k);
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(2));
    benchmark::DoNotOptimize(col.frame());
    state.PauseTiming();
    for (int i = 0; i < 1024; ++i) col.observe(mac_of(i), -50);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FrameFullTable)->Unit(benchmark::kMicrosecond);

// One more stream's frames while 8176 other streams are held.
void BM_ReassemblerFeed8192Streams(benchmark::State& state) {
  bridge::adv_stream_codec::AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  std::vector<std::string> keys;
  for (int sid = 0; sid < 16; ++sid) {
    AdvStreamEncoder enc(Value(5.0), sid);
    keys.push_back(*enc.encode(summary(4, 1)));
  }
  for (int m = 0; m < 511; ++m)
    for (const auto& k : keys) re.feed("m" + std::to_string(m), k, 0.0);
  AdvStreamEncoder enc(Value(1e6), 77);
  std::vector<std::string> frames;
  for (int step = 0; step < 20001; ++step)
    if (auto f = enc.encode(summary(4, step, 1))) frames.push_back(*f);
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(re.feed("bench", frames[k++], 0.0));
  state.counters["streams"] = static_cast<double>(re.stream_count());
  state.counters["applied"] = static_cast<double>(re.stats().applied);
}
BENCHMARK(BM_ReassemblerFeed8192Streams)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_ReassemblerTick8192Streams(benchmark::State& state) {
  bridge::adv_stream_codec::AdvStreamReassembler re(std::nullopt, [] { return 0.0; });
  for (int m = 0; m < 512; ++m)
    for (int sid = 0; sid < 16; ++sid) {
      AdvStreamEncoder enc(Value(5.0), sid);
      re.feed("m" + std::to_string(m), *enc.encode(summary(1, 1)), 0.0);
    }
  // Before any repeat is due: the cost of visiting and pruning the table.
  for (auto _ : state) benchmark::DoNotOptimize(re.tick(1.0));
  state.counters["streams"] = static_cast<double>(re.stream_count());
}
BENCHMARK(BM_ReassemblerTick8192Streams)->Unit(benchmark::kMillisecond);

}  // namespace
