// CBOR decoding and canonical encoding of an authenticator information map of
// about 300 bytes and of a 7 KB map, against python3-cbor2 (its C extension)
// on the same bytes, timed in the same run. Reports both best-round figures
// (timeit's estimator) and the speed-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/process.h"

namespace talvenor::core::cbor {
namespace {

// An information map as authenticators answer it: versions, extensions, AAGUID,
// options, sizes, algorithms, a firmware version and a vendor map.
Value info_map() {
  Map options;
  for (const char* o : {"rk", "up", "uv", "plat", "clientPin", "credMgmt", "authnrCfg", "largeBlobs", "pinUvAuthToken",
                        "setMinPINLength", "makeCredUvNotRqd", "alwaysUv"}) {
    options.emplace_back(o, std::string(o).size() % 3 != 0);
  }
  Array algorithms;
  for (int alg : {-7, -8, -35, -257}) algorithms.push_back(Value(Map{{"alg", alg}, {"type", "public-key"}}));
  Map m;
  m.emplace_back(1, Value(Array{"U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"}));
  m.emplace_back(2, Value(Array{"credProtect", "hmac-secret", "largeBlobKey", "minPinLength"}));
  m.emplace_back(3, Value::bytes(std::string("\x2f\xc0\x57\x9f\x81\x13\x47\xea\xb1\x16\xbb\x5a\x8d\xb9\x20\x2a", 16)));
  m.emplace_back(4, Value(std::move(options)));
  m.emplace_back(5, 1200);
  m.emplace_back(6, Value(Array{2, 1}));
  m.emplace_back(7, 8);
  m.emplace_back(8, 128);
  m.emplace_back(9, Value(Array{"usb", "nfc"}));
  m.emplace_back(10, Value(std::move(algorithms)));
  m.emplace_back(14, 328965);
  return Value(std::move(m));
}

// About 7 KB: 40 credential-like entries with ids, names and counters.
Value big_map() {
  Map m;
  for (int i = 0; i < 40; ++i) {
    Map entry;
    entry.emplace_back(1, Value::bytes(std::string(64, static_cast<char>(i))));
    entry.emplace_back(2, "user" + std::to_string(i) + "@example.invalid");
    entry.emplace_back(3, Value::bytes(std::string(65, static_cast<char>(0x40 + i))));
    entry.emplace_back(4, i * 1000);
    entry.emplace_back(5, i % 2 == 0);
    m.emplace_back(1000 + i, Value(std::move(entry)));
  }
  return Value(std::move(m));
}

const std::string& info_bytes() {
  static const std::string b = encode_canonical(info_map());
  return b;
}
const std::string& big_bytes() {
  static const std::string b = encode_canonical(big_map());
  return b;
}

// Times cbor2.loads and cbor2.dumps(canonical=True) on each input, one line per input
// (the system python3, which has the Debian python3-cbor2):
// "<decode ns> <encode ns> <canonical hex of the round trip>".
constexpr const char* kPython = R"PY(
import sys, timeit, cbor2
for h in sys.argv[1:]:
    data = bytes.fromhex(h)
    obj = cbor2.loads(data)
    n = 2000
    dec = min(timeit.repeat(lambda: cbor2.loads(data), number=n, repeat=5)) / n * 1e9
    enc = min(timeit.repeat(lambda: cbor2.dumps(obj, canonical=True), number=n, repeat=5)) / n * 1e9
    print(dec, enc, cbor2.dumps(obj, canonical=True).hex())
)PY";

struct PythonFigure {
  double decode_ns = 0;
  double encode_ns = 0;
  std::string canonical_hex;
};

const std::map<std::string, PythonFigure>& python_figures() {
  static const std::map<std::string, PythonFigure> figures = [] {
    std::map<std::string, PythonFigure> out;
    const auto result = run_process({"/usr/bin/python3", "-c", kPython, hex_encode(info_bytes()), hex_encode(big_bytes())},
                                    std::chrono::milliseconds(120000));
    std::istringstream in(result.output);
    for (const std::string* bytes : {&info_bytes(), &big_bytes()}) {
      PythonFigure f;
      in >> f.decode_ns >> f.encode_ns >> f.canonical_hex;
      out[*bytes] = f;
    }
    if (!result.ok()) std::fprintf(stderr, "python3-cbor2 timing failed: %s\n", result.output.c_str());
    return out;
  }();
  return figures;
}

// Nanoseconds per call the way timeit reports them for python3: the best of five
// rounds of 2000 calls, so both figures use the same estimator on a busy machine.
template <class F>
double best_round_ns(F&& body) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) body();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / 2000;
    if (round == 0 || ns < best) best = ns;
  }
  return best;
}

void BM_Decode(benchmark::State& state, const std::string& (*bytes)()) {
  const std::string& data = bytes();
  const PythonFigure& py = python_figures().at(data);
  auto body = [&] {
    Value v = decode(data);
    benchmark::DoNotOptimize(v);
  };
  for (auto _ : state) body();
  const double ns = best_round_ns(body);
  if (py.canonical_hex != hex_encode(encode_canonical(decode(data)))) state.SkipWithError("differs from cbor2");
  state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
  state.counters["best_round_ns"] = ns;
  state.counters["python3_ns"] = py.decode_ns;
  state.counters["speedup_vs_python3"] = py.decode_ns / ns;
}
BENCHMARK_CAPTURE(BM_Decode, info_map, info_bytes);
BENCHMARK_CAPTURE(BM_Decode, map_7k, big_bytes);

void BM_EncodeCanonical(benchmark::State& state, const std::string& (*bytes)()) {
  const std::string& data = bytes();
  const PythonFigure& py = python_figures().at(data);
  const Value value = decode(data);
  std::string out;
  auto body = [&] {
    out.clear();
    encode_to(out, value, true);
    benchmark::DoNotOptimize(out);
  };
  for (auto _ : state) body();
  const double ns = best_round_ns(body);
  if (py.canonical_hex != hex_encode(out)) state.SkipWithError("differs from cbor2");
  state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
  state.counters["best_round_ns"] = ns;
  state.counters["python3_ns"] = py.encode_ns;
  state.counters["speedup_vs_python3"] = py.encode_ns / ns;
}
BENCHMARK_CAPTURE(BM_EncodeCanonical, info_map, info_bytes);
BENCHMARK_CAPTURE(BM_EncodeCanonical, map_7k, big_bytes);

}  // namespace
}  // namespace talvenor::core::cbor
