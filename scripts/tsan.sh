#!/usr/bin/env bash
# Builds the test programs with ThreadSanitizer and runs each once, several at once. A program
# that does not build, fails a test, or has ThreadSanitizer report anything fails the run; each
# program's output is kept in <build>/logs/<program>.log. Every process of a program's run (the
# test program and each process it starts: the service, a peer, a tool) writes its reports to a
# file of its own, <build>/logs/<program>.reports/tsan.<pid>, and a report in any of them fails
# the program, whatever its exit status and whether or not its test read the child's; the folder
# is writable by all (sticky), so that a child run as another account keeps its report, and a
# child that still could not open its file fails the program. A planted use-after-free
# (tests/tsan_planted_uaf.cpp) runs first and must be reported, in the program itself, as the
# child of a process that ends with 0 and as such a child run as another account, and so must a
# planted crash (tests/tsan_planted_crash.cpp) in such a child, or the run would hide faults.
#
#   scripts/tsan.sh [-i] [FOLDER...]
#
# FOLDER is a folder of src/ (`bridge`, `badge/link`); a folder brings its rooms; -i adds the
# integration programs (*_itest.cpp) of the folders named. No folders: the whole tree, every
# folder's unit and integration programs and the console stand-in's (88 programs, some 13 min on
# 10 cores once built; a first build some 50 min more).
# TALVENOR_TSAN_BUILD_DIR moves the build (default build/tsan);
# TALVENOR_TSAN_JOBS bounds the compile jobs and the programs run at once (default: the core
# count); TALVENOR_LINK_JOBS bounds the links (default: one per 6 GiB of memory);
# TALVENOR_TSAN_TIMEOUT ends a program that runs longer (seconds, default 1200).
# Suppressions: tests/tsan.supp, each entry with its reason.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

integration=0
while getopts "ih" opt; do
  case "$opt" in
    i) integration=1 ;;
    *) sed -n '2,24p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
jobs="${TALVENOR_TSAN_JOBS:-$(nproc)}"
limit="${TALVENOR_TSAN_TIMEOUT:-1200}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ && "$limit" =~ ^[1-9][0-9]*$ ]]; then
  echo "tsan: TALVENOR_TSAN_JOBS and TALVENOR_TSAN_TIMEOUT take a positive whole number" >&2
  exit 2
