#!/usr/bin/env bash
# Builds every libFuzzer target (`*_fuzzer`) with clang, ASan and UBSan, and runs each for a
# while from its seed corpus, several at once. A target that does not build, crashes, leaks,
# hangs or trips UBSan fails the run; its log and the input that did it are kept.
#
#   scripts/fuzz.sh [-t SECONDS] [-j TARGETS_AT_ONCE] [-s] [TARGET...]
#
# -t: seconds per target (default 10); -j: targets run at once (default: the core count);
# -s: after a clean run, rewrite each target's seeds as the smallest set of inputs that keeps
# the coverage of the old seeds and of everything found so far. No names: every target.
# TALVENOR_FUZZ_BUILD_DIR moves the build (default build/fuzz); TALVENOR_FUZZ_BUILD_JOBS
# bounds the compile jobs (default: the core count).
# Seeds: tests/fuzz/<target>.seeds, one input a line in hex. What a run finds goes to
# <build>/corpus/<target>/ and is kept for the next run, so sessions build on each other.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

seconds=10
parallel="$(nproc)"
save_seeds=0
while getopts "t:j:sh" opt; do
  case "$opt" in
    t) seconds="$OPTARG" ;;
    j) parallel="$OPTARG" ;;
    s) save_seeds=1 ;;
    *) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ && "$parallel" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: -t and -j take a positive whole number" >&2
  exit 2
fi

"$root/scripts/setup.sh"
build="${TALVENOR_FUZZ_BUILD_DIR:-$root/build/fuzz}"
build_jobs="${TALVENOR_FUZZ_BUILD_JOBS:-$(nproc)}"
seed_dir="$root/tests/fuzz"
started=$SECONDS

# -O1 with line tables: quick runs, reports with file and line, assertions on.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_C_FLAGS_DEBUG=-O1 -gline-tables-only" "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" \
  -DTALVENOR_FUZZ=ON -DTALVENOR_TESTS=OFF >/dev/null

declare -A path_of=()
names=()
while read -r name path; do
  path_of[$name]="$path"
  names+=("$name")
done < "$build/fuzz_targets.txt"
if [ $# -gt 0 ]; then
  for name in "$@"; do
    if [ -z "${path_of[$name]:-}" ]; then
      echo "fuzz: no fuzz target named $name" >&2
      exit 2
    fi
  done
  names=("$@")
fi

echo "fuzz: building ${#names[@]} targets"
if ! cmake --build "$build" -j"$build_jobs" --target "${names[@]}" -- -k 0; then
  echo "fuzz: FAILED: a fuzz target does not build" >&2
  exit 1
fi
built_at=$SECONDS

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/logs"

# Seeds file <-> folder of inputs (named by their SHA-1, as libFuzzer names them).
unpack_seeds() {
  python3 - "$1" "$2" <<'EOF'
import hashlib, pathlib, sys
out = pathlib.Path(sys.argv[2])
for line in pathlib.Path(sys.argv[1]).read_text().split():
    data = bytes.fromhex(line)
    (out / hashlib.sha1(data).hexdigest()).write_bytes(data)
EOF
}
pack_seeds() {
  python3 - "$1" "$2" <<'EOF'
import pathlib, sys
lines = sorted(p.read_bytes().hex() for p in pathlib.Path(sys.argv[1]).iterdir())
pathlib.Path(sys.argv[2]).write_text("".join(line + "\n" for line in lines if line))
EOF
}

run_one() {
  local name="$1" bin="${path_of[$1]}" corpus="$build/corpus/$1" seeds="$build/seeds/$1"
  local artifacts="$build/artifacts/$1" log="$build/logs/$1.log"
  rm -rf "$seeds"
  mkdir -p "$corpus" "$seeds" "$artifacts"
  if [ -f "$seed_dir/$name.seeds" ]; then unpack_seeds "$seed_dir/$name.seeds" "$seeds"; fi
  # New inputs go to the first folder. The outer time-out catches a target that hangs past
  # libFuzzer's own clock, on its way out for instance.
  timeout -k 10 $((seconds + 120)) "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "$seeds" > "$log" 2>&1 || return
  if [ "$save_seeds" -eq 1 ]; then
    local merged="$build/merged/$name"
    rm -rf "$merged" && mkdir -p "$merged"
    # Edges only, without hit counts: a few inputs a branch rather than one a count bucket.
    "$bin" -merge=1 -use_counters=0 -timeout=25 -rss_limit_mb=2048 "$merged" "$seeds" "$corpus" \
      >> "$log" 2>&1 || return
    mkdir -p "$seed_dir" && pack_seeds "$merged" "$seed_dir/$name.seeds"
  fi
}

declare -A running=()
failed=()
finish() {
  local pid="$1" status="$2" name="${running[$1]}"
  unset "running[$pid]"
  if [ "$status" -eq 0 ]; then
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$name.log" | head -1)"
    echo "fuzz: $name ok (${runs:-?} runs)"
  else
    failed+=("$name")
    echo "fuzz: $name FAILED (status $status), log $build/logs/$name.log:" >&2
    tail -n 60 "$build/logs/$name.log" >&2
  fi
}
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  finish "$pid" "$status"
}

for name in "${names[@]}"; do
  while [ ${#running[@]} -ge "$parallel" ]; do reap; done
  run_one "$name" &
  running[$!]="$name"
done
while [ ${#running[@]} -gt 0 ]; do reap; done

echo "fuzz: build $((built_at - started)) s, runs $((SECONDS - built_at)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs that did it under $build/artifacts/)" >&2
  exit 1
fi
echo "fuzz: all ${#names[@]} targets ran ${seconds} s without a finding"
