#!/usr/bin/env bash
# The status line of `quorvel call` on a pseudo-terminal (script(1)): at 40 columns it stays
# within 39 (never wrapping onto a new line per redraw), after a resize to 200 columns
# (SIGWINCH) it is drawn wider, diagnostic lines clear it before they are printed, and with
# its output in a file nothing is drawn at all. Datagrams that are no RTP, sent from the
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
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
call=("$quorvel" call --local 127.0.0.1:"$port_a" --remote 127.0.0.1:"$port_b" --mic null --speaker null)
# Ten datagrams of version 0 from the remote endpoint, 100 ms apart.
cat >"$work/junk.py" <<PY
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", $port_b))
for _ in range(10):
    s.sendto(bytes(32), ("127.0.0.1", $port_a))
    time.sleep(0.1)
PY

cat >"$work/run.sh" <<SH
stty cols 40 rows 24
${call[*]} --duration 6 &
pid=\$!
sleep 1
python3 $work/junk.py
sleep 0.3
echo "RESIZED TO 200"
stty cols 200
kill -WINCH \$pid
sleep 1.5
wait \$pid
echo "CALL STATUS \$?"
SH
timeout 30 script -qec "bash --norc --noprofile $work/run.sh" /dev/null </dev/null >"$work/tty.log" 2>&1 || true

grep -q 'CALL STATUS 0' "$work/tty.log" || { fail "the call did not end with status 0"; cat -v "$work/tty.log"; }
# Status line draws: the pieces between carriage returns and newlines that hold the line.
strip() { sed 's/\x1b\[[0-9;]*[A-Za-z]//g'; }
split_draws() { tr '\r' '\n' | strip | grep -a 'Spk [0-9]* Mic' | grep -v RESIZED || true; }
before=$(sed -n '1,/RESIZED TO 200/p' "$work/tty.log" | split_draws)
after=$(sed -n '/RESIZED TO 200/,$p' "$work/tty.log" | split_draws)
[ -n "$before" ] || fail "no status line at 40 columns"
[ -n "$after" ] || fail "no status line after the resize"
widest() { awk '{ if (length($0) > w) w = length($0) } END { print w + 0 }'; }
w40=$(widest <<<"$before")
w200=$(widest <<<"$after")
echo "widest status line: $w40 columns at 40, $w200 at 200"
[ "$w40" -le 39 ] || fail "the status line is $w40 columns on a 40-column terminal"
[ "$w200" -gt 40 ] && [ "$w200" -le 199 ] || fail "after the resize the status line is $w200 columns"
grep -aq 'tx on' <<<"$after" || fail "the wide status line lost its end"

# Each diagnostic line starts on a cleared line, and the status line comes back after it.
diag=$(grep -ac 'RTP Header is not valid' "$work/tty.log" || true)
[ "$diag" -gt 0 ] || fail "no diagnostic lines from the refused packets"
cleared=$(grep -ao $'\x1b\\[KRTP Header is not valid' "$work/tty.log" | wc -l)
[ "$cleared" -eq "$diag" ] || fail "$((diag - cleared)) of $diag diagnostic lines printed over the status line"
# A redraw adds no line: the newlines are the diagnostic lines, the summary and a few more.
lines=$(tr -cd '\n' <"$work/tty.log" | wc -c)
[ "$lines" -le $((diag + 13)) ] || fail "$lines lines for $diag diagnostic lines: redraws add lines"

echo "== output that is not a terminal gets no status line"
timeout 20 script -qec "${call[*]} --duration 1 >$work/file.out 2>&1" /dev/null </dev/null >/dev/null 2>&1 || true
grep -q '^packets sent ' "$work/file.out" || { fail "no summary in the file"; cat "$work/file.out"; }
! grep -aq 'Spk [0-9]* Mic' "$work/file.out" || fail "a status line was drawn into a file"

[ "$status" -eq 0 ] && echo "all passed"
exit "$status"
