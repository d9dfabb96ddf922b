# Sourced by scripts/test: a throwaway PulseAudio server for the "system"
# tests (scripts/pulse-server), started before them and stopped afterwards,
# also when the script fails.

pulse_start() {
  ZARVO_PULSE_TMP=$(mktemp -d /tmp/zarvo-pulse.XXXXXX)
  trap pulse_stop EXIT
  eval "$("$root/scripts/pulse-server" start "$ZARVO_PULSE_TMP")"
}

pulse_stop() {
  [ -n "${ZARVO_PULSE_TMP:-}" ] || return 0
  "$root/scripts/pulse-server" stop "$ZARVO_PULSE_TMP" || true
  rm -rf "$ZARVO_PULSE_TMP"
  ZARVO_PULSE_TMP=
  unset PULSE_SERVER PULSE_COOKIE ZARVO_PULSE_DIR ZARVO_PULSE_SERVER_SCRIPT
}
