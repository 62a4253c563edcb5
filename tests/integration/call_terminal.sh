#!/usr/bin/env bash
# `quorvel call` on a terminal (a pseudo-terminal made by script(1)): bad options end with
# status 2 and nothing started; Ctrl-C, Ctrl-\ and the key q end the call with its summary
# and give the terminal back its echo and line editing, as does the end of the reader of its
# output; cursor keys are no volume keys; a call started in the background of an interactive
# shell still ends at --duration instead of being stopped for touching the terminal. Null
# audio devices. Free loopback ports for the calls that start.
#   call_terminal.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: call_terminal.sh BUILD_DIR}" && pwd)
quorvel=$build/hosts/quorvel
[ -x "$quorvel" ] || { echo "missing $quorvel (build the quorvel target)" >&2; exit 1; }
command -v script >/dev/null || { echo "SKIP: script (util-linux) not installed"; exit 77; }
# shellcheck source=lib/ports.sh
source "$(dirname "$0")/lib/ports.sh"
# shellcheck source=lib/work.sh
source "$(dirname "$0")/lib/work.sh"
{ read -r port_a; read -r port_b; } < <(free_udp_ports 2)

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-call-tty.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
devices=(--mic null --speaker null)

echo "== bad options"
good_local=127.0.0.1:41120
good_remote=127.0.0.1:41122
while IFS='|' read -r what args; do
    # shellcheck disable=SC2086 # the options are split on purpose
    set -- $args
    rc=0
    timeout 10 "$quorvel" call "$@" "${devices[@]}" </dev/null >"$work/bad.out" 2>"$work/bad.err" || rc=$?
    if [ "$rc" -ne 2 ] || ! grep -q '^quorvel call: ' "$work/bad.err"; then
        fail "$what: status $rc"; cat "$work/bad.err"
    elif grep -q 'opened!' "$work/bad.out"; then
        fail "$what: the call started"
    fi
done <<EOF
port 0|--local 127.0.0.1:0 --remote $good_remote
port 65536|--local $good_local --remote 127.0.0.1:65536
signed port|--local 127.0.0.1:+41120 --remote $good_remote
port with junk|--local 127.0.0.1:41120x --remote $good_remote
octal-looking address|--local 127.0.0.010:41120 --remote $good_remote
short address|--local 127.1:41120 --remote $good_remote
negative duration|--local $good_local --remote $good_remote --duration -1
hexadecimal duration|--local $good_local --remote $good_remote --duration 0x10
infinite duration|--local $good_local --remote $good_remote --duration inf
signed packet time|--local $good_local --remote $good_remote --packtime +60
codec 7|--local $good_local --remote $good_remote --codec 7
stray argument|--local $good_local --remote $good_remote junk
missing value|--local $good_local --remote
no remote|--local $good_local
EOF

echo "== options in both forms, and options that do not exist"
long_user=$(printf 'u%.0s' $(seq 64))
while IFS='|' read -r what want args; do
    # shellcheck disable=SC2086 # the options are split on purpose
    set -- $args
    rc=0
    timeout 10 "$quorvel" call "$@" </dev/null >"$work/opt.out" 2>"$work/opt.err" || rc=$?
    [ "$rc" -eq 2 ] || { fail "$what: status $rc"; cat "$work/opt.err"; continue; }
    grep -qF -- "$want" "$work/opt.err" || { fail "$what: no '$want'"; cat "$work/opt.err"; }
done <<EOF
unknown option last|unknown option '--bogus'|--local $good_local --remote $good_remote --bogus
unknown option with a value|unknown option '--bogus'|--bogus=1 --local $good_local --remote $good_remote
bad value after =|--codec wants 1 to 6|--local=$good_local --remote=$good_remote --codec=9
user name too long|--user takes at most 63 bytes|--local $good_local --remote $good_remote --user $long_user
EOF
rc=0
timeout 10 "$quorvel" call --local=127.0.0.1:$port_a --remote=127.0.0.1:$port_b --mic=null \
    --speaker=null --duration=0.3 </dev/null >"$work/eq.out" 2>&1 || rc=$?
{ [ "$rc" -eq 0 ] && grep -q '^packets sent ' "$work/eq.out"; } || { fail "--name=value: status $rc"; cat "$work/eq.out"; }

