#!/usr/bin/env bash
# The soak: both hosts' test executables on simulated machines of their own for [minutes]
# (default 30) while scripts/soak.py does what a fleet does to a PC; see the README's soak section.
#
#   scripts/soak.sh [minutes]
#
# Uses the sanitizer tree of scripts/test.sh (TALVENOR_TEST_BUILD_DIR names another), building
# only the programs it runs (TALVENOR_SOAK_SKIP_BUILD=1: the tree's programs are built already).
# Figures and logs land in build/soak/ (TALVENOR_SOAK_OUT names another).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
minutes="${1:-30}"
build="${TALVENOR_TEST_BUILD_DIR:-$root/build/test}"
out="${TALVENOR_SOAK_OUT:-$root/build/soak}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_C_FLAGS_DEBUG=${TALVENOR_TEST_DEBUG_FLAGS:--g1}" "-DCMAKE_CXX_FLAGS_DEBUG=${TALVENOR_TEST_DEBUG_FLAGS:--g1}" \
    -DTALVENOR_SANITIZE=ON -DTALVENOR_TESTS=ON -DTALVENOR_WERROR=ON >/dev/null
fi
if [ "${TALVENOR_SOAK_SKIP_BUILD:-0}" != 1 ]; then
  # Under the tree's build lock where its builders take one (a shared tree), none elsewhere.
  lock=()
  if [ -e "$build/.build.lock" ]; then
    lock=(flock "$build/.build.lock")
  fi
  "${lock[@]}" cmake --build "$build" -j"${TALVENOR_SOAK_JOBS:-$(nproc)}" --target TalvenorDurerServiceTestHooks \
    TalvenorDurerServiceV2TestHooks console_stub
fi
rm -rf "$out"
exec python3 "$root/scripts/soak.py" --build "$build" --out "$out" --minutes "$minutes"
