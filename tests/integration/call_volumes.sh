#!/usr/bin/env bash
# `quorvel call` and the desktop's volumes, on the private sound server (the ALSA default
# devices and mixer): the call sets both to 75 %; another program's change of the speaker
# volume shows in the status line and stays when the microphone's slider moves next; and
# when the call ends both volumes are back where they were before it. Runs on a
# pseudo-terminal made by script(1), typing the keys. Free loopback ports.
#   call_volumes.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_volumes.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel (build the quorvel target)" >&2; exit 1; }
# shellcheck source=lib/pulse.sh
source "$here/lib/pulse.sh"
# shellcheck source=lib/ports.sh
source "$here/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$here/lib/work.sh"
command -v script >/dev/null || pulse_skip "script (util-linux) not installed"
{ read -r port_a; read -r port_b; } < <(free_udp_ports 2)

pulse_start
T=$PULSE_TMP
fail() { echo "FAIL: $*"; status=1; }
status=0
source_volume() { pactl get-source-volume mic.monitor | awk '/Volume:/ {print $3; exit}'; }
sink_volume() { pactl get-sink-volume spk | awk '/Volume:/ {print $3; exit}'; }
near() { [ $(( $1 > $2 ? $1 - $2 : $2 - $1 )) -le 2 ]; }

pactl set-source-volume mic.monitor 90%
pactl set-sink-volume spk 20%
before_source=$(source_volume)
before_sink=$(sink_volume)

cat >"$T/call.sh" <<SH
"$quorvel" call --local 127.0.0.1:$port_a --remote 127.0.0.1:$port_b --mic alsa:default \
  --speaker alsa:default --duration 20
echo "CALL STATUS \$?"
SH
# Each step waits for the status line to show the one before: another program sets the
# speaker to 40 %, then the microphone goes up a step ('+', 75 -> 80), then the volumes are
# read while the call still runs, and 'q' ends it. The terminal's input stays open until then.
: >"$T/tty.log"
{
    wait_for_text 'Spk 75 Mic 75' "$T/tty.log" && pactl set-sink-volume spk 40%
    wait_for_text 'Spk 40 Mic 75' "$T/tty.log" && printf '+'
    wait_for_text 'Spk 40 Mic 80' "$T/tty.log"
    echo "$(source_volume) $(sink_volume)" >"$T/during"
    printf 'q'
    wait_for_text 'CALL STATUS' "$T/tty.log"
} | timeout 60 script -qefc "bash --norc --noprofile -i $T/call.sh" /dev/null >"$T/tty.log" 2>&1 || true
tr '\r' '\n' <"$T/tty.log" | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' >"$T/tty.txt"

grep -q '^CALL STATUS 0$' "$T/tty.txt" || { fail "the call did not end with status 0"; cat "$T/tty.txt"; }
grep -q 'Spk 75 Mic 75' "$T/tty.txt" || fail "the call did not start at 75 %"
grep -q 'Spk 40 Mic 75' "$T/tty.txt" || fail "the status line did not show the outside change"
grep -q 'Spk 40 Mic 80' "$T/tty.txt" || fail "the status line lost the outside change after the key"
read -r during_source during_sink <"$T/during" || true
echo "before: source $before_source sink $before_sink; during: source $during_source sink $during_sink; after: source $(source_volume) sink $(sink_volume)"
near "$during_sink" 26214 || fail "the microphone's key undid the outside speaker change ($during_sink)"
near "$during_source" 52429 || fail "the microphone is at $during_source, not 80 %"
near "$(source_volume)" "$before_source" || fail "source volume $(source_volume) after the call, not $before_source"
near "$(sink_volume)" "$before_sink" || fail "sink volume $(sink_volume) after the call, not $before_sink"

[ "$status" -eq 0 ] && echo "PASS"
exit "$status"