# A call that cannot send or a device that cannot open ends at once: one line on standard
# error saying what to do, no call, no line per packet. 10.255.255.1 is no address of this
# machine, so its bind fails.
echo "== calls that cannot work end at once, with one line"
while IFS='|' read -r what want_rc want args; do
    # shellcheck disable=SC2086 # the options are split on purpose
    set -- $args
    rc=0
    timeout 20 "$quorvel" call "$@" --remote 127.0.0.1:$port_b --duration 5 </dev/null \
        >"$work/ff.out" 2>"$work/ff.err" || rc=$?
    if [ "$rc" -ne "$want_rc" ]; then fail "$what: status $rc, not $want_rc"; cat "$work/ff.err"; continue; fi
    [ "$(wc -l <"$work/ff.err")" -eq 1 ] || { fail "$what: not one line on stderr"; cat "$work/ff.err"; }
    grep -qF -- "$want" "$work/ff.err" || { fail "$what: no '$want'"; cat "$work/ff.err"; }
    ! grep -q 'send RTP data failed\|ALSA lib' "$work/ff.out" || { fail "$what: per-packet or ALSA lines"; cat "$work/ff.out"; }
    ! grep -q '^packets sent' "$work/ff.out" || fail "$what: the call ran"
done <<EOF
address not of this machine|1|10.255.255.1 is not an address of this machine|--local 10.255.255.1:$port_a --mic null --speaker null
codec without audio|1|codec 4 carries no audio|--local 127.0.0.1:$port_a --codec 4 --mic null --speaker null
no such ALSA microphone|2|ALSA capture device 'NOSUCH' cannot be opened|--local 127.0.0.1:$port_a --mic alsa:NOSUCH --speaker null
no such ALSA speaker|2|--speaker null, --speaker wav:PATH|--local 127.0.0.1:$port_a --mic null --speaker alsa:NOSUCH
missing WAV file|2|microphone: |--local 127.0.0.1:$port_a --mic wav:$work/missing.wav --speaker null
EOF

# A port that another program holds: the endpoint, the cause and how to find the holder.
{ read -r held; } < <(free_udp_ports 1)
python3 -c "import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', $held))
print('bound', flush=True); time.sleep(60)" >"$work/holder.out" &
holder=$!
for _ in $(seq 50); do grep -q bound "$work/holder.out" 2>/dev/null && break; sleep 0.1; done
rc=0
timeout 20 "$quorvel" call --local 127.0.0.1:$held --remote 127.0.0.1:$port_b --mic null --speaker null \
    --duration 5 </dev/null >"$work/held.out" 2>"$work/held.err" || rc=$?
kill "$holder" 2>/dev/null || true
want="127.0.0.1:$held is already in use by another program; \`ss -uanp 'sport = :$held'\` shows which"
{ [ "$rc" -eq 1 ] && grep -qF -- "$want" "$work/held.err" && [ "$(wc -l <"$work/held.err")" -eq 1 ]; } ||
    { fail "a port in use: status $rc"; cat "$work/held.err"; }

