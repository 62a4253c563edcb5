#!/usr/bin/env bash
# The native sound-server wave backend (PipeWire's pw_stream or PulseAudio's pa_stream, by
# QUORVEL_SOUND_SERVER) against a private server: `default` reaches it; what is played into
# the microphone is what waveIn records, sample for sample, compared with what the server's
# own recorder took from the same source at the same time (so a stumble of the feeding
# player does not count against us; where the recorder itself stumbled, with the source);
# what waveOut plays reaches the speaker sample for sample, and its position says what it
# holds; a named sink and a missing one; the device list; and a server that is killed and
# started again mid-stream: both directions go on silent, connect again and carry audio.
set -euo pipefail
BUILD=$(cd "${1:?usage: server_backend.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/pulse.sh
source "$HERE/lib/pulse.sh"
# shellcheck source=lib/work.sh
source "$HERE/lib/work.sh"

PROBE=$BUILD/wave_probe
COMPARE=$BUILD/wave_compare
QUORVEL=$BUILD/hosts/quorvel
for p in "$PROBE" "$COMPARE" "$QUORVEL"; do
  [ -x "$p" ] || { echo "missing $p: build the wave_probe, wave_compare and quorvel targets"; exit 1; }
done
command -v sox >/dev/null || pulse_skip "sox not installed"

# shellcheck source=lib/ports.sh
source "$HERE/lib/ports.sh"

# Fresh, not warmed: what a call does first is the point of the first check.
PULSE_WARM=0 pulse_start
T=$PULSE_TMP
status=0
fail() { echo "FAIL: $*"; status=1; }
case "$PULSE_KIND" in
  pipewire) DEV=pipewire; NAME=PipeWire ;;
  *) DEV=pulse; NAME=PulseAudio ;;
esac
sox -n -r 8000 -c 1 -b 16 -e signed "$T/mic.raw" synth 8 sine 300-3400 vol 0.5
sox -n -r 8000 -c 1 -b 16 -e signed "$T/spk.raw" synth 2 sine 3400-300 vol 0.5

echo "== nothing lost at the start: a 2 s call on the fresh server sends from its start on"
# A fresh server can hold a new stream for a second before its first data; the call must start
# sending only once the audio flows, so that its start line is followed by the first packet a
# packet's time later and by one every 60 ms after it.
{ read -r from_port; read -r to_port; } < <(free_udp_ports 2)
pulse_feed_mic "$T/mic.raw"
feed=$PULSE_LAST_PID
python3 "$HERE/../tools/first_packets.py" "$to_port" "sending 60 ms packets" "$QUORVEL" call \
  --local 127.0.0.1:"$from_port" --remote 127.0.0.1:"$to_port" --codec 2 --packtime 60 \
  --mic default --speaker null --duration 2 >"$T/start.out" 2>"$T/start.err" || true
pulse_stop_pid "$feed"
cat "$T/start.out"
read -r sent after < <(sed -n 's/^packets=\([0-9]*\) first_after_start_ms=\([0-9]*\).*/\1 \2/p' "$T/start.out")
# 33 in 2 s; the first 60 ms after the line, with room for a loaded machine.
[ "${sent:-0}" -ge 32 ] || { cat "$T/start.err"; fail "a 2 s call on a fresh server sent ${sent:-no} packets (33 due)"; }
[ "${after:-9999}" -le 300 ] || fail "the first packet came ${after:-never} ms after the call's start line"
pulse_warm

echo "== the device list: the server's devices by description, plugins hidden"
"$QUORVEL" devices >"$T/devices.out" 2>&1 || fail "quorvel devices failed"
"$QUORVEL" devices --all >"$T/all.out" 2>&1 || fail "quorvel devices --all failed"
cat "$T/devices.out"
grep -q "^  default  .*on $NAME" "$T/devices.out" || fail "default is not said to be $NAME"
grep -q "^  $DEV:spk  " "$T/devices.out" || fail "the sink spk is not listed as $DEV:spk"
! grep -q '^  alsa:lavrate ' "$T/devices.out" || fail "ALSA's rate plugin listed without --all"
grep -q "^  $DEV:mic.monitor " "$T/all.out" || fail "--all does not list the monitor of mic"

