#!/usr/bin/env bash
# `quorvel call` on the native sound-server backend (QUORVEL_SOUND_SERVER: PipeWire, read and
# set with wpctl, or PulseAudio, with pactl): the volume lines are the call's own stream
# volumes. The call starts both at 75 %; another program's change of the call's speaker
# stream shows in the status line and stays when the microphone's key moves it next; the
# server reports the keys' and the outside change's values on the streams; and the
# desktop's default sink and source keep their volumes throughout. Runs on a pseudo-terminal
# made by script(1), typing the keys. Free loopback ports.
#   call_server_volumes.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_server_volumes.sh BUILD_DIR}" && pwd)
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
if [ "$PULSE_KIND" = pipewire ]; then
  for t in wpctl pw-dump; do command -v $t >/dev/null || pulse_skip "$t not installed"; done
fi
source_volume() { pactl get-source-volume mic.monitor | awk '/Volume:/ {print $3; exit}'; }
sink_volume() { pactl get-sink-volume spk | awk '/Volume:/ {print $3; exit}'; }

# The call's stream of a direction (playback or capture), as the server's own tool names it:
# a PipeWire node id, or a PulseAudio sink input or source output index.
stream_id() {
  if [ "$PULSE_KIND" = pipewire ]; then
    pw-dump | python3 -c '
import json, sys
want = "quorvel." + sys.argv[1]
for o in json.load(sys.stdin):
    if (o.get("info") or {}).get("props", {}).get("node.name") == want:
        print(o["id"]); break' "$1"
  else
    local kind=sink-inputs
    [ "$1" = capture ] && kind=source-outputs
    pactl list "$kind" | awk '/^(Sink Input|Source Output) #/ {id = substr($3, 2)}
      /application.name = "Quorvel"/ {print id; exit}'
  fi
}
# The stream's volume in percent, read back from the server.
stream_percent() {
  if [ "$PULSE_KIND" = pipewire ]; then
    wpctl get-volume "$(stream_id "$1")" | awk '{printf "%d\n", $2 * 100 + 0.5}'
  else
    local kind=sink-inputs
    [ "$1" = capture ] && kind=source-outputs
    pactl list "$kind" | awk -v id="$(stream_id "$1")" '
      /^(Sink Input|Source Output) #/ {mine = substr($3, 2) == id}
      mine && /^[ \t]*Volume:/ {sub("%", "", $5); print $5; exit}'
  fi
}
set_stream_percent() {
  if [ "$PULSE_KIND" = pipewire ]; then
    wpctl set-volume "$(stream_id "$1")" "0.$2"
  else
    pactl "set-$([ "$1" = capture ] && echo source-output || echo sink-input)-volume" \
      "$(stream_id "$1")" "$2%"
  fi
}

pactl set-source-volume mic.monitor 90%
pactl set-sink-volume spk 20%
before_source=$(source_volume)
before_sink=$(sink_volume)

cat >"$T/call.sh" <<SH
"$quorvel" call --local 127.0.0.1:$port_a --remote 127.0.0.1:$port_b --duration 20
echo "CALL STATUS \$?"
SH
# Each step waits for the status line to show the one before: another program sets the
# call's speaker stream to 40 %, then the microphone goes up a step ('+', 75 -> 80), then the
# volumes are read while the call still runs, and 'q' ends it. The terminal's input stays
# open until then.
: >"$T/tty.log"
{
    wait_for_text 'Spk 75 Mic 75' "$T/tty.log" && set_stream_percent playback 40 >"$T/set.out" 2>&1
    wait_for_text 'Spk 40 Mic 75' "$T/tty.log" && printf '+'
    wait_for_text 'Spk 40 Mic 80' "$T/tty.log"
    echo "$(stream_percent capture) $(stream_percent playback) $(source_volume) $(sink_volume)" >"$T/during"
    printf 'q'
    wait_for_text 'CALL STATUS' "$T/tty.log"
} | timeout 60 script -qefc "bash --norc --noprofile -i $T/call.sh" /dev/null >"$T/tty.log" 2>&1 || true
tr '\r' '\n' <"$T/tty.log" | sed 's/\x1b\[[0-9;]*[A-Za-z]//g' >"$T/tty.txt"

grep -q '^CALL STATUS 0$' "$T/tty.txt" || { fail "the call did not end with status 0"; cat "$T/tty.txt"; }
grep -q 'Spk 75 Mic 75' "$T/tty.txt" || fail "the call did not start at 75 %"
grep -q 'Spk 40 Mic 75' "$T/tty.txt" || fail "the status line did not show the outside change"
grep -q 'Spk 40 Mic 80' "$T/tty.txt" || fail "the status line lost the outside change after the key"
read -r mic_stream spk_stream during_source during_sink <"$T/during" || true
echo "streams during: mic ${mic_stream:-?} % spk ${spk_stream:-?} %;" \
  "desktop before: source $before_source sink $before_sink;" \
  "during: source $during_source sink $during_sink; after: source $(source_volume) sink $(sink_volume)"
[ "${mic_stream:-}" = 80 ] || fail "the call's microphone stream is at '${mic_stream:-}' %, not 80"
[ "${spk_stream:-}" = 40 ] || { cat "$T/set.out"; fail "the call's speaker stream is at '${spk_stream:-}' %, not 40"; }
[ "$during_source" = "$before_source" ] && [ "$during_sink" = "$before_sink" ] ||
  fail "the desktop's volumes moved during the call"
[ "$(source_volume)" = "$before_source" ] && [ "$(sink_volume)" = "$before_sink" ] ||
  fail "the desktop's volumes moved by the end of the call"

[ "$status" -eq 0 ] && echo "PASS"
exit "$status"
