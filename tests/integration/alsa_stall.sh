#!/usr/bin/env bash
# Stopping, resetting and closing an ALSA stream while the sound server is frozen (SIGSTOP)
# come back within a bounded time instead of waiting for the server, and no callback comes
# after the close. Capture and playout each, against a private PulseAudio.
set -euo pipefail
BUILD=$(cd "${1:?usage: alsa_stall.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/pulse.sh
source "$HERE/lib/pulse.sh"

PROBE=$BUILD/wave_probe
[ -x "$PROBE" ] || { echo "missing $PROBE: build the wave_probe target"; exit 1; }

# A frozen server must not outlive the test, nor ignore the clean-up's kill.
pulse_user_cleanup() { [ -z "$PULSE_SERVER_PID" ] || kill -CONT "$PULSE_SERVER_PID" 2>/dev/null || true; }

pulse_start
T=$PULSE_TMP
LIMIT_MS=2000

# halt_case DIR FROZEN: streams in direction DIR (record, play), then stops and resets, then
# closes; FROZEN (all, close) says from where on the server is frozen.
halt_case() {
  local dir=$1 frozen=$2 out=$T/$1-$2.out err=$T/$1-$2.err probe rc=0 line key v
  echo "== $dir: server frozen for $([ "$frozen" = all ] && echo "stop, reset and close" || echo "close")"
  "$PROBE" halt "$dir" alsa:default >"$out" 2>"$err" &
  probe=$!
  wait_for running "$out" "$err" "$probe"
  [ "$frozen" = all ] && kill -STOP "$PULSE_SERVER_PID" && sleep 0.3
  kill -USR1 "$probe"
  wait_for halted "$out" "$err" "$probe"
  [ "$frozen" = close ] && kill -STOP "$PULSE_SERVER_PID" && sleep 0.3
  kill -USR1 "$probe"
  # The probe must finish while the server is still frozen.
  for _ in $(seq 40); do kill -0 "$probe" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$probe" 2>/dev/null; then
    kill -CONT "$PULSE_SERVER_PID"
    wait "$probe" || true
    cat "$out" "$err"
    echo "FAIL: $dir did not finish within 4 s of the freeze"
    exit 1
  fi
  kill -CONT "$PULSE_SERVER_PID"
  wait "$probe" || rc=$?
  cat "$out" "$err"
  [ "$rc" -eq 0 ] || { echo "FAIL: probe exited $rc"; exit 1; }
  line=$(grep '^stop_ms=' "$out")
  for key in stop_ms reset_ms close_ms; do
    v=$(sed -n "s/.*$key=\([0-9]*\).*/\1/p" <<<"$line")
    [ "$v" -le "$LIMIT_MS" ] || { echo "FAIL: $dir $key=$v over $LIMIT_MS"; exit 1; }
  done
  grep -q 'late_callbacks=0' <<<"$line" || { echo "FAIL: $dir: callbacks after close"; exit 1; }
  # The server answers again: a fresh stream works.
  "$PROBE" record alsa:default 0.5 "$T/after.raw" >/dev/null
}

# wait_for WORD OUT ERR PID: waits (bounded) for the probe to print WORD.
wait_for() {
  for _ in $(seq 100); do grep -q "$1" "$2" && return 0; sleep 0.1; done
  kill -CONT "$PULSE_SERVER_PID"
  cat "$2" "$3"
  kill "$4" 2>/dev/null || true
  echo "FAIL: the probe never printed $1"
  exit 1
}

for dir in record play; do
  for frozen in all close; do halt_case "$dir" "$frozen"; done
done
echo "PASS"
