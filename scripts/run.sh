#!/usr/bin/env bash
# Builds the agent (Release) and runs it in the console with everything kept under ./.run/.
# Unless TALVENOR_API_BASE_URL names a console, a console stand-in (tests/fixtures/console_stub)
# with a release-channel stand-in, and a mosquitto broker start on free loopback ports first and
# stop when the agent stops.
#
#   scripts/run.sh [--simulated] [agent arguments...]
#
# --simulated runs the test executable (TalvenorDurerServiceTestHooks, never shipped) on
# simulated hardware instead: one version 2 bridge with one badge in range
# (TALVENOR_SIMULATED_SCENARIO names another scenario file), with a control socket at
# .run/simulated.sock.
#
# TALVENOR_RUN_JOBS bounds the compile jobs (default: the core count).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
simulated=0
if [ "${1:-}" = "--simulated" ]; then
  simulated=1
  shift
fi
jobs="${TALVENOR_RUN_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "run: TALVENOR_RUN_JOBS takes a positive whole number" >&2
  exit 2
fi
"$root/scripts/setup.sh"
build="$root/build/release"
stand_ins=0
[ -z "${TALVENOR_API_BASE_URL:-}" ] && stand_ins=1
targets=(TalvenorDurerService)
tests=OFF
if [ "$simulated" = 1 ]; then
  # The simulated machine lives in the test support library: only the test build links it.
  targets=(TalvenorDurerServiceTestHooks)
  tests=ON
