#!/usr/bin/env bash
# Builds the agent (Release) and runs it in the console with everything kept under ./.run/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
: 
build="$root/build/test"
: cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=OFF >/dev/null
: cmake --build "$build" -j"$(nproc)" --target TalvenorDurerService
run="$root/.run"
mkdir -p "$run/ProgramData/TalvenorDurer" "$run/pipes"
export PROGRAMDATA="$run/ProgramData"
export TALVENOR_REGISTRY="$run/registry.db"
export TALVENOR_PIPE_DIR="$run/pipes"
# GnuTLS comes in only through libcurl's RTMP library and is never used: skip its start-up.
export GNUTLS_NO_IMPLICIT_INIT=1
# The console is on loopback: nothing leaves the machine.
export TALVENOR_API_BASE_URL="${TALVENOR_API_BASE_URL:-https://127.0.0.1:8443/api/}"
# The certificate-management service ships with reserved-domain peers; a local run uses loopback ones.
export DURER_BACKEND_JWKS_URL="${DURER_BACKEND_JWKS_URL:-http://127.0.0.1:8000/.well-known/jwks.json}"
export DURER_PWM_BROKER_URL="${DURER_PWM_BROKER_URL:-http://127.0.0.1:8001}"
export DURER_PWM_SESSION_BROKER_URL="${DURER_PWM_SESSION_BROKER_URL:-http://127.0.0.1:8002}"
# The agent's certificate is trusted in a folder of the run's own, through the
# sandboxed update-ca-certificates, so a run never changes the machine's trust.
export TALVENOR_LOCAL_CA_DIR="$run/ca/local"
mkdir -p "$TALVENOR_LOCAL_CA_DIR" "$run/bin"
ln -sf "$root/tests/fixtures/update_ca_wrapper" "$run/bin/update-ca-certificates"
export PATH="$run/bin:$PATH"
exec "$build/TalvenorDurerService" debug "$@"