# capture_exact DEVICE: records 3 s through DEVICE while the server's recorder takes the same
# source; both must hold the same samples.
capture_exact() {
  pulse_record mic.monitor "$T/ref.raw"
  local rec=$PULSE_LAST_PID
  pulse_feed_mic "$T/mic.raw"
  local feed=$PULSE_LAST_PID
  sleep 0.5
  "$PROBE" record "$1" 3 "$T/cap.raw" 2>&1 | tee "$T/cap.log"
  pulse_stop_pid "$feed"
  pulse_stop_pid "$rec"
  # Compared in half-second pieces, each aligned on its own, with what the server's recorder
  # took or else with the source (on a loaded machine the feeding player or the recorder
  # stumbles now and then). Two pieces may miss: PipeWire's graph at times slips a few
  # samples while streams come and go (seen: 32 samples repeated and, a second later,
  # dropped, where each piece between still matched bit for bit), which is the server's
  # doing, not the stream's.
  local piece=8000 at=0 missed=0 size
  size=$(stat -c %s "$T/cap.raw")
  while [ $((at + piece)) -le "$size" ]; do
    dd if="$T/cap.raw" of="$T/piece.raw" bs="$piece" skip=$((at / piece)) count=1 status=none
    if ! "$COMPARE" "$T/ref.raw" "$T/piece.raw" 0.99 0.99 >/dev/null &&
        ! "$COMPARE" "$T/mic.raw" "$T/piece.raw" 0.95 0.95 >/dev/null; then
      missed=$((missed + 1))
      echo "capture through $1: the piece at $((at / 16000)).$((at % 16000 / 1600)) s does not match"
    fi
    at=$((at + piece))
  done
  "$COMPARE" "$T/ref.raw" "$T/cap.raw" 0.99 0.99 || true
  [ "$missed" -le 2 ] || fail "capture through $1: $missed half-second pieces are not what was played"
  ! grep -Eq '[1-9][0-9]* (underruns|overruns)' "$T/cap.log" || fail "capture through $1 lost audio"
}

# repairs LOG: what a playback stream says it mended (its ring's underruns and top-ups, the
# server's buffer of it running dry), each followed by more headroom from then on.
repairs() {
  local own server
  own=$(sed -n 's/.* playback stream: \([0-9]*\) underruns, [0-9]* overruns, \([0-9]*\) top-ups.*/\1 + \2/p' "$1")
  server=$(sed -n 's/.* playback stream: the server ran short \([0-9]*\) times.*/\1/p' "$1")
  echo $((${own:-0} + ${server:-0}))
}

# last_repair_ms LOG: when the stream last mended something, in ms after it opened (-1: never).
last_repair_ms() {
  local t
  t=$( { sed -n 's/.*silence last put in \([0-9.]*\) s after the start.*/\1/p' "$1"
         sed -n 's/.*the server ran short [0-9]* times, last \([0-9.]*\) s after the start.*/\1/p' "$1"
       } | sort -n | tail -1)
  [ -n "$t" ] && awk -v t="$t" 'BEGIN { printf "%d", t * 1000 + 0.5 }' || echo -1
}

# play_exact DEVICE: plays 2 s through DEVICE; the speaker's monitor must hold it. Two
# recorders take the monitor at once: on a loaded machine one of them now and then stumbles
# (seen: a whole-clip corr 0.78 with the stream's ring never short), which is the recorder's
# doing, not the stream's. So each half-second piece of what was played must be found whole
# in one of the two. A piece missing from both is ours (or the server's), and is let pass only
# up to where the stream says it last mended a late cycle (and took more headroom from then
# on, so that the same load does not do it again): every piece after that must be there.
# PipeWire's graph itself slips now and then under load, for its own clients too: played the
# same way beside ours at load 15 (stress-ng at nice 19), pw-play at the same 5 ms latency had
# 9 half-second pieces missing from both recorders in 30 plays, our stream 4, with its ring
# never short. So there one such piece may miss while the stream says nothing went wrong.
play_exact() {
  pulse_record_spk "$T/rec.raw"
  local rec=$PULSE_LAST_PID
  pulse_record_spk "$T/rec2.raw"
  local rec2=$PULSE_LAST_PID
  sleep 0.3
  "$PROBE" play "$1" "$T/spk.raw" 2>&1 | tee "$T/play.log"
  sleep 0.5
  pulse_stop_pid "$rec"
  pulse_stop_pid "$rec2"
  "$COMPARE" "$T/spk.raw" "$T/rec.raw" 0.95 0.95 || true
  "$COMPARE" "$T/spk.raw" "$T/rec2.raw" 0.95 0.95 >/dev/null || echo "(the second recorder differs)"
  local piece=8000 at=0 size mended slips=0
  mended=$(last_repair_ms "$T/play.log")
  [ "$PULSE_KIND" = pipewire ] && [ "$mended" -lt 0 ] && slips=1
  size=$(stat -c %s "$T/spk.raw")
  while [ $((at + piece)) -le "$size" ]; do
    dd if="$T/spk.raw" of="$T/piece.raw" bs="$piece" skip=$((at / piece)) count=1 status=none
    if ! "$COMPARE" "$T/rec.raw" "$T/piece.raw" 0.99 0.99 >"$T/c1" &&
        ! "$COMPARE" "$T/rec2.raw" "$T/piece.raw" 0.99 0.99 >"$T/c2"; then
      echo "playback through $1: the piece at $((at / 16000)).$((at % 16000 / 1600)) s is in neither recording:"
      cat "$T/c1" "$T/c2"
      if [ $((at / 16)) -gt "$mended" ]; then
        if [ "$slips" -gt 0 ]; then
          slips=$((slips - 1))
          echo "(a slip of the graph: the stream's ring delivered every sample in order)"
        else
          fail "playback through $1: a piece after the stream's last repair ($mended ms) is not what was played"
        fi
      fi
    fi
    at=$((at + piece))
  done
  held_small "playback through $1" "$T/play.log"
}

