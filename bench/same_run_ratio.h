// A path and its yardstick timed in the same loop, in alternating batches, so
// that both see the same machine load; the counters give each one's time per
// call, their ratio, the bound and whether the ratio is within it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace talvenor::bench {

struct RatioResult {
  double path_ns = 0;
  double anchor_ns = 0;
};

// `path` and `anchor` are each called `batch` times per iteration; `bound` is
// an upper bound on path/anchor, or a lower one when `at_least` is set.
// The same counters for totals a benchmark gathered itself over `calls` calls.
inline RatioResult report_ratio(benchmark::State& state, std::chrono::steady_clock::duration in_path,
                                std::chrono::steady_clock::duration in_anchor, double calls, double bound,
                                bool at_least = false) {
  RatioResult r;
  if (calls <= 0) return r;
  r.path_ns = std::chrono::duration<double, std::nano>(in_path).count() / calls;
  r.anchor_ns = std::chrono::duration<double, std::nano>(in_anchor).count() / calls;
  const double ratio = r.anchor_ns > 0 ? r.path_ns / r.anchor_ns : 0;
  state.counters["path_ns"] = r.path_ns;
  state.counters["anchor_ns"] = r.anchor_ns;
  state.counters["ratio"] = ratio;
  state.counters["bound"] = bound;
  state.counters["within"] = at_least ? (ratio >= bound ? 1 : 0) : (ratio <= bound ? 1 : 0);
  return r;
}

// Adds the time of each call to `total`.
class Stopwatch {
 public:
  explicit Stopwatch(std::chrono::steady_clock::duration& total) : total_(total) {}
  template <class Fn>
  decltype(auto) operator()(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    struct Add {
      std::chrono::steady_clock::duration& total;
      std::chrono::steady_clock::time_point t0;
      ~Add() { total += std::chrono::steady_clock::now() - t0; }
    } add{total_, t0};
    return fn();
  }

 private:
  std::chrono::steady_clock::duration& total_;
};

template <class Path, class Anchor>
RatioResult same_run_ratio(benchmark::State& state, double bound, Path&& path, Anchor&& anchor, int batch = 1,
                           bool at_least = false) {
  using Clock = std::chrono::steady_clock;
  Clock::duration in_path{};
  Clock::duration in_anchor{};
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) path();
    const auto t1 = Clock::now();
    for (int i = 0; i < batch; ++i) anchor();
    const auto t2 = Clock::now();
    in_path += t1 - t0;
    in_anchor += t2 - t1;
    ++rounds;
  }
  RatioResult r;
  const double calls = static_cast<double>(rounds) * batch;
  if (calls == 0) return r;
  r.path_ns = std::chrono::duration<double, std::nano>(in_path).count() / calls;
  r.anchor_ns = std::chrono::duration<double, std::nano>(in_anchor).count() / calls;
  const double ratio = r.anchor_ns > 0 ? r.path_ns / r.anchor_ns : 0;
  state.counters["path_ns"] = r.path_ns;
  state.counters["anchor_ns"] = r.anchor_ns;
  state.counters["ratio"] = ratio;
  state.counters["bound"] = bound;
  state.counters["within"] = at_least ? (ratio >= bound ? 1 : 0) : (ratio <= bound ? 1 : 0);
  return r;
}

}  // namespace talvenor::bench
