#!/usr/bin/env bash
# Code Mode round trip (not part of scripts/test): the page's code_request
# through the bridge, the running helper and the stand-in, against a direct
# request from the page to the same stand-in endpoint, in the same run.
# Builds the twin in Release, starts a virtual X server when there is no
# display, and prints both medians and what the desktop path adds.
# Goal: at most 3 ms added at the median.
#   bench/code_mode/run.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib/twin.sh
source scripts/lib/xvfb.sh
scripts/deps
configure_twin build/bench-code -DCMAKE_BUILD_TYPE=Release
cmake --build build/bench-code -j "$(nproc)" --target zarvo-email
[ -n "${DISPLAY:-}" ] || start_xvfb
node tests/e2e/code_e2e.mjs --app build/bench-code/src/main/zarvo-email \
  --cert "$root/build/bench-code/standin-cert.pem" --origin "https://localhost:${TWIN_PORT}" \
  --other-port "${TWIN_OTHER_PORT}" --artifacts "$root/build/bench-code/artifacts" --bench "${1:-300}"
