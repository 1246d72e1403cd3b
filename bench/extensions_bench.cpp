// Badge settings reading: decoding the worked values answer and fingerprinting it,
// against the same work done by python3 (its json and hashlib) timed in the same run.
// Reports nanoseconds per reading, python3's figure and the speed-up.
#include "devices/protocol/extensions.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "core/bytes.h"
#include "core/process.h"

namespace talvenor::devices {
namespace {

// The two literals hold 19 and 9 hex digits, so only joined do they make whole bytes: 14 of them.
// As the Python reader takes them, byte 0 is skipped, then 08 01 sets ble_enabled, 05 02 and 05 00
// build the u2f_up mask (1<<2 | 1<<0 = 5), and 01 with its six bytes gives uv_timeout_index 30,
// the second number, 60, being dropped for p1 = 0.
const std::string& worked_body() {
  static const std::string body = *core::hex_decode("0108010502050001000" "01E00003C");
  return body;
}

// A straightforward Python reader of the same answer with the same fingerprint; prints
// its fingerprint and the nanoseconds one decode-and-fingerprint takes.
constexpr const char* kPythonReader = R"PY(
import hashlib, json, sys, timeit
NAMES = {1: "uv_timeout_index", 2: "msc_timeout", 3: "unlock_timeout_index", 4: "u2f_os",
         5: "u2f_up", 6: "fido_up", 7: "fido_uv", 8: "ble_enabled", 9: "ble_use_rpas",
         10: "export_fingerprints_always", 11: "export_handwriting_always",
         12: "nfc_to_st_safe_bridge", 13: "client_pin", 14: "logging_enabled",
         15: "fido_over_usb", 16: "ccid_over_usb", 17: "nfc_enabled",
         18: "ble_pairing_over_nfc", 19: "fido_over_nfc", 21: "aux_card_remove_on_sleep"}
KNOWN = set(range(22))
EXPECTED = {0: KNOWN, 1: KNOWN - {20}}
def width(i):
    return 5 if i == 0 else 6 if i in (1, 2, 3) else 9 if i == 20 else 1
def decode(body, p1=0):
    values, masks, seen, ts, tz, unknown, complete = {}, {}, set(), None, None, [], True
    pos = 1
    while pos < len(body):
        i = body[pos]
        if i not in KNOWN:
            unknown.append(i); complete = False; break
        w = width(i)
        if pos + 1 + w > len(body):
            complete = False; break
        v = body[pos + 1:pos + 1 + w]; pos += 1 + w; seen.add(i)
        if i == 0:
            ts = int.from_bytes(v, "big")
        elif i == 20:
            tz = (int.from_bytes(v[0:2], "big", signed=True), int.from_bytes(v[2:7], "big"),
                  int.from_bytes(v[7:9], "big", signed=True))
        elif i in (1, 2, 3):
            a, b = int.from_bytes(v[0:3], "big"), int.from_bytes(v[3:6], "big")
            values[NAMES[i]] = a if p1 == 0 else [a, b]
        elif p1 == 1 or i in (5, 6, 7):
            masks[NAMES[i]] = masks.get(NAMES[i], 0) | (1 << v[0])
        elif i == 4:
            values[NAMES[i]] = v[0]
        else:
            values[NAMES[i]] = v[0] != 0
    values.update(masks)
    return dict(values=values, absent=sorted(EXPECTED[p1] - seen), tz=tz, unknown_ids=unknown,
                complete=complete)
def part(r):
    if r is None:
        return None
    return {"values": r["values"], "absent": [i for i in r["absent"] if i != 0],
            "tz": None if r["tz"] is None else list(r["tz"]), "unknown_ids": r["unknown_ids"],
            "complete": r["complete"]}
def fingerprint(v, p=None):
    text = json.dumps({"values": part(v), "policy": part(p)}, sort_keys=True,
                      separators=(",", ":"))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
body = bytes.fromhex(sys.argv[1])
n = 20000
seconds = min(timeit.repeat(lambda: fingerprint(decode(body)), number=n, repeat=3))
print(fingerprint(decode(body)), seconds / n * 1e9)
)PY";

// A time of 0 means no figure was read, since a real reading takes longer than nothing.
struct PythonFigure {
  std::string fingerprint;
  double ns_per_reading = 0;
};

// The static runs python3 on the first call only and keeps the outcome, failed or not. The
// benchmark library may enter a benchmark function several times while it settles the iteration
// count, and each entry would otherwise pay for 60,000 timed Python readings.
const PythonFigure& python_figure() {
  static const PythonFigure figure = [] {
    PythonFigure f;
    // After -c and the script, the hex text arrives as sys.argv[1], so both readers work on the
    // same bytes.
    const auto result = core::run_process(
        {"python3", "-c", kPythonReader, core::hex_encode(worked_body())},
        std::chrono::milliseconds(120000));
    // The script prints two words, fingerprint then nanoseconds. With no output the first read
    // fails, the second does nothing and the time stays 0, which the check below catches.
    std::istringstream in(result.output);
    in >> f.fingerprint >> f.ns_per_reading;
    if (!result.ok() || f.ns_per_reading <= 0) {
      std::fprintf(stderr, "python3 reader failed: %s\n", result.output.c_str());
    }
    return f;
  }();
  return figure;
}

void BM_DecodeAndFingerprintWorkedExample(benchmark::State& state) {
  // Fetched before the clock starts, so python3's run is not counted in the C++ time.
  const PythonFigure& python = python_figure();
  const std::string& body = worked_body();
  // Declared outside the loop so that the last fingerprint is still there to compare.
  std::string fp;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fp = settings_fingerprint(decode_settings_body(body, SETTINGS_P1_VALUES));
    benchmark::DoNotOptimize(fp);
  }
  // Mean wall time per iteration: 20,000 iterations in 40 ms give 2,000 ns. Python's figure is the
  // best of three batches instead, which favours Python in the ratio.
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() -
                                                             start)
                        .count() /
                    static_cast<double>(state.iterations());
  // A speed-up only means something if both sides did the same work, so differing fingerprints
  // turn the run into an error.
  if (fp != python.fingerprint) state.SkipWithError("fingerprint differs from python3's");
  state.counters["python3_ns"] = python.ns_per_reading;
  // Above 1 the C++ reader is faster: 30,000 ns against 2,000 ns gives 15.
  state.counters["speedup_vs_python3"] = python.ns_per_reading / ns;
}
BENCHMARK(BM_DecodeAndFingerprintWorkedExample);

// Times parsing alone, with no fingerprint and no Python counterpart, to show its share of the
// full reading above.
void BM_ParseSettingsBody(benchmark::State& state) {
  const std::string& body = worked_body();
  for (auto _ : state) {
    auto view = parse_settings_body(body);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_ParseSettingsBody);

}  // namespace
}  // namespace talvenor::devices