# Runs `quorvel call` in the foreground of an interactive shell on a pseudo-terminal, types
# KEYS once the status line is drawn (the call reads keys from then on) and THEN once AWAIT
# shows, and checks that the call ended with its summary and gave the terminal its modes back.
# The terminal's input stays open until the shell is done: its end would hang up the call.
# The call would run for 20 s: one that outlives the 10 s timeout did not end on the key.
keys_test() {
    local name=$1 keys=$2 then=${3:-} await=${4:-}
    cat >"$work/$name.sh" <<EOF
"$quorvel" call --local 127.0.0.1:$port_a --remote 127.0.0.1:$port_b ${devices[*]} --duration 20
echo "CALL STATUS \$?"
stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(echo|icanon)' | sed 's/^/MODE /'
echo "SHELL DONE"
EOF
    : >"$work/$name.log"
    {
        wait_for_text 'Spk 75 Mic 75' "$work/$name.log" || true
        printf '%b' "$keys"
        if [ -n "$then" ]; then
            wait_for_text "$await" "$work/$name.log" || true
            printf '%b' "$then"
        fi
        wait_for_text 'SHELL DONE' "$work/$name.log" || true
    } | timeout 10 script -qefc "bash --norc --noprofile -i $work/$name.sh" /dev/null \
        >"$work/$name.log" 2>&1 || true
    tr -d '\r' <"$work/$name.log" >"$work/$name.txt"
    grep -q '^CALL STATUS 0$' "$work/$name.txt" || { fail "$name: the call did not end with status 0"; cat "$work/$name.txt"; return; }
    grep -q '^packets sent ' "$work/$name.txt" || fail "$name: no summary"
    grep -q '^MODE echo$' "$work/$name.txt" || fail "$name: echo left off"
    grep -q '^MODE icanon$' "$work/$name.txt" || fail "$name: line editing left off"
}
echo "== keys and signals on the terminal"
keys_test ctrl_c '\003'
keys_test ctrl_backslash '\034'
keys_test key_q 'q'
# Cursor and function keys are escape sequences: their '[' must not turn the speaker down.
keys_test escapes '\033[A\033[D]\033OP\033[15~-' q 'Spk 80 Mic 70'
grep -q 'Spk 80 Mic 70' "$work/escapes.txt" || fail "escape sequences moved the volumes"

# The reader goes at the first byte; what the call writes after it (its lines, the summary)
# meets a closed pipe, and a second of call is enough for that.
echo "== a call whose output reader goes away"
cat >"$work/pipe.sh" <<EOF
"$quorvel" call --local 127.0.0.1:$port_a --remote 127.0.0.1:$port_b ${devices[*]} --duration 1.5 | head -c 1 >/dev/null
echo "CALL STATUS \${PIPESTATUS[0]}"
stty -a | tr ' ;' '\n\n' | grep -xE -- '-?(echo|icanon)' | sed 's/^/MODE /'
EOF
timeout 30 script -qec "bash --norc --noprofile $work/pipe.sh" /dev/null </dev/null 2>&1 |
    tr -d '\r' >"$work/pipe.txt" || true
grep -q '^CALL STATUS 0$' "$work/pipe.txt" || { fail "a broken output pipe killed the call"; cat "$work/pipe.txt"; }
grep -q '^MODE echo$' "$work/pipe.txt" || fail "pipe: echo left off"
grep -q '^MODE icanon$' "$work/pipe.txt" || fail "pipe: line editing left off"

echo "== a call in the background of an interactive shell"
cat >"$work/bg.sh" <<EOF
"$quorvel" call --local 127.0.0.1:$port_a --remote 127.0.0.1:$port_b ${devices[*]} --duration 1 >"$work/bg.out" 2>&1 &
pid=\$!
for i in \$(seq 50); do kill -0 \$pid 2>/dev/null || break; sleep 0.2; done
if kill -0 \$pid 2>/dev/null; then jobs -l; kill -KILL \$pid; echo "BACKGROUND CALL STUCK"
else wait \$pid; echo "BACKGROUND STATUS \$?"; fi
EOF
timeout 30 script -qec "bash --norc --noprofile -i $work/bg.sh" /dev/null </dev/null \
    >"$work/bg.log" 2>&1 || true
if ! tr -d '\r' <"$work/bg.log" | grep -q '^BACKGROUND STATUS 0$'; then
    fail "the background call did not end by itself"; cat "$work/bg.log" "$work/bg.out"
fi
grep -q '^packets sent ' "$work/bg.out" || fail "the background call printed no summary"

[ "$status" -eq 0 ] && echo "all passed"
exit "$status"
