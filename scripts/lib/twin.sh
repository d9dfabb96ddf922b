# Sourced by scripts: the twin of the app, built for the local stand-in of
# the service. It differs from the production app only in its build
# settings: the service origin, and the stand-in's certificate, which the
# stand-in writes afresh at every start to the file the twin trusts, and
# the link opener, which writes each URL to a file instead of starting the
# system's browser.

# ZARVO_TWIN_PORT moves the stand-in, so that several checkouts can run
# their end-to-end tests side by side.
TWIN_PORT=${ZARVO_TWIN_PORT:-47443}
TWIN_OTHER_PORT=$((TWIN_PORT + 1))

# configure_twin BUILD_DIR [cmake options...]
configure_twin() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" \
    -DZARVO_SERVICE_ORIGIN="https://localhost:${TWIN_PORT}" \
    -DZARVO_TRUSTED_CERT="$(pwd)/${dir}/standin-cert.pem" \
    -DZARVO_OPENER_RECORDS="$(pwd)/${dir}/opener-calls.txt" >/dev/null
}
