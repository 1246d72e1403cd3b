#!/usr/bin/env bash
# Builds the benchmark programs in Release, runs the unit suites there, then each
# benchmark. A program that leaves a process of its own running fails the script,
# which names it.
# The at-rest figures (bridge_adv_monitor_rest_bench) take TALVENOR_BENCH_REST_SECONDS
# of each side (default 30; 60 for the full figure) in TALVENOR_BENCH_REST_ROUNDS rounds.
# The bridge at rest in the shipped composition (bridge_at_rest_service_bench) settles for
# TALVENOR_BENCH_REST_SETTLE seconds (default 30), then measures TALVENOR_BENCH_REST_WINDOW
# (default 60).
# TALVENOR_BENCH_JOBS bounds the compile jobs (default: the core count).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${TALVENOR_BENCH_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "bench: TALVENOR_BENCH_JOBS takes a positive whole number" >&2
  exit 2
fi
"$root/scripts/setup.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=ON -DTALVENOR_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs"
# The unit suites as the optimised build runs them: inlined and cold code behave as shipped
# (an exception thrown from cold code once ended the process only here). CI's sanitizer
# tree runs them unoptimised; this tree is built anyway for the benchmarks.
(cd "$build" && ctest -L unit -j"$jobs" --timeout 300 --output-on-failure)
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  python3 "$root/scripts/run_reaped.py" "$b" "$@"
done