fi
folders=("$@")
# Each program as <folder under the build>:<name>.
programs=()
if [ ${#folders[@]} -eq 0 ]; then
  integration=1
  mapfile -t folders < <(find "$root/src" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
  programs+=(".:console_stub_integration_tests")
fi

# Test programs are named after their folder path: src/badge/link -> badge_link_tests.
for folder in "${folders[@]}"; do
  folder="${folder%/}"
  if [[ "$folder" == *..* || ! -d "$root/src/$folder" ]]; then
    echo "tsan: no folder src/$folder" >&2
    exit 2
  fi
  while read -r dir; do
    rel="${dir#"$root/src/"}"
    name="${rel//\//_}"
    if compgen -G "$dir/*_test.cpp" >/dev/null; then
      programs+=("src/$rel:${name}_tests")
    fi
    if [ "$integration" = 1 ] && compgen -G "$dir/*_itest.cpp" >/dev/null; then
      programs+=("src/$rel:${name}_integration_tests")
    fi
  done < <(find "$root/src/$folder" -type f -name CMakeLists.txt -printf '%h\n' | sort)
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "tsan: the folders named have no test programs" >&2
  exit 2
fi
# A folder and its room both named: each program once.
mapfile -t programs < <(printf '%s\n' "${programs[@]}" | sort -u)

"$root/scripts/setup.sh"
build="${TALVENOR_TSAN_BUILD_DIR:-$root/build/tsan}"
link_jobs=()
if [ -n "${TALVENOR_LINK_JOBS:-}" ]; then
  link_jobs=("-DTALVENOR_LINK_JOBS=$TALVENOR_LINK_JOBS")
fi
# -g1: function names and line tables, all a report needs, in half the disk of full debug data.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DTALVENOR_TSAN=ON -DTALVENOR_SANITIZE=OFF -DTALVENOR_TESTS=ON -DTALVENOR_WERROR=ON \
  "${link_jobs[@]}" >/dev/null
targets=()
for p in "${programs[@]}"; do
  targets+=("${p#*:}")
done
# Only these programs and what they link (the integration programs' peer executables too).
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
planted="$build/tsan_planted_uaf"
crash="$build/tsan_planted_crash"
cxx="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")"
for fault in uaf crash; do
  "${cxx:-c++}" -std=c++20 -O0 -g1 -fno-omit-frame-pointer -fsanitize=thread \
    "$root/tests/tsan_planted_$fault.cpp" -o "$build/tsan_planted_$fault"
done

logs="$build/logs"
rm -rf "$logs"
mkdir -p "$logs"
# exitcode: a report fails its program even when every test passes. The report's history is
# kept long enough to name both sides of a race in these long-running programs.
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:exitcode=66:history_size=4:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# A report's first line: a race or a lifetime fault is a WARNING, a crash or a refused allocation
# an ERROR (with the process id before it); its SUMMARY line would count it twice.
report_line='^(==[0-9]+==)?(WARNING|ERROR): ThreadSanitizer'
# Reports in a program's log (a child that wrote to its standard error) and in every report file
# of its processes.
count_reports() {
  local log="$1" files="$2"
  cat "$log" "$files"/tsan.* 2>/dev/null | grep -cE "$report_line" || true
}
# Reports lost: a process that could not open its report file says so on its standard error only.
count_lost() {
  cat "$1" "$2"/tsan.* 2>/dev/null | grep -c "ERROR: Can't open file" || true
}
# A program's report folder, writable by every account its children may run as.
report_folder() {
  rm -rf "$1"
  mkdir -p "$1"
  chmod 1777 "$1"
}
run_one() {
  local dir="${1%%:*}" name="${1#*:}"
  local log="$logs/$name.log" files="$logs/$name.reports" status=0
  report_folder "$files"
  # A hung test would hold the run for ever: the program is ended, its log kept. log_path is
  # inherited by every process the program starts; each adds its own process id to the name.
  (cd "$build" && TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$files/tsan" \
    timeout -k 30 "$limit" "$build/$dir/$name" --gtest_color=no) >"$log" 2>&1 || status=$?
  local reports lost
  reports="$(count_reports "$log" "$files")"
  lost="$(count_lost "$log" "$files")"
  if [ "$status" = 0 ] && [ "$reports" = 0 ] && [ "$lost" = 0 ]; then
    echo "clean   $name"
  elif [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "FAILED  $name: still running after $limit s, $reports report(s), $lost lost, log $log"
  else
    echo "FAILED  $name: exit $status, $reports report(s), $lost lost, log $log"
  fi
}
# The planted fault: a report of it, by the atomic's own frames, with the suppressions read.
planted_status=0
"$planted" >"$planted.log" 2>&1 || planted_status=$?
if [ "$planted_status" != 66 ] || ! grep -q '^WARNING: ThreadSanitizer: heap-use-after-free' "$planted.log" ||
  ! grep -q 'shared_ptr_atomic.h' "$planted.log"; then
  echo "tsan: the planted use-after-free under an atomic shared_ptr was not reported (exit $planted_status):" \
    "tests/tsan.supp hides it; log $planted.log" >&2
  exit 1
fi
echo "reported tsan_planted_uaf (as it must be)"
# Planted faults in a child whose parent ends with 0 and never reads it, nor its output: each
# must be seen through the child's file, as run_one reads a program's. The child runs as itself
# and, where this runner may switch accounts, as another (a service's helper dropped to a user),
# who writes its file only into a folder writable by all.
planted_child() {
  local what="$1" program="$2" pattern="$3"
  shift 3
  local files="$build/planted_child.reports" child_status=0
  report_folder "$files"
  TSAN_OPTIONS="$TSAN_OPTIONS:log_path=$files/tsan" bash -c '"$@" >/dev/null 2>&1; exit 0' _ "$@" "$program" \
    >"$build/planted_child.log" 2>&1 || child_status=$?
  if [ "$child_status" != 0 ] || [ "$(count_reports "$build/planted_child.log" "$files")" != 1 ] ||
    ! cat "$files"/tsan.* 2>/dev/null | grep -qE "$pattern"; then
    echo "tsan: the planted $what was not seen once (parent exit $child_status):" \
      "reports of the processes a program starts would be lost; files in $files" >&2
    exit 1
  fi
  echo "reported the planted $what (as it must be)"
}
planted_child "use-after-free in a child process" "$planted" 'WARNING: ThreadSanitizer: heap-use-after-free'
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  other=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  planted_child "use-after-free in a child of another account" "$planted" \
    'WARNING: ThreadSanitizer: heap-use-after-free' "${other[@]}"
  planted_child "crash in a child of another account" "$crash" '^==[0-9]+==ERROR: ThreadSanitizer: SEGV' "${other[@]}"
else
  # A runner that cannot switch accounts has no child of another account to lose.
  planted_child "crash in a child process" "$crash" '^==[0-9]+==ERROR: ThreadSanitizer: SEGV'
fi
export -f run_one count_reports count_lost report_folder
export build logs limit report_line
started=$SECONDS
summary="$(printf '%s\n' "${programs[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {})"
echo "$summary" | sort -k2
echo "tsan: ${#programs[@]} program(s) in $((SECONDS - started)) s"
if grep -q '^FAILED' <<<"$summary"; then
  # The kinds of report and their innermost frames, counted over the failed programs.
  cat "$logs"/*.log "$logs"/*.reports/tsan.* 2>/dev/null |
    grep -A3 -E "$report_line" | grep -E "$report_line|#0 " |
    sed -E 's/^==[0-9]+==//; s/ \(pid=[0-9]+\)//; s/ on unknown address.*//; s/^ +#0 /  at /; s/ \(.*\)$//' |
    sort | uniq -c | sort -rn | head -40
  exit 1
fi
