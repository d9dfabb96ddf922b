# Sourced by scripts: starts a virtual X server for the end-to-end tests and
# stops it when the calling script exits.
#   source scripts/lib/xvfb.sh; start_xvfb
# The server picks a free display itself and tells which (-displayfd), so a
# display that another program takes at the same moment is never mistaken
# for ours. Exports DISPLAY.

start_xvfb() {
  local said n=
  said=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$said" >/dev/null 2>&1 &
  XVFB_PID=$!
  trap stop_xvfb EXIT
  # The number arrives, followed by a newline, once the server accepts
  # connections.
  for _ in $(seq 1 100); do
    if [ "$(wc -l <"$said")" -ge 1 ]; then
      n=$(head -n 1 "$said")
      break
    fi
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$said"
  if [ -z "$n" ]; then
    echo "Xvfb did not start" >&2
    stop_xvfb
    return 1
  fi
  export DISPLAY=":${n}"
}

stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
}
