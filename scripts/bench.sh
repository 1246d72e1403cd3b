#!/usr/bin/env bash
# Builds the benchmark programs in Release and runs each of them. A program
# that leaves a process of its own running fails the script, which names it.
# The at-rest figures (bridge_adv_monitor_rest_bench) take TALVENOR_BENCH_REST_SECONDS
# of each side (default 30; 60 for the full figure) in TALVENOR_BENCH_REST_ROUNDS rounds.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=ON -DTALVENOR_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  python3 "$root/scripts/run_reaped.py" "$b" "$@"
done
