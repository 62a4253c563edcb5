#!/usr/bin/env bash
# The ALSA mixer behind the volume lines, against a private PulseAudio whose ALSA control
# device is the pulse plugin (sink spk, source mic.monitor): a start sets both volumes to
# three quarters, the volume methods reach the server's sink and source volumes, and a volume
# moved by another program comes back as a change notice on the owner thread, and the end of
# the link puts back the volumes the lines held before the start.
set -euo pipefail
BUILD=$(cd "${1:?usage: alsa_mixer.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/pulse.sh
source "$HERE/lib/pulse.sh"

PROBE=$BUILD/mixer_probe
[ -x "$PROBE" ] || { echo "missing $PROBE: build the mixer_probe target"; exit 1; }

pulse_start
T=$PULSE_TMP
# Sanitizer builds: the sound server's client library is not instrumented; its own locking
# shows as races and its caches as leaks.
printf 'race:libpulse\nmutex:libpulse\ndeadlock:libpulse\ncalled_from_lib:libpulse.so\ncalled_from_lib:libpulsecommon\ncalled_from_lib:libasound_module_ctl_pulse\n' >"$T/tsan.supp"
printf 'leak:libpulse\nleak:libasound\nleak:libdbus\n' >"$T/lsan.supp"
export TSAN_OPTIONS="suppressions=$T/tsan.supp ${TSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$T/lsan.supp ${LSAN_OPTIONS:-}"
fail() { echo "FAIL: $*"; exit 1; }
# The raw volume (0..65536) of the mic.monitor source or the spk sink.
source_volume() { pactl get-source-volume mic.monitor | awk '/Volume:/ {print $3; exit}'; }
sink_volume() { pactl get-sink-volume spk | awk '/Volume:/ {print $3; exit}'; }
near() { [ $(( $1 > $2 ? $1 - $2 : $2 - $1 )) -le 2 ]; }
probe() { timeout 30 "$PROBE" --mic alsa:default --speaker alsa:default "$@" >"$T/probe.out" 2>"$T/probe.err" || { cat "$T/probe.out" "$T/probe.err"; fail "mixer_probe $*"; }; cat "$T/probe.out"; }

echo "== the mixer as the volume lines see it"
probe lines
grep -q 'SRC_MICROPHONE "Capture"' "$T/probe.out" || fail "no microphone source"
grep -q 'SRC_WAVEOUT "Master"' "$T/probe.out" || fail "no wave-out source"

echo "== a start sets both lines to three quarters, the end puts back what they held"
pactl set-source-volume mic.monitor 100%
pactl set-sink-volume spk 30%
probe start end
grep -qx "mic 49152/65536" "$T/probe.out" || fail "microphone line not at 75 %"
grep -qx "spk 49152/65536" "$T/probe.out" || fail "speaker line not at 75 %"
[ "$(source_volume)" = 65536 ] || fail "source volume $(source_volume) after the link, not 65536"
near "$(sink_volume)" 19661 || fail "sink volume $(sink_volume) after the link, not 30 %"

echo "== SetMicVolume(20) and SetSpkVolume(40) reach the server"
pactl set-source-volume mic.monitor 50%
pactl set-sink-volume spk 50%
probe start mic:20 spk:40 end
# The lines read back what the server holds.
grep -qx "mic 13107/65536" "$T/probe.out" || fail "microphone line not at 20 %"
grep -qx "spk 26214/65536" "$T/probe.out" || fail "speaker line not at 40 %"
[ "$(source_volume)" = 32768 ] && [ "$(sink_volume)" = 32768 ] ||
    fail "after the link: source $(source_volume), sink $(sink_volume), not 32768 both"

echo "== another program's change arrives as a notice"
( sleep 1.5; pactl set-source-volume mic.monitor 30%; sleep 0.5; pactl set-sink-volume spk 10% ) &
changer=$!
probe start watch:4 end
wait "$changer"
mic=$(awk '$1 == "notice" && $2 == "mic" {v = $3} END {print v}' "$T/probe.out")
spk=$(awk '$1 == "notice" && $2 == "spk" {v = $3} END {print v}' "$T/probe.out")
{ [ -n "$mic" ] && near "$mic" 19661; } || fail "microphone notice '$mic', not 30 %"
{ [ -n "$spk" ] && near "$spk" 6554; } || fail "speaker notice '$spk', not 10 %"
grep -qx ended "$T/probe.out" || fail "the probe did not end"

echo "== quorvel devices names the server's device and its mixer elements"
"$BUILD/hosts/quorvel" devices >"$T/devices.out" 2>&1 || { cat "$T/devices.out"; fail "quorvel devices failed"; }
cat "$T/devices.out"
[ "$(grep -c '^  alsa:default  .*Quorvel test server' "$T/devices.out")" = 2 ] || fail "alsa:default not listed for both directions"
grep -q '^  Master  .*playback volume$' "$T/devices.out" || fail "no Master element"
grep -q '^  Capture  .*capture volume$' "$T/devices.out" || fail "no Capture element"
! grep -q 'ALSA lib' "$T/devices.out" || fail "ALSA's own reports in the listing"
echo "PASS"