# held_small WHAT LOG: the device's position (wave_probe's device_delay_ms) says it holds its
# small target and the server's own delay, not a buffer queue (nor what it discarded while the
# server was away).
held_small() {
  local held
  held=$(sed -n 's/^device_delay_ms=//p' "$2")
  [ -n "$held" ] && [ "$held" -ge 0 ] && [ "$held" -le 120 ] ||
    fail "$1: the device says it holds '${held:-nothing}' ms"
}

echo "== capture: mic -> $NAME -> waveIn (default, then by name)"
capture_exact default
capture_exact "$DEV:mic.monitor"
echo "== playback: waveOut -> $NAME -> spk (default, then by name)"
play_exact default
play_exact "$DEV:spk"

echo "== a device the server does not have"
if "$PROBE" play "$DEV:quorvel_no_such_sink" "$T/spk.raw" 2>"$T/none.err"; then
  fail "playing to a missing sink succeeded"
fi
grep -q "$NAME has no sink named 'quorvel_no_such_sink'" "$T/none.err" || { cat "$T/none.err"; fail "no clear error"; }

echo "== the server restarts mid-stream"
# Everything the server is made of is killed (-9) and started again as pulse_start did.
restart_server() {
  local p
  for p in "${PULSE_SERVER_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${PULSE_SERVER_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  done
  PULSE_SERVER_PIDS=()
  rm -rf "$XDG_RUNTIME_DIR"/pipewire-0* "$XDG_RUNTIME_DIR/pulse" "$XDG_RUNTIME_DIR/bus"
  "start_$PULSE_KIND"
  pactl set-default-sink spk
  pactl set-default-source mic.monitor
  # As at the start: a recorder on each monitor, so the server's start-up stall is spent.
  pulse_record spk.monitor /dev/null
  pulse_record mic.monitor /dev/null
}
sox -n -r 8000 -c 1 -b 16 -e signed "$T/long.raw" synth 8 sine 300-3400 vol 0.5
"$PROBE" play default "$T/long.raw" >"$T/rplay.out" 2>&1 &
player=$!
"$PROBE" record default 8 "$T/rcap.raw" >"$T/rcap.out" 2>&1 &
recorder=$!
sleep 2
restart_server
echo "server restarted"
# Once both are back: what is played now reaches the speaker, what the mic gets is recorded.
wait_for_text "connected again" "$T/rplay.out" 10 || fail "the player is not back 10 s after the restart"
wait_for_text "connected again" "$T/rcap.out" 10 || fail "the recorder is not back 10 s after the restart"
sleep 0.3  # past the seam
pulse_record_spk "$T/after_spk.raw"
rec=$PULSE_LAST_PID
wait "$player" || fail "the player failed across the restart"
pulse_stop_pid "$rec"
wait "$recorder" || fail "the recorder failed across the restart"
cat "$T/rplay.out" "$T/rcap.out"
grep -q "connected again" "$T/rplay.out" || fail "the player did not connect again"
grep -q "connected again" "$T/rcap.out" || fail "the recorder did not connect again"
held_small "the player across the restart" "$T/rplay.out"
[ "$(stat -c %s "$T/rcap.raw")" -eq 128000 ] || fail "the recording is not 8 s long"
# In half-second pieces, one of which may miss: the new server's first cycles on a loaded
# machine can cost the player a top-up, which one alignment over the whole would count
# against every sample after it. Each more that misses must be one the player says it mended
# (and took more headroom for); at most four repairs in the 8 s.
piece=8000 at=0 missed=0 pieces=0
size=$(stat -c %s "$T/after_spk.raw")
while [ $((at + piece)) -le "$size" ]; do
  dd if="$T/after_spk.raw" of="$T/piece.raw" bs="$piece" skip=$((at / piece)) count=1 status=none
  pieces=$((pieces + 1))
  "$COMPARE" "$T/long.raw" "$T/piece.raw" 0.95 0.95 >/dev/null || missed=$((missed + 1))
  at=$((at + piece))
done
echo "the player after the restart: $missed of $pieces half-second pieces miss"
mended=$(repairs "$T/rplay.out")
[ "$pieces" -ge 3 ] && [ "$missed" -le $((1 + mended)) ] || fail "the player's audio after the restart"
[ "$mended" -le 4 ] || fail "the player was mended $mended times across the restart"
capture_exact default

[ "$status" -eq 0 ] && echo "PASS"
exit "$status"
