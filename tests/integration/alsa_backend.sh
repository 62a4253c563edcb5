#!/usr/bin/env bash
# The ALSA wave backend against a private sound server (tests/integration/lib/pulse.sh: the
# server, its ALSA plugin and the graph's rate come from the environment): what is played into
# the microphone is what waveIn records, and what waveOut plays is what reaches the speaker,
# sample for sample once aligned (at 8 kHz; at 48 kHz the server resamples both ways). Also: a
# PCM that does not exist is refused before any open, and a capture that the scheduler starves
# (the process stopped for 0.6 s) recovers and goes on.
set -euo pipefail
BUILD=$(cd "${1:?usage: alsa_backend.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/pulse.sh
source "$HERE/lib/pulse.sh"

PROBE=$BUILD/wave_probe
COMPARE=$BUILD/wave_compare
for p in "$PROBE" "$COMPARE"; do
  [ -x "$p" ] || { echo "missing $p: build the wave_probe and wave_compare targets"; exit 1; }
done
command -v sox >/dev/null || pulse_skip "sox not installed"

pulse_start
T=$PULSE_TMP
# Sweeps, so that the alignment is unique. Correlation threshold 0.95 over the whole overlap,
# which must cover 95 % of the shorter signal: any lost or repeated stretch fails it.
# A server that resamples (the 48 kHz graph) hands the stream back shifted by a part of a
# sample that differs from run to run, which costs high tones most and blurs a sweep's
# alignment: there the signal is noise under 1500 Hz (a shift of half a sample leaves it corr
# 0.94) and the threshold is 0.9, far above what a lost or repeated stretch leaves.
min_corr=0.95
signal() { sox -n -r 8000 -c 1 -b 16 -e signed "$1" synth "$2" sine "$3" vol 0.5; }
if [ "$PULSE_RATE" != 8000 ]; then
  min_corr=0.9
  signal() { sox -n -r 8000 -c 1 -b 16 -e signed "$1" synth "$2" whitenoise vol 0.3 lowpass 1500; }
fi
signal "$T/mic.raw" 8 300-3400
signal "$T/spk.raw" 3 3400-300

echo "== capture: mic -> ALSA default -> waveIn"
# What the server itself holds in the microphone is recorded beside the capture and is what
# the capture is compared with: on a loaded machine the feeding player can run dry and the
# server then fills the gap, which both copies share (the file is compared too, for the log).
capture_once() {
  pulse_record mic.monitor "$T/mic_heard.raw"
  local monitor=$PULSE_LAST_PID
  pulse_feed_mic "$T/mic.raw"
  local feed=$PULSE_LAST_PID
  sleep 0.5
  "$PROBE" record alsa:default 3 "$T/cap.raw" 2>&1 | tee "$T/cap.log"
  pulse_stop_pid "$feed"
  pulse_stop_pid "$monitor"
  # A capture that starts off the server's periods drops the odd part once, while it settles
  # (its first 10 buffers), so that its delay is not that much higher for the whole call; it
  # says after which frame. The stream from there on must still be whole: compare it from
  # that frame on.
  local at
  at=$(sed -n "s/.*realigned with the server's periods once, [0-9]* frames dropped after frame \([0-9]*\).*/\1/p" "$T/cap.log")
  if [ -n "$at" ]; then
    echo "realigned after frame $at: compared from there"
    [ "$at" -le 4800 ] || { echo "realigned after the stream had settled"; exit 1; }
    tail -c +$((at * 2 + 1)) "$T/cap.raw" >"$T/cap_steady.raw"
    mv "$T/cap_steady.raw" "$T/cap.raw"
  fi
  echo "against the file played in: $("$COMPARE" "$T/mic.raw" "$T/cap.raw" 0 0)"
  "$COMPARE" "$T/mic_heard.raw" "$T/cap.raw" "$min_corr" 0.95
}
# A second try only for a gap that the backend did not see: on a loaded machine the server's
# side of a stream (its protocol buffer, PipeWire's plugin) can lose or add a few ms that no
# ALSA call reports. What the backend does itself (an overrun, a realignment) fails at once.
if ! capture_once; then
  grep -q 'overruns recovered' "$T/cap.log" && { echo "the capture overran"; exit 1; }
  echo "-- a gap the backend did not report (see above); once more"
  capture_once
fi

echo "== playout: waveOut -> ALSA default -> spk"
pulse_record_spk "$T/rec.raw"
rec=$PULSE_LAST_PID
sleep 0.3
"$PROBE" play alsa:default "$T/spk.raw" | tee "$T/play.log"
sleep 0.5
pulse_stop_pid "$rec"
"$COMPARE" "$T/spk.raw" "$T/rec.raw" "$min_corr" 0.95
# The device tells its position, and by it holds no more than its depth rule lets a player
# that runs ahead pile up (target 40 + surplus 40 + a 60 ms buffer, less two periods: 120 ms,
# and the position follows a report that wanders by up to 30 ms without taking it whole),
# whatever sits in the queue behind it.
held=$(sed -n 's/^device_delay_ms=//p' "$T/play.log")
[ -n "$held" ] && [ "$held" -ge 0 ] && [ "$held" -le 160 ] ||
  { echo "the device says it holds '${held:-nothing}' ms"; exit 1; }

echo "== a PCM that does not exist"
if "$PROBE" record alsa:quorvel_no_such_pcm 1 "$T/none.raw" 2>"$T/none.err"; then
  echo "opening a missing PCM succeeded"; exit 1
fi
grep -q "ALSA capture device 'quorvel_no_such_pcm' cannot be opened" "$T/none.err" || { cat "$T/none.err"; exit 1; }

echo "== capture starved for 0.6 s goes on"
pulse_feed_mic "$T/mic.raw"
feed=$PULSE_LAST_PID
"$PROBE" record alsa:default 3 "$T/starved.raw" >"$T/starved.out" 2>&1 &
probe=$!
sleep 1
kill -STOP "$probe"
sleep 0.6
kill -CONT "$probe"
wait "$probe" || { cat "$T/starved.out"; exit 1; }
pulse_stop_pid "$feed"
cat "$T/starved.out"
[ "$(stat -c %s "$T/starved.raw")" -eq 48000 ] || { echo "short recording"; exit 1; }
echo "PASS"
