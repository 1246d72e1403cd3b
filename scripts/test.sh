#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole suite.
# TALVENOR_TEST_JOBS bounds the compile jobs and the test jobs (default: the core count).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
python3 "$root/scripts/check_layers.py"
build="${TALVENOR_TEST_BUILD_DIR:-$root/build/test}"
# -g1 keeps function names and line tables, all a sanitizer report needs, in about half the
# disk of full debug information (a full tree passes 45 GB).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  "-DCMAKE_C_FLAGS_DEBUG=${TALVENOR_TEST_DEBUG_FLAGS:--g1}" "-DCMAKE_CXX_FLAGS_DEBUG=${TALVENOR_TEST_DEBUG_FLAGS:--g1}" \
  -DTALVENOR_SANITIZE=ON -DTALVENOR_TESTS=ON -DTALVENOR_WERROR=ON >/dev/null
jobs="${TALVENOR_TEST_JOBS:-$(nproc)}"
cmake --build "$build" -j"$jobs"
cd "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/lsan_toolkit.supp}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# No test may change the machine's trust store: its CA folder and bundle are
# compared, content and modification time, before and after the suite. The
# folders' own times show a file added and removed again in between.
trust_state() {
  stat -c '%n %F %y' /usr/local/share/ca-certificates /etc/ssl/certs 2>/dev/null
  find /usr/local/share/ca-certificates /etc/ssl/certs/ca-certificates.crt -maxdepth 2 \
    \( -type f -o -type l \) -printf '%p %y %TY-%Tm-%Td %TT %s\n' 2>/dev/null | sort
  find /usr/local/share/ca-certificates /etc/ssl/certs/ca-certificates.crt -maxdepth 2 -type f \
    -exec sha256sum {} + 2>/dev/null | sort
}
# Nor the agent's own folders at their shipped defaults (data, registry, machine key,
# logs, pipes and locks, the trust lock, certificate store, the service units, the
# badge updater's channel, the per-user configuration): every test program points them at a private temporary
# folder (tests/trust_sandbox.cpp), so on a PC where the agent is installed the
# suite never touches its hive, its logs or its locks. An agent running there
# changes them itself: stop it before the suite.
agent_folders=(/var/lib/TalvenorDurer /var/lib/talvenor /var/lib/Windows /run/talvenor /run/talvenor-trust
               /etc/talvenor /etc/systemd/system/TalvenorDurerService.service
               /etc/systemd/system/TalvenorDurerServiceV2.service
               "${HOME:-/root}/talvenor_badge_update" "${XDG_CONFIG_HOME:-${HOME:-/root}/.config}/talvenor")
agent_state() {
  local d
  for d in "${agent_folders[@]}"; do
    if [ -e "$d" ] || [ -L "$d" ]; then
      stat -c '%n %F %a %U %y' "$d"
      find "$d" -mindepth 1 -printf '%p %y %m %u %TY-%Tm-%Td %TT %s\n' 2>/dev/null | sort
      find "$d" -type f -exec sha256sum {} + 2>/dev/null | sort
    else
      echo "$d absent"
    fi
  done
}
trust_before="$(trust_state)"
agent_before="$(agent_state)"
status=0
# The suite also starts the shipped service once and holds what it keeps at rest under a
# recorded ceiling (src/service/footprint_itest.cpp), so a change that costs 10 MB is seen.
ctest -j"$jobs" --output-on-failure --timeout 300 --output-junit "$build/ctest-junit.xml" "$@" || status=$?
# A skip is visible: how many, and why each.
python3 "$root/scripts/skipped_tests.py" "$build/ctest-junit.xml" || true
if [ "$(trust_state)" != "$trust_before" ]; then
  echo "test.sh: the suite changed the machine's CA folder or bundle:" >&2
  diff <(echo "$trust_before") <(trust_state) >&2 || true
  status=1
fi
if [ "$(agent_state)" != "$agent_before" ]; then
  echo "test.sh: the suite changed the agent's default folders:" >&2
  diff <(echo "$agent_before") <(agent_state) >&2 || true
  status=1
fi
exit "$status"
