#!/usr/bin/env bash
# The status line of `quorvel call` on a pseudo-terminal (script(1)), resized while it runs
# (80, 20, 40, 200, then 20 columns again, each with SIGWINCH): at every width it stays
# within the width less one column (never wrapping onto a new line per redraw), keeps bars
# of at least 3 cells and the transmit state; a shrink clears the rows the old line takes
# when the terminal rewraps it; the keys are shown once at the start and again on '?';
# diagnostic lines clear it before they are printed, carry a time and no source path; with
# no peer, "no audio from ... for N s" comes after 2 s, and the end says nothing was heard;
# with its output in a file nothing is drawn at all. Datagrams that are no RTP, sent from the
# remote endpoint's address, make the diagnostic lines. Null audio devices, free ports.
#   call_status_line.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_status_line.sh BUILD_DIR}" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel (build the quorvel target)" >&2; exit 1; }
command -v script >/dev/null || { echo "SKIP: script (util-linux) not installed"; exit 77; }
command -v python3 >/dev/null || { echo "SKIP: python3 not installed"; exit 77; }
# shellcheck source=lib/ports.sh
source "$(dirname "$0")/lib/ports.sh"
{ read -r port_a; read -r port_b; } < <(free_udp_ports 2)

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-status.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
call=("$quorvel" call --local 127.0.0.1:"$port_a" --remote 127.0.0.1:"$port_b" --mic null --speaker null)
# Ten datagrams of version 0 from the remote endpoint, 50 ms apart.
cat >"$work/junk.py" <<PY
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", $port_b))
for _ in range(10):
    s.sendto(bytes(32), ("127.0.0.1", $port_a))
    time.sleep(0.05)
PY

# The keys come through a pipe that stays open: '?' once, after the first resize.
mkfifo "$work/keys"
cat >"$work/run.sh" <<SH
stty cols 80 rows 24
exec 3<>"$work/keys"
${call[*]} --duration 7 <&3 &
pid=\$!
sleep 0.8
python3 $work/junk.py
for cols in 20 40 200 20; do
    sleep 0.6
    echo "RESIZED TO \$cols"
    stty cols \$cols
    kill -WINCH \$pid
    [ "\$cols" = 40 ] && printf '?' >&3
done
sleep 2.5
echo "RESIZED TO 200"
stty cols 200
kill -WINCH \$pid
wait \$pid
echo "CALL STATUS \$?"
SH
timeout 40 script -qec "bash --norc --noprofile $work/run.sh" /dev/null </dev/null >"$work/tty.log" 2>&1 || true

grep -q 'CALL STATUS 0' "$work/tty.log" || { fail "the call did not end with status 0"; cat -v "$work/tty.log"; }
strip() { sed 's/\x1b\[[0-9;]*[A-Za-z]//g'; }
# The output in pieces: one per carriage return or newline, each resize marker starting one.
tr '\r' '\n' <"$work/tty.log" | sed 's/RESIZED TO/\n&/' >"$work/pieces"
# The pieces between the n-th and the next resize marker (0: before the first).
segment() { awk -v n="$1" '/^RESIZED TO/ { k++; next } k == n' "$work/pieces"; }
# Status line draws: the pieces that hold the transmit state.
draws() { segment "$1" | strip | grep -a 'tx o[nf]' || true; }
widest() { awk '{ if (length($0) > w) w = length($0) } END { print w + 0 }'; }
n=0
for cols in 80 20 40 200 20 200; do
    d=$(draws $n)
    n=$((n + 1))
    [ -n "$d" ] || { fail "no status line at $cols columns"; continue; }
    w=$(widest <<<"$d")
    echo "$cols columns: widest status line $w"
    [ "$w" -le $((cols - 1)) ] || fail "the status line is $w columns on a $cols-column terminal"
    # Bars of 3 cells at least: "[" then three of '#' or ' '.
    bad=$(grep -avcE '\[[# ]{3,}\].*\[[# ]{3,}\].* tx on' <<<"$d" || true)
    [ "$bad" -eq 0 ] || fail "$bad draws at $cols columns without two bars of 3 cells and the transmit state"
done
# Shrinking from 200 columns: the first draw clears the rows above that the old line took.
segment 4 | head -3 | grep -aq $'\x1b\\[A\x1b\\[K' || fail "the shrink from 200 to 20 columns left the old line's rows"
last=$(draws 5 | tail -1)
grep -aqE "tx on  no audio from 127.0.0.1:$port_b for [3-9] s" <<<"$last" ||
    fail "the wide status line does not say the peer is silent: $last"

# The keys: once at the start, once more for '?'.
keys=$(grep -ac 'keys: t transmit on/off' "$work/tty.log" || true)
[ "$keys" -eq 2 ] || fail "the keys were shown $keys times, not 2"

# Each diagnostic line starts on a cleared line, with the time and without the source path.
diag=$(grep -ac 'RTP Header is not valid' "$work/tty.log" || true)
[ "$diag" -gt 0 ] || fail "no diagnostic lines from the refused packets"
cleared=$(grep -aoE $'\x1b\\[K[0-9]{2}:[0-9]{2}:[0-9]{2} RTP Header is not valid' "$work/tty.log" | wc -l)
[ "$cleared" -eq "$diag" ] || fail "$((diag - cleared)) of $diag diagnostic lines printed over the status line or without a time"
! grep -aq 'playout.cpp(' "$work/tty.log" || fail "a diagnostic line shows its source path"
grep -aq "quorvel call: no audio from 127.0.0.1:$port_b for 2 s" "$work/tty.log" || fail "no line when the peer fell silent"
grep -aq "nothing was heard from 127.0.0.1:$port_b during the call" "$work/tty.log" || fail "the end does not say nothing was heard"
# A redraw adds no line: the newlines are the diagnostic lines, the summary and a few more.
lines=$(tr -cd '\n' <"$work/tty.log" | wc -l)
[ "$lines" -le $((diag + 21)) ] || fail "$lines lines for $diag diagnostic lines: redraws add lines"

echo "== output that is not a terminal gets no status line; --verbose lines as logged"
timeout 20 script -qec "${call[*]} --duration 1 --verbose >$work/file.out 2>&1" /dev/null </dev/null >/dev/null 2>&1 || true
grep -q '^packets sent ' "$work/file.out" || { fail "no summary in the file"; cat "$work/file.out"; }
! grep -aq 'tx o[nf]' "$work/file.out" || fail "a status line was drawn into a file"
grep -aq 'Audio in device opened!   .*capture.cpp([0-9]*)' "$work/file.out" || fail "--verbose did not keep the logged form"

[ "$status" -eq 0 ] && echo "all passed"
exit "$status"