fi
[ "$stand_ins" = 1 ] && targets+=(console_stub)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS="$tests" >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"
agent="$build/TalvenorDurerService"
run="$root/.run"
if [ "$simulated" = 1 ]; then
  agent="$build/TalvenorDurerServiceTestHooks"
  mkdir -p "$run"
  scenario="${TALVENOR_SIMULATED_SCENARIO:-$run/simulated.json}"
  if [ -z "${TALVENOR_SIMULATED_SCENARIO:-}" ]; then
    # A bridge's serial is its radio address, which the logon side counts it present by; a
    # badge's is too, as the agent also knows a badge by its bridge's route to that address.
    cat >"$scenario" <<'EOF'
{"bridges": [{"serial": "D0C0FFEE0B01", "generation": 2, "firmware": "1.4.20",
              "badges": [{"serial": "C0FFEE000001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "firmware": "2.0.1"}]}]}
EOF
  fi
  rm -f "$run/simulated.sock"
  export TALVENOR_TEST_SCENARIO="$scenario"
  export TALVENOR_TEST_CONTROL="$run/simulated.sock"
fi
mkdir -p "$run/ProgramData/TalvenorDurer" "$run/pipes"
export PROGRAMDATA="$run/ProgramData"
export TALVENOR_REGISTRY="$run/registry.db"
export TALVENOR_PIPE_DIR="$run/pipes"
# The windows reach this agent through the same three folders.
settings_command() {
  echo "run: settings window: TALVENOR_PIPE_DIR=$TALVENOR_PIPE_DIR PROGRAMDATA=$PROGRAMDATA" \
    "TALVENOR_REGISTRY=$TALVENOR_REGISTRY $agent --settings --gui"
}
# GnuTLS comes in only through libcurl's RTMP library and is never used: skip its start-up.
export GNUTLS_NO_IMPLICIT_INIT=1
# The agent's certificate is trusted in a folder of the run's own, through the
# sandboxed update-ca-certificates, so a run never changes the machine's trust.
# Without root the agent runs the trust step (talvenor_durer_cert
# --locked-trust-change) as this account, not through sudo: root's step only
# ever changes the machine's folder.
export TALVENOR_LOCAL_CA_DIR="$run/ca/local"
mkdir -p "$TALVENOR_LOCAL_CA_DIR" "$run/bin"
ln -sf "$root/tests/fixtures/update_ca_wrapper" "$run/bin/update-ca-certificates"
export PATH="$run/bin:$PATH"

# The certificate-management service ships with reserved-domain peers; a local run uses loopback
# ones (with the stand-ins, the console stub's peers server).
if [ "$stand_ins" = 0 ]; then
  export DURER_BACKEND_JWKS_URL="${DURER_BACKEND_JWKS_URL:-http://127.0.0.1:8000/.well-known/jwks.json}"
  export DURER_PWM_BROKER_URL="${DURER_PWM_BROKER_URL:-http://127.0.0.1:8001}"
  export DURER_PWM_SESSION_BROKER_URL="${DURER_PWM_SESSION_BROKER_URL:-http://127.0.0.1:8002}"
  settings_command
  exec "$agent" debug "$@"
fi

# ---- the stand-ins: files under .run/peers/, processes stopped on any exit. Each has a
# session of its own, so Ctrl+C reaches the agent alone and they outlive its stop; each also
# ends with this script should it be killed before its trap runs.
peers="$run/peers"
rm -rf "$peers"
mkdir -p "$peers/tmp"
pids=()
stop_stand_ins() {
  local pid i
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap stop_stand_ins EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# Waits up to $2 tenths of a second for command $3... to succeed while pid $1 lives.
wait_while_alive() {
  local pid=$1 tenths=$2 i
  shift 2
  for i in $(seq "$tenths"); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Another process may take the chosen port first: a few ports are tried.
mqtt_port=""
for attempt in 1 2 3 4 5; do
  port="$(free_port)"
  cat >"$peers/mosquitto.conf" <<EOF
user $(id -un)
allow_anonymous true
persistence false
log_dest file $peers/mosquitto.log
log_type error
log_type warning
log_type notice
log_type information
listener $port 127.0.0.1
EOF
  : >"$peers/mosquitto.log"
  setsid setpriv --pdeathsig TERM mosquitto -c "$peers/mosquitto.conf" >>"$peers/mosquitto.out" 2>&1 &
  pid=$!
  if wait_while_alive "$pid" 50 grep -q " running" "$peers/mosquitto.log"; then
    pids+=("$pid")
    mqtt_port="$port"
    break
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
if [ -z "$mqtt_port" ]; then
  echo "run: mosquitto did not start; see $peers/mosquitto.out and $peers/mosquitto.log" >&2
  exit 1
fi

# The stub makes its certificate authority under its own TMPDIR in .run/peers/.
# A simulated run also switches the logon screen's provider on, so the logon pipe serves hints.
stub_args=(--release-channel)
[ "$simulated" = 1 ] && stub_args+=(--credential-provider)
TMPDIR="$peers/tmp" setsid "$build/console_stub" --ready-file "$peers/console.ready" \
  --mqtt-host 127.0.0.1 --mqtt-port "$mqtt_port" "${stub_args[@]}" >"$peers/console_stub.log" 2>&1 &
pids+=("$!")
if ! wait_while_alive "${pids[-1]}" 300 test -s "$peers/console.ready"; then
  echo "run: the console stub did not start; see $peers/console_stub.log" >&2
  exit 1
fi
console_url="$(sed -n 1p "$peers/console.ready")"
console_ca="$(sed -n 2p "$peers/console.ready")"
peers_url="$(sed -n 3p "$peers/console.ready")"
proxy_url="$(sed -n 4p "$peers/console.ready")"
export TALVENOR_API_BASE_URL="$console_url/"
# The release server's built-in name reaches its stand-in through the stub's proxy, which
# tunnels that name alone; loopback peers are reached directly.
export https_proxy="$proxy_url" HTTPS_PROXY="$proxy_url"
export no_proxy="127.0.0.1,localhost,::1" NO_PROXY="127.0.0.1,localhost,::1"
# The agent trusts the stub's CA through OpenSSL's default-trust variable, for
# this process tree only; the system folder of hashed CAs stays trusted too.
export SSL_CERT_FILE="$console_ca"
export DURER_BACKEND_JWKS_URL="${DURER_BACKEND_JWKS_URL:-$peers_url/.well-known/jwks.json}"
export DURER_PWM_BROKER_URL="${DURER_PWM_BROKER_URL:-$peers_url}"
export DURER_PWM_SESSION_BROKER_URL="${DURER_PWM_SESSION_BROKER_URL:-$peers_url}"
# The test executable trusts the stub's CA through its own knob as well (the release catalog's
# transport takes no other).
[ "$simulated" = 1 ] && export TALVENOR_TEST_TRUST_CA="$console_ca"
echo "run: console stub at $TALVENOR_API_BASE_URL, mosquitto at 127.0.0.1:$mqtt_port," \
  "release channel through $proxy_url, logs in $peers/"
if [ "$simulated" = 1 ]; then
  echo "run: simulated machine from $TALVENOR_TEST_SCENARIO, control socket $TALVENOR_TEST_CONTROL"
fi
settings_command

# Not exec: the trap above stops the stand-ins once the agent ends. Ctrl+C is the agent's to
# answer: the script waits for it and ends with its status (a trap of '' would ignore the
# signal in the agent too).
trap ':' INT
status=0
"$agent" debug "$@" || status=$?
exit "$status"
