#!/usr/bin/env bash
# Start-up benchmark of the app against Debian's MiniBrowser (not part of
# scripts/test). Builds the twin in Release, starts a virtual X server when
# there is no display, and prints the medians and the ratios.
#   bench/startup/run.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source scripts/lib/twin.sh
source scripts/lib/xvfb.sh
scripts/deps
configure_twin build/bench-startup -DCMAKE_BUILD_TYPE=Release
cmake --build build/bench-startup -j "$(nproc)" --target zarvo-email
[ -n "${DISPLAY:-}" ] || start_xvfb
node bench/startup/measure.mjs --app build/bench-startup/src/main/zarvo-email \
  --cert "$root/build/bench-startup/standin-cert.pem" --origin "https://localhost:${TWIN_PORT}" \
  --rounds "${1:-5}"
